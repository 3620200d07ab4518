// The shiftreg library: DNoiseRing driven through the host's demand unit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "tests/support.h"

using namespace testing_support;
using host::from;
using host::Rate;

namespace {

struct ShiftRegTest : ::testing::Test {
    void SetUp() override { plugin("shiftreg"); }
};

// One demand of the ring.
uint32_t ringStep(uint32_t reg, uint32_t s, uint32_t b, float p, float q, Taus& rng) {
    s &= 31u;
    uint32_t r = ((reg & ((1u << s) - 1u)) << ((b - s) & 31u)) | (reg >> s);
    if (p > rng.unit()) r = q > rng.unit() ? (r | 1u) : (r & ~1u);
    return r;
}

// A ring pulled at every other sample of 8-sample blocks (4 pulls a block).
struct Rig {
    host::Engine e{{.blockSize = 8}};
    int trig = e.add("impulse", Rate::Audio, {}, 1, {{"period", 2.0}});
    int ring = -1, demand = -1;

    Rig(std::vector<host::Input> inputs, host::Input reset = 0.0f) {
        ring = e.add("DNoiseRing", Rate::Demand, std::move(inputs));
        demand = e.add("demand", Rate::Audio, {from(trig), reset, from(ring)});
    }
    std::vector<float> pulls(int blocks) {
        std::vector<float> v;
        for (int b = 0; b < blocks; ++b) {
            e.runBlock();
            for (int i = 0; i < 8; i += 2) v.push_back(e.output(demand)[i]);
        }
        return v;
    }
};

}  // namespace

