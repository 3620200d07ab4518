// The framediff library: FrameCompare against a model of its weighted
// distance, the running mean, skipped pairs and its guards.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "tests/spectral_model.h"
#include "tests/support.h"

using namespace testing_support;
using host::Rate;
using host::from;
namespace sm = spectral_model;

namespace {

struct FrameCompareTest : ::testing::Test {
    void SetUp() override { plugin("framediff"); }
};

// Log magnitude of a scaled bin, floored at ln(2e-42).
float logMag(float x) {
    return static_cast<double>(x) < 2e-42 ? static_cast<float>(std::log(2e-42)) : std::log(std::fabs(x));
}

// FrameCompare stated directly: per pair, the scaled magnitudes of both
// frames and the second frame's log magnitudes are listed first; the largest
// log counts 0 among the candidates and the smallest 900000 (where the
// searches start), NaN logs none; then each bin adds its weighted squared
// difference. Frames in polar form.
struct Model {
    float sum = 0;
    int count = 0;
    float held;
    explicit Model(float initial) : held(initial) {}

    struct Bins {
        std::vector<float> a, b, logB;
    };
    static Bins binsOf(const std::vector<float>& a, const std::vector<float>& b) {
        const int n = (static_cast<int>(a.size()) - 2) >> 1;
        const float scale = static_cast<float>((n + 1) * 0.5);
        Bins bins;
        for (int k = 1; k <= n; ++k) {
            bins.a.push_back(a[2 * k] / scale);
            bins.b.push_back(b[2 * k] / scale);
            bins.logB.push_back(logMag(bins.b.back()));
        }
        return bins;
    }
    void pair(const std::vector<float>& a, const std::vector<float>& b, float w) {
        if (a.size() != b.size()) return;
        const Bins bins = binsOf(a, b);
        std::vector<float> forMax{0.0f}, forMin{900000.0f};
        for (float l : bins.logB)
            if (!std::isnan(l)) forMax.push_back(l), forMin.push_back(l);
        const float maxL = *std::max_element(forMax.begin(), forMax.end());
        const float minL = *std::min_element(forMin.begin(), forMin.end());
        const float range = std::fabs(minL - maxL);
        for (size_t k = 0; k < bins.a.size(); ++k) {
            const float d = std::fabs(bins.a[k]) - std::fabs(bins.b[k]);
            const float weight = range == 0 ? 1.0f : (bins.logB[k] - minL) / range;
            sum = (weight * w + (1 - w)) * (d * d) + sum;
        }
        ++count;
        held = sum / static_cast<float>(count);
    }
};

int addCompare(host::Engine& e, host::Input a, host::Input b, host::Input w) {
    return e.add("FrameCompare", Rate::Control, {a, b, w}, 1);
}

void load(host::Engine& e, int number, const std::vector<float>& frame) {
    std::copy(frame.begin(), frame.end(), e.buffer(number).data);
    e.buffer(number).coord = 1;
}

}  // namespace

TEST_F(FrameCompareTest, RunningMeanMatchesModel) {
    // Per block: a fresh pair, no frames, identical frames (the mean halves),
    // frames of different sizes (skipped, not counted), a pair with silent
    // bins in the second frame (log floor), a pair of quiet frames (all scaled
    // magnitudes below 1: range is |minL|).
    for (float w : {0.3f, 0.0f, 1.0f, 1.7f, -0.5f}) {
        SCOPED_TRACE(w);
        const int N = 128;
        host::Engine e;
        e.addBuffer({1, N, {}, 1});
        e.addBuffer({1, N, {}, 1});
        e.addBuffer({1, 64, sm::randomFrame(64, 1), 1});
        int na = e.add("signal", Rate::Control, {}, 1, signalData({-1, 0, -1, 0, 0, 0, 0}));
        int nb = e.add("signal", Rate::Control, {}, 1, signalData({-1, 1, -1, 1, 2, 1, 1}));
        int u = addCompare(e, from(na), from(nb), w);
        e.construct();
        EXPECT_EQ(e.output(u)[0], -1.0f);  // input 0 at construction
        Model m(-1.0f);
        for (int b = 0; b < 7; ++b) {
            std::vector<float> fa = sm::randomFrame(N, 100 + b), fb = sm::randomFrame(N, 200 + b);
            if (b == 3) fb = fa;
            if (b == 5) std::fill(fb.begin() + 30, fb.begin() + 90, 0.0f);
            if (b == 6) {
                fa = sm::randomFrame(N, 7, 0.01f);
                fb = sm::randomFrame(N, 8, 0.01f);
            }
            load(e, 0, fa);
            load(e, 1, fb);
            const float before = m.held;
            if (b == 1 || b == 3 || b == 5 || b == 6)
                m.pair(sm::frameComplexToPolar(fa), sm::frameComplexToPolar(fb), w);
            e.runBlock();
            ASSERT_EQ(bits(e.output(u)[0]), bits(m.held)) << "block " << b;
            if (b == 3) {
                EXPECT_EQ(m.held, before / 2);
            }
        }
        EXPECT_EQ(m.count, 4);
    }
}

