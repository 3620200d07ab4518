// The accumulate library: Summer and WrapSummer, their six variants and the
// wrap rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "tests/model_feed.h"
#include "tests/support.h"

using namespace testing_support;
using host::from;
using host::Rate;

namespace {

struct AccumulateTest : ::testing::Test {
    void SetUp() override { plugin("accumulate"); }
};

// An input of a test graph: a constant, or a host signal at control or audio rate.
struct Src {
    enum Kind { Const, Control, Audio } kind;
    std::vector<double> data;
};
Src k(double v) { return {Src::Const, {v}}; }
Src ctl(std::vector<double> d) { return {Src::Control, std::move(d)}; }
Src aud(std::vector<double> d) { return {Src::Audio, std::move(d)}; }

host::Input add(host::Engine& e, const Src& s) {
    if (s.kind == Src::Const) return static_cast<float>(s.data[0]);
    return from(e.add("signal", s.kind == Src::Audio ? Rate::Audio : Rate::Control, {}, 1, signalData(s.data)));
}


std::vector<float> summer(Rate rate, const Src& trig, const Src& step, const Src& reset, float resetValue,
                          int blocks) {
    host::Engine e({.blockSize = 4});
    host::Input t = add(e, trig), st = add(e, step), r = add(e, reset);
    int u = e.add("Summer", rate, {t, st, r, resetValue});
    return firstSampleAndBlocks(e, u, blocks);
}

}  // namespace

TEST_F(AccumulateTest, FirstOutputIsZeroThenSumStartsFromResetValue) {
    // A trigger already high on the first sample is an edge; a held trigger
    // adds once; the output of the constructor is 0 although the sum is 10.
    auto got = summer(Rate::Audio, aud({1, 1, 0, 1, 0, 0, 1}), k(0.5), k(0), 10.0f, 2);
    EXPECT_EQ(got, (std::vector<float>{0, 10.5f, 10.5f, 10.5f, 11, 11, 11, 11.5f, 11.5f}));
}

TEST_F(AccumulateTest, VariantChosenByWireRates) {
    // Trigger edges at samples 0, 2, 4, 6; reset value 10; blocks of 4.
    const Src trig = aud({1, 0, 1, 0, 1, 0, 1, 0});
    const Src stepAudio = aud({1, 2, 3, 4, 5, 6, 7, 8});
    const Src stepControl = ctl({1, 5});
    struct Case {
        const char* what;
        Rate rate;
        Src trig, step, reset;
        std::vector<float> want;  // constructor output, then the samples
    };
    const Case cases[] = {
        // Constant reset wire: never read, although a constant 1 would be an edge.
        {"v1 step per block", Rate::Audio, trig, stepControl, k(1), {0, 11, 11, 12, 12, 17, 17, 22, 22}},
        {"v2 step per sample", Rate::Audio, trig, stepAudio, k(1), {0, 11, 11, 14, 14, 19, 19, 26, 26}},
        // Control-rate reset rises in block 1: resets on its first sample, beating the trigger edge there.
        {"v5 reset per block", Rate::Audio, trig, stepControl, ctl({0, 1}), {0, 11, 11, 12, 12, 10, 10, 15, 15}},
        {"v6 reset per block", Rate::Audio, trig, stepAudio, ctl({0, 1}), {0, 11, 11, 14, 14, 10, 10, 17, 17}},
        // Audio reset: read per sample, rising at sample 3 and again at 6 (with a trigger edge).
        {"v3 audio reset", Rate::Audio, trig, stepControl, aud({0, 0, 0, 1, 1, 0, 1, 0}), {0, 11, 11, 12, 10, 15, 15, 10, 10}},
        {"v4 audio reset", Rate::Audio, trig, stepAudio, aud({0, 0, 0, 1, 1, 0, 1, 0}), {0, 11, 11, 14, 10, 15, 15, 10, 10}},
        // Trigger not audio: the constant reset is read, fires on the first sample
        // and takes precedence over the trigger edge; the trigger is held over the block.
        {"v3 control trigger", Rate::Audio, ctl({1, 0}), k(1), k(1), {0, 10, 10, 10, 10, 10, 10, 10, 10}},
    };
    for (const auto& c : cases) EXPECT_EQ(summer(c.rate, c.trig, c.step, c.reset, 10.0f, 2), c.want) << c.what;

    // Control-rate unit: one sample per block, reset read every block.
    auto got = summer(Rate::Control, ctl({1, 0, 1, 0, 1}), k(2), ctl({0, 0, 0, 1, 0}), 10.0f, 5);
    EXPECT_EQ(got, (std::vector<float>{0, 12, 12, 14, 10, 12}));
}

