// What MeanTriggered and MedianTriggered share: a circular window of the last
// N samples taken while the trigger was positive, and a calc routine that
// takes samples and recomputes the statistic of the whole window.
#pragma once

#include <cstdint>

#include "frame/frame.h"

namespace gatedstats {

enum { kSignal, kTrig, kLength, kNumInputs };

// S holds window, length, writePos, lastValue and provides
// statistic(s, leaving, entering), told which value the slot just gave up.
template <class S, bool TrigPerSample>
void next(UnitRecord* u, int32_t n) {
    S* s = frame::self<S>(u);
    const float* x = frame::in(u, kSignal);
    const float* trig = frame::in(u, kTrig);
    const int32_t trigStride = TrigPerSample ? 1 : 0;
    float* y = frame::out(u, 0);
    const int32_t length = s->length;
    int32_t writePos = s->writePos;
    float lastValue = s->lastValue;
    for (int32_t i = 0; i < n; ++i) {
        if (trig[i * trigStride] > 0.0f) {
            const float leaving = s->window[writePos];
            s->window[writePos] = x[i];
            lastValue = S::statistic(s, leaving, x[i]);
            if (++writePos == length) writePos = 0;
        }
        y[i] = lastValue;
    }
    s->writePos = writePos;
    s->lastValue = lastValue;
}

// Reads N and installs the variant; S::take takes the arrays (zeroed, so the
// window starts as N zeros), then one sample is primed with the per-block
// variant. A length below 1 or a failed allocation runs silent.
template <class S>
void construct(UnitRecord* u) {
    S* s = frame::self<S>(u);
    u->calcFunc = frame::inRate(u, kTrig) == kRateAudio ? next<S, true> : next<S, false>;
    const int32_t length = frame::truncToInt(frame::in0(u, kLength), 0);
    if (length < 1) {
        frame::runSilent(u);
        return;
    }
    if (!S::take(u, s, length)) return;
    s->length = length;
    S::setup(s, length);
    next<S, false>(u, 1);
}

}  // namespace gatedstats
