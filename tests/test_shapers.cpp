// The shapers library: dead-zone distortion, smooth and plain decimation,
// sine shaping and random half-cycle scaling. One model per unit, compared
// sample for sample over block sizes 1, 37 and 64, two sample rates,
// parameters changing between blocks at audio and control rate, and the unit
// itself at control rate; worked values and properties beside them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "tests/model_feed.h"
#include "tests/support.h"

using namespace testing_support;
using model_feed::Feed;
using model_feed::In;
using model_feed::RunSetup;
using host::from;
using host::Rate;

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

struct ShapersTest : ::testing::Test {
    void SetUp() override { plugin("shapers"); }
};

// Runs `type` on an audio signal with per-block control parameters; returns
// the priming sample followed by every block's samples.
std::vector<float> shape(const std::string& type, const std::vector<double>& x,
                         const std::vector<std::vector<double>>& paramsPerBlock, int block, int blocks,
                         double rate = 48000) {
    host::Engine e({.sampleRate = rate, .blockSize = block});
    std::vector<host::Input> inputs{signal(e, x)};
    // A short parameter list holds its last value for the rest of the run.
    for (auto p : paramsPerBlock) {
        p.resize(static_cast<size_t>(std::max(blocks, 1)), p.back());
        inputs.push_back(signal(e, p, Rate::Control));
    }
    int id = e.add(type, Rate::Audio, inputs);
    return firstSampleAndBlocks(e, id, blocks);
}

// ---- models ---------------------------------------------------------------------
// Each model runs one calc call over n samples with inputs read through `in`
// (input 0 per sample, parameters from their first sample).

struct CrossoverModel {
    float amplitude, smoothing, reciprocal;
    double slope;
    CrossoverModel(float A, float S, double slopeFactor)
        : amplitude(A), smoothing(S), reciprocal(1.0f / std::fabs(S * A)), slope(slopeFactor) {}
    void calc(int n, const In& in, float* out) {
        const float A = in(1, 0), S = in(2, 0);
        float a = amplitude, s = smoothing, k = reciprocal, da = 0, ds = 0, dk = 0;
        auto changed = [&] { return !(A == a) || !(S == s); };
        if (changed()) {
            const float K = static_cast<float>(1.0 / static_cast<double>(std::fabs(A * S)));
            dk = static_cast<float>(static_cast<double>(K - k) * slope);
            da = static_cast<float>(static_cast<double>(A - a) * slope);
            ds = static_cast<float>(static_cast<double>(S - s) * slope);
            reciprocal = K, amplitude = A, smoothing = S;
        }
        for (int i = 0; i < n; ++i) {
            const float x = in(0, i);
            const float d = std::fabs(x) - a;
            const float y = d < 0 ? d * ((d * k + 1.0f) * s) : d;
            out[i] = x < 0 ? -y : y;
            if (changed()) k += dk, a += da, s += ds;
        }
    }
};

struct SmoothDecimatorModel {
    float rate;  // the unit's sample rate as a float
    float phase = 0, history[8] = {};  // the ring starts cleared
    int newest = 0;
    void calc(int n, const In& in, float* out) {
        float inc = in(1, 0) / rate;
        inc = static_cast<float>(static_cast<double>(std::fabs(inc - 0.0f) + 0.0f + 1.0f - std::fabs(inc - 1.0f)) * 0.5);
        const float m = in(2, 0);
        for (int i = 0; i < n; ++i) {
            phase += inc;
            if (phase >= 1.0f) {
                phase += -1.0f;
                newest = (newest + 1) & 7;
                history[newest] = in(0, i);
            }
            const float y3 = history[newest], y2 = history[(newest - 1) & 7], y1 = history[(newest - 2) & 7],
                        y0 = history[(newest - 3) & 7], t = phase;
            const float t1 = ((y0 + y0) + y2 * 4.0f - y1 * 5.0f) - y3;
            const float t2 = ((y1 - y2) * 3.0f - y0) + y3;
            const float p = (t1 + t2 * t) * t + (y2 - y0);
            const float v = p * (t * 0.5f) + y1;
            out[i] = (v - y0) * m + y0;
        }
    }
};

