// Decimator: sample-rate reduction by sample-and-hold and bit-depth
// reduction by quantising each captured sample.
#include <cmath>
#include <cstdint>

#include "plugins/shapers/units.h"

using namespace frame;

namespace {

enum { kSignal, kRate, kBits };

struct Decimator {
    UnitRecord unit;
    float phase;      // sample clock
    float heldValue;  // quantised sample being held
};

// The unit's rate rounded to float, then truncated to a whole number of Hz
// (saturating, so an absurd rate cannot overflow the conversion).
inline float wholeRate(double sampleRate) {
    return static_cast<float>(truncToInt(static_cast<float>(sampleRate), 0, INT32_MAX, 0));
}

// t minus t truncated toward zero, with the sign of t: what modf returns as
// the fractional part, inline. Below 2^52 the integer part converts exactly
// and the difference is exact; at or above it (and for infinities) the
// fraction is a zero of t's sign. A NaN stays NaN.
inline double signedFraction(double t) {
    if (std::fabs(t) < 4503599627370496.0)
        return std::copysign(t - static_cast<double>(static_cast<int64_t>(t)), t);
    return t != t ? t : std::copysign(0.0, t);
}

void next(UnitRecord* u, int32_t n) {
    Decimator* s = self<Decimator>(u);
    const float* x = in(u, kSignal);
    float* y = out(u, 0);
    const float rate = wholeRate(sampleRate(u));
    const float bits = in0(u, kBits);
    float step = 0.0f, inverse = 1.0f;
    if (!(bits >= 31.0f || bits < 1.0f)) {
        step = std::pow(0.5f, bits - 0.999f);
        inverse = 1.0f / step;
    }
    const float r = in0(u, kRate);
    const float inc = r >= rate ? 1.0f : r / rate;
    const double stepD = step, inverseD = inverse;
    float phase = s->phase;
    float held = s->heldValue;
    for (int32_t i = 0; i < n; ++i) {
        phase += inc;
        if (phase >= 1.0f) {
            phase += -1.0f;
            const float v = x[i];
            const double g = v < 0.0f ? -1.0 : 1.0;
            const double t = (stepD * g * 0.5 + static_cast<double>(v)) * inverseD;
            held = v - static_cast<float>(signedFraction(t) * stepD);
        }
        y[i] = held;
    }
    s->phase = phase;
    s->heldValue = held;
}

void construct(UnitRecord* u) {
    Decimator* s = self<Decimator>(u);
    s->phase = 0.0f;
    s->heldValue = 0.0f;
    u->calcFunc = next;
    next(u, 1);
}

}  // namespace

const frame::UnitType decimatorType = {
    .name = "Decimator",
    .recordSize = sizeof(Decimator),
    .construct = construct,
    .minInputs = 3,
    .minOutputs = 1,
};
