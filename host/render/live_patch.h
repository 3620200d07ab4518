// What a patch asks of a live run: the input ports its `input` units read.
#pragma once

#include <vector>

#include "host/render/patch.h"

namespace render {

// The 1-based input ports named by the patch's `input` units, sorted, each
// once. Throws PatchError naming the unit when a `port` is out of range.
std::vector<int> inputPorts(const Patch& patch);

// Offline there is no sound coming in: throws PatchError naming the first
// `input` unit (a `signal` unit plays a sound file instead).
void refuseLiveOnlyUnits(const Patch& patch);

}  // namespace render