struct DecimatorModel {
    float wholeRate;  // the unit's sample rate truncated to a whole number
    float phase = 0, held = 0;
    void calc(int n, const In& in, float* out) {
        const float b = in(2, 0);
        float step = 0, inverse = 1;
        if (!(b >= 31 || b < 1)) {
            step = std::pow(0.5f, b - 0.999f);
            inverse = 1.0f / step;
        }
        const float r = in(1, 0);
        const float inc = r >= wholeRate ? 1.0f : r / wholeRate;
        for (int i = 0; i < n; ++i) {
            phase += inc;
            if (phase >= 1.0f) {
                phase += -1.0f;
                const float x = in(0, i);
                const double g = x < 0 ? -1.0 : 1.0;
                const double t = (static_cast<double>(step) * g * 0.5 + x) * static_cast<double>(inverse);
                const double f = t - std::trunc(t);
                held = x - static_cast<float>(f * static_cast<double>(step));
            }
            out[i] = held;
        }
    }
};

void sineShaperModel(int n, const In& in, float* out) {
    const float L = in(1, 0);
    const float q = 1 / L;
    for (int i = 0; i < n; ++i) out[i] = std::sin(q * in(0, i)) * L;
}

// With probability 1 the draw matters only when it is the maximum 32767, so
// the output is fixed: x until the first strict sign change, then x times the
// multiplier read once per block.
struct CertainDisintegratorModel {
    float previous = 0;
    bool active = false;
    void calc(int n, const In& in, float* out) {
        const float M = in(2, 0);
        for (int i = 0; i < n; ++i) {
            const float v = in(0, i);
            if ((previous > 0 && v < 0) || (previous < 0 && v > 0)) active = true;
            previous = v;
            out[i] = active ? v * M : v;
        }
    }
};

// ---- the cases the models run over -----------------------------------------------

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
Feed signalFeed(const Case& c, const std::vector<double>& x) {
    return c.unitRate == Rate::Audio ? Feed::audio(x) : Feed::control(x);
}

template <class Model>
model_feed::Result runModel(const RunSetup& s, const std::vector<Feed>& feeds, Model& m) {
    return model_feed::runModel(s, feeds, true, [&](int n, const In& in, float* out) { m.calc(n, in, out); });
}

}  // namespace

// ---- CrossoverDistortion --------------------------------------------------

TEST_F(ShapersTest, CrossoverDistortionMatchesModel) {
    // Amplitude and smoothing stay, change together, change alone, then stay.
    const std::vector<double> amp = {0.3, 0.3, 0.5, 0.5, 0.5, 0.1, 0.1, 0.1};
    const std::vector<double> smo = {1.0, 1.0, 0.7, 0.7, 2.0, 2.0, 2.0, 2.0};
    for (const Case& c : kCases) {
        const RunSetup s = setupOf(c, static_cast<int>(amp.size()));
        const std::vector<Feed> feeds = {signalFeed(c, model_feed::tone(s.block * s.blocks + 1, 220, 1730, c.sampleRate)),
                                         param(c, amp), param(c, smo)};
        CrossoverModel m(feeds[1].at(-1, 0, s.block), feeds[2].at(-1, 0, s.block), s.slopeFactor());
        model_feed::expectSame(model_feed::runUnit("CrossoverDistortion", s, feeds), runModel(s, feeds, m), true,
                               "CrossoverDistortion " + name(c));
    }
}

TEST_F(ShapersTest, CrossoverRampsAcrossOneBlockThenRunsFlat) {
    // Amplitude and smoothing change after block 0 and again (only smoothing) after block 2.
    const int block = 16;
    const RunSetup s{48000, block, 4, Rate::Audio};
    const auto x = noise(block * 4, 7, 0.9);
    const std::vector<Feed> feeds = {Feed::audio(x), Feed::control({0.3, 0.6, 0.6, 0.6}),
                                     Feed::control({1.0, 0.5, 0.5, 2.0})};
    const auto got = model_feed::runUnit("CrossoverDistortion", s, feeds);
    CrossoverModel m(0.3f, 1.0f, 1.0 / block);
    model_feed::expectSame(got, runModel(s, feeds, m), true, "ramp");

    // Block 2 runs flat at the new values: the plain dead-zone map.
    auto deadZone = [](float xi, float a, float k, float sm) {
        const float d = std::fabs(xi) - a;
        const float y = d < 0 ? d * ((d * k + 1.0f) * sm) : d;
        return xi < 0 ? -y : y;
    };
    const float k = static_cast<float>(1.0 / static_cast<double>(0.6f * 0.5f));
    for (int i = 0; i < block; ++i) {
        const float xi = static_cast<float>(x[2 * block + i]);
        EXPECT_EQ(bits(got.out[2 * block + i]), bits(deadZone(xi, 0.6f, k, 0.5f))) << i;
    }
    // The first sample of the ramp block still uses the old values.
    const float x0 = static_cast<float>(x[block]);
    EXPECT_EQ(bits(got.out[block]), bits(deadZone(x0, 0.3f, 1.0f / 0.3f, 1.0f)));
}

