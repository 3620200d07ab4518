// The ringmod library: the diode ring modulator against its worked values
// and a straight model of the four-diode sum.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/model_feed.h"
#include "tests/support.h"

using namespace testing_support;
using host::from;
using host::Rate;

namespace {

struct RingModTest : ::testing::Test {
    void SetUp() override { plugin("ringmod"); }
};

// The diode characteristic as written: the quadratic piece through pow().
float diode(float v) {
    const double vb = 0.2, vl = 0.6, h = 1.0;
    const double gain = h / (2.0 * (vl - vb));
    const double offset = std::pow(vl - vb, 2.0) * gain - vl;
    if (v > static_cast<float>(vl)) return static_cast<float>(h) * v + static_cast<float>(offset);
    if (v > static_cast<float>(vb))
        return static_cast<float>(std::pow(static_cast<double>(v - static_cast<float>(vb)), 2.0) *
                                  static_cast<double>(static_cast<float>(gain)));
    return 0.0f;
}

float ringModel(float carrier, float modulator) {
    const double x = carrier, m = static_cast<double>(modulator) * 0.5;
    const float s = static_cast<float>(m + x), d = static_cast<float>(x - m);
    return (diode(-s) + diode(s)) - (diode(-d) + diode(d));
}

// Runs the unit on two audio signals; returns the priming sample and every block.
std::vector<float> runRing(const std::vector<double>& carrier, const std::vector<double>& modulator, int block,
                           int blocks) {
    host::Engine e({.blockSize = block});
    int c = e.add("signal", Rate::Audio, {}, 1, signalData(carrier));
    int m = e.add("signal", Rate::Audio, {}, 1, signalData(modulator));
    int id = e.add("DiodeRingMod", Rate::Audio, {from(c), from(m)});
    return firstSampleAndBlocks(e, id, blocks);
}

}  // namespace

TEST_F(RingModTest, WorkedValues) {
    struct Case {
        float carrier, modulator, want;
    } cases[] = {
        {1.0f, 1.0f, 0.9875f},   // D(1.5) - D(0.5) = 1.1 - 0.1125
        {0.3f, 0.4f, 0.1125f},   // D(0.5) - D(0.1)
        {-1.0f, 1.0f, -0.9875f}, // the sum and difference swap roles
        {0.1f, 0.2f, 0.0f},      // |x + m/2| and |x - m/2| within 0.2: nothing conducts
        {-0.15f, 0.08f, 0.0f},
    };
    std::vector<double> c, m;
    for (auto& k : cases) c.push_back(k.carrier), m.push_back(k.modulator);
    auto got = runRing(c, m, static_cast<int>(c.size()), 1);
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_NEAR(got[1 + i], cases[i].want, 2e-7f) << i;
        EXPECT_EQ(bits(got[1 + i]), bits(ringModel(cases[i].carrier, cases[i].modulator))) << i;
    }
    EXPECT_EQ(got[0], got[1]);  // the constructor primed with the first pair
}

TEST_F(RingModTest, ZeroOnEitherInputGivesExactZero) {
    std::vector<double> sig, zeros(64, 0.0);
    for (int i = 0; i < 64; ++i) sig.push_back(1.7 * std::sin(i * 0.31));
    for (const auto& [c, m] : {std::pair{sig, zeros}, std::pair{zeros, sig}}) {
        auto got = runRing(c, m, 64, 1);
        for (float v : got) EXPECT_EQ(bits(v), bits(0.0f));
    }
}

TEST_F(RingModTest, MatchesModelOnNoiseAcrossEverySegment) {
    // Inputs up to +-1.5 reach the off, quadratic and linear segments of every diode.
    std::vector<double> c, m;
    Lcg g(99);
    for (int i = 0; i < 512; ++i) {
        c.push_back(1.5 * g.bipolar());
        m.push_back(1.5 * g.bipolar());
    }
    auto got = runRing(c, m, 64, 8);
    for (size_t i = 1; i < got.size(); ++i)
        ASSERT_EQ(bits(got[i]), bits(ringModel(static_cast<float>(c[i - 1]), static_cast<float>(m[i - 1])))) << i;
}

TEST_F(RingModTest, NonFiniteInputs) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // NaN makes every diode comparison false: the output is 0, not NaN.
    auto got = runRing({nan, 0.5, nan}, {0.5, nan, nan}, 3, 1);
    for (size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i], 0.0f) << i;
    // Infinite inputs follow IEEE arithmetic and do not disturb later samples.
    auto big = runRing({inf, 1.0, -inf, 1.0}, {1.0, inf, 0.0, 1.0}, 4, 1);
    EXPECT_EQ(big[4], ringModel(1.0f, 1.0f));
}

