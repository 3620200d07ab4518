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

void limit(int resource, rlim_t value) {
    rlimit l{value, value};
    setrlimit(resource, &l);
}

std::vector<std::string> hiddenFiles(const fs::path& dir) {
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
        return render_support::renderIn(dir, all, prepare);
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

// Demand units reading the unit before them on every input: each reset used
// to reset every producer again, (inputs)^n calls for n units.
TEST_F(Hostile, DemandChainsResetInLinearTime) {
    struct Chain {
        const char* type;
        const char* firstInputs;  // the unit at the start of the chain
        const char* lead;         // inputs before the links to the previous unit
        int links;                // inputs wired to the previous unit
    };
    const Chain chains[] = {
        {"DNoiseRing", "0.5, 0.5, 1, 8, 3", "", 5},
        {"Dneuromodule", "1, 0.5, 0.25, 0.9", "1,", 3},
    };
    for (const Chain& c : chains) {
        SCOPED_TRACE(c.type);
        const std::string type = c.type;
        std::string units = R"({"name": "r0", "type": ")" + type + R"(", "rate": "demand", "inputs": [)" +
                            c.firstInputs + "]}";
        for (int i = 1; i < 60; ++i) {
            const std::string prev = "\"r" + std::to_string(i - 1) + "\"";
            std::string inputs = c.lead;
            for (int k = 0; k < c.links; ++k) inputs += (k ? "," : "") + prev;
            units += R"(, {"name": "r)" + std::to_string(i) + R"(", "type": ")" + type +
                     R"(", "rate": "demand", "inputs": [)" + inputs + "]}";
        }
        const fs::path patch = write("chain.json", R"({"blocks": 4, "units": [)" + units +
                                                       R"(, {"name": "d", "type": "demand", "inputs": [1, 1, "r0"]}]})");
        Result r = run({patch.string()});
        EXPECT_EQ(r.code, 0) << r.err;
    }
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
        Result r = render_support::renderIn(dir, {patch.string(), "--plugins", plugins.string()}, [] { alarm(60); });
        EXPECT_EQ(r.code, 3) << r.err;
        EXPECT_NE(r.err.find(second), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("power.so"), std::string::npos) << r.err;
        fs::remove(plugins / second);
    }
}


// Starts the renderer without waiting (for signal tests); `finish` waits.
pid_t startRender(const fs::path& dir, const std::vector<std::string>& args) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(126);
        if (!std::freopen((dir / ".stdout").c_str(), "w", stdout) || !std::freopen((dir / ".stderr").c_str(), "w", stderr))
            _exit(126);
        alarm(60);
        std::vector<char*> argv{const_cast<char*>(render_support::kRenderer.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(render_support::kRenderer.c_str(), argv.data());
        _exit(127);
    }
    return pid;
}

int finishRender(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A long render writing a feature file and many outputs.
struct Interrupted : Hostile {
    fs::path patch;
    std::vector<std::string> args;
    void SetUp() override {
        Hostile::SetUp();
        patch = write("long.json", R"({"blocks": 100000000, "blockSize": 1,
            "units": [{"name": "t", "type": "sine", "params": {"freq": 100}},
                      {"name": "log", "type": "FeatureSave", "inputs": [3, 1, "t", "t", "t"]}],
            "commands": [{"block": 0, "unit": "log", "name": "createfile", "args": ["f.bin"]}], "record": ["t"]})");
        args = {patch.string(), "--plugins", UGEN_PLUGIN_DIR};
        for (int i = 0; i < 20; ++i) args.insert(args.end(), {"-o", "out" + std::to_string(i) + ".csv"});
    }
    // Waits until the run is under way (the feature file is growing).
    void waitForRun() {
        for (int i = 0; i < 3000; ++i) {
            std::error_code ec;
            if (fs::file_size(dir / "f.bin", ec) > 20000 && !ec) return;
            usleep(10000);
        }
        FAIL() << "the render did not start";
    }
};

