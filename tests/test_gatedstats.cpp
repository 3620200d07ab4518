// The gatedstats library: triggered mean and median over a window of N taken
// samples.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "host/float_mode.h"
#include "tests/model_feed.h"
#include "tests/support.h"

using namespace testing_support;
using host::from;
using host::Rate;

namespace {

struct GatedStatsTest : ::testing::Test {
    void SetUp() override { plugin("gatedstats"); }
};

// Constructor output followed by one block of `block` samples.
std::vector<float> firstBlock(const char* type, float length, const std::vector<double>& x,
                              const std::vector<double>& trig, Rate trigRate, int block) {
    host::Engine e({.blockSize = block});
    int xs = e.add("signal", Rate::Audio, {}, 1, signalData(x));
    int ts = e.add("signal", trigRate, {}, 1, signalData(trig));
    int u = e.add(type, Rate::Audio, {from(xs), from(ts), length});
    e.construct();
    std::vector<float> got{e.output(u)[0]};
    e.runBlock();
    got.insert(got.end(), e.output(u), e.output(u) + block);
    return got;
}

}  // namespace

TEST_F(GatedStatsTest, WorkedSequences) {
    // The trigger is 0 at construction and on the block's first sample, then
    // positive: the window starts filled with zeros and every slot counts.
    struct Case {
        const char* type;
        float length;
        std::vector<double> x;
        std::vector<float> want;  // constructor output, then the block
    };
    const Case cases[] = {
        {"MeanTriggered", 4, {0, 1, 2, 3, 4, 5}, {0, 0, 0.25f, 0.75f, 1.5f, 2.5f, 3.5f}},
        {"MedianTriggered", 3, {0, 5, 1, 3, 0, 0}, {0, 0, 0, 1, 3, 1, 0}},
        // N = 2: the mean of the two entries.
        {"MedianTriggered", 2, {0, 1, 4, 7, 0, 0}, {0, 0, 0.5f, 2.5f, 5.5f, 3.5f, 0}},
        // N truncated toward zero: 3.9 is 3.
        {"MeanTriggered", 3.9f, {0, 3, 6, 9, 0, 0}, {0, 0, 1, 3, 6, 5, 3}},
    };
    for (const auto& c : cases) {
        auto got = firstBlock(c.type, c.length, c.x, {0, 1, 1, 1, 1, 1}, Rate::Audio, 6);
        ASSERT_EQ(got.size(), c.want.size());
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], c.want[i]) << c.type << " N=" << c.length << " " << i;
    }
}

TEST_F(GatedStatsTest, MeanSumsInDoubleInSlotOrder) {
    // 1e8, 1, -1e8, 1 in single precision would lose the ones; in double the
    // mean of the window is exactly 0.5.
    auto got = firstBlock("MeanTriggered", 4, {0, 1e8, 1, -1e8, 1}, {0, 1, 1, 1, 1}, Rate::Audio, 5);
    EXPECT_EQ(got.back(), 0.5f);
}

TEST_F(GatedStatsTest, ControlTriggerDecidesPerBlockAndPrimingTakesFirstSample) {
    // Trigger 1 at construction and in block 0, 0 in block 1: the priming call
    // takes x[0], block 0 takes all four samples, block 1 holds.
    host::Engine e({.blockSize = 4});
    int xs = e.add("signal", Rate::Audio, {}, 1, signalData({1, 2, 3, 4, 5, 6, 7, 8}));
    int ts = e.add("signal", Rate::Control, {}, 1, signalData({1, 0}));
    int u = e.add("MeanTriggered", Rate::Audio, {from(xs), from(ts), 4.0f});
    e.construct();
    EXPECT_EQ(e.output(u)[0], 0.25f);
    auto got = e.render(u, 2);
    EXPECT_EQ(got, (std::vector<float>{0.5f, 1.0f, 1.75f, 2.5f, 2.5f, 2.5f, 2.5f, 2.5f}));

    // An audio trigger alternating: takes only where positive, holds otherwise;
    // priming with a positive first trigger sample takes x[0] too.
    auto alt = firstBlock("MeanTriggered", 2, {2, 4, 6, 8, 10}, {1, 0, -1, 1, NAN}, Rate::Audio, 5);
    EXPECT_EQ(alt, (std::vector<float>{1, 2, 2, 2, 5, 5}));
}

