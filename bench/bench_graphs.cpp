// Parallel graphs: what several worker threads gain on a patch of heavy
// graphs, what splitting one graph into several costs on one thread, and
// what handing a step to the threads costs when its graphs do nothing.
// Each case renders whole blocks through the renderer's session (the same
// path as ugen-render), timed on the wall clock; the heavy cases take turns
// in chunks of 50 blocks so that a busy machine slows them alike, and the
// median round is reported with the worst block of all rounds.
//   bench_graphs [--rounds N] [--blocks N]
//   BENCH_GRAPHS_ROUNDS_SHOW=1 bench_graphs   (also each round's figures)
//   bench_graphs --write-patch FILE   (the heavy patch of 8 graphs, for a
//                                      live or --profile run)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/host.h"
#include "host/render/patch.h"
#include "host/render/session.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kGraphs = 8;
constexpr int kBlockSize = 64;
constexpr double kSampleRate = 48000;
constexpr double kBlockNs = 1e9 * kBlockSize / kSampleRate;

// A dictionary of `atoms` channels of `frames` pseudo-random samples.
json dictionary(int atoms, int frames, unsigned seed) {
    json data = json::array();
    unsigned s = seed;
    for (int i = 0; i < atoms * frames; ++i) {
        s = s * 1664525u + 1013904223u;
        data.push_back(static_cast<double>(s >> 8) / 16777216.0 - 0.5);
    }
    return {{"channels", atoms}, {"frames", frames}, {"data", data}};
}

// One voice's worth of heavy units: a noise source through eight Gammatone
// bands, each with a HairCell; a struck circular membrane; a matching-pursuit
// analysis of the noise against the graph's own dictionary (world buffer g).
json heavyUnits(int g) {
    json units = json::array();
    units.push_back({{"name", "noise"}, {"type", "noise"}, {"params", {{"amp", 0.5}, {"seed", 11 + g}}}});
    for (int b = 0; b < 8; ++b) {
        const std::string band = "band" + std::to_string(b);
        units.push_back({{"name", band}, {"type", "Gammatone"}, {"inputs", {"noise", 200 + 400 * b, 100 + 20 * b}}});
        units.push_back({{"name", "hair" + std::to_string(b)}, {"type", "HairCell"}, {"inputs", {band, 5, 3000, 500, 0.999}}});
    }
    units.push_back({{"name", "strike"}, {"type", "impulse"}, {"params", {{"period", 4800}, {"offset", 1}}}});
    units.push_back({{"name", "drum"}, {"type", "MembraneCircle"}, {"inputs", {"strike", 0.05 + 0.01 * g, 0.9995}}});
    units.push_back({{"name", "mp"}, {"type", "MatchingP"}, {"outputs", 10}, {"inputs", {g, "noise", 64, 4, 1.0}}});
    return units;
}

json basePatch() {
    json p = {{"sampleRate", kSampleRate}, {"blockSize", kBlockSize}, {"blocks", 1 << 30}, {"buffers", json::array()}};
    for (int g = 0; g < kGraphs; ++g) p["buffers"].push_back(dictionary(64, 256, 1u + static_cast<unsigned>(g)));
    return p;
}

// The eight voices as eight graphs of one parallel step (`heavy`), or all
// their units in one patch of units (`heavy` and `single`).
json heavyPatch(bool single) {
    json p = basePatch();
    if (single) {
        p["units"] = json::array();
        for (int g = 0; g < kGraphs; ++g)
            for (json u : heavyUnits(g)) {
                u["name"] = "g" + std::to_string(g) + "_" + u["name"].get<std::string>();
                if (u.contains("inputs"))
                    for (auto& in : u["inputs"])
                                if (in.is_string()) in = "g" + std::to_string(g) + "_" + in.get<std::string>();
                p["units"].push_back(u);
            }
        return p;
    }
    p["graphs"] = json::array();
    for (int g = 0; g < kGraphs; ++g) p["graphs"].push_back({{"name", "g" + std::to_string(g)}, {"units", heavyUnits(g)}});
    return p;
}

// Eight graphs of one unit that costs next to nothing: the block's time is
// the dispatch of the step.
json emptyPatch() {
    json p = {{"sampleRate", kSampleRate}, {"blockSize", kBlockSize}, {"blocks", 1 << 30}, {"graphs", json::array()}};
    for (int g = 0; g < kGraphs; ++g)
        p["graphs"].push_back({{"name", "g" + std::to_string(g)},
                               {"units", {{{"name", "k"}, {"type", "RMS"}, {"rate", "control"}, {"inputs", {0, 1}}}}}});
    return p;
}

struct Case {
    Case(std::string n, json d, int t) : name(std::move(n)), doc(std::move(d)), threads(t) {}
    std::string name;
    json doc;
    int threads;
    render::Patch patch;
    std::unique_ptr<render::Session> session;
    std::vector<double> roundMeans;  // ns per block, one per round
    double worstNs = 0;
    long long worstBlock = 0;
};

void prepare(Case& c) {
    c.patch = render::parsePatch(c.doc, ".", {});
    c.session = std::make_unique<render::Session>(c.patch);
    c.session->engine().setThreads(c.threads);
}

