// The shapers library: dead-zone distortion, smooth and plain decimation,
// sine shaping and random half-cycle scaling, checked sample for sample
// against straight models of each algorithm.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "tests/support.h"

using namespace testing_support;
using host::from;
using host::Rate;

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

struct ShapersTest : ::testing::Test {
    void SetUp() override { plugin("shapers"); }
};

// A deterministic noise-like test signal in [-amp, amp).
std::vector<double> wobble(int n, double amp = 0.9, unsigned seed = 7) {
    std::vector<double> v;
    Lcg g(seed);
    for (int i = 0; i < n; ++i) v.push_back(amp * g.bipolar());
    return v;
}

// Runs `type` on an audio signal with per-block control parameters; returns
// the priming sample followed by every block's samples.
std::vector<float> runUnit(const std::string& type, const std::vector<double>& x,
                           const std::vector<std::vector<double>>& paramsPerBlock, int block, int blocks,
                           double rate = 48000) {
    host::Engine e({.sampleRate = rate, .blockSize = block});
    std::vector<host::Input> inputs{from(e.add("signal", Rate::Audio, {}, 1, signalData(x)))};
    // A short parameter list holds its last value for the rest of the run.
    for (auto p : paramsPerBlock) {
        p.resize(static_cast<size_t>(std::max(blocks, 1)), p.back());
        inputs.push_back(from(e.add("signal", Rate::Control, {}, 1, signalData(p))));
    }
    int id = e.add(type, Rate::Audio, inputs);
    return firstSampleAndBlocks(e, id, blocks);
}

// ---- models -------------------------------------------------------------

struct CrossoverModel {
    float a, s, k;
    double slope;
    CrossoverModel(float A, float S, double slopeFactor)
        : a(A), s(S), k(1.0f / std::fabs(S * A)), slope(slopeFactor) {}
    std::vector<float> run(const float* x, int n, float A, float S) {
        float ra = a, rs = s, rk = k, da = 0, ds = 0, dk = 0;
        auto changed = [&] { return !(A == ra) || !(S == rs); };
        if (changed()) {
            float K = static_cast<float>(1.0 / static_cast<double>(std::fabs(A * S)));
            dk = static_cast<float>(static_cast<double>(K - rk) * slope);
            da = static_cast<float>(static_cast<double>(A - ra) * slope);
            ds = static_cast<float>(static_cast<double>(S - rs) * slope);
            k = K, a = A, s = S;
        }
        std::vector<float> out;
        for (int i = 0; i < n; ++i) {
            float d = std::fabs(x[i]) - ra;
            float y = d < 0 ? d * ((d * rk + 1.0f) * rs) : d;
            out.push_back(x[i] < 0 ? -y : y);
            if (changed()) rk += dk, ra += da, rs += ds;
        }
        return out;
    }
};

struct SmoothDecimatorModel {
    float phase = 0, h[8] = {};
    int w = 0;
    std::vector<float> run(const float* x, int n, float rate, float m, double sr) {
        float inc = rate / static_cast<float>(sr);
        inc = static_cast<float>(static_cast<double>(std::fabs(inc - 0.0f) + 0.0f + 1.0f - std::fabs(inc - 1.0f)) * 0.5);
        std::vector<float> out;
        for (int i = 0; i < n; ++i) {
            phase += inc;
            if (phase >= 1.0f) {
                phase += -1.0f;
                w = (w + 1) & 7;
                h[w] = x[i];
            }
            float y3 = h[w], y2 = h[(w - 1) & 7], y1 = h[(w - 2) & 7], y0 = h[(w - 3) & 7], t = phase;
            float t1 = ((y0 + y0) + y2 * 4.0f - y1 * 5.0f) - y3;
            float t2 = ((y1 - y2) * 3.0f - y0) + y3;
            float p = (t1 + t2 * t) * t + (y2 - y0);
            float v = p * (t * 0.5f) + y1;
            out.push_back((v - y0) * m + y0);
        }
        return out;
    }
};

