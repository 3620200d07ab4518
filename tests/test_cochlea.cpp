// The cochlea library: Gammatone design and filtering, the Meddis transmitter
// model and the HairCell reservoir, each against one sample-by-sample model
// over block sizes 1 to 64 (the unrolled loops and their remainders), two
// sample rates and the units at control rate; worked values and rules beside.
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

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct CochleaTest : ::testing::Test {
    void SetUp() override { plugin("cochlea"); }
};

// The shared renderer at this file's usual 44.1 kHz.
std::vector<float> render(const std::string& type, const std::vector<double>& x, std::vector<host::Input> rest,
                          int blocks, int blockSize = 64, double sr = 44100) {
    return renderFedBy(type, x, std::move(rest), blocks, {.sampleRate = sr, .blockSize = blockSize});
}

// ---- models ---------------------------------------------------------------------

struct Design {
    double poleRe, poleIm, gain, r;
};

// The gammatone design in double precision on the single-precision rate.
Design design(float f, float w, double rate) {
    const double sr = static_cast<float>(rate);
    const float nyq = static_cast<float>(sr * 0.5);
    f = std::min(std::max(f, 20.0f), nyq);
    double bw = w;
    if (f - bw * 0.5 < 1.0) bw = (f - 1.0) * 2;
    bw = std::min(bw, static_cast<double>(nyq));
    const double theta = f * 6.2831853071796 * (1 / sr);
    const float b = static_cast<float>(bw * 0.887);
    const double P = (std::cos(b * 3.1415926535898 * (1 / sr)) * 1.6827902832904 - 2) * 6.3049771007832;
    const double r = -0.5 * P - std::sqrt(0.25 * P * P - 1);
    return {std::cos(theta) * r, std::sin(theta) * r, 2 * std::pow(1 - std::fabs(r), 4.0), r};
}

// Four complex one-pole stages in cascade; the real part of the last, scaled.
struct GammatoneModel {
    Design d;
    double re[4] = {}, im[4] = {};
    void calc(int n, const In& in, float* out) {
        for (int i = 0; i < n; ++i) {
            double inRe = in(0, i), inIm = 0;
            for (int k = 0; k < 4; ++k) {
                const double nr = (re[k] * d.poleRe + inRe) - im[k] * d.poleIm;
                const double ni = (im[k] * d.poleRe + inIm) + re[k] * d.poleIm;
                re[k] = nr, im[k] = ni;
                inRe = nr, inIm = ni;
            }
            out[i] = static_cast<float>(re[3] * d.gain);
        }
    }
};

// Transmitter in the free pool (q), the cleft (c) and the reprocessing store (w).
struct MeddisModel {
    float dt;
    float q = 0.859429538f, c = 0.000283952482f, w = 0.0281768572f;
    explicit MeddisModel(double rate) : dt(static_cast<float>(1.0 / static_cast<double>(static_cast<float>(rate)))) {}
    void calc(int n, const In& in, float* out) {
        const float A = 10, B = 3000, g = 1000, y = 5.05f, l = 2500, xr = 66.31f, rr = 6580, M = 1;
        for (int i = 0; i < n; ++i) {
            const float s = static_cast<float>(static_cast<double>(in(0, i)) * 446.68359215096) + A;
            const float k = s > 0 ? (g * dt) * s / (B + s) : 0.0f;
            const float rep = M >= q ? (dt * y) * (M - q) : 0.0f;
            const float ej = q * k, repro = (dt * xr) * w, loss = (l * dt) * c, reup = (rr * dt) * c;
            q = ((q + rep) - ej) + repro;
            w = (w + reup) - repro;
            c = ((c + ej) - loss) - reup;
            out[i] = c * 100;
        }
    }
};