TEST_F(ShapersTest, CrossoverKneeAndPassThrough) {
    struct Case {
        float amp, smooth, x, want;
    } cases[] = {
        {0.0f, 1.0f, 0.37f, 0.37f},     // zero amplitude: identity
        {0.0f, 1.0f, -0.37f, -0.37f},
        {0.5f, 1.0f, 0.75f, 0.25f},     // outside the zone: shifted toward zero
        {0.5f, 1.0f, -0.75f, -0.25f},
        {0.5f, 1.0f, 0.0f, 0.0f},       // the knee meets zero at zero
        {0.5f, 1.0f, 0.5f, 0.0f},       // and joins the line at the edge
        {0.5f, 1.0f, 0.25f, -0.125f},   // d = -0.25: -0.25 (-0.5 + 1) = -0.125
    };
    for (const auto& c : cases) {
        auto got = shape("CrossoverDistortion", {c.x}, {{c.amp}, {c.smooth}}, 1, 0);
        EXPECT_FLOAT_EQ(got[0], c.want) << c.amp << " " << c.x;
    }
}

TEST_F(ShapersTest, CrossoverRecoversFromNanParameterBlock) {
    // A NaN amplitude poisons the block it arrives in; the next valid target
    // replaces the stored state at once, and the block after runs clean.
    const int block = 8;
    const RunSetup s{48000, block, 4, Rate::Audio};
    const std::vector<Feed> feeds = {Feed::audio(noise(block * 4, 7, 0.9)), Feed::control({0.2, kNaN, 0.4, 0.4}),
                                     Feed::control({1.0, 1.0, 1.0, 1.0})};
    const auto got = model_feed::runUnit("CrossoverDistortion", s, feeds);
    CrossoverModel m(0.2f, 1.0f, 1.0 / block);
    model_feed::expectSame(got, runModel(s, feeds, m), true, "NaN block");
    for (int i = 3 * block; i < 4 * block; ++i) EXPECT_FALSE(std::isnan(got.out[i])) << i;
}

// ---- SmoothDecimator --------------------------------------------------------

TEST_F(ShapersTest, SmoothDecimatorMatchesModel) {
    // Capture rates below, at and above the unit's rate, a negative one, and
    // smoothing from stepped to beyond full.
    const std::vector<double> rate = {3000, 3000, 11025, 60000, 700, -50, 700, 20000};
    const std::vector<double> smo = {1.0, 0.0, 0.5, 1.0, 1.0, 1.0, 1.3, 0.25};
    for (const Case& c : kCases) {
        const RunSetup s = setupOf(c, static_cast<int>(rate.size()));
        const std::vector<Feed> feeds = {signalFeed(c, model_feed::tone(s.block * s.blocks + 1, 440, 3100, c.sampleRate)),
                                         param(c, rate), param(c, smo)};
        SmoothDecimatorModel m{static_cast<float>(s.unitSampleRate())};
        model_feed::expectSame(model_feed::runUnit("SmoothDecimator", s, feeds), runModel(s, feeds, m), true,
                               "SmoothDecimator " + name(c));
    }
}

