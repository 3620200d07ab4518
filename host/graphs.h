// The worker threads that run the graphs of one step at the same time.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "host/host.h"

namespace host {

// Bytes each graph keeps for what its units print during a block.
constexpr size_t kGraphPrintBytes = size_t(16) << 10;

// Hands the graphs of a step to the workers and the calling thread through
// one atomic ticket (generation, step, next graph): whoever advances it runs
// that graph. Steps never change while the runner lives, so a ticket names
// its graphs without any other shared state. Idle workers spin briefly with
// the pause instruction, then sleep on a futex until the next step.
class StepRunner {
public:
    StepRunner(Engine& engine, int workers);
    ~StepRunner();  // wakes and joins the workers
    StepRunner(const StepRunner&) = delete;
    StepRunner& operator=(const StepRunner&) = delete;

    // Runs every graph of step `step` and returns once all have finished.
    void runStep(int step);
    int threads() const { return static_cast<int>(workers_.size()) + 1; }
    // The workers' system threads (a real-time host raises their priority).
    std::vector<std::thread::native_handle_type> workerHandles();

private:
    bool claim(int& graph);
    bool claimable() const;
    void run(int graph);
    void workerLoop();
    void idle();

    Engine& engine_;
    std::vector<std::thread> workers_;
    alignas(64) std::atomic<uint64_t> ticket_{0};
    alignas(64) std::atomic<int> done_{0};
    alignas(64) std::atomic<uint32_t> wake_{0};
    std::atomic<int> sleepers_{0};
    std::atomic<uint64_t> floatMode_{0};  // the calling thread's, copied to each worker
    std::atomic<bool> stop_{false};
};

}  // namespace host
