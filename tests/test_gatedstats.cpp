// The gatedstats library: triggered mean and median over a window of N taken
// samples.
#include <gtest/gtest.h>

#include <cmath>

#include "tests/support.h"

using namespace testing_support;
using host::from;
using host::Rate;

namespace {

struct GatedStatsTest : ::testing::Test {
    void SetUp() override { plugin("gatedstats"); }
};

// Constructor output followed by one block of `block` samples.
std::vector<float> firstBlock(const char* type, float length, const std::vector<double>& x,
                              const std::vector<double>& trig, Rate trigRate, int block) {
    host::Engine e({.blockSize = block});
    int xs = e.add("signal", Rate::Audio, {}, 1, signalData(x));
    int ts = e.add("signal", trigRate, {}, 1, signalData(trig));
    int u = e.add(type, Rate::Audio, {from(xs), from(ts), length});
    e.construct();
    std::vector<float> got{e.output(u)[0]};
    e.runBlock();
    got.insert(got.end(), e.output(u), e.output(u) + block);
    return got;
}

}  // namespace

TEST_F(GatedStatsTest, RegistersBothTypesWithDestructor) {
    const auto& lib = plugin("gatedstats");
    ASSERT_EQ(lib.unitTypes, (std::vector<std::string>{"MeanTriggered", "MedianTriggered"}));
    for (const auto& name : lib.unitTypes) {
        const auto* t = host::Registry::instance().find(name);
        ASSERT_NE(t, nullptr);
        EXPECT_NE(t->dtor, nullptr) << name;
        EXPECT_EQ(t->flags, 0u) << name;
    }
}

TEST_F(GatedStatsTest, WorkedSequences) {
    // The trigger is 0 at construction and on the block's first sample, then
    // positive: the window starts filled with zeros and every slot counts.
    struct Case {
        const char* type;
        float length;
        std::vector<double> x;
        std::vector<float> want;  // constructor output, then the block
    };
    const Case cases[] = {
        {"MeanTriggered", 4, {0, 1, 2, 3, 4, 5}, {0, 0, 0.25f, 0.75f, 1.5f, 2.5f, 3.5f}},
        {"MedianTriggered", 3, {0, 5, 1, 3, 0, 0}, {0, 0, 0, 1, 3, 1, 0}},
        // N = 2: the mean of the two entries.
        {"MedianTriggered", 2, {0, 1, 4, 7, 0, 0}, {0, 0, 0.5f, 2.5f, 5.5f, 3.5f, 0}},
        // N truncated toward zero: 3.9 is 3.
        {"MeanTriggered", 3.9f, {0, 3, 6, 9, 0, 0}, {0, 0, 1, 3, 6, 5, 3}},
    };
    for (const auto& c : cases) {
        auto got = firstBlock(c.type, c.length, c.x, {0, 1, 1, 1, 1, 1}, Rate::Audio, 6);
        ASSERT_EQ(got.size(), c.want.size());
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], c.want[i]) << c.type << " N=" << c.length << " " << i;
    }
}

TEST_F(GatedStatsTest, MeanSumsInDoubleInSlotOrder) {
    // 1e8, 1, -1e8, 1 in single precision would lose the ones; in double the
    // mean of the window is exactly 0.5.
    auto got = firstBlock("MeanTriggered", 4, {0, 1e8, 1, -1e8, 1}, {0, 1, 1, 1, 1}, Rate::Audio, 5);
    EXPECT_EQ(got.back(), 0.5f);
}

TEST_F(GatedStatsTest, ControlTriggerDecidesPerBlockAndPrimingTakesFirstSample) {
    // Trigger 1 at construction and in block 0, 0 in block 1: the priming call
    // takes x[0], block 0 takes all four samples, block 1 holds.
    host::Engine e({.blockSize = 4});
    int xs = e.add("signal", Rate::Audio, {}, 1, signalData({1, 2, 3, 4, 5, 6, 7, 8}));
    int ts = e.add("signal", Rate::Control, {}, 1, signalData({1, 0}));
    int u = e.add("MeanTriggered", Rate::Audio, {from(xs), from(ts), 4.0f});
    e.construct();
    EXPECT_EQ(e.output(u)[0], 0.25f);
    auto got = e.render(u, 2);
    EXPECT_EQ(got, (std::vector<float>{0.5f, 1.0f, 1.75f, 2.5f, 2.5f, 2.5f, 2.5f, 2.5f}));

    // An audio trigger alternating: takes only where positive, holds otherwise;
    // priming with a positive first trigger sample takes x[0] too.
    auto alt = firstBlock("MeanTriggered", 2, {2, 4, 6, 8, 10}, {1, 0, -1, 1, NAN}, Rate::Audio, 5);
    EXPECT_EQ(alt, (std::vector<float>{1, 2, 2, 2, 5, 5}));
}

TEST_F(GatedStatsTest, SelectionSortTieAndNanRule) {
    // The first of equal maxima wins (visible with -0 against +0), and a NaN
    // candidate is never replaced, so where a NaN sits changes the median.
    struct Case {
        const char* what;
        std::vector<double> x;
        std::vector<float> want;
    };
    const Case cases[] = {
        {"signed zero", {0, -0.0, 1}, {0, 0, 0, -0.0f}},
        {"NaN first", {0, NAN, 1, 2, 3}, {0, 0, 0, 1, 2, 2}},
        {"NaN second", {0, 1, NAN, 2}, {0, 0, 0, 0, 1}},
    };
    for (const auto& c : cases) {
        std::vector<double> trig(c.x.size(), 1);
        trig[0] = 0;
        auto got = firstBlock("MedianTriggered", 3, c.x, trig, Rate::Audio, static_cast<int>(c.x.size()));
        ASSERT_EQ(got.size(), c.want.size());
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(bits(got[i]), bits(c.want[i])) << c.what << " " << i;
    }
}

TEST_F(GatedStatsTest, BadLengthOrFailedAllocationRunsSilent) {
    // A window length below 1 (NaN included) or one whose memory cannot be had
    // leaves the unit silent; nothing leaks.
    for (const char* type : {"MeanTriggered", "MedianTriggered"}) {
        for (float length : {0.0f, 0.5f, -3.0f, NAN, INFINITY, -INFINITY, 1e9f}) {
            host::Engine e({.blockSize = 4});
            int u = e.add(type, Rate::Audio, {1.0f, 1.0f, length});
            for (float v : e.render(u, 2)) EXPECT_EQ(v, 0.0f) << type << " N=" << length;
            e.destroy();
            EXPECT_EQ(e.pool().liveBlocks(), 0u);
        }
        for (long failing : {0L, 1L}) {
            host::Engine e({.blockSize = 4});
            e.pool().failCall(failing);
            int u = e.add(type, Rate::Audio, {1.0f, 1.0f, 3.0f});
            auto got = e.render(u, 2);
            // MeanTriggered takes one array: a failure of call 1 does not touch it.
            const bool fails = failing == 0 || std::string(type) == "MedianTriggered";
            EXPECT_EQ(got.back(), fails ? 0.0f : 1.0f) << type << " call " << failing;
            e.destroy();
            EXPECT_EQ(e.pool().liveBlocks(), 0u) << type << " call " << failing;
        }
    }
}
