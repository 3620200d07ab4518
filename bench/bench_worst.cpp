// Worst-block figures. Each unit's calc function is called alone, block after
// block, and every call is timed on the thread's CPU clock (so that the time
// the thread spends descheduled on a busy machine is left out; --wall for the
// wall clock): the mean, the worst block and p99.9 are printed as shares of
// the block's duration (64 samples at 48 kHz, 1333 us).
//   1. every unit variant of the catalogue, one second of blocks;
//   2. large but plausible parameters;
//   3. the decay cases: a burst then silence (or a subnormal input) against
//      the same unit on noise, with subnormals flushed (the host's default)
//      and kept; flushed, each must stay within 1.5 times the noise figure.
// Exit status 1 when a decay case breaks that bound.
#include <chrono>
#include <ctime>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "catalog/unit_catalog.h"
#include "host/call_histogram.h"
#include "host/float_mode.h"
#include "host/host.h"

namespace {

using catalog::k;
using catalog::noise;
using catalog::trig;
using host::Rate;

constexpr double kSampleRate = 48000;
constexpr int kBlock = 64;
constexpr double kBlockNs = 1e9 * kBlock / kSampleRate;

bool wallClock = false;

uint64_t nowNs() {
    if (wallClock)
        return static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

std::vector<float> noiseTable(size_t count, uint64_t seed) {
    std::vector<float> v(count);
    uint64_t s = seed;
    for (float& x : v) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        x = static_cast<float>(2.0 * (static_cast<double>(s >> 11) / 9007199254740992.0) - 1.0);
    }
    return v;
}

struct Figures {
    double meanNs = 0;
    uint64_t worstNs = 0;
    long worstBlock = 0;
    uint64_t p999Ns = 0;
};

// Feeds `table` (when not empty) to every noise input of an audio-rate unit,
// a block at a time, and times `blocks` calls after `skip` untimed ones.
Figures timeUnit(const catalog::Entry& entry, const std::vector<float>& table, size_t skip, size_t blocks, bool flush) {
    host::Engine e({.sampleRate = kSampleRate, .blockSize = kBlock, .keepDenormals = !flush});
    const int id = catalog::build(e, entry);
    e.run(8);
    host::FloatModeScope mode(flush);
    UnitRecord* u = e.record(id);
    const bool demand = entry.rate == Rate::Demand;
    const int n = entry.rate == Rate::Audio ? kBlock : 1;
    std::vector<std::pair<int, float*>> fed;
    if (entry.rate == Rate::Audio && !table.empty())
        for (size_t i = 0; i < entry.inputs.size(); ++i)
            if (entry.inputs[i].kind == catalog::Source::Noise) fed.push_back({static_cast<int>(i), u->inBuf[i]});
    const size_t tableBlocks = table.size() / kBlock;
    host::CallHistogram hist;
    Figures f;
    double total = 0;
    for (size_t b = 0; b < skip + blocks; ++b) {
        for (auto& [input, original] : fed) u->inBuf[input] = const_cast<float*>(table.data()) + (b % tableBlocks) * kBlock;
        const uint64_t t0 = nowNs();
        u->calcFunc(u, demand ? 1 : n);
        const uint64_t ns = nowNs() - t0;
        if (b < skip) continue;
        hist.add(ns);
        total += static_cast<double>(ns);
        if (ns > f.worstNs) {
            f.worstNs = ns;
            f.worstBlock = static_cast<long>(b - skip);
        }
    }
    for (auto& [input, original] : fed) u->inBuf[input] = original;
    f.meanNs = total / static_cast<double>(blocks);
    f.p999Ns = hist.quantile(0.999);
    return f;
}

double share(double ns) { return ns / kBlockNs * 100; }

void printRow(const std::string& name, const Figures& f) {
    std::printf("%-52s %9.2f%% %9.2f%% %8ld %9.2f%%\n", name.c_str(), share(f.meanNs), share(static_cast<double>(f.worstNs)),
                f.worstBlock, share(static_cast<double>(f.p999Ns)));
}

void printHeader(const char* title) {
    std::printf("\n== %s ==\n%-52s %10s %10s %8s %10s\n", title, "unit (variant)", "mean", "worst", "block", "p99.9");
}

bool present(const std::string& library) {
    return std::filesystem::exists(std::string(UGEN_PLUGIN_DIR) + "/" + library + ".so");
}

std::vector<catalog::Entry> largeCases() {
    const Rate A = Rate::Audio, C = Rate::Control;
    auto frames = [](int count, int n) { return catalog::frames(count, n); };
    return {
        {"gatedstats", "MedianTriggered", "N 255, gate open", A, {noise(), k(1), k(255)}},
        {"gatedstats", "MedianTriggered", "N 1023, gate open", A, {noise(), k(1), k(1023)}},
        {"gatedstats", "MedianTriggered", "N 4800, 100 Hz gate", A, {noise(), trig(480), k(4800)}},
        {"gatedstats", "MeanTriggered", "N 255, gate open", A, {noise(), k(1), k(255)}},
        {"gatedstats", "MeanTriggered", "N 4800, gate open", A, {noise(), k(1), k(4800)}},
        {"sparse", "MatchingP", "256 atoms x 1024, K 16", A, {k(0), noise(), k(256), k(16), k(0.5)}, 2 + 2 * 16,
         [](host::Engine& e) { e.addBuffer(catalog::dictionary(256, 1024)); }},
        {"pitchclass", "Chromagram", "fft 16384", C, {k(0), k(16384), k(12), k(130.81), k(4), k(1), k(0.9), k(2), k(1)},
         12, frames(1, 16384)},
        {"roughness", "SensoryDissonance", "fft 16384", C, {k(0), k(100), k(0.1), k(0.01), k(1)}, 1, frames(1, 16384)},
        {"roughness", "SpectralEntropy", "fft 16384", C, {k(0), k(16384), k(4)}, 4, frames(1, 16384)},
        {"framediff", "FrameCompare", "fft 16384", C, {k(0), k(1), k(0.5)}, 1, frames(2, 16384)},
        {"windowsum", "MovingSum", "window 48000", A, {noise(), k(48000), k(48000)}},
        {"drumhead", "MembraneCircle", "tension 0.5", A, {trig(4800), k(0.5), k(0.99999)}},
        {"drumhead", "MembraneHexagon", "tension 0.5", A, {trig(4800), k(0.5), k(0.99999)}},
    };
}

// A burst of noise for `burstBlocks`, then silence; or a constant subnormal.
std::vector<float> burstThenSilence(size_t burstBlocks, size_t totalBlocks) {
    std::vector<float> v = noiseTable(totalBlocks * kBlock, 0x5eed);
    for (size_t i = burstBlocks * kBlock; i < v.size(); ++i) v[i] = 0.0f;
    return v;
}

bool decayCases() {
    const Rate A = Rate::Audio;
    struct Case {
        catalog::Entry entry;
        bool subnormalInput;
    };
    const std::vector<Case> cases = {
        {{"cochlea", "Gammatone", "burst then silence", A, {noise(), k(1000), k(100)}}, false},
        {{"power", "RMS", "burst then silence", A, {noise(), k(10)}}, false},
        {{"switching", "SwitchDelay", "burst then silence", A, {noise(), k(0.5), k(0.5), k(0.1), k(0.3), k(0.5)}}, false},
        {{"onsetslope", "AttackSlope", "burst then silence", A,
          {noise(), k(256), k(10), k(0.9), k(0.05), k(0.1), k(10), k(5)}, 6},
         false},
        {{"shapers", "SmoothDecimator", "subnormal input", A, {noise(), k(8000), k(0.5)}}, true},
        {{"windowsum", "MovingAverage", "subnormal input", A, {noise(), k(100), k(1000)}}, true},
    };
    std::printf("\n== decay cases: ns per block, flushed (default) and kept, against noise ==\n");
    std::printf("%-44s %10s %10s %10s %8s %8s\n", "unit (case)", "noise", "flushed", "kept", "ratio", "bound");
    bool ok = true;
    const size_t second = static_cast<size_t>(kSampleRate) / kBlock;
    for (const Case& c : cases) {
        if (!present(c.entry.library)) continue;
        const auto noiseIn = noiseTable(second * kBlock, 0x5eed);
        // 0.1 s of sound, then silence: the second from 0.1 s after the burst
        // is timed.
        const auto decay = c.subnormalInput ? std::vector<float>(second * kBlock, 1e-39f) : burstThenSilence(second / 10, 5 * second);
        const size_t skip = c.subnormalInput ? 16 : second / 5;
        const double base = timeUnit(c.entry, noiseIn, 16, second, true).meanNs;
        const double flushed = timeUnit(c.entry, decay, skip, second, true).meanNs;
        const double kept = timeUnit(c.entry, decay, skip, second, false).meanNs;
        const double ratio = flushed / base;
        const bool holds = ratio <= 1.5;
        ok = ok && holds;
        std::printf("%-44s %10.0f %10.0f %10.0f %7.2fx %8s\n", catalog::label(c.entry).c_str(), base, flushed, kept, ratio,
                    holds ? "ok" : "OVER");
    }
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    bool decayOnly = false;
    for (int i = 1; i < argc; ++i) {
        decayOnly = decayOnly || std::string(argv[i]) == "--decay";
        wallClock = wallClock || std::string(argv[i]) == "--wall";
    }
    for (const auto& entry : catalog::all())
        if (present(entry.library)) host::loadPlugin(entry.library, UGEN_PLUGIN_DIR);
    const size_t second = static_cast<size_t>(kSampleRate) / kBlock;
    if (!decayOnly) {
        const auto table = noiseTable(second * kBlock, 0x5eed);
        printHeader("every unit variant: share of the 64-sample block, one second of blocks");
        for (const auto& entry : catalog::all())
            if (present(entry.library)) printRow(catalog::label(entry), timeUnit(entry, table, 16, second, true));
        printHeader("large but plausible parameters");
        for (const auto& entry : largeCases())
            if (present(entry.library)) printRow(catalog::label(entry), timeUnit(entry, table, 16, second, true));
    }
    return decayCases() ? 0 : 1;
}
