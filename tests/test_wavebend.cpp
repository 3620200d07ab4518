// The wavebend library: InsideOut folding, WaveLoss cycle dropping in fixed
// and random patterns, and Squiz chunked replay.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "tests/model_feed.h"
#include "tests/support.h"

using namespace testing_support;
using host::from;
using host::Rate;

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

struct WavebendTest : ::testing::Test {
    void SetUp() override { plugin("wavebend"); }
};

// Runs `type` on an audio signal with constant parameter inputs; returns the
// constructor's first sample followed by every block's samples.
std::vector<float> runUnit(const std::string& type, const std::vector<double>& x, const std::vector<float>& params,
                           int block, int blocks, host::EngineOptions opt = {}) {
    opt.blockSize = block;
    host::Engine e(opt);
    std::vector<host::Input> inputs{from(e.add("signal", Rate::Audio, {}, 1, signalData(x)))};
    for (float p : params) inputs.push_back(p);
    int id = e.add(type, Rate::Audio, inputs);
    return firstSampleAndBlocks(e, id, blocks);
}

// A sine of `period` samples, `cycles` cycles long, starting at phase 0.
std::vector<double> sineCycles(int period, int cycles, double amp = 0.8) {
    std::vector<double> v;
    for (int i = 0; i < period * cycles; ++i) v.push_back(amp * std::sin(2 * M_PI * i / period + 0.1));
    return v;
}

// ---- models: one calc call over n samples; input 0 per sample, parameters
// from their first sample ----------------------------------------------------

// Inputs 1-3: drop, out of, mode (2 draws from the graph's generator).
struct WaveLossModel {
    Taus r;
    bool keep = true;
    int counter = 0;
    float prev = 0;
    void calc(int n, const model_feed::In& in, float* out) {
        const int drop = static_cast<int>(in(1, 0)), outof = static_cast<int>(in(2, 0));
        const int mode = static_cast<int>(in(3, 0));
        for (int i = 0; i < n; ++i) {
            const float x = in(0, i);
            if (prev < 0 && x >= 0) {
                counter = counter + 1 < outof ? counter + 1 : 0;
                if (mode == 2)
                    keep = r.unit() >= static_cast<float>(drop) / static_cast<float>(outof);
                else
                    keep = counter >= drop;
            }
            out[i] = keep ? x : 0.0f;
            prev = x;
        }
    }
};

// The chunked replay over a chunk of `size` samples; inputs 1-2: ratio,
// upward crossings per chunk.
struct SquizModel {
    int size;
    std::vector<float> chunk = std::vector<float>(static_cast<size_t>(size), 0.0f);
    int w = 0, crossings = 0;
    float pos = 0, prev = 0;
    void calc(int n, const model_feed::In& in, float* out) {
        const float requested = in(1, 0);
        float ratio = std::isnan(requested) ? 1.0f : std::max(requested, 1.0f);
        if (!(static_cast<float>(size) > ratio)) ratio = static_cast<float>(size);
        const int perChunk = static_cast<int>(in(2, 0));
        for (int i = 0; i < n; ++i) {
            const int r = static_cast<int>(pos);
            float o = 0;
            if (r < size) {
                o = chunk[r];
                pos += ratio;
            }
            const float x = in(0, i);
            ++w;
            bool ends = w == size;
            if (!ends && prev < 0 && x >= 0) {
                ++crossings;
                ends = crossings >= perChunk;
            }
            if (ends) w = 0, crossings = 0, pos = 0;
            chunk[w] = x;
            out[i] = o;
            prev = x;
        }
    }
};

// A model over what a unit fed by a signal sees (`seen`: the priming sample,
// then one value per sample) with constant parameters: the priming call,
// then one call for the rest.
template <class Model>
std::vector<float> modelOver(Model& m, const std::vector<float>& seen, const std::vector<float>& params) {
    std::vector<float> out(seen.size());
    auto from = [&](size_t offset) -> model_feed::In {
        return [&, offset](int k, int i) { return k == 0 ? seen[offset + static_cast<size_t>(i)] : params[k - 1]; };
    };
    m.calc(1, from(0), out.data());
    m.calc(static_cast<int>(seen.size()) - 1, from(1), out.data() + 1);
    return out;
}

}  // namespace