// A reservoir released by the rectified input; a full accumulator fires a
// pulse of 1 that decays. Parameters (inputs 1-4) are clamped once per call.
struct HairCellModel {
    float dt;
    float store = 1, acc = 0, level = 0;
    explicit HairCellModel(double rate) : dt(1.0f / static_cast<float>(rate)) {}
    static float clampTo(float v, float hi) {
        if (!(v >= 0)) v = 0;  // lower bound first; NaN takes it
        return v > hi ? hi : v;
    }
    void calc(int n, const In& in, float* out) {
        const float dec = clampTo(in(4, 0), 1);
        const float b = (dt * 2.828427f) * clampTo(in(1, 0), 20000);
        const float dr = (dt * 2.828427f) * clampTo(in(2, 0), 20000);
        const float rf = dt * clampTo(in(3, 0), 20000);
        for (int i = 0; i < n; ++i) {
            const float x = in(0, i) > 0 ? in(0, i) : 0.0f;
            const float rel = std::min(store, x * dr + b);
            store = store - rel;
            if (store < 0) store = 0;
            acc = acc + rel;
            if (acc > 1) level = 1, acc = 0;
            store = store + rf;
            out[i] = level;
            level = level * dec;
        }
    }
};

// Unit and model over the same feeds; these units run no priming call.
template <class Model>
void expectMatches(const char* type, const RunSetup& s, const std::vector<Feed>& feeds, Model m,
                   const std::string& what) {
    auto calc = [&](int n, const In& in, float* out) { m.calc(n, in, out); };
    model_feed::expectSame(model_feed::runUnit(type, s, feeds), model_feed::runModel(s, feeds, false, calc), false,
                           what);
}

std::vector<Feed> withConstants(const std::vector<double>& x, std::initializer_list<float> params) {
    std::vector<Feed> feeds{Feed::audio(x)};
    for (float p : params) feeds.push_back(Feed::k(p));
    return feeds;
}

struct Case {
    double sampleRate;
    int block;
    Rate unitRate;
};
const Case kCases[] = {{44100, 64, Rate::Audio}, {48000, 37, Rate::Audio}, {44100, 1, Rate::Audio},
                       {48000, 5, Rate::Audio},  {48000, 16, Rate::Control}};

RunSetup setupOf(const Case& c, int blocks) { return {c.sampleRate, c.block, blocks, c.unitRate}; }

std::string name(const Case& c) {
    return "rate " + std::to_string(c.sampleRate) + " block " + std::to_string(c.block) + " unit " +
           host::rateName(c.unitRate);
}

Feed signalFor(const Case& c, std::vector<double> x) {
    return c.unitRate == Rate::Audio ? Feed::audio(std::move(x)) : Feed::control(std::move(x));
}

}  // namespace

// ---- Gammatone ----------------------------------------------------------------------

TEST_F(CochleaTest, GammatoneDesignAnchorsAndUnitGainAtCentre) {
    const Design d = design(1000, 100, 44100);
    EXPECT_NEAR(d.r, 0.98555, 5e-5);
    EXPECT_NEAR(d.gain, 8.7e-8, 0.05e-8);
    // The impulse response starts at the gain.
    auto imp = render("Gammatone", {1.0}, {1000.0f, 100.0f}, 1);
    EXPECT_EQ(imp[0], static_cast<float>(d.gain));
    // A sinusoid at the centre frequency passes with a gain close to 1.
    std::vector<double> sine(44100 / 2);
    for (size_t i = 0; i < sine.size(); ++i) sine[i] = std::sin(2 * M_PI * 1000 * i / 44100.0);
    auto y = render("Gammatone", sine, {1000.0f, 100.0f}, static_cast<int>(sine.size() / 64));
    float peak = 0;
    for (size_t i = y.size() - 2000; i < y.size(); ++i) peak = std::max(peak, std::fabs(y[i]));
    EXPECT_NEAR(peak, 1.0f, 0.02f);
}

