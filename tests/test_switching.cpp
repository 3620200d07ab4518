// The switching library: SwitchDelay (delay, feedback, jumps and their fade)
// and AverageOutput (running mean since the last trigger).
#include <gtest/gtest.h>

#include <cmath>

#include "tests/support.h"

using namespace testing_support;
using host::from;
using host::Rate;

namespace {

struct SwitchingTest : ::testing::Test {
    void SetUp() override { plugin("switching"); }
};

// A rate of 1024 Hz makes delay times of k / 1024 seconds exact.
constexpr double kRate = 1024;

struct Delay {
    std::vector<double> x;       // audio input
    std::vector<double> times;   // delay time per block (seconds)
    float dry, wet, feedback, maxDelay;
};

std::vector<float> runDelay(const Delay& d, int block, int blocks, host::EngineOptions o = {}) {
    o.sampleRate = kRate;
    o.blockSize = block;
    host::Engine e(o);
    int xs = e.add("signal", Rate::Audio, {}, 1, signalData(d.x));
    int ts = e.add("signal", Rate::Control, {}, 1, signalData(d.times, d.times.size() == 1));
    int u = e.add("SwitchDelay", Rate::Audio, {from(xs), d.dry, d.wet, from(ts), d.feedback, d.maxDelay});
    auto out = e.render(u, blocks);
    e.destroy();
    EXPECT_EQ(e.pool().liveBlocks(), 0u);
    return out;
}

std::vector<double> ramp(int n) {
    std::vector<double> x;
    for (int i = 1; i <= n; ++i) x.push_back(i);
    return x;
}

}  // namespace

TEST_F(SwitchingTest, RegistersDelayWithDestructorThenAverageWithout) {
    const auto& lib = plugin("switching");
    ASSERT_EQ(lib.unitTypes, (std::vector<std::string>{"SwitchDelay", "AverageOutput"}));
    const auto* d = host::Registry::instance().find("SwitchDelay");
    const auto* a = host::Registry::instance().find("AverageOutput");
    ASSERT_TRUE(d && a);
    EXPECT_NE(d->dtor, nullptr);
    EXPECT_EQ(a->dtor, nullptr);
    EXPECT_EQ(d->flags, 0u);
    EXPECT_EQ(a->flags, 0u);
}

TEST_F(SwitchingTest, ConstantDelayDelaysByWholeSamples) {
    // bufSize 16; a delay of 0 or of 16 reads the slot about to be written,
    // which delays by the whole line.
    struct Case {
        double samples;
        int want;
    };
    for (const Case c : {Case{1, 1}, Case{5, 5}, Case{15, 15}, Case{0, 16}, Case{16, 16}, Case{5.75, 5}}) {
        auto out = runDelay({ramp(40), {c.samples / kRate}, 0, 1, 0, 16 / kRate}, 8, 5);
        for (int j = 0; j < 40; ++j) EXPECT_EQ(out[j], j >= c.want ? j - c.want + 1 : 0) << c.samples << " " << j;
    }
}

TEST_F(SwitchingTest, FeedbackTakesThePreviousDelayedSample) {
    // Delay 2, feedback 0.5, dry 0.25: the fed-back value is written one
    // sample later, so echoes repeat every 3 samples, halving.
    auto out = runDelay({{1}, {2 / kRate}, 0.25f, 1, 0.5f, 16 / kRate}, 12, 1);
    EXPECT_EQ(out, (std::vector<float>{0.25f, 0, 1, 0, 0, 0.5f, 0, 0, 0.25f, 0, 0, 0.125f}));
}

TEST_F(SwitchingTest, JumpAddsOffsetThatFadesOverTwoThousandSamples) {
    // Block 0 fills the line with a single 1 in slot 14; block 1 jumps from 4
    // to 2 samples: offset = line[14] - line[12] = 1, then falls as
    // fadeCount / 2000 for 1999 samples and is 0 from the 2000th on.
    std::vector<double> x(16, 0.0);
    x[14] = 1;
    std::vector<double> times(140, 2 / kRate);
    times[0] = 4 / kRate;
    auto out = runDelay({x, times, 0, 1, 0, 16 / kRate}, 16, 128);
    for (int j = 0; j < 16; ++j) EXPECT_EQ(out[j], 0.0f);
    EXPECT_EQ(out[16], 2.0f);  // the offset plus the newly read 1
    for (int i = 1; i < 2000; ++i) EXPECT_EQ(bits(out[16 + i]), bits(static_cast<float>((2000 - i) / 2000.0))) << i;
    for (int i = 2000; i < 2032; ++i) EXPECT_EQ(out[16 + i], 0.0f) << i;

    // A second jump (back to 4) in block 10 restarts the fade from the current
    // offset plus its own correction (0 here: the line holds only zeros).
    for (int b = 10; b < 140; ++b) times[b] = 4 / kRate;
    auto again = runDelay({x, times, 0, 1, 0, 16 / kRate}, 16, 137);
    ASSERT_GT(again.size(), 160u + 2000);
    const float start = static_cast<float>((2000 - 144) / 2000.0);
    EXPECT_EQ(bits(again[160]), bits(start));
    for (int i = 1; i < 2000; ++i)
        EXPECT_EQ(bits(again[160 + i]), bits(static_cast<float>((2000 - i) / 2000.0) * start)) << i;
    EXPECT_EQ(again[160 + 2000], 0.0f);
}

