// ugen-render on broken patches: every file of fuzz/bad-patches (broken JSON,
// wrong field types, out-of-range values, bad references) must end in exit
// status 2 with one message on standard error that names the place, nothing
// on standard output and no output file; never a crash.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/render_support.h"

namespace fs = std::filesystem;

namespace {

using render_support::Result;

Result render(const fs::path& dir, const std::vector<std::string>& args) { return render_support::renderIn(dir, args); }

struct BrokenPatches : ::testing::Test {
    fs::path dir;
    void SetUp() override {
        dir = fs::temp_directory_path() / ("ugen-bad-patches-" + std::to_string(getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
};

TEST_F(BrokenPatches, EveryOneEndsInExitTwoWithOneMessage) {
    std::vector<fs::path> files;
    for (const auto& f : fs::directory_iterator(fs::path(UGEN_SOURCE_DIR) / "fuzz" / "bad-patches"))
        files.push_back(f.path());
    std::sort(files.begin(), files.end());
    ASSERT_GT(files.size(), 50u);
    for (const auto& f : files) {
        SCOPED_TRACE(f.filename().string());
        const fs::path out = dir / "out.csv";
        Result r = render(dir, {f.string(), "-o", out.string(), "--plugins", UGEN_PLUGIN_DIR});
        EXPECT_EQ(r.code, 2) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_GT(r.err.size(), 10u);
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(fs::exists(out));
    }
}

// A number beyond double range used to escape the JSON reader as an
// uncaught exception and abort the program.
TEST_F(BrokenPatches, NumberBeyondDoubleRangeIsLocated) {
    const fs::path patch = dir / "p.json";
    std::ofstream(patch) << "{\"units\": [{\"type\": \"sine\",\n  \"params\": {\"freq\": -2e400}}]}";
    Result r = render(dir, {patch.string(), "--plugins", UGEN_PLUGIN_DIR});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("p.json: line 2, column 22: not valid JSON: number overflow"), std::string::npos) << r.err;
}

// Hostile command lines on a sound patch: each is a usage error.
TEST_F(BrokenPatches, BadOptionValuesAreUsageErrors) {
    const fs::path patch = dir / "ok.json";
    std::ofstream(patch) << R"({"units": [{"name": "s", "type": "sine", "params": {"freq": 440}}]})";
    const std::vector<std::vector<std::string>> cases = {
        {"--block-size", "0"},          {"--block-size", "-1"},         {"--block-size", "2097152"},
        {"--block-size", "nan"},        {"--blocks", "-1"},             {"--blocks", "99999999999999999999"},
        {"--sample-rate", "nan"},       {"--sample-rate", "-48000"},    {"--sample-rate", "inf"},
        {"--sample-rate", "0"},         {"--verbosity", "99999999999"}, {"--verbosity", "x"},
        {"-o", "out.txt"},              {"-o", "/nonexistent/dir/out.csv"}, {"--plot", "out.jpg"},
        {"--no-such-option"},           {"-o"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{patch.string(), "--plugins", UGEN_PLUGIN_DIR};
        args.insert(args.end(), c.begin(), c.end());
        std::string shown;
        for (const auto& a : c) shown += a + " ";
        SCOPED_TRACE(shown);
        Result r = render(dir, args);
        EXPECT_EQ(r.code, 2) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

}  // namespace
