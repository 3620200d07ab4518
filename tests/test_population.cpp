// The population library: LotkaVolterra and ArneodoCoulletTresser against a
// reference integrator, their step timing, restart and first output.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "tests/support.h"

using namespace testing_support;
using host::Rate;
using host::from;

namespace {

struct PopulationTest : ::testing::Test {
    void SetUp() override { plugin("population"); }
};

using Vec = std::vector<double>;
using Deriv = std::function<Vec(const Vec&)>;

// Reference of one generator: state, timing, restart and interpolation.
struct Model {
    Vec init, cur, prev, scale;
    float counter = 0;
    double interp = 0;
    Model(Vec start, Vec outScale) : init(start), cur(start), prev(start), scale(outScale) {}

    static Vec rk4(const Vec& s, const Deriv& F) {
        size_t n = s.size();
        Vec k1 = F(s), s2(n), s3(n), s4(n), r(n);
        for (size_t v = 0; v < n; ++v) s2[v] = k1[v] * 0.5 + s[v];
        Vec k2 = F(s2);
        for (size_t v = 0; v < n; ++v) s3[v] = k2[v] * 0.5 + s[v];
        Vec k3 = F(s3);
        for (size_t v = 0; v < n; ++v) s4[v] = k3[v] + s[v];
        Vec k4 = F(s4);
        for (size_t v = 0; v < n; ++v) r[v] = s[v] + (k4[v] + ((k3[v] + k2[v]) * 2 + k1[v])) * 0.1666666666666667;
        return r;
    }

    // One calc call; returns outputs[sample][variable].
    std::vector<std::vector<float>> call(double S, float f, const Vec& inits, const Deriv& F, int n) {
        float sps = 1;
        double inc = 1;
        if (S > double(f)) {
            sps = float(S / double(std::max(f, 0.001f)));
            inc = double(1.0f / sps);
        }
        bool changed = false;
        for (size_t v = 0; v < init.size(); ++v)
            if (!(inits[v] == init[v])) changed = true;
        if (changed) prev = cur, cur = inits, init = inits;
        std::vector<std::vector<float>> out;
        for (int i = 0; i < n; ++i) {
            if (counter >= sps) {
                counter -= sps;
                prev = cur;
                cur = rk4(cur, F);
                interp = 0;
            }
            counter += 1;
            std::vector<float> o;
            for (size_t v = 0; v < cur.size(); ++v) o.push_back(float((prev[v] + (cur[v] - prev[v]) * interp) * scale[v]));
            out.push_back(o);
            interp += inc;
        }
        return out;
    }
};

Deriv lotka(double a, double b, double c, double d, double h) {
    return [=](const Vec& s) {
        return Vec{((a - s[1] * b) * s[0]) * h, ((s[0] * c - d) * s[1]) * h};
    };
}

Deriv act(double alpha, double h) {
    return [=](const Vec& s) {
        double x = s[0], y = s[1], z = s[2];
        return Vec{(1.1 - x * 0.5 - y * 0.5 - z / 10) * x * h, (x * 0.5 - 0.5 + y / 10 - z / 10) * y * h,
                   ((alpha + 0.2) - x * alpha - y / 10 - z / 10) * z * h};
    };
}

// Per-block values of the step rate and the initial values.
struct Plan {
    std::vector<double> rate;
    std::vector<std::vector<double>> inits;  // per variable, per block
};

// Runs a unit with control-rate step rate and initial values and compares
// every sample (the priming one included) with the model.
void compareWithModel(bool lotkaVolterra, const Plan& p, int block, double sampleRate, Rate unitRate) {
    const size_t vars = lotkaVolterra ? 2 : 3;
    const int blocks = int(p.rate.size());
    host::Engine e({.sampleRate = sampleRate, .blockSize = block});
    int rate = e.add("signal", Rate::Control, {}, 1, signalData(p.rate));
    std::vector<int> initSrc;
    for (size_t v = 0; v < vars; ++v) initSrc.push_back(e.add("signal", Rate::Control, {}, 1, signalData(p.inits[v])));
    int u;
    Deriv F;
    Vec scale;
    if (lotkaVolterra) {
        u = e.add("LotkaVolterra", unitRate,
                  {from(rate), 1.5f, 1.0f, 0.8f, 0.9f, 0.02f, from(initSrc[0]), from(initSrc[1])}, 2);
        F = lotka(double(1.5f), double(1.0f), double(0.8f), double(0.9f), double(0.02f));
        scale = {0.5, 0.5};
    } else {
        u = e.add("ArneodoCoulletTresser", unitRate,
                  {from(rate), 1.4f, 0.05f, from(initSrc[0]), from(initSrc[1]), from(initSrc[2])}, 3);
        F = act(double(1.4f), double(0.05f));
        scale = {0.5, 0.5, 1.0};
    }
    e.construct();
    const int n = unitRate == Rate::Audio ? block : 1;
    const double S = unitRate == Rate::Audio ? sampleRate : sampleRate / block;
    auto initsAt = [&](int b) {
        Vec v;
        for (size_t k = 0; k < vars; ++k) v.push_back(double(float(p.inits[k][b])));
        return v;
    };
    Model m(initsAt(0), scale);
    auto first = m.call(S, float(p.rate[0]), initsAt(0), F, 1);
    for (size_t v = 0; v < vars; ++v) ASSERT_EQ(bits(e.output(u, int(v))[0]), bits(first[0][v])) << "priming " << v;
    for (int b = 0; b < blocks; ++b) {
        e.runBlock();
        auto want = m.call(S, float(p.rate[b]), initsAt(b), F, n);
        for (int i = 0; i < n; ++i)
            for (size_t v = 0; v < vars; ++v)
                ASSERT_EQ(bits(e.output(u, int(v))[i]), bits(want[i][v]))
                    << "block " << b << " sample " << i << " output " << v;
    }
}

}  // namespace

