// RMS: squares the signal, smooths it with a one-pole low-pass whose
// coefficient follows a frequency input, outputs the guarded square root.
#include <cmath>

#include "plugins/power/units.h"

using namespace frame;

namespace {

enum { kSignal, kFreq };

struct RMS {
    UnitRecord unit;
    float coef;        // filter coefficient b for lastFreq
    float meanSquare;  // smoothed square of the signal
    float lastFreq;    // frequency the coefficient was computed for
};

// b = 1 - 2 tan(f / R): quotient in double, tangent in single precision.
inline float blockCoef(float freq, double rate) {
    return 1.0f - 2.0f * std::tan(static_cast<float>(freq / rate));
}

// Writes 0 unless 1e-15 < |y| < 1e15 (NaN included).
inline float guarded(float meanSquare) {
    const float y = std::sqrt(meanSquare);
    const float a = std::fabs(y);
    return (a > 1e-15f && a < 1e15f) ? y : 0.0f;
}

inline float smooth(float meanSquare, float x, float b) {
    return x * x * (1.0f - b) + meanSquare * b;
}

void nextPerBlock(UnitRecord* u, int32_t n) {
    RMS* s = self<RMS>(u);
    const float* x = in(u, kSignal);
    float* y = out(u, 0);
    const float freq = in0(u, kFreq);
    float ms = s->meanSquare;
    if (freq == s->lastFreq) {
        const float b = s->coef;
        for (int32_t i = 0; i < n; ++i) {
            ms = smooth(ms, x[i], b);
            y[i] = guarded(ms);
        }
    } else {
        const float newCoef = blockCoef(freq, sampleRate(u));
        float b = s->coef;
        const float step = (newCoef - b) / static_cast<float>(n);
        s->lastFreq = freq;
        s->coef = newCoef;
        for (int32_t i = 0; i < n; ++i) {
            ms = smooth(ms, x[i], b);
            y[i] = guarded(ms);
            b = b + step;
        }
    }
    s->meanSquare = ms;
}

void nextPerSample(UnitRecord* u, int32_t n) {
    RMS* s = self<RMS>(u);
    const float* x = in(u, kSignal);
    const float* freq = in(u, kFreq);
    float* y = out(u, 0);
    const float rate = static_cast<float>(sampleRate(u));
    float ms = s->meanSquare;
    for (int32_t i = 0; i < n; ++i) {
        const float w = freq[i] / rate;
        // A polynomial approximation of tan(w), taken per sample in place of the library tangent.
        const float p = (((0.96369f * w - 0.865157f) * w + 0.53576f) * w + 0.93f) * w;
        const float b = 1.0f - 2.0f * p;
        ms = smooth(ms, x[i], b);
        y[i] = guarded(ms);
    }
    s->meanSquare = ms;
}

void construct(UnitRecord* u) {
    RMS* s = self<RMS>(u);
    s->meanSquare = 0.0f;
    s->lastFreq = in0(u, kFreq);
    s->coef = blockCoef(s->lastFreq, sampleRate(u));
    u->calcFunc = inRate(u, kFreq) == kRateAudio ? nextPerSample : nextPerBlock;
    nextPerBlock(u, 1);
}

}  // namespace

const frame::UnitType rmsType = {
    .name = "RMS",
    .recordSize = sizeof(RMS),
    .construct = construct,
    .minInputs = 2,
    .minOutputs = 1,
};