TEST_F(ShiftRegTest, RotationAndForcedBits) {
    struct Case {
        const char* what;
        float p, q, shift, bitCount, init;
        std::vector<float> want;
    } cases[] = {
        {"p = 0 rotates only", 0, 0, 1, 8, 1, {128, 64, 32, 16, 8, 4, 2, 1, 128, 64}},
        {"counts modulo 32", 0, 0, 33, 40, 1, {128, 64, 32, 16, 8, 4, 2, 1, 128, 64}},
        {"s = 0 keeps the register", 0, 0, 0, 8, 77, {77, 77, 77, 77}},
        {"p = 1, q = 1 sets bit 0", 1, 1, 0, 32, 10, {11, 11, 11}},
        {"p = 1, q = 0 clears bit 0", 1, 0, 0, 32, 11, {10, 10, 10}},
        {"rotate then set", 1, 1, 1, 4, 0, {1, 9, 13, 15, 15}},
        {"rotate then clear", 1, 0, 1, 4, 15, {14, 6, 2, 0, 0}},
        {"fractions truncate", 0, 0, 1.9f, 8.7f, 1.99f, {128, 64}},
        // Values above 2^24 come out as the nearest float.
        {"2^24 + 1 rounds", 1, 1, 0, 32, 16777216, {16777216, 16777216}},
        {"top bit", 0, 0, 1, 32, 3, {2147483648.0f, 3221225472.0f, 1610612736.0f}},
        {"negative init keeps its low 32 bits", 0, 0, 0, 32, -1, {4294967296.0f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig r({c.p, c.q, c.shift, c.bitCount, c.init});
        r.e.construct();
        EXPECT_EQ(r.e.output(r.ring)[0], 0.0f);  // the constructor's first value
        auto got = r.pulls(3);
        for (size_t k = 0; k < c.want.size(); ++k) EXPECT_EQ(got[k], c.want[k]) << "pull " << k;
    }
}

TEST_F(ShiftRegTest, RandomReplacementFollowsTheGraphGenerator) {
    // Every demand draws u1 on the graph's state, and u2 only when p > u1;
    // the state is written back, so the sequence and the final words match.
    const RandomState start{1234567u, 7654321u, 192837465u};
    Rig r({0.5f, 0.3f, 3, 12, 2748});
    auto got = r.pulls(6);
    Taus rng{start.s1, start.s2, start.s3};
    uint32_t reg = 2748;
    for (size_t k = 0; k < got.size(); ++k) {
        reg = ringStep(reg, 3, 12, 0.5f, 0.3f, rng);
        EXPECT_EQ(got[k], static_cast<float>(reg)) << "pull " << k;
    }
    const RandomState& now = r.e.graph().randomState;
    EXPECT_EQ(now.s1, rng.s1);
    EXPECT_EQ(now.s2, rng.s2);
    EXPECT_EQ(now.s3, rng.s3);
}

TEST_F(ShiftRegTest, TwoRingsShareTheGraphGenerator) {
    // The second ring draws after the first within each trigger; with a
    // local copy written back, the draws interleave exactly.
    host::Engine e({.blockSize = 8});
    int trig = e.add("impulse", Rate::Audio, {}, 1, {{"period", 2.0}});
    int a = e.add("DNoiseRing", Rate::Demand, {0.7f, 0.5f, 1, 16, 5});
    int b = e.add("DNoiseRing", Rate::Demand, {0.2f, 0.9f, 5, 24, 99});
    int d = e.add("demand", Rate::Audio, {from(trig), 0.0f, from(a), from(b)}, 2);
    e.runBlock();
    Taus rng{1234567u, 7654321u, 192837465u};
    uint32_t ra = 5, rb = 99;
    for (int i = 0; i < 8; i += 2) {
        ra = ringStep(ra, 1, 16, 0.7f, 0.5f, rng);
        rb = ringStep(rb, 5, 24, 0.2f, 0.9f, rng);
        EXPECT_EQ(e.output(d, 0)[i], static_cast<float>(ra));
        EXPECT_EQ(e.output(d, 1)[i], static_cast<float>(rb));
    }
}

TEST_F(ShiftRegTest, ResetReloadsFromInputFourAndRestartsProducers) {
    // Block 1: pull at 8, reset at 9, pulls at 10, 12, 14. The shift comes
    // from a sequence that restarts; the initial value is the control-rate
    // input as it stands at the reset (4).
    host::Engine e({.blockSize = 8});
    int trig = e.add("impulse", Rate::Audio, {}, 1, {{"period", 2.0}});
    int shift = e.add("sequence", Rate::Demand, {}, 1, {{"values", std::vector<double>{1, 1, 2, 2, 1, 0}}});
    int init = e.add("signal", Rate::Control, {}, 1, signalData({1, 4}));
    std::vector<double> resetData(16, 0.0);
    resetData[9] = 1.0;
    int reset = e.add("signal", Rate::Audio, {}, 1, signalData(resetData));
    int ring = e.add("DNoiseRing", Rate::Demand, {0.0f, 0.0f, from(shift), 8, from(init)});
    int d = e.add("demand", Rate::Audio, {from(trig), from(reset), from(ring)});
    e.runBlock();
    const float first[] = {128, 64, 16, 4};
    for (int k = 0; k < 4; ++k) EXPECT_EQ(e.output(d)[2 * k], first[k]) << k;
    e.runBlock();
    EXPECT_EQ(e.output(d)[0], 2.0f);  // shift 1 (the sequence's 5th value)
    const float second[] = {2, 1, 64};  // 4 >> 1, >> 1, >> 2 (sequence restarted)
    for (int k = 0; k < 3; ++k) EXPECT_EQ(e.output(d)[2 + 2 * k], second[k]) << k;
}

TEST_F(ShiftRegTest, ResetTakesSampleZeroOfAnAudioRateInitialValue) {
    // The reset at sample 9 has no "sample index - 1": it reads sample 0 of
    // the block (4), not the sample it coincides with (16).
    host::Engine e({.blockSize = 8});
    int trig = e.add("impulse", Rate::Audio, {}, 1, {{"period", 2.0}});
    std::vector<double> initData(16, 1.0);
    initData[8] = 4;
    initData[9] = 16;
    int init = e.add("signal", Rate::Audio, {}, 1, signalData(initData));
    std::vector<double> resetData(16, 0.0);
    resetData[9] = 1.0;
    int reset = e.add("signal", Rate::Audio, {}, 1, signalData(resetData));
    int ring = e.add("DNoiseRing", Rate::Demand, {0.0f, 0.0f, 1, 8, from(init)});
    int d = e.add("demand", Rate::Audio, {from(trig), from(reset), from(ring)});
    e.run(2);
    EXPECT_EQ(e.output(d)[2], 2.0f);
}

TEST_F(ShiftRegTest, HostileInputsNeverStopTheRing) {
    // NaN, infinite and huge values act as 0 shift / bit count / initial value
    // (huge floats are multiples of 2^32); a NaN probability never replaces.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float p, q, shift, bitCount, init;
        float want;
    } cases[] = {
        {nan, 1, 0, 32, 6, 6},       {1, nan, 0, 32, 7, 6},  {0, 0, nan, 8, 9, 9},
        {0, 0, inf, 8, 9, 9},        {0, 0, 1e30f, 8, 9, 9}, {0, 0, -inf, 8, 9, 9},
        {0, 0, 1, nan, 2, 1},        {0, 0, 0, 8, inf, 0},   {0, 0, 0, 8, 1e30f, 0},
        {0, 0, 0, 8, -1e30f, 0},     {0, 0, 0, 8, nan, 0},   {0, 0, 0, 8, 4294967296.0f + 8192.0f * 1024, 8388608},
    };
    for (const Case& c : cases) {
        Rig r({c.p, c.q, c.shift, c.bitCount, c.init});
        auto got = r.pulls(1);
        EXPECT_EQ(got[0], c.want) << c.p << " " << c.q << " " << c.shift << " " << c.bitCount << " " << c.init;
    }
}

TEST_F(ShiftRegTest, MissingInputsRunSilent) {
    host::Engine e({.blockSize = 8});
    int trig = e.add("impulse", Rate::Audio, {}, 1, {{"period", 2.0}});
    int ring = e.add("DNoiseRing", Rate::Demand, {1, 1, 1});
    int d = e.add("demand", Rate::Audio, {from(trig), 0.0f, from(ring)});
    e.runBlock();
    for (int i = 0; i < 8; ++i) EXPECT_EQ(e.output(d)[i], 0.0f);
}

TEST_F(ShiftRegTest, InputsArePulledBeforeTheGeneratorIsLoaded) {
    // Ring B's change probability is ring A's output: A draws from the graph
    // generator while B reads its inputs, and B must continue from the words
    // A stored, not from a copy taken before (which would repeat A's draws
    // and lose them when written back).
    host::Engine e({.blockSize = 8});
    int trig = e.add("impulse", Rate::Audio, {}, 1, {{"period", 2.0}});
    int a = e.add("DNoiseRing", Rate::Demand, {0.5f, 0.5f, 1, 2, 1});
    int b = e.add("DNoiseRing", Rate::Demand, {from(a), 0.4f, 3, 20, 0x5A5A5});
    int d = e.add("demand", Rate::Audio, {from(trig), 0.0f, from(b)});
    Taus rng{1234567u, 7654321u, 192837465u};
    uint32_t ra = 1, rb = 0x5A5A5;
    for (int blk = 0; blk < 4; ++blk) {
        e.runBlock();
        for (int i = 0; i < 8; i += 2) {
            ra = ringStep(ra, 1, 2, 0.5f, 0.5f, rng);
            rb = ringStep(rb, 3, 20, static_cast<float>(ra), 0.4f, rng);
            ASSERT_EQ(e.output(d)[i], static_cast<float>(rb)) << "block " << blk << " sample " << i;
        }
    }
    const RandomState& now = e.graph().randomState;
    EXPECT_EQ(now.s1, rng.s1);
    EXPECT_EQ(now.s2, rng.s2);
    EXPECT_EQ(now.s3, rng.s3);
}
