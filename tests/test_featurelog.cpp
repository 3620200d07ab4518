// The featurelog library: FeatureSave's commands, file layout and failures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <unistd.h>

#include "tests/support.h"

using namespace testing_support;
using host::from;
using host::Rate;

namespace fs = std::filesystem;

namespace {

struct FeatureLogTest : ::testing::Test {
    fs::path dir;
    void SetUp() override {
        plugin("featurelog");
        dir = fs::temp_directory_path() /
              ("featurelog-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string path(const char* name) const { return (dir / name).string(); }
};

std::vector<char> readFile(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

int32_t i32At(const std::vector<char>& bytes, size_t offset) {
    int32_t v;
    std::memcpy(&v, bytes.data() + offset, 4);
    return v;
}
float f32At(const std::vector<char>& bytes, size_t offset) {
    float v;
    std::memcpy(&v, bytes.data() + offset, 4);
    return v;
}

// A control-rate FeatureSave with per-block gate values and two features
// that count blocks (feature k in block b is 10 b + k).
struct Rig {
    host::Engine e{{.blockSize = 16}};
    int unit;
    explicit Rig(const std::vector<double>& gate, float featureCount = 2) {
        std::vector<double> f0, f1;
        for (size_t b = 0; b < 16; ++b) {
            f0.push_back(10.0 * b);
            f1.push_back(10.0 * b + 1);
        }
        int g = e.add("signal", Rate::Control, {}, 1, signalData(gate));
        int a = e.add("signal", Rate::Control, {}, 1, signalData(f0));
        int c = e.add("signal", Rate::Control, {}, 1, signalData(f1));
        unit = e.add("FeatureSave", Rate::Control, {featureCount, from(g), from(a), from(c)}, 0);
        e.construct();
    }
    void create(const std::string& p) { e.command(unit, "createfile", {p}); }
    void close() { e.command(unit, "closefile", {}); }
};

}  // namespace

TEST_F(FeatureLogTest, ConstructorRegistersCreateAndCloseCommands) {
    const auto* t = host::Registry::instance().find("FeatureSave");
    ASSERT_NE(t, nullptr);
    Rig r({1});
    EXPECT_EQ(t->commands.count("createfile"), 1u);
    EXPECT_EQ(t->commands.count("closefile"), 1u);
}

TEST_F(FeatureLogTest, ThreeFramesOfTwoFeaturesMakeA32ByteFile) {
    Rig r({1, 1, 1, 1, 1, 1});
    r.e.run(1);  // no file yet: nothing written
    r.create(path("f.bin"));
    r.e.run(3);  // blocks 1, 2, 3
    r.close();
    r.e.run(2);  // closed: nothing written
    auto bytes = readFile(path("f.bin"));
    ASSERT_EQ(bytes.size(), 32u);
    EXPECT_EQ(i32At(bytes, 0), 3);
    EXPECT_EQ(i32At(bytes, 4), 2);
    for (int k = 0; k < 6; ++k) EXPECT_EQ(f32At(bytes, 8 + 4 * k), 10.0f * (1 + k / 2) + (k % 2)) << k;
}

TEST_F(FeatureLogTest, GateOpensAboveMinusOneHundredth) {
    // Per block: closed, open, open, closed, open, closed, open.
    Rig r({-1, 0, 2.5, NAN, -0.005, -0.02, 1e30});
    r.create(path("g.bin"));
    r.e.run(7);
    r.close();
    auto bytes = readFile(path("g.bin"));
    ASSERT_EQ(bytes.size(), 8u + 4 * 8);
    EXPECT_EQ(i32At(bytes, 0), 4);
    const int blocks[] = {1, 2, 4, 6};
    for (int k = 0; k < 4; ++k) EXPECT_EQ(f32At(bytes, 8 + 8 * k), 10.0f * blocks[k]) << k;
}

TEST_F(FeatureLogTest, FeatureCountLimits) {
    // F = 0 counts frames without values; F beyond the wired inputs (or
    // negative, NaN) is limited so that the header matches the frames.
    struct Case {
        float count;
        int32_t header;
    } cases[] = {{0, 0}, {1.9f, 1}, {9, 2}, {-4, 0}, {std::numeric_limits<float>::quiet_NaN(), 0}, {1e30f, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        Rig r({1, 1, 1, 1}, c.count);
        r.create(path("c.bin"));
        r.e.run(3);
        r.close();
        auto bytes = readFile(path("c.bin"));
        ASSERT_EQ(bytes.size(), 8u + 4u * 3 * static_cast<size_t>(c.header));
        EXPECT_EQ(i32At(bytes, 0), 3);
        EXPECT_EQ(i32At(bytes, 4), c.header);
    }
}

TEST_F(FeatureLogTest, SecondCreateFinishesTheFirstFileAndRestartsTheCount) {
    Rig r({1, 1, 1, 1, 1, 1});
    r.create(path("a.bin"));
    r.e.run(2);
    r.create(path("b.bin"));
    r.e.run(3);
    r.close();
    auto a = readFile(path("a.bin"));
    auto b = readFile(path("b.bin"));
    ASSERT_EQ(a.size(), 8u + 2 * 8);
    ASSERT_EQ(b.size(), 8u + 3 * 8);
    EXPECT_EQ(i32At(a, 0), 2);
    EXPECT_EQ(i32At(b, 0), 3);
    EXPECT_EQ(f32At(b, 8), 20.0f);  // block 2 opens the second file
}

TEST_F(FeatureLogTest, FreedWithAFileOpenFinishesIt) {
    {
        Rig r({1, 1, 1});
        r.create(path("d.bin"));
        r.e.run(2);
    }  // the engine is destroyed with the file open
    auto bytes = readFile(path("d.bin"));
    ASSERT_EQ(bytes.size(), 8u + 2 * 8);
    EXPECT_EQ(i32At(bytes, 0), 2);
}

TEST_F(FeatureLogTest, BadCommandsPrintAndWriteNothing) {
    Rig r({1, 1, 1, 1});
    testing::internal::CaptureStdout();
    r.close();                                                         // no file open: nothing
    r.create((dir / "missing-dir" / "x.bin").string());                // cannot be opened
    r.e.command(r.unit, "createfile", {int32_t(7)});                   // not a string
    r.e.command(r.unit, "createfile", {});                             // no argument
    r.e.run(2);
    r.close();
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("FeatureSave: cannot open \"" + (dir / "missing-dir" / "x.bin").string() + "\""),
              std::string::npos)
        << printed;
    EXPECT_NE(printed.find("FeatureSave: createfile needs a file path"), std::string::npos) << printed;
    EXPECT_FALSE(fs::exists(dir / "missing-dir"));
}

TEST_F(FeatureLogTest, PathArgumentIsReadWordByWord) {
    // The path is taken from the first 's' argument; the read position and
    // tag index move past it, whatever follows.
    for (std::string name : {"abc", "abcd", "abcdefg", "p.bin"}) {
        SCOPED_TRACE(name);
        Rig r({1, 1});
        r.e.command(r.unit, "createfile", {path(name.c_str()), 1.5f, int32_t(2)});
        r.e.run(1);
        r.close();
        EXPECT_EQ(readFile(path(name.c_str())).size(), 16u);
    }
}

TEST_F(FeatureLogTest, AudioRateInputsGiveTheFirstSampleOfEachBlock) {
    // Blocks of 37 samples: sample i of the feature is i + 0.5 and the gate
    // is open only in the first sample of blocks 0 and 2 (closed inside
    // block 1, which writes nothing).
    const int block = 37;
    std::vector<double> feature, gate;
    for (int i = 0; i < 3 * block; ++i) {
        feature.push_back(i + 0.5);
        gate.push_back(i % block == 0 && i != block ? 1.0 : -1.0);
    }
    host::Engine e({.blockSize = block});
    int g = e.add("signal", Rate::Audio, {}, 1, signalData(gate));
    int f = e.add("signal", Rate::Audio, {}, 1, signalData(feature));
    int unit = e.add("FeatureSave", Rate::Audio, {1.0f, from(g), from(f)}, 0);
    e.construct();
    e.command(unit, "createfile", {path("a.bin")});
    e.run(3);
    e.command(unit, "closefile", {});
    auto bytes = readFile(path("a.bin"));
    ASSERT_EQ(bytes.size(), 8u + 2 * 4);
    EXPECT_EQ(i32At(bytes, 0), 2);
    EXPECT_EQ(i32At(bytes, 4), 1);
    EXPECT_EQ(f32At(bytes, 8), 0.5f);
    EXPECT_EQ(f32At(bytes, 12), 2 * block + 0.5f);
}

// A NUL inside the path would silently cut it: "a\0b.bin" must not write "a".
TEST_F(FeatureLogTest, PathWithNulInsideIsRefused) {
    Rig r({1, 1});
    testing::internal::CaptureStdout();
    r.create(path("a") + std::string(1, '\0') + "b.bin");
    r.e.run(1);
    r.close();
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("ERROR: FeatureSave: the file path"), std::string::npos) << printed;
    EXPECT_FALSE(fs::exists(path("a")));
}