TEST_F(RingModTest, ExtremeMagnitudesMatchModel) {
    // Subnormal modulators whose half is not a float (last bit set), values
    // near the float limits, and widely different exponents; a block with a
    // subnormal modulator, then a block of extreme but exactly halving ones.
    const float tiny = std::numeric_limits<float>::denorm_min(), big = std::numeric_limits<float>::max();
    const std::vector<double> c1 = {0.7, 1e-40, -0.3, big, 0.25, -1e-45, 3e-39, 1.0};
    const std::vector<double> m1 = {tiny, 3 * tiny, 0.9, big, -7 * tiny, tiny, -3e-39, 1e-30};
    const std::vector<double> c2 = {big, -big, 1e30, 0.2000001, 1e-38, -0.6, 1.0, 5e-3};
    const std::vector<double> m2 = {big, big, -3e-20, 0.0000002, 2 * tiny, 1e25, -2.4, 1e-44};
    for (const auto& [c, m] : {std::pair{c1, m1}, std::pair{c2, m2}}) {
        auto got = runRing(c, m, 8, 1);
        for (size_t i = 1; i < got.size(); ++i)
            EXPECT_EQ(bits(got[i]), bits(ringModel(static_cast<float>(c[i - 1]), static_cast<float>(m[i - 1])))) << i;
    }
}

// ---- against the model over block sizes, input rates and the unit's rate

namespace {

using model_feed::Feed;
using model_feed::In;
using model_feed::RunSetup;

struct RingModModelTest : ::testing::Test {
    void SetUp() override { testing_support::plugin("ringmod"); }
};

void calc(int n, const In& in, float* out) {
    for (int i = 0; i < n; ++i) {
        const double x = in(0, i);
        const double m = static_cast<double>(in(1, i)) * 0.5;
        const float s = static_cast<float>(m + x), d = static_cast<float>(x - m);
        out[i] = (diode(-s) + diode(s)) - (diode(-d) + diode(d));
    }
}

TEST_F(RingModModelTest, MatchesModelOverRatesAndBlockSizes) {
    struct Case {
        int block;
        Rate unitRate, modRate;
    };
    const Case cases[] = {{64, Rate::Audio, Rate::Audio},
                          {37, Rate::Audio, Rate::Audio},
                          {1, Rate::Audio, Rate::Audio},
                          {64, Rate::Audio, Rate::Control},
                          {16, Rate::Control, Rate::Control}};
    for (const Case& c : cases) {
        RunSetup s;
        s.block = c.block;
        s.blocks = 9;
        s.unitRate = c.unitRate;
        const size_t len = static_cast<size_t>(s.block) * s.blocks + 1;
        auto x = model_feed::noise(len, 5, 1.3);
        auto m = model_feed::noise(len, 17, 1.9);
        // Values on and around the segment edges of both diode pairs.
        const double edges[] = {0.2, 0.6, -0.2, -0.6, 0.0, -0.0, 0.4, 1.2, 0.19999999, 0.6000001};
        for (size_t i = 0; i < 20 && i < len; ++i) x[i] = edges[i % 10], m[i] = edges[(i * 3) % 10];
        auto feedOf = [&](const std::vector<double>& d, Rate r) {
            return r == Rate::Audio && c.unitRate == Rate::Audio ? Feed::audio(d) : Feed::control(d);
        };
        const std::vector<Feed> feeds = {feedOf(x, Rate::Audio), feedOf(m, c.modRate)};
        model_feed::expectSame(model_feed::runUnit("DiodeRingMod", s, feeds), model_feed::runModel(s, feeds, true, calc), true,
                   "block " + std::to_string(c.block) + " unit " + host::rateName(c.unitRate) + " modulator " +
                       host::rateName(c.modRate));
    }
}

TEST_F(RingModModelTest, NonFiniteInputsFollowTheFormula) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<double> x = {nan, inf, -inf, 3e38, 1.0, nan, 0.5, -3e38};
    const std::vector<double> m = {1.0, 1.0, 0.5, 3e38, inf, 0.3, nan, -3e38};
    RunSetup s;
    s.block = 8;
    s.blocks = 2;
    const std::vector<Feed> feeds = {Feed::audio(x), Feed::audio(m)};
    model_feed::expectSame(model_feed::runUnit("DiodeRingMod", s, feeds), model_feed::runModel(s, feeds, true, calc), true, "non-finite");
}

}  // namespace
