// The roughness library: SensoryDissonance and SpectralEntropy against models
// of their frame analysis, their worked values, limits and guards.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "tests/spectral_model.h"
#include "tests/support.h"

using namespace testing_support;
using host::Rate;
using host::from;
namespace sm = spectral_model;

namespace {

struct RoughnessTest : ::testing::Test {
    void SetUp() override { plugin("roughness"); }
};

// ---- SensoryDissonance --------------------------------------------------

struct Peak {
    float freq, amp;
};

struct DissonanceModel {
    bool set = false;
    int scanBins = 0, binHz = 0, maxPeaks;
    float threshold, norm;
    int clampValue;
    float held = 0;
    int pairLimit = 20;  // peaks i + 1 .. i + pairLimit - 1 are paired with peak i

    DissonanceModel(float maxP, float thr, float nrm, float clamp)
        : maxPeaks(std::max(static_cast<int>(maxP), 1)), threshold(thr), norm(nrm),
          clampValue(static_cast<int>(clamp)) {}

    // The peaks stated directly: bin k (2 <= k < the last bin scanned) is a
    // peak when its power exceeds the threshold and both neighbours' powers;
    // the first maxPeaks of them are placed by a parabola through the three
    // powers (on the bin itself when the curvature is too small).
    std::vector<Peak> peaks(const std::vector<float>& d) const {
        const int bins = (static_cast<int>(d.size()) - 2) >> 1;
        const int last = std::min(scanBins, bins);
        std::vector<float> P(static_cast<size_t>(std::max(last, 0)) + 1, 0.0f);
        for (int k = 1; k <= last; ++k) P[k] = d[2 * k + 1] * d[2 * k + 1] + d[2 * k] * d[2 * k];
        std::vector<Peak> out;
        for (int k = 2; k < last && static_cast<int>(out.size()) < maxPeaks; ++k) {
            const float below = P[k - 1], at = P[k], above = P[k + 1];
            if (!(at > threshold && at > below && at > above)) continue;
            const float o = (above + below) - (at + at);
            float t = 0, u = at;
            if (std::fabs(static_cast<double>(o)) > 0.00001) {
                t = (below - above) / (o + o);
                u = static_cast<float>(static_cast<double>(t * t) * (static_cast<double>(o) * 0.5) +
                                       static_cast<double>(above - below) * 0.5 * static_cast<double>(t) +
                                       static_cast<double>(at));
            }
            out.push_back({(static_cast<float>(k) + t) * static_cast<float>(binHz), std::sqrt(u)});
        }
        return out;
    }

    static float sum(const std::vector<Peak>& pk, int pairLimit) {
        float D = 0;
        const int count = static_cast<int>(pk.size());
        for (int i = 0; i < count - 1; ++i) {
            const float s = 0.24f / (0.21f * pk[i].freq + 19.0f);
            for (int j = i + 1; j < std::min(i + pairLimit, count); ++j) {
                if (pk[j].freq > 2.0f * pk[i].freq) break;
                const float d = pk[j].freq - pk[i].freq;
                D = D + (std::exp(d * (s * -3.5f)) - std::exp(d * (s * -5.75f))) * (pk[i].amp * pk[j].amp);
            }
        }
        return D;
    }