// ---- InsideOut ------------------------------------------------------------

TEST_F(WavebendTest, InsideOutFolds) {
    const std::vector<std::pair<float, float>> cases = {
        {0.25f, 0.75f}, {-0.25f, -0.75f}, {1.0f, 0.0f}, {-1.0f, 0.0f}, {0.0f, 0.0f},
        {-0.0f, 0.0f},  {kNaN, 0.0f},     {0.9f, 1.0f - 0.9f},       {2.0f, -1.0f}, {-3.0f, 2.0f}};
    std::vector<double> x;
    for (auto& c : cases) x.push_back(c.first);
    auto got = runUnit("InsideOut", x, {}, static_cast<int>(x.size()), 1);
    // The constructor writes the fold of the first input sample itself.
    EXPECT_EQ(got[0], 0.75f);
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(bits(got[i + 1]), bits(cases[i].second)) << cases[i].first;
}

// ---- WaveLoss -------------------------------------------------------------

TEST_F(WavebendTest, WaveLossFixedPatterns) {
    const int period = 20, cycles = 12;
    auto x = sineCycles(period, cycles);
    auto in = seenBySignalConsumer(x, period * cycles);
    // Cycle c (counted from the first upward crossing, which starts cycle 1)
    // is kept when its counter value (c mod outof) is at least drop.
    struct Case {
        float drop, outof;
    } cases[] = {{1, 2}, {0, 3}, {2, 3}, {3, 3}, {5, 3}, {1, 1}, {0, 0}};
    for (const auto& c : cases) {
        auto got = runUnit("WaveLoss", x, {c.drop, c.outof, 0}, period * 2, cycles / 2);
        WaveLossModel m;
        expectBits(got, modelOver(m, in, {c.drop, c.outof, 0}),
                   std::to_string(c.drop) + "/" + std::to_string(c.outof));
    }
}

TEST_F(WavebendTest, WaveLossAlternatesWithDropOneOutOfTwo) {
    const int period = 16;
    auto x = sineCycles(period, 8);
    auto got = runUnit("WaveLoss", x, {1, 2, 1}, period * 8, 1);
    // Each cycle after the first partial one (phase offset 0.1 starts positive)
    // runs from an upward crossing to the next: kept, dropped, kept, ...
    std::vector<int> crossings;
    for (size_t i = 1; i < x.size(); ++i)
        if (x[i - 1] < 0 && x[i] >= 0) crossings.push_back(static_cast<int>(i));
    ASSERT_GE(crossings.size(), 6u);
    for (size_t c = 0; c + 1 < crossings.size(); ++c) {
        bool kept = c % 2 == 0;
        for (int i = crossings[c]; i < crossings[c + 1]; ++i)
            EXPECT_EQ(got[1 + i], kept ? static_cast<float>(x[i]) : 0.0f) << "cycle " << c << " sample " << i;
    }
    for (int i = 0; i < crossings[0]; ++i) EXPECT_EQ(got[1 + i], static_cast<float>(x[i]));  // first partial cycle passes
}