TEST_F(GatedStatsTest, SelectionSortTieAndNanRule) {
    // The first of equal maxima wins (visible with -0 against +0), and a NaN
    // candidate is never replaced, so where a NaN sits changes the median.
    struct Case {
        const char* what;
        std::vector<double> x;
        std::vector<float> want;
    };
    const Case cases[] = {
        {"signed zero", {0, -0.0, 1}, {0, 0, 0, -0.0f}},
        {"NaN first", {0, NAN, 1, 2, 3}, {0, 0, 0, 1, 2, 2}},
        {"NaN second", {0, 1, NAN, 2}, {0, 0, 0, 0, 1}},
    };
    for (const auto& c : cases) {
        std::vector<double> trig(c.x.size(), 1);
        trig[0] = 0;
        auto got = firstBlock("MedianTriggered", 3, c.x, trig, Rate::Audio, static_cast<int>(c.x.size()));
        ASSERT_EQ(got.size(), c.want.size());
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(bits(got[i]), bits(c.want[i])) << c.what << " " << i;
    }
}

TEST_F(GatedStatsTest, BadLengthOrFailedAllocationRunsSilent) {
    // A window length below 1 (NaN included) or one whose memory cannot be had
    // leaves the unit silent; nothing leaks.
    for (const char* type : {"MeanTriggered", "MedianTriggered"}) {
        for (float length : {0.0f, 0.5f, -3.0f, NAN, INFINITY, -INFINITY, 1e9f}) {
            host::Engine e({.blockSize = 4});
            int u = e.add(type, Rate::Audio, {1.0f, 1.0f, length});
            for (float v : e.render(u, 2)) EXPECT_EQ(v, 0.0f) << type << " N=" << length;
            e.destroy();
            EXPECT_EQ(e.pool().liveBlocks(), 0u);
        }
        for (long failing : {0L, 1L}) {
            host::Engine e({.blockSize = 4});
            e.pool().failCall(failing);
            int u = e.add(type, Rate::Audio, {1.0f, 1.0f, 3.0f});
            auto got = e.render(u, 2);
            // MeanTriggered takes one array: a failure of call 1 does not touch it.
            const bool fails = failing == 0 || std::string(type) == "MedianTriggered";
            EXPECT_EQ(got.back(), fails ? 0.0f : 1.0f) << type << " call " << failing;
            e.destroy();
            EXPECT_EQ(e.pool().liveBlocks(), 0u) << type << " call " << failing;
        }
    }
}

// ---- against models, over block sizes and rates ---------------------------------

namespace {

struct StatsCase {
    int block;
    Rate unitRate, trigRate;
    float length;
};

const StatsCase kStatsCases[] = {
    {64, Rate::Audio, Rate::Audio, 15},   {37, Rate::Audio, Rate::Audio, 8},  {1, Rate::Audio, Rate::Audio, 5},
    {64, Rate::Audio, Rate::Control, 16}, {37, Rate::Audio, Rate::Control, 7}, {16, Rate::Control, Rate::Audio, 6},
    {16, Rate::Control, Rate::Control, 1},
};

// The median's sort as described: for k = N .. 2, the first strictly largest
// of the first k entries swaps with entry k - 1.
void sortDescribed(std::vector<float>& v) {
    for (size_t k = v.size(); k >= 2; --k) {
        size_t best = 0;
        for (size_t j = 1; j < k; ++j)
            if (v[j] > v[best]) best = j;
        std::swap(v[best], v[k - 1]);
    }
}

// The middle entry of the sorted window, or the mean of the two middle ones.
float medianDescribed(std::vector<float> window) {
    sortDescribed(window);
    const size_t n = window.size(), mid = n % 2 == 1 ? (n - 1) / 2 : n / 2 - 1;
    return n % 2 == 1 ? window[mid] : (window[mid + 1] + window[mid]) * 0.5f;
}

}  // namespace

