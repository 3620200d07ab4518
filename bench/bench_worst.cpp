// Worst-block figures. Each unit's calc function is called alone, block after
// block, and every call is timed on the monotonic clock (its own cost,
// measured at start-up, taken off each call): the mean, p99, p99.9 and the
// worst block are printed as shares of the block's duration (64 samples at
// 48 kHz, 1333 us). The same blocks run in several passes, each on a freshly
// built unit with the same inputs, and each block keeps the least of its
// passes: a block that another program interrupted in one pass is measured
// by the others, while the blocks a unit makes slow itself are slow in every
// pass.
//   1. every unit variant of the catalogue, ten seconds of blocks;
//   2. large but plausible parameters;
//   3. the decay cases: a burst then ten seconds of silence (or a subnormal
//      input) against the same unit on noise, with subnormals flushed (the
//      host's default) and kept; flushed, the slowest second of each must
//      stay within 1.5 times the unit's mean on noise.
// Exit status 1 when a decay case breaks that bound.
//
//   bench_worst [--decay] [--passes N] [--filter TEXT] [--plugins DIR]
#include <algorithm>
#include <cstdarg>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "catalog/unit_catalog.h"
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
constexpr size_t kSecond = static_cast<size_t>(kSampleRate) / kBlock;  // blocks

struct Options {
    bool decayOnly = false;
    int passes = 3;
    std::string filter;
    std::string pluginDir = UGEN_PLUGIN_DIR;
};
Options options;

// ---- clock ----

uint64_t nowNs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// What two back-to-back readings differ by at least: the clock's own share of
// every measured call.
uint64_t clockOverheadNs() {
    uint64_t least = std::numeric_limits<uint64_t>::max();
    for (int i = 0; i < 20000; ++i) {
        const uint64_t t0 = nowNs();
        least = std::min(least, nowNs() - t0);
    }
    return least;
}
uint64_t clockOverhead = 0;

// ---- input tables: whole blocks of samples, read one block per call ----

using Table = std::shared_ptr<const std::vector<float>>;

Table noiseTable(size_t blocks) {
    auto v = std::make_shared<std::vector<float>>(blocks * kBlock);
    uint64_t s = 0x5eed;
    for (float& x : *v) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        x = static_cast<float>(2.0 * (static_cast<double>(s >> 11) / 9007199254740992.0) - 1.0);
    }
    return v;
}

// Noise for `burstBlocks`, then silence up to `totalBlocks`.
Table burstThenSilence(size_t burstBlocks, size_t totalBlocks) {
    auto v = std::make_shared<std::vector<float>>(*noiseTable(totalBlocks));
    std::fill(v->begin() + static_cast<long>(burstBlocks * kBlock), v->end(), 0.0f);
    return v;
}

Table constantTable(size_t blocks, float value) { return std::make_shared<std::vector<float>>(blocks * kBlock, value); }

// `low` and `high` in turn, each held for `holdBlocks`.
Table alternatingTable(float low, float high, size_t holdBlocks) {
    auto v = std::make_shared<std::vector<float>>(2 * holdBlocks * kBlock, low);
    std::fill(v->begin() + static_cast<long>(holdBlocks * kBlock), v->end(), high);
    return v;
}

// ---- one case: a catalogue entry, inputs fed from tables, a set-up step ----

struct Case {
    catalog::Entry entry;
    std::vector<std::pair<int, Table>> feeds = {};              // inputs read from a table (beyond the noise inputs)
    std::function<void(host::Engine&, int unit)> prepare = {};  // after construction, before warm-up
    std::function<void(host::Engine&, size_t block)> beforeBlock = {};  // untimed, before each call; never allocates
};

struct Plan {
    Table noiseInput;  // read by every noise input of an audio-rate unit
    size_t skip;       // untimed blocks after the warm-up
    size_t blocks;     // timed blocks
    bool flush;        // subnormals flushed (the host's default)
};

// Every input read from a table: the case's own feeds and the noise inputs.
std::vector<std::pair<int, Table>> feedsOf(const Case& c, const Plan& plan) {
    std::vector<std::pair<int, Table>> feeds = c.feeds;
    if (c.entry.rate == Rate::Audio)
        for (size_t i = 0; i < c.entry.inputs.size(); ++i)
            if (c.entry.inputs[i].kind == catalog::Source::Noise) feeds.push_back({static_cast<int>(i), plan.noiseInput});
    return feeds;
}