TEST_F(WavebendTest, WaveLossRandomModeDrawsFromTheGraphState) {
    const int period = 8, cycles = 400;
    auto x = sineCycles(period, cycles);
    auto in = seenBySignalConsumer(x, period * cycles);
    host::EngineOptions opt;
    opt.randomState = {1234u, 56789u, 987654u};
    opt.blockSize = 64;
    host::Engine e(opt);
    int s = e.add("signal", Rate::Audio, {}, 1, signalData(x));
    int id = e.add("WaveLoss", Rate::Audio, {from(s), 1.0f, 4.0f, 2.0f});
    auto got = firstSampleAndBlocks(e, id, period * cycles / 64);

    // The model draws from a copy of the initial state, once per upward crossing.
    WaveLossModel m{{1234u, 56789u, 987654u}};
    expectBits(got, modelOver(m, in, {1, 4, 2}));
    const Taus& r = m.r;
    int dropped = 0, draws = 0;
    for (size_t i = 1; i < in.size(); ++i)
        if (in[i - 1] < 0 && in[i] >= 0) ++draws, dropped += got[i] == 0.0f;
    EXPECT_EQ(e.graph().randomState.s1, r.s1);
    EXPECT_EQ(e.graph().randomState.s3, r.s3);
    EXPECT_NEAR(static_cast<double>(dropped) / draws, 0.25, 0.06);
}

TEST_F(WavebendTest, WaveLossRandomModeWithZeroRatioDrops) {
    // drop / outof = 0 / 0 is NaN: every cycle after the first crossing is dropped.
    auto x = sineCycles(10, 6);
    auto got = runUnit("WaveLoss", x, {0, 0, 2}, 60, 1);
    size_t first = 0;
    for (size_t i = 1; i < x.size(); ++i)
        if (x[i - 1] < 0 && x[i] >= 0) {
            first = i;
            break;
        }
    ASSERT_GT(first, 0u);
    for (size_t i = first; i < x.size(); ++i) EXPECT_EQ(got[1 + i], 0.0f) << i;
}

// ---- Squiz --------------------------------------------------------------------

TEST_F(WavebendTest, SquizRatioOneIsAOneSampleDelay) {
    // Chunks end both at crossings (every crossing, and every second) and at a
    // full buffer (10 ms = 480 samples, shorter than some cycles).
    const std::vector<std::pair<float, float>> settings = {{1, 0.1f}, {2, 0.1f}, {0, 0.1f}, {1, 0.01f}, {1, 0.001f}};
    auto x = sineCycles(700, 3);
    auto fast = sineCycles(30, 60);
    x.insert(x.end(), fast.begin(), fast.end());
    auto in = seenBySignalConsumer(x, static_cast<int>(x.size()));
    for (auto [perChunk, seconds] : settings) {
        auto got = runUnit("Squiz", x, {1.0f, perChunk, seconds}, 100, static_cast<int>(x.size()) / 100);
        EXPECT_EQ(got[0], 0.0f);  // nothing recorded before the first sample
        for (size_t i = 1; i < got.size(); ++i)
            ASSERT_EQ(bits(got[i]), bits(in[i - 1])) << perChunk << " " << seconds << " sample " << i;
    }
}

TEST_F(WavebendTest, SquizFasterRatiosMatchModel) {
    auto x = sineCycles(90, 20);
    auto in = seenBySignalConsumer(x, static_cast<int>(x.size()));
    struct Case {
        float ratio, perChunk, seconds;
    } cases[] = {{2, 1, 0.1f}, {1.5f, 2, 0.1f}, {3.3f, 0, 0.05f}, {2, 1, 0.001f}, {1e9f, 1, 0.001f}, {kNaN, 1, 0.1f},
                 {0.2f, 1, 0.1f}};
    for (const auto& c : cases) {
        auto got = runUnit("Squiz", x, {c.ratio, c.perChunk, c.seconds}, 60, static_cast<int>(x.size()) / 60);
        SquizModel m{static_cast<int>(static_cast<double>(c.seconds) * 48000.0)};
        expectBits(got, modelOver(m, in, {c.ratio, c.perChunk, c.seconds}),
                   std::to_string(c.ratio) + " " + std::to_string(c.perChunk) + " " + std::to_string(c.seconds));
    }
}

TEST_F(WavebendTest, SquizChunkShorterThanOneSampleIsClampedToOne) {
    // 0, negative and NaN lengths give a one-sample chunk: a one-sample delay.
    auto x = sineCycles(25, 4);
    auto in = seenBySignalConsumer(x, 100);
    for (float seconds : {0.0f, -1.0f, kNaN, 1e-6f, -kInf}) {
        auto got = runUnit("Squiz", x, {2.0f, 1.0f, seconds}, 50, 2);
        for (size_t i = 1; i < got.size(); ++i) ASSERT_EQ(bits(got[i]), bits(in[i - 1])) << seconds << " " << i;
    }
}

