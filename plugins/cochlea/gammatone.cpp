// Gammatone: fourth-order gammatone band-pass filter, a cascade of four
// identical complex one-pole sections, designed once at construction.
#include <cmath>

#include "plugins/cochlea/units.h"

using namespace frame;

namespace {

enum { kSignal, kCentre, kBandwidth };

struct Gammatone {
    UnitRecord unit;
    double poleRe, poleIm;  // pole shared by the four sections
    double gain;            // 2 (1 - |r|)^4
    double stageRe[4], stageIm[4];
};

// z <- p z + input for one section, in this order of operations.
inline void section(double& re, double& im, double inRe, double inIm, double pRe, double pIm) {
    const double oldRe = re;
    re = (oldRe * pRe + inRe) - im * pIm;
    im = (im * pRe + inIm) + oldRe * pIm;
}

void next(UnitRecord* u, int32_t n) {
    Gammatone* s = self<Gammatone>(u);
    const float* x = in(u, kSignal);
    float* y = out(u, 0);
    const double pRe = s->poleRe, pIm = s->poleIm, gain = s->gain;
    double re0 = s->stageRe[0], im0 = s->stageIm[0];
    double re1 = s->stageRe[1], im1 = s->stageIm[1];
    double re2 = s->stageRe[2], im2 = s->stageIm[2];
    double re3 = s->stageRe[3], im3 = s->stageIm[3];
    for (int32_t i = 0; i < n; ++i) {
        section(re0, im0, static_cast<double>(x[i]), 0.0, pRe, pIm);
        section(re1, im1, re0, im0, pRe, pIm);
        section(re2, im2, re1, im1, pRe, pIm);
        section(re3, im3, re2, im2, pRe, pIm);
        y[i] = static_cast<float>(re3 * gain);
    }
    s->stageRe[0] = re0, s->stageIm[0] = im0;
    s->stageRe[1] = re1, s->stageIm[1] = im1;
    s->stageRe[2] = re2, s->stageIm[2] = im2;
    s->stageRe[3] = re3, s->stageIm[3] = im3;
}

void construct(UnitRecord* u) {
    Gammatone* s = self<Gammatone>(u);
    for (int k = 0; k < 4; ++k) s->stageRe[k] = s->stageIm[k] = 0.0;

    const float srF = static_cast<float>(sampleRate(u));
    const double sr = srF;
    const float nyq = static_cast<float>(sr * 0.5);
    float f = in0(u, kCentre);
    if (f < 20.0f) f = 20.0f;
    if (f > nyq) f = nyq;
    double w = in0(u, kBandwidth);
    // Keep the lower band edge at or above 1 Hz.
    if (f - w * 0.5 < 1.0) w = (f - 1.0) * 2;
    if (w > nyq) w = nyq;

    // 6.2831853071796 and 3.1415926535898 are 2 pi and pi truncated to 13
    // decimals (not the double values of pi), kept as written for exact results.
    const double theta = f * 6.2831853071796 * (1 / sr);
    const float b = static_cast<float>(w * 0.887);
    // 6.3049771007832 is 2 / (2 - 1.6827902832904) to 13 digits: P is -2 (a
    // pole radius of 1) for b near 0 and falls below it as b grows.
    const double P = (std::cos(b * 3.1415926535898 * (1 / sr)) * 1.6827902832904 - 2) * 6.3049771007832;
    const double discriminant = 0.25 * P * P - 1;
    const double r = -0.5 * P - std::sqrt(discriminant);
    s->poleRe = std::cos(theta) * r;
    s->poleIm = std::sin(theta) * r;
    s->gain = 2 * std::pow(1 - std::fabs(r), 4.0);

    // A bandwidth too small for a real pole radius (the pair of roots then
    // lies on the unit circle, where the gain is 0), or a NaN input, gives a
    // silent filter rather than NaN samples.
    if (!(discriminant >= 0) || !std::isfinite(s->poleRe) || !std::isfinite(s->poleIm) ||
        !std::isfinite(s->gain))
        return runSilent(u);
    u->calcFunc = next;
}

}  // namespace

const frame::UnitType gammatoneType = {
    .name = "Gammatone",
    .recordSize = sizeof(Gammatone),
    .construct = construct,
    .minInputs = 3,
    .minOutputs = 1,
};
