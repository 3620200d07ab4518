// The windowsum library: moving sum and moving average over a ring, the
// ramp of the window length and the two error paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "tests/model_feed.h"
#include "tests/support.h"

using namespace testing_support;
using host::from;
using host::Rate;

namespace {

struct WindowSumTest : ::testing::Test {
    void SetUp() override { plugin("windowsum"); }
};

// `blocks` blocks of a unit fed by an audio signal and a control-rate length.
std::vector<float> run(const char* type, const std::vector<double>& x, const std::vector<double>& lengths,
                       float maxSamp, int block, int blocks) {
    host::Engine e({.blockSize = block});
    int xs = e.add("signal", Rate::Audio, {}, 1, signalData(x, x.size() == 1));
    int ls = e.add("signal", Rate::Control, {}, 1, signalData(lengths, lengths.size() == 1));
    int u = e.add(type, Rate::Audio, {from(xs), from(ls), maxSamp});
    return e.render(u, blocks);
}

std::string formatted(const char* format, double v) {
    char text[256];
    std::snprintf(text, sizeof text, format, v);
    return text;
}

}  // namespace

TEST_F(WindowSumTest, WorkedSumsAndAverages) {
    // maxsamp 4, length 2: the window starts filled with zeros; the
    // constructor writes 0 and runs no calc.
    host::Engine e({.blockSize = 4});
    int xs = e.add("signal", Rate::Audio, {}, 1, signalData({1, 2, 3, 4}));
    int s = e.add("MovingSum", Rate::Audio, {from(xs), 2.0f, 4.0f});
    int a = e.add("MovingAverage", Rate::Audio, {from(xs), 2.0f, 4.0f});
    e.construct();
    EXPECT_EQ(e.output(s)[0], 0.0f);
    e.runBlock();
    EXPECT_EQ(std::vector<float>(e.output(s), e.output(s) + 4), (std::vector<float>{1, 3, 5, 7}));
    EXPECT_EQ(std::vector<float>(e.output(a), e.output(a) + 4), (std::vector<float>{0.5f, 1.5f, 2.5f, 3.5f}));
}

TEST_F(WindowSumTest, RequestedLengthIsTruncatedAndClamped) {
    // Constant input 1: the sum settles at the effective window length.
    struct Case {
        float requested;
        float want;
    };
    const Case cases[] = {{9, 5}, {0, 1}, {-3, 1}, {NAN, 1}, {INFINITY, 5}, {-INFINITY, 1}, {2.9f, 2}, {5, 5}};
    for (const auto& c : cases) {
        auto got = run("MovingSum", {1}, {c.requested}, 5, 8, 2);
        EXPECT_EQ(got.back(), c.want) << c.requested;
    }
}

TEST_F(WindowSumTest, LengthChangeRampsAcrossTheBlock) {
    // 2 -> 6 over a block of 4 (slopeFactor 0.25): one older sample joins per
    // sample, lengths 3, 4, 5, 6; the average divides by the current length.
    auto avg = run("MovingAverage", {1, 2, 3, 4, 5, 6, 7, 8}, {2, 6}, 8, 4, 2);
    EXPECT_EQ(std::vector<float>(avg.begin() + 4, avg.end()),
              (std::vector<float>{12.0f / 3, 18.0f / 4, 25.0f / 5, 33.0f / 6}));
    // And back down 6 -> 2: lengths 5, 4, 3, 2.
    auto down = run("MovingSum", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, {6, 6, 2}, 8, 4, 3);
    EXPECT_EQ(std::vector<float>(down.begin() + 8, down.end()), (std::vector<float>{5 + 6 + 7 + 8 + 9, 7 + 8 + 9 + 10, 9 + 10 + 11, 11 + 12}));
}

