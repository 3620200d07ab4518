// Spectral frames shared by the spectral libraries: the load-time tables, the
// in-place conversions (observed in the host's buffer after a unit ran) and
// the buffer-number conventions.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/spectral_model.h"
#include "tests/support.h"

using namespace testing_support;
using host::Rate;
using host::from;
namespace sm = spectral_model;

namespace {

struct SpectralFrameTest : ::testing::Test {
    void SetUp() override {
        plugin("pitchclass");
        plugin("framediff");
    }
};

// A Chromagram over buffer `number` (it converts to complex form).
int addChromagram(host::Engine& e, host::Input number) {
    return e.add("Chromagram", Rate::Control, {number, 64, 1, 100, 1, 0, 0, 2, 0}, 1);
}
// A FrameCompare of buffers a and b (it converts both to polar form).
int addCompare(host::Engine& e, host::Input a, host::Input b, float w = 0.5f) {
    return e.add("FrameCompare", Rate::Control, {a, b, w}, 1);
}

std::vector<float> contents(host::Engine& e, int number) {
    const SampleBuffer& b = e.buffer(number);
    return std::vector<float>(b.data, b.data + b.samples);
}

}  // namespace

TEST_F(SpectralFrameTest, PolarToComplexQuantisesAndWrapsThePhase) {
    const float halfPi = static_cast<float>(std::acos(-1.0) / 2);
    const std::vector<float> polar = {0.25f, -0.5f,                      // DC, Nyquist: untouched
                                      2.0f,  -halfPi,                    // index -2048 -> 6144
                                      3.0f,  -0.0001f,                   // truncates to index 0, not 8191
                                      1.5f,  0.0f,    0.7f, 1.0f, 1.0f, 3.14159265f,
                                      4.0f,  7.0f,    2.0f, -10.0f,      // more than a turn backwards
                                      5.0f,  std::numeric_limits<float>::quiet_NaN()};
    host::Engine e;
    e.addBuffer({1, static_cast<int>(polar.size()), polar, 2});
    addChromagram(e, 0.0f);
    e.runBlock();
    EXPECT_EQ(e.buffer(0).coord, 1);
    auto got = contents(e, 0);
    EXPECT_EQ(got[2], 0.0f);  // 2 x sin(pi / 2 + 3 pi / 2) from the table: exactly 0
    EXPECT_EQ(got[3], -2.0f);
    EXPECT_EQ(got[4], 3.0f);
    EXPECT_EQ(got[5], 0.0f);
    // A NaN phase is taken as index 0 (the magnitude on the real axis).
    EXPECT_EQ(got[16], 5.0f);
    EXPECT_EQ(got[17], 0.0f);
    std::vector<float> finite(polar.begin(), polar.end() - 2);
    auto want = sm::framePolarToComplex(finite);
    expectBits(std::vector<float>(got.begin(), got.end() - 2), want);
}

TEST_F(SpectralFrameTest, ComplexToPolarBranches) {
    const std::vector<float> complex = {1.0f,  2.0f,           // DC, Nyquist
                                        0.0f,  0.0f,           // zero bin: magnitude 0, phase 0
                                        3.0f,  3.0f,           // |re| = |im|: second branch, index 2048
                                        -3.0f, 3.0f,           // second branch, index 0
                                        -2.0f, 0.0f,           // re < 0, im = 0: phase pi
                                        1.0f,  0.5f,           // first branch
                                        -0.25f, -1.0f,         // second branch, im < 0
                                        0.6f,  -0.8f,          // second branch, im < 0
                                        -5.0f, -1.0f};         // first branch, re < 0
    host::Engine e;
    e.addBuffer({1, static_cast<int>(complex.size()), complex, 1});
    int c = addCompare(e, 0.0f, 0.0f);
    e.runBlock();
    EXPECT_EQ(e.buffer(0).coord, 2);
    auto got = contents(e, 0);
    const auto& t = sm::tables();
    EXPECT_EQ(got[2], 0.0f);
    EXPECT_EQ(got[3], 0.0f);
    EXPECT_EQ(bits(got[4]), bits(3.0f * t.secant[2048]));
    EXPECT_EQ(bits(got[5]), bits(static_cast<float>(t.halfPi - t.atan[2048])));
    EXPECT_EQ(bits(got[7]), bits(static_cast<float>(t.halfPi - t.atan[0])));
    EXPECT_EQ(got[8], 2.0f);  // secant of atan(0) is 1
    EXPECT_EQ(bits(got[9]), bits(static_cast<float>(std::acos(-1.0))));
    expectBits(got, sm::frameComplexToPolar(complex));
    // Both inputs name the same buffer: the second conversion finds it polar.
    EXPECT_EQ(e.output(c)[0], 0.0f);
}

TEST_F(SpectralFrameTest, FramesInTheWrongOrUnknownFormAreLeftAlone) {
    const std::vector<float> d = {1, 2, 3, -4, 5, 6, -7, 8};
    struct Case {
        const char* unit;
        int coord;
        int coordAfter;
    } cases[] = {{"Chromagram", 1, 1}, {"Chromagram", 0, 0}, {"Chromagram", 5, 5},
                 {"FrameCompare", 2, 2}, {"FrameCompare", 0, 0}, {"FrameCompare", -1, -1}};
    for (const auto& c : cases) {
        host::Engine e;
        e.addBuffer({1, 8, d, c.coord});
        if (std::string(c.unit) == "Chromagram")
            addChromagram(e, 0.0f);
        else
            addCompare(e, 0.0f, 0.0f);
        e.run(2);
        EXPECT_EQ(e.buffer(0).coord, c.coordAfter) << c.unit << " coord " << c.coord;
        expectBits(contents(e, 0), d);
    }
}

TEST_F(SpectralFrameTest, BufferUnderFourSamplesOnlyChangesItsTag) {
    for (int size : {0, 1, 2, 3}) {
        std::vector<float> d(static_cast<size_t>(size), 0.75f);
        host::Engine e;
        e.addBuffer({1, size, d, 2});
        e.addBuffer({1, size, d, 1});
        addChromagram(e, 0.0f);
        addCompare(e, 1.0f, 1.0f);
        e.runBlock();
        EXPECT_EQ(e.buffer(0).coord, 1) << size;
        EXPECT_EQ(e.buffer(1).coord, 2) << size;
        expectBits(contents(e, 0), d);
        expectBits(contents(e, 1), d);
    }
}

TEST_F(SpectralFrameTest, BufferNumberInputSelectsTheFrame) {
    // Buffers 0 and 1 are the world's, 2 is the graph's local buffer; anything
    // past them falls back to buffer 0. -1 marks "converted nothing".
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float number;
        int converted;
    } cases[] = {{0.0f, 0}, {-0.005f, 0}, {-0.01f, 0}, {-0.02f, -1}, {-1.0f, -1},
                 {1.9f, 1}, {2.0f, 2},     {3.0f, 0},   {1e20f, 0},  {inf, 0},
                 {-inf, -1}, {std::numeric_limits<float>::quiet_NaN(), -1}};
    const std::vector<float> d = {0, 0, 1, 1, 2, 2};
    for (const auto& c : cases) {
        host::Engine e;
        e.addBuffer({1, 6, d, 2});
        e.addBuffer({1, 6, d, 2});
        e.addLocalBuffer({1, 6, d, 2});
        addChromagram(e, c.number);
        e.runBlock();
        for (int b = 0; b < 3; ++b)
            EXPECT_EQ(e.buffer(b).coord, b == c.converted ? 1 : 2) << "input " << c.number << " buffer " << b;
    }
}
