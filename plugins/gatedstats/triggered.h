// What MeanTriggered and MedianTriggered share: a circular window of the last
// N samples taken while the trigger was positive, and a calc routine that
// takes samples and recomputes the statistic of the whole window.
#pragma once

#include <cstdint>

#include "frame/frame.h"

namespace gatedstats {

enum { kSignal, kTrig, kLength, kNumInputs };

// The length input truncated toward zero; NaN and anything below 1 give 0,
// values beyond the 32-bit range saturate.
inline int32_t windowLength(float v) {
    if (!(v >= 1.0f)) return 0;
    if (v >= 2147483648.0f) return INT32_MAX;
    return static_cast<int32_t>(v);
}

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

// Takes `count` blocks of the given sizes into `blocks`; on any failure gives
// back what was taken and returns false.
inline bool takeBlocks(UnitRecord* u, void* blocks[], const size_t bytes[], int count) {
    bool ok = true;
    for (int k = 0; k < count; ++k) {
        blocks[k] = ok ? frame::allocate(u, bytes[k]) : nullptr;
        if (!blocks[k]) ok = false;
    }
    if (!ok) {
        for (int k = 0; k < count; ++k) frame::release(u, blocks[k]);
    }
    return ok;
}

// Reads N, takes the arrays, zeroes the window and primes one sample with the
// per-block variant. A length below 1 or a failed allocation runs silent.
template <class S>
void construct(UnitRecord* u) {
    S* s = frame::self<S>(u);
    s->window = nullptr;
    S::clearExtra(s);
    if (frame::numInputs(u) < kNumInputs || frame::numOutputs(u) < 1) {
        frame::runSilent(u);
        return;
    }
    u->calcFunc = frame::inRate(u, kTrig) == kRateAudio ? next<S, true> : next<S, false>;
    const int32_t length = windowLength(frame::in0(u, kLength));
    if (length < 1 || !S::take(u, s, length)) {
        frame::runSilent(u);
        return;
    }
    for (int32_t k = 0; k < length; ++k) s->window[k] = 0.0f;
    s->writePos = 0;
    s->lastValue = 0.0f;
    s->length = length;
    S::setup(s, length);
    next<S, false>(u, 1);
}

}  // namespace gatedstats