TEST_F(AccumulateTest, WrapSummerSequenceWrapsIntoRange) {
    host::Engine e({.blockSize = 10});
    int t = e.add("signal", Rate::Audio, {}, 1, signalData({1, 0, 1, 0, 1, 0, 1, 0, 1, 0}));
    int u = e.add("WrapSummer", Rate::Audio, {from(t), 0.3f, 0.0f, 1.0f, 0.0f, 0.0f});
    auto got = e.render(u, 1);
    float s = 0;
    const float approx[] = {0.3f, 0.6f, 0.9f, 0.2f, 0.5f};
    for (int i = 0; i < 5; ++i) {
        s = s + 0.3f;
        if (s >= 1.0f) s = s - 1.0f;
        EXPECT_EQ(bits(got[2 * i]), bits(s)) << i;
        EXPECT_EQ(got[2 * i + 1], got[2 * i]);
        EXPECT_NEAR(got[2 * i], approx[i], 1e-6);
    }
}

TEST_F(AccumulateTest, WrapRuleCases) {
    // One trigger on the first sample: sum = wrap(resetValue + step, min, max).
    // Expected values worked out in single precision.
    struct Case {
        const char* what;
        float lo, hi, start, step, want;
    };
    const Case cases[] = {
        // 3.1 shifts once to 2.1, still above: 2.1 - floor(2.1) x 1.
        {"step larger than the range", 0, 1, 0.5f, 2.6f, 0x1.99998p-4f},
        // -1.2 shifts once to -0.2, still below: -0.2 - floor(-0.2) x 1.
        {"two ranges below", 0, 1, 0.5f, -1.7f, 0x1.999998p-1f},
        {"one shift is enough", 0, 1, 0.5f, 0.75f, 0.25f},
        // -1e-9 + 1 rounds to 1: a single shift that lands is kept, even on max.
        {"one shift rounding onto max", 0, 1, 0, -1e-9f, 1.0f},
        {"wider range, floor formula", -1, 2, 0.2f, 7.7f, 0x1.e6666p+0f},
        {"empty range: min", 0.5f, 0.5f, 0.2f, 0.3f, 0.5f},
        {"below the empty range: min", 0.5f, 0.5f, 0.2f, 0.1f, 0.5f},
        {"inside: unchanged", -1, 1, 0, 0.5f, 0.5f},
    };
    for (const auto& c : cases) {
        host::Engine e({.blockSize = 2});
        int u = e.add("WrapSummer", Rate::Audio, {1.0f, c.step, c.lo, c.hi, 0.0f, c.start});
        auto got = e.render(u, 1);
        EXPECT_EQ(bits(got[0]), bits(c.want)) << c.what << ": got " << got[0] << " want " << c.want;
    }
    EXPECT_NEAR(cases[0].want, 0.1f, 1e-6);
    EXPECT_NEAR(cases[1].want, 0.8f, 1e-6);
}

TEST_F(AccumulateTest, WrapLandsInRangeAndMovesByWholeRanges) {
    // Over many steps of either sign and size: each event's result lies in
    // [min, max] (max itself only through rounding) and differs from the
    // unwrapped sum by a whole number of ranges.
    const float lo = -0.75f, hi = 1.25f, range = hi - lo;
    Lcg g(31);
    for (int i = 0; i < 400; ++i) {
        const float start = static_cast<float>(g.bipolar() * 0.7);
        const float step = static_cast<float>(g.bipolar() * (i % 4 == 0 ? 40 : 3));
        host::Engine e({.blockSize = 1});
        int u = e.add("WrapSummer", Rate::Audio, {1.0f, step, lo, hi, 0.0f, start});
        const float got = e.render(u, 1)[0];
        const double v = static_cast<double>(start + step);
        EXPECT_GE(got, lo) << v;
        EXPECT_LE(got, hi) << v;
        const double turns = (v - got) / range;
        EXPECT_NEAR(turns, std::round(turns), 1e-4) << v << " -> " << got;
    }
}

