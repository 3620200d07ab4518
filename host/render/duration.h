// Lengths given in seconds, turned into whole blocks.
#pragma once

#include <cmath>

#include "host/render/patch.h"

namespace render {

// Blocks that cover `seconds` of sound: ceil(seconds x rate / blockSize),
// at most kMaxBlocks. `seconds` must be finite and not negative.
inline long long blocksForDuration(double seconds, double rate, int blockSize) {
    const double blocks = std::ceil(seconds * rate / static_cast<double>(blockSize));
    if (!(blocks > 0)) return 0;
    return blocks >= static_cast<double>(kMaxBlocks) ? kMaxBlocks : static_cast<long long>(blocks);
}

}  // namespace render
