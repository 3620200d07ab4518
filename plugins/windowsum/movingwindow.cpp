// The shared calc routine, constructor and destructor of MovingSum and
// MovingAverage.
#include "plugins/windowsum/movingwindow.h"

#include <algorithm>

using namespace frame;

namespace windowsum {
namespace {

// A requested length truncated toward zero, at most maxSamp, at least 1
// (NaN counts as below 1, values beyond the 32-bit range saturate).
int32_t clampLength(float requested, int32_t maxSamp) {
    return std::max(std::min(truncToInt(requested, 1, INT32_MAX, 1), maxSamp), 1);
}

// Truncation toward zero that saturates instead of overflowing; NaN counts
// as the lowest value.
int64_t truncSaturated(float v) { return truncToInt(v, INT32_MIN, INT32_MAX, INT32_MIN); }

// The window state as locals for one block.
struct Window {
    float* ring;
    int32_t maxSamp;
    int32_t dropPos;
    int32_t length;
    int32_t syncCount;
    float runningSum;
    float freshSum;

    void resync() {
        if (syncCount == length) {
            runningSum = freshSum;
            freshSum = 0.0f;
            syncCount = 0;
        }
    }
    // Takes the next older sample into the window.
    void grow() {
        dropPos = dropPos == 0 ? maxSamp - 1 : dropPos - 1;
        runningSum += ring[dropPos];
        ++length;
        resync();
    }
    // Lets the oldest sample leave the window.
    void shrink() {
        runningSum -= ring[dropPos];
        if (++dropPos == maxSamp) dropPos = 0;
        --length;
        resync();
    }
    void resizeTo(int64_t target) {
        while (length < target) grow();
        while (length > target) shrink();
    }
};

template <bool Average>
void next(UnitRecord* u, int32_t n) {
    if (n <= 0) return;
    MovingWindow* s = self<MovingWindow>(u);
    const float* x = in(u, kSignal);
    float* y = out(u, 0);
    const int32_t requested = clampLength(in0(u, kLength), s->maxSamp);
    Window w{s->ring, s->maxSamp, s->dropPos, s->numSamp, s->syncCount, s->runningSum, s->freshSum};
    int32_t writePos = s->writePos;
    const int32_t startLength = w.length;
    const bool ramping = requested != startLength;
    const float slope = ramping ? static_cast<float>(
                                      static_cast<double>(static_cast<float>(requested) -
                                                          static_cast<float>(startLength)) *
                                      u->rateInfo->slopeFactor)
                                : 0.0f;
    // The ramp never leaves the span between the old and the new length,
    // whatever the rounding or the sample count.
    const int64_t lowest = std::min(startLength, requested);
    const int64_t highest = std::max(startLength, requested);
    for (int32_t i = 0; i < n; ++i) {
        if (ramping) {
            const int64_t target = truncSaturated(static_cast<float>(i + 1) * slope) + startLength;
            w.resizeTo(std::clamp(target, lowest, highest));
        }
        const float v = x[i];
        w.freshSum += v;
        w.runningSum -= w.ring[w.dropPos];
        w.ring[writePos] = v;
        w.runningSum += v;
        y[i] = Average ? w.runningSum / static_cast<float>(w.length) : w.runningSum;
        if (++writePos == w.maxSamp) writePos = 0;
        if (++w.dropPos == w.maxSamp) w.dropPos = 0;
        ++w.syncCount;
        w.resync();
    }
    // A ramp that rounding left short still ends at the requested length, so
    // the ring distance from drop to write position equals the stored length.
    if (ramping) w.resizeTo(requested);
    s->numSamp = requested;
    s->writePos = writePos;
    s->dropPos = w.dropPos;
    s->syncCount = w.syncCount;
    s->runningSum = w.runningSum;
    s->freshSum = w.freshSum;
}

}  // namespace

void nextSum(UnitRecord* u, int32_t n) { next<false>(u, n); }
void nextAverage(UnitRecord* u, int32_t n) { next<true>(u, n); }

void construct(UnitRecord* u, CalcFunc calc) {
    MovingWindow* s = self<MovingWindow>(u);
    const float maxsamp = in0(u, kMaxSamp);
    if (!(maxsamp >= 1.0f) || maxsamp >= 2147483648.0f) {
        host->print("MovingSum/Average Error:\n\t'maxsamp' argument must be >= 1, and within integer "
                    "resolution.\n\tReceived: %f\n",
                    static_cast<double>(maxsamp));
        runSilent(u);
        u->done = 1;
        return;
    }
    u->calcFunc = calc;
    s->maxSamp = static_cast<int32_t>(maxsamp);
    s->numSamp = clampLength(in0(u, kLength), s->maxSamp);
    s->writePos = 0;
    s->syncCount = 0;
    s->runningSum = 0.0f;
    s->freshSum = 0.0f;
    s->dropPos = s->maxSamp - s->numSamp;
    if (!allocateOrRunSilent(u, poolArray(s->ring, static_cast<size_t>(s->maxSamp)))) {
        if (verbosity(u) >= -1) host->print("Failed to allocate memory for MovingSum/Average\n");
        return;
    }
    out(u, 0)[0] = 0.0f;
}

void destruct(UnitRecord* u) { release(u, self<MovingWindow>(u)->ring); }

}  // namespace windowsum