TEST_F(ShapersTest, SmoothDecimatorSteppedAndFrozen) {
    const int block = 16;
    auto x = noise(block * 2, 7, 0.9);
    auto in = seenBySignalConsumer(x, block * 2);
    // Rate at or above the sample rate captures every sample; with smoothing 0
    // the output is the capture three behind the newest.
    for (double rate : {48000.0, 96000.0}) {
        auto got = shape("SmoothDecimator", x, {{rate}, {0.0}}, block, 2);
        for (size_t i = 3; i < got.size(); ++i) EXPECT_EQ(bits(got[i]), bits(in[i - 3])) << i;
        EXPECT_EQ(got[0], 0.0f);  // the ring starts cleared
    }
    // Rate 0 or negative: nothing is captured and the output stays put (silent ring).
    for (double rate : {0.0, -500.0}) {
        auto got = shape("SmoothDecimator", x, {{rate}, {1.0}}, block, 2);
        for (float v : got) EXPECT_EQ(v, 0.0f);
    }
}

TEST_F(ShapersTest, SmoothDecimatorAllocationFailureIsSilentAndRingIsReleased) {
    host::Engine e({.blockSize = 8});
    int id = e.add("SmoothDecimator", Rate::Audio, {signal(e, {0.5}, Rate::Audio, true), 48000.0f, 1.0f});
    e.pool().failCall(static_cast<long>(e.pool().calls()));
    auto out = e.render(id, 3);
    for (float v : out) EXPECT_EQ(v, 0.0f);
    e.destroy();
    EXPECT_EQ(e.pool().liveBlocks(), 0u);

    host::Engine ok({.blockSize = 8});
    int id2 = ok.add("SmoothDecimator", Rate::Audio, {signal(ok, {0.5}, Rate::Audio, true), 48000.0f, 1.0f});
    auto out2 = ok.render(id2, 3);
    EXPECT_EQ(out2.back(), 0.5f);
    EXPECT_GT(ok.pool().liveBlocks(), 0u);
    ok.destroy();
    EXPECT_EQ(ok.pool().liveBlocks(), 0u);
}

// ---- Decimator --------------------------------------------------------------

TEST_F(ShapersTest, DecimatorMatchesModel) {
    // Bit depths inside and outside [1, 31), fractional ones; rates at and
    // above the whole-number unit rate.
    const std::vector<double> rate = {8000, 8000, 44100, 48000, 1234.5, 100000, 0, 5000};
    const std::vector<double> depth = {8, 3.5, 1, 31, 0.5, 12, 4, 30.99};
    for (const Case& c : kCases) {
        const RunSetup s = setupOf(c, static_cast<int>(rate.size()));
        const std::vector<Feed> feeds = {
            signalFeed(c, model_feed::tone(s.block * s.blocks + 1, 330, 2500, c.sampleRate, 0.95)), param(c, rate),
            param(c, depth)};
        DecimatorModel m{static_cast<float>(static_cast<int>(static_cast<float>(s.unitSampleRate())))};
        model_feed::expectSame(model_feed::runUnit("Decimator", s, feeds), runModel(s, feeds, m), true,
                               "Decimator " + name(c));
    }
}

TEST_F(ShapersTest, DecimatorOneBitWorkedValues) {
    // Bit depth 1: step 0.5^0.001; 0.1 lands on the negative half step, -0.1 on the positive.
    auto got = shape("Decimator", {0.1, 0.1, -0.1}, {{48000}, {1}}, 3, 1);
    EXPECT_NEAR(got[0], -0.49965f, 1e-4);
    EXPECT_NEAR(got[2], -0.49965f, 1e-4);
    EXPECT_NEAR(got[3], 0.49965f, 1e-4);
    EXPECT_EQ(got[2], -got[3]);
    const float step = std::pow(0.5f, 1.0f - 0.999f);
    EXPECT_NEAR(step, 0.99931f, 1e-5);
}

TEST_F(ShapersTest, DecimatorHoldsEachCaptureUntilTheNext) {
    // 12000 Hz at 48000: each capture is held for four samples (captures at
    // the 4th, 8th, ... sample counting the priming one).
    auto got = shape("Decimator", noise(128, 7, 1.3), {{12000}, {8}}, 32, 4);
    EXPECT_EQ(got[3], got[4]);
    EXPECT_EQ(got[4], got[6]);
    EXPECT_NE(got[6], got[7]);
}

