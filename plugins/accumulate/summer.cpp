// Summer: adds a step to a running sum at every rising trigger; a rising
// reset sets the sum to the reset value.
#include "plugins/accumulate/accumulator.h"
#include "plugins/accumulate/units.h"

namespace {

struct Summer {
    enum { kTrig, kStep, kReset, kResetValue, kNumInputs };
    struct Bounds {};
    static Bounds bounds(UnitRecord*) { return {}; }
    static float fold(float v, Bounds) { return v; }
};

}  // namespace

const frame::UnitType summerType = {
    .name = "Summer",
    .recordSize = sizeof(accumulate::Accum),
    .construct = accumulate::construct<Summer>,
    .minInputs = Summer::kNumInputs,
    .minOutputs = 1,
};