TEST_F(WindowSumTest, RampThatRoundsShortStillEndsAtRequestedLength) {
    // With 11 samples per block a change of +-13 truncates to 12 at the last
    // sample; the window is completed at the end of the block, so the next
    // block sums exactly the requested number of ones.
    struct Case {
        std::vector<double> lengths;
        float want;
    };
    const Case cases[] = {{{2, 2, 15, 15}, 15}, {{15, 15, 2, 2}, 2}};
    for (const auto& c : cases) {
        auto sum = run("MovingSum", {1}, c.lengths, 20, 11, 4);
        auto avg = run("MovingAverage", {1}, c.lengths, 20, 11, 4);
        for (int i = 33; i < 44; ++i) {
            EXPECT_EQ(sum[i], c.want) << c.lengths[0] << " " << i;
            EXPECT_EQ(avg[i], 1.0f) << c.lengths[0] << " " << i;
        }
        // During the ramp the length follows start + trunc((i + 1) x m), which
        // stops one short at the block's last sample.
        const float start = static_cast<float>(c.lengths[0]);
        const float m = static_cast<float>(static_cast<double>(c.want - start) * (1.0 / 11));
        for (int i = 0; i < 11; ++i)
            EXPECT_EQ(sum[22 + i], start + std::trunc(static_cast<float>(i + 1) * m)) << start << " " << i;
        EXPECT_EQ(std::fabs(sum[32] - c.want), 1.0f);
    }
}

TEST_F(WindowSumTest, ResynchronisationLeavesNoResidue) {
    // Large values would leave rounding residue in a plain running sum; the
    // sum restarted every L samples is exact once they have left the window.
    std::vector<double> x(5, 1e8);
    x.resize(64, 1.0);
    auto got = run("MovingSum", x, {4}, 8, 16, 4);
    for (int i = 24; i < 64; ++i) EXPECT_EQ(got[i], 4.0f) << i;
}

TEST_F(WindowSumTest, InvalidMaxSampPrintsErrorAndIsDone) {
    for (float maxSamp : {0.5f, 0.0f, -2.0f, NAN, INFINITY, -INFINITY, 2147483648.0f}) {
        host::Engine e({.blockSize = 4, .verbosity = -5});
        int u = e.add("MovingAverage", Rate::Audio, {1.0f, 2.0f, maxSamp});
        ::testing::internal::CaptureStdout();
        e.construct();
        std::fflush(stdout);
        const std::string printed = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(printed, formatted("MovingSum/Average Error:\n\t'maxsamp' argument must be >= 1, and within "
                                     "integer resolution.\n\tReceived: %f\n",
                                     maxSamp));
        EXPECT_EQ(e.record(u)->done, 1);
        for (float v : e.render(u, 2)) EXPECT_EQ(v, 0.0f);
        e.destroy();
        EXPECT_EQ(e.pool().liveBlocks(), 0u);
    }
}

TEST_F(WindowSumTest, FailedAllocationIsSilentAndReportedByVerbosity) {
    // The message depends on verbosity >= -1; `done` stays 0 on this path.
    struct Case {
        int verbosity;
        float maxSamp;
        bool failFirstCall;
        bool printed;
    };
    const Case cases[] = {{-1, 16, true, true}, {-2, 16, true, false}, {0, 1e9f, false, true}};
    for (const auto& c : cases) {
        host::Engine e({.blockSize = 4, .verbosity = c.verbosity});
        if (c.failFirstCall) e.pool().failCall(0);
        int u = e.add("MovingSum", Rate::Audio, {1.0f, 2.0f, c.maxSamp});
        ::testing::internal::CaptureStdout();
        e.construct();
        std::fflush(stdout);
        const std::string printed = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(printed, c.printed ? "Failed to allocate memory for MovingSum/Average\n" : "") << c.verbosity;
        EXPECT_EQ(e.record(u)->done, 0);
        for (float v : e.render(u, 2)) EXPECT_EQ(v, 0.0f);
        e.destroy();
        EXPECT_EQ(e.pool().liveBlocks(), 0u);
    }
}

// ---- against a model, over block sizes and rates --------------------------------