TEST_F(ShapersTest, DecimatorWithoutQuantisationHoldsSamplesExactly) {
    auto x = noise(48, 7, 0.9);
    auto in = seenBySignalConsumer(x, 48);
    for (double depth : {31.0, 40.0, 0.5, -3.0}) {
        auto got = shape("Decimator", x, {{48000}, {depth}}, 16, 3);
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(bits(got[i]), bits(in[i])) << depth << " " << i;
    }
    // An infinite sample is held as itself, not turned into NaN.
    auto got = shape("Decimator", {kInf, -kInf}, {{48000}, {0}}, 2, 1);
    EXPECT_EQ(got[1], kInf);
    EXPECT_EQ(got[2], -kInf);
}

// ---- SineShaper ---------------------------------------------------------------

TEST_F(ShapersTest, SineShaperMatchesModel) {
    const std::vector<double> limit = {1.0, 0.25, 0.25, 3.0, -0.5, 0.01, 1.0, 0.7};
    for (const Case& c : kCases) {
        const RunSetup s = setupOf(c, static_cast<int>(limit.size()));
        const std::vector<Feed> feeds = {signalFeed(c, model_feed::tone(s.block * s.blocks + 1, 150, 900, c.sampleRate, 2.0)),
                                         param(c, limit)};
        model_feed::expectSame(model_feed::runUnit("SineShaper", s, feeds),
                               model_feed::runModel(s, feeds, true, sineShaperModel), true, "SineShaper " + name(c));
    }
    // Small input against a large limit: nearly the identity.
    auto small = shape("SineShaper", {0.001, -0.002}, {{10}}, 2, 1);
    EXPECT_NEAR(small[1], 0.001f, 1e-8);
    EXPECT_NEAR(small[2], -0.002f, 1e-8);
}

// ---- Disintegrator ------------------------------------------------------------

namespace {

// A square-ish signal with a sign change every `half` samples.
std::vector<double> alternating(int halves, int half, double amp = 0.5) {
    std::vector<double> v;
    for (int h = 0; h < halves; ++h)
        for (int i = 0; i < half; ++i) v.push_back(h % 2 ? -amp : amp);
    return v;
}

// Share of half-cycles scaled by -1 over a run.
double scaledShare(const std::vector<float>& got, const std::vector<float>& in) {
    int scaled = 0, total = 0;
    for (size_t i = 1; i < got.size(); ++i) {
        if (in[i] == 0) continue;
        ++total;
        if (got[i] == -in[i]) ++scaled;
    }
    return static_cast<double>(scaled) / total;
}

}  // namespace

TEST_F(ShapersTest, DisintegratorProbabilityEndpoints) {
    const int block = 64, blocks = 20;
    auto x = alternating(block * blocks / 4, 4);
    auto in = seenBySignalConsumer(x, block * blocks);
    auto never = shape("Disintegrator", x, {{0.0}, {-1.0}}, block, blocks);
    for (size_t i = 0; i < never.size(); ++i) EXPECT_EQ(never[i], in[i]) << i;
    // Probability 1: everything after the first crossing is scaled (a draw of
    // exactly 32767 would spare one half-cycle; about 1 in 32768).
    auto always = shape("Disintegrator", x, {{1.0}, {-1.0}}, block, blocks);
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(always[i], in[i]) << i;  // before the first crossing
    EXPECT_GT(scaledShare(always, in), 0.99);
}

TEST_F(ShapersTest, DisintegratorDrawsOnlyAtStrictSignChanges) {
    // Touching zero, or passing through an exact 0, is no crossing: with
    // probability 1 the signal still passes unchanged.
    std::vector<double> x;
    for (int i = 0; i < 40; ++i) {
        x.push_back(0.5);
        x.push_back(0.0);
        x.push_back(i % 2 ? 0.3 : -0.3);
        x.push_back(0.0);
    }
    // Each sign change in x goes through 0, or x only touches zero.
    auto got = shape("Disintegrator", x, {{1.0}, {3.0}}, 16, 10);
    auto in = seenBySignalConsumer(x, 160);
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], in[i]) << i;
}

