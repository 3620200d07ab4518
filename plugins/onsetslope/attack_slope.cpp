// AttackSlope: detects onsets from a smoothed log-power detection function and
// reports the rise in log power per block from the quietest of the last 100
// blocks, the block where that rise started, and the mean of the last slopes.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "plugins/onsetslope/units.h"

using namespace frame;

namespace {

enum { kSignal, kWindow, kPeakHistory, kLeak, kLevelThreshold, kPeakThreshold, kMinGap, kSlopeCount };
enum { kHolding, kOnsetBlock, kLastSlope, kMeanSlope, kBlockDetection, kPeakMeasure };

constexpr int32_t kLevelHistLength = 100;
// Upper bound for the integer inputs: keeps the window rounding and the
// array sizes far from 32-bit overflow (such sizes fail to allocate anyway).
constexpr int32_t kMaxLength = 1 << 30;

struct AttackSlope {
    UnitRecord unit;
    int32_t windowLength;      // window in samples, a whole number of blocks
    float* ring;               // log power of each sample of the window
    int32_t ringPos;
    float ringSum;             // running sum of ring
    int32_t blocksPerWindow;
    int32_t blocksSinceResum;  // blocks since ringSum was summed afresh
    float detection;           // leaky-integrated detection function
    int32_t peakHistLength;
    float* peakHist;           // per-block largest detection value
    int32_t peakHistPos;
    float* levelHist;          // per-block largest log power
    int32_t levelHistPos;
    int32_t onsetBlock;
    float lastSlope;
    float meanSlope;
    int32_t slopeCount;
    float* slopes;             // the last slopeCount slopes
    int32_t slopesPos;
    int32_t slopesSeen;
    int32_t blocksSinceOnset;
    int32_t blockNumber;
};

inline int32_t saturatingIncrement(int32_t v) { return v == INT32_MAX ? v : v + 1; }

void next(UnitRecord* u, int32_t /*numSamples: always a whole block*/) {
    AttackSlope* s = self<AttackSlope>(u);
    const float* x = in(u, kSignal);
    const float b = in0(u, kLeak);
    const float levelThreshold = in0(u, kLevelThreshold);
    const float peakThreshold = in0(u, kPeakThreshold);
    const int32_t minGap = truncToInt(in0(u, kMinGap));
    const int32_t blockSize = u->world->blockSize;
    const int32_t windowLength = s->windowLength;
    const float inverseW = 1.0f / static_cast<float>(windowLength);
    float* const ring = s->ring;

    float blockMaxLevel = 0.0f;
    float blockMaxDetection = 0.0f;
    int32_t ringPos = s->ringPos;
    float ringSum = s->ringSum;
    float detection = s->detection;
    for (int32_t i = 0; i < blockSize; ++i) {
        const float v = std::log(1.0f + x[i] * x[i]);
        blockMaxLevel = std::max(v, blockMaxLevel);
        ringSum = ringSum + (v - ring[ringPos]);
        ring[ringPos] = v;
        if (++ringPos == windowLength) ringPos = 0;
        detection = inverseW * ringSum + b * detection;
        blockMaxDetection = std::max(detection, blockMaxDetection);
    }
    s->ringPos = ringPos;
    s->detection = detection;

    // Peak measure: how far the entry ⌊H/2⌋ - 1 blocks back stands above the
    // others (falls below them count three times).
    const int32_t H = s->peakHistLength;
    s->peakHist[s->peakHistPos] = blockMaxDetection;
    s->blocksSinceOnset = saturatingIncrement(s->blocksSinceOnset);
    s->peakHistPos = (s->peakHistPos + 1) % H;
    const float mid = s->peakHist[(s->peakHistPos + H - H / 2) % H];
    float P = 0.0f;
    for (int32_t k = 0; k < H; ++k) {
        const float d = mid - s->peakHist[k];
        P = P + (d > 0.0f ? d : 3.0f * d);
    }
    P = std::max(0.0f, P);

    if (blockMaxLevel > levelThreshold && P > peakThreshold && s->blocksSinceOnset > minGap) {
        s->blocksSinceOnset = 0;
        // The quietest of the previous 100 blocks; the most recent wins a tie.
        float lowest = blockMaxLevel;
        int32_t f = 0;
        for (int32_t a = 1; a <= kLevelHistLength; ++a) {
            const float e = s->levelHist[(s->levelHistPos - a + kLevelHistLength) % kLevelHistLength];
            if (e < lowest) {
                lowest = e;
                f = a - 1;
            }
        }
        s->onsetBlock = s->blockNumber - f - 1;
        const float slope = (blockMaxLevel - lowest) * 100.0f / static_cast<float>(f + 1);
        s->lastSlope = slope;
        const int32_t S = s->slopeCount;
        s->slopes[s->slopesPos] = slope;
        s->slopesPos = (s->slopesPos + 1) % S;
        s->slopesSeen = saturatingIncrement(s->slopesSeen);
        if (s->slopesSeen >= S) {
            float sum = 0.0f;
            for (int32_t k = 0; k < S; ++k) sum = sum + s->slopes[k];
            s->meanSlope = sum / static_cast<float>(S);
        } else {
            s->meanSlope = 0.0f;
        }
    }
    s->levelHist[s->levelHistPos] = blockMaxLevel;
    s->levelHistPos = (s->levelHistPos + 1) % kLevelHistLength;

    // Re-sum the window once per window length to remove the running sum's drift.
    if (++s->blocksSinceResum == s->blocksPerWindow) {
        s->blocksSinceResum = 0;
        float sum = 0.0f;
        for (int32_t k = 0; k < windowLength; ++k) sum = sum + ring[k];
        s->ringSum = sum;
    } else {
        s->ringSum = ringSum;
    }

    out(u, kHolding)[0] = s->blocksSinceOnset < minGap ? 1.0f : 0.0f;
    out(u, kOnsetBlock)[0] = static_cast<float>(s->onsetBlock);
    out(u, kLastSlope)[0] = s->lastSlope;
    out(u, kMeanSlope)[0] = s->meanSlope;
    out(u, kBlockDetection)[0] = blockMaxDetection;
    out(u, kPeakMeasure)[0] = P / static_cast<float>(H);
    // Wraps (defined) rather than overflowing after 2^31 blocks.
    s->blockNumber = static_cast<int32_t>(static_cast<uint32_t>(s->blockNumber) + 1u);
}

void construct(UnitRecord* u) {
    AttackSlope* s = self<AttackSlope>(u);
    out(u, kHolding)[0] = 0.0f;
    const int32_t blockSize = u->world->blockSize;
    if (blockSize < 1) return runSilent(u);
    // A window below one sample becomes one block; H and S below 1 become 1.
    int32_t W = truncToInt(in0(u, kWindow), 1, kMaxLength, 1);
    if (W % blockSize != 0) W = W - (W % blockSize) + blockSize;
    const int32_t H = truncToInt(in0(u, kPeakHistory), 1, kMaxLength, 1);
    const int32_t S = truncToInt(in0(u, kSlopeCount), 1, kMaxLength, 1);
    if (!allocateOrRunSilent(u, poolArray(s->ring, static_cast<size_t>(W)), poolArray(s->peakHist, static_cast<size_t>(H)),
                             poolArray(s->levelHist, kLevelHistLength), poolArray(s->slopes, static_cast<size_t>(S))))
        return;
    s->windowLength = W;
    s->ringPos = 0;
    s->ringSum = 0.0f;
    s->blocksPerWindow = W / blockSize;
    s->blocksSinceResum = 0;
    s->detection = 0.0f;
    s->peakHistLength = H;
    s->peakHistPos = 0;
    s->levelHistPos = 0;
    s->onsetBlock = -1;
    s->lastSlope = 0.0f;
    s->meanSlope = 0.0f;
    s->slopeCount = S;
    s->slopesPos = 0;
    s->slopesSeen = 0;
    s->blocksSinceOnset = 999999;
    s->blockNumber = 0;
    u->calcFunc = next;
}

void destruct(UnitRecord* u) {
    AttackSlope* s = self<AttackSlope>(u);
    release(u, s->ring, s->peakHist, s->levelHist, s->slopes);
}

}  // namespace

const frame::UnitType attackSlopeType = {
    .name = "AttackSlope",
    .recordSize = sizeof(AttackSlope),
    .construct = construct,
    .destruct = destruct,
    .flags = 1,
    .minInputs = 8,
    .minOutputs = 6,
};
