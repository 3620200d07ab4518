// ugen-render on broken patches: every file of fuzz/bad-patches (broken JSON,
// wrong field types, out-of-range values, bad references) must end in exit
// status 2 with one message on standard error that names the place, nothing
// on standard output and no output file; never a crash.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstring>
#include <functional>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/host.h"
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


// ---- hostile inputs beyond broken patches --------------------------------------------------

// Runs the renderer like render_support::renderIn, calling `prepare` in the
// child before exec (resource limits, signal dispositions, an alarm that
// turns a hang into a failure).
Result renderWith(const fs::path& dir, const std::vector<std::string>& args, const std::function<void()>& prepare) {
    const fs::path outPath = dir / ".stdout", errPath = dir / ".stderr";
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(126);
        if (!std::freopen(outPath.c_str(), "w", stdout) || !std::freopen(errPath.c_str(), "w", stderr)) _exit(126);
        prepare();
        std::vector<char*> argv{const_cast<char*>(render_support::kRenderer.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(render_support::kRenderer.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    Result r;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = render_support::slurp(outPath);
    r.err = render_support::slurp(errPath);
    fs::remove(outPath);
    fs::remove(errPath);
    return r;
}

void limit(int resource, rlim_t value) {
    rlimit l{value, value};
    setrlimit(resource, &l);
}

[[maybe_unused]] std::vector<std::string> hiddenFiles(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name[0] == '.' && name != ".stdout" && name != ".stderr") out.push_back(name);
    }
    return out;
}

struct Hostile : BrokenPatches {
    fs::path write(const std::string& name, const std::string& text) {
        std::ofstream(dir / name) << text;
        return dir / name;
    }
    Result run(const std::vector<std::string>& args, const std::function<void()>& prepare = [] { alarm(60); }) {
        std::vector<std::string> all = args;
        all.insert(all.end(), {"--plugins", UGEN_PLUGIN_DIR});
        return renderWith(dir, all, prepare);
    }
};

// A sound file whose header claims far more frames than it holds: 4096
// frames of a tone as FLAC, its STREAMINFO total set to 2^30.
void writeLyingFlac(const fs::path& p) {
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 1;
    info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    std::vector<float> tone(4096);
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
    sf_writef_float(f, tone.data(), static_cast<sf_count_t>(tone.size()));
    sf_close(f);
    std::fstream io(p, std::ios::in | std::ios::out | std::ios::binary);
    unsigned char b[8];
    io.seekg(18);
    io.read(reinterpret_cast<char*>(b), 8);
    const uint64_t total = 1ull << 30;  // low 36 bits of these 8 big-endian bytes
    b[3] = static_cast<unsigned char>((b[3] & 0xF0) | ((total >> 32) & 0x0F));
    for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<unsigned char>(total >> (24 - 8 * i));
    io.seekp(18);
    io.write(reinterpret_cast<char*>(b), 8);
}

TEST_F(Hostile, SoundFileIsSizedByWhatItHolds) {
    writeLyingFlac(dir / "claim.flac");
    SF_INFO info{};
    SNDFILE* f = sf_open((dir / "claim.flac").c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    sf_close(f);
    ASSERT_EQ(info.frames, 1 << 30);  // the claim as the header states it
    const host::SoundFile s = host::readSoundFile((dir / "claim.flac").string());
    EXPECT_EQ(s.frames, 4096);
    EXPECT_EQ(s.data.capacity(), 4096u);
    // Decoded data beyond the limit is refused, naming the limit.
    try {
        host::readSoundFile((dir / "claim.flac").string(), 4000);
        ADD_FAILURE() << "no error";
    } catch (const host::GraphError& e) {
        EXPECT_NE(std::string(e.what()).find("more than the limit"), std::string::npos) << e.what();
    }
    // Through the renderer, under a 1 GiB address-space limit (the claim
    // would take 4 GiB): a buffer and a signal from the file both render.
    const fs::path patch = write("p.json", R"({"buffers": [{"file": "claim.flac"}],
        "units": [{"name": "s", "type": "signal", "params": {"file": "claim.flac"}}], "blocks": 70})");
    const bool sanitized =
#if defined(__SANITIZE_ADDRESS__)
        true;
#else
        false;
#endif
    Result r = run({patch.string(), "-o", "out.csv"}, [&] {
        alarm(60);
        if (!sanitized) limit(RLIMIT_AS, rlim_t(1) << 30);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

// A named pipe as a sound file would block the read for ever.
TEST_F(Hostile, OnlyRegularFilesAreReadAsSound) {
    ASSERT_EQ(mkfifo((dir / "pipe.wav").c_str(), 0600), 0);
    const fs::path sig = write("sig.json", R"({"units": [{"type": "signal", "params": {"file": "pipe.wav"}}]})");
    const fs::path buf = write("buf.json", R"({"buffers": [{"file": "pipe.wav"}], "units": [{"type": "sine"}]})");
    for (const auto& [patch, field] : {std::pair{sig, "units[0].params.file: "}, std::pair{buf, "buffers[0].file: "}}) {
        Result r = run({patch.string()});
        EXPECT_EQ(r.code, 2) << r.err;
        EXPECT_EQ(r.err.rfind(field, 0), 0u) << r.err;
        EXPECT_NE(r.err.find("not a regular file"), std::string::npos) << r.err;
    }
}

// Rings reading the ring before them on every input: each reset used to
// reset every producer again, 9^n calls for n rings.
TEST_F(Hostile, DemandChainsResetInLinearTime) {
    std::string units = R"({"name": "r0", "type": "DNoiseRing", "rate": "demand", "inputs": [0.5, 0.5, 1, 8, 3]})";
    for (int i = 1; i < 60; ++i) {
        const std::string prev = "\"r" + std::to_string(i - 1) + "\"";
        units += R"(, {"name": "r)" + std::to_string(i) + R"(", "type": "DNoiseRing", "rate": "demand", "inputs": [)" +
                 prev + "," + prev + "," + prev + "," + prev + "," + prev + "]}";
    }
    const fs::path patch = write("chain.json", R"({"blocks": 4, "units": [)" + units +
                                                   R"(, {"name": "d", "type": "demand", "inputs": [1, 1, "r0"]}]})");
    Result r = run({patch.string()});
    EXPECT_EQ(r.code, 0) << r.err;
}

// A full disk (here: a file-size limit) under FeatureSave: the header counts
// exactly the whole frames in the file, nothing torn follows, and the run
// says so and exits 1.
TEST_F(Hostile, FeatureFileOnAFullDiskCountsWhatReachedIt) {
    const fs::path patch = write("log.json", R"({"blocks": 3000,
        "units": [{"name": "t", "type": "sine", "params": {"freq": 100}},
                  {"name": "log", "type": "FeatureSave", "inputs": [3, 1, "t", "t", "t"]}],
        "commands": [{"block": 0, "unit": "log", "name": "createfile", "args": ["f.bin"]}], "record": ["t"]})");
    Result r = run({patch.string()}, [] {
        alarm(60);
        signal(SIGXFSZ, SIG_IGN);
        limit(RLIMIT_FSIZE, 10000);
    });
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.out.find("ERROR: FeatureSave: writing the feature file failed"), std::string::npos) << r.out;
    const std::string bytes = render_support::slurp(dir / "f.bin");
    ASSERT_GE(bytes.size(), 8u);
    int32_t header[2];
    std::memcpy(header, bytes.data(), 8);
    EXPECT_EQ(header[1], 3);
    EXPECT_GT(header[0], 100);
    EXPECT_EQ(bytes.size(), 8u + 12u * static_cast<size_t>(header[0]));
}

// A second copy of a library, or a link to it, would register every type twice.
TEST_F(Hostile, LibraryCopiesAreLoadErrors) {
    const fs::path plugins = dir / "plugins";
    fs::create_directories(plugins);
    fs::copy_file(fs::path(UGEN_PLUGIN_DIR) / "power.so", plugins / "power.so");
    const fs::path patch = write("p.json", R"({"units": [{"type": "sine"}]})");
    for (const char* second : {"power2.so", "power3.so"}) {
        SCOPED_TRACE(second);
        if (std::string(second) == "power2.so")
            fs::copy_file(plugins / "power.so", plugins / second);
        else
            fs::create_symlink("power.so", plugins / second);
        Result r = renderWith(dir, {patch.string(), "--plugins", plugins.string()}, [] { alarm(60); });
        EXPECT_EQ(r.code, 3) << r.err;
        EXPECT_NE(r.err.find(second), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("power.so"), std::string::npos) << r.err;
        fs::remove(plugins / second);
    }
}

}  // namespace
