// Gammatone, Meddis and HairCell against models written from their
// descriptions, over block sizes 1, 37 and 64 (the unrolled loops and their
// remainders), two sample rates and the units at control rate.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "tests/model_feed.h"

using namespace model_feed;
using host::Rate;

namespace {

// Loads the "cochlea" plugin before each test, so every unit named below can be built.
struct CochleaModelTest : ::testing::Test {
    void SetUp() override { testing_support::plugin("cochlea"); }
};

// One run configuration shared by all three tests: the host sample rate, the block length and the
// rate the unit runs at.
struct Case {
    double sampleRate;
    int block;
    Rate unitRate;
};
// The fourth case's block of 5 is shorter than any unrolled stride. The last case runs the units
// at control rate, with blocks of 16.
const Case kCases[] = {{44100, 64, Rate::Audio}, {48000, 37, Rate::Audio}, {44100, 1, Rate::Audio},
                       {48000, 5, Rate::Audio},  {48000, 16, Rate::Control}};

// The number of blocks comes from each test: 7 for Gammatone, 8 for Meddis, and one per parameter
// entry for HairCell.
RunSetup setupOf(const Case& c, int blocks) { return {c.sampleRate, c.block, blocks, c.unitRate}; }

std::string name(const Case& c) {
    return "rate " + std::to_string(c.sampleRate) + " block " + std::to_string(c.block) + " unit " +
           host::rateName(c.unitRate);
}

// The signal's feed kind follows the unit's rate, so a control-rate unit is fed a control input
// rather than an audio one.
Feed signalFor(const Case& c, std::vector<double> x) {
    return c.unitRate == Rate::Audio ? Feed::audio(std::move(x)) : Feed::control(std::move(x));
}

TEST_F(CochleaModelTest, GammatoneMatchesDesignAndCascade) {
    struct Design {
        float centre, bandwidth;
    };
    // In band; below 20 Hz; above Nyquist; lower edge pinned at 1 Hz;
    // negative bandwidth; bandwidth above Nyquist.
    const Design designs[] = {{1000, 100}, {5, 30}, {90000, 400}, {100, 500}, {2000, -300}, {3000, 60000}};
    for (const Case& c : kCases) {
        for (const Design& d : designs) {
            const RunSetup s = setupOf(c, 7);
            // One sample beyond the blocks run; for the first case this is 64 * 7 + 1 = 449.
            const size_t len = static_cast<size_t>(s.block) * s.blocks + 1;
            // Later parameter values differ: the filter must ignore them.
            const std::vector<Feed> feeds = {
                signalFor(c, tone(len, d.centre, 3 * d.centre + 50, c.sampleRate)),
                Feed::control({d.centre, d.centre * 2, 500, 500, 500, 500, 500, 500}),
                Feed::control({d.bandwidth, 7, 7, 7, 7, 7, 7, 7})};
            // The unit's rate is narrowed to float precision before the model uses it.
            const double sr = static_cast<float>(s.unitSampleRate());
            const float nyq = static_cast<float>(sr * 0.5);
            // The centre frequency is clamped to [20, Nyquist]. With 5 it becomes 20; with 90000
            // at 44100 Hz audio it becomes 22050.
            float f = d.centre;
            f = std::max(f, 20.0f);
            f = std::min(f, nyq);
            double w = d.bandwidth;
            // If the band would reach below 1 Hz, the width is cut so that its lower edge sits at
            // 1 Hz. For {100, 500}, 100 - 250 < 1, so w = 198. For {2000, -300} the test fails,
            // and the negative width is kept.
            if (f - w * 0.5 < 1.0) w = (f - 1.0) * 2;
            // The width is then capped at Nyquist, so {3000, 60000} at 44100 Hz gets w = 22050.
            w = std::min(w, static_cast<double>(nyq));
            // The centre frequency expressed as a phase step per sample.
            const double theta = f * 6.2831853071796 * (1 / sr);
            const float b = static_cast<float>(w * 0.887);
            // P comes from the scaled bandwidth. Then r is taken as the root -P/2 - sqrt(P²/4 -
            // 1), which is the pole radius used for all four stages.
            const double P = (std::cos(b * 3.1415926535898 * (1 / sr)) * 1.6827902832904 - 2) * 6.3049771007832;
            const double r = -0.5 * P - std::sqrt(0.25 * P * P - 1);
            // The pole as a complex number (pr + i·pi): radius r rotated by theta.
            const double pr = std::cos(theta) * r, pi = std::sin(theta) * r;
            // The output gain is 2·(1 - |r|)^4, one factor per stage.
            const double gain = 2 * std::pow(1 - std::fabs(r), 4);
            // The four stage states live outside the lambda, so they carry over from one block to
            // the next, as the unit's state does.
            double re[4] = {0, 0, 0, 0}, im[4] = {0, 0, 0, 0};
            // Each sample passes through four complex one-pole stages in series. Each stage
            // multiplies its state by the pole, adds its input, and hands the result on as the
            // next stage's input. Only the real part of the last stage, times the gain, is output.
            auto calc = [&](int n, const In& in, float* out) {
                for (int i = 0; i < n; ++i) {
                    double inRe = in(0, i), inIm = 0;
                    for (int k = 0; k < 4; ++k) {
                        const double nr = (re[k] * pr + inRe) - im[k] * pi;
                        const double ni = (im[k] * pr + inIm) + re[k] * pi;
                        re[k] = nr, im[k] = ni;
                        inRe = nr, inIm = ni;
                    }
                    out[i] = static_cast<float>(re[3] * gain);
                }
            };
            expectSame(runUnit("Gammatone", s, feeds), runModel(s, feeds, false, calc), false,
                       "Gammatone " + std::to_string(d.centre) + "/" + std::to_string(d.bandwidth) + " " + name(c));
        }
    }
}

TEST_F(CochleaModelTest, MeddisMatchesModel) {
    for (const Case& c : kCases) {
        const RunSetup s = setupOf(c, 8);
        const size_t len = static_cast<size_t>(s.block) * s.blocks + 1;
        // A 0.9-amplitude tone. Every 13th sample is then flipped and scaled, so 0.9 becomes
        // -1.35.
        auto x = tone(len, 500, 1500, c.sampleRate, 0.9);
        for (size_t i = 0; i < len; i += 13) x[i] = -x[i] * 1.5;  // some strongly negative samples
        const std::vector<Feed> feeds = {signalFor(c, x)};
        // dt is derived from the float-rounded rate, widened back to double for the division and
        // narrowed again.
        const float srF = static_cast<float>(s.unitSampleRate());
        const float dt = static_cast<float>(1.0 / static_cast<double>(srF));
        const float A = 10, B = 3000, g = 1000, y = 5.05f, l = 2500, xr = 66.31f, rr = 6580, M = 1;
        // The starting reservoir levels. The lambda updates them in place, so they persist across
        // blocks.
        float q = 0.859429538f, cl = 0.000283952482f, w = 0.0281768572f;
        auto calc = [&](int n, const In& in, float* out) {
            for (int i = 0; i < n; ++i) {
                // The input is scaled and offset by A. A sample below about -0.0224 makes sv
                // negative; the next line then sets the permeability k to 0.
                const float sv = static_cast<float>(static_cast<double>(in(0, i)) * 446.68359215096) + A;
                const float k = sv > 0 ? (g * dt) * sv / (B + sv) : 0.0f;
                // Replenishment flows only while q is at or below M.
                const float rep = M >= q ? (dt * y) * (M - q) : 0.0f;
                // All four flows are computed from the old q, w and cl before any of them changes.
                // Updating a level first would feed a new value into the other flows.
                const float ej = q * k, repro = (dt * xr) * w, loss = (l * dt) * cl, reup = (rr * dt) * cl;
                q = ((q + rep) - ej) + repro;
                w = (w + reup) - repro;
                cl = ((cl + ej) - loss) - reup;
                // The output is the cleft level times 100.
                out[i] = cl * 100;
            }
        };
        expectSame(runUnit("Meddis", s, feeds), runModel(s, feeds, false, calc), false, "Meddis " + name(c));
    }
}

TEST_F(CochleaModelTest, HairCellMatchesModelWithParametersChangingPerBlock) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Per block: base release, driven release, refill, decay; some outside
    // their clamps and one NaN (taken as the lower bound).
    const std::vector<double> base = {0, 5, 30000, 20, -4, 10, nan, 3};
    const std::vector<double> driven = {800, 2000, 100, 25000, 900, -1, 700, 1500};
    const std::vector<double> refill = {50, 50, 200, 30000, 10, nan, -3, 100};
    const std::vector<double> decay = {0.99, 0.9, 1.5, -0.5, 0.999, 0.5, 1.0, nan};
    for (const Case& c : kCases) {
        const RunSetup s = setupOf(c, static_cast<int>(base.size()));
        const size_t len = static_cast<size_t>(s.block) * s.blocks + 1;
        const std::vector<Feed> feeds = {signalFor(c, tone(len, 300, 1200, c.sampleRate, 1.2)),
                                         Feed::control(base), Feed::control(driven), Feed::control(refill),
                                         Feed::control(decay)};
        const float dt = 1.0f / static_cast<float>(s.unitSampleRate());
        float store = 1, acc = 0, level = 0;
        // The lower bound is checked first, and NaN fails v >= 0, so NaN becomes 0. Examples:
        // clampTo(30000, 20000) = 20000, clampTo(-0.5, 1) = 0, clampTo(1.5, 1) = 1.
        auto clampTo = [](float v, float hi) {
            if (!(v >= 0)) v = 0;  // lower bound first; NaN takes it
            return v > hi ? hi : v;
        };
        auto calc = [&](int n, const In& in, float* out) {
            // Parameters are read once per block, from sample 0 of inputs 1 to 4. A new value
            // therefore takes effect only at a block boundary.
            const float dec = clampTo(in(4, 0), 1);
            const float b = (dt * 2.828427f) * clampTo(in(1, 0), 20000);
            const float dr = (dt * 2.828427f) * clampTo(in(2, 0), 20000);
            const float rf = dt * clampTo(in(3, 0), 20000);
            for (int i = 0; i < n; ++i) {
                // Only the positive half of the signal drives release.
                const float x = in(0, i) > 0 ? in(0, i) : 0.0f;
                // Release can never exceed what is in store.
                const float rel = std::min(store, x * dr + b);
                store = store - rel;
                if (store < 0) store = 0;
                acc = acc + rel;
                // When the accumulator passes 1, the level jumps to 1 and the accumulator restarts
                // from 0.
                if (acc > 1) level = 1, acc = 0;
                // The refill comes after release, so a sample cannot release what it refills.
                store = store + rf;
                // The output is written before the decay, so the sample that jumps reads exactly
                // 1. With dec 0.9 the following samples read 0.9, then 0.81.
                out[i] = level;
                level = level * dec;
            }
        };
        expectSame(runUnit("HairCell", s, feeds), runModel(s, feeds, false, calc), false, "HairCell " + name(c));
    }
}

}  // namespace
