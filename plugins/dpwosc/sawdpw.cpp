// SawDPW: a bipolar phase ramp is squared into a parabola, differenced from
// sample to sample and scaled, giving a sawtooth of about +-0.5 with less
// aliasing than the plain ramp.
#include "plugins/dpwosc/units.h"

using namespace frame;

namespace {

enum { kFreq, kInitialPhase, kNumInputs };

struct SawDPW {
    UnitRecord unit;
    double phase;          // ramp position, kept in [-1, 1)
    float phaseFactor;     // phase increment per Hz: 2 / sample rate
    float previousSquare;  // squared phase of the previous sample
    float lastFrequency;   // what `scale` was computed from (Hz or increment)
    float scale;           // differentiator gain
};

// Advances the ramp by one sample and returns the new squared phase.
inline float advance(double& phase, double increment) {
    phase += increment;
    if (phase >= 1.0) phase += -2.0;
    if (phase < -1.0) phase += 2.0;
    return static_cast<float>(phase * phase);
}

// Frequency read per sample; the gain is recomputed when it changes.
void nextAudio(UnitRecord* u, int32_t n) {
    SawDPW* s = self<SawDPW>(u);
    const float* freq = in(u, kFreq);
    float* y = out(u, 0);
    const double rate = sampleRate(u);
    const float factor = s->phaseFactor;
    double phase = s->phase;
    float prevSq = s->previousSquare;
    float prevFreq = s->lastFrequency;
    float scale = s->scale;
    for (int32_t i = 0; i < n; ++i) {
        const float f = freq[i];
        const float sq = advance(phase, static_cast<double>(f * factor));
        if (!(f == prevFreq))
            scale = static_cast<float>(rate / ((1.0 - f / rate) * static_cast<double>(f * 8.0f)));
        prevFreq = f;
        y[i] = (sq - prevSq) * scale;
        prevSq = sq;
    }
    s->phase = phase;
    s->previousSquare = prevSq;
    s->lastFrequency = prevFreq;
    s->scale = scale;
}

// Frequency read once per call as a phase increment.
void nextControl(UnitRecord* u, int32_t n) {
    SawDPW* s = self<SawDPW>(u);
    float* y = out(u, 0);
    const float inc = in0(u, kFreq) * s->phaseFactor;
    if (!(inc == s->lastFrequency)) {
        s->lastFrequency = inc;
        s->scale = static_cast<float>(1.0 / ((1.0 - inc / sampleRate(u)) * static_cast<double>(inc * 4.0f)));
    }
    const float scale = s->scale;
    const double increment = inc;
    double phase = s->phase;
    float prevSq = s->previousSquare;
    for (int32_t i = 0; i < n; ++i) {
        const float sq = advance(phase, increment);
        y[i] = (sq - prevSq) * scale;
        prevSq = sq;
    }
    s->phase = phase;
    s->previousSquare = prevSq;
}

void construct(UnitRecord* u) {
    SawDPW* s = self<SawDPW>(u);
    u->calcFunc = inRate(u, kFreq) == kRateAudio ? nextAudio : nextControl;
    s->phaseFactor = static_cast<float>(2.0 * u->rateInfo->sampleDuration);
    s->previousSquare = 0.0f;
    s->lastFrequency = 0.0f;
    s->scale = 0.0f;
    s->phase = in0(u, kInitialPhase);
    nextAudio(u, 1);
}

}  // namespace

const frame::UnitType sawDPWType = {
    .name = "SawDPW",
    .recordSize = sizeof(SawDPW),
    .construct = construct,
    .minInputs = kNumInputs,
    .minOutputs = 1,
};