struct DecimatorModel {
    float phase = 0, held = 0;
    std::vector<float> run(const float* x, int n, float rate, float b, double sr) {
        float Rf = static_cast<float>(static_cast<int>(static_cast<float>(sr)));
        float step = 0, inverse = 1;
        if (!(b >= 31 || b < 1)) {
            step = std::pow(0.5f, b - 0.999f);
            inverse = 1.0f / step;
        }
        float inc = rate >= Rf ? 1.0f : rate / Rf;
        std::vector<float> out;
        for (int i = 0; i < n; ++i) {
            phase += inc;
            if (phase >= 1.0f) {
                phase += -1.0f;
                double g = x[i] < 0 ? -1.0 : 1.0;
                double t = (static_cast<double>(step) * g * 0.5 + x[i]) * static_cast<double>(inverse);
                double f = t - std::trunc(t);
                held = x[i] - static_cast<float>(f * static_cast<double>(step));
            }
            out.push_back(held);
        }
        return out;
    }
};

}  // namespace

// ---- CrossoverDistortion --------------------------------------------------

TEST_F(ShapersTest, CrossoverRampsAcrossOneBlockThenRunsFlat) {
    const int block = 16, blocks = 4;
    auto x = wobble(block * blocks);
    // Amplitude and smoothing change after block 0 and again (only smoothing) after block 2.
    const std::vector<double> amp = {0.3, 0.6, 0.6, 0.6}, smo = {1.0, 0.5, 0.5, 2.0};
    auto got = runUnit("CrossoverDistortion", x, {amp, smo}, block, blocks);

    auto in = seenBySignalConsumer(x, block * blocks);
    CrossoverModel m(0.3f, 1.0f, 1.0 / block);
    std::vector<float> want = m.run(in.data(), 1, 0.3f, 1.0f);
    for (int b = 0; b < blocks; ++b) {
        auto part = m.run(in.data() + 1 + b * block, block, static_cast<float>(amp[b]), static_cast<float>(smo[b]));
        want.insert(want.end(), part.begin(), part.end());
    }
    expectBits(got, want);

    // Block 2 runs flat at the new values: the plain dead-zone map.
    for (int i = 0; i < block; ++i) {
        float xi = in[1 + 2 * block + i];
        float d = std::fabs(xi) - 0.6f;
        float k = static_cast<float>(1.0 / static_cast<double>(0.6f * 0.5f));
        float y = d < 0 ? d * ((d * k + 1.0f) * 0.5f) : d;
        EXPECT_EQ(bits(got[1 + 2 * block + i]), bits(xi < 0 ? -y : y)) << i;
    }
    // The first sample of the ramp block still uses the old values.
    float x0 = in[1 + block];
    float d0 = std::fabs(x0) - 0.3f;
    float y0 = d0 < 0 ? d0 * ((d0 * (1.0f / 0.3f) + 1.0f) * 1.0f) : d0;
    EXPECT_EQ(bits(got[1 + block]), bits(x0 < 0 ? -y0 : y0));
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
        auto got = runUnit("CrossoverDistortion", {c.x}, {{c.amp}, {c.smooth}}, 1, 0);
        EXPECT_FLOAT_EQ(got[0], c.want) << c.amp << " " << c.x;
    }
}

TEST_F(ShapersTest, CrossoverRecoversFromNanParameterBlock) {
    // A NaN amplitude poisons the block it arrives in; the next valid target
    // replaces the stored state at once, and the block after runs clean.
    const int block = 8;
    auto x = wobble(block * 4);
    auto got = runUnit("CrossoverDistortion", x, {{0.2, kNaN, 0.4, 0.4}, {1.0, 1.0, 1.0, 1.0}}, block, 4);
    auto in = seenBySignalConsumer(x, block * 4);
    CrossoverModel m(0.4f, 1.0f, 1.0 / block);
    m.k = static_cast<float>(1.0 / static_cast<double>(0.4f));
    auto flat = m.run(in.data() + 1 + 3 * block, block, 0.4f, 1.0f);
    for (int i = 0; i < block; ++i) EXPECT_EQ(bits(got[1 + 3 * block + i]), bits(flat[i])) << i;
    for (float v : std::vector<float>(got.begin() + 1 + 3 * block, got.end())) EXPECT_FALSE(std::isnan(v));
}

// ---- SmoothDecimator --------------------------------------------------------

TEST_F(ShapersTest, SmoothDecimatorMatchesModel) {
    const int block = 32, blocks = 4;
    auto x = wobble(block * blocks);
    const std::vector<double> rate = {11000, 11000, 30000, 7000}, mix = {0.5, 1.0, 0.25, 0.75};
    auto got = runUnit("SmoothDecimator", x, {rate, mix}, block, blocks);
    auto in = seenBySignalConsumer(x, block * blocks);
    SmoothDecimatorModel m;
    auto want = m.run(in.data(), 1, 11000, 0.5f, 48000);
    for (int b = 0; b < blocks; ++b) {
        auto part = m.run(in.data() + 1 + b * block, block, static_cast<float>(rate[b]), static_cast<float>(mix[b]), 48000);
        want.insert(want.end(), part.begin(), part.end());
    }
    expectBits(got, want);
}