TEST_F(SwitchingTest, ChangeSmallerThanOneSampleIsNoJump) {
    std::vector<double> x;
    for (int i = 0; i < 64; ++i) x.push_back(std::sin(i * 0.7));
    auto steady = runDelay({x, {4 / kRate}, 0.5f, 1, 0.3f, 16 / kRate}, 8, 8);
    auto wobble = runDelay({x, {4 / kRate, 4.5 / kRate, 4.99 / kRate, 4 / kRate, 4.2 / kRate, 4.7 / kRate, 4 / kRate, 4 / kRate}, 0.5f, 1, 0.3f, 16 / kRate}, 8, 8);
    EXPECT_EQ(steady, wobble);
}

TEST_F(SwitchingTest, DegenerateLineLengthAndHostileDelayStayBounded) {
    // A maximum delay below one sample (or NaN) gives a line of one slot: the
    // dry path still works and the wet path is delayed by one sample.
    for (float maxDelay : {0.0f, -1.0f, NAN, 0.5f / 1024}) {
        auto out = runDelay({ramp(16), {0}, 1, 1, 0, maxDelay}, 8, 2);
        for (int j = 0; j < 16; ++j) EXPECT_EQ(out[j], (j + 1) + (j > 0 ? j : 0)) << maxDelay << " " << j;
    }
    // NaN, infinite and negative delay times never read outside the line.
    for (double t : {double(NAN), double(INFINITY), double(-INFINITY), -3.0 / kRate, 1e12}) {
        auto out = runDelay({ramp(32), {t, 3 / kRate, t}, 0, 1, 0.9f, 16 / kRate}, 8, 4);
        for (float v : out) EXPECT_TRUE(std::isfinite(v)) << t;
    }
}

TEST_F(SwitchingTest, FailedAllocationIsSilent) {
    for (float maxDelay : {1e9f, 16 / 1024.0f}) {
        host::Engine e({.sampleRate = kRate, .blockSize = 8});
        e.pool().failCall(maxDelay > 1 ? -1 : 0);
        int u = e.add("SwitchDelay", Rate::Audio, {1.0f, 1.0f, 1.0f, 0.0f, 0.0f, maxDelay});
        for (float v : e.render(u, 2)) EXPECT_EQ(v, 0.0f) << maxDelay;
        e.destroy();
        EXPECT_EQ(e.pool().liveBlocks(), 0u);
    }
}

TEST_F(SwitchingTest, AverageOutputMeanRestartsOnRisingTrigger) {
    // Blocks of 4 over 1..20; trigger per block 0, 1, 1, 0, 1: restarts in
    // blocks 1 and 4 with the block's first sample. The mean is carried in
    // double within a block and stored as float between blocks.
    host::Engine e({.blockSize = 4});
    int xs = e.add("signal", Rate::Audio, {}, 1, signalData(ramp(20)));
    int ts = e.add("signal", Rate::Control, {}, 1, signalData({0, 1, 1, 0, 1}));
    int u = e.add("AverageOutput", Rate::Audio, {from(xs), from(ts)});
    e.construct();
    EXPECT_EQ(e.output(u)[0], 0.0f);  // nothing written before the first block
    auto got = e.render(u, 5);
    const bool restart[] = {false, true, false, false, true};
    std::vector<float> want;
    float stored = 0;
    uint32_t count = 0;
    for (int b = 0; b < 5; ++b) {
        double a = stored;
        if (restart[b]) a = 0, count = 0;
        for (int i = 0; i < 4; ++i) {
            a = (count * a + (b * 4 + i + 1)) / (count + 1.0);
            ++count;
            want.push_back(static_cast<float>(a));
        }
        stored = static_cast<float>(a);
    }
    EXPECT_EQ(std::vector<float>(got.begin(), got.begin() + 4), (std::vector<float>{1, 1.5f, 2, 2.5f}));
    EXPECT_EQ(std::vector<float>(got.begin() + 4, got.begin() + 8), (std::vector<float>{5, 5.5f, 6, 6.5f}));
    EXPECT_EQ(got, want);
}

TEST_F(SwitchingTest, AverageOutputCountSaturatesInsteadOfWrapping) {
    // Near 2^32 samples the count stops growing; a wrap to 0 would restart the
    // mean at the next input (0 here) instead of keeping it near 2.
    struct Mirror {
        UnitRecord unit;
        float average;
        float prevTrig;
        uint32_t count;
    };
    host::Engine e({.blockSize = 4});
    int u = e.add("AverageOutput", Rate::Audio, {0.0f, 0.0f});
    e.construct();
    auto* m = reinterpret_cast<Mirror*>(e.record(u));
    m->average = 2.0f;
    m->count = UINT32_MAX - 1;
    for (float v : e.render(u, 1)) EXPECT_GT(v, 1.99f);
    EXPECT_EQ(m->count, UINT32_MAX);
}