    float frame(const std::vector<float>& d, int frames, double sr) {
        if (!set) {
            set = true;
            scanBins = static_cast<int>(frames * 0.25);
            binHz = static_cast<int>(sr / frames);
        }
        const float D = sum(peaks(d), pairLimit) * norm;
        held = std::min(static_cast<float>(clampValue), D);
        return held;
    }
};

int addDissonance(host::Engine& e, host::Input number, float maxPeaks, float threshold, float norm, float clamp) {
    return e.add("SensoryDissonance", Rate::Control, {number, maxPeaks, threshold, norm, clamp}, 1);
}

// A complex frame of `size` samples with the given powers placed in real parts.
std::vector<float> powerFrame(int size, const std::vector<std::pair<int, float>>& powers) {
    std::vector<float> d(static_cast<size_t>(size), 0.0f);
    for (auto [bin, p] : powers) d[2 * bin] = std::sqrt(p);
    return d;
}

// Runs one frame through the unit and returns its output.
float dissonanceOf(const std::vector<float>& frame, double sr, float maxPeaks, float threshold, float norm,
                   float clamp) {
    host::Engine e({.sampleRate = sr});
    e.addBuffer({1, static_cast<int>(frame.size()), frame, 1});
    int u = addDissonance(e, 0.0f, maxPeaks, threshold, norm, clamp);
    e.runBlock();
    return e.output(u)[0];
}

// ---- SpectralEntropy ----------------------------------------------------

std::vector<float> entropyModel(const std::vector<float>& frame, int N, int B) {
    const int half = N / 2;
    int per = half / B;
    if (per < 1) {
        per = 1;
        B = half;
    }
    std::vector<float> d = frame;
    d[1] = 0;
    std::vector<float> h(static_cast<size_t>(B));
    for (int b = 0; b < B; ++b) {
        const int start = b * per, end = b + 1 == B ? half : (b + 1) * per;
        std::vector<float> p;
        float m = 0;
        for (int k = start; k < end; ++k) {
            p.push_back(d[2 * k] * d[2 * k] + d[2 * k + 1] * d[2 * k + 1]);
            m = std::max(m, p.back());
        }
        float H = 0;
        if (m > 0) {
            const float r = 1 / m;
            for (float x : p) {
                const float q = r * x;
                if (q > 0) H = H - std::log2(q) * q;
            }
        }
        h[b] = H;
    }
    return h;
}

int addEntropy(host::Engine& e, host::Input number, float N, float B, int outputs) {
    return e.add("SpectralEntropy", Rate::Control, {number, N, B}, outputs);
}

}  // namespace

TEST_F(RoughnessTest, DissonanceOfTwoFlatPeaksUsesWholeHertzBins) {
    // Power 4e-6 with empty neighbours: curvature 8e-6 is below 0.00001, so
    // each peak sits exactly on its bin with that power. 44100 / 2048 gives
    // 21 Hz per bin, not 21.533.
    const float p = 4e-6f;
    auto frame = powerFrame(2048, {{10, p}, {12, p}});
    const float fi = 10.0f * 21.0f, fj = 12.0f * 21.0f;
    const float amp = std::sqrt(std::sqrt(p) * std::sqrt(p));
    const float s = 0.24f / (0.21f * fi + 19.0f);
    const float d = fj - fi;
    const float want = (std::exp(d * (s * -3.5f)) - std::exp(d * (s * -5.75f))) * (amp * amp);
    EXPECT_EQ(bits(dissonanceOf(frame, 44100, 10, 0, 1, 10)), bits(want));
}

