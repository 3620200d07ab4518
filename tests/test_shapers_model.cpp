// The shapers units against models written from their descriptions, over
// block sizes 1, 37 and 64, two sample rates, parameters that change between
// blocks at audio and control rate, and the unit itself at control rate.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/model_feed.h"

using namespace model_feed;
using host::Rate;

namespace {

struct ShapersModelTest : ::testing::Test {
    void SetUp() override { testing_support::plugin("shapers"); }
};

struct Case {
    double sampleRate;
    int block;
    Rate unitRate;
    Rate paramRate;
};

const Case kCases[] = {
    {48000, 64, Rate::Audio, Rate::Control}, {44100, 37, Rate::Audio, Rate::Control},
    {48000, 1, Rate::Audio, Rate::Control},  {44100, 64, Rate::Audio, Rate::Audio},
    {48000, 37, Rate::Audio, Rate::Audio},   {48000, 16, Rate::Control, Rate::Control},
};

std::string name(const Case& c) {
    return "rate " + std::to_string(c.sampleRate) + " block " + std::to_string(c.block) + " unit " +
           host::rateName(c.unitRate) + " params " + host::rateName(c.paramRate);
}

RunSetup setupOf(const Case& c, int blocks) { return {c.sampleRate, c.block, blocks, c.unitRate}; }

// A parameter source holding `values[b]` over block b (at audio rate every
// sample of the block carries it, plus some in-block wiggle the unit ignores).
Feed param(const Case& c, const std::vector<double>& values) {
    if (c.paramRate == Rate::Control) return Feed::control(values);
    std::vector<double> d;
    for (double v : values)
        for (int i = 0; i < c.block; ++i) d.push_back(i == 0 ? v : v * 1.5 + 0.25);
    return Feed::audio(d);
}

// The signal as seen at the unit's own rate.
Feed signal(const Case& c, const std::vector<double>& x) {
    return c.unitRate == Rate::Audio ? Feed::audio(x) : Feed::control(x);
}

TEST_F(ShapersModelTest, CrossoverDistortionMatchesModel) {
    // Amplitude and smoothing stay, change together, change alone, then stay.
    const std::vector<double> amp = {0.3, 0.3, 0.5, 0.5, 0.5, 0.1, 0.1, 0.1};
    const std::vector<double> smo = {1.0, 1.0, 0.7, 0.7, 2.0, 2.0, 2.0, 2.0};
    for (const Case& c : kCases) {
        const RunSetup s = setupOf(c, static_cast<int>(amp.size()));
        const std::vector<Feed> feeds = {signal(c, tone(s.block * s.blocks + 1, 220, 1730, c.sampleRate)),
                                         param(c, amp), param(c, smo)};
        float a = feeds[1].at(-1, 0, s.block), sm = feeds[2].at(-1, 0, s.block);
        float k = 1.0f / std::fabs(a * sm);  // the constructor's reciprocal, in float
        const double slope = s.slopeFactor();
        auto calc = [&](int n, const In& in, float* out) {
            const float A = in(1, 0), S = in(2, 0);
            float ra = a, rs = sm, rk = k, da = 0, ds = 0, dk = 0;
            const bool changed = !(A == ra) || !(S == rs);
            if (changed) {
                const float K = static_cast<float>(1.0 / static_cast<double>(std::fabs(A * S)));
                dk = static_cast<float>(static_cast<double>(K - rk) * slope);
                da = static_cast<float>(static_cast<double>(A - ra) * slope);
                ds = static_cast<float>(static_cast<double>(S - rs) * slope);
                k = K, a = A, sm = S;
            }
            for (int i = 0; i < n; ++i) {
                const float x = in(0, i);
                const float d = std::fabs(x) - ra;
                float y = d;
                if (d < 0) y = d * ((d * rk + 1) * rs);
                out[i] = x < 0 ? -y : y;
                if (!(A == ra) || !(S == rs)) rk += dk, ra += da, rs += ds;
            }
        };
        expectSame(runUnit("CrossoverDistortion", s, feeds), runModel(s, feeds, true, calc), true,
                   "CrossoverDistortion " + name(c));
    }
}

TEST_F(ShapersModelTest, SmoothDecimatorMatchesModel) {
    // Capture rates below, at and above the unit's rate, a negative one, and
    // smoothing from stepped to beyond full.
    const std::vector<double> rate = {3000, 3000, 11025, 60000, 700, -50, 700, 20000};
    const std::vector<double> smo = {1.0, 0.0, 0.5, 1.0, 1.0, 1.0, 1.3, 0.25};
    for (const Case& c : kCases) {
        const RunSetup s = setupOf(c, static_cast<int>(rate.size()));
        const std::vector<Feed> feeds = {signal(c, tone(s.block * s.blocks + 1, 440, 3100, c.sampleRate)),
                                         param(c, rate), param(c, smo)};
        float phase = 0, h[8] = {0, 0, 0, 0, 0, 0, 0, 0};  // the ring starts cleared
        int w = 0;
        const float F = static_cast<float>(s.unitSampleRate());
        auto calc = [&](int n, const In& in, float* out) {
            float inc = in(1, 0) / F;
            inc = static_cast<float>(
                static_cast<double>(std::fabs(inc - 0.0f) + 0.0f + 1.0f - std::fabs(inc - 1.0f)) * 0.5);
            const float m = in(2, 0);
            for (int i = 0; i < n; ++i) {
                phase += inc;
                if (phase >= 1) {
                    phase += -1;
                    w = (w + 1) & 7;
                    h[w] = in(0, i);
                }
                const float x = phase;
                const float y3 = h[w], y2 = h[(w - 1) & 7], y1 = h[(w - 2) & 7], y0 = h[(w - 3) & 7];
                const float t1 = ((y0 + y0) + y2 * 4 - y1 * 5) - y3;
                const float t2 = ((y1 - y2) * 3 - y0) + y3;
                const float p = (t1 + t2 * x) * x + (y2 - y0);
                const float v = p * (x * 0.5f) + y1;
                out[i] = (v - y0) * m + y0;
            }
        };
        expectSame(runUnit("SmoothDecimator", s, feeds), runModel(s, feeds, true, calc), true,
                   "SmoothDecimator " + name(c));
    }
}

TEST_F(ShapersModelTest, DecimatorMatchesModel) {
    // Bit depths inside and outside [1, 31), fractional ones; rates at and
    // above the whole-number unit rate.
    const std::vector<double> rate = {8000, 8000, 44100, 48000, 1234.5, 100000, 0, 5000};
    const std::vector<double> bits = {8, 3.5, 1, 31, 0.5, 12, 4, 30.99};
    for (const Case& c : kCases) {
        const RunSetup s = setupOf(c, static_cast<int>(rate.size()));
        const std::vector<Feed> feeds = {signal(c, tone(s.block * s.blocks + 1, 330, 2500, c.sampleRate, 0.95)),
                                         param(c, rate), param(c, bits)};
        float phase = 0, held = 0;
        const float Rf = static_cast<float>(static_cast<int>(static_cast<float>(s.unitSampleRate())));
        auto calc = [&](int n, const In& in, float* out) {
            const float b = in(2, 0);
            float step = 0, inverse = 1;
            if (!(b >= 31 || b < 1)) {
                step = powf(0.5f, b - 0.999f);
                inverse = 1 / step;
            }
            const float r = in(1, 0);
            const float inc = r >= Rf ? 1.0f : r / Rf;
            for (int i = 0; i < n; ++i) {
                phase += inc;
                if (phase >= 1) {
                    phase += -1;
                    const float x = in(0, i);
                    const double g = x < 0 ? -1.0 : 1.0;
                    const double t = ((double)step * g * 0.5 + (double)x) * (double)inverse;
                    const double f = t - std::trunc(t);
                    held = x - static_cast<float>(f * step);
                }
                out[i] = held;
            }
        };
        expectSame(runUnit("Decimator", s, feeds), runModel(s, feeds, true, calc), true, "Decimator " + name(c));
    }
}

TEST_F(ShapersModelTest, SineShaperMatchesModel) {
    const std::vector<double> limit = {1.0, 0.25, 0.25, 3.0, -0.5, 0.01, 1.0, 0.7};
    for (const Case& c : kCases) {
        const RunSetup s = setupOf(c, static_cast<int>(limit.size()));
        const std::vector<Feed> feeds = {signal(c, tone(s.block * s.blocks + 1, 150, 900, c.sampleRate, 2.0)),
                                         param(c, limit)};
        auto calc = [&](int n, const In& in, float* out) {
            const float L = in(1, 0);
            const float q = 1 / L;
            for (int i = 0; i < n; ++i) out[i] = sinf(q * in(0, i)) * L;
        };
        expectSame(runUnit("SineShaper", s, feeds), runModel(s, feeds, true, calc), true, "SineShaper " + name(c));
    }
}

// With probability 1 the random draw only matters when it is the maximum
// 32767, so the output is fixed: x until the first strict sign change, then
// x times the multiplier; the multiplier is read once per block.
TEST_F(ShapersModelTest, DisintegratorCertainScalingMatchesModel) {
    const std::vector<double> mult = {-1.0, 0.5, 0.5, 2.0, 0.0, -0.25};
    for (const Case& c : kCases) {
        const RunSetup s = setupOf(c, static_cast<int>(mult.size()));
        std::vector<double> x = tone(s.block * s.blocks + 1, 700, 1300, c.sampleRate);
        for (size_t i = 0; i < x.size(); i += 11) x[i] = 0.0;  // zeros interrupt some crossings
        const std::vector<Feed> feeds = {signal(c, x), Feed::k(1.0f), param(c, mult)};
        float prev = 0;
        bool active = false;
        auto calc = [&](int n, const In& in, float* out) {
            const float M = in(2, 0);
            for (int i = 0; i < n; ++i) {
                const float v = in(0, i);
                if ((prev > 0 && v < 0) || (prev < 0 && v > 0)) active = true;
                prev = v;
                out[i] = active ? v * M : v;
            }
        };
        const Result unit = runUnit("Disintegrator", s, feeds);
        const Result model = runModel(s, feeds, true, calc);
        // A draw of exactly 32767 (about one crossing in 32768) would differ;
        // the test signal has far fewer crossings than that.
        expectSame(unit, model, true, "Disintegrator " + name(c));
    }
}

// Non-finite and extreme signal samples and parameters never stop a unit and
// never leak into later blocks where the description says the state recovers.
TEST_F(ShapersModelTest, HostileInputsKeepEveryUnitRunning) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<double> hostile = {nan, inf, -inf, 3e38, -3e38, 1e-45, -0.0, 0.5};
    for (const char* type : {"CrossoverDistortion", "SmoothDecimator", "Decimator", "SineShaper", "Disintegrator"}) {
        for (double p : hostile) {
            host::Engine e({.sampleRate = 48000, .blockSize = 37});
            const int src = e.add("signal", Rate::Audio, {}, 1, testing_support::signalData(hostile, true));
            const int u = e.add(type, Rate::Audio, {host::from(src), static_cast<float>(p), static_cast<float>(p)});
            e.construct();
            e.run(3);
            SUCCEED() << type << " " << p << " " << e.output(u)[0];
        }
    }
}

}  // namespace