// One pass over fresh unit: each timed block's time lowers `best` where it
// is less. The timed loop only reads preallocated storage.
void runPass(const Case& c, const Plan& plan, std::vector<uint64_t>& best) {
    host::Engine e({.sampleRate = kSampleRate, .blockSize = kBlock, .keepDenormals = !plan.flush});
    const int id = catalog::build(e, c.entry);
    e.construct();
    if (c.prepare) c.prepare(e, id);
    e.run(8);
    UnitRecord* u = e.record(id);
    const auto feeds = feedsOf(c, plan);
    std::vector<float*> saved(u->inBuf, u->inBuf + c.entry.inputs.size());
    const int n = c.entry.rate == Rate::Audio ? kBlock : 1;
    host::FloatModeScope mode(plan.flush);
    for (size_t b = 0; b < plan.skip + plan.blocks; ++b) {
        for (const auto& [input, table] : feeds)
            u->inBuf[input] = const_cast<float*>(table->data()) + (b % (table->size() / kBlock)) * kBlock;
        if (c.beforeBlock) c.beforeBlock(e, b);
        const uint64_t t0 = nowNs();
        u->calcFunc(u, n);
        const uint64_t elapsed = nowNs() - t0;
        const uint64_t ns = elapsed > clockOverhead ? elapsed - clockOverhead : 0;
        if (b >= plan.skip) best[b - plan.skip] = std::min(best[b - plan.skip], ns);
    }
    std::copy(saved.begin(), saved.end(), u->inBuf);
}

// Per block, the least time of the passes.
std::vector<uint64_t> timeBlocks(const Case& c, const Plan& plan) {
    std::vector<uint64_t> best(plan.blocks, std::numeric_limits<uint64_t>::max());
    for (int p = 0; p < options.passes; ++p) runPass(c, plan, best);
    return best;
}

// ---- figures ----

struct Figures {
    double meanNs = 0;
    uint64_t p99Ns = 0, p999Ns = 0, worstNs = 0;
    size_t worstBlock = 0;
};

// The time of rank ceil(q x count) in ascending order.
uint64_t quantile(const std::vector<uint64_t>& sorted, double q) {
    size_t rank = static_cast<size_t>(q * static_cast<double>(sorted.size()));
    if (static_cast<double>(rank) < q * static_cast<double>(sorted.size())) ++rank;
    return sorted[std::max<size_t>(rank, 1) - 1];
}

Figures summarize(const std::vector<uint64_t>& perBlock) {
    Figures f;
    double total = 0;
    for (size_t b = 0; b < perBlock.size(); ++b) {
        total += static_cast<double>(perBlock[b]);
        if (perBlock[b] > f.worstNs) {
            f.worstNs = perBlock[b];
            f.worstBlock = b;
        }
    }
    f.meanNs = total / static_cast<double>(perBlock.size());
    std::vector<uint64_t> sorted = perBlock;
    std::sort(sorted.begin(), sorted.end());
    f.p99Ns = quantile(sorted, 0.99);
    f.p999Ns = quantile(sorted, 0.999);
    return f;
}

// The mean of the slowest whole second of blocks.
double slowestSecondNs(const std::vector<uint64_t>& perBlock) {
    double slowest = 0;
    for (size_t start = 0; start + kSecond <= perBlock.size(); start += kSecond) {
        double total = 0;
        for (size_t b = start; b < start + kSecond; ++b) total += static_cast<double>(perBlock[b]);
        slowest = std::max(slowest, total / kSecond);
    }
    return slowest;
}

double share(double ns) { return ns / kBlockNs * 100; }

void printHeader(const char* title) {
    std::printf("\n== %s ==\n%-58s %8s %8s %8s %8s %10s %7s\n", title, "unit (variant)", "mean", "p99", "p99.9",
                "worst", "worst us", "block");
}

void printRow(const std::string& name, const Figures& f) {
    std::printf("%-58s %7.2f%% %7.2f%% %7.2f%% %7.2f%% %10.1f %7zu\n", name.c_str(), share(f.meanNs),
                share(static_cast<double>(f.p99Ns)), share(static_cast<double>(f.p999Ns)),
                share(static_cast<double>(f.worstNs)), static_cast<double>(f.worstNs) / 1000, f.worstBlock);
    std::fflush(stdout);
}

// ---- the cases ----

bool present(const std::string& library) {
    return std::filesystem::exists(options.pluginDir + "/" + library + ".so");
}

bool selected(const catalog::Entry& entry) {
    return present(entry.library) && catalog::label(entry).find(options.filter) != std::string::npos;
}

// The file the FeatureSave cases write (removed at the end).
std::string scratchPath() {
    return (std::filesystem::temp_directory_path() / ("bench_worst_features." + std::to_string(getpid()))).string();
}

// A FeatureSave of `features` control-rate features writing to a scratch file
// from the first block.
Case featureSave(int features) {
    std::vector<catalog::Source> inputs = {k(features), k(1)};
    for (int i = 0; i < features; ++i) inputs.push_back(catalog::control(0.25 + i * 0.01));
    const std::string path = scratchPath();
    return {{"featurelog", "FeatureSave", std::to_string(features) + " features to a file", Rate::Control, inputs, 0},
            {},
            [path](host::Engine& e, int unit) { e.command(unit, "createfile", {path}); }};
}