TEST_F(RoughnessTest, DissonanceMatchesModel) {
    // 25 peaks on every other bin from 40: each pairs with the next 19 only,
    // which the 2x frequency limit alone would not stop.
    std::vector<std::pair<int, float>> dense;
    for (int i = 0; i < 25; ++i) dense.push_back({40 + 2 * i, 1.0f + 0.1f * i});
    const auto denseFrame = powerFrame(512, dense);
    {
        DissonanceModel m(100, 0.1f, 1, 1000);
        m.scanBins = 128;
        m.binHz = 93;
        auto pk = m.peaks(denseFrame);
        ASSERT_EQ(pk.size(), 25u);
        ASSERT_NE(DissonanceModel::sum(pk, 20), DissonanceModel::sum(pk, 1000));
    }
    const auto wide = powerFrame(512, {{5, 1}, {11, 2}, {23, 1}, {49, 3}});  // each above twice the one before
    // Two peaks so shallow that the curvature is below 0.00001.
    const auto flat = powerFrame(512, {{19, 2e-6f}, {20, 3e-6f}, {21, 2e-6f}, {24, 2e-6f}, {25, 3e-6f}, {26, 2e-6f}});
    struct Case {
        const char* what;
        std::vector<float> frame;
        double sr;
        float maxPeaks, threshold, norm, clamp;
    } cases[] = {
        {"random frame", sm::randomFrame(1024, 1), 48000, 100, 0.5f, 0.01f, 1000},
        {"random frame, 44.1 kHz", sm::randomFrame(2048, 2), 44100, 300, 1.0f, 0.05f, 1000},
        {"scan stops at maxPeaks", sm::randomFrame(1024, 1), 48000, 3, 0.5f, 0.01f, 1000},
        {"pairing limit", denseFrame, 48000, 100, 0.1f, 1, 1000},
        {"sum clamped", denseFrame, 48000, 100, 0.1f, 1, 1},
        {"negative clamp", denseFrame, 48000, 100, 0.1f, 1, -2},
        {"peaks more than an octave apart", wide, 48000, 100, 0.1f, 1, 1000},
        {"one peak", powerFrame(512, {{20, 1}}), 48000, 100, 0.1f, 1, 1000},
        {"one peak, negative clamp", powerFrame(512, {{20, 1}}), 48000, 100, 0.1f, 1, -3},
        {"flat tops placed on their bins", flat, 48000, 100, 0, 1, 1000},
        {"maxPeaks 0 acts as 1", denseFrame, 48000, 0, 0.1f, 1, 1000},
        {"negative maxPeaks", denseFrame, 48000, -7, 0.1f, 1, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DissonanceModel m(c.maxPeaks, c.threshold, c.norm, c.clamp);
        const int frames = static_cast<int>(c.frame.size());
        const float want = m.frame(c.frame, frames, c.sr);
        EXPECT_EQ(bits(dissonanceOf(c.frame, c.sr, c.maxPeaks, c.threshold, c.norm, c.clamp)), bits(want));
    }
    EXPECT_EQ(dissonanceOf(denseFrame, 48000, 100, 0.1f, 1, 1), 1.0f);
    EXPECT_EQ(dissonanceOf(wide, 48000, 100, 0.1f, 1, 1000), 0.0f);
    {
        // Peaks exactly on bins 20 and 25 of 93 Hz (48000 / 512, truncated),
        // amplitude sqrt(3e-6) each.
        const double f1 = 20 * 93, f2 = 25 * 93, sc = 0.24 / (0.21 * f1 + 19), dist = f2 - f1;
        const double want = (std::exp(-3.5 * sc * dist) - std::exp(-5.75 * sc * dist)) * 3e-6;
        EXPECT_NEAR(dissonanceOf(flat, 48000, 100, 0, 1, 1000), want, want * 1e-5);
    }
    EXPECT_EQ(dissonanceOf(powerFrame(512, {{20, 1}}), 48000, 100, 0.1f, 1, -3), -3.0f);
    EXPECT_NE(dissonanceOf(sm::randomFrame(1024, 1), 48000, 3, 0.5f, 0.01f, 1000),
              dissonanceOf(sm::randomFrame(1024, 1), 48000, 100, 0.5f, 0.01f, 1000));
}

TEST_F(RoughnessTest, DissonanceHoldsAndKeepsFirstFrameParameters) {
    // Buffer 0 holds a 512-point frame, buffer 1 a 16-sample one (smaller than
    // the first: the scan stops at its end), buffer 2 a 2048-point frame that
    // is still scanned with the first frame's 128 bins and 93 Hz.
    std::vector<std::vector<float>> frames = {sm::randomFrame(512, 3), sm::randomFrame(16, 4),
                                              sm::randomFrame(2048, 5)};
    for (auto& f : frames) f[2 * 3] = 3;  // at least one peak in the small frame
    host::Engine e;
    for (auto& f : frames) e.addBuffer({1, static_cast<int>(f.size()), f, 1});
    int src = e.add("signal", Rate::Control, {}, 1, signalData({-1, 0, -1, 1, 2}));
    int u = addDissonance(e, from(src), 50, 0.2f, 0.1f, 1000);
    DissonanceModel m(50, 0.2f, 0.1f, 1000);
    const int schedule[] = {-1, 0, -1, 1, 2};
    e.construct();
    EXPECT_EQ(e.output(u)[0], 0.0f);
    for (int b : schedule) {
        if (b >= 0) m.frame(frames[b], static_cast<int>(frames[b].size()), 48000);
        e.runBlock();
        EXPECT_EQ(bits(e.output(u)[0]), bits(m.held)) << "buffer " << b;
    }
    EXPECT_GT(m.held, 0.0f);
}

TEST_F(RoughnessTest, DissonanceSurvivesHostileInput) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (long fail : {0, 1}) {
        host::Engine e;
        e.addBuffer({1, 512, sm::randomFrame(512, 6), 1});
        int u = addDissonance(e, 0.0f, 100, 0.1f, 1, 1000);
        e.pool().failCall(fail);
        e.run(2);
        EXPECT_EQ(e.output(u)[0], 0.0f);
        e.destroy();
        EXPECT_EQ(e.pool().liveBlocks(), 0u);
    }
    {
        host::Engine e;  // no buffers, then absurd settings and a NaN frame
        int u = addDissonance(e, 0.0f, 100, 0.1f, 1, 1000);
        e.run(2);
        EXPECT_EQ(e.output(u)[0], 0.0f);
    }
    auto bad = sm::randomFrame(256, 7);
    bad[20] = nan;
    bad[41] = std::numeric_limits<float>::infinity();
    for (float maxPeaks : {nan, 1e12f, -1e12f}) {
        host::Engine e;
        e.addBuffer({1, 256, bad, 2});
        e.addBuffer({1, 0, {}, 1});
        int src = e.add("signal", Rate::Control, {}, 1, signalData({0, 1, 1e30, 0}));
        addDissonance(e, from(src), maxPeaks, nan, nan, nan);
        e.run(4);
        e.destroy();
        EXPECT_EQ(e.pool().liveBlocks(), 0u);
    }
}