TEST_F(ShapersTest, SmoothDecimatorSteppedAndFrozen) {
    const int block = 16;
    auto x = wobble(block * 2);
    auto in = seenBySignalConsumer(x, block * 2);
    // Rate at or above the sample rate captures every sample; with smoothing 0
    // the output is the capture three behind the newest.
    for (double rate : {48000.0, 96000.0}) {
        auto got = runUnit("SmoothDecimator", x, {{rate}, {0.0}}, block, 2);
        for (size_t i = 3; i < got.size(); ++i) EXPECT_EQ(bits(got[i]), bits(in[i - 3])) << i;
        EXPECT_EQ(got[0], 0.0f);  // the ring starts cleared
    }
    // Rate 0 or negative: nothing is captured and the output stays put (silent ring).
    for (double rate : {0.0, -500.0}) {
        auto got = runUnit("SmoothDecimator", x, {{rate}, {1.0}}, block, 2);
        for (float v : got) EXPECT_EQ(v, 0.0f);
    }
}

TEST_F(ShapersTest, SmoothDecimatorAllocationFailureIsSilentAndRingIsReleased) {
    host::Engine e({.blockSize = 8});
    int s = e.add("signal", Rate::Audio, {}, 1, signalData({0.5}, true));
    int id = e.add("SmoothDecimator", Rate::Audio, {from(s), 48000.0f, 1.0f});
    e.pool().failCall(static_cast<long>(e.pool().calls()));
    auto out = e.render(id, 3);
    for (float v : out) EXPECT_EQ(v, 0.0f);
    e.destroy();
    EXPECT_EQ(e.pool().liveBlocks(), 0u);

    host::Engine ok({.blockSize = 8});
    int s2 = ok.add("signal", Rate::Audio, {}, 1, signalData({0.5}, true));
    int id2 = ok.add("SmoothDecimator", Rate::Audio, {from(s2), 48000.0f, 1.0f});
    auto out2 = ok.render(id2, 3);
    EXPECT_EQ(out2.back(), 0.5f);
    EXPECT_GT(ok.pool().liveBlocks(), 0u);
    ok.destroy();
    EXPECT_EQ(ok.pool().liveBlocks(), 0u);
}

// ---- Decimator --------------------------------------------------------------

TEST_F(ShapersTest, DecimatorOneBitWorkedValues) {
    // Bit depth 1: step 0.5^0.001; 0.1 lands on the negative half step, -0.1 on the positive.
    auto got = runUnit("Decimator", {0.1, 0.1, -0.1}, {{48000}, {1}}, 3, 1);
    EXPECT_NEAR(got[0], -0.49965f, 1e-4);
    EXPECT_NEAR(got[2], -0.49965f, 1e-4);
    EXPECT_NEAR(got[3], 0.49965f, 1e-4);
    EXPECT_EQ(got[2], -got[3]);
    const float step = std::pow(0.5f, 1.0f - 0.999f);
    EXPECT_NEAR(step, 0.99931f, 1e-5);
}

TEST_F(ShapersTest, DecimatorMatchesModel) {
    const int block = 32, blocks = 4;
    auto x = wobble(block * blocks, 1.3);
    const std::vector<double> rate = {12000, 12000, 5000, 48000}, depth = {8, 3.5, 16, 1};
    auto got = runUnit("Decimator", x, {rate, depth}, block, blocks);
    auto in = seenBySignalConsumer(x, block * blocks);
    DecimatorModel m;
    auto want = m.run(in.data(), 1, 12000, 8, 48000);
    for (int b = 0; b < blocks; ++b) {
        auto part = m.run(in.data() + 1 + b * block, block, static_cast<float>(rate[b]), static_cast<float>(depth[b]), 48000);
        want.insert(want.end(), part.begin(), part.end());
    }
    expectBits(got, want);
    // 12000 Hz at 48000: each capture is held for four samples (captures at
    // the 4th, 8th, ... sample counting the priming one).
    EXPECT_EQ(got[3], got[4]);
    EXPECT_EQ(got[4], got[6]);
    EXPECT_NE(got[6], got[7]);
}

