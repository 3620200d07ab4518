// FrameCompare: running mean, over every frame pair received, of the squared
// magnitude differences of two spectral frames, each bin weighted by a blend
// of the second frame's log magnitude and a constant.
#include <cmath>
#include <cstdint>

#include "plugins/framediff/units.h"
#include "spectral/spectral.h"

using namespace frame;

namespace {

enum { kBufferA, kBufferB, kWeight, kNumInputs };

struct FrameCompare {
    UnitRecord unit;
    float distanceSum;   // sum of the per-pair distances so far
    int32_t frameCount;  // frame pairs counted
    float held;          // last output value
};

// ln(2e-42) in double, taken as float: the log of a bin too small to tell.
const float floorLog = static_cast<float>(std::log(2e-42));

// Log magnitude of a scaled bin, floored at ln(2e-42).
inline float logMagnitude(float x) {
    return static_cast<double>(x) < 2e-42 ? floorLog : std::log(std::fabs(x));
}

// Adds one frame pair's weighted squared differences to `sum`, bin by bin.
float addPairDistance(float sum, const float* a, const float* b, int32_t n, float w) {
    const float scale = static_cast<float>(static_cast<double>(n + 1) * 0.5);
    float maxL = 0.0f, minL = 900000.0f;
    for (int32_t k = 1; k <= n; ++k) {
        const float l = logMagnitude(b[2 * k] / scale);
        if (l > maxL) maxL = l;
        if (l < minL) minL = l;
    }
    const float range = std::fabs(minL - maxL);
    const float u = 1.0f - w;
    for (int32_t k = 1; k <= n; ++k) {
        const float xa = a[2 * k] / scale;
        const float xb = b[2 * k] / scale;
        const float d = std::fabs(xa) - std::fabs(xb);
        // Equal log magnitudes everywhere (no range) weight every bin fully.
        const float position = range != 0.0f ? (logMagnitude(xb) - minL) / range : 1.0f;
        sum = (position * w + u) * (d * d) + sum;
    }
    return sum;
}

void next(UnitRecord* u, int32_t) {
    FrameCompare* s = self<FrameCompare>(u);
    const float numberA = in0(u, kBufferA);
    const float numberB = in0(u, kBufferB);
    float* output = out(u, 0);
    output[0] = s->held;
    // NaN numbers count as "no frame", like negative ones.
    if (!(numberA >= 0.0f && numberB >= 0.0f)) return;
    SampleBuffer* bufA = lookupBuffer(u, spectral::bufferNumber(numberA));
    SampleBuffer* bufB = lookupBuffer(u, spectral::bufferNumber(numberB));
    if (!bufA || !bufB || bufA->samples != bufB->samples) return;
    const int32_t n = spectral::binCount(bufA);
    const float w = in0(u, kWeight);
    const float* a = spectral::frameToPolar(bufA);
    const float* b = spectral::frameToPolar(bufB);
    if (n > 0) s->distanceSum = addPairDistance(s->distanceSum, a, b, n, w);
    // Stops at the largest count instead of overflowing (2^31 pairs).
    if (s->frameCount < INT32_MAX) s->frameCount = s->frameCount + 1;
    s->held = s->distanceSum / static_cast<float>(s->frameCount);
    output[0] = s->held;
}

void destruct(UnitRecord*) {}

void construct(UnitRecord* u) {
    FrameCompare* s = self<FrameCompare>(u);
    u->calcFunc = next;
    s->distanceSum = 0.0f;
    s->frameCount = 0;
    s->held = in0(u, kBufferA);
    out(u, 0)[0] = s->held;
}

}  // namespace

const frame::UnitType frameCompareType = {
    .name = "FrameCompare",
    .recordSize = sizeof(FrameCompare),
    .construct = construct,
    .destruct = destruct,
    .minInputs = kNumInputs,
    .minOutputs = 1,
};
