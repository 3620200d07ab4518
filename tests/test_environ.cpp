// The environ library: Getenv's lookup, conversion and messages; Clockmus.
#include <gtest/gtest.h>

#include <time.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

#include "tests/support.h"

using namespace testing_support;
using host::Rate;

namespace {

// Calls plugin("environ") before every test so that the Getenv and Clockmus units used below can
// be added to an engine.
struct EnvironTest : ::testing::Test {
    void SetUp() override { plugin("environ"); }
};

// Builds Getenv's inputs in order: the key length, the fallback value, then one input per
// character code. For example, key "AB" with fallback 9 gives {2, 9, 65, 66}.
std::vector<host::Input> keyInputs(const std::string& key, float fallback,
                                   std::optional<float> length = std::nullopt) {
    // An explicit length overrides the character count, so a test can make the length disagree
    // with the number of wired characters.
    std::vector<host::Input> in{length.value_or(static_cast<float>(key.size())), fallback};
    for (char c : key) in.push_back(static_cast<float>(c));
    return in;
}

struct Result {
    float constructed, afterRun;
    std::string printed;
};

// Returns the output just after construction and again after two 16-sample blocks, so a test can
// check that the value is set at construction and then held. printed holds only what construction
// wrote.
Result runGetenv(const std::string& key, float fallback, int verbosity = -1,
                 std::optional<float> length = std::nullopt) {
    host::Engine e({.blockSize = 16, .verbosity = verbosity});
    int g = e.add("Getenv", Rate::Control, keyInputs(key, fallback, length));
    // Capture starts before construct() and ends right after it, so messages from the later blocks
    // are not included.
    testing::internal::CaptureStdout();
    e.construct();
    Result r;
    r.printed = testing::internal::GetCapturedStdout();
    r.constructed = e.output(g)[0];
    e.run(2);
    r.afterRun = e.output(g)[0];
    return r;
}

}  // namespace

