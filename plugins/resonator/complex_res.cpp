// ComplexRes: resonator from one complex one-pole filter z <- p z + x with
// |p| = exp(-1 / (decay sr)) and arg p = 2 pi freq / sr; the output is the
// scaled imaginary part of p z, so a sinusoid at resonance keeps its amplitude.
#include <cmath>

#include "plugins/resonator/units.h"

using namespace frame;

namespace {

enum { kSignal, kFreq, kDecay };

struct ComplexRes {
    UnitRecord unit;
    double storedFrequency;  // frequency the block coefficients were built for
    double storedDecay;      // decay time the block coefficients were built for
    double radius;
    double poleRe, poleIm;
    double outputScale;
    double angle;
    double re, im;           // filter state
};

// Pole radius for a decay time; a decay of 0 (either sign) gives radius 0.
inline double radiusOf(double decay, double sr) { return decay == 0.0 ? 0.0 : std::exp(-1 / (decay * sr)); }

// (1 - r^2) / r; a radius of 0 has no memory, its output is 0 rather than 0 x inf.
inline double scaleOf(double r) { return r == 0.0 ? 0.0 : (1 - r * r) / r; }

// One filter step with coefficients c, s and output scale g.
inline float step(double& re, double& im, double x, double c, double s, double g) {
    const double oldRe = re;
    re = ((c * oldRe) - (s * im)) + x;
    im = (im * c) + (s * oldRe);
    return static_cast<float>(im * g);
}

// Clears a state value unless 1e-15 < |v| < 1e15 (NaN included).
inline double guarded(double v) {
    const double a = std::fabs(v);
    return (a > 1e-15 && a < 1e15) ? v : 0.0;
}

inline void endBlock(ComplexRes* s, double re, double im) {
    s->re = guarded(re);
    s->im = guarded(im);
}

// Decay read once per block: radius and scale for this block (the midpoint
// decay on a change), updating the stored values.
inline void blockDecay(ComplexRes* s, double decay, double sr, double& radius, double& scale) {
    if (decay == s->storedDecay) {
        radius = s->radius;
        scale = s->outputScale;
        return;
    }
    radius = radiusOf((decay + s->storedDecay) * 0.5, sr);
    scale = scaleOf(radius);
    s->storedDecay = decay;
    s->radius = radiusOf(decay, sr);
    s->outputScale = scaleOf(s->radius);
}

// Frequency read once per block: the angle for this block (the midpoint
// frequency on a change), updating the stored values.
inline double blockAngle(ComplexRes* s, double freq, double sr) {
    if (freq == s->storedFrequency) return s->angle;
    const double angle = (((freq + s->storedFrequency) * 0.5) * twoPi) / sr;
    s->storedFrequency = freq;
    s->angle = (freq * twoPi) / sr;
    return angle;
}

// A: frequency and decay per sample.
void nextAA(UnitRecord* u, int32_t n) {
    ComplexRes* s = self<ComplexRes>(u);
    const float* x = in(u, kSignal);
    const float* freq = in(u, kFreq);
    const float* decay = in(u, kDecay);
    float* y = out(u, 0);
    const double sr = sampleRate(u);
    double re = s->re, im = s->im;
    for (int32_t i = 0; i < n; ++i) {
        const double r = radiusOf(decay[i], sr);
        const double w = (freq[i] / sr) * twoPi;
        y[i] = step(re, im, x[i], std::cos(w) * r, std::sin(w) * r, scaleOf(r));
    }
    endBlock(s, re, im);
}

// B: frequency per sample, decay per block.
void nextAK(UnitRecord* u, int32_t n) {
    ComplexRes* s = self<ComplexRes>(u);
    const float* x = in(u, kSignal);
    const float* freq = in(u, kFreq);
    float* y = out(u, 0);
    const double sr = sampleRate(u);
    double r, g;
    blockDecay(s, in0(u, kDecay), sr, r, g);
    double re = s->re, im = s->im;
    for (int32_t i = 0; i < n; ++i) {
        const double w = (freq[i] / sr) * twoPi;
        y[i] = step(re, im, x[i], std::cos(w) * r, std::sin(w) * r, g);
    }
    endBlock(s, re, im);
}

// C: frequency per block, decay per sample.
void nextKA(UnitRecord* u, int32_t n) {
    ComplexRes* s = self<ComplexRes>(u);
    const float* x = in(u, kSignal);
    const float* decay = in(u, kDecay);
    float* y = out(u, 0);
    const double sr = sampleRate(u);
    const double w = blockAngle(s, in0(u, kFreq), sr);
    const double cosW = std::cos(w), sinW = std::sin(w);
    double re = s->re, im = s->im;
    for (int32_t i = 0; i < n; ++i) {
        const double r = radiusOf(decay[i], sr);
        y[i] = step(re, im, x[i], cosW * r, sinW * r, scaleOf(r));
    }
    endBlock(s, re, im);
}

// D: frequency and decay per block.
void nextKK(UnitRecord* u, int32_t n) {
    ComplexRes* s = self<ComplexRes>(u);
    const float* x = in(u, kSignal);
    float* y = out(u, 0);
    const double sr = sampleRate(u);
    const double freq = in0(u, kFreq);
    const double decay = in0(u, kDecay);
    double c = s->poleRe, sn = s->poleIm, g = s->outputScale;
    if (!(freq == s->storedFrequency) || !(decay == s->storedDecay)) {
        double r;
        blockDecay(s, decay, sr, r, g);
        const double w = blockAngle(s, freq, sr);
        c = std::cos(w) * r;
        sn = std::sin(w) * r;
        s->poleRe = std::cos(s->angle) * s->radius;
        s->poleIm = std::sin(s->angle) * s->radius;
    }
    double re = s->re, im = s->im;
    unrolledByFour(n, [&](int32_t i) { y[i] = step(re, im, x[i], c, sn, g); });
    endBlock(s, re, im);
}

void construct(UnitRecord* u) {
    ComplexRes* s = self<ComplexRes>(u);
    const bool audioFreq = inRate(u, kFreq) == kRateAudio;
    const bool audioDecay = inRate(u, kDecay) == kRateAudio;
    u->calcFunc = audioFreq ? (audioDecay ? nextAA : nextAK) : (audioDecay ? nextKA : nextKK);

    const double sr = sampleRate(u);
    s->storedDecay = in0(u, kDecay);
    const double r = radiusOf(s->storedDecay, sr);
    s->radius = r;
    s->re = s->im = 0.0;
    s->storedFrequency = in0(u, kFreq);
    s->outputScale = scaleOf(r);
    s->angle = (s->storedFrequency * twoPi) / sr;
    s->poleRe = std::cos(s->angle) * r;
    s->poleIm = std::sin(s->angle) * r;
    nextKK(u, 1);
}

}  // namespace

const frame::UnitType complexResType = {
    .name = "ComplexRes",
    .recordSize = sizeof(ComplexRes),
    .construct = construct,
    .minInputs = 3,
    .minOutputs = 1,
};