TEST_F(FrameCompareTest, WeightZeroIsPlainSumOfSquares) {
    const int N = 64;
    auto fa = sm::randomFrame(N, 3), fb = sm::randomFrame(N, 4);
    host::Engine e;
    e.addBuffer({1, N, fa, 1});
    e.addBuffer({1, N, fb, 1});
    int u = addCompare(e, 0.0f, 1.0f, 0.0f);
    e.runBlock();
    auto pa = sm::frameComplexToPolar(fa), pb = sm::frameComplexToPolar(fb);
    const float scale = 31.5f / 2 + 0.25f;  // (n + 1) / 2 with n = 31
    double want = 0;
    for (int k = 1; k <= 31; ++k) {
        const double d = std::fabs(pa[2 * k] / scale) - std::fabs(pb[2 * k] / scale);
        want += d * d;
    }
    EXPECT_NEAR(e.output(u)[0], want, want * 1e-5);
}

TEST_F(FrameCompareTest, EqualLogMagnitudesWeighEveryBinFully) {
    // Every bin of the second frame has scaled magnitude 1 (log 0) or 2: the
    // log range is 0 and each bin is weighted 1 instead of 0 / 0.
    const int N = 64;
    const float scale = 16.0f;
    auto fa = sm::randomFrame(N, 5, 20.0f);
    for (float level : {1.0f, 2.0f}) {
        std::vector<float> fb(N, 0.0f);
        for (int k = 1; k < N / 2; ++k) fb[2 * k] = level * scale;
        for (float w : {1.0f, 0.25f}) {
            host::Engine e;
            e.addBuffer({1, N, fa, 1});
            e.addBuffer({1, N, fb, 1});
            int u = addCompare(e, 0.0f, 1.0f, w);
            e.runBlock();
            Model m(0);
            m.pair(sm::frameComplexToPolar(fa), sm::frameComplexToPolar(fb), w);
            EXPECT_TRUE(std::isfinite(e.output(u)[0]));
            EXPECT_GT(e.output(u)[0], 0.0f);
            EXPECT_EQ(bits(e.output(u)[0]), bits(m.held)) << level << " " << w;
        }
    }
}

TEST_F(FrameCompareTest, BufferNumbersAndTinyFrames) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    auto f = sm::randomFrame(32, 9);
    struct Case {
        const char* what;
        float a, b;
        float want;  // NaN: "some distance"
    } cases[] = {
        {"same buffer twice", 0, 0, 0.0f},
        {"buffer number past the end falls back to buffer 0", 0, 7, 0.0f},
        {"huge number falls back to buffer 0", 1e30f, 0, 0.0f},
        {"negative first number: no frames", -0.5f, 1, -0.5f},
        {"negative second number: no frames", 0, -1, 0.0f},
        {"NaN number: no frames", nan, 1, nan},
        {"frame of two samples counts with distance 0", 2, 2, 0.0f},
        {"two different frames", 0, 1, 1.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        host::Engine e;
        e.addBuffer({1, 32, f, 1});
        e.addBuffer({1, 32, sm::randomFrame(32, 10), 1});
        e.addBuffer({1, 2, {5, 6}, 1});
        int u = addCompare(e, c.a, c.b, 0.5f);
        e.run(2);
        const float got = e.output(u)[0];
        if (std::isnan(c.want)) {
            EXPECT_TRUE(std::isnan(got));  // held the construction value
        } else if (c.want == 1.0f) {
            EXPECT_GT(got, 0.0f);
        } else {
            EXPECT_EQ(got, c.want);
        }
    }
    {
        host::Engine e;  // no buffers in the world
        int u = addCompare(e, 0.0f, 1.0f, 0.5f);
        e.run(2);
        EXPECT_EQ(e.output(u)[0], 0.0f);
    }
    {
        // Garbage in the frames stays in the output but never crashes.
        auto bad = f;
        bad[4] = nan;
        bad[7] = std::numeric_limits<float>::infinity();
        bad[8] = std::numeric_limits<float>::infinity();
        bad[9] = -std::numeric_limits<float>::infinity();
        host::Engine e;
        e.addBuffer({1, 32, bad, 1});
        e.addBuffer({1, 32, f, 1});
        addCompare(e, 1.0f, 0.0f, nan);
        e.run(2);
    }
}

TEST_F(FrameCompareTest, PairCountStopsAtTheLargestValue) {
    // The unit's own fields follow the host header: the distance sum (float)
    // and the pair count (int32). Start the count just below its limit.
    const int N = 64;
    auto fa = sm::randomFrame(N, 12), fb = sm::randomFrame(N, 13);
    host::Engine e;
    e.addBuffer({1, N, fa, 1});
    e.addBuffer({1, N, fb, 1});
    int u = addCompare(e, 0.0f, 1.0f, 0.5f);
    e.construct();
    char* fields = reinterpret_cast<char*>(e.record(u)) + sizeof(UnitRecord);
    float sum = 3.0f;
    int32_t count = INT32_MAX - 1;
    std::memcpy(fields, &sum, 4);
    std::memcpy(fields + 4, &count, 4);
    for (int b = 0; b < 3; ++b) {
        e.runBlock();
        std::memcpy(&count, fields + 4, 4);
        EXPECT_EQ(count, INT32_MAX) << b;
        std::memcpy(&sum, fields, 4);
        EXPECT_EQ(bits(e.output(u)[0]), bits(sum / static_cast<float>(INT32_MAX))) << b;
        EXPECT_GT(e.output(u)[0], 0.0f);
    }
}
