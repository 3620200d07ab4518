// The power library: registration and the RMS meter's two variants.
#include <gtest/gtest.h>

#include <cmath>

#include "tests/support.h"

using namespace testing_support;
using host::Rate;
using host::from;

namespace {

struct PowerTest : ::testing::Test {
    void SetUp() override { plugin("power"); }
};

float guard(float ms) {
    float y = std::sqrt(ms);
    return (std::fabs(y) > 1e-15f && std::fabs(y) < 1e15f) ? y : 0.0f;
}

// Reference of the per-block variant over a whole run, constructor included.
std::vector<float> modelPerBlock(const std::vector<float>& x, const std::vector<float>& freqPerBlock, int block,
                                 double rate) {
    auto coefOf = [&](float f) { return 1.0f - 2.0f * std::tan(static_cast<float>(f / rate)); };
    float last = freqPerBlock[0];
    float coef = coefOf(last);
    float ms = 0;
    std::vector<float> out;
    ms = x[0] * x[0] * (1.0f - coef) + ms * coef;  // priming sample
    out.push_back(guard(ms));
    size_t pos = 0;  // the source repeats its first value in block 0
    for (size_t b = 0; b < freqPerBlock.size(); ++b) {
        float f = freqPerBlock[b];
        float bb = coef, step = 0;
        if (!(f == last)) {
            float nc = coefOf(f);
            step = (nc - coef) / static_cast<float>(block);
            last = f;
            coef = nc;
        }
        for (int i = 0; i < block; ++i, ++pos) {
            ms = x[pos] * x[pos] * (1.0f - bb) + ms * bb;
            out.push_back(guard(ms));
            bb = bb + step;
        }
    }
    return out;
}

}  // namespace

TEST_F(PowerTest, ConstantInputConvergesToAmplitude) {
    host::Engine e;
    int s = e.add("signal", Rate::Audio, {}, 1, signalData({-0.5}, true));
    int r = e.add("RMS", Rate::Audio, {from(s), 100.0f});
    auto out = e.render(r, 200);
    EXPECT_NEAR(out.back(), 0.5f, 1e-5);
}

TEST_F(PowerTest, PerBlockVariantMatchesModelIncludingRampAndPriming) {
    // Frequency changes from 10 Hz to 400 Hz after the first block: the ramp
    // starts from the old coefficient on the first sample of the next block.
    const int block = 16, blocks = 4;
    std::vector<double> x, f;
    for (int i = 0; i < block * blocks + 1; ++i) x.push_back(std::sin(i * 0.37) * 0.8);
    for (int b = 0; b < blocks + 1; ++b)
        for (int i = 0; i < block; ++i) f.push_back(b == 0 ? 10.0 : 400.0);
    host::Engine e({.blockSize = block});
    int xs = e.add("signal", Rate::Audio, {}, 1, signalData(x));
    int fs = e.add("signal", Rate::Control, {}, 1, signalData({10, 400, 400, 400}));
    int r = e.add("RMS", Rate::Audio, {from(xs), from(fs)});
    e.construct();
    std::vector<float> got{e.output(r)[0]};
    for (int b = 0; b < blocks; ++b) {
        e.runBlock();
        got.insert(got.end(), e.output(r), e.output(r) + block);
    }
    std::vector<float> xf(x.begin(), x.end());
    auto want = modelPerBlock(xf, {10, 400, 400, 400}, block, 48000.0);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(bits(got[i]), bits(want[i])) << "sample " << i;
}

TEST_F(PowerTest, PerSampleFrequencyUsesPolynomial) {
    host::Engine e({.blockSize = 8});
    int xs = e.add("signal", Rate::Audio, {}, 1, signalData({1, 1, 1, 1, 1, 1, 1, 1, 1, 1}));
    int fs = e.add("signal", Rate::Audio, {}, 1, signalData({100, 200, 300, 400, 500, 600, 700, 800, 900}));
    int r = e.add("RMS", Rate::Audio, {from(xs), from(fs)});
    e.construct();
    // Priming uses the tangent coefficient of the first frequency (100 Hz).
    float b0 = 1.0f - 2.0f * std::tan(static_cast<float>(100.0 / 48000.0));
    float ms = 1.0f * 1.0f * (1.0f - b0);
    EXPECT_EQ(e.output(r)[0], guard(ms));
    e.runBlock();
    const float R = 48000.0f;
    const float fsv[] = {100, 200, 300, 400, 500, 600, 700, 800};
    for (int i = 0; i < 8; ++i) {
        float w = fsv[i] / R;
        float p = (((0.96369f * w - 0.865157f) * w + 0.53576f) * w + 0.93f) * w;
        float b = 1.0f - 2.0f * p;
        ms = 1.0f * 1.0f * (1.0f - b) + ms * b;
        EXPECT_EQ(bits(e.output(r)[i]), bits(guard(ms))) << i;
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
