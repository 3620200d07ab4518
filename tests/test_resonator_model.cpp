// ComplexRes against a model written from its description: the four rate
// variants, the midpoint block on a change of either control parameter, the
// end-of-block guard, block sizes 1, 37 and 64 and the unit at control rate.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "tests/model_feed.h"

using namespace model_feed;
using host::Rate;

namespace {

// Loads the resonator library through testing_support::plugin before each test, so the unit name
// used below can be created.
struct ResonatorModelTest : ::testing::Test {
    void SetUp() override { testing_support::plugin("resonator"); }
};

// Pi is taken as acos(-1) so the model's angle arithmetic is done entirely in double.
const double kTwoPi = 2 * std::acos(-1.0);

// Holds the last frequency and decay it was given, with the radius, gain and angle derived from
// them, and runs a complex one-pole resonator whose state persists across calls.
struct Model {
    double sr;
    // re and im are the resonator state and start at zero; poleRe and poleIm cache the pole for
    // blocks whose control parameters did not change.
    double storedF, storedD, radius, poleRe, poleIm, scale, angle, re = 0, im = 0;

    // With decay 0.1 s at 48000 Hz, radius is exp(-1/4800), about 0.99979, and scale (1 - r*r) / r
    // is about 4.17e-4.
    Model(double rate, float f0, float d0) : sr(rate) {
        storedD = d0;
        radius = std::exp(-1 / (storedD * sr));
        storedF = f0;
        scale = (1 - radius * radius) / radius;
        angle = (storedF * kTwoPi) / sr;
        poleRe = std::cos(angle) * radius;
        poleIm = std::sin(angle) * radius;
    }
    // Multiplies the state by (c + i s), adds the input to the real part and returns the imaginary
    // part times g. From a zero state, an input of 1 then 0 gives outputs 0, then s * g.
    float step(double x, double c, double s, double g) {
        const double nr = ((c * re) - (s * im)) + x;
        const double ni = (im * c) + (s * re);
        re = nr, im = ni;
        return static_cast<float>(ni * g);
    }
    // Zeroes any value whose magnitude is at most 1e-15 or at least 1e15; NaN fails both
    // comparisons and also becomes 0.
    static double guard(double v) { return (1e-15 < std::fabs(v) && std::fabs(v) < 1e15) ? v : 0.0; }
    // On a change from 0.1 to 0.02, this block uses the radius for decay 0.06, while the stored
    // radius and scale move to 0.02 for later blocks.
    void blockDecay(double d, double& r, double& g) {
        if (d == storedD) {
            r = radius, g = scale;
            return;
        }
        r = std::exp(-1 / (((d + storedD) * 0.5) * sr));
        g = (1 - r * r) / r;
        storedD = d;
        radius = std::exp(-1 / (d * sr));
        scale = (1 - radius * radius) / radius;
    }
    // A change from 1000 to 1500 Hz at 48000 Hz returns the midpoint angle 1250 * 2pi / 48000,
    // about 0.1636, and stores the angle for 1500.
    double blockAngle(double f) {
        if (f == storedF) return angle;
        const double a = (((f + storedF) * 0.5) * kTwoPi) / sr;
        storedF = f;
        angle = (f * kTwoPi) / sr;
        return a;
    }
    // The two flags pick one of four variants; the state is guarded only once, after the whole
    // block.
    void calc(bool audioF, bool audioD, int n, const In& in, float* out) {
        if (audioF && audioD) {
            for (int i = 0; i < n; ++i) {
                const double r = std::exp(-1 / (static_cast<double>(in(2, i)) * sr));
                const double w = (in(1, i) / sr) * kTwoPi;
                out[i] = step(in(0, i), std::cos(w) * r, std::sin(w) * r, (1 - r * r) / r);
            }
        } else if (audioF) {
            double r, g;
            // Only the block's first decay sample is used; later decay samples in the block are
            // ignored.
            blockDecay(in(2, 0), r, g);
            for (int i = 0; i < n; ++i) {
                const double w = (in(1, i) / sr) * kTwoPi;
                out[i] = step(in(0, i), std::cos(w) * r, std::sin(w) * r, g);
            }
        } else if (audioD) {
            const double w = blockAngle(in(1, 0));
            const double cw = std::cos(w), sw = std::sin(w);
            for (int i = 0; i < n; ++i) {
                const double r = std::exp(-1 / (static_cast<double>(in(2, i)) * sr));
                out[i] = step(in(0, i), cw * r, sw * r, (1 - r * r) / r);
            }
        } else {
            const double f = in(1, 0), d = in(2, 0);
            double c = poleRe, s = poleIm, g = scale;
            // A NaN parameter never compares equal, so it always takes the change path.
            if (!(f == storedF) || !(d == storedD)) {
                double r;
                blockDecay(d, r, g);
                const double w = blockAngle(f);
                c = std::cos(w) * r, s = std::sin(w) * r;
                // The pole is rebuilt from the new stored angle and radius, so the next unchanged
                // block uses the new values and not this block's midpoint.
                poleRe = std::cos(angle) * radius;
                poleIm = std::sin(angle) * radius;
            }
            for (int i = 0; i < n; ++i) out[i] = step(in(0, i), c, s, g);
        }
        re = guard(re), im = guard(im);
    }
};

TEST_F(ResonatorModelTest, EveryVariantMatchesModel) {
    struct Case {
        double sampleRate;
        int block;
        Rate unitRate, freqRate, decayRate;
    };
    const Case cases[] = {
        {44100, 64, Rate::Audio, Rate::Audio, Rate::Audio},       {48000, 37, Rate::Audio, Rate::Audio, Rate::Control},
        {48000, 37, Rate::Audio, Rate::Control, Rate::Audio},     {44100, 37, Rate::Audio, Rate::Control, Rate::Control},
        {48000, 1, Rate::Audio, Rate::Control, Rate::Control},    {48000, 1, Rate::Audio, Rate::Audio, Rate::Control},
        {48000, 64, Rate::Audio, Rate::Control, Rate::Control},   {48000, 16, Rate::Control, Rate::Control, Rate::Control},
        {48000, 64, Rate::Audio, Rate::Scalar, Rate::Control},
    };
    // Per block: both steady, frequency changes, decay changes, both change,
    // a negative decay (grows until the guard), recovery.
    const std::vector<double> freq = {1000, 1000, 1500, 1500, 400, 400, 400, 3000, 3000, 3000};
    // A decay of -0.005 at 48000 Hz gives a radius of exp(1/240), about 1.0042, so the state grows
    // each sample.
    const std::vector<double> decay = {0.1, 0.1, 0.1, 0.02, 1.0, -0.005, -0.005, 0.05, 0.05, 0.05};
    for (const Case& c : cases) {
        RunSetup s;
        s.sampleRate = c.sampleRate;
        s.block = c.block;
        s.blocks = static_cast<int>(freq.size());
        s.unitRate = c.unitRate;
        const size_t len = static_cast<size_t>(s.block) * s.blocks + 1;
        auto param = [&](const std::vector<double>& v, Rate r, double wiggle) {
            if (r == Rate::Scalar) return Feed::k(static_cast<float>(v[0]));
            if (r == Rate::Control) return Feed::control(v);
            std::vector<double> d;
            // Each sample takes its block's value, clamped to the last entry. For block 37, sample
            // 40 reads v[1], and the final sample, index 370, reads v[9]. Frequency varies by 1%
            // and decay by 20%.
            for (size_t i = 0; i < len; ++i) d.push_back(v[std::min(i / s.block, v.size() - 1)] * (1 + wiggle * std::sin(i * 0.05)));
            return Feed::audio(d);
        };
        auto x = tone(len, 1000, 1510, c.sampleRate, 0.5);
        const std::vector<Feed> feeds = {c.unitRate == Rate::Audio ? Feed::audio(x) : Feed::control(x),
                                         param(freq, c.freqRate, 0.01), param(decay, c.decayRate, 0.2)};
        const bool af = c.freqRate == Rate::Audio, ad = c.decayRate == Rate::Audio;
        // The model is built from the values the feeds give at index -1, at the unit's own sample
        // rate.
        Model m(s.unitSampleRate(), feeds[1].at(-1, 0, s.block), feeds[2].at(-1, 0, s.block));
        bool primed = false;
        auto calc = [&](int n, const In& in, float* out) {
            // The first call is treated as control-rate for both parameters, whatever the feed
            // rates.
            m.calc(primed && af, primed && ad, n, in, out);
            primed = true;
        };
        expectSame(runUnit("ComplexRes", s, feeds), runModel(s, feeds, true, calc), true,
                   "rate " + std::to_string(c.sampleRate) + " block " + std::to_string(c.block) + " unit " +
                       host::rateName(c.unitRate) + " freq " + host::rateName(c.freqRate) + " decay " +
                       host::rateName(c.decayRate));
    }
}

}  // namespace
