// The dpwosc library: SawDPW in both rate variants against a reference of
// its arithmetic, its wrap, level and first sample.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "tests/support.h"

using namespace testing_support;
using host::Rate;
using host::from;

namespace {

struct DpwTest : ::testing::Test {
    void SetUp() override { plugin("dpwosc"); }
};

// Reference oscillator: the priming call always uses the per-sample rule.
struct SawModel {
    double rate;
    double phase;
    float factor, prevSq = 0, last = 0, scale = 0;
    SawModel(double r, float initialPhase) : rate(r), phase(initialPhase), factor(float(2.0 * (1.0 / r))) {}
    float step(double inc) {
        phase += inc;
        if (phase >= 1) phase += -2;
        if (phase < -1) phase += 2;
        float sq = float(phase * phase);
        return sq;
    }
    float audio(float f) {
        float sq = step(double(f * factor));
        if (!(f == last)) scale = float(rate / ((1 - double(f) / rate) * double(f * 8.0f)));
        last = f;
        float y = (sq - prevSq) * scale;
        prevSq = sq;
        return y;
    }
    std::vector<float> control(float f, int n) {
        float inc = f * factor;
        if (!(inc == last)) {
            last = inc;
            scale = float(1.0 / ((1 - double(inc) / rate) * double(inc * 4.0f)));
        }
        std::vector<float> y;
        for (int i = 0; i < n; ++i) {
            float sq = step(double(inc));
            y.push_back((sq - prevSq) * scale);
            prevSq = sq;
        }
        return y;
    }
};

}  // namespace

TEST_F(DpwTest, AudioRateFrequencyMatchesReferenceBitForBit) {
    // A sweep with held stretches (gain kept), a negative stretch (downward
    // ramp), a zero and a NaN (gain recomputed, phase poisoned afterwards).
    const int block = 16;
    std::vector<double> f;
    for (int i = 0; i < 40; ++i) f.push_back(300 + 37 * i);
    for (int i = 0; i < 20; ++i) f.push_back(2000);
    for (int i = 0; i < 20; ++i) f.push_back(-900);
    for (int i = 0; i < 10; ++i) f.push_back(12000 + i);
    f.push_back(0);
    for (int i = 0; i < 5; ++i) f.push_back(500);
    f.push_back(NAN);
    while (f.size() % block) f.push_back(500);
    const int blocks = int(f.size()) / block;

    host::Engine e({.blockSize = block});
    int fs = e.add("signal", Rate::Audio, {}, 1, signalData(f));
    int saw = e.add("SawDPW", Rate::Audio, {from(fs), 0.25f});
    e.construct();
    SawModel m(48000, 0.25f);
    EXPECT_EQ(bits(e.output(saw)[0]), bits(m.audio(float(f[0]))));
    for (int b = 0; b < blocks; ++b) {
        e.runBlock();
        for (int i = 0; i < block; ++i) {
            float want = m.audio(float(f[b * block + i]));
            ASSERT_EQ(bits(e.output(saw)[i]), bits(want)) << "block " << b << " sample " << i;
        }
    }
}

TEST_F(DpwTest, ControlRateFrequencyMatchesReferenceBitForBit) {
    // The priming sample uses the per-sample rule, so the first control call
    // recomputes the gain from the increment even at an unchanged frequency.
    const int block = 8;
    const std::vector<double> perBlock{440, 440, 1000, 1000, -250, 7000, 0, 440};
    for (Rate unitRate : {Rate::Audio, Rate::Control}) {
        host::Engine e({.blockSize = block});
        int fs = e.add("signal", Rate::Control, {}, 1, signalData(perBlock));
        int saw = e.add("SawDPW", unitRate, {from(fs), -0.6f});
        e.construct();
        const double rate = unitRate == Rate::Audio ? 48000.0 : 48000.0 / block;
        const int n = unitRate == Rate::Audio ? block : 1;
        SawModel m(rate, -0.6f);
        EXPECT_EQ(bits(e.output(saw)[0]), bits(m.audio(440.0f)));
        for (size_t b = 0; b < perBlock.size(); ++b) {
            e.runBlock();
            auto want = m.control(float(perBlock[b]), n);
            for (int i = 0; i < n; ++i)
                ASSERT_EQ(bits(e.output(saw)[i]), bits(want[i])) << "block " << b << " sample " << i;
        }
    }
}

TEST_F(DpwTest, WrapAndFirstSample) {
    // Each row: initial phase, frequency, expected first output. With no
    // previous square the first output is phase^2 x gain.
    struct Case {
        float phase, freq;
        double wantPhase;
    } cases[] = {
        {0.9f, 4800.0f, -0.9},   // 0.9 + 0.2 wraps to -0.9
        {-0.9f, -4800.0f, 0.9},  // -0.9 - 0.2 wraps to 0.9
        {0.5f, 440.0f, 0.5 + 440.0 / 24000.0},
    };
    for (const Case& c : cases) {
        host::Engine e;
        int saw = e.add("SawDPW", Rate::Audio, {c.freq, c.phase});
        e.construct();
        const double F = 48000;
        const double gain = F / ((1 - c.freq / F) * (c.freq * 8.0));
        EXPECT_NEAR(e.output(saw)[0], c.wantPhase * c.wantPhase * gain, 1e-3 * std::fabs(gain)) << c.phase;
    }
    host::Engine e;
    int saw = e.add("SawDPW", Rate::Audio, {440.0f, 0.5f});
    e.construct();
    EXPECT_NEAR(e.output(saw)[0], 3.7f, 0.01f);
}

TEST_F(DpwTest, SteadyToneHasHalfAmplitudeAndControlGainIsLower) {
    // Audio variant: peak about 0.5. Control variant at 1000 Hz: gain lower
    // by about the factor 1 - f / F (about 2 %).
    auto peak = [](Rate freqRate, float freq) {
        host::Engine e;
        int fs = e.add("signal", freqRate, {}, 1, signalData({freq}, true));
        int saw = e.add("SawDPW", Rate::Audio, {from(fs), 0.0f});
        auto y = e.render(saw, 200);
        float p = 0;
        for (size_t i = 64 * 10; i < y.size(); ++i) p = std::max(p, std::fabs(y[i]));
        return p;
    };
    const float audio440 = peak(Rate::Audio, 440), audio1k = peak(Rate::Audio, 1000);
    EXPECT_NEAR(audio440, 0.5f, 0.01f);
    EXPECT_NEAR(audio1k, 0.5f, 0.02f);
    EXPECT_NEAR(peak(Rate::Control, 1000) / audio1k, 1.0 - 1000.0 / 48000.0, 0.002);
}

TEST_F(DpwTest, ZeroFrequencyFromTheStartIsSilent) {
    for (Rate r : {Rate::Audio, Rate::Control}) {
        host::Engine e;
        int fs = e.add("signal", r, {}, 1, signalData({0}, true));
        int saw = e.add("SawDPW", Rate::Audio, {from(fs), 0.7f});
        e.construct();
        EXPECT_EQ(e.output(saw)[0], 0.0f);
        for (float v : e.render(saw, 4)) ASSERT_EQ(v, 0.0f);
    }
}