TEST_F(WavebendTest, SquizAllocationFailureIsSilentAndBufferIsReleased) {
    // An allocation failure, and a length too large for the pool, run silent.
    for (float seconds : {0.1f, kInf, 1e9f}) {
        host::Engine e({.blockSize = 16});
        int s = e.add("signal", Rate::Audio, {}, 1, signalData({0.5, -0.5}, true));
        int id = e.add("Squiz", Rate::Audio, {from(s), 1.0f, 1.0f, seconds});
        if (seconds == 0.1f) e.pool().failCall(static_cast<long>(e.pool().calls()));
        auto out = e.render(id, 3);
        for (float v : out) EXPECT_EQ(v, 0.0f) << seconds;
        e.destroy();
        EXPECT_EQ(e.pool().liveBlocks(), 0u);
    }
    host::Engine ok({.blockSize = 16});
    int s = ok.add("signal", Rate::Audio, {}, 1, signalData({0.5, -0.5}, true));
    int id = ok.add("Squiz", Rate::Audio, {from(s), 1.0f, 1.0f, 0.1f});
    ok.run(2);
    EXPECT_NE(ok.output(id)[1], 0.0f);
    EXPECT_EQ(ok.pool().liveBlocks(), 1u);
    ok.destroy();
    EXPECT_EQ(ok.pool().liveBlocks(), 0u);
}

TEST_F(WavebendTest, HostileParametersNeitherCrashNorLeak) {
    const std::vector<float> values = {kNaN, kInf, -kInf, 0.0f, -1.0f, 1e30f, -1e30f, 2147483648.0f};
    const std::vector<std::pair<std::string, int>> types = {{"WaveLoss", 3}, {"Squiz", 3}};
    auto x = sineCycles(37, 10);
    for (const auto& [type, params] : types)
        for (float v : values)
            for (int k = 1; k <= params; ++k) {
                std::vector<float> p = {1.0f, 2.0f, 0.05f};
                if (type == "WaveLoss") p = {1.0f, 2.0f, 2.0f};
                p[k - 1] = v;
                host::Engine e({.blockSize = 32});
                int s = e.add("signal", Rate::Audio, {}, 1, signalData(x));
                std::vector<host::Input> inputs{from(s)};
                for (float q : p) inputs.push_back(q);
                e.add(type, Rate::Audio, inputs);
                e.run(8);
                e.destroy();
                EXPECT_EQ(e.pool().liveBlocks(), 0u) << type << " " << k << " " << v;
            }
}

// ---- against models, over block sizes and rates ---------------------------------

namespace {

struct RateCase {
    double sampleRate;
    int block;
    Rate unitRate;
    Rate paramRate;
};

const RateCase kRateCases[] = {
    {48000, 64, Rate::Audio, Rate::Control}, {44100, 37, Rate::Audio, Rate::Control},
    {48000, 1, Rate::Audio, Rate::Control},  {48000, 37, Rate::Audio, Rate::Audio},
    {48000, 16, Rate::Control, Rate::Control},
};

std::string caseName(const RateCase& c) {
    return "rate " + std::to_string(c.sampleRate) + " block " + std::to_string(c.block) + " unit " +
           host::rateName(c.unitRate) + " params " + host::rateName(c.paramRate);
}

// Enough calls for about 3000 samples (at least 40 calls), so parameter
// changes fall on many different crossings.
model_feed::RunSetup setupFor(const RateCase& c) {
    model_feed::RunSetup s;
    s.sampleRate = c.sampleRate;
    s.block = c.block;
    s.unitRate = c.unitRate;
    s.blocks = std::max(40, 3000 / s.samplesPerCall());
    return s;
}

// Parameter values cycling through `pattern`, one per call; at audio rate the
// samples after the first of each block differ (the units read only the first).
model_feed::Feed paramFeed(const RateCase& c, const model_feed::RunSetup& s, const std::vector<double>& pattern) {
    std::vector<double> v;
    for (int b = 0; b < s.blocks; ++b) v.push_back(pattern[static_cast<size_t>(b) % pattern.size()]);
    if (c.paramRate == Rate::Control) return model_feed::Feed::control(v);
    std::vector<double> d;
    for (double p : v)
        for (int i = 0; i < c.block; ++i) d.push_back(i == 0 ? p : p + 7.0);
    return model_feed::Feed::audio(d);
}

model_feed::Feed signalFeed(const RateCase& c, const model_feed::RunSetup& s) {
    auto x = model_feed::tone(static_cast<size_t>(s.block) * s.blocks + 1, 330, 1930, c.sampleRate);
    return c.unitRate == Rate::Audio ? model_feed::Feed::audio(x) : model_feed::Feed::control(x);
}

}  // namespace