TEST_F(CochleaTest, GammatoneMatchesModel) {
    // On noise, at three rates.
    struct Tuning {
        float f, w;
        double sr;
    };
    const Tuning tunings[] = {{1000, 100, 44100}, {440, 60, 48000}, {5000, 800, 48000}, {60, 30, 22050}};
    const auto x = noise(64 * 40, 11);
    for (const auto& t : tunings)
        expectMatches("Gammatone", {t.sr, 64, 40, Rate::Audio}, withConstants(x, {t.f, t.w}),
                      GammatoneModel{design(t.f, t.w, t.sr)}, "f " + std::to_string(t.f));

    // In band; below 20 Hz; above Nyquist; lower edge pinned at 1 Hz;
    // negative bandwidth; bandwidth above Nyquist; over every block and rate
    // case. Later parameter values differ: the filter must ignore them.
    struct Band {
        float f, w;
    };
    const Band designs[] = {{1000, 100}, {5, 30}, {90000, 400}, {100, 500}, {2000, -300}, {3000, 60000}};
    for (const Case& c : kCases) {
        for (const Band& d : designs) {
            const RunSetup s = setupOf(c, 7);
            const size_t len = static_cast<size_t>(s.block) * s.blocks + 1;
            const std::vector<Feed> feeds = {
                signalFor(c, model_feed::tone(len, d.f, 3 * d.f + 50, c.sampleRate)),
                Feed::control({d.f, d.f * 2, 500, 500, 500, 500, 500, 500}),
                Feed::control({d.w, 7, 7, 7, 7, 7, 7, 7})};
            expectMatches("Gammatone", s, feeds, GammatoneModel{design(d.f, d.w, s.unitSampleRate())},
                          "Gammatone " + std::to_string(d.f) + "/" + std::to_string(d.w) + " " + name(c));
        }
    }
}

TEST_F(CochleaTest, GammatoneClampsAndLimitsMatchTheirEquivalents) {
    // Each pair of (centre, bandwidth) inputs must filter identically.
    struct Case {
        float f, w, sameF, sameW;
    };
    const Case cases[] = {
        {5, 10, 20, 10},            // centre below 20 Hz
        {30000, 1000, 22050, 1000},  // centre above Nyquist
        {100, 500, 100, 198},        // lower band edge pinned at 1 Hz
        {1000, 40000, 1000, 22050},  // bandwidth above Nyquist
        {1000, -300, 1000, 300},     // negative bandwidth: only its magnitude matters
    };
    auto x = noise(64 * 10, 5);
    for (const auto& c : cases)
        expectBits(render("Gammatone", x, {c.f, c.w}, 10), render("Gammatone", x, {c.sameF, c.sameW}, 10),
                       "f " + std::to_string(c.f) + " w " + std::to_string(c.w));
}

TEST_F(CochleaTest, GammatoneIgnoresLaterParameterChanges) {
    auto x = noise(64 * 6, 9);
    host::Engine e({.sampleRate = 44100});
    int src = e.add("signal", Rate::Audio, {}, 1, signalData(x));
    int f = e.add("signal", Rate::Control, {}, 1, signalData({1000, 3000, 200, 50, 9000, 1}));
    int w = e.add("signal", Rate::Control, {}, 1, signalData({100, 5, 900, 100, 2, 3}));
    int g = e.add("Gammatone", Rate::Audio, {from(src), from(f), from(w)});
    expectBits(e.render(g, 6), render("Gammatone", x, {1000.0f, 100.0f}, 6), "retuned");
}

TEST_F(CochleaTest, GammatoneWithoutRealPoleOrWithNanInputIsSilent) {
    auto x = noise(64 * 4, 2);
    for (auto [f, w] : {std::pair{1000.0f, 0.0f}, {1000.0f, 0.001f}, {kNaN, 100.0f}, {1000.0f, kNaN}}) {
        auto y = render("Gammatone", x, {f, w}, 4);
        for (float v : y) ASSERT_EQ(v, 0.0f) << f << " " << w;
    }
    // Just above the limit the filter still runs.
    auto y = render("Gammatone", x, {1000.0f, 0.01f}, 4);
    EXPECT_TRUE(std::all_of(y.begin(), y.end(), [](float v) { return std::isfinite(v); }));
    EXPECT_NE(y.back(), 0.0f);
}

