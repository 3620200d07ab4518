// Sound-file samples brought to the patch's rate.
#pragma once

#include <string>
#include <vector>

namespace render {

// Resamples one channel from `fromRate` to `toRate` with the high-quality
// (band-limited, linear-phase) setting of libsoxr; the result holds
// round(size x toRate / fromRate) samples. Throws std::runtime_error with
// the library's reason.
std::vector<double> resample(const std::vector<double>& in, double fromRate, double toRate);

}  // namespace render
