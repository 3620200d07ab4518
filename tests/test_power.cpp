// The power library: the RMS meter's two variants against one model, over
// block sizes 1, 37 and 64, the coefficient ramp on a change, the priming
// sample, the unit itself at control rate and a NaN frequency; its guard.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "tests/model_feed.h"
#include "tests/support.h"

using namespace testing_support;
using host::Rate;
using host::from;

namespace {

struct PowerTest : ::testing::Test {
    void SetUp() override { plugin("power"); }
};

// The root as written: 0 unless it lies strictly between 1e-15 and 1e15.
float guarded(float ms) {
    const float y = std::sqrt(ms);
    return (1e-15f < std::fabs(y) && std::fabs(y) < 1e15f) ? y : 0.0f;
}

// The meter: per-block variant ramping its coefficient across a block where
// the frequency changed, per-sample variant with the polynomial coefficient.
struct Model {
    double R;  // the unit's own rate
    float coef = 0, meanSquare = 0, lastFreq = 0;

    float blockCoef(float f) const { return 1 - 2 * tanf(static_cast<float>(f / R)); }
    void perBlock(int n, const model_feed::In& in, float* out) {
        const float f = in(1, 0);
        if (f == lastFreq) {
            for (int i = 0; i < n; ++i) {
                const float x = in(0, i);
                meanSquare = x * x * (1 - coef) + meanSquare * coef;
                out[i] = guarded(meanSquare);
            }
            return;
        }
        const float nb = blockCoef(f);
        float b = coef;
        const float step = (nb - b) / static_cast<float>(n);
        lastFreq = f, coef = nb;
        for (int i = 0; i < n; ++i) {
            const float x = in(0, i);
            meanSquare = x * x * (1 - b) + meanSquare * b;
            out[i] = guarded(meanSquare);
            b = b + step;
        }
    }
    void perSample(int n, const model_feed::In& in, float* out) {
        const float Rf = static_cast<float>(R);
        for (int i = 0; i < n; ++i) {
            const float w = in(1, i) / Rf;
            const float p = (((0.96369f * w - 0.865157f) * w + 0.53576f) * w + 0.93f) * w;
            const float b = 1 - 2 * p;
            const float x = in(0, i);
            meanSquare = x * x * (1 - b) + meanSquare * b;
            out[i] = guarded(meanSquare);
        }
    }
};

}  // namespace

TEST_F(PowerTest, ConstantInputConvergesToAmplitude) {
    host::Engine e;
    int s = e.add("signal", Rate::Audio, {}, 1, signalData({-0.5}, true));
    int r = e.add("RMS", Rate::Audio, {from(s), 100.0f});
    auto out = e.render(r, 200);
    EXPECT_NEAR(out.back(), 0.5f, 1e-5);
}

TEST_F(PowerTest, BothVariantsMatchModel) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        double sampleRate;
        int block;
        Rate unitRate, freqRate;
        bool withNan;
    };
    const Case cases[] = {
        {48000, 64, Rate::Audio, Rate::Control, false}, {44100, 37, Rate::Audio, Rate::Control, false},
        {48000, 1, Rate::Audio, Rate::Control, false},  {48000, 64, Rate::Audio, Rate::Scalar, false},
        {44100, 37, Rate::Audio, Rate::Audio, false},   {48000, 1, Rate::Audio, Rate::Audio, false},
        {48000, 16, Rate::Control, Rate::Control, false}, {48000, 37, Rate::Audio, Rate::Control, true},
        {48000, 37, Rate::Audio, Rate::Audio, true},
    };
    // Frequencies that stay, change, turn the coefficient negative (tan > 0.5),
    // go negative, and come back.
    const std::vector<double> perBlock = {10, 10, 400, 400, 9000, -30, 25, 25, 3, 3};
    for (const Case& c : cases) {
        model_feed::RunSetup s;
        s.sampleRate = c.sampleRate;
        s.block = c.block;
        s.blocks = static_cast<int>(perBlock.size());
        s.unitRate = c.unitRate;
        const size_t len = static_cast<size_t>(s.block) * s.blocks + 1;
        auto x = model_feed::tone(len, 100, 2300, c.sampleRate);
        std::vector<double> f = perBlock;
        if (c.withNan) f[6] = nan;
        model_feed::Feed freq = model_feed::Feed::control(f);
        if (c.freqRate == Rate::Scalar) freq = model_feed::Feed::k(55.0f);
        if (c.freqRate == Rate::Audio) {
            freq.data.clear();
            freq.rate = Rate::Audio;
            for (size_t i = 0; i < len; ++i) freq.data.push_back(f[std::min(i / s.block, f.size() - 1)] + 3.0 * std::sin(i * 0.1));
        }
        const std::vector<model_feed::Feed> feeds = {c.unitRate == Rate::Audio ? model_feed::Feed::audio(x) : model_feed::Feed::control(x), freq};
        Model m{s.unitSampleRate()};
        m.lastFreq = feeds[1].at(-1, 0, s.block);
        m.coef = m.blockCoef(m.lastFreq);
        bool primed = false;
        auto calc = [&](int n, const model_feed::In& in, float* out) {
            if (!primed || c.freqRate != Rate::Audio)
                m.perBlock(n, in, out);
            else
                m.perSample(n, in, out);
            primed = true;
        };
        const std::string what = "rate " + std::to_string(c.sampleRate) + " block " + std::to_string(c.block) +
                                 " unit " + host::rateName(c.unitRate) + " freq " + host::rateName(c.freqRate) +
                                 (c.withNan ? " with NaN" : "");
        const model_feed::Result unit = model_feed::runUnit("RMS", s, feeds);
        model_feed::expectSame(unit, model_feed::runModel(s, feeds, true, calc), true, what);
        if (c.withNan) {
            EXPECT_EQ(unit.out.back(), 0.0f) << what;
        }
    }
}


TEST_F(PowerTest, GuardAndNanFrequency) {
    // Silence and tiny values are written as 0; a NaN frequency poisons the state for good.
    host::Engine e({.blockSize = 4});
    int xs = e.add("signal", Rate::Audio, {}, 1, signalData({0, 0, 0, 1e-20, 1e-20, 0, 0}));
    int r = e.add("RMS", Rate::Audio, {from(xs), 10.0f});
    auto out = e.render(r, 2);
    for (float v : out) EXPECT_EQ(v, 0.0f);

    host::Engine n({.blockSize = 4});
    int x2 = n.add("signal", Rate::Audio, {}, 1, signalData({1}, true));
    int f2 = n.add("signal", Rate::Control, {}, 1, {{"data", std::vector<double>{10, NAN, 10, 10}}});
    int r2 = n.add("RMS", Rate::Audio, {from(x2), from(f2)});
    auto o2 = n.render(r2, 4);
    EXPECT_GT(o2[3], 0.0f);  // first block: valid
    for (size_t i = 5; i < o2.size(); ++i) EXPECT_EQ(o2[i], 0.0f) << i;  // NaN from the 2nd sample of block 2 on
}

TEST_F(PowerTest, NegativeMeanSquareWritesZeroButFilterRuns) {
    // tan(f/R) > 0.5 makes b < 0 and can drive meanSquare negative.
    host::Engine e({.blockSize = 4});
    int xs = e.add("signal", Rate::Audio, {}, 1, signalData({1, 0, 0, 0, 0, 0, 0, 0, 0}));
    int r = e.add("RMS", Rate::Audio, {from(xs), 40000.0f});
    auto out = e.render(r, 2);
    for (float v : out) EXPECT_FALSE(std::isnan(v));
}