// MovingSum whose window length jumps between `low` and `high` every 0.1 s.
Case windowJumps(float low, float high) {
    const std::string name = "window " + std::to_string(int(low)) + " <-> " + std::to_string(int(high)) + " every 0.1 s";
    return {{"windowsum", "MovingSum", name, Rate::Audio, {noise(), catalog::audio(low), k(high)}},
            {{1, alternatingTable(low, high, kSecond / 10)}}};
}

Case matchingP(int atoms, int length, int picks) {
    const std::string name = std::to_string(atoms) + " atoms x " + std::to_string(length) + ", K " + std::to_string(picks);
    return {{"sparse", "MatchingP", name, Rate::Audio, {k(0), noise(), k(atoms), k(picks), k(0.5)}, 2 + 2 * picks,
             [atoms, length](host::Engine& e) { e.addBuffer(catalog::dictionary(atoms, length)); }}};
}

// A spectral unit reading `frames` buffers of `size` points that a host fft
// would refill every half frame (hop size / 64 blocks): on those blocks the
// buffer-number inputs name the buffers, which hold a fresh complex frame
// (written before the call, untimed, as the fft unit would); on the others
// they are -1.
Case spectral(const std::string& library, const std::string& type, std::vector<catalog::Source> inputs, int outputs,
              int frames, int size) {
    const size_t hopBlocks = static_cast<size_t>(size / 2 / kBlock);
    std::vector<std::pair<int, Table>> feeds;
    for (int f = 0; f < frames; ++f) {
        auto t = std::make_shared<std::vector<float>>(hopBlocks * kBlock, -1.0f);
        std::fill(t->begin(), t->begin() + kBlock, static_cast<float>(f));
        feeds.push_back({f, t});
    }
    std::vector<std::shared_ptr<const host::BufferSpec>> fresh;
    for (int f = 0; f < frames; ++f) fresh.push_back(std::make_shared<host::BufferSpec>(catalog::spectralFrame(size, 17u + f)));
    auto refill = [fresh, hopBlocks](host::Engine& e, size_t block) {
        if (block % hopBlocks != 0) return;
        for (size_t f = 0; f < fresh.size(); ++f) {
            SampleBuffer& b = e.buffer(static_cast<int>(f));
            std::copy(fresh[f]->data.begin(), fresh[f]->data.end(), b.data);
            b.coord = 1;
        }
    };
    return {{library, type, "fft " + std::to_string(size) + ", a frame every " + std::to_string(hopBlocks) + " blocks",
             Rate::Control, std::move(inputs), outputs, catalog::frames(frames, size)},
            std::move(feeds),
            {},
            refill};
}

std::vector<Case> largeCases() {
    const Rate A = Rate::Audio;
    const int fft = 16384;
    return {
        {{"gatedstats", "MedianTriggered", "N 1023, gate open", A, {noise(), k(1), k(1023)}}},
        {{"gatedstats", "MedianTriggered", "N 4800, gate open", A, {noise(), k(1), k(4800)}}},
        {{"gatedstats", "MedianTriggered", "N 4800, 100 Hz gate", A, {noise(), trig(480), k(4800)}}},
        {{"gatedstats", "MeanTriggered", "N 255, gate open", A, {noise(), k(1), k(255)}}},
        {{"gatedstats", "MeanTriggered", "N 1023, gate open", A, {noise(), k(1), k(1023)}}},
        {{"gatedstats", "MeanTriggered", "N 4800, gate open", A, {noise(), k(1), k(4800)}}},
        {{"gatedstats", "MeanTriggered", "N 4800, 100 Hz gate", A, {noise(), trig(480), k(4800)}}},
        matchingP(64, 1024, 4),
        matchingP(256, 1024, 4),
        matchingP(256, 1024, 16),
        matchingP(256, 4096, 16),
        spectral("pitchclass", "Chromagram", {k(0), k(fft), k(12), k(130.81), k(4), k(1), k(0.9), k(2), k(1)}, 12, 1, fft),
        spectral("roughness", "SensoryDissonance", {k(0), k(100), k(0.1), k(0.01), k(1)}, 1, 1, fft),
        spectral("roughness", "SpectralEntropy", {k(0), k(fft), k(4)}, 4, 1, fft),
        spectral("framediff", "FrameCompare", {k(0), k(1), k(0.5)}, 1, 2, fft),
        windowJumps(100, 4800),
        windowJumps(1, 48000),
        {{"drumhead", "MembraneCircle", "tension 0.5", A, {trig(4800), k(0.5), k(0.99999)}}},
        {{"drumhead", "MembraneHexagon", "tension 0.5", A, {trig(4800), k(0.5), k(0.99999)}}},
        featureSave(2),
        featureSave(64),
    };
}

