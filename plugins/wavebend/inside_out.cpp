// InsideOut: folds each half of the waveform inside out, so values near
// zero go to near +-1 and the reverse.
#include "plugins/wavebend/units.h"

using namespace frame;

namespace {

enum { kSignal };

struct InsideOut {
    UnitRecord unit;
};

// 1 - x above zero, -1 - x below, 0 for zero and NaN.
inline float fold(float x) {
    const float up = 1.0f - x;
    const float down = -1.0f - x;
    return x > 0.0f ? up : (x < 0.0f ? down : 0.0f);
}

void next(UnitRecord* u, int32_t n) {
    const float* x = in(u, kSignal);
    float* y = out(u, 0);
    for (int32_t i = 0; i < n; ++i) y[i] = fold(x[i]);
}

void construct(UnitRecord* u) {
    u->calcFunc = next;
    // The first output sample is written directly; the calc is not run.
    out(u, 0)[0] = fold(in0(u, kSignal));
}

}  // namespace

const frame::UnitType insideOutType = {
    .name = "InsideOut",
    .recordSize = sizeof(InsideOut),
    .construct = construct,
    .minInputs = 1,
    .minOutputs = 1,
};