// SIGINT, SIGTERM and SIGHUP stop the run after a block: the units finish
// their files, every temporary output goes, and the status tells the signal.
TEST_F(Interrupted, StopSignalsFinishUnitFilesAndLeaveNoTemporaries) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        fs::remove(dir / "f.bin");
        const pid_t pid = startRender(dir, args);
        waitForRun();
        kill(pid, sig);
        EXPECT_EQ(finishRender(pid), 128 + sig);
        EXPECT_EQ(hiddenFiles(dir), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(dir / "out0.csv"));
        const std::string bytes = render_support::slurp(dir / "f.bin");
        ASSERT_GE(bytes.size(), 8u);
        int32_t header[2];
        std::memcpy(header, bytes.data(), 8);
        EXPECT_GT(header[0], 0);
        EXPECT_EQ(bytes.size(), 8u + 12u * static_cast<size_t>(header[0]));
    }
}

// Signals that end the process still take every temporary output with them.
TEST_F(Interrupted, FatalSignalsLeaveNoTemporaries) {
    for (int sig : {SIGPIPE, SIGQUIT, SIGUSR1, SIGALRM, SIGXCPU}) {
        SCOPED_TRACE(sig);
        const pid_t pid = startRender(dir, args);
        waitForRun();
        kill(pid, sig);
        EXPECT_EQ(finishRender(pid), 128 + sig);
        EXPECT_EQ(hiddenFiles(dir), std::vector<std::string>{});
        fs::remove(dir / "f.bin");
    }
}