TEST_F(ShapersTest, DecimatorWithoutQuantisationHoldsSamplesExactly) {
    auto x = wobble(48);
    auto in = seenBySignalConsumer(x, 48);
    for (double depth : {31.0, 40.0, 0.5, -3.0}) {
        auto got = runUnit("Decimator", x, {{48000}, {depth}}, 16, 3);
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(bits(got[i]), bits(in[i])) << depth << " " << i;
    }
    // An infinite sample is held as itself, not turned into NaN.
    auto got = runUnit("Decimator", {kInf, -kInf}, {{48000}, {0}}, 2, 1);
    EXPECT_EQ(got[1], kInf);
    EXPECT_EQ(got[2], -kInf);
}

// ---- SineShaper ---------------------------------------------------------------

TEST_F(ShapersTest, SineShaperMatchesModel) {
    auto x = wobble(64, 3.0);
    auto in = seenBySignalConsumer(x, 64);
    const std::vector<double> limit = {0.8, 2.5};
    auto got = runUnit("SineShaper", x, {limit}, 32, 2);
    for (size_t i = 0; i < got.size(); ++i) {
        float L = static_cast<float>(i <= 32 ? 0.8 : 2.5);
        float q = 1.0f / L;
        EXPECT_EQ(bits(got[i]), bits(std::sin(q * in[i]) * L)) << i;
    }
    // Small input against a large limit: nearly the identity.
    auto small = runUnit("SineShaper", {0.001, -0.002}, {{10}}, 2, 1);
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
    auto never = runUnit("Disintegrator", x, {{0.0}, {-1.0}}, block, blocks);
    for (size_t i = 0; i < never.size(); ++i) EXPECT_EQ(never[i], in[i]) << i;
    // Probability 1: everything after the first crossing is scaled (a draw of
    // exactly 32767 would spare one half-cycle; about 1 in 32768).
    auto always = runUnit("Disintegrator", x, {{1.0}, {-1.0}}, block, blocks);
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
    auto got = runUnit("Disintegrator", x, {{1.0}, {3.0}}, 16, 10);
    auto in = seenBySignalConsumer(x, 160);
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], in[i]) << i;
}

TEST_F(ShapersTest, DisintegratorDrawIsUniform) {
    // The share of scaled half-cycles follows the probability.
    const int block = 64, blocks = 400;
    auto x = alternating(block * blocks / 2, 2);
    auto in = seenBySignalConsumer(x, block * blocks);
    for (double p : {0.25, 0.5, 0.9}) {
        auto got = runUnit("Disintegrator", x, {{p}, {-1.0}}, block, blocks);
        EXPECT_NEAR(scaledShare(got, in), p, 0.03) << p;
    }
}

TEST_F(ShapersTest, DisintegratorRepeatsForTheSameSeedAndLeavesTheGraphStateAlone) {
    auto x = alternating(200, 3);
    auto a = runUnit("Disintegrator", x, {{0.5}, {0.25}}, 32, 10);
    auto b = runUnit("Disintegrator", x, {{0.5}, {0.25}}, 32, 10);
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

// ---- hostile parameters -----------------------------------------------------------

TEST_F(ShapersTest, HostileParametersNeitherCrashNorStopTheUnit) {
    const std::vector<float> values = {kNaN, kInf, -kInf, 0.0f, -1.0f, 1e30f, 1e-40f};
    const std::vector<std::pair<std::string, int>> types = {
        {"CrossoverDistortion", 2}, {"SmoothDecimator", 2}, {"Decimator", 2}, {"SineShaper", 1}, {"Disintegrator", 2}};
    for (const auto& [type, params] : types)
        for (float v : values)
            for (int k = 1; k <= params; ++k) {
                host::Engine e({.blockSize = 16});
                int s = e.add("signal", Rate::Audio, {}, 1, signalData(wobble(64)));
                std::vector<host::Input> inputs{from(s), 0.5f, 0.5f};
                inputs.resize(static_cast<size_t>(params) + 1, 0.5f);
                inputs[k] = v;
                int id = e.add(type, Rate::Audio, inputs);
                e.run(4);
                (void)id;
                e.destroy();
                EXPECT_EQ(e.pool().liveBlocks(), 0u) << type;
            }
    // Zero limit and zero amplitude x smoothing: infinite coefficients follow IEEE rules.
    auto sine = runUnit("SineShaper", {0.0, 0.5}, {{0.0}}, 2, 1);
    EXPECT_TRUE(std::isnan(sine[1]));  // sin(inf x 0) x 0
}
