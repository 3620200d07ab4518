// MatchingP: matching-pursuit analysis of a signal against a dictionary
// buffer, one analysis of the newest L samples every hop samples; outputs a
// trigger, the residual and the held (index, coefficient) pairs.
#include <cstdio>
#include <cstring>

#include "plugins/sparse/dictionary.h"
#include "plugins/sparse/search.h"
#include "plugins/sparse/units.h"

using namespace frame;
using namespace sparse;

namespace {

enum { kBuffer, kSignal, kDictSize, kNumAtoms, kHopFraction, kNumInputs };
enum { kTrigger, kResidual, kFirstPair };

// Largest atom length the unit accepts (keeps hop + L within int32).
constexpr int32_t kMaxFrames = 1 << 30;

struct MatchingP {
    UnitRecord unit;
    SampleBuffer* dictBuffer;  // dictionary of the last lookup
    float lastBufferNumber;    // input 0 value of the last lookup
    int32_t writePos;          // where the next input sample is added in window
    int32_t readPos;           // where the next residual sample is read
    int32_t hop;               // samples between analyses, at least 1
    int32_t maxFrames;         // L at construction: window holds hop + maxFrames
    int32_t maxAtoms;          // K at construction: activations hold maxAtoms pairs
    float* window;             // analysis window and residual store
    float* activations;        // (index, coefficient) pairs of the last analysis
};

// Runs the decomposition on the newest L samples of the window, moves them to
// the front and clears the space where the next hop samples go.
inline void analyse(MatchingP* s, const Dictionary& dict, int32_t numAtoms) {
    const int32_t L = dict.frames;
    float* newest = s->window + (s->writePos - L);
    decompose(newest, dict.data, dict.atoms, L, numAtoms, s->activations);
    std::memmove(s->window, newest, sizeof(float) * static_cast<size_t>(L));
    const int32_t size = s->hop + s->maxFrames;
    std::memset(s->window + L, 0, sizeof(float) * static_cast<size_t>(size - L));
    s->writePos = L;
    s->readPos = 0;
}

void next(UnitRecord* u, int32_t n) {
    MatchingP* s = self<MatchingP>(u);
    const int32_t numAtoms = std::clamp(truncToInt(in0(u, kNumAtoms)), 0, s->maxAtoms);
    // Pair floats go to outputs 2, 3, ...: as many as K asks for and the
    // outputs hold (an odd count still shows the last index).
    const int32_t pairFloatOutputs = static_cast<int32_t>(numOutputs(u) - kFirstPair);
    const int32_t shownFloats =
        static_cast<int32_t>(std::min<int64_t>(2 * static_cast<int64_t>(numAtoms), pairFloatOutputs));
    refreshBuffer(u, s->dictBuffer, s->lastBufferNumber);
    BufferLock lock(s->dictBuffer);
    const Dictionary dict = dictionaryOf(s->dictBuffer, s->maxFrames);

    const float* x = in(u, kSignal);
    float* trig = out(u, kTrigger);
    float* residual = out(u, kResidual);
    float** pairs = u->outBuf + kFirstPair;
    const float* held = s->activations;
    float* window = s->window;
    const int32_t analyseAt = s->hop + dict.frames;
    for (int32_t i = 0; i < n; ++i) {
        float fired = 0.0f;
        if (s->writePos >= analyseAt) {
            analyse(s, dict, numAtoms);
            fired = 1.0f;
        }
        trig[i] = fired;
        residual[i] = window[s->readPos];
        window[s->writePos] += x[i];
        for (int32_t k = 0; k < shownFloats; ++k) pairs[k][i] = held[k];
        ++s->writePos;
        ++s->readPos;
    }
}

void construct(UnitRecord* u) {
    MatchingP* s = self<MatchingP>(u);
    u->calcFunc = next;
    SampleBuffer* buf = lookupBuffer(u, bufferNumber(bufferInput(in0(u, kBuffer))));
    if (!buf) return runSilent(u);
    const int32_t dictSize = truncToInt(in0(u, kDictSize));
    if (dictSize != buf->channels) {
        std::printf("ERROR: (unit->m_dictsize != bufChannels)\n");
        std::fflush(stdout);
        return runSilent(u);
    }
    const int32_t frames = std::max(buf->frames, 0);
    if (frames > kMaxFrames) return runSilent(u);
    // A NaN fraction passes the clamp and ends at the smallest hop below.
    const float fraction = std::clamp(in0(u, kHopFraction), 0.0f, 1.0f);
    s->hop = truncToInt(static_cast<float>(frames) * fraction, 1, INT32_MAX, 1);
    s->maxFrames = frames;
    s->maxAtoms = std::max(truncToInt(in0(u, kNumAtoms)), 0);
    s->writePos = s->hop;
    s->readPos = 0;

    // No pairs to hold (K = 0) leaves activations null; nothing reads it then.
    const size_t windowFloats = static_cast<size_t>(s->hop) + static_cast<size_t>(frames);
    const size_t pairFloats = 2 * static_cast<size_t>(s->maxAtoms);
    if (!allocateOrRunSilent(u, poolArray(s->window, windowFloats), poolArray(s->activations, pairFloats))) return;
    s->lastBufferNumber = kNoBuffer;
    next(u, 1);
}

void destruct(UnitRecord* u) {
    MatchingP* s = self<MatchingP>(u);
    release(u, s->window, s->activations);
}

}  // namespace

const frame::UnitType matchingPType = {
    .name = "MatchingP",
    .recordSize = sizeof(MatchingP),
    .construct = construct,
    .destruct = destruct,
    .flags = 1,
    .minInputs = kNumInputs,
    .minOutputs = kFirstPair,
};
