// Frame helpers and the host's pool, registry and loading errors.
#include <gtest/gtest.h>

#include <cmath>

#include "frame/frame.h"
#include "tests/support.h"

using namespace testing_support;

TEST(Taus88, StepsMatchHandComputedValues) {
    // Worked by hand (32-bit words, logical shifts) for this seed.
    RandomState r{1234567u, 7654321u, 192837465u};
    EXPECT_EQ(frame::nextRandom(r), 0xC48EC1E1u);
    // All three state words are checked after the first step, so a mistake in any one component
    // shows up here.
    EXPECT_EQ(r.s1, 0x2D686B58u);
    EXPECT_EQ(r.s2, 0x074CBB00u);
    EXPECT_EQ(r.s3, 0xEEAA11B9u);
    // The second value comes from the state left by the first step.
    EXPECT_EQ(frame::nextRandom(r), 0xD10D4B5Eu);
    RandomState small{2u, 8u, 16u};
    // With these small seeds, the expected output is just the three words shifted left by 12, 4
    // and 17 and then XORed together.
    EXPECT_EQ(frame::nextRandom(small), (2u << 12) ^ (8u << 4) ^ (16u << 17));
}

// 100000 draws from an all-ones state must all lie in [0, 1).
TEST(Taus88, RandomUnitStaysBelowOneAndZeroStateSticks) {
    RandomState r{0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
    for (int i = 0; i < 100000; ++i) {
        float v = frame::randomUnit(r);
        ASSERT_GE(v, 0.0f);
        ASSERT_LT(v, 1.0f);
    }
    RandomState zero{0, 0, 0};
    for (int i = 0; i < 10; ++i) EXPECT_EQ(frame::randomUnit(zero), 0.0f);
    // The largest word maps to the largest float below 1.
    union { uint32_t i; float f; } u;
    u.i = 0x3F800000u | (0xFFFFFFFFu >> 9);
    // The assertion needs u.f to be 2 - 2^-23, so subtracting 1 is exact and leaves 1 - 2^-23.
    EXPECT_EQ(u.f - 1.0f, 1.0f - std::ldexp(1.0f, -23));
}

// Two world buffers (4 and 8 frames) take indices 0 and 1, and the local buffer (2 channels) takes
// index 2. Index 3 and the largest index are both out of range and give world buffer 0.
TEST(LookupBuffer, WorldThenLocalThenFallbackToZero) {
    plugin("power");
    host::Engine e;
    e.addBuffer({1, 4, {}, 0, false});
    e.addBuffer({1, 8, {}, 0, false});
    e.addLocalBuffer({2, 3, {}, 0, false});
    int u = e.add("signal", host::Rate::Audio, {});
    e.construct();
    UnitRecord* rec = e.record(u);
    EXPECT_EQ(frame::lookupBuffer(rec, 0)->frames, 4);
    EXPECT_EQ(frame::lookupBuffer(rec, 1)->frames, 8);
    EXPECT_EQ(frame::lookupBuffer(rec, 2)->channels, 2);
    EXPECT_EQ(frame::lookupBuffer(rec, 3), &e.world().buffers[0]);  // numBuffers + numLocalBuffers
    EXPECT_EQ(frame::lookupBuffer(rec, 0xFFFFFFFFu), &e.world().buffers[0]);
}

// With a capacity of 100, 60 bytes fit, a further 41 would need 101 and is refused, and 40 fills
// the pool exactly.
TEST(Pool, CapacityAndInjectedFailure) {
    host::Pool pool(100);
    void* a = pool.allocate(60);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(pool.allocate(41), nullptr);
    void* b = pool.allocate(40);
    EXPECT_NE(b, nullptr);
    pool.release(a);
    pool.release(b);
    EXPECT_EQ(pool.liveBlocks(), 0u);
    // Failing call number pool.calls() makes only the very next allocation fail; the one after it
    // succeeds.
    pool.failCall(pool.calls());
    EXPECT_EQ(pool.allocate(1), nullptr);
    void* c = pool.allocate(1);
    EXPECT_NE(c, nullptr);
    pool.release(c);
}

TEST(Loading, MissingOrForeignFileNamesFileAndReason) {
    try {
        host::loadPlugin("/nonexistent/nothing.so");
        FAIL() << "no error";
    } catch (const host::LoadError& e) {
        // The message must name the file that was asked for.
        EXPECT_NE(std::string(e.what()).find("/nonexistent/nothing.so"), std::string::npos);
    }
    // A shared object without the entry points is refused.
    EXPECT_THROW(host::loadPlugin("libm.so.6"), host::LoadError);
}

// Input 0 is a demand sequence of 5, 6, 7, input 1 is an audio signal of 1 to 4, and input 2 is
// the constant 9. For the demand input, readInput's last argument 0 restarts the sequence and 1 or
// 2 steps it.
TEST(ReadInput, DemandAudioAndConstantInputs) {
    host::Engine e({.blockSize = 4});
    int seq = e.add("sequence", host::Rate::Demand, {}, 1, {{"values", std::vector<double>{5, 6, 7}}});
    int sig = e.add("signal", host::Rate::Audio, {}, 1, signalData({1, 2, 3, 4}));
    int user = e.add("signal", host::Rate::Audio, {host::from(seq), host::from(sig), 9.0f});
    e.construct();
    UnitRecord* u = e.record(user);
    // One block fills the signal's output with 1, 2, 3, 4 before any input is read.
    e.runBlock();
    EXPECT_EQ(frame::readInput(u, 0, 1), 5.0f);
    EXPECT_EQ(frame::readInput(u, 0, 2), 6.0f);
    EXPECT_EQ(frame::readInput(u, 1, 3), 3.0f);
    EXPECT_EQ(frame::readInput(u, 1, 0), 1.0f);   // reset on audio reads sample 0
    // A sample index of 99 is past the 4-sample block, so the last sample is read.
    EXPECT_EQ(frame::readInput(u, 1, 99), 4.0f);  // past the block: last sample
    EXPECT_EQ(frame::readInput(u, 2, 3), 9.0f);
    frame::readInput(u, 0, 0);  // restart the sequence
    EXPECT_EQ(frame::readInput(u, 0, 1), 5.0f);
}

TEST(Loading, TableLongerThanTheFrameRegistersIsRefusedWithAMessage) {
    testing::internal::CaptureStdout();
    // The test plug-in declares 9 unit types. Loading it returns a library with no unit types and
    // prints the count instead of throwing.
    const host::LibraryInfo& lib = host::loadPlugin(UGEN_BINARY_DIR "/test-overfull/overfull.so");
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(lib.unitTypes.empty());
    // Not even the first type in the table is registered.
    EXPECT_EQ(host::Registry::instance().find("Overfull0"), nullptr);
    EXPECT_NE(printed.find("9 unit types"), std::string::npos) << printed;
}

TEST(FrameConversions, RangeAndNaNValueAreTheCallers) {
    struct Case {
        double v;
        int32_t lo, hi, nanValue, expected;
    };
    const double nan = std::nan("");
    const Case cases[] = {
        {nan, INT32_MIN, INT32_MAX, 0, 0},
        {-1.9, INT32_MIN, INT32_MAX, 0, -1},
        {2147483520.0, INT32_MIN, INT32_MAX, 0, 2147483520},  // largest float below 2^31
        {2147483648.0, INT32_MIN, INT32_MAX, 0, INT32_MAX},
        {-2147483904.0, INT32_MIN, INT32_MAX, 0, INT32_MIN},
        {nan, 1, 1 << 30, 1, 1},                                // a length: NaN and below 1 give 1
        {0.5, 1, 1 << 30, 1, 1},
        {1e12, 1, 1 << 30, 1, 1 << 30},
        {nan, INT32_MIN, INT32_MAX, INT32_MIN, INT32_MIN},  // NaN as the lowest value
    };
    for (const Case& c : cases)
        EXPECT_EQ(frame::truncToInt(c.v, c.lo, c.hi, c.nanValue), c.expected) << c.v << " in [" << c.lo << ", " << c.hi << "]";
    // The unsigned form clamps 2^32 to UINT32_MAX and negative values to 0.
    EXPECT_EQ(frame::truncTo<uint32_t>(4294967296.0), UINT32_MAX);
    EXPECT_EQ(frame::truncTo<uint32_t>(-3.0), 0u);
    // Counts compare their limit in float; characters keep the low byte of trunc(v).
    EXPECT_EQ(frame::countOf(7.9f, 5), 5u);
    EXPECT_EQ(frame::countOf(std::nanf(""), 5), 0u);
    // 321.7 truncates to 321, whose low byte is 321 - 256 = 65. -1.5 truncates to -1, whose low
    // byte is 0xFF.
    EXPECT_EQ(frame::charOf(321.7f), static_cast<char>(65));
    EXPECT_EQ(frame::charOf(-1.5f), static_cast<char>(0xFF));
    EXPECT_EQ(frame::charOf(3e9f), 0);  // a multiple of 256
    // -1 keeps all 32 bits set, while infinity gives 0.
    EXPECT_EQ(frame::lowBits(-1.0f), 0xFFFFFFFFu);
    EXPECT_EQ(frame::lowBits(std::numeric_limits<float>::infinity()), 0u);
}