// Only an unset variable gives the fallback of 7.5; "abc" and "" convert to 0. Leading spaces are
// skipped and trailing text is ignored, so "  -12.5e1Hz" gives -125. "1e400" overflows float and
// gives infinity.
TEST_F(EnvironTest, ConvertsTheVariableText) {
    struct Case {
        const char* text;  // null: unset
        float want;
    } cases[] = {
        {"440", 440.0f},      {"  -12.5e1Hz", -125.0f}, {"abc", 0.0f},     {"", 0.0f},
        {nullptr, 7.5f},      {"0.1", 0.1f},            {"1e400", INFINITY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(unset)");
        if (c.text)
            ::setenv("UGEN_ENVIRON_TEST", c.text, 1);
        else
            ::unsetenv("UGEN_ENVIRON_TEST");
        // The same variable name is reused, so each case's setenv or unsetenv decides what Getenv
        // finds.
        Result r = runGetenv("UGEN_ENVIRON_TEST", 7.5f);
        // The comparison is exact, so "0.1" must convert to the same float as the literal 0.1f.
        EXPECT_EQ(r.constructed, c.want);
        EXPECT_EQ(r.afterRun, c.want);
    }
    ::unsetenv("UGEN_ENVIRON_TEST");
}

// Verbosity -1 prints nothing. Verbosity 0 prints only the warning for an unset variable.
// Verbosity 1 adds the key and the string value. Verbosity 3 on an unset key prints the key line
// before the warning.
TEST_F(EnvironTest, MessagesByVerbosity) {
    ::setenv("UGEN_ENVIRON_SET", "440", 1);
    ::unsetenv("UGEN_ENVIRON_UNSET");
    const std::string unsetWarning = "Getenv warning: string is NULL (env var UGEN_ENVIRON_UNSET not set)\n";
    EXPECT_EQ(runGetenv("UGEN_ENVIRON_SET", 0, -1).printed, "");
    EXPECT_EQ(runGetenv("UGEN_ENVIRON_UNSET", 0, -1).printed, "");
    EXPECT_EQ(runGetenv("UGEN_ENVIRON_SET", 0, 0).printed, "");
    EXPECT_EQ(runGetenv("UGEN_ENVIRON_UNSET", 0, 0).printed, unsetWarning);
    EXPECT_EQ(runGetenv("UGEN_ENVIRON_SET", 0, 1).printed,
              "Getenv: key is UGEN_ENVIRON_SET\nGetenv: string value is 440\n");
    EXPECT_EQ(runGetenv("UGEN_ENVIRON_UNSET", 0, 3).printed, "Getenv: key is UGEN_ENVIRON_UNSET\n" + unsetWarning);
    ::unsetenv("UGEN_ENVIRON_SET");
}

// The variable changes from "1" to "2" after construct(), yet the output after two blocks is still
// 1.
TEST_F(EnvironTest, EnvironmentIsReadOnlyAtConstruction) {
    ::setenv("UGEN_ENVIRON_LATE", "1", 1);
    host::Engine e({.blockSize = 16, .verbosity = -1});
    int g = e.add("Getenv", Rate::Control, keyInputs("UGEN_ENVIRON_LATE", 0));
    e.construct();
    ::setenv("UGEN_ENVIRON_LATE", "2", 1);
    e.run(2);
    EXPECT_EQ(e.output(g)[0], 1.0f);
    ::unsetenv("UGEN_ENVIRON_LATE");
}

TEST_F(EnvironTest, KeyLengthGuards) {
    // L = 0 looks up the empty name (never set); a negative or NaN length
    // acts as 0; a length beyond the wired characters uses those wired.
    ::setenv("UGEN_ENVIRON_AB", "3", 1);
    // The empty name still appears in the warning, which leaves two spaces between "var" and
    // "not".
    EXPECT_EQ(runGetenv("", 9, 0).printed, "Getenv warning: string is NULL (env var  not set)\n");
    EXPECT_EQ(runGetenv("", 9).constructed, 9.0f);
    // A length of -2 acts as 0, so the empty name is looked up and the fallback of 9 comes out.
    EXPECT_EQ(runGetenv("UGEN_ENVIRON_AB", 9, -1, -2).constructed, 9.0f);
    EXPECT_EQ(runGetenv("UGEN_ENVIRON_AB", 9, -1, NAN).constructed, 9.0f);
    // A length of 1e9 is limited to the 15 wired characters, so the full name is found and its
    // value 3 comes out.
    EXPECT_EQ(runGetenv("UGEN_ENVIRON_AB", 9, -1, 1e9f).constructed, 3.0f);
    EXPECT_EQ(runGetenv("UGEN_ENVIRON_AB", 9, -1, 15.5f).constructed, 3.0f);  // 15 of 15 characters
    ::unsetenv("UGEN_ENVIRON_AB");
}

TEST_F(EnvironTest, FailedKeyAllocationOutputsTheDefault) {
    ::setenv("UGEN_ENVIRON_X", "5", 1);
    host::Engine e({.blockSize = 16, .verbosity = -1});
    int g = e.add("Getenv", Rate::Control, keyInputs("UGEN_ENVIRON_X", 2));
    // Makes the pool's call number 0 fail, so the unit cannot store its key and outputs the
    // default 2 instead of the variable's 5.
    e.pool().failCall(0);
    e.run(1);
    EXPECT_EQ(e.output(g)[0], 2.0f);
    e.destroy();
    // After destroy() no pool block may remain live, even on this failure path.
    EXPECT_EQ(e.pool().liveBlocks(), 0u);
    ::unsetenv("UGEN_ENVIRON_X");
}

// Over 50 blocks, each output must be a whole number from 0 to 999999.
TEST_F(EnvironTest, ClockmusGivesMicrosecondsWithinTheSecond) {
    host::Engine e({.blockSize = 16});
    int c = e.add("Clockmus", Rate::Control, {});
    e.construct();
    for (int b = 0; b < 50; ++b) {
        timespec before{}, after{};
        clock_gettime(CLOCK_REALTIME, &before);
        e.runBlock();
        clock_gettime(CLOCK_REALTIME, &after);
        const float v = e.output(c)[0];
        ASSERT_GE(v, 0.0f);
        ASSERT_LE(v, 999999.0f);
        ASSERT_EQ(v, static_cast<float>(static_cast<long>(v)));
        // Between the two readings (unless a second boundary falls between them).
        if (before.tv_sec == after.tv_sec) {
            EXPECT_GE(v, static_cast<float>(before.tv_nsec / 1000));
            EXPECT_LE(v, static_cast<float>(after.tv_nsec / 1000));
        }
        // A 300-microsecond pause between blocks makes the blocks land on different microsecond
        // values.
        timespec pause{0, 300000};
        nanosleep(&pause, nullptr);
    }
}