TEST_F(RoughnessTest, EntropyOfWorkedBandsAndNyquistCleared) {
    // N = 8: DC 1 (power 1), Nyquist 3 (cleared, else bin 0 would hold 10),
    // bin 1 power 0.5, bin 2 power 1, bin 3 power 0.5.
    const std::vector<float> frame = {1, 3, 0.5f, 0.5f, 1, 0, 0.5f, -0.5f};
    struct Case {
        float bands;
        std::vector<float> want;
    } cases[] = {
        {2, {0.5f, 0.5f}},          // powers {1, 0.5} in each band
        {3, {0, 0, 0.5f}},          // one bin per band, the last takes the remainder
        {10, {0, 0, 0, 0}},         // more bands than bins: one bin each, 4 bands
        {0, {0, 0, 0, 0}},          // no bands asked: one bin each
        {1, {std::nanf("")}},       // checked against the model below
    };
    for (const auto& c : cases) {
        host::Engine e;
        e.addBuffer({1, 8, frame, 1});
        int u = addEntropy(e, 0.0f, 8, c.bands, static_cast<int>(c.want.size()));
        e.construct();
        for (size_t b = 0; b < c.want.size(); ++b) EXPECT_EQ(e.output(u, static_cast<int>(b))[0], 0.0f);
        e.runBlock();
        const auto model = entropyModel(frame, 8, c.bands == 0 ? -1 : static_cast<int>(c.bands));
        for (size_t b = 0; b < c.want.size(); ++b) {
            if (!std::isnan(c.want[b])) {
                EXPECT_EQ(e.output(u, static_cast<int>(b))[0], c.want[b]) << c.bands;
            }
            EXPECT_EQ(bits(e.output(u, static_cast<int>(b))[0]), bits(model[b])) << c.bands;
        }
        EXPECT_EQ(e.buffer(0).data[1], 0.0f);
    }
}

