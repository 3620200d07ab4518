// The onsetslope library: AttackSlope against a block-by-block model, and the
// window rounding, onset gap, look-back and slope-mean rules on small signals.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "tests/support.h"

using namespace testing_support;
using host::from;
using host::Rate;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct OnsetTest : ::testing::Test {
    void SetUp() override { plugin("onsetslope"); }
};

struct Params {
    float window = 256, peakHist = 10, leak = 0.9f, levelThreshold = 0.1f, peakThreshold = 0.01f, minGap = 4,
          slopes = 3;
};

using Row = std::array<float, 6>;

// Runs an AttackSlope (control rate) on `x` and returns the six outputs of each block.
std::vector<Row> run(const std::vector<double>& x, const Params& p, int blocks, int blockSize = 64,
                     Rate rate = Rate::Control) {
    host::Engine e({.blockSize = blockSize});
    int src = e.add("signal", Rate::Audio, {}, 1, signalData(x));
    int a = e.add("AttackSlope", rate,
                  {from(src), p.window, p.peakHist, p.leak, p.levelThreshold, p.peakThreshold, p.minGap, p.slopes}, 6);
    std::vector<Row> rows;
    for (int b = 0; b < blocks; ++b) {
        e.runBlock();
        Row r;
        for (int k = 0; k < 6; ++k) r[k] = e.output(a, k)[0];
        rows.push_back(r);
    }
    return rows;
}

// The detector kept as histories by time instead of rings: every sample's log
// power, every block's largest detection and level, and every slope. A ring
// of n slots read in slot order holds, in slot k, the newest entry whose
// index is k modulo n (0 before anything was written there).
struct Model {
    int bs, W, H, S;
    std::vector<float> levels, blockPeaks, blockLevels, slopes;  // index: sample, block, block, onset
    int blocksSinceOnset = 999999, onsetBlock = -1;
    float runningSum = 0, detection = 0, lastSlope = 0, meanSlope = 0;
    int seen = 0;  // onsets so far

    Model(const Params& p, int blockSize) : bs(blockSize) {
        W = static_cast<int>(p.window);
        if (W % bs != 0) W = W - W % bs + bs;
        H = static_cast<int>(p.peakHist);
        S = static_cast<int>(p.slopes);
    }

    // Entry `back` places before the newest of `history` (0 before its start).
    static float ago(const std::vector<float>& history, int back) {
        const int index = static_cast<int>(history.size()) - 1 - back;
        return index >= 0 ? history[static_cast<size_t>(index)] : 0.0f;
    }
    // Slot k of an n-slot ring that received `history` in order.
    static float slot(const std::vector<float>& history, int n, int k) {
        const int newest = static_cast<int>(history.size()) - 1;
        if (newest < 0) return 0.0f;
        return ago(history, ((newest - k) % n + n) % n);
    }

    Row block(const float* x, const Params& p) {
        const int minGap = static_cast<int>(p.minGap);
        const float inverseW = 1.0f / static_cast<float>(W);
        float maxLevel = 0, maxDetection = 0;
        for (int i = 0; i < bs; ++i) {
            const float v = std::log(1.0f + x[i] * x[i]);
            maxLevel = std::max(v, maxLevel);
            // The value leaving the window is the one W samples back.
            runningSum = runningSum + (v - ago(levels, W - 1));
            levels.push_back(v);
            detection = inverseW * runningSum + p.leak * detection;
            maxDetection = std::max(detection, maxDetection);
        }
        blockPeaks.push_back(maxDetection);
        ++blocksSinceOnset;
        const float P = peakMeasure();
        if (maxLevel > p.levelThreshold && P > p.peakThreshold && blocksSinceOnset > minGap) onset(maxLevel);
        blockLevels.push_back(maxLevel);
        // Every W samples the window is summed afresh, oldest first.
        if (levels.size() % static_cast<size_t>(W) == 0) {
            float sum = 0;
            for (int back = W - 1; back >= 0; --back) sum = sum + ago(levels, back);
            runningSum = sum;
        }
        return {blocksSinceOnset < minGap ? 1.0f : 0.0f, static_cast<float>(onsetBlock), lastSlope, meanSlope,
                maxDetection, P / static_cast<float>(H)};
    }