// ---- Meddis ----------------------------------------------------------------------

TEST_F(CochleaTest, MeddisSilentLevelAndModel) {
    auto silent = render("Meddis", {0.0}, {}, 44100 / 64);
    EXPECT_NEAR(silent[0], 0.029f, 0.001f);
    EXPECT_NEAR(silent.back(), 0.031f, 0.0005f);
    expectMatches("Meddis", {44100, 64, 44100 / 64, Rate::Audio}, {Feed::audio({0.0})}, MeddisModel(44100), "silence");
    const auto x = noise(64 * 50, 3, 0.3);
    expectMatches("Meddis", {44100, 64, 50, Rate::Audio}, {Feed::audio(x)}, MeddisModel(44100), "noise");
    expectMatches("Meddis", {48000, 128, 25, Rate::Audio}, {Feed::audio(x)}, MeddisModel(48000), "48 kHz");
    const auto short_ = noise(840, 4);
    for (int bs : {7, 3})
        expectMatches("Meddis", {44100, bs, 840 / bs, Rate::Audio}, {Feed::audio(short_)}, MeddisModel(44100),
                      "block " + std::to_string(bs));
    // Every block and rate case, with some strongly negative samples.
    for (const Case& c : kCases) {
        const RunSetup s = setupOf(c, 8);
        const size_t len = static_cast<size_t>(s.block) * s.blocks + 1;
        auto tone = model_feed::tone(len, 500, 1500, c.sampleRate, 0.9);
        for (size_t i = 0; i < len; i += 13) tone[i] = -tone[i] * 1.5;
        expectMatches("Meddis", s, {signalFor(c, tone)}, MeddisModel(s.unitSampleRate()), "Meddis " + name(c));
    }
}

// ---- HairCell ----------------------------------------------------------------------

TEST_F(CochleaTest, HairCellMatchesModelForAnyBlockLength) {
    const auto x = noise(840, 4);
    struct Params {
        float base, driven, refill, decay;
    };
    const Params cases[] = {{5, 3000, 500, 0.999f}, {100, 20000, 20000, 0.9f}, {0, 8000, 50, 1}};
    for (const auto& c : cases) {
        for (int bs : {64, 7, 1})
            expectMatches("HairCell", {44100, bs, 840 / bs, Rate::Audio},
                          withConstants(x, {c.base, c.driven, c.refill, c.decay}), HairCellModel(44100),
                          "block " + std::to_string(bs));
        // The case fires at least one pulse.
        const auto y = render("HairCell", x, {c.base, c.driven, c.refill, c.decay}, 13);
        EXPECT_GT(*std::max_element(y.begin(), y.end()), 0.0f);
    }
}

TEST_F(CochleaTest, HairCellMatchesModelWithParametersChangingPerBlock) {
    // Per block: base release, driven release, refill, decay; some outside
    // their clamps and one NaN (taken as the lower bound).
    const std::vector<double> base = {0, 5, 30000, 20, -4, 10, kNaN, 3};
    const std::vector<double> driven = {800, 2000, 100, 25000, 900, -1, 700, 1500};
    const std::vector<double> refill = {50, 50, 200, 30000, 10, kNaN, -3, 100};
    const std::vector<double> decay = {0.99, 0.9, 1.5, -0.5, 0.999, 0.5, 1.0, kNaN};
    for (const Case& c : kCases) {
        const RunSetup s = setupOf(c, static_cast<int>(base.size()));
        const size_t len = static_cast<size_t>(s.block) * s.blocks + 1;
        const std::vector<Feed> feeds = {signalFor(c, model_feed::tone(len, 300, 1200, c.sampleRate, 1.2)),
                                         Feed::control(base), Feed::control(driven), Feed::control(refill),
                                         Feed::control(decay)};
        expectMatches("HairCell", s, feeds, HairCellModel(s.unitSampleRate()), "HairCell " + name(c));
    }
}

