// WaveLoss: silences whole cycles of the input, drop of every outof cycles,
// in a fixed pattern or at random with the same average ratio.
#include "plugins/wavebend/units.h"

using namespace frame;

namespace {

enum { kSignal, kDrop, kOutOf, kMode };

constexpr int32_t kRandomMode = 2;

struct WaveLoss {
    UnitRecord unit;
    bool keep;              // whether the current cycle passes
    int32_t cycleCounter;   // position in the outof-cycle pattern
    float previousInput;    // previous input sample
};

void next(UnitRecord* u, int32_t n) {
    WaveLoss* s = self<WaveLoss>(u);
    const float* x = in(u, kSignal);
    float* y = out(u, 0);
    const int32_t drop = frame::truncToInt(in0(u, kDrop));
    const int32_t outOf = frame::truncToInt(in0(u, kOutOf));
    const bool random = frame::truncToInt(in0(u, kMode)) == kRandomMode;
    const float ratio = static_cast<float>(drop) / static_cast<float>(outOf);
    bool keep = s->keep;
    int32_t counter = s->cycleCounter;
    float prev = s->previousInput;
    for (int32_t i = 0; i < n; ++i) {
        const float v = x[i];
        if (prev < 0.0f && v >= 0.0f) {  // a new cycle begins
            counter = counter + 1 < outOf ? counter + 1 : 0;
            // A NaN ratio (0 / 0) compares false: the cycle is dropped.
            keep = random ? randomUnit(graphRandom(u)) >= ratio : counter >= drop;
        }
        y[i] = keep ? v : 0.0f;
        prev = v;
    }
    s->keep = keep;
    s->cycleCounter = counter;
    s->previousInput = prev;
}

void construct(UnitRecord* u) {
    WaveLoss* s = self<WaveLoss>(u);
    s->keep = true;
    s->cycleCounter = 0;
    s->previousInput = 0.0f;
    u->calcFunc = next;
    next(u, 1);
}

}  // namespace

const frame::UnitType waveLossType = {
    .name = "WaveLoss",
    .recordSize = sizeof(WaveLoss),
    .construct = construct,
    .minInputs = 4,
    .minOutputs = 1,
};
