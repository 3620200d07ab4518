// MeanTriggered: mean of the last N samples taken while the trigger was
// positive, held between takes.
#include "plugins/gatedstats/triggered.h"
#include "plugins/gatedstats/units.h"

using namespace frame;

namespace {

struct MeanTriggered {
    UnitRecord unit;
    float* window;      // kept samples
    int32_t length;     // N
    int32_t writePos;   // next slot to write
    float lastValue;    // statistic last computed

    // Sum of every slot in order, in double, divided by N.
    static float statistic(MeanTriggered* s, float, float) {
        double sum = 0.0;
        for (int32_t k = 0; k < s->length; ++k) sum += s->window[k];
        return static_cast<float>(sum / static_cast<double>(s->length));
    }
    static bool take(UnitRecord* u, MeanTriggered* s, int32_t length) {
        return allocateOrRunSilent(u, poolArray(s->window, static_cast<size_t>(length)));
    }
    static void setup(MeanTriggered*, int32_t) {}
};

void destruct(UnitRecord* u) { release(u, self<MeanTriggered>(u)->window); }

}  // namespace

const frame::UnitType meanTriggeredType = {
    .name = "MeanTriggered",
    .recordSize = sizeof(MeanTriggered),
    .construct = gatedstats::construct<MeanTriggered>,
    .destruct = destruct,
    .minInputs = gatedstats::kNumInputs,
    .minOutputs = 1,
};
