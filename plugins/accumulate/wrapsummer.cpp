// WrapSummer: Summer whose sum is wrapped into [min, max) at every event.
#include <cmath>

#include "plugins/accumulate/accumulator.h"
#include "plugins/accumulate/units.h"

namespace {

// One shift by the range, then the floor formula if that was not enough;
// lo == hi collapses to lo. A NaN value (or bound) passes unchanged.
inline float wrap(float v, float lo, float hi) {
    if (v >= hi) {
        v = v - (hi - lo);
        if (v < hi) return v;
    } else if (v < lo) {
        v = v + (hi - lo);
        if (v >= lo) return v;
    } else {
        return v;
    }
    if (hi == lo) return lo;
    return v - std::floor((v - lo) / (hi - lo)) * (hi - lo);
}

struct WrapSummer {
    enum { kTrig, kStep, kMin, kMax, kReset, kResetValue, kNumInputs };
    struct Bounds {
        float lo, hi;
    };
    static Bounds bounds(UnitRecord* u) { return {frame::in0(u, kMin), frame::in0(u, kMax)}; }
    static float fold(float v, Bounds b) { return wrap(v, b.lo, b.hi); }
};

}  // namespace

const frame::UnitType wrapSummerType = {
    .name = "WrapSummer",
    .recordSize = sizeof(accumulate::Accum),
    .construct = accumulate::construct<WrapSummer>,
    .minInputs = WrapSummer::kNumInputs,
    .minOutputs = 1,
};