TEST_F(AccumulateTest, WrapSummerResetIsWrappedButInitialSumIsNot) {
    // Start value 1.5 outside [0, 1) is kept until the reset rises at sample 2,
    // which sets wrap(1.5) = 0.5; a NaN step leaves the sum NaN, never crashes.
    host::Engine e({.blockSize = 4});
    int r = e.add("signal", Rate::Audio, {}, 1, signalData({0, 0, 1, 1}));
    int u = e.add("WrapSummer", Rate::Audio, {0.0f, 0.3f, 0.0f, 1.0f, from(r), 1.5f});
    EXPECT_EQ(e.render(u, 1), (std::vector<float>{1.5f, 1.5f, 0.5f, 0.5f}));

    host::Engine n({.blockSize = 2});
    int w = n.add("WrapSummer", Rate::Audio, {1.0f, NAN, 0.0f, 1.0f, 0.0f, 0.0f});
    auto got = n.render(w, 1);
    EXPECT_TRUE(std::isnan(got[0]));
}

// ---- against a model, over block sizes, wire rates and unit rates -------------

namespace {

enum class WireKind { Const, Control, Audio };

struct AccumCase {
    int block;
    Rate unitRate;
    WireKind trig, step, reset;
};

// Every variant at audio rate over blocks of 64, 37 and 1, plus a non-audio
// trigger and a control-rate unit.
std::vector<AccumCase> accumCases() {
    std::vector<AccumCase> v;
    for (int block : {64, 37, 1})
        for (WireKind step : {WireKind::Control, WireKind::Audio})
            for (WireKind reset : {WireKind::Const, WireKind::Control, WireKind::Audio})
                v.push_back({block, Rate::Audio, WireKind::Audio, step, reset});
    v.push_back({37, Rate::Audio, WireKind::Control, WireKind::Audio, WireKind::Audio});
    v.push_back({37, Rate::Audio, WireKind::Control, WireKind::Const, WireKind::Control});
    v.push_back({16, Rate::Control, WireKind::Audio, WireKind::Audio, WireKind::Control});
    v.push_back({16, Rate::Control, WireKind::Control, WireKind::Const, WireKind::Audio});
    return v;
}

const char* wireName(WireKind w) { return w == WireKind::Const ? "const" : w == WireKind::Control ? "control" : "audio"; }

// A feed of per-sample `values` on the given wire: audio plays them, control
// takes one per call, a constant holds the first.
model_feed::Feed wireFeed(WireKind w, const std::vector<double>& values, int block) {
    if (w == WireKind::Const) return model_feed::Feed::k(static_cast<float>(values[0]));
    if (w == WireKind::Audio) return model_feed::Feed::audio(values);
    std::vector<double> perBlock;
    for (size_t i = 0; i < values.size(); i += static_cast<size_t>(block)) perBlock.push_back(values[i]);
    return model_feed::Feed::control(perBlock);
}

// Per call: value pattern[call % size] on a control-rate wire.
model_feed::Feed blockValues(const model_feed::RunSetup& s, const std::vector<double>& pattern) {
    std::vector<double> v;
    for (int b = 0; b < s.blocks; ++b) v.push_back(pattern[static_cast<size_t>(b) % pattern.size()]);
    return model_feed::Feed::control(v);
}

// Trigger-like values: mostly small, regularly positive, sometimes NaN.
std::vector<double> pulses(size_t n, unsigned seed, int period, bool withNaN) {
    auto nz = model_feed::noise(n, seed);
    std::vector<double> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = (static_cast<int>(i) % period) < period / 3 ? 0.5 + nz[i] : nz[i] * 0.2 - 0.05;
        if (withNaN && i % 211 == 17) v[i] = NAN;
    }
    return v;
}

