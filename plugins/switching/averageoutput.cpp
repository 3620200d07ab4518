// AverageOutput: running mean of the input since the last rising trigger.
#include <cstdint>

#include "plugins/switching/units.h"

using namespace frame;

namespace {

enum { kSignal, kTrig, kNumInputs };

struct AverageOutput {
    UnitRecord unit;
    float average;    // mean so far, kept in single precision between blocks
    float prevTrig;   // trigger of the previous block
    uint32_t count;   // samples in the mean
};

void next(UnitRecord* u, int32_t n) {
    AverageOutput* s = self<AverageOutput>(u);
    const float* x = in(u, kSignal);
    float* y = out(u, 0);
    const float trig = in0(u, kTrig);
    double mean = s->average;
    uint32_t count = s->count;
    if (s->prevTrig <= 0.0f && trig > 0.0f) {
        mean = 0.0;
        count = 0;
    }
    for (int32_t i = 0; i < n; ++i) {
        const double c = count;
        mean = (c * mean + x[i]) / (c + 1.0);
        // Saturates rather than wrapping to 0, which would restart the mean.
        if (count < UINT32_MAX) ++count;
        y[i] = static_cast<float>(mean);
    }
    s->average = static_cast<float>(mean);
    s->prevTrig = trig;
    s->count = count;
}

void construct(UnitRecord* u) {
    AverageOutput* s = self<AverageOutput>(u);
    s->average = 0.0f;
    s->prevTrig = 0.0f;
    s->count = 0;
    u->calcFunc = next;
}

}  // namespace

const frame::UnitType averageOutputType = {
    .name = "AverageOutput",
    .recordSize = sizeof(AverageOutput),
    .construct = construct,
    .minInputs = kNumInputs,
    .minOutputs = 1,
};
