// RMS against a model written from its description: both variants, the
// coefficient ramp on a change, the priming sample, block sizes 1, 37 and 64,
// the unit itself at control rate, and a NaN frequency.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "tests/model_feed.h"

using namespace model_feed;
using host::Rate;

namespace {

struct PowerModelTest : ::testing::Test {
    void SetUp() override { testing_support::plugin("power"); }
};

float guarded(float ms) {
    const float y = std::sqrt(ms);
    return (1e-15f < std::fabs(y) && std::fabs(y) < 1e15f) ? y : 0.0f;
}

struct Model {
    double R;  // the unit's own rate
    float coef = 0, meanSquare = 0, lastFreq = 0;

    // Coefficient from tan of f over the unit's rate: at f = 10 and R = 48000 it is about 0.99958,
    // and it drops below 0 once tan(f/R) exceeds 0.5.
    float blockCoef(float f) const { return 1 - 2 * tanf(static_cast<float>(f / R)); }
    // The frequency is read once, at the block's first sample; a NaN never equals lastFreq, so it
    // takes the ramp branch every block and NaN stays in meanSquare.
    void perBlock(int n, const In& in, float* out) {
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
        // Linear ramp from the old coefficient toward the new one over the block: with old 0.9,
        // new 0.5 and n = 4 the samples use 0.9, 0.8, 0.7, 0.6, and 0.5 is reached only by the
        // next block.
        const float step = (nb - b) / static_cast<float>(n);
        lastFreq = f, coef = nb;
        for (int i = 0; i < n; ++i) {
            const float x = in(0, i);
            meanSquare = x * x * (1 - b) + meanSquare * b;
            out[i] = guarded(meanSquare);
            b = b + step;
        }
    }
    // The coefficient is recomputed at every sample from a polynomial in w, with no ramp; coef and
    // lastFreq are left untouched.
    void perSample(int n, const In& in, float* out) {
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

TEST_F(PowerModelTest, BothVariantsMatchModel) {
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
        RunSetup s;
        s.sampleRate = c.sampleRate;
        s.block = c.block;
        s.blocks = static_cast<int>(perBlock.size());
        s.unitRate = c.unitRate;
        // One more sample than the blocks hold, e.g. 64 * 10 + 1 = 641.
        const size_t len = static_cast<size_t>(s.block) * s.blocks + 1;
        auto x = tone(len, 100, 2300, c.sampleRate);
        std::vector<double> f = perBlock;
        if (c.withNan) f[6] = nan;
        Feed freq = Feed::control(f);
        if (c.freqRate == Rate::Scalar) freq = Feed::k(55.0f);
        if (c.freqRate == Rate::Audio) {
            freq.data.clear();
            freq.rate = Rate::Audio;
            // The per-block frequency plus a 3 * sin(0.1 i) wobble; the index is clamped so the
            // extra sample reuses the last plan value (i = 640 with block 64 gives 10, clamped to
            // 9).
            for (size_t i = 0; i < len; ++i) freq.data.push_back(f[std::min(i / s.block, f.size() - 1)] + 3.0 * std::sin(i * 0.1));
        }
        const std::vector<Feed> feeds = {c.unitRate == Rate::Audio ? Feed::audio(x) : Feed::control(x), freq};
        Model m{s.unitSampleRate()};
        // The stored frequency and coefficient are seeded from the frequency feed, so a first call
        // at that same frequency takes the no-ramp branch.
        m.lastFreq = feeds[1].at(-1, 0, s.block);
        m.coef = m.blockCoef(m.lastFreq);
        bool primed = false;
        // The first call and every call with a non-audio frequency use the per-block variant; only
        // later calls with an audio-rate frequency switch to per-sample.
        auto calc = [&](int n, const In& in, float* out) {
            if (!primed || c.freqRate != Rate::Audio)
                m.perBlock(n, in, out);
            else
                m.perSample(n, in, out);
            primed = true;
        };
        const std::string what = "rate " + std::to_string(c.sampleRate) + " block " + std::to_string(c.block) +
                                 " unit " + host::rateName(c.unitRate) + " freq " + host::rateName(c.freqRate) +
                                 (c.withNan ? " with NaN" : "");
        const Result unit = runUnit("RMS", s, feeds);
        expectSame(unit, runModel(s, feeds, true, calc), true, what);
        if (c.withNan) {
            // After the NaN block the mean square stays NaN, which the guard writes as 0.
            EXPECT_EQ(unit.out.back(), 0.0f) << what;
        }
    }
}

}  // namespace
