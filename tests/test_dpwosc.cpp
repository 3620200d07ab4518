// The dpwosc library: SawDPW in both rate variants against one model (block
// sizes 1, 37 and 64, frequency changes between and within blocks, wraps both
// ways, the unit at control rate), and its wrap, level and first sample.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "tests/model_feed.h"
#include "tests/support.h"

using namespace testing_support;
using model_feed::Feed;
using model_feed::RunSetup;
using host::Rate;
using host::from;

namespace {

struct DpwTest : ::testing::Test {
    void SetUp() override { plugin("dpwosc"); }
};

// The oscillator: a phase in [-1, 1), its square differentiated and scaled.
struct Model {
    double F;  // the unit's own rate
    double phase;
    float factor, prevSq = 0, last = 0, scale = 0;

    Model(double rate, float phase0) : F(rate), phase(phase0), factor(static_cast<float>(2 * (1.0 / rate))) {}
    void advance(double inc) {
        phase += inc;
        if (phase >= 1) phase += -2;
        if (phase < -1) phase += 2;
    }
    void audio(int n, const model_feed::In& in, float* out) {
        float prevF = last;
        for (int i = 0; i < n; ++i) {
            const float f = in(0, i);
            advance(static_cast<double>(f * factor));
            const float sq = static_cast<float>(phase * phase);
            if (!(f == prevF)) scale = static_cast<float>(F / ((1 - f / F) * static_cast<double>(f * 8)));
            prevF = f;
            out[i] = (sq - prevSq) * scale;
            prevSq = sq;
        }
        last = prevF;
    }
    void control(int n, const model_feed::In& in, float* out) {
        const float inc = in(0, 0) * factor;
        if (!(inc == last)) {
            last = inc;
            scale = static_cast<float>(1 / ((1 - inc / F) * static_cast<double>(inc * 4)));
        }
        for (int i = 0; i < n; ++i) {
            advance(inc);
            const float sq = static_cast<float>(phase * phase);
            out[i] = (sq - prevSq) * scale;
            prevSq = sq;
        }
    }
};

// Runs the unit and the model on the same feeds: the priming call always
// takes the per-sample rule, later calls the variant the frequency wire picks.
void expectMatchesModel(const RunSetup& s, const std::vector<Feed>& feeds, bool audioFreq, float phase0,
                        const std::string& what) {
    Model m(s.unitSampleRate(), phase0);
    bool primed = false;
    auto calc = [&](int n, const model_feed::In& in, float* out) {
        if (!primed || audioFreq)
            m.audio(n, in, out);
        else
            m.control(n, in, out);
        primed = true;
    };
    model_feed::expectSame(model_feed::runUnit("SawDPW", s, feeds), model_feed::runModel(s, feeds, true, calc), true,
                           what);
}

}  // namespace

TEST_F(DpwTest, BothVariantsMatchModel) {
    struct Case {
        double sampleRate;
        int block;
        Rate unitRate, freqRate;
        float phase0;
    };
    const Case cases[] = {
        {48000, 64, Rate::Audio, Rate::Audio, 0.5f},    {44100, 37, Rate::Audio, Rate::Audio, -1.0f},
        {48000, 1, Rate::Audio, Rate::Audio, 0.9f},     {48000, 64, Rate::Audio, Rate::Control, 0.0f},
        {44100, 37, Rate::Audio, Rate::Control, 0.25f}, {48000, 1, Rate::Audio, Rate::Control, -0.7f},
        {48000, 16, Rate::Control, Rate::Control, 0.1f}, {48000, 64, Rate::Audio, Rate::Scalar, 0.3f},
    };
    // Per-block frequencies: steady, up, negative (ramp runs down), high.
    const std::vector<double> perBlock = {440, 440, 1000, -250, -250, 7000, 60, 60};
    for (const Case& c : cases) {
        RunSetup s;
        s.sampleRate = c.sampleRate;
        s.block = c.block;
        s.blocks = static_cast<int>(perBlock.size());
        s.unitRate = c.unitRate;
        const size_t len = static_cast<size_t>(s.block) * s.blocks + 1;
        Feed freq = Feed::control(perBlock);
        if (c.freqRate == Rate::Scalar) freq = Feed::k(3333.0f);
        if (c.freqRate == Rate::Audio) {
            freq.data.clear();
            freq.rate = Rate::Audio;
            // Held for a few samples at a time, so both the steady and the
            // changed-frequency paths run inside a block.
            for (size_t i = 0; i < len; ++i) freq.data.push_back(perBlock[std::min(i / s.block, perBlock.size() - 1)] + 5.0 * ((i / 5) % 3));
        }
        const std::vector<Feed> feeds = {freq, Feed::k(c.phase0)};
        expectMatchesModel(s, feeds, c.freqRate == Rate::Audio, c.phase0,
                           "rate " + std::to_string(c.sampleRate) + " block " + std::to_string(c.block) + " unit " +
                               host::rateName(c.unitRate) + " freq " + host::rateName(c.freqRate));
    }
}


TEST_F(DpwTest, AudioRateSweepWithHeldZeroAndNanFrequencies) {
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
    const RunSetup s{48000, block, static_cast<int>(f.size()) / block, Rate::Audio};
    expectMatchesModel(s, {Feed::audio(f), Feed::k(0.25f)}, true, 0.25f, "sweep");
}

TEST_F(DpwTest, ControlRateFrequencyRecomputesTheGainAfterPriming) {
    // The priming sample uses the per-sample rule, so the first control call
    // recomputes the gain from the increment even at an unchanged frequency.
    const std::vector<double> perBlock{440, 440, 1000, 1000, -250, 7000, 0, 440};
    for (Rate unitRate : {Rate::Audio, Rate::Control}) {
        const RunSetup s{48000, 8, static_cast<int>(perBlock.size()), unitRate};
        expectMatchesModel(s, {Feed::control(perBlock), Feed::k(-0.6f)}, false, -0.6f, host::rateName(unitRate));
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