TEST_F(GatedStatsTest, StatisticsMatchModelsOverBlocksAndRates) {
    for (bool median : {false, true}) {
        for (const StatsCase& c : kStatsCases) {
            model_feed::RunSetup s;
            s.block = c.block;
            s.unitRate = c.unitRate;
            s.blocks = std::max(30, 1200 / s.samplesPerCall());
            const size_t total = static_cast<size_t>(s.block) * s.blocks + 1;
            auto x = model_feed::tone(total, 310, 2200, 48000);
            for (size_t i = 40; i < total; i += 301) x[i] = i % 2 ? -0.0 : 0.0;  // ties of signed zeros
            x[total / 2] = NAN;                                                  // one NaN passes through the window
            auto t = model_feed::noise(total, 3);
            std::vector<double> perBlock;
            for (size_t i = 0; i < total; i += static_cast<size_t>(s.block)) perBlock.push_back(t[i]);
            std::vector<model_feed::Feed> feeds = {
                c.unitRate == Rate::Audio ? model_feed::Feed::audio(x) : model_feed::Feed::control(x),
                c.trigRate == Rate::Audio ? model_feed::Feed::audio(t) : model_feed::Feed::control(perBlock),
                model_feed::Feed::k(c.length)};
            // A control-rate x is read one value per call: the model reads it the same way.
            if (c.unitRate == Rate::Control) {
                std::vector<double> xs;
                for (size_t i = 0; i < total; i += static_cast<size_t>(s.block)) xs.push_back(x[i]);
                feeds[0] = model_feed::Feed::control(xs);
            }
            const int n = static_cast<int>(c.length);
            std::vector<float> window(static_cast<size_t>(n), 0.0f);
            int writePos = 0;
            float last = 0;
            bool priming = true;
            auto calc = [&](int count, const model_feed::In& in, float* out) {
                const bool perSample = !priming && c.trigRate == Rate::Audio;
                priming = false;
                for (int i = 0; i < count; ++i) {
                    if (in(1, perSample ? i : 0) > 0) {
                        window[static_cast<size_t>(writePos)] = in(0, i);
                        if (median) {
                            last = medianDescribed(window);
                        } else {
                            double sum = 0;
                            for (float w : window) sum += w;
                            last = static_cast<float>(sum / n);
                        }
                        writePos = writePos + 1 == n ? 0 : writePos + 1;
                    }
                    out[i] = last;
                }
            };
            auto model = model_feed::runModel(s, feeds, true, calc);
            const std::string type = median ? "MedianTriggered" : "MeanTriggered";
            model_feed::expectSame(model_feed::runUnit(type, s, feeds), model, true,
                                   type + " block " + std::to_string(c.block) + " unit " + host::rateName(c.unitRate) +
                                       " trigger " + host::rateName(c.trigRate) + " N " + std::to_string(n));
        }
    }
}

TEST_F(GatedStatsTest, MedianOfTiesAndNaNsMatchesTheFullSort) {
    // Windows full of signed zeros, NaNs and repeated values: the median must
    // be the entry the complete selection sort leaves in the middle.
    const float pool[] = {0.0f, -0.0f, NAN, 1.0f, -1.0f, 0.5f, -0.0f, 0.0f};
    for (int n : {1, 2, 3, 4, 9, 10, 33}) {
        model_feed::RunSetup s;
        s.block = 37;
        s.blocks = 20;
        const size_t total = static_cast<size_t>(s.block) * s.blocks + 1;
        std::vector<double> x(total);
        testing_support::Lcg g(7u + static_cast<unsigned>(n));
        for (auto& e : x) e = pool[(g.next() >> 24) % 8];
        const std::vector<model_feed::Feed> feeds = {model_feed::Feed::audio(x), model_feed::Feed::k(1),
                                                     model_feed::Feed::k(static_cast<float>(n))};
        std::vector<float> window(static_cast<size_t>(n), 0.0f);
        int writePos = 0;
        auto calc = [&](int count, const model_feed::In& in, float* out) {
            for (int i = 0; i < count; ++i) {
                window[static_cast<size_t>(writePos)] = in(0, i);
                out[i] = medianDescribed(window);
                writePos = (writePos + 1) % n;
            }
        };
        auto model = model_feed::runModel(s, feeds, true, calc);
        model_feed::expectSame(model_feed::runUnit("MedianTriggered", s, feeds), model, true, "N " + std::to_string(n));
    }
}