    // How far the block max(H/2 - 1, 0) blocks back stands above the last H
    // blocks (falls below them count three times), at least 0.
    float peakMeasure() const {
        const float mid = ago(blockPeaks, std::max(H / 2 - 1, 0));
        float P = 0;
        for (int k = 0; k < H; ++k) {
            const float d = mid - slot(blockPeaks, H, k);
            P = P + (d > 0 ? d : 3.0f * d);
        }
        return std::max(0.0f, P);
    }

    // The quietest of the previous 100 blocks (the most recent of equals)
    // starts the attack.
    void onset(float maxLevel) {
        blocksSinceOnset = 0;
        float lowest = maxLevel;
        int quietestBack = 0;
        for (int back = 0; back < 100; ++back) {
            const float e = ago(blockLevels, back);
            if (e < lowest) lowest = e, quietestBack = back;
        }
        const int blockNumber = static_cast<int>(blockLevels.size());
        onsetBlock = blockNumber - quietestBack - 1;
        lastSlope = (maxLevel - lowest) * 100.0f / static_cast<float>(quietestBack + 1);
        slopes.push_back(lastSlope);
        ++seen;
        meanSlope = 0;
        if (seen >= S) {
            float sum = 0;
            for (int k = 0; k < S; ++k) sum = sum + slot(slopes, S, k);
            meanSlope = sum / static_cast<float>(S);
        }
    }
};

// Bursts of noise of rising and falling loudness separated by quiet gaps.
std::vector<double> bursts(int samples, unsigned seed) {
    std::vector<double> x(samples);
    Lcg g(seed);
    for (int i = 0; i < samples; ++i) {
        double noise = g.bipolar();
        int phase = i % 2400;
        double env = phase < 900 ? std::min(1.0, phase / 300.0) * (1.0 + (i / 2400 % 3)) : 0.01;
        x[i] = static_cast<float>(noise * env);
    }
    return x;
}

}  // namespace

TEST_F(OnsetTest, MatchesModelBitForBitOnBursts) {
    struct Case {
        Params p;
        int blockSize;
    };
    const Case cases[] = {
        {{}, 64},
        {{.window = 100, .peakHist = 3, .leak = 0.5f, .minGap = 0, .slopes = 1}, 64},
        {{.window = 1000, .peakHist = 1, .leak = 0.99f, .peakThreshold = -1, .minGap = 20, .slopes = 4}, 32},
        {{.window = 40, .peakHist = 7, .leak = 0.0f, .levelThreshold = 0.5f, .peakThreshold = 0.001f, .minGap = 2,
          .slopes = 2},
         16},
    };
    for (const auto& c : cases) {
        const int blocks = 700;
        auto x = bursts(blocks * c.blockSize, 7);
        auto got = run(x, c.p, blocks, c.blockSize);
        Model m(c.p, c.blockSize);
        std::vector<float> xf(x.begin(), x.end());
        for (int b = 0; b < blocks; ++b) {
            Row want = m.block(xf.data() + b * c.blockSize, c.p);
            for (int k = 0; k < 6; ++k)
                ASSERT_EQ(bits(got[b][k]), bits(want[k])) << "W " << c.p.window << " block " << b << " output " << k;
        }
        EXPECT_GT(m.seen, 3) << "the signal should trigger several onsets";
    }
}

TEST_F(OnsetTest, WindowRoundsUpToWholeBlocks) {
    // One sample of log power ln 2 with b = 0: the detection function is
    // ln 2 / windowLength for exactly windowLength samples.
    struct Case {
        float window;
        int length;
    };
    const Case cases[] = {{100, 128}, {128, 128}, {1, 64}, {64.9f, 64}, {65, 128}, {0, 64}, {-5, 64}, {kNaN, 64}};
    for (const auto& c : cases) {
        std::vector<double> x(64 * 6, 0.0);
        x[0] = 1.0;
        Params p{.window = c.window, .peakHist = 1, .leak = 0, .levelThreshold = 10, .minGap = 0, .slopes = 1};
        auto rows = run(x, p, 5);
        const float want = 1.0f / static_cast<float>(c.length) * std::log(2.0f);
        const int blocksHeld = c.length / 64;
        for (int b = 0; b < 5; ++b)
            EXPECT_EQ(rows[b][4], b < blocksHeld ? want : 0.0f) << "window " << c.window << " block " << b;
    }
}