TEST_F(RoughnessTest, EntropyMatchesModelAndSkipsOtherSizes) {
    // Block schedule: frames of the right size, a gap, a frame of another
    // size (ignored: outputs held), zero power in a band.
    const int N = 256, B = 5;
    host::Engine e;
    e.addBuffer({1, N, {}, 1});
    e.addBuffer({1, 128, sm::randomFrame(128, 1), 1});
    int src = e.add("signal", Rate::Control, {}, 1, signalData({0, -1, 1, 0, 0}));
    int u = addEntropy(e, from(src), N, B, B);
    int few = addEntropy(e, from(src), N, 12, 3);  // more bands than outputs
    e.construct();
    std::vector<float> held(B, 0.0f), heldFew(3, 0.0f);
    const int schedule[] = {0, -1, 1, 0, 0};
    for (int b = 0; b < 5; ++b) {
        if (schedule[b] == 0) {
            auto f = sm::randomFrame(N, 10 + b, 2.0f);
            if (b == 4) std::fill(f.begin(), f.begin() + 50, 0.0f);  // band 0 silent
            std::copy(f.begin(), f.end(), e.buffer(0).data);
            e.buffer(0).coord = 1;
            held = entropyModel(f, N, B);
            heldFew = entropyModel(f, N, 12);
        }
        e.runBlock();
        for (int k = 0; k < B; ++k) EXPECT_EQ(bits(e.output(u, k)[0]), bits(held[k])) << "block " << b << " band " << k;
        for (int k = 0; k < 3; ++k) EXPECT_EQ(bits(e.output(few, k)[0]), bits(heldFew[k])) << "block " << b;
    }
    EXPECT_EQ(held[0], 0.0f);
    EXPECT_GT(held[1], 0.0f);
}

TEST_F(RoughnessTest, EntropySurvivesHostileInput) {
    for (long fail : {0, 1, 2}) {
        host::Engine e;
        e.addBuffer({1, 64, sm::randomFrame(64, 2), 1});
        int u = addEntropy(e, 0.0f, 64, 4, 4);
        e.pool().failCall(fail);
        e.run(2);
        for (int k = 0; k < 4; ++k) EXPECT_EQ(e.output(u, k)[0], 0.0f);
        e.destroy();
        EXPECT_EQ(e.pool().liveBlocks(), 0u);
    }
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float N, B;
    } cases[] = {{0, 4}, {1, 4}, {-64, 4}, {nan, 4}, {64, nan}, {64, -1e30f}, {1e30f, 4}, {64, 1e30f}};
    auto bad = sm::randomFrame(64, 3);
    bad[9] = nan;
    bad[12] = std::numeric_limits<float>::infinity();
    for (const auto& c : cases) {
        host::Engine e;
        e.addBuffer({1, 64, bad, 2});
        int u = addEntropy(e, 0.0f, c.N, c.B, 2);
        e.run(2);
        if (!(c.N >= 2)) {
            EXPECT_EQ(e.output(u, 0)[0], 0.0f);
        }
        e.destroy();
        EXPECT_EQ(e.pool().liveBlocks(), 0u);
    }
}

TEST_F(RoughnessTest, PolarFramesAreConvertedOnceForBothUnits) {
    // Both units read one polar frame in the same block: the first converts
    // it in place, the second finds it complex; each matches its model on
    // the converted frame.
    const int N = 1024;
    std::vector<float> polar = sm::randomFrame(N, 31);
    for (int k = 1; k < N / 2; ++k) {
        polar[2 * k] = std::fabs(polar[2 * k]) * 4.0f;
        polar[2 * k + 1] *= 2.0f;
    }
    const auto complex = sm::framePolarToComplex(polar);
    host::Engine e({.sampleRate = 48000});
    e.addBuffer({1, N, polar, 2});
    int d = addDissonance(e, 0.0f, 60, 0.5f, 0.01f, 1000);
    int h = addEntropy(e, 0.0f, N, 6, 6);
    e.runBlock();
    EXPECT_EQ(e.buffer(0).coord, 1);
    DissonanceModel m(60, 0.5f, 0.01f, 1000);
    EXPECT_EQ(bits(e.output(d)[0]), bits(m.frame(complex, N, 48000)));
    EXPECT_GT(e.output(d)[0], 0.0f);
    const auto want = entropyModel(complex, N, 6);
    for (int b = 0; b < 6; ++b) EXPECT_EQ(bits(e.output(h, b)[0]), bits(want[b])) << b;
    auto converted = complex;
    converted[1] = 0.0f;
    for (int i = 0; i < N; ++i) ASSERT_EQ(bits(e.buffer(0).data[i]), bits(converted[i])) << i;
}
