// The resonator library: ComplexRes in its four rate variants against one
// sample-by-sample model (block sizes 1 to 64, the unit at control rate), the
// midpoint block on a parameter change, resonance, and the end-of-block guard.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "tests/model_feed.h"
#include "tests/support.h"

using namespace testing_support;
using host::from;
using host::Rate;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
const double kTwoPi = std::acos(-1.0) * 2;

struct ResonatorTest : ::testing::Test {
    void SetUp() override { plugin("resonator"); }
};

// A decay time of 0 (or one whose radius underflows) gives radius and scale 0.
double radiusOf(double d, double sr) { return d == 0 ? 0.0 : std::exp(-1 / (d * sr)); }
double scaleOf(double r) { return r == 0 ? 0.0 : (1 - r * r) / r; }
double guard(double v) { return (std::fabs(v) > 1e-15 && std::fabs(v) < 1e15) ? v : 0.0; }

// The resonator written out from its description: per-sample values where the
// parameter is audio rate, block values with the midpoint rule otherwise.
// Inputs: 0 signal, 1 frequency, 2 decay time.
struct Model {
    double sr;
    bool audioFreq = false, audioDecay = false;
    double storedF, storedD, radius, scale, angle, pRe, pIm, re = 0, im = 0;

    Model(double rate, float f0, float d0) : sr(rate) {
        storedD = d0;
        radius = radiusOf(storedD, sr);
        storedF = f0;
        scale = scaleOf(radius);
        angle = (storedF * kTwoPi) / sr;
        pRe = std::cos(angle) * radius;
        pIm = std::sin(angle) * radius;
    }
    float step(double x, double c, double s, double g) {
        double nr = ((c * re) - (s * im)) + x;
        double ni = (im * c) + (s * re);
        re = nr, im = ni;
        return static_cast<float>(ni * g);
    }
    void calc(int n, const model_feed::In& in, float* out) {
        double blockR = radius, blockG = scale, blockAngle = angle;
        bool changed = false;
        const float d0 = in(2, 0), f0 = in(1, 0);
        if (!audioDecay && !(static_cast<double>(d0) == storedD)) {
            blockR = radiusOf((d0 + storedD) * 0.5, sr);
            blockG = scaleOf(blockR);
            storedD = d0;
            radius = radiusOf(storedD, sr);
            scale = scaleOf(radius);
            changed = true;
        }
        if (!audioFreq && !(static_cast<double>(f0) == storedF)) {
            blockAngle = (((f0 + storedF) * 0.5) * kTwoPi) / sr;
            storedF = f0;
            angle = (storedF * kTwoPi) / sr;
            changed = true;
        }
        double c = pRe, s = pIm;
        if (!audioFreq && !audioDecay && changed) {
            c = std::cos(blockAngle) * blockR;
            s = std::sin(blockAngle) * blockR;
            pRe = std::cos(angle) * radius;
            pIm = std::sin(angle) * radius;
        }
        for (int i = 0; i < n; ++i) {
            double r = blockR, g = blockG, w = blockAngle;
            if (audioDecay) r = radiusOf(in(2, i), sr), g = scaleOf(r);
            if (audioFreq) w = (in(1, i) / sr) * kTwoPi;
            if (audioFreq || audioDecay) c = std::cos(w) * r, s = std::sin(w) * r;
            out[i] = step(in(0, i), c, s, g);
        }
        re = guard(re);
        im = guard(im);
    }
};

// Unit and model on the same feeds; the constructor's one-sample call runs
// the control-rate variant, later calls the one the wires pick.
void expectMatchesModel(const model_feed::RunSetup& s, const std::vector<model_feed::Feed>& feeds, bool af, bool ad,
                        const std::string& what) {
    Model m(s.unitSampleRate(), feeds[1].at(-1, 0, s.block), feeds[2].at(-1, 0, s.block));
    auto calc = [&](int n, const model_feed::In& in, float* out) {
        m.calc(n, in, out);
        m.audioFreq = af, m.audioDecay = ad;
    };
    model_feed::expectSame(model_feed::runUnit("ComplexRes", s, feeds), model_feed::runModel(s, feeds, true, calc),
                           true, what);
}

struct Rendered {
    std::vector<float> constructed;  // first output after construction
    std::vector<float> out;          // every sample of the blocks run
};

// Runs ComplexRes with per-sample (audio) or per-block (control) parameter
// sources holding `f` and `d`, which give one value per sample either way.
Rendered run(const std::vector<double>& x, const std::vector<double>& f, const std::vector<double>& d, bool af, bool ad,
        int block, int blocks, double sr = 44100) {
    host::Engine e({.sampleRate = sr, .blockSize = block});
    auto perBlock = [&](const std::vector<double>& v) {
        std::vector<double> b;
        for (size_t i = 0; i < v.size(); i += block) b.push_back(v[i]);
        return b;
    };
    int xs = e.add("signal", Rate::Audio, {}, 1, signalData(x));
    int fs = af ? e.add("signal", Rate::Audio, {}, 1, signalData(f))
                : e.add("signal", Rate::Control, {}, 1, signalData(perBlock(f)));
    int ds = ad ? e.add("signal", Rate::Audio, {}, 1, signalData(d))
                : e.add("signal", Rate::Control, {}, 1, signalData(perBlock(d)));
    int r = e.add("ComplexRes", Rate::Audio, {from(xs), from(fs), from(ds)});
    e.construct();
    Rendered out;
    out.constructed.push_back(e.output(r)[0]);
    out.out = e.render(r, blocks);
    return out;
}