TEST_F(CochleaTest, HairCellMatchesModelOnNonFiniteAndExtremeInput) {
    // NaN, infinities, huge, tiny and signed-zero samples among noise: the
    // rectifier, the release limit and the pulse follow the model bit for bit.
    auto x = noise(640, 9);
    const double specials[] = {std::nan(""), INFINITY, -INFINITY, 1e30, -1e30, 1e-42, -0.0, 0.0, 3.0};
    for (size_t i = 0; i < x.size(); i += 7) x[i] = specials[(i / 7) % std::size(specials)];
    for (int bs : {64, 5})
        expectMatches("HairCell", {44100, bs, 640 / bs, Rate::Audio}, withConstants(x, {5.0f, 3000.0f, 500.0f, 0.999f}),
                      HairCellModel(44100), "block " + std::to_string(bs));
}

TEST_F(CochleaTest, HairCellRules) {
    auto x = noise(64 * 20, 8);
    // No release at all: silent for ever.
    for (float v : render("HairCell", x, {0.0f, 0.0f, 1000.0f, 0.5f}, 20)) ASSERT_EQ(v, 0.0f);
    // Decay 1 holds the first pulse at 1.
    auto held = render("HairCell", std::vector<double>(64 * 20, 1.0), {0.0f, 20000.0f, 20000.0f, 1.0f}, 20);
    auto first = std::find(held.begin(), held.end(), 1.0f);
    ASSERT_NE(first, held.end());
    EXPECT_TRUE(std::all_of(first, held.end(), [](float v) { return v == 1.0f; }));
    // Negative samples release only the base rate, like silence.
    std::vector<double> negative(x.size());
    for (size_t i = 0; i < x.size(); ++i) negative[i] = -std::fabs(x[i]);
    expectBits(render("HairCell", negative, {900.0f, 5000.0f, 100.0f, 0.99f}, 20),
                   render("HairCell", std::vector<double>(x.size(), 0.0), {900.0f, 5000.0f, 100.0f, 0.99f}, 20),
                   "negative input");
    // Clamps: decay above 1 acts as 1, below 0 (or NaN) as 0; rates above 20000 as 20000; NaN rates as 0.
    struct Pair {
        std::vector<host::Input> a, b;
    };
    const Pair pairs[] = {
        {{5.0f, 3000.0f, 500.0f, 7.0f}, {5.0f, 3000.0f, 500.0f, 1.0f}},
        {{5.0f, 3000.0f, 500.0f, -2.0f}, {5.0f, 3000.0f, 500.0f, 0.0f}},
        {{5.0f, 3000.0f, 500.0f, kNaN}, {5.0f, 3000.0f, 500.0f, 0.0f}},
        {{5e4f, 1e9f, 3e4f, 0.9f}, {20000.0f, 20000.0f, 20000.0f, 0.9f}},
        {{kNaN, 3000.0f, kNaN, 0.9f}, {0.0f, 3000.0f, 0.0f, 0.9f}},
    };
    for (const auto& p : pairs)
        expectBits(render("HairCell", x, p.a, 20), render("HairCell", x, p.b, 20), "clamp pair");
}

TEST_F(CochleaTest, FailedAllocationLeavesMeddisAndHairCellSilent) {
    for (const char* type : {"Meddis", "HairCell"}) {
        host::Engine e({.blockSize = 64});
        int src = e.add("signal", Rate::Audio, {}, 1, signalData({0.5}, true));
        std::vector<host::Input> in{from(src)};
        if (std::string(type) == "HairCell") in.insert(in.end(), {5.0f, 3000.0f, 500.0f, 0.9f});
        int u = e.add(type, Rate::Audio, in);
        e.pool().failCall(static_cast<long>(e.pool().calls()));
        e.run(3);
        for (int i = 0; i < 64; ++i) ASSERT_EQ(e.output(u)[i], 0.0f) << type;
        e.destroy();
        EXPECT_EQ(e.pool().liveBlocks(), 0u) << type;
    }
}