TEST_F(PopulationTest, MatchesReferenceAcrossStepRatesAndRestarts) {
    // Step rates: fractional samples per step, at and above the sample rate,
    // zero and negative (0.001 Hz), NaN (one step per sample); initial values
    // change in some blocks (restart with glide), one of them to NaN and back.
    Plan lv{{7000, 7000, 7000, 48000, 96000, 3100, 0, -5, 2500, NAN, 2500, 2500},
            {{1, 1, 1, 1, 1.2, 1.2, 1.2, 0.7, 0.7, 0.7, 0.7, 0.7}, {0.5, 0.5, 0.5, 0.5, 0.5, 0.9, 0.9, 0.9, 0.9, 0.9, NAN, 0.3}}};
    Plan ac{{4000, 4000, 48000, 12345, 12345, 0, 6000, 6000},
            {{0.3, 0.3, 0.3, 0.3, 0.35, 0.35, 0.35, 0.35},
             {0.2, 0.2, 0.2, 0.2, 0.2, 0.2, 0.25, 0.25},
             {0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.6}}};
    struct Run {
        bool lotka;
        const Plan* plan;
        Rate rate;
    } runs[] = {{true, &lv, Rate::Audio}, {false, &ac, Rate::Audio}, {true, &lv, Rate::Control}, {false, &ac, Rate::Control}};
    for (const Run& r : runs) {
        SCOPED_TRACE(std::string(r.lotka ? "LotkaVolterra " : "ArneodoCoulletTresser ") + host::rateName(r.rate));
        compareWithModel(r.lotka, *r.plan, 32, 48000, r.rate);
    }
}

TEST_F(PopulationTest, FirstOutputIsInitialStateWithXAndYHalved) {
    host::Engine e;
    int lv = e.add("LotkaVolterra", Rate::Audio, {100.0f, 1.0f, 1.0f, 1.0f, 1.0f, 0.1f, 0.6f, 1.4f}, 2);
    int ac = e.add("ArneodoCoulletTresser", Rate::Audio, {100.0f, 1.5f, 0.1f, 0.6f, 1.4f, 0.7f}, 3);
    e.construct();
    EXPECT_EQ(e.output(lv, 0)[0], float(double(0.6f) * 0.5));
    EXPECT_EQ(e.output(lv, 1)[0], float(double(1.4f) * 0.5));
    EXPECT_EQ(e.output(ac, 0)[0], float(double(0.6f) * 0.5));
    EXPECT_EQ(e.output(ac, 1)[0], float(double(1.4f) * 0.5));
    EXPECT_EQ(e.output(ac, 2)[0], 0.7f);
}

TEST_F(PopulationTest, HighStepRateStepsEverySampleAndShowsPreviousPoint) {
    // At or above the sample rate: one step per sample, the output is the
    // point before the newest, so the sequence is the plain RK4 orbit.
    for (float rate : {48000.0f, 1e9f}) {
        host::Engine e({.blockSize = 16});
        int lv = e.add("LotkaVolterra", Rate::Audio, {rate, 1.0f, 1.0f, 1.0f, 1.0f, 0.05f, 0.5f, 2.0f}, 2);
        e.construct();
        e.runBlock();
        Vec s{0.5, 2.0};
        auto F = lotka(1, 1, 1, 1, double(0.05f));
        for (int i = 0; i < 16; ++i) {
            EXPECT_EQ(e.output(lv, 0)[i], float(s[0] * 0.5)) << i;
            EXPECT_EQ(e.output(lv, 1)[i], float(s[1] * 0.5)) << i;
            s = Model::rk4(s, F);
        }
    }
}

