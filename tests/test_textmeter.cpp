// The textmeter library: TextVU's lines, peak marker, trigger rule and guards.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "tests/support.h"

using namespace testing_support;
using host::from;
using host::Rate;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct TextMeterTest : ::testing::Test {
    void SetUp() override { plugin("textmeter"); }
};

std::vector<host::Input> meterInputs(host::Input trig, host::Input level, float width, host::Input reset,
                                     float labelLength, const std::string& label) {
    std::vector<host::Input> in{trig, level, width, reset, labelLength};
    for (char c : label) in.push_back(static_cast<float>(c));
    return in;
}

// Builds a control-rate meter with per-block trigger, level and reset
// values, runs every block and returns what it printed.
std::string runMeter(const std::vector<double>& trig, const std::vector<double>& level, float width,
                     const std::vector<double>& reset, const std::string& label = "vu", int verbosity = 0,
                     std::optional<float> labelLength = std::nullopt) {
    host::Engine e({.blockSize = 16, .verbosity = verbosity});
    int t = e.add("signal", Rate::Control, {}, 1, signalData(trig));
    int l = e.add("signal", Rate::Control, {}, 1, signalData(level));
    int r = e.add("signal", Rate::Control, {}, 1, signalData(reset));
    const float length = labelLength.value_or(static_cast<float>(label.size()));
    e.add("TextVU", Rate::Control, meterInputs(from(t), from(l), width, from(r), length, label));
    testing::internal::CaptureStdout();
    e.run(static_cast<int>(trig.size()));
    e.destroy();
    return testing::internal::GetCapturedStdout();
}

}  // namespace

TEST_F(TextMeterTest, BarsForOneTrigger) {
    struct Case {
        float level, width;
        const char* bar;
    } cases[] = {
        {0.0f, 10, "|---------"},    // nothing filled: the marker sits on cell 0
        {0.5f, 11, "XXXXXXXXX--"},   // the -6 dB cell (0.501187) stays empty
        {0.01f, 11, "XXXX-------"},  // -40 dB: cells up to -42 dB
        {1.0f, 5, "XXXXX"},
        {2.0f, 4, "XXXX"},
        {kNaN, 5, "XXXXX"},          // a NaN level fills every cell
        {0.0f, 1, "|-"},             // widths below 2 act as 2
        {0.0f, 0, "|-"},
        {0.0f, -7, "|-"},
        {0.0f, kNaN, "|-"},
        {0.0f, 3.9f, "|--"},         // the width is truncated
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bar);
        std::string printed = runMeter({0, 1}, {c.level, c.level}, c.width, {0, 0});
        EXPECT_EQ(printed, "TextVU: string length 2\nvu: " + std::string(c.bar) + "\n");
    }
}

TEST_F(TextMeterTest, TriggerEdgesPeakMarkerAndReset) {
    // Block 1 prints; block 2 (trigger held high) does not; block 4 prints
    // with the peak marker on cell 8; the reset in block 5 clears it.
    std::string printed = runMeter({0, 1, 1, 0, 1, 0, 1, -1, 0.5},     //
                                   {0.5, 0.5, 0.5, 0.01, 0.01, 0, 0, 0, 0.01},  //
                                   11,                                  //
                                   {0, 0, 0, 0, 0, 1, 0, 0, 0});
    EXPECT_EQ(printed,
              "TextVU: string length 2\n"
              "vu: XXXXXXXXX--\n"
              "vu: XXXX----|--\n"
              "vu: |----------\n"
              "vu: XXXX-------\n");
}

TEST_F(TextMeterTest, NanResetCountsAsSet) {
    std::string printed = runMeter({0, 1, 0, 1}, {1, 1, 0, 0}, 4, {0, 0, NAN, 0});
    EXPECT_EQ(printed, "TextVU: string length 2\nvu: XXXX\nvu: |---\n");
}

TEST_F(TextMeterTest, VerbosityGatesLinesButNotTheLengthMessage) {
    EXPECT_EQ(runMeter({0, 1}, {0, 0}, 4, {0, 0}, "vu", -1), "TextVU: string length 2\n");
    EXPECT_EQ(runMeter({0, 1}, {0, 0}, 4, {0, 0}, "vu", 5), "TextVU: string length 2\nvu: |---\n");
}

