// splitmix64: a 64-bit mixer, and the generator that steps its state by the
// golden-ratio increment and mixes it. Small, fast and well spread: the
// host's noise, the renderer's dither and the seeds it derives use it.
#pragma once

#include <cstdint>

namespace host {

constexpr uint64_t kGoldenGamma = 0x9E3779B97F4A7C15ull;  // 2^64 / golden ratio, odd

inline uint64_t mix64(uint64_t x) {
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// The next value of the generator whose state is `state`.
inline uint64_t splitmix64(uint64_t& state) { return mix64(state += kGoldenGamma); }

}  // namespace host
