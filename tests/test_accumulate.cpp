// The accumulate library: Summer and WrapSummer, their six variants and the
// wrap rule.
#include <gtest/gtest.h>

#include <cmath>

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

// Output of a unit after construction, then `blocks` blocks (the block value
// once per block for a control-rate unit).
std::vector<float> run(host::Engine& e, int unit, int blocks) {
    e.construct();
    std::vector<float> got{e.output(unit)[0]};
    const int per = e.unitRate(unit) == Rate::Audio ? e.options().blockSize : 1;
    for (int b = 0; b < blocks; ++b) {
        e.runBlock();
        got.insert(got.end(), e.output(unit), e.output(unit) + per);
    }
    return got;
}

std::vector<float> summer(Rate rate, const Src& trig, const Src& step, const Src& reset, float resetValue,
                          int blocks) {
    host::Engine e({.blockSize = 4});
    host::Input t = add(e, trig), st = add(e, step), r = add(e, reset);
    int u = e.add("Summer", rate, {t, st, r, resetValue});
    return run(e, u, blocks);
}

}  // namespace

TEST_F(AccumulateTest, RegistersBothTypesWithoutDestructor) {
    const auto& lib = plugin("accumulate");
    ASSERT_EQ(lib.unitTypes, (std::vector<std::string>{"Summer", "WrapSummer"}));
    for (const auto& name : lib.unitTypes) {
        const auto* t = host::Registry::instance().find(name);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->dtor, nullptr) << name;
        EXPECT_EQ(t->flags, 0u) << name;
    }
}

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
    struct Case {
        float lo, hi, start, step, want;
    };
    const float big = 0.5f + 2.6f;
    const float twoShift = 0.5f + -1.7f + 1.0f;
    const Case cases[] = {
        {0, 1, 0.5f, 2.6f, (big - 1.0f) - std::floor((big - 1.0f) / 1.0f) * 1.0f},  // about 0.1
        {0, 1, 0.5f, -1.7f, twoShift - std::floor(twoShift / 1.0f) * 1.0f},        // about 0.8
        {0.5f, 0.5f, 0.2f, 0.3f, 0.5f},                                             // empty range: min
        {0.5f, 0.5f, 0.2f, 0.1f, 0.5f},                                             // below the empty range
        {-1, 1, 0, 0.5f, 0.5f},                                                     // inside: unchanged
        {0, 1, 0.5f, 0.75f, 0.5f + 0.75f - 1.0f},                                   // one shift is enough
    };
    for (const auto& c : cases) {
        host::Engine e({.blockSize = 2});
        int u = e.add("WrapSummer", Rate::Audio, {1.0f, c.step, c.lo, c.hi, 0.0f, c.start});
        auto got = e.render(u, 1);
        EXPECT_EQ(bits(got[0]), bits(c.want)) << c.lo << " " << c.hi << " " << c.start << " " << c.step;
    }
    EXPECT_NEAR(cases[0].want, 0.1f, 1e-6);
    EXPECT_NEAR(cases[1].want, 0.8f, 1e-6);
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
