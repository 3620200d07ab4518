// Cost of every unit type (one entry per rate variant with its own hot loop)
// through its real plug-in and the host library, at 48 kHz and blocks of 64,
// in steady state. Reports ns per sample and how many instances one core
// runs in real time; writes JSON next to the binary.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/host.h"
#include "catalog/unit_catalog.h"

namespace {

constexpr double kSampleRate = 48000;
constexpr int kBlock = 64;
constexpr double kBudgetNs = 1e9 / kSampleRate;  // one sample period

// One second of uniform noise in [-amp, amp) (48000 samples, 750 blocks),
// from a fixed seed, so that branchy code sees fresh input every block.
std::vector<float> noiseTable(double amp, uint64_t seed) {
    std::vector<float> v(static_cast<size_t>(kSampleRate));
    uint64_t s = seed;
    for (float& x : v) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        const double u = static_cast<double>(s >> 11) / 9007199254740992.0;  // [0, 1)
        x = static_cast<float>((2.0 * u - 1.0) * amp);
    }
    return v;
}

// Runs the unit's calc function alone, block after block. Inputs fed by noise
// read successive blocks of a one-second table (the producer's own cost is
// left out); the other inputs hold the blocks their producers wrote during
// warm-up.
void unitBenchmark(benchmark::State& state, catalog::Entry entry) {
    host::loadPlugin(entry.library, UGEN_PLUGIN_DIR);
    host::Engine e({.sampleRate = kSampleRate, .blockSize = kBlock});
    const int id = catalog::build(e, entry);
    e.run(8);
    UnitRecord* u = e.record(id);
    const bool demand = entry.rate == host::Rate::Demand;
    const bool audio = entry.rate == host::Rate::Audio;
    const int n = audio ? kBlock : 1;
    const int samplesPerCall = demand ? 1 : kBlock;

    struct Fed {
        int input;
        std::vector<float> table;
        float* original;
    };
    std::vector<Fed> fed;
    if (audio) {
        for (size_t i = 0; i < entry.inputs.size(); ++i)
            if (entry.inputs[i].kind == catalog::Source::Noise)
                fed.push_back({static_cast<int>(i), noiseTable(entry.inputs[i].a, 0x5eed0000u + i), u->inBuf[i]});
    }
    const size_t blocks = static_cast<size_t>(kSampleRate) / kBlock;
    size_t block = 0;
    int index = 1;
    for (auto _ : state) {
        if (demand) {
            u->calcFunc(u, index);
            index = index == kBlock ? 1 : index + 1;
        } else {
            for (Fed& f : fed) u->inBuf[f.input] = f.table.data() + block * kBlock;
            block = block + 1 == blocks ? 0 : block + 1;
            u->calcFunc(u, n);
        }
        benchmark::ClobberMemory();
    }
    for (Fed& f : fed) u->inBuf[f.input] = f.original;
    state.SetItemsProcessed(state.iterations() * samplesPerCall);
    state.counters["ns_per_sample"] =
        benchmark::Counter(static_cast<double>(state.iterations() * samplesPerCall),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetLabel(demand ? "per demand" : audio ? "audio" : "control, per block sample");
}

// Host overhead: one block of a graph holding one unit whose calc does nothing.
void nullCalc(UnitRecord*, int32_t) {}
void nullCtor(UnitRecord* u) { u->calcFunc = nullCalc; }

void hostOverhead(benchmark::State& state) {
    host::UnitTypeInfo t;
    t.name = "null";
    t.recordSize = sizeof(UnitRecord);
    t.ctor = nullCtor;
    host::Registry::instance().addBuiltin(t);
    host::Engine e({.sampleRate = kSampleRate, .blockSize = kBlock});
    e.add("null", host::Rate::Audio, {0.0f});
    e.construct();
    for (auto _ : state) e.runBlock();
    state.SetItemsProcessed(state.iterations() * kBlock);
    state.counters["ns_per_block"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Collects the figures for the closing table: one row per benchmark, the
// median when it runs repeated, the single run otherwise.
class TableReporter : public benchmark::ConsoleReporter {
public:
    struct Row {
        std::string name;
        double nsPerSample;
    };
    std::vector<Row> rows;
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            const bool single = r.run_type == Run::RT_Iteration && r.repetitions <= 1;
            const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            if (!single && !median) continue;
            auto it = r.counters.find("ns_per_sample");
            if (it == r.counters.end()) it = r.counters.find("ns_per_block");
            if (it == r.counters.end()) continue;
            rows.push_back({r.run_name.function_name, it->second.value * 1e9});
        }
    }
};

}  // namespace

// Extra options: --cpu_time (see below); --tsv=FILE also writes "name<TAB>ns" lines (ns per sample for
// units, ns per block for the host overhead) for scripts/bench.sh.
int main(int argc, char** argv) {
    std::vector<char*> args;
    std::string tsvPath;
    bool hasOut = false, cpuTime = false;
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--tsv=", 0) == 0) {
            tsvPath = a.substr(6);
            continue;
        }
        if (a == "--cpu_time") {
            cpuTime = true;
            continue;
        }
        if (a.rfind("--benchmark_out=", 0) == 0) hasOut = true;
        args.push_back(argv[i]);
    }
    std::string outArg = std::string("--benchmark_out=") + UGEN_BINARY_DIR + "/bench/results.json";
    std::string fmtArg = "--benchmark_out_format=json";
    if (!hasOut) {
        args.push_back(outArg.data());
        args.push_back(fmtArg.data());
    }
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());

    // Wall-clock time, as the peer kit measures (--cpu_time: the process's
    // CPU time instead, steadier while other programs compete for the cores).
    auto clock = [cpuTime](benchmark::internal::Benchmark* b) { return cpuTime ? b : b->UseRealTime(); };
    clock(benchmark::RegisterBenchmark("host/null_unit_block", hostOverhead));
    for (const catalog::Entry& entry : catalog::all()) {
        const std::string path = std::string(UGEN_PLUGIN_DIR) + "/" + entry.library + ".so";
        if (!std::filesystem::exists(path)) continue;
        clock(benchmark::RegisterBenchmark(("unit/" + catalog::label(entry)).c_str(), unitBenchmark, entry));
    }
    TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    FILE* tsv = tsvPath.empty() ? nullptr : std::fopen(tsvPath.c_str(), "w");
    std::printf("\n%-44s %14s %20s\n", "unit (variant)", "ns/sample", "instances per core");
    for (const auto& r : reporter.rows) {
        if (tsv) std::fprintf(tsv, "%s\t%.4f\n", r.name.c_str(), r.nsPerSample);
        if (r.name.rfind("host/", 0) == 0) {
            std::printf("%-44s %14.2f %20s\n", "host overhead per block (null unit)", r.nsPerSample, "ns per block");
            continue;
        }
        const std::string name = r.name.substr(5);
        std::printf("%-44s %14.3f %20.0f\n", name.c_str(), r.nsPerSample, kBudgetNs / r.nsPerSample);
    }
    if (tsv) std::fclose(tsv);
    benchmark::Shutdown();
    return 0;
}
