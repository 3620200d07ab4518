// Load-time tables and the in-place frame conversions.
#include "spectral/spectral.h"

#include <cmath>

namespace spectral {

float sineTable[kSineSize + 1];
float atanTable[kAtanSize + 1];
float secantTable[kAtanSize + 1];
double sineIndexScale;

// Runs after the shared constants (priority 101) and before the table builder.
__attribute__((constructor(102))) static void computeSineIndexScale() {
    sineIndexScale = 8192.0 / frame::twoPi;
}

// The table builder: last of the library's initialisers.
__attribute__((constructor(103))) static void buildTables() {
    const double step = frame::twoPi * 0x1p-13;
    for (int i = 0; i <= kSineSize; ++i) sineTable[i] = static_cast<float>(std::sin(i * step));
    for (int i = 0; i <= kAtanSize; ++i) {
        const double x = (i - 1024) * 0x1p-10;
        const double a = std::atan(x);
        atanTable[i] = static_cast<float>(a);
        secantTable[i] = static_cast<float>(1.0 / std::cos(a));
    }
}

namespace {

// Phase -> sine-table index in 0..8191: truncated toward zero, then the low
// 13 bits of the two's complement integer. A phase whose scaled value is not
// a 32-bit integer (NaN, infinite, huge) takes index 0.
inline int32_t phaseIndex(float phase) {
    const double scaled = static_cast<double>(phase) * sineIndexScale;
    if (!(scaled > -2147483649.0 && scaled < 2147483648.0)) return 0;
    return static_cast<int32_t>(scaled) & (kSineSize - 1);
}

// Ratio in [-1, 1] -> arctangent-table index 0..2048, or -1 when the ratio
// is not a number (a NaN part, or both parts infinite).
inline int32_t ratioIndex(float ratio) {
    const float position = ratio * 1024.0f + 1024.0f;
    if (!(position >= 0.0f && position <= 2048.0f)) return -1;
    return static_cast<int32_t>(position);
}

}  // namespace

float* frameToComplex(SampleBuffer* buf) {
    float* data = buf->data;
    if (buf->coord != kPolar) return data;
    const int32_t n = binCount(buf);
    for (int32_t k = 1; k <= n; ++k) {
        const float m = data[2 * k];
        const int32_t i = phaseIndex(data[2 * k + 1]);
        data[2 * k] = m * sineTable[(i + 2048) & (kSineSize - 1)];
        data[2 * k + 1] = m * sineTable[i];
    }
    buf->coord = kComplex;
    return data;
}

float* frameToPolar(SampleBuffer* buf) {
    float* data = buf->data;
    if (buf->coord != kComplex) return data;
    const int32_t n = binCount(buf);
    for (int32_t k = 1; k <= n; ++k) {
        const float re = data[2 * k];
        const float im = data[2 * k + 1];
        const float absRe = std::fabs(re);
        const float absIm = std::fabs(im);
        float magnitude = 0.0f;
        float phase = 0.0f;
        if (absRe > absIm) {
            const int32_t i = ratioIndex(im / re);
            if (i >= 0) {
                magnitude = absRe * secantTable[i];
                phase = re > 0.0f ? atanTable[i] : static_cast<float>(atanTable[i] + frame::pi);
            }
        } else if (absIm > 0.0f) {
            const int32_t i = ratioIndex(re / im);
            if (i >= 0) {
                magnitude = absIm * secantTable[i];
                phase = im > 0.0f ? static_cast<float>(frame::halfPi - atanTable[i])
                                  : static_cast<float>(frame::threeHalfPi - atanTable[i]);
            }
        }
        data[2 * k] = magnitude;
        data[2 * k + 1] = phase;
    }
    buf->coord = kPolar;
    return data;
}

}  // namespace spectral
