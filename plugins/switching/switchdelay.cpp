// SwitchDelay: feedback delay line with dry and wet levels whose delay time
// can jump; at a jump a correcting offset is added to the delayed signal and
// faded out linearly over 2000 samples.
#include <cstdint>

#include "plugins/switching/units.h"

using namespace frame;

namespace {

enum { kSignal, kDry, kWet, kDelayTime, kFeedback, kMaxDelay, kNumInputs };

constexpr uint32_t kFadeLength = 2000;

struct SwitchDelay {
    UnitRecord unit;
    float* delayLine;       // circular delay memory
    uint32_t bufSize;       // delay line length in samples
    uint32_t writePos;      // slot written next
    int32_t delaySamples;   // delay in samples used in the last block
    float prevDelayed;      // delayed value of the previous sample (fed back)
    float offset;           // correction added to the delayed signal
    float fadeStart;        // offset at the start of the running fade
    bool fading;            // a fade is running
    uint32_t fadeCount;     // samples left in the fade
};

// seconds x rate truncated toward zero; NaN gives 0, the rest saturates.
int32_t delayInSamples(float seconds, double rate) { return truncToInt(static_cast<double>(seconds) * rate); }

// Delay line length: at least 1 slot (NaN and anything smaller give 1),
// saturating at the 32-bit range.
uint32_t lineLength(float seconds, double rate) {
    return truncTo<uint32_t>(static_cast<double>(seconds) * rate, 1u, UINT32_MAX, 1u);
}

void next(UnitRecord* u, int32_t n) {
    SwitchDelay* s = self<SwitchDelay>(u);
    const float* x = in(u, kSignal);
    float* y = out(u, 0);
    const float dry = in0(u, kDry);
    const float wet = in0(u, kWet);
    const float feedback = in0(u, kFeedback);
    const int32_t delay = delayInSamples(in0(u, kDelayTime), sampleRate(u));
    const uint32_t size = s->bufSize;
    float* line = s->delayLine;
    const uint32_t d = static_cast<uint32_t>(delay);
    uint32_t readPos = (s->writePos + size - d) % size;
    if (delay != s->delaySamples) {
        s->offset = s->offset + line[readPos] - line[(readPos - d + size) % size];
        s->fading = true;
        s->fadeCount = kFadeLength;
        s->fadeStart = s->offset;
    }
    uint32_t writePos = s->writePos;
    float offset = s->offset;
    float prevDelayed = s->prevDelayed;
    bool fading = s->fading;
    uint32_t fadeCount = s->fadeCount;
    const float fadeStart = s->fadeStart;
    for (int32_t i = 0; i < n; ++i) {
        const float in = x[i];
        const float delayed = offset + line[readPos];
        y[i] = in * dry + delayed * wet;
        line[writePos] = prevDelayed * feedback + in;
        prevDelayed = delayed;
        readPos = (readPos + 1) % size;
        writePos = (writePos + 1) % size;
        if (fading) {
            --fadeCount;
            if (fadeCount > 0) {
                offset = static_cast<float>(fadeCount / 2000.0) * fadeStart;
            } else {
                fading = false;
                offset = 0.0f;
            }
        }
    }
    s->writePos = writePos;
    s->offset = offset;
    s->prevDelayed = prevDelayed;
    s->fading = fading;
    s->fadeCount = fadeCount;
    s->delaySamples = delay;
}

// Takes the delay line; a failed allocation leaves the unit silent. Writes no
// output and runs no calc.
void construct(UnitRecord* u) {
    SwitchDelay* s = self<SwitchDelay>(u);
    const double rate = sampleRate(u);
    s->bufSize = lineLength(in0(u, kMaxDelay), rate);
    if (!allocateOrRunSilent(u, poolArray(s->delayLine, s->bufSize))) return;
    s->writePos = 0;
    s->delaySamples = delayInSamples(in0(u, kDelayTime), rate);
    s->prevDelayed = 0.0f;
    s->offset = 0.0f;
    s->fadeStart = 0.0f;
    s->fading = false;
    s->fadeCount = kFadeLength;
    u->calcFunc = next;
}

void destruct(UnitRecord* u) { release(u, self<SwitchDelay>(u)->delayLine); }

}  // namespace

const frame::UnitType switchDelayType = {
    .name = "SwitchDelay",
    .recordSize = sizeof(SwitchDelay),
    .construct = construct,
    .destruct = destruct,
    .minInputs = kNumInputs,
    .minOutputs = 1,
};
