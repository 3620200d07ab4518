/*
 * Converts one channel of doubles between sample rates in a single libsoxr call. The output is
 * sized from the rate ratio before the call.
 */
#include "host/render/resample.h"

#include <soxr.h>

#include <cmath>
#include <stdexcept>

namespace render {

std::vector<double> resample(const std::vector<double>& in, double fromRate, double toRate) {
    if (in.empty()) return {};
    // 44100 samples taken from 44100 Hz to 48000 Hz give round(48000) = 48000 slots.
    const double wanted = std::round(static_cast<double>(in.size()) * toRate / fromRate);
    std::vector<double> out(static_cast<size_t>(std::max(wanted, 0.0)));
    if (out.empty()) return out;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    size_t done = 0;
    const soxr_error_t error =
        soxr_oneshot(fromRate, toRate, 1, in.data(), in.size(), nullptr, out.data(), out.size(), &done, &io, &quality,
                     nullptr);
    if (error) throw std::runtime_error(std::string("resampling failed: ") + error);
    // Keeps only the samples the library reports it wrote.
    out.resize(done);
    return out;
}

}  // namespace render