TEST_F(ShapersTest, DisintegratorDrawIsUniform) {
    // The share of scaled half-cycles follows the probability.
    const int block = 64, blocks = 400;
    auto x = alternating(block * blocks / 2, 2);
    auto in = seenBySignalConsumer(x, block * blocks);
    for (double p : {0.25, 0.5, 0.9}) {
        auto got = shape("Disintegrator", x, {{p}, {-1.0}}, block, blocks);
        EXPECT_NEAR(scaledShare(got, in), p, 0.03) << p;
    }
}

TEST_F(ShapersTest, DisintegratorRepeatsForTheSameSeedAndLeavesTheGraphStateAlone) {
    auto x = alternating(200, 3);
    auto a = shape("Disintegrator", x, {{0.5}, {0.25}}, 32, 10);
    auto b = shape("Disintegrator", x, {{0.5}, {0.25}}, 32, 10);
    EXPECT_EQ(a, b);
    host::Engine e({.blockSize = 16});
    int s = e.add("signal", Rate::Audio, {}, 1, signalData(x));
    e.add("Disintegrator", Rate::Audio, {from(s), 0.5f, 0.25f});
    const RandomState before = e.graph().randomState;
    e.run(4);
    EXPECT_EQ(e.graph().randomState.s1, before.s1);
    EXPECT_EQ(e.graph().randomState.s2, before.s2);
    EXPECT_EQ(e.graph().randomState.s3, before.s3);
}

TEST_F(ShapersTest, DisintegratorCertainScalingMatchesModel) {
    const std::vector<double> mult = {-1.0, 0.5, 0.5, 2.0, 0.0, -0.25};
    for (const Case& c : kCases) {
        const RunSetup s = setupOf(c, static_cast<int>(mult.size()));
        std::vector<double> x = model_feed::tone(s.block * s.blocks + 1, 700, 1300, c.sampleRate);
        for (size_t i = 0; i < x.size(); i += 11) x[i] = 0.0;  // zeros interrupt some crossings
        const std::vector<Feed> feeds = {signalFeed(c, x), Feed::k(1.0f), param(c, mult)};
        CertainDisintegratorModel m;
        // A draw of exactly 32767 (about one crossing in 32768) would differ;
        // the test signal has far fewer crossings than that.
        model_feed::expectSame(model_feed::runUnit("Disintegrator", s, feeds), runModel(s, feeds, m), true,
                               "Disintegrator " + name(c));
    }
}

// ---- hostile input -----------------------------------------------------------------

TEST_F(ShapersTest, HostileParametersAndSamplesNeitherCrashNorStopTheUnit) {
    const std::vector<float> values = {kNaN, kInf, -kInf, 0.0f, -1.0f, 1e30f, 1e-40f};
    const std::vector<std::pair<std::string, int>> types = {
        {"CrossoverDistortion", 2}, {"SmoothDecimator", 2}, {"Decimator", 2}, {"SineShaper", 1}, {"Disintegrator", 2}};
    for (const auto& [type, params] : types)
        for (float v : values)
            for (int k = 1; k <= params; ++k) {
                host::Engine e({.blockSize = 16});
                std::vector<host::Input> inputs{signal(e, noise(64, 7, 0.9)), 0.5f, 0.5f};
                inputs.resize(static_cast<size_t>(params) + 1, 0.5f);
                inputs[k] = v;
                e.add(type, Rate::Audio, inputs);
                e.run(4);
                e.destroy();
                EXPECT_EQ(e.pool().liveBlocks(), 0u) << type;
            }
    // Non-finite and extreme signal samples, with the same value on both parameters.
    const std::vector<double> hostile = {kNaN, kInf, -kInf, 3e38, -3e38, 1e-45, -0.0, 0.5};
    for (const auto& [type, params] : types)
        for (double p : hostile) {
            host::Engine e({.sampleRate = 48000, .blockSize = 37});
            e.add(type, Rate::Audio, {signal(e, hostile, Rate::Audio, true), static_cast<float>(p), static_cast<float>(p)});
            e.run(3);
            e.destroy();
            EXPECT_EQ(e.pool().liveBlocks(), 0u) << type << " " << p;
        }
    // Zero limit and zero amplitude x smoothing: infinite coefficients follow IEEE rules.
    auto sine = shape("SineShaper", {0.0, 0.5}, {{0.0}}, 2, 1);
    EXPECT_TRUE(std::isnan(sine[1]));  // sin(inf x 0) x 0
}
