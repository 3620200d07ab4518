// Spectral frames in host buffers: the load-time tables, the in-place
// conversions between complex and polar form, and the small guards every
// spectral unit applies to its buffer-number inputs.
//
// Frame layout in `data`: [DC, Nyquist, re1, im1, re2, im2, ...] in complex
// form (coord 1) or [DC, Nyquist, mag1, phase1, ...] in polar form (coord 2).
#pragma once

#include <cstdint>

#include "frame/frame.h"

namespace spectral {

enum : int32_t { kComplex = 1, kPolar = 2 };

constexpr int kSineSize = 8192;  // entries per turn; the table holds one more
constexpr int kAtanSize = 2048;  // ratio steps over [-1, 1]; the tables hold one more

// Built once while the library loads (after the shared constants), read-only afterwards.
extern float sineTable[kSineSize + 1];
extern float atanTable[kAtanSize + 1];
extern float secantTable[kAtanSize + 1];
extern double sineIndexScale;  // 8192 / twoPi

// Number of (re, im) bins after DC and Nyquist: (samples - 2) >> 1, at most
// what fits in the buffer; <= 0 when there is none.
inline int32_t binCount(const SampleBuffer* buf) { return (buf->samples - 2) >> 1; }

// Polar -> complex in place when coord is 2; sets coord 1. Returns data.
float* frameToComplex(SampleBuffer* buf);
// Complex -> polar in place when coord is 1; sets coord 2. Returns data.
float* frameToPolar(SampleBuffer* buf);

// A block carries a new frame when the buffer-number input exceeds -0.01
// (compared in double, so values in (-0.01, 0) pass and address buffer 0).
inline bool carriesFrame(float bufferInput) { return static_cast<double>(bufferInput) > -0.01; }

// Buffer-number input truncated toward zero. Values at or below 0 (and NaN)
// give 0; values past the 32-bit range give the largest number, which
// lookupBuffer maps to buffer 0.
inline uint32_t bufferNumber(float value) { return frame::truncTo<uint32_t>(value); }

// The buffer holding this block's new frame, or null when the input says
// there is none.
inline SampleBuffer* frameOrNull(UnitRecord* unit, float bufferInput) {
    return carriesFrame(bufferInput) ? frame::lookupBuffer(unit, bufferNumber(bufferInput)) : nullptr;
}

}  // namespace spectral
