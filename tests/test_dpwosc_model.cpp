// SawDPW against a model written from its description: both variants, the
// audio-rate priming call of either, frequency changes between blocks and
// within them, wraps in both directions, block sizes 1, 37 and 64 and the unit
// itself at control rate.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "tests/model_feed.h"

using namespace model_feed;
using host::Rate;

namespace {

// Each test loads the dpwosc plugin first, so the engine can find the SawDPW unit by name.
struct DpwModelTest : ::testing::Test {
    void SetUp() override { testing_support::plugin("dpwosc"); }
};

// The output is the change in the squared phase times a gain. prevSq starts at 0, so the first
// output is phase squared times the gain. last holds the previous frequency after audio calls but
// the previous increment after control calls, so the first control call after the audio priming
// call compares unlike values and recomputes the gain.
struct Model {
    double F;  // the unit's own rate
    double phase;
    float factor, prevSq = 0, last = 0, scale = 0;

    // factor is 2 / rate, so one sample moves the phase by 2f / F: at 48000 and 440 Hz that is
    // about 0.0183.
    Model(double rate, float phase0) : F(rate), phase(phase0), factor(static_cast<float>(2 * (1.0 / rate))) {}
    // A single wrap per step keeps phase in [-1, 1) only while the increment is under 2 in size;
    // for example 0.9 + 0.2 = 1.1 becomes -0.9.
    void advance(double inc) {
        phase += inc;
        if (phase >= 1) phase += -2;
        if (phase < -1) phase += 2;
    }
    void audio(int n, const In& in, float* out) {
        float prevF = last;
        for (int i = 0; i < n; ++i) {
            const float f = in(0, i);
            advance(static_cast<double>(f * factor));
            const float sq = static_cast<float>(phase * phase);
            // The negated comparison also recomputes on NaN, which never equals itself. At 48000
            // and 440 Hz the gain is 48000 / (0.99083 × 3520), about 13.76.
            if (!(f == prevF)) scale = static_cast<float>(F / ((1 - f / F) * static_cast<double>(f * 8)));
            prevF = f;
            out[i] = (sq - prevSq) * scale;
            prevSq = sq;
        }
        last = prevF;
    }
    // The increment comes from the block's first frequency sample and is held for all n samples.
    void control(int n, const In& in, float* out) {
        const float inc = in(0, 0) * factor;
        if (!(inc == last)) {
            last = inc;
            // Since 4·inc equals 8f / F, this gain differs from the per-sample one, apart from
            // rounding, only in the 1 - inc / F term.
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

TEST_F(DpwModelTest, BothVariantsMatchModel) {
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
        // The one sample beyond the blocks feeds the priming call.
        const size_t len = static_cast<size_t>(s.block) * s.blocks + 1;
        Feed freq = Feed::control(perBlock);
        if (c.freqRate == Rate::Scalar) freq = Feed::k(3333.0f);
        // Each sample takes its block's value plus 0, 5 or 10 Hz, and the step changes every five
        // samples (samples 0 to 4 add 0, 5 to 9 add 5, 10 to 14 add 10). The min clamp keeps the
        // extra sample at index block × blocks on the last block's value.
        if (c.freqRate == Rate::Audio) {
            freq.data.clear();
            freq.rate = Rate::Audio;
            // Held for a few samples at a time, so both the steady and the
            // changed-frequency paths run inside a block.
            for (size_t i = 0; i < len; ++i) freq.data.push_back(perBlock[std::min(i / s.block, perBlock.size() - 1)] + 5.0 * ((i / 5) % 3));
        }
        const std::vector<Feed> feeds = {freq, Feed::k(c.phase0)};
        Model m(s.unitSampleRate(), c.phase0);
        bool primed = false;
        // primed turns true after the first call, so only that call is forced onto the audio path
        // when the frequency is control or scalar.
        auto calc = [&](int n, const In& in, float* out) {
            if (!primed || c.freqRate == Rate::Audio)
                m.audio(n, in, out);
            else
                m.control(n, in, out);
            primed = true;
        };
        expectSame(runUnit("SawDPW", s, feeds), runModel(s, feeds, true, calc), true,
                   "rate " + std::to_string(c.sampleRate) + " block " + std::to_string(c.block) + " unit " +
                       host::rateName(c.unitRate) + " freq " + host::rateName(c.freqRate));
    }
}

}  // namespace
