// MatchingPResynth: overlap-adds the dictionary atoms named by its
// (index, coefficient) inputs whenever its trigger is positive, and outputs
// the accumulated signal plus a residual input.
#include <cstring>

#include "plugins/sparse/dictionary.h"
#include "plugins/sparse/units.h"

using namespace frame;
using namespace sparse;

namespace {

enum { kBuffer, kUnused, kNumPairs, kTrigger, kResidual, kFirstPair };

// Largest atom length the unit accepts (keeps 2 L within int32).
constexpr int32_t kMaxFrames = 1 << 30;

struct MatchingPResynth {
    UnitRecord unit;
    SampleBuffer* dictBuffer;  // dictionary of the last lookup
    float lastBufferNumber;    // input 0 value of the last lookup
    int32_t numPairs;          // M, limited to the pairs actually wired
    int32_t pos;               // accumulator index of the next output sample
    int32_t maxFrames;         // L at construction
    int32_t capacity;          // accumulator length: 2 L (at least 2)
    float* accumulator;        // overlap-add of the triggered atoms
};

// Drops the `pos` samples already output: the rest moves to the front, the
// freed tail is cleared. With pos = L this moves the second half to the first.
inline void rotate(MatchingPResynth* s) {
    const size_t keep = static_cast<size_t>(s->capacity - s->pos);
    std::memmove(s->accumulator, s->accumulator + s->pos, sizeof(float) * keep);
    std::memset(s->accumulator + keep, 0, sizeof(float) * static_cast<size_t>(s->pos));
    s->pos = 0;
}

// Adds g times atom j at the current position; indices outside the
// dictionary (and NaN) add nothing.
inline void addAtom(float* acc, const Dictionary& dict, float index, float g) {
    if (!(index > -1.0f && index < static_cast<float>(dict.atoms))) return;
    const int32_t j = static_cast<int32_t>(index);
    if (j >= dict.atoms) return;
    const float* atom = dict.data + j;
    const ptrdiff_t stride = dict.atoms;
    for (int32_t t = 0; t < dict.frames; ++t) acc[t] += g * atom[t * stride];
}

void next(UnitRecord* u, int32_t n) {
    MatchingPResynth* s = self<MatchingPResynth>(u);
    refreshBuffer(u, s->dictBuffer, s->lastBufferNumber);
    BufferLock lock(s->dictBuffer);
    const Dictionary dict = dictionaryOf(s->dictBuffer, s->maxFrames);

    const float* trig = in(u, kTrigger);
    const float* residual = in(u, kResidual);
    float** pairs = u->inBuf + kFirstPair;
    const int32_t numPairs = s->numPairs;
    float* y = out(u, 0);
    for (int32_t i = 0; i < n; ++i) {
        if (s->pos >= dict.frames && s->pos > 0) rotate(s);
        if (trig[i] > 0.0f && numPairs > 0)
            for (int32_t p = 0; p < numPairs; ++p)
                addAtom(s->accumulator + s->pos, dict, pairs[2 * p][i], pairs[2 * p + 1][i]);
        y[i] = s->accumulator[s->pos] + residual[i];
        ++s->pos;
    }
}

void construct(UnitRecord* u) {
    MatchingPResynth* s = self<MatchingPResynth>(u);
    u->calcFunc = next;
    SampleBuffer* buf = lookupBuffer(u, bufferNumber(bufferInput(in0(u, kBuffer))));
    const int32_t frames = buf ? std::max(buf->frames, 0) : 0;
    if (!buf || frames > kMaxFrames) return runSilent(u);
    const int32_t wiredPairs = static_cast<int32_t>((numInputs(u) - kFirstPair) / 2);
    s->numPairs = std::clamp(truncToInt(in0(u, kNumPairs)), 0, wiredPairs);
    s->pos = 0;
    s->maxFrames = frames;
    s->capacity = 2 * std::max(frames, 1);
    if (!allocateOrRunSilent(u, poolArray(s->accumulator, static_cast<size_t>(s->capacity)))) return;
    s->lastBufferNumber = kNoBuffer;
    next(u, 1);
}

void destruct(UnitRecord* u) { release(u, self<MatchingPResynth>(u)->accumulator); }

}  // namespace

const frame::UnitType matchingPResynthType = {
    .name = "MatchingPResynth",
    .recordSize = sizeof(MatchingPResynth),
    .construct = construct,
    .destruct = destruct,
    .flags = 1,
    .minInputs = kFirstPair,
    .minOutputs = 1,
};