// A parameter that holds for a while, then jumps, then glides.
std::vector<double> schedule(int n, double a, double b, double c) {
    std::vector<double> v(n);
    for (int i = 0; i < n; ++i)
        v[i] = static_cast<float>(i < n / 3 ? a : i < 2 * n / 3 ? b : b + (c - b) * (i - 2 * n / 3) / (n / 3.0));
    return v;
}

// Frequency and decay given per sample, fed at audio rate or as their value at
// each block start at control rate.
model_feed::Feed paramFeed(const std::vector<double>& v, bool audio, int block) {
    if (audio) return model_feed::Feed::audio(v);
    std::vector<double> b;
    for (size_t i = 0; i < v.size(); i += static_cast<size_t>(block)) b.push_back(v[i]);
    return model_feed::Feed::control(b);
}

}  // namespace

TEST_F(ResonatorTest, EveryVariantMatchesModel) {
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
    const std::vector<double> decay = {0.1, 0.1, 0.1, 0.02, 1.0, -0.005, -0.005, 0.05, 0.05, 0.05};
    for (const Case& c : cases) {
        model_feed::RunSetup s;
        s.sampleRate = c.sampleRate;
        s.block = c.block;
        s.blocks = static_cast<int>(freq.size());
        s.unitRate = c.unitRate;
        const size_t len = static_cast<size_t>(s.block) * s.blocks + 1;
        auto param = [&](const std::vector<double>& v, Rate r, double wiggle) {
            if (r == Rate::Scalar) return model_feed::Feed::k(static_cast<float>(v[0]));
            if (r == Rate::Control) return model_feed::Feed::control(v);
            std::vector<double> d;
            for (size_t i = 0; i < len; ++i) d.push_back(v[std::min(i / s.block, v.size() - 1)] * (1 + wiggle * std::sin(i * 0.05)));
            return model_feed::Feed::audio(d);
        };
        auto x = model_feed::tone(len, 1000, 1510, c.sampleRate, 0.5);
        const std::vector<model_feed::Feed> feeds = {
            c.unitRate == Rate::Audio ? model_feed::Feed::audio(x) : model_feed::Feed::control(x),
                                         param(freq, c.freqRate, 0.01), param(decay, c.decayRate, 0.2)};
        const bool af = c.freqRate == Rate::Audio, ad = c.decayRate == Rate::Audio;
        expectMatchesModel(s, feeds, af, ad,
                           "rate " + std::to_string(c.sampleRate) + " block " + std::to_string(c.block) + " unit " +
                       host::rateName(c.unitRate) + " freq " + host::rateName(c.freqRate) + " decay " +
                       host::rateName(c.decayRate));
    }
}


TEST_F(ResonatorTest, HeldJumpingAndGlidingParametersMatchModel) {
    const int n = 64 * 41;
    auto x = noise(n, 21);
    auto f = schedule(n, 1000, 2500, 300);
    auto d = schedule(n, 0.1, 0.02, 1.5);
    auto compare = [&](bool af, bool ad, int block, int blocks) {
        const model_feed::RunSetup s{44100, block, blocks, Rate::Audio};
        const std::string what = std::string(af ? "audio" : "control") + " freq, " + (ad ? "audio" : "control") +
                                 " decay, block " + std::to_string(block);
        expectMatchesModel(s, {model_feed::Feed::audio(x), paramFeed(f, af, block), paramFeed(d, ad, block)}, af, ad,
                           what);
    };
    for (bool af : {false, true})
        for (bool ad : {false, true}) compare(af, ad, 64, 30);
    // Odd block lengths exercise the remainder of the unrolled loop.
    for (int bs : {1, 3, 7}) compare(false, false, bs, 40);
}

TEST_F(ResonatorTest, SettlesToInputAmplitudeAtResonance) {
    const double sr = 44100;
    EXPECT_NEAR(std::exp(-1 / (0.1 * sr)), 0.99977, 1e-5);
    EXPECT_NEAR(scaleOf(std::exp(-1 / (0.1 * sr))), 0.000454, 1e-6);
    const int blocks = 44100 / 64;
    std::vector<double> x(64 * (blocks + 1));
    for (size_t i = 0; i < x.size(); ++i) x[i] = std::sin(kTwoPi * 1000 * i / sr);
    for (bool af : {false, true})
        for (bool ad : {false, true}) {
            auto y = run(x, std::vector<double>(x.size(), 1000), std::vector<double>(x.size(), 0.1), af, ad, 64,
                         blocks)
                         .out;
            float peak = 0;
            for (size_t i = y.size() - 2000; i < y.size(); ++i) peak = std::max(peak, std::fabs(y[i]));
            EXPECT_NEAR(peak, 1.0f, 0.01f) << af << ad;
        }
}