TEST_F(WavebendTest, WaveLossMatchesModelAcrossBlocksAndRates) {
    // drop, outof and mode change between calls, switching between the fixed
    // and the random pattern and shrinking outof below the running counter.
    for (const RateCase& c : kRateCases) {
        const auto s = setupFor(c);
        const std::vector<model_feed::Feed> feeds = {signalFeed(c, s), paramFeed(c, s, {1, 1, 2, 0, 3, 1, 2, 2, 0}),
                                                     paramFeed(c, s, {2, 2, 3, 3, 5, 4, 3, 0, 1}),
                                                     paramFeed(c, s, {0, 2, 2, 1, 0, 2.7, 2, 2, 3})};
        const RandomState start = host::EngineOptions{}.randomState;
        WaveLossModel m{{start.s1, start.s2, start.s3}};
        auto calc = [&](int n, const model_feed::In& in, float* out) { m.calc(n, in, out); };
        auto model = model_feed::runModel(s, feeds, true, calc);
        model_feed::expectSame(model_feed::runUnit("WaveLoss", s, feeds), model, true, "WaveLoss " + caseName(c));
    }
}

TEST_F(WavebendTest, SquizMatchesModelAcrossBlocksAndRates) {
    // The ratio (NaN and below 1 included) and the crossings per chunk change
    // between calls; the chunk is 10 ms of the unit's own rate.
    for (const RateCase& c : kRateCases) {
        const auto s = setupFor(c);
        const std::vector<model_feed::Feed> feeds = {
            signalFeed(c, s), paramFeed(c, s, {2, 2, 1.5, 3.7, kNaN, 0.5, 1, 2.25, 1e6}),
            paramFeed(c, s, {1, 1, 2, 3, 0, -2, 1, 4}), model_feed::Feed::k(0.01f)};
        SquizModel m{static_cast<int>(static_cast<double>(0.01f) * s.unitSampleRate())};
        auto calc = [&](int n, const model_feed::In& in, float* out) { m.calc(n, in, out); };
        auto model = model_feed::runModel(s, feeds, true, calc);
        model_feed::expectSame(model_feed::runUnit("Squiz", s, feeds), model, true, "Squiz " + caseName(c));
    }
}

TEST_F(WavebendTest, InsideOutAtControlRateAndOddBlocks) {
    for (const RateCase& c : kRateCases) {
        const auto s = setupFor(c);
        const std::vector<model_feed::Feed> feeds = {signalFeed(c, s)};
        auto fold = [](float x) { return x > 0 ? 1.0f - x : (x < 0 ? -1.0f - x : 0.0f); };
        auto calc = [&](int n, const model_feed::In& in, float* out) {
            for (int i = 0; i < n; ++i) out[i] = fold(in(0, i));
        };
        auto model = model_feed::runModel(s, feeds, true, calc);
        model_feed::expectSame(model_feed::runUnit("InsideOut", s, feeds), model, true, "InsideOut " + caseName(c));
    }
}