TEST_F(WindowSumTest, SumAndAverageMatchModelOverBlocksAndRates) {
    // The requested length jumps up and down between calls (beyond maxsamp and
    // below 1 too); large values pass through so the resynchronisation shows.
    struct Case {
        int block;
        Rate unitRate, lengthRate;
    };
    const Case cases[] = {{64, Rate::Audio, Rate::Control}, {37, Rate::Audio, Rate::Control},
                          {11, Rate::Audio, Rate::Audio},   {1, Rate::Audio, Rate::Control},
                          {16, Rate::Control, Rate::Control}};
    const std::vector<double> lengths = {2, 2, 100, 100, 37, 300, 1, 0, 1000, 13, 13, 250.7, 3, 499, 498};
    const float maxSamp = 500.5f;
    for (bool average : {false, true}) {
        for (const Case& c : cases) {
            model_feed::RunSetup s;
            s.block = c.block;
            s.unitRate = c.unitRate;
            s.blocks = std::max(60, 4000 / s.samplesPerCall());
            const size_t total = static_cast<size_t>(s.block) * s.blocks + 1;
            auto x = model_feed::tone(total, 150, 2900, 48000);
            for (size_t i = 5; i < total; i += 733) x[i] = 1e6;
            std::vector<double> perCall;
            for (int b = 0; b < s.blocks; ++b) perCall.push_back(lengths[static_cast<size_t>(b) % lengths.size()]);
            model_feed::Feed lengthFeed = model_feed::Feed::control(perCall);
            if (c.lengthRate == Rate::Audio) {
                std::vector<double> d;
                for (double v : perCall)
                    for (int i = 0; i < s.block; ++i) d.push_back(i == 0 ? v : v + 50);
                lengthFeed = model_feed::Feed::audio(d);
            }
            const std::vector<model_feed::Feed> feeds = {model_feed::Feed::audio(x), lengthFeed,
                                                         model_feed::Feed::k(maxSamp)};

            const int cap = static_cast<int>(maxSamp);
            auto clampLen = [cap](float r) {
                int t = r >= 1.0f ? static_cast<int>(std::min(r, 1e9f)) : 1;
                return std::max(std::min(t, cap), 1);
            };
            std::vector<float> ring(static_cast<size_t>(cap), 0.0f);
            int numSamp = clampLen(feeds[1].at(-1, 0, s.block));
            int writePos = 0, dropPos = cap - numSamp, sync = 0, L = numSamp;
            float running = 0, fresh = 0;
            auto resync = [&] {
                if (sync == L) running = fresh, fresh = 0, sync = 0;
            };
            auto grow = [&] {
                dropPos = dropPos == 0 ? cap - 1 : dropPos - 1;
                running += ring[static_cast<size_t>(dropPos)];
                ++L;
                resync();
            };
            auto shrink = [&] {
                running -= ring[static_cast<size_t>(dropPos)];
                dropPos = dropPos + 1 == cap ? 0 : dropPos + 1;
                --L;
                resync();
            };
            const double slope = s.slopeFactor();
            auto calc = [&](int n, const model_feed::In& in, float* out) {
                const int T = clampLen(in(1, 0));
                const int L0 = numSamp;
                L = L0;
                const bool ramping = T != L0;
                const float m = static_cast<float>(static_cast<double>(static_cast<float>(T) - static_cast<float>(L0)) * slope);
                for (int i = 0; i < n; ++i) {
                    if (ramping) {
                        // The per-sample target stays between the old and the new length.
                        const int target = std::clamp(static_cast<int>(std::trunc(static_cast<float>(i + 1) * m)) + L0,
                                                      std::min(L0, T), std::max(L0, T));
                        while (L < target) grow();
                        while (L > target) shrink();
                    }
                    const float v = in(0, i);
                    fresh += v;
                    running -= ring[static_cast<size_t>(dropPos)];
                    ring[static_cast<size_t>(writePos)] = v;
                    running += v;
                    out[i] = average ? running / static_cast<float>(L) : running;
                    writePos = writePos + 1 == cap ? 0 : writePos + 1;
                    dropPos = dropPos + 1 == cap ? 0 : dropPos + 1;
                    ++sync;
                    resync();
                }
                // A ramp left short by rounding is completed at the end of the call.
                while (L < T) grow();
                while (L > T) shrink();
                numSamp = T;
            };
            auto model = model_feed::runModel(s, feeds, false, calc);
            const std::string type = average ? "MovingAverage" : "MovingSum";
            model_feed::expectSame(model_feed::runUnit(type, s, feeds), model, true,
                                   type + " block " + std::to_string(c.block) + " unit " + host::rateName(c.unitRate));
        }
    }
}
