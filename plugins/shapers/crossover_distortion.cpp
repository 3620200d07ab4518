// CrossoverDistortion: a dead zone around zero with a quadratic knee; the
// half width and the knee smoothing ramp across a block when they change.
#include <cmath>

#include "plugins/shapers/units.h"

using namespace frame;

namespace {

enum { kSignal, kAmplitude, kSmoothing };

struct CrossoverDistortion {
    UnitRecord unit;
    float amplitude;   // amplitude target of the last block
    float smoothing;   // smoothing target of the last block
    float reciprocal;  // 1 / |amplitude x smoothing|
};

// One sample: sign(x) (|x| - a) outside the dead zone, the knee
// d ((d k + 1) s) inside it. Written as selects so the flat loop vectorises.
inline float shape(float x, float a, float k, float s) {
    const float d = std::fabs(x) - a;
    const float knee = d * ((d * k + 1.0f) * s);
    const float y = d < 0.0f ? knee : d;
    return x < 0.0f ? -y : y;
}

// Unordered comparison: NaN on either side counts as a change.
inline bool differs(float target, float running) { return !(target == running); }

// Vector-width clones; each does the same float operations in the same order.
__attribute__((target_clones("avx512f", "avx2", "default"))) void next(UnitRecord* u, int32_t n) {
    CrossoverDistortion* s = self<CrossoverDistortion>(u);
    const float* x = in(u, kSignal);
    float* y = out(u, 0);
    const float A = in0(u, kAmplitude);
    const float S = in0(u, kSmoothing);
    float a = s->amplitude;
    float sm = s->smoothing;
    float k = s->reciprocal;

    if (!differs(A, a) && !differs(S, sm)) {
        for (int32_t i = 0; i < n; ++i) y[i] = shape(x[i], a, k, sm);
        return;
    }

    const double slope = u->rateInfo->slopeFactor;
    const float K = static_cast<float>(1.0 / static_cast<double>(std::fabs(A * S)));
    const float dk = static_cast<float>(static_cast<double>(K - k) * slope);
    const float da = static_cast<float>(static_cast<double>(A - a) * slope);
    const float ds = static_cast<float>(static_cast<double>(S - sm) * slope);
    s->reciprocal = K;
    s->amplitude = A;
    s->smoothing = S;
    for (int32_t i = 0; i < n; ++i) {
        y[i] = shape(x[i], a, k, sm);
        // The running values stop once both reach their targets exactly.
        if (differs(A, a) || differs(S, sm)) {
            k += dk;
            a += da;
            sm += ds;
        }
    }
}

void construct(UnitRecord* u) {
    CrossoverDistortion* s = self<CrossoverDistortion>(u);
    s->amplitude = in0(u, kAmplitude);
    s->smoothing = in0(u, kSmoothing);
    s->reciprocal = 1.0f / std::fabs(s->smoothing * s->amplitude);
    u->calcFunc = next;
    next(u, 1);
}

}  // namespace

const frame::UnitType crossoverDistortionType = {
    .name = "CrossoverDistortion",
    .recordSize = sizeof(CrossoverDistortion),
    .construct = construct,
    .minInputs = 3,
    .minOutputs = 1,
};