void runTable(const char* title, const std::vector<Case>& cases) {
    printHeader(title);
    const Plan plan{noiseTable(kSecond), 16, 10 * kSecond, true};
    for (const Case& c : cases)
        if (selected(c.entry)) printRow(catalog::label(c.entry), summarize(timeBlocks(c, plan)));
}

// ---- decay cases ----

struct DecayCase {
    catalog::Entry entry;
    bool subnormalInput;  // a constant subnormal input instead of a burst then silence
};

std::vector<DecayCase> decayCases() {
    const Rate A = Rate::Audio;
    return {
        {{"cochlea", "Gammatone", "burst then silence", A, {noise(), k(1000), k(100)}}, false},
        {{"power", "RMS", "burst then silence", A, {noise(), k(10)}}, false},
        {{"switching", "SwitchDelay", "burst then silence", A, {noise(), k(0.5), k(0.5), k(0.1), k(0.3), k(0.5)}},
         false},
        {{"onsetslope", "AttackSlope", "burst then silence", A,
          {noise(), k(256), k(10), k(0.9), k(0.05), k(0.1), k(10), k(5)}, 6},
         false},
        {{"shapers", "SmoothDecimator", "subnormal input", A, {noise(), k(8000), k(0.5)}}, true},
        {{"windowsum", "MovingAverage", "subnormal input", A, {noise(), k(100), k(1000)}}, true},
    };
}

// Ten seconds timed: 0.1 s of noise then silence, or a subnormal throughout.
// Returns whether the flushed figure holds the bound.
bool runDecayCase(const DecayCase& d) {
    const size_t timed = 10 * kSecond;
    const Table decay = d.subnormalInput ? constantTable(timed, 1e-39f) : burstThenSilence(kSecond / 10, timed);
    const Case c{d.entry};
    const double base = summarize(timeBlocks(c, {noiseTable(kSecond), 16, timed, true})).meanNs;
    const double flushed = slowestSecondNs(timeBlocks(c, {decay, 0, timed, true}));
    const double kept = slowestSecondNs(timeBlocks(c, {decay, 0, timed, false}));
    const bool holds = flushed <= 1.5 * base;
    std::printf("%-40s %8.0f %8.0f %8.0f %7.2fx %7.2fx %6s\n", catalog::label(d.entry).c_str(), base, flushed, kept,
                flushed / base, kept / base, holds ? "PASS" : "FAIL");
    std::fflush(stdout);
    return holds;
}

bool runDecayCases() {
    std::printf("\n== decay cases: ns per block; noise = mean on noise, flushed (default) and kept = slowest second "
                "of ten; bound: flushed <= 1.5x noise ==\n");
    std::printf("%-40s %8s %8s %8s %8s %8s %6s\n", "unit (case)", "noise", "flushed", "kept", "flushed", "kept", "bound");
    bool ok = true;
    for (const DecayCase& d : decayCases())
        if (selected(d.entry)) ok = runDecayCase(d) && ok;
    return ok;
}

void parseOptions(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--decay") options.decayOnly = true;
        else if (a == "--passes" && hasValue) options.passes = std::max(1, std::atoi(argv[++i]));
        else if (a == "--filter" && hasValue) options.filter = argv[++i];
        else if (a == "--plugins" && hasValue) options.pluginDir = argv[++i];
        else {
            std::fprintf(stderr, "usage: bench_worst [--decay] [--passes N] [--filter TEXT] [--plugins DIR]\n");
            std::exit(2);
        }
    }
}

// What units print goes to standard error, apart from the tables.
int printToStderr(const char* format, va_list args) { return std::vfprintf(stderr, format, args); }

}  // namespace

int main(int argc, char** argv) {
    parseOptions(argc, argv);
    host::setPrintSink(printToStderr);
    for (const auto& entry : catalog::all())
        if (present(entry.library)) host::loadPlugin(entry.library, options.pluginDir);
    clockOverhead = clockOverheadNs();
    std::printf("per-call times less the clock's own %llu ns; each block the least of %d passes\n",
                static_cast<unsigned long long>(clockOverhead), options.passes);
    if (!options.decayOnly) {
        std::vector<Case> typical;
        for (const auto& entry : catalog::all()) typical.push_back({entry});
        runTable("every unit variant: share of the 64-sample block (1333 us), ten seconds of blocks", typical);
        runTable("large but plausible parameters", largeCases());
        std::filesystem::remove(scratchPath());
    }
    return runDecayCases() ? 0 : 1;
}
