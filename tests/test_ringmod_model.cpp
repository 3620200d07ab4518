// DiodeRingMod against a model written from its description: the four diode
// terms summed in their stated grouping, the quadratic piece through the
// general power function, over block sizes, input rates and the unit's rate.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/model_feed.h"

using namespace model_feed;
using host::Rate;

namespace {

struct RingModModelTest : ::testing::Test {
    void SetUp() override { testing_support::plugin("ringmod"); }
};

// The thresholds are 0.2 and 0.6, the gain is 1.25 and the offset is -0.4. For example, D(1.5) =
// 1.1 and D(0.5) = 1.25 * 0.09 = 0.1125. The two pieces meet at 0.2 when v is 0.6. NaN fails both
// comparisons and gives 0.
float diode(float v) {
    const double vb = 0.2, vl = 0.6, h = 1.0;
    const double gain = h / (2 * (vl - vb));
    const double offset = std::pow(vl - vb, 2.0) * gain - vl;
    if (v > static_cast<float>(vl)) return static_cast<float>(h) * v + static_cast<float>(offset);
    if (v > static_cast<float>(vb))
        return static_cast<float>(std::pow(static_cast<double>(v - static_cast<float>(vb)), 2.0) *
                                  static_cast<double>(static_cast<float>(gain)));
    return 0.0f;
}

// The carrier is input 0 and the modulator input 1. The half modulator is formed in double before
// s and d are rounded to float. For the pair (1, 1), s is 1.5 and d is 0.5, giving 1.1 - 0.1125 =
// 0.9875.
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
        auto x = noise(len, 5, 1.3);
        auto m = noise(len, 17, 1.9);
        // Values on and around the segment edges of both diode pairs.
        const double edges[] = {0.2, 0.6, -0.2, -0.6, 0.0, -0.0, 0.4, 1.2, 0.19999999, 0.6000001};
        // For block size 1, len is 10, so only ten samples are overwritten. The modulator steps
        // through the edges by 3, so sample 1 pairs 0.6 with -0.6.
        for (size_t i = 0; i < 20 && i < len; ++i) x[i] = edges[i % 10], m[i] = edges[(i * 3) % 10];
        auto feedOf = [&](const std::vector<double>& d, Rate r) {
            // A signal is fed at audio rate only when both it and the unit are audio rate; a
            // control-rate unit gets both inputs as control feeds.
            return r == Rate::Audio && c.unitRate == Rate::Audio ? Feed::audio(d) : Feed::control(d);
        };
        const std::vector<Feed> feeds = {feedOf(x, Rate::Audio), feedOf(m, c.modRate)};
        expectSame(runUnit("DiodeRingMod", s, feeds), runModel(s, feeds, true, calc), true,
                   "block " + std::to_string(c.block) + " unit " + host::rateName(c.unitRate) + " modulator " +
                       host::rateName(c.modRate));
    }
}

TEST_F(RingModModelTest, NonFiniteInputsFollowTheFormula) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    // The pair (inf, 1) makes s and d both infinite, so the sum is inf - inf, which is NaN on both
    // sides of the comparison.
    const std::vector<double> x = {nan, inf, -inf, 3e38, 1.0, nan, 0.5, -3e38};
    const std::vector<double> m = {1.0, 1.0, 0.5, 3e38, inf, 0.3, nan, -3e38};
    RunSetup s;
    s.block = 8;
    s.blocks = 2;
    const std::vector<Feed> feeds = {Feed::audio(x), Feed::audio(m)};
    expectSame(runUnit("DiodeRingMod", s, feeds), runModel(s, feeds, true, calc), true, "non-finite");
}

}  // namespace
