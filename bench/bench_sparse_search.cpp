// One matching-pursuit analysis (K = 8 searches and updates over a window of
// L = 1024 samples) against A = 64 and 256 atoms, with the plain per-atom
// search and with the across-atoms search. Both give the same bits (checked
// in the test program); this measures how long one analysis takes.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "plugins/sparse/search.h"

namespace {

constexpr int kLength = 1024;
constexpr int kAtoms = 8;

template <class Search>
void analysis(benchmark::State& state) {
    const int A = static_cast<int>(state.range(0));
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> dict(static_cast<size_t>(A) * kLength), input(kLength), window(kLength), pairs(2 * kAtoms);
    for (auto& x : dict) x = u(rng);
    for (auto& x : input) x = u(rng);
    for (auto _ : state) {
        window = input;
        sparse::decompose<Search>(window.data(), dict.data(), A, kLength, kAtoms, pairs.data());
        benchmark::DoNotOptimize(pairs.data());
        benchmark::ClobberMemory();
    }
    state.counters["atoms"] = A;
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(A) * kLength * kAtoms);
}

void BM_AnalysisPlain(benchmark::State& state) { analysis<sparse::PlainSearch>(state); }
void BM_AnalysisAcross(benchmark::State& state) {
    state.SetLabel(sparse::detail::searchLevel == 2   ? "avx512"
                   : sparse::detail::searchLevel == 1 ? "avx2"
                                                      : "sse2");
    analysis<sparse::AcrossSearch>(state);
}

// One search: the best atom for a window (every inner product and the pick).
template <class Search>
void search(benchmark::State& state) {
    const int A = static_cast<int>(state.range(0));
    std::mt19937 rng(2);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> dict(static_cast<size_t>(A) * kLength), window(kLength);
    for (auto& x : dict) x = u(rng);
    for (auto& x : window) x = u(rng);
    for (auto _ : state) {
        auto best = Search::best(window.data(), dict.data(), A, kLength);
        benchmark::DoNotOptimize(best);
    }
    state.counters["atoms"] = A;
}

void BM_SearchPlain(benchmark::State& state) { search<sparse::PlainSearch>(state); }
void BM_SearchAcross(benchmark::State& state) { search<sparse::AcrossSearch>(state); }

}  // namespace

BENCHMARK(BM_SearchPlain)->Arg(64)->Arg(256)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SearchAcross)->Arg(64)->Arg(256)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_AnalysisPlain)->Arg(64)->Arg(256)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AnalysisAcross)->Arg(64)->Arg(256)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