TEST_F(PopulationTest, ChangingOneInitialValueRestartsEveryVariable) {
    // One step per sample: the first sample of the block after the change
    // shows exactly the initial values, the unchanged x included.
    host::Engine e({.blockSize = 8});
    int y0 = e.add("signal", Rate::Control, {}, 1, signalData({2.0, 2.0, 2.0, 3.0}));
    int lv = e.add("LotkaVolterra", Rate::Audio, {48000.0f, 1.0f, 1.0f, 1.0f, 1.0f, 0.05f, 0.5f, from(y0)}, 2);
    e.run(3);
    EXPECT_NE(e.output(lv, 0)[7], 0.25f);
    e.runBlock();
    EXPECT_EQ(e.output(lv, 0)[0], 0.25f);
    EXPECT_EQ(e.output(lv, 1)[0], 1.5f);
}

TEST_F(PopulationTest, ExtinctSpeciesStaysZero) {
    host::Engine e({.blockSize = 64});
    int lv = e.add("LotkaVolterra", Rate::Audio, {2000.0f, 1.0f, 1.0f, 1.0f, 1.0f, 0.05f, 0.0f, 2.0f}, 2);
    int ac = e.add("ArneodoCoulletTresser", Rate::Audio, {2000.0f, 1.5f, 0.05f, 0.4f, 0.0f, 0.2f}, 3);
    e.construct();
    for (int b = 0; b < 20; ++b) {
        e.runBlock();
        for (int i = 0; i < 64; ++i) {
            ASSERT_EQ(e.output(lv, 0)[i], 0.0f);
            ASSERT_EQ(e.output(ac, 1)[i], 0.0f);
        }
    }
    EXPECT_LT(e.output(lv, 1)[63], 1.0f);  // the predator starves
}

TEST_F(PopulationTest, VerySlowStepRateStillSteps) {
    // Below S / 2^24 steps per second the float sample counter would stop
    // counting at 2^24 before reaching the step; the step is taken there.
    const int block = 8192;
    host::Engine e({.blockSize = block});
    int lv = e.add("LotkaVolterra", Rate::Audio, {0.0f, 1.0f, 1.0f, 1.0f, 1.0f, 0.1f, 0.5f, 2.0f}, 2);
    const int blocksToLimit = (1 << 24) / block;  // 2048
    e.run(blocksToLimit);
    EXPECT_EQ(e.output(lv, 1)[block - 1], 1.0f);  // no step yet: still the initial state
    e.runBlock();
    // The step happened at the first sample of this block; the output moves
    // away from the old point toward the new one.
    EXPECT_EQ(e.output(lv, 1)[0], 1.0f);
    e.run(200);
    EXPECT_LT(e.output(lv, 1)[block - 1], 1.0f);
}

TEST_F(PopulationTest, MissingInputsRunSilent) {
    host::Engine e;
    int lv = e.add("LotkaVolterra", Rate::Audio, {100.0f, 1.0f}, 2);
    int ac = e.add("ArneodoCoulletTresser", Rate::Audio, {100.0f, 1.0f, 0.1f, 0.5f, 0.5f, 0.5f}, 1);
    for (float v : e.render(lv, 2)) ASSERT_EQ(v, 0.0f);
    for (float v : e.render(ac, 2)) ASSERT_EQ(v, 0.0f);
}

TEST_F(PopulationTest, MatchesReferenceAtOneSampleAndOddBlocks) {
    // Steps falling anywhere inside a block and on its edges: one-sample and
    // 37-sample blocks at 44.1 kHz, both unit rates, with a restart.
    Plan lv{{3000, 3000, 3000, 700, 700, 44100, 5000, 5000, 5000, 5000, 123.5, 123.5},
            {{1, 1, 1, 1, 1, 1, 1.1, 1.1, 1.1, 1.1, 1.1, 1.1}, {0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5}}};
    Plan ac{{2000, 2000, 2000, 2000, 9000, 9000, 9000, 9000, 9000, 9000},
            {{0.3, 0.3, 0.3, 0.3, 0.3, 0.3, 0.3, 0.3, 0.3, 0.3},
             {0.2, 0.2, 0.2, 0.2, 0.2, 0.3, 0.3, 0.3, 0.3, 0.3},
             {0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5}}};
    for (int block : {1, 37}) {
        for (Rate rate : {Rate::Audio, Rate::Control}) {
            SCOPED_TRACE(std::string(host::rateName(rate)) + " block " + std::to_string(block));
            // At one-sample blocks the plans are too short to step often;
            // stretch them so each value lasts 40 blocks.
            auto stretch = [&](const Plan& p) {
                if (block != 1) return p;
                Plan s;
                for (double v : p.rate) s.rate.insert(s.rate.end(), 40, v);
                for (const auto& var : p.inits) {
                    s.inits.emplace_back();
                    for (double v : var) s.inits.back().insert(s.inits.back().end(), 40, v);
                }
                return s;
            };
            compareWithModel(true, stretch(lv), block, 44100, rate);
            compareWithModel(false, stretch(ac), block, 44100, rate);
        }
    }
}