TEST_F(OnsetTest, SilenceGivesRestingOutputs) {
    auto rows = run(std::vector<double>(64 * 50, 0.0), Params{.levelThreshold = 0, .peakThreshold = 0}, 50);
    for (const auto& r : rows) EXPECT_EQ(r, (Row{0, -1, 0, 0, 0, 0}));
}

TEST_F(OnsetTest, MinGapHoldsOutputAndSpacesOnsets) {
    // H = 1 makes the peak measure 0 and both thresholds -1 let every block
    // qualify: onsets fall every minGap + 1 blocks. A NaN or negative gap acts as 0.
    struct Case {
        float minGap;
        int gap;
    };
    const Case cases[] = {{0, 0}, {1, 1}, {3, 3}, {3.7f, 3}, {-5, 0}, {kNaN, 0}};
    for (const auto& c : cases) {
        Params p{.peakHist = 1, .levelThreshold = -1, .peakThreshold = -1, .minGap = c.minGap, .slopes = 1};
        auto rows = run(std::vector<double>(64 * 12, 0.0), p, 12);
        int last = -1;
        for (int b = 0; b < 12; ++b) {
            const bool onset = b % (c.gap + 1) == 0;
            if (onset) last = b;
            EXPECT_EQ(rows[b][0], (b - last) < c.gap ? 1.0f : 0.0f) << "gap " << c.minGap << " block " << b;
            // Silence: no earlier block is quieter, so the attack started the block before.
            EXPECT_EQ(rows[b][1], static_cast<float>(last - 1)) << "gap " << c.minGap << " block " << b;
        }
    }
}

TEST_F(OnsetTest, FirstOnsetLooksBackToTheQuietestBlock) {
    // Silence for blocks 0-4, then rising loudness over blocks 5-7; the level
    // threshold is crossed in block 7, whose attack began after block 4.
    std::vector<double> x(64 * 10, 0.0);
    const double amp[] = {0.2, 0.5, 1.0};
    for (int b = 5; b < 10; ++b)
        for (int i = 0; i < 64; ++i) x[b * 64 + i] = amp[std::min(b - 5, 2)];
    Params p{.peakHist = 1, .levelThreshold = 0.6f, .peakThreshold = -1, .minGap = 50, .slopes = 2};
    auto rows = run(x, p, 10);
    for (int b = 0; b < 7; ++b) EXPECT_EQ(rows[b][1], -1.0f) << b;
    const float level7 = std::log(1.0f + 1.0f);
    EXPECT_EQ(rows[7][1], 4.0f);
    EXPECT_EQ(rows[7][2], (level7 - 0.0f) * 100.0f / 3.0f);
    EXPECT_EQ(rows[7][3], 0.0f);  // one slope of two so far
    EXPECT_EQ(rows[9][2], rows[7][2]);
}

TEST_F(OnsetTest, SlopeMeanStartsAtTheSthOnsetAndLookBackIsOneHundredBlocks) {
    // A constant level with an onset in every block: block k finds the quiet
    // start-up entry k + 1 blocks back (slope ln 2 x 100 / (k + 1), start -1)
    // until the 100-block history is full of equal levels: slope 0, start k - 1.
    Params p{.peakHist = 1, .levelThreshold = -1, .peakThreshold = -1, .minGap = 0, .slopes = 3};
    auto rows = run(std::vector<double>(64 * 104, 1.0), p, 104);
    const float level = std::log(2.0f);
    std::vector<float> slopes;
    for (int b = 0; b < 104; ++b) {
        const float slope = b < 100 ? (level - 0.0f) * 100.0f / static_cast<float>(b + 1) : 0.0f;
        EXPECT_EQ(rows[b][2], slope) << b;
        EXPECT_EQ(rows[b][1], b < 100 ? -1.0f : static_cast<float>(b - 1)) << b;
        slopes.push_back(slope);
        float mean = 0;
        if (b >= 2) {
            float ring[3];
            for (int k = 0; k <= b; ++k) ring[k % 3] = slopes[k];
            mean = ((ring[0] + ring[1]) + ring[2]) / 3.0f;
        }
        EXPECT_EQ(rows[b][3], mean) << b;
    }
}

