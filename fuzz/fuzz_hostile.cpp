// Hostile-input fuzzer for what surrounds the units: the first byte picks
//   0  sound-file headers: the rest is a sound file (WAV, AIFF, FLAC, ...)
//      read with a small memory limit; it must load within the limit or be
//      refused with a GraphError, never take what its header claims;
//   1  demand chains: the rest wires up to 300 demand-rate units (DNoiseRing,
//      demand, sequence) reading each other, or one long chain; the patch
//      check must refuse loops and over-deep chains, and what it accepts must
//      construct and run without overflowing the stack;
//   2  signal delivery: a render with several outputs gets a chosen signal
//      after a chosen delay; it must end with its documented status and
//      leave no temporary file behind.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/host.h"
#include "host/render/patch.h"
#include "host/render/session.h"

namespace fs = std::filesystem;

namespace {

fs::path gDir;

struct Bytes {
    const uint8_t* p;
    size_t n;
    uint8_t next() {
        if (n == 0) return 0;
        --n;
        return *p++;
    }
};

// ---- sound-file headers ------------------------------------------------------------------

void soundFile(Bytes in) {
    static const char* kExt[] = {".wav", ".aiff", ".flac", ".au", ".caf", ".w64", ".ogg", ".raw"};
    const fs::path path = gDir / (std::string("sound") + kExt[in.next() % 8]);
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(in.p), static_cast<std::streamsize>(in.n));
    }
    constexpr size_t kLimit = 1 << 20;
    try {
        const host::SoundFile s = host::readSoundFile(path.string(), kLimit);
        if (s.data.size() * sizeof(float) > kLimit || s.channels < 1 ||
            static_cast<size_t>(s.frames) * static_cast<size_t>(s.channels) != s.data.size())
            std::abort();
    } catch (const host::GraphError&) {
    }
}

// ---- demand chains -----------------------------------------------------------------------

std::string ref(int unit) { return "\"u" + std::to_string(unit) + "\""; }

std::string demandPatch(Bytes& in) {
    std::string units;
    const uint8_t shape = in.next();
    if (shape & 1) {
        // One chain of any length around the limit, each unit reading the next.
        const int n = 1 + (in.next() << 4 | in.next() >> 4);
        for (int i = 0; i < n; ++i) {
            const std::string next = i + 1 < n ? ref(i + 1) : "1";
            units += (i ? ", " : "") + std::string("{\"name\": \"u") + std::to_string(i) +
                     "\", \"type\": \"demand\", \"rate\": \"demand\", \"inputs\": [1, 0, " + next + "]}";
        }
        units += R"(, {"name": "top", "type": "demand", "inputs": [1, 0, "u0"]})";
        return units;
    }
    // A small graph: each unit's inputs name any unit (loops included) or constants.
    const int n = 1 + in.next() % 300;
    for (int i = 0; i < n; ++i) {
        const uint8_t kind = in.next() % 3;
        std::string inputs;
        const int count = kind == 0 ? 5 : kind == 1 ? 2 + in.next() % 3 : 0;
        for (int k = 0; k < count; ++k) {
            const uint8_t b = in.next();
            inputs += (k ? ", " : "") + (b & 1 ? ref(b / 2 % n) : std::to_string(b % 17));
        }
        const char* type = kind == 0 ? "DNoiseRing" : kind == 1 ? "demand" : "sequence";
        units += (i ? ", " : "") + std::string("{\"name\": \"u") + std::to_string(i) + "\", \"type\": \"" + type +
                 "\", \"rate\": \"demand\", \"inputs\": [" + inputs + "]" +
                 (kind == 2 ? ", \"params\": {\"values\": [1, 2, 3], \"repeat\": true}" : "") + "}";
    }
    units += ", {\"name\": \"top\", \"type\": \"demand\", \"inputs\": [1, " + std::to_string(in.next() % 2) + ", " +
             ref(in.next() % n) + "]}";
    return units;
}

void demandChain(Bytes in) {
    const std::string text = "{\"blocks\": 2, \"blockSize\": 4, \"units\": [" + demandPatch(in) + "]}";
    render::Patch patch;
    try {
        patch = render::parsePatch(nlohmann::json::parse(text), ".", {});
    } catch (const render::PatchError&) {
        return;
    }
    render::Session session(patch);
    for (long long b = 0; b < patch.blocks; ++b) session.runBlock(nullptr);
    session.finish();
}

// ---- signal delivery ---------------------------------------------------------------------

void signalDelivery(Bytes in) {
    static const int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU};
    const int sig = kSignals[in.next() % 9];
    const int delayMs = in.next() % 64;
    const int outputs = 1 + in.next() % 24;
    const fs::path run = gDir / "run";
    fs::remove_all(run);
    fs::create_directories(run);
    std::ofstream(run / "p.json") << R"({"blocks": 100000000, "blockSize": 16,
        "units": [{"name": "n", "type": "noise"}, {"name": "m", "type": "RMS", "inputs": ["n", 10]}]})";
    const std::string renderer = UGEN_BINARY_DIR "/bin/ugen-render";
    std::vector<std::string> args{renderer, "p.json", "--plugins", UGEN_PLUGIN_DIR};
    for (int i = 0; i < outputs; ++i) args.insert(args.end(), {"-o", "o" + std::to_string(i) + (i % 2 ? ".wav" : ".csv")});
    // The signals stay blocked from fork to exec: until exec the child still
    // carries the fuzzer's own handlers, which would end it with their status.
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    for (int s : kSignals) sigaddset(&blocked, s);
    sigprocmask(SIG_BLOCK, &blocked, &previous);
    const pid_t pid = fork();
    if (pid == 0) {
        for (int s : kSignals) signal(s, SIG_DFL);
        sigprocmask(SIG_SETMASK, &previous, nullptr);
        if (chdir(run.c_str()) != 0) _exit(126);
        std::freopen("/dev/null", "w", stdout);
        std::freopen("/dev/null", "w", stderr);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(renderer.c_str(), argv.data());
        _exit(127);
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    usleep(static_cast<useconds_t>(delayMs) * 1000);
    kill(pid, sig);
    int status = 0;
    waitpid(pid, &status, 0);
    const bool stop = sig == SIGINT || sig == SIGTERM || sig == SIGHUP;
    const bool expected = (WIFEXITED(status) && stop && WEXITSTATUS(status) == 128 + sig) ||
                          (WIFSIGNALED(status) && WTERMSIG(status) == sig);
    if (!expected) {
        std::fprintf(stderr, "signal %d: unexpected end (status %d)\n", sig, status);
        std::abort();
    }
    for (const auto& e : fs::directory_iterator(run))
        if (e.path().filename().string()[0] == '.') {
            std::fprintf(stderr, "signal %d left %s behind\n", sig, e.path().c_str());
            std::abort();
        }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* d = std::getenv("UGEN_FUZZ_PLUGINS");
    host::loadAllPlugins(d && *d ? d : UGEN_PLUGIN_DIR);
    gDir = fs::temp_directory_path() / ("ugen-fuzz-hostile-" + std::to_string(getpid()));
    fs::create_directories(gDir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Bytes in{data, size};
    switch (in.next() % 3) {
        case 0: soundFile(in); break;
        case 1: demandChain(in); break;
        default: signalDelivery(in); break;
    }
    return 0;
}
