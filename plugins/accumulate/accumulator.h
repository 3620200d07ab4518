// The trigger-driven accumulator shared by Summer and WrapSummer: a rising
// trigger adds the step to the sum, a rising reset sets it to the reset value.
// Six calc variants differ in which of trigger, step and reset they read per
// sample; the choice is made once from the wire rates.
#pragma once

#include "frame/frame.h"

namespace accumulate {

struct Accum {
    UnitRecord unit;
    float sum;        // current accumulated value
    float prevTrig;   // trigger of the previous sample
    float prevReset;  // reset of the previous sample
};

enum class ResetRead { Never, PerSample, PerBlock };

// previous <= 0 and current > 0; NaN on either side is never an edge.
inline bool rising(float previous, float current) { return previous <= 0.0f && current > 0.0f; }

// Samples advance only on audio-rate wires: any other wire carries one value
// per block, so every sample of the block reads its first sample.
inline int32_t strideOf(UnitRecord* u, int input) { return frame::inRate(u, input) == kRateAudio ? 1 : 0; }

// T supplies the input indices kTrig, kStep, kReset, kResetValue, kNumInputs,
// a Bounds type read once per block by bounds(u), and fold(v, bounds) applied
// to the sum at every event.
template <class T, bool StepPerSample, ResetRead Reset>
void next(UnitRecord* u, int32_t n) {
    Accum* s = frame::self<Accum>(u);
    const float* trig = frame::in(u, T::kTrig);
    const float* step = frame::in(u, T::kStep);
    const float* reset = frame::in(u, T::kReset);
    const int32_t trigStride = strideOf(u, T::kTrig);
    const int32_t stepStride = StepPerSample ? strideOf(u, T::kStep) : 0;
    const int32_t resetStride = Reset == ResetRead::PerSample ? strideOf(u, T::kReset) : 0;
    const float resetValue = frame::in0(u, T::kResetValue);
    const typename T::Bounds bounds = T::bounds(u);
    float* y = frame::out(u, 0);
    float sum = s->sum;
    float prevTrig = s->prevTrig;
    float prevReset = s->prevReset;
    for (int32_t i = 0; i < n; ++i) {
        const float t = trig[i * trigStride];
        bool resetNow = false;
        if constexpr (Reset != ResetRead::Never) {
            const float r = reset[i * resetStride];
            resetNow = rising(prevReset, r);
            prevReset = r;
        }
        if (resetNow)
            sum = T::fold(resetValue, bounds);
        else if (rising(prevTrig, t))
            sum = T::fold(sum + step[i * stepStride], bounds);
        y[i] = sum;
        prevTrig = t;
    }
    s->sum = sum;
    s->prevTrig = prevTrig;
    if constexpr (Reset != ResetRead::Never) s->prevReset = prevReset;
}

// Audio unit with an audio trigger: a constant reset is never read, a
// control-rate (or demand) reset is read once per block; every other case
// reads all three per sample.
template <class T>
CalcFunc chooseVariant(UnitRecord* u) {
    const bool stepAudio = frame::inRate(u, T::kStep) == kRateAudio;
    const bool audioTrig = u->calcRate == kRateAudio && frame::inRate(u, T::kTrig) == kRateAudio;
    const int32_t resetRate = frame::inRate(u, T::kReset);
    if (audioTrig && resetRate == kRateScalar)
        return stepAudio ? next<T, true, ResetRead::Never> : next<T, false, ResetRead::Never>;
    if (audioTrig && resetRate != kRateAudio)
        return stepAudio ? next<T, true, ResetRead::PerBlock> : next<T, false, ResetRead::PerBlock>;
    return stepAudio ? next<T, true, ResetRead::PerSample> : next<T, false, ResetRead::PerSample>;
}

// The sum starts at the reset value (unfolded) while the first output sample
// is 0; there is no priming call.
template <class T>
void construct(UnitRecord* u) {
    Accum* s = frame::self<Accum>(u);
    u->calcFunc = chooseVariant<T>(u);
    s->prevTrig = 0.0f;
    s->prevReset = 0.0f;
    s->sum = frame::in0(u, T::kResetValue);
    frame::out(u, 0)[0] = 0.0f;
}

}  // namespace accumulate
