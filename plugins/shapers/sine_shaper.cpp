// SineShaper: sine waveshaper; the limit sets both the fold point and the
// output scale.
#include <cmath>

#include "plugins/shapers/units.h"

using namespace frame;

namespace {

enum { kSignal, kLimit };

struct SineShaper {
    UnitRecord unit;
};

void next(UnitRecord* u, int32_t n) {
    const float* x = in(u, kSignal);
    float* y = out(u, 0);
    const float limit = in0(u, kLimit);
    const float q = 1.0f / limit;
    for (int32_t i = 0; i < n; ++i) y[i] = std::sin(q * x[i]) * limit;
}

void construct(UnitRecord* u) {
    u->calcFunc = next;
    next(u, 1);
}

}  // namespace

const frame::UnitType sineShaperType = {
    .name = "SineShaper",
    .recordSize = sizeof(SineShaper),
    .construct = construct,
    .minInputs = 2,
    .minOutputs = 1,
};
