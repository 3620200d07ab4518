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
    static void clearExtra(MeanTriggered*) {}
    static bool take(UnitRecord* u, MeanTriggered* s, int32_t length) {
        const size_t bytes[] = {static_cast<size_t>(length) * sizeof(float)};
        void* blocks[1];
        if (!gatedstats::takeBlocks(u, blocks, bytes, 1)) return false;
        s->window = static_cast<float*>(blocks[0]);
        return true;
    }
    static void setup(MeanTriggered*, int32_t) {}
};

void destruct(UnitRecord* u) { release(u, self<MeanTriggered>(u)->window); }

}  // namespace

const frame::UnitType meanTriggeredType = {"MeanTriggered", sizeof(MeanTriggered),
                                           gatedstats::construct<MeanTriggered>, destruct, 0};
