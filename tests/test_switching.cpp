// The switching library: SwitchDelay (delay, feedback, jumps and their fade)
// and AverageOutput (running mean since the last trigger).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "tests/model_feed.h"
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

// ---- against models, over block sizes and rates ---------------------------------

namespace {

struct SwitchCase {
    double sampleRate;
    int block;
    Rate unitRate, paramRate;
};

const SwitchCase kSwitchCases[] = {
    {48000, 64, Rate::Audio, Rate::Control}, {44100, 37, Rate::Audio, Rate::Control},
    {48000, 1, Rate::Audio, Rate::Control},  {48000, 37, Rate::Audio, Rate::Audio},
    {48000, 16, Rate::Control, Rate::Control},
};

std::string switchName(const SwitchCase& c) {
    return "rate " + std::to_string(c.sampleRate) + " block " + std::to_string(c.block) + " unit " +
           host::rateName(c.unitRate) + " params " + host::rateName(c.paramRate);
}

// One value per call from `pattern`, on a control wire or held (with a wiggle
// after the first sample) on an audio wire.
model_feed::Feed perCall(const SwitchCase& c, const model_feed::RunSetup& s, const std::vector<double>& pattern) {
    std::vector<double> v;
    for (int b = 0; b < s.blocks; ++b) v.push_back(pattern[static_cast<size_t>(b) % pattern.size()]);
    if (c.paramRate == Rate::Control) return model_feed::Feed::control(v);
    std::vector<double> d;
    for (double p : v)
        for (int i = 0; i < s.block; ++i) d.push_back(i == 0 ? p : p * 0.5 + 0.125);
    return model_feed::Feed::audio(d);
}

// SwitchDelay written without a ring buffer: every value ever written is
// kept by time. In a line of S slots, the slot `back` samples behind time t
// last received the write of time t - k, k = back mod S (S when that is 0);
// slots never written read 0. The fade counts samples since the jump.
struct SwitchDelayModel {
    static constexpr int64_t kFade = 2000;
    int64_t lineSlots;
    std::vector<float> written;  // index: time in samples since construction
    int32_t lastDelay;
    float prevDelayed = 0, offset = 0, fadeStart = 0;
    int64_t sinceJump = -1;  // samples into the running fade; -1 when none

    SwitchDelayModel(int64_t slots, int32_t delay) : lineSlots(slots), lastDelay(delay) {}

    static int32_t samplesOf(float seconds, double rate) {
        return static_cast<int32_t>(static_cast<double>(seconds) * rate);
    }
    // What a read `back` samples behind the current time finds in the line.
    float behind(int64_t back) const {
        int64_t k = back % lineSlots;
        if (k == 0) k = lineSlots;
        const int64_t t = static_cast<int64_t>(written.size()) - k;
        return t >= 0 ? written[static_cast<size_t>(t)] : 0.0f;
    }
    void block(int n, const model_feed::In& in, double rate, float* out) {
        const float dry = in(1, 0), wet = in(2, 0), feedback = in(4, 0);
        const int32_t delay = samplesOf(in(3, 0), rate);
        if (delay != lastDelay) {
            // The correction: what the new read position holds minus what
            // lies one more delay behind it.
            offset = offset + behind(delay) - behind(2 * static_cast<int64_t>(delay));
            fadeStart = offset;
            sinceJump = 0;
        }
        for (int i = 0; i < n; ++i) {
            const float x = in(0, i);
            const float delayed = offset + behind(delay);
            out[i] = x * dry + delayed * wet;
            written.push_back(prevDelayed * feedback + x);
            prevDelayed = delayed;
            if (sinceJump >= 0) fadeStep();
        }
        lastDelay = delay;
    }
    // The offset falls as (2000 - j) / 2000 of its start, j samples into the
    // fade, and is 0 from the 2000th sample on.
    void fadeStep() {
        ++sinceJump;
        if (sinceJump < kFade) {
            offset = static_cast<float>((kFade - sinceJump) / 2000.0) * fadeStart;
        } else {
            offset = 0;
            sinceJump = -1;
        }
    }
};

}  // namespace

TEST_F(SwitchingTest, SwitchDelayMatchesModelOverBlocksAndRates) {
    // Delay times jump, wobble below one sample, reach 0 and the line length,
    // and jump again while a fade runs; levels and feedback change per call.
    for (const SwitchCase& c : kSwitchCases) {
        model_feed::RunSetup s;
        s.sampleRate = c.sampleRate;
        s.block = c.block;
        s.unitRate = c.unitRate;
        s.blocks = std::max(80, 6000 / s.samplesPerCall());
        const double R = s.unitSampleRate();
        const std::vector<double> times = {0.01, 0.01, 0.0052, 0.0052, 0.00521, 0.02, 0.0001, 0.0, 0.0, 0.05, 0.031, 0.004};
        const std::vector<model_feed::Feed> feeds = {
            model_feed::Feed::audio(model_feed::tone(static_cast<size_t>(s.block) * s.blocks + 1, 260, 1700, c.sampleRate)),
            perCall(c, s, {1, 0.5, 0.5, 0}), perCall(c, s, {0.5, 0.5, 1, 0.75, 0.25}), perCall(c, s, times),
            perCall(c, s, {0.3, 0.3, 0.6, 0, -0.4}), model_feed::Feed::k(0.05f)};
        SwitchDelayModel m(static_cast<int64_t>(static_cast<double>(0.05f) * R),
                           SwitchDelayModel::samplesOf(feeds[3].at(-1, 0, s.block), R));
        auto calc = [&](int n, const model_feed::In& in, float* out) {
            m.block(n, in, R, out);
        };
        auto model = model_feed::runModel(s, feeds, false, calc);
        model_feed::expectSame(model_feed::runUnit("SwitchDelay", s, feeds), model, true, "SwitchDelay " + switchName(c));
    }
}

TEST_F(SwitchingTest, AverageOutputMatchesModelOverBlocksAndRates) {
    for (const SwitchCase& c : kSwitchCases) {
        model_feed::RunSetup s;
        s.sampleRate = c.sampleRate;
        s.block = c.block;
        s.unitRate = c.unitRate;
        s.blocks = std::max(40, 3000 / s.samplesPerCall());
        const std::vector<model_feed::Feed> feeds = {
            model_feed::Feed::audio(model_feed::tone(static_cast<size_t>(s.block) * s.blocks + 1, 90, 700, c.sampleRate)),
            perCall(c, s, {0, 0, 1, 1, 0, 0.5, NAN, 1, -1, 0, 0, 0, 2})};
        double stored = 0;
        float prevTrig = 0;
        uint32_t count = 0;
        auto calc = [&](int n, const model_feed::In& in, float* out) {
            const float t = in(1, 0);
            double a = static_cast<float>(stored);
            if (prevTrig <= 0 && t > 0) a = 0, count = 0;
            for (int i = 0; i < n; ++i) {
                a = (count * a + in(0, i)) / (count + 1.0);
                ++count;
                out[i] = static_cast<float>(a);
            }
            stored = static_cast<float>(a);
            prevTrig = t;
        };
        auto model = model_feed::runModel(s, feeds, false, calc);
        model_feed::expectSame(model_feed::runUnit("AverageOutput", s, feeds), model, true,
                               "AverageOutput " + switchName(c));
    }
}
