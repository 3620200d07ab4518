// Cost of every unit type (one entry per rate variant with its own hot loop)
// through its real plug-in and the host library, at 48 kHz and blocks of 64,
// in steady state. Reports ns per sample and how many instances one core
// runs in real time; writes JSON next to the binary.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/host.h"
#include "tests/unit_catalog.h"

namespace {

constexpr double kSampleRate = 48000;
constexpr int kBlock = 64;
constexpr double kBudgetNs = 1e9 / kSampleRate;  // one sample period

// Runs the unit's calc function alone, block after block; its inputs hold
// the blocks their producers wrote during warm-up.
void unitBenchmark(benchmark::State& state, catalog::Entry entry) {
    host::loadPlugin(entry.library, UGEN_PLUGIN_DIR);
    host::Engine e({.sampleRate = kSampleRate, .blockSize = kBlock});
    const int id = catalog::build(e, entry);
    e.run(8);
    UnitRecord* u = e.record(id);
    const bool demand = entry.rate == host::Rate::Demand;
    const int n = entry.rate == host::Rate::Audio ? kBlock : 1;
    const int samplesPerCall = demand ? 1 : kBlock;
    int index = 1;
    for (auto _ : state) {
        if (demand) {
            u->calcFunc(u, index);
            index = index == kBlock ? 1 : index + 1;
        } else {
            u->calcFunc(u, n);
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * samplesPerCall);
    state.counters["ns_per_sample"] =
        benchmark::Counter(static_cast<double>(state.iterations() * samplesPerCall),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetLabel(demand ? "per demand" : entry.rate == host::Rate::Audio ? "audio" : "control, per block sample");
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

// Collects the figures for the closing table.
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
            if (r.run_type != Run::RT_Iteration && r.aggregate_name != "median") continue;
            auto it = r.counters.find("ns_per_sample");
            if (it == r.counters.end()) it = r.counters.find("ns_per_block");
            if (it == r.counters.end()) continue;
            const double value = it->second.value * 1e9;
            rows.push_back({r.benchmark_name(), value});
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    const std::string out = std::string("--benchmark_out=") + UGEN_BINARY_DIR + "/bench/results.json";
    bool hasOut = false;
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]).rfind("--benchmark_out=", 0) == 0) hasOut = true;
    std::string outArg = out, fmtArg = "--benchmark_out_format=json";
    if (!hasOut) {
        args.push_back(outArg.data());
        args.push_back(fmtArg.data());
    }
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());

    benchmark::RegisterBenchmark("host/null_unit_block", hostOverhead);
    for (const catalog::Entry& entry : catalog::all()) {
        const std::string path = std::string(UGEN_PLUGIN_DIR) + "/" + entry.library + ".so";
        if (!std::filesystem::exists(path)) continue;
        benchmark::RegisterBenchmark(("unit/" + catalog::label(entry)).c_str(), unitBenchmark, entry);
    }
    TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\n%-44s %14s %20s\n", "unit (variant)", "ns/sample", "instances per core");
    for (const auto& r : reporter.rows) {
        if (r.name.rfind("host/", 0) == 0) {
            std::printf("%-44s %14.2f %20s\n", "host overhead per block (null unit)", r.nsPerSample, "ns per block");
            continue;
        }
        std::string name = r.name.substr(5);
        std::printf("%-44s %14.3f %20.0f\n", name.c_str(), r.nsPerSample, kBudgetNs / r.nsPerSample);
    }
    benchmark::Shutdown();
    return 0;
}