// Runs `blocks` blocks of the case; returns their time in ns and keeps the
// worst block.
double runBlocks(Case& c, int blocks) {
    const auto start = Clock::now();
    auto last = start;
    for (int b = 0; b < blocks; ++b) {
        c.session->runBlock(nullptr);
        const auto now = Clock::now();
        const double ns = std::chrono::duration<double, std::nano>(now - last).count();
        if (ns > c.worstNs) {
            c.worstNs = ns;
            c.worstBlock = c.session->blocksDone() - 1;
        }
        last = now;
    }
    return std::chrono::duration<double, std::nano>(last - start).count();
}

// One round of cases [first, last): each runs `blocks` blocks, in chunks of
// `chunk` taken in turn, so that the cases of a round meet the machine in
// the same state. (A worker sleeps while other cases run, so every chunk
// pays one wake-up: small against 50 heavy blocks, not against empty ones.)
void round(std::vector<Case>& cases, size_t first, size_t last, int blocks, int chunk) {
    std::vector<double> ns(cases.size(), 0.0);
    for (int done = 0; done < blocks; done += chunk)
        for (size_t i = first; i < last; ++i) ns[i] += runBlocks(cases[i], std::min(chunk, blocks - done));
    for (size_t i = first; i < last; ++i) cases[i].roundMeans.push_back(ns[i] / blocks);
}

// The heavy cases (0 to 2) in chunks of 50 blocks, the empty ones whole.
void round(std::vector<Case>& cases, int blocks) {
    round(cases, 0, 3, blocks, 50);
    round(cases, 3, cases.size(), blocks, blocks);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int intOption(int argc, char** argv, const char* name, int fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return std::max(1, std::atoi(argv[i + 1]));
    return fallback;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--write-patch") == 0) {
            json p = heavyPatch(false);
            p["blocks"] = 750;
            std::ofstream(argv[i + 1]) << p.dump(1) << "\n";
            return 0;
        }
    const int rounds = intOption(argc, argv, "--rounds", 9);
    const int blocks = intOption(argc, argv, "--blocks", 300);
    host::loadAllPlugins(UGEN_PLUGIN_DIR);

    std::vector<Case> cases;
    cases.emplace_back("heavy, one graph of all units", heavyPatch(true), 1);
    cases.emplace_back("heavy, 8 graphs, --threads 1", heavyPatch(false), 1);
    cases.emplace_back("heavy, 8 graphs, --threads 2", heavyPatch(false), 2);
    cases.emplace_back("empty, 8 graphs, --threads 1", emptyPatch(), 1);
    cases.emplace_back("empty, 8 graphs, --threads 2", emptyPatch(), 2);
    for (Case& c : cases) prepare(c);
    round(cases, blocks / 5);  // warm-up, not counted
    for (Case& c : cases) c.roundMeans.clear(), c.worstNs = 0;
    for (int r = 0; r < rounds; ++r) round(cases, blocks);

    std::printf("%d rounds of %d blocks (64 samples at 48 kHz: %.0f us a block); wall clock\n\n", rounds, blocks,
                kBlockNs / 1e3);
    std::printf("%-32s %12s %8s %12s %8s %8s\n", "case", "mean us", "budget", "worst us", "budget", "block");
    for (const Case& c : cases) {
        const double mean = median(c.roundMeans);
        std::printf("%-32s %12.1f %7.1f%% %12.1f %7.1f%% %8lld\n", c.name.c_str(), mean / 1e3, 100 * mean / kBlockNs,
                    c.worstNs / 1e3, 100 * c.worstNs / kBlockNs, c.worstBlock);
    }
    // Ratios are taken round by round (the cases of one round ran side by
    // side), then the median: steadier than a ratio of medians on a busy machine.
    std::vector<double> speedUp, split;
    for (int r = 0; r < rounds; ++r) {
        const double single = cases[0].roundMeans[r], one = cases[1].roundMeans[r], two = cases[2].roundMeans[r];
        speedUp.push_back(one / two);
        split.push_back((one - single) / single);
    }
    if (std::getenv("BENCH_GRAPHS_ROUNDS_SHOW")) for (int r = 0; r < rounds; ++r) std::printf("round %d: %.1f %.1f %.1f us\n", r, cases[0].roundMeans[r] / 1e3, cases[1].roundMeans[r] / 1e3, cases[2].roundMeans[r] / 1e3);
    std::printf("\nspeed-up with 2 threads: %.2fx (median of rounds; from %.2fx to %.2fx)\n", median(speedUp),
                *std::min_element(speedUp.begin(), speedUp.end()), *std::max_element(speedUp.begin(), speedUp.end()));
    std::printf("8 graphs against one, on one thread: %+.1f%% (median of rounds)\n", 100 * median(split));
    std::printf("dispatch of one step of 8 empty graphs: %.0f ns (1 thread), %.0f ns (2 threads)\n",
                median(cases[3].roundMeans), median(cases[4].roundMeans));
    for (Case& c : cases) c.session->finish();
    return 0;
}