TEST_F(OnsetTest, PeakAndSlopeCountsBelowOneActAsOne) {
    auto x = bursts(64 * 300, 3);
    const auto one = run(x, {.peakHist = 1, .peakThreshold = -1, .slopes = 1}, 300);
    for (float h : {0.0f, -3.0f, kNaN})
        for (float s : {0.0f, -1.0f, kNaN})
            EXPECT_EQ(run(x, {.peakHist = h, .peakThreshold = -1, .slopes = s}, 300), one) << h << " " << s;
}

TEST_F(OnsetTest, FailedAllocationLeavesTheUnitSilentAndLeakFree) {
    for (long fail = 0; fail < 4; ++fail) {
        host::Engine e({.blockSize = 64});
        int src = e.add("signal", Rate::Audio, {}, 1, signalData({1.0}, true));
        int a = e.add("AttackSlope", Rate::Control, {from(src), 256, 10, 0.9, -1, -1, 0, 3}, 6);
        e.pool().failCall(fail);
        e.run(3);
        for (int k = 0; k < 6; ++k) EXPECT_EQ(e.output(a, k)[0], 0.0f) << "fail " << fail << " output " << k;
        e.destroy();
        EXPECT_EQ(e.pool().liveBlocks(), 0u);
    }
    // A window too large for the pool.
    host::Engine e({.blockSize = 64, .poolBytes = 1 << 20});
    int a = e.add("AttackSlope", Rate::Control, {0.5, 1e9, 1e9, 0.9, -1, -1, 0, 1e9}, 6);
    e.run(2);
    EXPECT_EQ(e.output(a, 1)[0], 0.0f);
    e.destroy();
    EXPECT_EQ(e.pool().liveBlocks(), 0u);
}

TEST_F(OnsetTest, MatchesModelAtOtherBlockSizesRatesAndChangingParameters) {
    // Leak, both thresholds and the gap come from control-rate signals that
    // change every block; the unit runs at audio or control rate, with blocks
    // of 1, 37 and 64 samples.
    const std::vector<double> leaks = {0.9, 0.5, 0.97, 0.0, 0.8};
    const std::vector<double> levels = {0.1, 0.3, 0.05};
    const std::vector<double> peaks = {0.01, 0.002, 0.02, 0.0};
    const std::vector<double> gaps = {4, 0, 10, 2.5, -1, 7};
    struct Case {
        int blockSize;
        Rate rate;
        float window, peakHist, slopes;
        int blocks;
    } cases[] = {{37, Rate::Audio, 100, 6, 2, 600},
                 {37, Rate::Control, 37, 2, 1, 600},
                 {1, Rate::Control, 64, 9, 3, 20000},
                 {64, Rate::Audio, 300, 4, 5, 600}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "block size " << c.blockSize << " rate " << static_cast<int>(c.rate));
        auto x = bursts(c.blocks * c.blockSize, 11);
        host::Engine e({.blockSize = c.blockSize});
        int src = e.add("signal", Rate::Audio, {}, 1, signalData(x));
        int leak = e.add("signal", Rate::Control, {}, 1, signalData(leaks, true));
        int level = e.add("signal", Rate::Control, {}, 1, signalData(levels, true));
        int peak = e.add("signal", Rate::Control, {}, 1, signalData(peaks, true));
        int gap = e.add("signal", Rate::Control, {}, 1, signalData(gaps, true));
        int a = e.add("AttackSlope", c.rate,
                      {from(src), c.window, c.peakHist, from(leak), from(level), from(peak), from(gap), c.slopes}, 6);
        Params p{.window = c.window, .peakHist = c.peakHist, .slopes = c.slopes};
        Model m(p, c.blockSize);
        std::vector<float> xf(x.begin(), x.end());
        for (int b = 0; b < c.blocks; ++b) {
            p.leak = static_cast<float>(leaks[b % leaks.size()]);
            p.levelThreshold = static_cast<float>(levels[b % levels.size()]);
            p.peakThreshold = static_cast<float>(peaks[b % peaks.size()]);
            p.minGap = static_cast<float>(gaps[b % gaps.size()]);
            const Row want = m.block(xf.data() + static_cast<size_t>(b) * c.blockSize, p);
            e.runBlock();
            for (int k = 0; k < 6; ++k)
                ASSERT_EQ(bits(e.output(a, k)[0]), bits(want[k])) << "block " << b << " output " << k;
        }
        EXPECT_GT(m.seen, 3) << "the signal should trigger several onsets";
    }
}
