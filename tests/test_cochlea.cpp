// The cochlea library: Gammatone design and filtering, the Meddis transmitter
// model and the HairCell reservoir, each against a sample-by-sample model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "tests/support.h"

using namespace testing_support;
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

std::vector<float> gammatoneModel(const std::vector<double>& x, const Design& d) {
    double re[4] = {}, im[4] = {};
    std::vector<float> y;
    for (double xv : x) {
        double inRe = static_cast<float>(xv), inIm = 0;
        for (int k = 0; k < 4; ++k) {
            double nr = (re[k] * d.poleRe + inRe) - im[k] * d.poleIm;
            double ni = (im[k] * d.poleRe + inIm) + re[k] * d.poleIm;
            re[k] = nr, im[k] = ni;
            inRe = nr, inIm = ni;
        }
        y.push_back(static_cast<float>(re[3] * d.gain));
    }
    return y;
}

std::vector<float> meddisModel(const std::vector<double>& x, double rate) {
    const float dt = 1.0f / static_cast<float>(rate);
    float q = 0.859429538f, c = 0.000283952482f, w = 0.0281768572f;
    std::vector<float> y;
    for (double xv : x) {
        float s = static_cast<float>(static_cast<double>(static_cast<float>(xv)) * 446.68359215096) + 10.0f;
        float k = s > 0 ? (1000.0f * dt) * s / (3000.0f + s) : 0.0f;
        float repl = 1.0f >= q ? (dt * 5.05f) * (1.0f - q) : 0.0f;
        float ej = q * k, rep = (dt * 66.31f) * w, loss = (2500.0f * dt) * c, reup = (6580.0f * dt) * c;
        q = ((q + repl) - ej) + rep;
        w = (w + reup) - rep;
        c = ((c + ej) - loss) - reup;
        y.push_back(c * 100.0f);
    }
    return y;
}

std::vector<float> hairCellModel(const std::vector<double>& x, float base, float driven, float refill, float decay,
                                 double rate) {
    const float dt = 1.0f / static_cast<float>(rate);
    auto clampTo = [](float v, float hi) { return std::min(std::max(v, 0.0f), hi); };
    const float d = clampTo(decay, 1), br = (dt * 2.828427f) * clampTo(base, 20000),
                dr = (dt * 2.828427f) * clampTo(driven, 20000), rf = dt * clampTo(refill, 20000);
    float store = 1, acc = 0, level = 0;
    std::vector<float> y;
    for (double xv : x) {
        float in = static_cast<float>(xv);
        float xr = in > 0 ? in : 0;
        float rel = std::min(store, xr * dr + br);
        store = std::max(store - rel, 0.0f);
        acc = acc + rel;
        if (acc > 1) level = 1, acc = 0;
        store = store + rf;
        y.push_back(level);
        level = level * d;
    }
    return y;
}

}  // namespace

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

TEST_F(CochleaTest, GammatoneMatchesModelBitForBit) {
    struct Case {
        float f, w;
        double sr;
    };
    const Case cases[] = {{1000, 100, 44100}, {440, 60, 48000}, {5000, 800, 48000}, {60, 30, 22050}};
    auto x = noise(64 * 40, 11);
    for (const auto& c : cases)
        expectBits(render("Gammatone", x, {c.f, c.w}, 40, 64, c.sr), gammatoneModel(x, design(c.f, c.w, c.sr)),
                       "f " + std::to_string(c.f));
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

TEST_F(CochleaTest, MeddisSilentLevelAndModel) {
    auto silent = render("Meddis", {0.0}, {}, 44100 / 64);
    EXPECT_NEAR(silent[0], 0.029f, 0.001f);
    EXPECT_NEAR(silent.back(), 0.031f, 0.0005f);
    expectBits(silent, meddisModel(std::vector<double>(silent.size(), 0.0), 44100), "silence");
    auto x = noise(64 * 50, 3, 0.3);
    expectBits(render("Meddis", x, {}, 50), meddisModel(x, 44100), "noise");
    expectBits(render("Meddis", x, {}, 25, 128, 48000), meddisModel(x, 48000), "48 kHz");
}

TEST_F(CochleaTest, HairCellMatchesModelForAnyBlockLength) {
    auto x = noise(840, 4);
    struct Case {
        float base, driven, refill, decay;
    };
    const Case cases[] = {{5, 3000, 500, 0.999f}, {100, 20000, 20000, 0.9f}, {0, 8000, 50, 1}};
    for (const auto& c : cases) {
        const auto want = hairCellModel(x, c.base, c.driven, c.refill, c.decay, 44100);
        for (int bs : {64, 7, 1}) {
            auto got = render("HairCell", x, {c.base, c.driven, c.refill, c.decay}, 840 / bs, bs);
            expectBits(got, std::vector<float>(want.begin(), want.begin() + got.size()),
                           "block " + std::to_string(bs));
        }
        EXPECT_GT(*std::max_element(want.begin(), want.end()), 0.0f);
    }
    // Meddis likewise.
    auto m = meddisModel(x, 44100);
    for (int bs : {7, 3}) {
        auto got = render("Meddis", x, {}, 840 / bs, bs);
        expectBits(got, std::vector<float>(m.begin(), m.begin() + got.size()), "Meddis block " + std::to_string(bs));
    }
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

TEST_F(CochleaTest, HairCellMatchesModelOnNonFiniteAndExtremeInput) {
    // NaN, infinities, huge, tiny and signed-zero samples among noise: the
    // rectifier, the release limit and the pulse follow the model bit for bit.
    auto x = noise(640, 9);
    const double specials[] = {std::nan(""), INFINITY, -INFINITY, 1e30, -1e30, 1e-42, -0.0, 0.0, 3.0};
    for (size_t i = 0; i < x.size(); i += 7) x[i] = specials[(i / 7) % std::size(specials)];
    for (int bs : {64, 5}) {
        const auto want = hairCellModel(x, 5, 3000, 500, 0.999f, 44100);
        auto got = render("HairCell", x, {5.0f, 3000.0f, 500.0f, 0.999f}, 640 / bs, bs);
        expectBits(got, std::vector<float>(want.begin(), want.begin() + got.size()), "block " + std::to_string(bs));
    }
}