namespace {

// A stream mixing everything the median's order has to get right: ±0 (often,
// so the median lands on runs of mixed zeros), ±inf, values repeated from a
// small pool, the smallest subnormals, plain random values, and a NaN at the
// given places.
std::vector<double> awkwardStream(size_t count, unsigned seed, std::vector<size_t> nanAt) {
    const double pool[] = {0.0, -0.0, 0.0, -0.0, INFINITY, -INFINITY, 1.0, -1.0, 0.5, 1e-45, -1e-45};
    std::vector<double> x(count);
    unsigned v = seed;
    for (auto& e : x) {
        v = v * 1664525u + 1013904223u;
        const unsigned pick = v >> 24;
        e = pick < 160 ? pool[pick % 11] : static_cast<double>(static_cast<int>(v >> 8) % 2001 - 1000) / 997.0;
    }
    for (size_t i : nanAt)
        if (i < count) x[i] = NAN;
    return x;
}

}  // namespace

TEST_F(GatedStatsTest, IncrementalMedianIsBitIdenticalToTheFullSortOnAwkwardWindows) {
    // Windows of 1 to 4800 entries, the gate open on every sample. Every take
    // is checked for small windows, with a NaN passing through; large ones
    // on a stretch without NaN and then with one. Both with subnormals kept
    // and flushed (the reference then sorts under the same flushing mode).
    std::vector<int> sizes;
    for (int n = 1; n <= 40; ++n) sizes.push_back(n);
    for (int n : {63, 64, 255, 256, 1023, 4800}) sizes.push_back(n);
    for (int n : sizes) for (bool keep : {true, false}) {
        const size_t un = static_cast<size_t>(n);
        const size_t checks = n <= 64 ? 4 * un + 64 : (n <= 255 ? 120 : (n <= 1023 ? 30 : 8));
        const size_t total = un + checks;
        const size_t firstCheck = n <= 64 ? 0 : un;
        // While a NaN is in the window the unit runs the full sort on every take,
        // so large windows meet theirs only near the end.
        const size_t nanFrom = n <= 64 ? un / 2 : un + checks / 2;
        auto x = awkwardStream(total, 99u + static_cast<unsigned>(n), {nanFrom, nanFrom + 1, un + checks * 3 / 4});
        const int block = 64;
        host::Engine e({.blockSize = block, .keepDenormals = keep});
        int xs = e.add("signal", Rate::Audio, {}, 1, signalData(x));
        int u = e.add("MedianTriggered", Rate::Audio, {from(xs), 1.0f, static_cast<float>(n)});
        auto got = e.render(u, static_cast<int>((total + block - 1) / block));

        // The constructor takes x[0], then every sample of every block.
        host::FloatModeScope mode(!keep);
        std::vector<float> window(un, 0.0f);
        window[0] = static_cast<float>(x[0]);
        size_t writePos = un == 1 ? 0 : 1;
        size_t mismatches = 0;
        for (size_t i = 0; i < total && mismatches < 5; ++i) {
            window[writePos] = static_cast<float>(x[i]);
            writePos = writePos + 1 == un ? 0 : writePos + 1;
            if (i < firstCheck) continue;
            std::vector<float> sorted = window;
            sortDescribed(sorted);
            const size_t mid = n % 2 == 1 ? un / 2 : un / 2 - 1;
            const float want = n % 2 == 1 ? sorted[mid] : (sorted[mid + 1] + sorted[mid]) * 0.5f;
            if (bits(got[i]) != bits(want)) {
                ++mismatches;
                ADD_FAILURE() << "N " << n << (keep ? "" : " flushed") << " take " << i << ": got " << got[i] << " want " << want;
            }
        }
        e.destroy();
        EXPECT_EQ(e.pool().liveBlocks(), 0u) << "N " << n;
    }
}