TEST_F(ResonatorTest, DecayChangeRingsWithTheMidpointForOneBlock) {
    // An impulse rings at 1 s decay; in block 3 the decay drops to 0.01 s.
    // The ratio of successive state magnitudes shows the radius in use.
    const int block = 64, n = block * 7;
    std::vector<double> x(n, 0.0);
    x[5] = 1.0;
    std::vector<double> d(n, 1.0);
    for (int i = 3 * block; i < n; ++i) d[i] = 0.01;
    // At a quarter of the rate every other sample carries the full magnitude.
    Rendered got = run(x, std::vector<double>(n, 44100 / 4.0), d, false, false, block, 6);
    auto ratio = [&](int i) { return std::fabs(got.out[i + 2] / got.out[i]); };
    const double sr = 44100, midpoint = (static_cast<float>(0.01) + 1.0) * 0.5;
    const double rOld = std::exp(-1 / (1.0 * sr)), rMid = std::exp(-1 / (midpoint * sr)),
                 rNew = std::exp(-1 / (static_cast<double>(static_cast<float>(0.01)) * sr));
    EXPECT_NEAR(midpoint, 0.505, 1e-8);
    const int b2 = 2 * block + 12, b3 = 3 * block + 12, b4 = 4 * block + 12;
    EXPECT_NEAR(ratio(b2), rOld * rOld, 1e-6);
    EXPECT_NEAR(ratio(b3), rMid * rMid, 1e-6);
    EXPECT_NEAR(ratio(b4), rNew * rNew, 1e-6);
}

TEST_F(ResonatorTest, ControlFrequencyWithAudioDecayResonatesFromTheFirstBlock) {
    const double sr = 44100;
    std::vector<double> x(64 * 2, 0.0);
    x[0] = 1.0;  // the constructor's sample; block 0 replays it
    Rendered got = run(x, std::vector<double>(x.size(), 2000), std::vector<double>(x.size(), 0.5), false, true, 64, 1);
    // Two impulses (the constructor's sample and sample 0 of block 0): output
    // i is g Im(p^(i+1) + p^i) with the constructor's angle.
    const double r = std::exp(-1 / (static_cast<double>(0.5f) * sr)), w = (2000 * kTwoPi) / sr, g = (1 - r * r) / r;
    for (int i = 0; i < 64; ++i)
        EXPECT_NEAR(got.out[i], g * (std::pow(r, i + 1) * std::sin((i + 1) * w) + std::pow(r, i) * std::sin(i * w)),
                    1e-7)
            << i;
}

TEST_F(ResonatorTest, EndOfBlockGuardClearsHugeTinyAndNanState) {
    // Block 0 leaves a state out of range; block 1 then starts from zero, so
    // its output is that of a resonator at rest fed block 1 alone.
    const int block = 16;
    for (double kick : {1e16, -1e16, 1e-18, static_cast<double>(kNaN)}) {
        std::vector<double> x(block * 3, 0.0);
        x[block - 1] = kick;
        for (int i = block; i < block * 3; ++i) x[i] = (i % 5) * 0.1;
        Rendered got = run(x, std::vector<double>(x.size(), 3000), std::vector<double>(x.size(), 0.2), false, false,
                           block, 2);
        Model rest(44100, 3000, 0.2f);
        std::vector<float> want(block);
        rest.calc(block, [&](int k, int i) { return k == 0 ? static_cast<float>(x[block + i]) : k == 1 ? 3000.0f : 0.2f; },
                  want.data());
        for (int i = 0; i < block; ++i) ASSERT_EQ(bits(got.out[block + i]), bits(want[i])) << kick << " sample " << i;
    }
}

TEST_F(ResonatorTest, NegativeDecayGrowsUntilTheGuardClearsIt) {
    // Radius above 1: an undriven state grows until it passes 1e15, then the
    // guard clears it and the output returns to 0.
    const int block = 64, blocks = 800;
    std::vector<double> x(block * (blocks + 1), 0.0);
    x[3] = 1.0;
    Rendered got = run(x, std::vector<double>(x.size(), 100), std::vector<double>(x.size(), -0.0005), false, false, block,
                  blocks);
    float peak = 0;
    for (float v : got.out) {
        ASSERT_TRUE(std::isfinite(v));
        peak = std::max(peak, std::fabs(v));
    }
    EXPECT_GT(peak, 1e10f);
    EXPECT_EQ(got.out.back(), 0.0f);
}

TEST_F(ResonatorTest, ZeroDecayOutputsZero) {
    auto x = noise(64 * 5, 4);
    for (bool af : {false, true})
        for (bool ad : {false, true})
            for (double zero : {0.0, -0.0}) {
                Rendered got = run(x, std::vector<double>(x.size(), 500), std::vector<double>(x.size(), zero), af, ad, 64,
                              4);
                for (float v : got.out) ASSERT_EQ(v, 0.0f) << af << ad << zero;
                EXPECT_EQ(got.constructed[0], 0.0f);
            }
}
