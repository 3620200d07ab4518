// Squiz: chops the input into chunks at upward zero crossings and replays
// each chunk from its start, sped up by a pitch ratio.
#include "plugins/wavebend/units.h"

using namespace frame;

namespace {

enum { kSignal, kRatio, kCrossingsPerChunk, kMaxChunkSeconds };

struct Squiz {
    UnitRecord unit;
    float* chunk;          // chunk buffer of chunkSize samples
    int32_t chunkSize;     // capacity of chunk in samples, at least 1
    int32_t writeIndex;    // where the newest input sample was written
    float readPosition;    // fractional playback position in chunk
    float previousInput;   // previous input sample
    int32_t crossings;     // upward zero crossings counted in the current chunk
};

void next(UnitRecord* u, int32_t n) {
    Squiz* s = self<Squiz>(u);
    const float* x = in(u, kSignal);
    float* y = out(u, 0);
    const int32_t size = s->chunkSize;
    const float sizeF = static_cast<float>(size);
    const float requested = in0(u, kRatio);
    float ratio = requested > 1.0f ? requested : 1.0f;  // NaN gives 1
    if (!(sizeF > ratio)) ratio = sizeF;
    const int32_t perChunk = frame::truncToInt(in0(u, kCrossingsPerChunk));
    float* chunk = s->chunk;
    float pos = s->readPosition;
    float prev = s->previousInput;
    int32_t w = s->writeIndex;
    int32_t crossings = s->crossings;
    for (int32_t i = 0; i < n; ++i) {
        // pos is never negative nor NaN, so one comparison keeps its
        // truncation defined (cheaper in this loop than the general truncToInt).
        const int32_t r = pos < 2147483648.0f ? static_cast<int32_t>(pos) : INT32_MAX;
        float o = 0.0f;
        if (r < size) {
            o = chunk[r];
            pos += ratio;
        }
        const float v = x[i];
        w += 1;
        bool ends = w == size;
        if (!ends && prev < 0.0f && v >= 0.0f) {
            crossings += 1;
            ends = crossings >= perChunk;
        }
        if (ends) {
            w = 0;
            crossings = 0;
            pos = 0.0f;
        }
        chunk[w] = v;
        y[i] = o;
        prev = v;
    }
    s->readPosition = pos;
    s->previousInput = prev;
    s->writeIndex = w;
    s->crossings = crossings;
}

void construct(UnitRecord* u) {
    Squiz* s = self<Squiz>(u);
    s->writeIndex = 0;
    s->readPosition = 0.0f;
    s->previousInput = 0.0f;
    s->crossings = 0;
    const int32_t size =
        frame::truncToInt(static_cast<double>(in0(u, kMaxChunkSeconds)) * sampleRate(u));
    // A chunk shorter than one sample (0, negative, NaN) is taken as one
    // sample: the unit then plays the input one sample late.
    s->chunkSize = size < 1 ? 1 : size;
    if (!allocateOrRunSilent(u, poolArray(s->chunk, static_cast<size_t>(s->chunkSize)))) return;
    u->calcFunc = next;
    next(u, 1);
}

void destruct(UnitRecord* u) { release(u, self<Squiz>(u)->chunk); }

}  // namespace

const frame::UnitType squizType = {
    .name = "Squiz",
    .recordSize = sizeof(Squiz),
    .construct = construct,
    .destruct = destruct,
    .minInputs = 4,
    .minOutputs = 1,
};
