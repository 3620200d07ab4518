// Threads: two MatchingP units that share one dictionary buffer run on two
// threads while a third thread takes the buffer's lock and scribbles over the
// dictionary (restoring it before it lets go). With the lock honoured, every
// output equals the single-threaded run bit for bit. Also: independent
// engines built, loaded and run on several threads at once, and one engine
// running its graphs on worker threads. Built under ThreadSanitizer by
// `make tsan`.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "tests/support.h"
#include "catalog/unit_catalog.h"
#include "host/host.h"

namespace {

constexpr int kAtoms = 32, kLength = 128, kK = 3, kOuts = 2 + 2 * kK, kBlock = 64, kBlocks = 96;

struct Rig {
    host::Engine e{{.blockSize = kBlock}};
    int src[2], mp[2];
    Rig() {
        host::loadPlugin("sparse", UGEN_PLUGIN_DIR);
        e.addBuffer(catalog::dictionary(kAtoms, kLength));
        for (int i = 0; i < 2; ++i) {
            src[i] = e.add("noise", host::Rate::Audio, {}, 1, {{"amp", 0.5}, {"seed", 11.0 + i}});
            mp[i] = e.add("MatchingP", host::Rate::Audio, {0, host::from(src[i]), kAtoms, kK, 0.5}, kOuts);
        }
        e.construct();
    }
    // One block of one chain: its source, then its MatchingP; every output kept.
    void block(int chain, std::vector<float>& into) {
        for (int id : {src[chain], mp[chain]}) {
            UnitRecord* u = e.record(id);
            u->calcFunc(u, kBlock);
        }
        for (int k = 0; k < kOuts; ++k) into.insert(into.end(), e.output(mp[chain], k), e.output(mp[chain], k) + kBlock);
    }
};

TEST(Contention, MatchingPUnitsSharingADictionaryHonourItsLock) {
    std::vector<float> serial[2];
    {
        Rig r;
        for (int b = 0; b < kBlocks; ++b)
            for (int c = 0; c < 2; ++c) r.block(c, serial[c]);
    }
    Rig r;
    SampleBuffer& dict = r.e.buffer(0);
    ASSERT_EQ(dict.noLock, 0);
    std::vector<float> threaded[2];
    std::atomic<int> running{2};
    std::atomic<long> scribbles{0};
    // Holds the lock as the units do and leaves the dictionary as it found it.
    std::thread writer([&] {
        std::vector<float> saved(dict.data, dict.data + dict.samples);
        std::atomic_ref<uint32_t> word(dict.lockWord);
        while (running.load() > 0 || scribbles.load() == 0) {
            uint32_t expected = 0;
            if (!word.compare_exchange_weak(expected, 0x80000000u, std::memory_order_acquire, std::memory_order_relaxed))
                continue;
            for (int i = 0; i < dict.samples; ++i) dict.data[i] = 1e6f;
            std::this_thread::sleep_for(std::chrono::microseconds(50));  // a reader without the lock sees this
            std::memcpy(dict.data, saved.data(), saved.size() * sizeof(float));
            word.store(0, std::memory_order_release);
            scribbles.fetch_add(1);
            std::this_thread::yield();
        }
    });
    std::thread chains[2];
    for (int c = 0; c < 2; ++c)
        chains[c] = std::thread([&, c] {
            while (scribbles.load() == 0) std::this_thread::yield();  // the writer is at work
            for (int b = 0; b < kBlocks; ++b) r.block(c, threaded[c]);
            running.fetch_sub(1);
        });
    for (auto& t : chains) t.join();
    writer.join();
    EXPECT_GT(scribbles.load(), 0);
    EXPECT_EQ(std::atomic_ref<uint32_t>(dict.lockWord).load(), 0u);
    for (int c = 0; c < 2; ++c) {
        ASSERT_EQ(threaded[c].size(), serial[c].size());
        EXPECT_EQ(0, std::memcmp(threaded[c].data(), serial[c].data(), serial[c].size() * sizeof(float)))
            << "chain " << c << " read the dictionary while another thread held its lock";
    }
}

// Several threads load libraries, build, run and destroy their own engines at
// the same time; each result equals the one rendered alone.
TEST(Contention, EnginesOnSeveralThreadsAtOnce) {
    auto renderOne = [](int seed) {
        host::loadPlugin("power", UGEN_PLUGIN_DIR);
        host::loadPlugin("sparse", UGEN_PLUGIN_DIR);
        host::Engine e({.blockSize = 32, .poolBytes = size_t(1) << 20});
        const int n = e.add("noise", host::Rate::Audio, {}, 1, {{"amp", 1.0}, {"seed", static_cast<double>(seed)}});
        const int rms = e.add("RMS", host::Rate::Audio, {host::from(n), 10.0});
        std::vector<float> out = e.render(rms, 50);
        e.destroy();
        EXPECT_EQ(e.pool().liveBlocks(), 0u);
        return out;
    };
    std::vector<std::vector<float>> alone;
    for (int t = 0; t < 4; ++t) alone.push_back(renderOne(t + 1));
    std::vector<std::vector<float>> together(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back([&, t] { together[t] = renderOne(t + 1); });
    for (auto& t : threads) t.join();
    for (int t = 0; t < 4; ++t) EXPECT_EQ(together[t], alone[t]) << "thread " << t;
}

// One engine, six graphs in one step run by worker threads: four MatchingP
// analyses of one dictionary (its lock contended), and two text meters that
// print every block, profiled as --profile does. Samples and printed text
// equal the one-thread run.
struct ParallelRun {
    std::vector<float> samples;
    std::string printed;
};

ParallelRun runGraphs(int threads) {
    host::loadPlugin("sparse", UGEN_PLUGIN_DIR);
    host::loadPlugin("textmeter", UGEN_PLUGIN_DIR);
    host::Engine e({.blockSize = kBlock, .profile = true});
    e.addBuffer(catalog::dictionary(kAtoms, kLength));
    std::vector<int> watched;
    for (int g = 0; g < 6; ++g) {
        const int graph = g == 0 ? 0 : e.addGraph({uint32_t(2 + g), uint32_t(8 + g), uint32_t(16 + g)});
        const int src = e.add("noise", host::Rate::Audio, {}, 1, {{"amp", 0.5}, {"seed", 11.0 + g}}, {}, graph);
        if (g < 4) {
            watched.push_back(e.add("MatchingP", host::Rate::Audio, {0, host::from(src), kAtoms, kK, 0.5}, kOuts, {}, {}, graph));
        } else {
            const int tick = e.add("impulse", host::Rate::Control, {}, 1, {{"period", 2.0}}, {}, graph);
            watched.push_back(e.add("TextVU", host::Rate::Control, {host::from(tick), host::from(src), 20, 0, 1, 118}, 1, {},
                                    {}, graph));
        }
    }
    e.setSteps({{0, 1, 2, 3, 4, 5}});
    e.construct();
    e.setThreads(threads);
    ParallelRun run;
    host::capturePrints(&run.printed);
    for (int b = 0; b < kBlocks; ++b) {
        e.runBlock();
        for (int id : watched)
            for (int k = 0; k < e.numOutputs(id); ++k)
                run.samples.insert(run.samples.end(), e.output(id, k), e.output(id, k) + kBlock);
    }
    host::capturePrints(nullptr);
    e.destroy();
    return run;
}

TEST(Contention, GraphsOnWorkerThreadsMatchOneThread) {
    const ParallelRun one = runGraphs(1);
    ASSERT_FALSE(one.printed.empty()) << "the meters print";
    for (int threads : {2, 4}) {
        const ParallelRun many = runGraphs(threads);
        EXPECT_EQ(many.samples, one.samples) << threads << " threads";
        EXPECT_EQ(many.printed, one.printed) << threads << " threads";
    }
}

}  // namespace

namespace {

// Error reports belong to the thread that runs a render: those a worker
// buffers reach the thread that flushes them, with the first one's line;
// a report dropped from a full buffer still counts. Another thread's count
// stays its own.
TEST(Contention, ErrorReportsCountOnTheFlushingThread) {
    auto print = host::Registry::instance().table()->print;
    host::PrintBuffer buffer(64);
    host::takeThreadErrorReports();
    std::thread worker([&] {
        host::takeThreadErrorReports();
        host::bufferPrints(&buffer);
        print("note\n");
        print("ERROR: first %d\nsecond line\n", 1);
        print("ERROR: %s\n", std::string(100, 'x').c_str());  // does not fit: dropped, counted
        host::bufferPrints(nullptr);
        EXPECT_EQ(host::takeThreadErrorReports().count, 0);
    });
    worker.join();
    EXPECT_EQ(host::takeThreadErrorReports().count, 0) << "nothing flushed yet";
    std::string printed;
    host::capturePrints(&printed);
    print("ERROR: direct\n");
    host::flushPrints(buffer);
    host::capturePrints(nullptr);
    const host::ErrorReports reports = host::takeThreadErrorReports();
    EXPECT_EQ(reports.count, 3);
    EXPECT_EQ(reports.first, "ERROR: direct");
    EXPECT_EQ(printed, "ERROR: direct\nnote\nERROR: first 1\nsecond line\n");
    EXPECT_EQ(buffer.lost, 1);

    host::capturePrints(&printed);
    host::bufferPrints(&buffer);
    print("ERROR: buffered %s\n", "only");
    host::bufferPrints(nullptr);
    host::flushPrints(buffer);
    host::capturePrints(nullptr);
    EXPECT_EQ(host::takeThreadErrorReports().first, "ERROR: buffered only");
    EXPECT_EQ(host::takeThreadErrorReports().count, 0) << "taken, so started afresh";
}

}  // namespace