// The wrap read from its rule: in range (or NaN) stays; otherwise one shift
// by the range toward it, kept if it lands; else the floor formula on the
// shifted value, or min when the range is empty.
float wrapModel(float v, float lo, float hi) {
    const bool above = v >= hi, below = v < lo;
    if (!above && !below) return v;
    const float shifted = above ? v - (hi - lo) : v + (hi - lo);
    const bool landed = above ? shifted < hi : shifted >= lo;
    if (landed) return shifted;
    if (hi == lo) return lo;
    const float range = hi - lo;
    return shifted - std::floor((shifted - lo) / range) * range;
}

}  // namespace

TEST_F(AccumulateTest, SummersMatchModelOverVariantsBlocksAndRates) {
    for (bool wrapping : {false, true}) {
        for (const AccumCase& c : accumCases()) {
            model_feed::RunSetup s;
            s.block = c.block;
            s.unitRate = c.unitRate;
            s.blocks = std::max(30, 1500 / s.samplesPerCall());
            const size_t total = static_cast<size_t>(s.block) * s.blocks + 1;
            const auto trig = wireFeed(c.trig, pulses(total, 5, 7, true), c.block);
            auto stepValues = model_feed::noise(total, 11, 0.7);
            stepValues[0] = 0.45;
            const auto step = wireFeed(c.step, stepValues, c.block);
            auto resetValues = pulses(total, 23, 97, false);
            resetValues[0] = 0.9;  // a constant reset that would fire if it were read
            const auto reset = wireFeed(c.reset, resetValues, c.block);
            const auto resetValue = blockValues(s, {0.25, -3, 0.25, 1.5, 0.7});
            std::vector<model_feed::Feed> feeds = {trig, step};
            if (wrapping) {
                feeds.push_back(blockValues(s, {0, 0, -1, 0.5, 0.5, 0, -2}));
                feeds.push_back(blockValues(s, {1, 1, 1, 0.5, 2, 0.3, 3}));
            }
            feeds.push_back(reset);
            feeds.push_back(resetValue);
            const int kReset = wrapping ? 4 : 2, kResetValue = kReset + 1;

            // Which inputs the variant reads, from the wire rates.
            const bool audioTrig = c.unitRate == Rate::Audio && c.trig == WireKind::Audio;
            const bool stepPerSample = c.step == WireKind::Audio;
            enum { Never, PerSample, PerBlock } resetRead = PerSample;
            if (audioTrig && c.reset == WireKind::Const) resetRead = Never;
            else if (audioTrig && c.reset != WireKind::Audio) resetRead = PerBlock;

            float sum = feeds[kResetValue].at(-1, 0, s.block), prevTrig = 0, prevReset = 0;
            auto rising = [](float a, float b) { return a <= 0 && b > 0; };
            auto calc = [&](int n, const model_feed::In& in, float* out) {
                const float rv = in(kResetValue, 0);
                const float lo = wrapping ? in(2, 0) : 0, hi = wrapping ? in(3, 0) : 0;
                auto fold = [&](float v) { return wrapping ? wrapModel(v, lo, hi) : v; };
                for (int i = 0; i < n; ++i) {
                    const float t = in(0, i);
                    const float st = in(1, stepPerSample ? i : 0);
                    bool doReset = false;
                    if (resetRead != Never) {
                        const float r = in(kReset, resetRead == PerSample ? i : 0);
                        doReset = rising(prevReset, r);
                        prevReset = r;
                    }
                    if (doReset)
                        sum = fold(rv);
                    else if (rising(prevTrig, t))
                        sum = fold(sum + st);
                    out[i] = sum;
                    prevTrig = t;
                }
            };
            auto model = model_feed::runModel(s, feeds, false, calc);
            const std::string type = wrapping ? "WrapSummer" : "Summer";
            model_feed::expectSame(model_feed::runUnit(type, s, feeds), model, true,
                                   type + " block " + std::to_string(c.block) + " unit " + host::rateName(c.unitRate) +
                                       " trig " + wireName(c.trig) + " step " + wireName(c.step) + " reset " +
                                       wireName(c.reset));
        }
    }
}