TEST_F(TextMeterTest, LabelLengths) {
    struct Case {
        float length;
        std::string label;
        const char* printed;
    } cases[] = {
        {0, "", "TextVU: string length 0\n: |-\n"},
        {2.7f, "abc", "TextVU: string length 2.7\nab: |-\n"},     // truncated
        {5, "ab", "TextVU: string length 5\nab: |-\n"},           // more than wired: the wired ones
        {-3, "ab", "TextVU: string length -3\n: |-\n"},           // negative: empty
        {kNaN, "ab", "TextVU: string length nan\n: |-\n"},
        {1e30f, "ab", "TextVU: string length 1e+30\nab: |-\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.printed);
        EXPECT_EQ(runMeter({0, 1}, {0, 0}, 2, {0, 0}, c.label, 0, c.length), c.printed);
    }
}

TEST_F(TextMeterTest, AbsurdWidthOrFailedAllocationRunsSilentWithoutLeaks) {
    for (long fail = -1; fail < 3; ++fail) {
        for (float width : {10.0f, 1e30f, std::numeric_limits<float>::infinity()}) {
            SCOPED_TRACE(width);
            SCOPED_TRACE(fail);
            host::Engine e({.blockSize = 16});
            int t = e.add("signal", Rate::Control, {}, 1, signalData({0, 1}));
            e.add("TextVU", Rate::Control, meterInputs(from(t), 0.0f, width, 0.0f, 2, "vu"));
            e.pool().failCall(fail);  // the signal allocates nothing: calls 0..2 are the meter's
            testing::internal::CaptureStdout();
            e.run(2);
            e.destroy();
            std::string printed = testing::internal::GetCapturedStdout();
            const bool works = fail < 0 && width == 10.0f;
            EXPECT_EQ(printed, works ? "TextVU: string length 2\nvu: |---------\n" : "TextVU: string length 2\n");
            EXPECT_EQ(e.pool().liveBlocks(), 0u);
        }
    }
}

TEST_F(TextMeterTest, CellThresholdsAccumulateTheStepInSinglePrecision) {
    // Independent model of the thresholds: h starts at -60 and grows by
    // 60 / (cells - 1) in float; a cell fills when its threshold is not above
    // the level. A level exactly on a threshold fills that cell; the float
    // just below leaves it empty.
    for (int width : {8, 13, 100}) {
        std::vector<float> th;
        const float step = 60.0f / static_cast<float>(width - 1);
        float h = -60.0f;
        for (int i = 0; i < width; ++i) {
            th.push_back(powf(10.0f, h * 0.05f));
            h = h + step;
        }
        for (int k : {1, width / 2, width - 2, width - 1}) {
            for (float level : {th[k], std::nextafter(th[k], 0.0f)}) {
                std::string bar;
                for (int i = 0; i < width; ++i) bar += th[i] > level ? (i == 0 ? '|' : '-') : 'X';
                SCOPED_TRACE(::testing::Message() << width << " cells, level " << level << " at cell " << k);
                EXPECT_EQ(runMeter({0, 1}, {level, level}, static_cast<float>(width), {0, 0}),
                          "TextVU: string length 2\nvu: " + bar + "\n");
            }
        }
    }
}

TEST_F(TextMeterTest, AudioRateInputsAreReadAtTheStartOfEachCall) {
    // Blocks of 4: the trigger rises inside block 0 (missed), is high at the
    // start of block 1 (one line, level 1 from that block's first sample),
    // stays high through block 2, falls at the start of block 3 and rises
    // again at the start of block 4 with the level's first sample 0.
    host::Engine e({.blockSize = 4});
    int t = e.add("signal", Rate::Audio, {}, 1,
                  signalData({0, 0, 1, 1, 1, 0, 0, 0, 1, 1, 1, 1, 0, 1, 1, 1, 1, 1, 1, 1}));
    int l = e.add("signal", Rate::Audio, {}, 1,
                  signalData({0, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 1, 1}));
    e.add("TextVU", Rate::Audio, meterInputs(from(t), from(l), 4, 0.0f, 2, "vu"));
    testing::internal::CaptureStdout();
    e.run(5);
    e.destroy();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "TextVU: string length 2\nvu: XXXX\nvu: ---|\n");
}