// A chain of demand units: the check walks it without recursion, and a
// chain longer than the pull limit is refused naming the unit that starts
// it; one at the limit runs.
TEST_F(Hostile, LongDemandChainsAreCheckedAndLimited) {
    auto chain = [&](int n) {
        std::string units = R"({"name": "top", "type": "demand", "inputs": [1, 0, "d0"]})";
        for (int i = 0; i < n; ++i) {
            const std::string next = i + 1 < n ? "\"d" + std::to_string(i + 1) + "\"" : "\"s\"";
            units += R"(, {"name": "d)" + std::to_string(i) + R"(", "type": "demand", "rate": "demand", "inputs": [1, 0, )" +
                     next + "]}";
        }
        units += R"(, {"name": "s", "type": "sequence", "params": {"values": [7], "repeat": true}})";
        return write("chain.json", R"({"blocks": 2, "blockSize": 4, "units": [)" + units + R"(], "record": ["top"]})");
    };
    Result r = run({chain(30000).string(), "-o", "out.csv"});
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_NE(r.err.find("]: starts a chain of more than 2000 demand-rate units"), std::string::npos) << r.err;
    EXPECT_EQ(hiddenFiles(dir), std::vector<std::string>{});
    r = run({chain(1998).string(), "-o", "out.csv"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(render_support::slurp(dir / "out.csv").find("\n7\n"), std::string::npos);
}

// Outputs are all or nothing: a target that cannot be written is refused
// before the run, and the good one keeps its old content.
TEST_F(Hostile, OutputTargetsAreCheckedBeforeTheRun) {
    const fs::path patch = write("p.json", R"({"units": [{"name": "s", "type": "sine"}]})");
    write("good.csv", "old\n");
    fs::create_directories(dir / "dir.csv");
    fs::create_directories(dir / "dir.png");
    for (const auto& bad : std::vector<std::vector<std::string>>{{"-o", "dir.csv"}, {"--plot", "dir.png"}}) {
        std::vector<std::string> args{patch.string(), "-o", "good.csv"};
        args.insert(args.end(), bad.begin(), bad.end());
        Result r = run(args);
        EXPECT_EQ(r.code, 2) << r.err;
        EXPECT_EQ(r.err.rfind(bad[0] + " " + bad[1] + ": is a directory", 0), 0u) << r.err;
        EXPECT_EQ(render_support::slurp(dir / "good.csv"), "old\n");
        EXPECT_EQ(hiddenFiles(dir), std::vector<std::string>{});
    }
}

// A picture cut short by a full disk is a failed output: exit 1, no file.
TEST_F(Hostile, PictureCutShortIsAFailure) {
    const fs::path patch = write("p.json", R"({"blocks": 200, "units": [{"name": "n", "type": "noise"}]})");
    Result r = run({patch.string(), "--plot", "pic.png"}, [] {
        alarm(60);
        signal(SIGXFSZ, SIG_IGN);
        limit(RLIMIT_FSIZE, 4096);
    });
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_FALSE(fs::exists(dir / "pic.png"));
    EXPECT_EQ(hiddenFiles(dir), std::vector<std::string>{});
}

// Replacing a file keeps its permissions and writes through a link.
TEST_F(Hostile, ReplacedOutputsKeepModeAndLinks) {
    const fs::path patch = write("p.json", R"({"units": [{"name": "s", "type": "sine"}]})");
    write("kept.csv", "old\n");
    fs::permissions(dir / "kept.csv", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    write("real.csv", "old\n");
    fs::create_symlink("real.csv", dir / "link.csv");
    Result r = run({patch.string(), "-o", "kept.csv", "-o", "link.csv"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(fs::status(dir / "kept.csv").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_TRUE(fs::is_symlink(dir / "link.csv"));
    EXPECT_EQ(render_support::slurp(dir / "real.csv").rfind("s:0\n", 0), 0u);
}

// Names and messages: control characters are refused in names and shown
// as escapes in messages; a bad output number says so; an error found once
// the graph is built is one line; numbers on the command line are decimal;
// a temporary name leaves room for a 250-byte output name.
TEST_F(Hostile, MessagesNamesAndOptions) {
    const struct {
        const char* patch;
        const char* message;
    } cases[] = {
        {R"({"units": [{"name": "a\u0000b", "type": "sine"}]})", "units[0].name: contains a control character"},
        {R"({"units": [{"type": "no\u0000such\nthing"}]})", "unknown unit type \"no\\x00such\\nthing\""},
        {R"({"units": [{"name": "a", "type": "sine"}], "record": ["a:0000000001"]})", "record[0]: \"a\" has no output 1"},
        {R"({"units": [{"name": "a", "type": "sine"}], "record": ["a:4294967296"]})",
         "record[0]: \"a\" has no output 4294967296"},
        {R"({"units": [{"name": "a", "type": "sine", "typo": 1}],
             "commands": [{"unit": "a", "name": "nothing"}]})", "commands[0].name: unit \"a\" (sine) has no command"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.patch);
        Result r = run({write("p.json", c.patch).string(), "-o", "out.csv"});
        EXPECT_EQ(r.code, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    const fs::path patch = write("p.json", R"({"blockSize": 1, "units": [{"name": "s", "type": "sine"}]})");
    Result r = run({patch.string(), "--blocks", "010", "-o", "ten.csv"});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string ten = render_support::slurp(dir / "ten.csv");
    EXPECT_EQ(std::count(ten.begin(), ten.end(), '\n'), 11);
    for (const auto& bad : std::vector<std::vector<std::string>>{{"--blocks", "0x10"}, {"--sample-rate", "1e-320"},
                                                                 {"--sample-rate", "0x1p4"}}) {
        SCOPED_TRACE(bad[0] + " " + bad[1]);
        r = run({patch.string(), bad[0], bad[1]});
        EXPECT_EQ(r.code, 2) << r.err;
    }
    r = run({patch.string(), "-o", ".csv"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(fs::exists(dir / ".csv"));
    const std::string longName = std::string(246, 'x') + ".csv";
    r = run({patch.string(), "-o", longName});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(fs::exists(dir / longName));
}

// What a run would allocate in proportion to the patch is counted before
// anything is allocated: exit 2 with a message, never an abort.
TEST_F(Hostile, RunStagingIsCountedAgainstMemory) {
    std::string record = "\"a\"";
    for (int i = 1; i < 7000; ++i) record += ",\"a\"";
    const fs::path patch = write("p.json", R"({"blockSize": 1048576, "units": [{"name": "a", "type": "sine"}],
        "record": [)" + record + "]}");
    Result r = run({patch.string(), "--blocks", "0"});
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_NE(r.err.find("too large for memory"), std::string::npos) << r.err;
}


// A used-up pool is said once, naming the units whose allocations failed.
TEST_F(Hostile, RefusedAllocationsAreReported) {
    const fs::path patch = write("p.json", R"({"poolBytes": 0, "units": [
        {"name": "q", "type": "sequence", "params": {"values": [1]}},
        {"name": "d", "type": "demand", "inputs": [1, 0, "q"]}]})");
    Result r = run({patch.string()});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("pool: 1 call to allocate refused (poolBytes 0 used up): \"d\" (demand) 1"), std::string::npos)
        << r.err;
}

}  // namespace
