// Running the steps of a block: serially on the calling thread, or with the
// graphs of each step shared between the calling thread and worker threads.
#include "host/graphs.h"
#include "frame/frame.h"
#include "host/float_mode.h"

#include <algorithm>
#include <chrono>
#include <thread>


namespace host {
namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Spins before a waiting thread sleeps (a worker) or yields (the caller):
// long enough to cover the gap between two steps of a block.
constexpr int kSpins = 4000;

constexpr uint64_t ticketOf(uint64_t generation, int step) {
    return generation << 32 | static_cast<uint64_t>(step) << 16;
}
int stepOf(uint64_t t) { return static_cast<int>(t >> 16 & 0xffff); }
int nextOf(uint64_t t) { return static_cast<int>(t & 0xffff); }

}  // namespace

// ---- the runner ------------------------------------------------------------------

StepRunner::StepRunner(Engine& engine, int workers)
    : engine_(engine) {
    // Ticket 0 names step 0 as fully taken: no worker claims before runStep.
    ticket_.store(ticketOf(0, 0) | 0xffff);
    floatMode_.store(floatMode());
    workers_.reserve(static_cast<size_t>(workers));
    for (int w = 0; w < workers; ++w) workers_.emplace_back([this] { workerLoop(); });
}

StepRunner::~StepRunner() {
    stop_.store(true);
    wake_.fetch_add(1);
    wake_.notify_all();
    for (auto& t : workers_) t.join();
}

std::vector<std::thread::native_handle_type> StepRunner::workerHandles() {
    std::vector<std::thread::native_handle_type> handles;
    for (auto& t : workers_) handles.push_back(t.native_handle());
    return handles;
}

bool StepRunner::claimable() const {
    const uint64_t t = ticket_.load(std::memory_order_acquire);
    const auto& steps = engine_.steps_;
    const int step = stepOf(t);
    return step < static_cast<int>(steps.size()) && nextOf(t) < static_cast<int>(steps[static_cast<size_t>(step)].size());
}

// Takes the next graph of the current step, if one is left.
bool StepRunner::claim(int& graph) {
    const auto& steps = engine_.steps_;
    uint64_t t = ticket_.load(std::memory_order_acquire);
    for (;;) {
        const int step = stepOf(t), next = nextOf(t);
        if (step >= static_cast<int>(steps.size()) || next >= static_cast<int>(steps[static_cast<size_t>(step)].size()))
            return false;
        if (ticket_.compare_exchange_weak(t, t + 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
            graph = steps[static_cast<size_t>(step)][static_cast<size_t>(next)];
            return true;
        }
    }
}

// Runs one graph with its prints kept in the graph's own buffer.
void StepRunner::run(int graph) {
    Engine::GraphState& g = *engine_.graphs_[static_cast<size_t>(graph)];
    setFloatMode(floatMode_.load(std::memory_order_relaxed));
    bufferPrints(&g.prints);
    engine_.runGraphTimed(graph);
    bufferPrints(nullptr);
    done_.fetch_add(1, std::memory_order_acq_rel);
}

void StepRunner::runStep(int step) {
    const int count = static_cast<int>(engine_.steps_[static_cast<size_t>(step)].size());
    floatMode_.store(floatMode(), std::memory_order_relaxed);
    done_.store(0, std::memory_order_relaxed);
    const uint64_t generation = (ticket_.load(std::memory_order_relaxed) >> 32) + 1;
    ticket_.store(ticketOf(generation, step), std::memory_order_seq_cst);
    wake_.fetch_add(1, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) > 0) wake_.notify_all();
    int graph;
    while (claim(graph)) run(graph);
    for (int spins = 0; done_.load(std::memory_order_acquire) < count; ++spins) {
        if (spins < kSpins)
            frame::spinPause();
        else
            std::this_thread::yield();
    }
}

// A worker between steps: spins a little, then sleeps until the caller
// publishes the next step (or the runner stops).
void StepRunner::idle() {
    for (int spins = 0; spins < kSpins; ++spins) {
        if (claimable() || stop_.load(std::memory_order_relaxed)) return;
        frame::spinPause();
    }
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    const uint32_t seen = wake_.load(std::memory_order_seq_cst);
    if (!claimable() && !stop_.load(std::memory_order_seq_cst)) wake_.wait(seen, std::memory_order_seq_cst);
    sleepers_.fetch_sub(1, std::memory_order_seq_cst);
}

void StepRunner::workerLoop() {
    for (;;) {
        int graph;
        if (claim(graph)) {
            run(graph);
            continue;
        }
        if (stop_.load(std::memory_order_acquire)) return;
        idle();
    }
}

// ---- the engine's side -------------------------------------------------------------

void Engine::setThreads(int threads) {
    if (!constructed_) construct();
    stopThreads();
    size_t widest = 0;
    for (const auto& s : steps_) widest = std::max(widest, s.size());
    const int workers = std::min(threads, static_cast<int>(widest)) - 1;
    if (workers > 0 && !destroyed_) runner_ = std::make_unique<StepRunner>(*this, workers);
}

int Engine::threads() const { return runner_ ? runner_->threads() : 1; }

std::vector<std::thread::native_handle_type> Engine::workerHandles() {
    return runner_ ? runner_->workerHandles() : std::vector<std::thread::native_handle_type>{};
}

std::string Engine::printsLostWarning() const {
    const long lost = printsLost();
    if (lost == 0) return {};
    return std::to_string(lost) + " unit message" + (lost == 1 ? "" : "s") + " did not fit a graph's print buffer (" +
           std::to_string(kGraphPrintBytes) + " bytes a block) and " + (lost == 1 ? "was" : "were") + " dropped";
}

void Engine::stopThreads() { runner_.reset(); }

long Engine::printsLost() const {
    long lost = 0;
    for (const auto& g : graphs_) lost += g->prints.lost;
    return lost;
}

// Runs a graph; with profiling, keeps its time for the step's figures.
void Engine::runGraphTimed(int graph) {
    if (!options_.profile) return runGraph(graph);
    const auto t0 = Clock::now();
    runGraph(graph);
    graphs_[static_cast<size_t>(graph)]->lastSeconds = since(t0);
}

// Adds a finished step's figures: its wall time, each graph's time, the
// slowest graph (the critical path) and their sum.
void Engine::addStepProfile(size_t step, double wallSeconds) {
    StepProfile& p = stepProfiles_[step];
    p.wall += wallSeconds;
    double critical = 0;
    for (int g : steps_[step]) {
        GraphState& gs = *graphs_[static_cast<size_t>(g)];
        gs.profile.seconds += gs.lastSeconds;
        critical = std::max(critical, gs.lastSeconds);
        p.sum += gs.lastSeconds;
    }
    p.critical += critical;
}

// One thread, step by step. With several graphs their prints still wait for
// the end of the step, so the output is the same for any number of threads.
void Engine::runStepsSerially() {
    const bool capture = graphs_.size() > 1;
    for (size_t s = 0; s < steps_.size(); ++s) {
        const auto start = options_.profile ? Clock::now() : Clock::time_point{};
        for (int g : steps_[s]) {
            if (capture) bufferPrints(&graphs_[static_cast<size_t>(g)]->prints);
            runGraphTimed(g);
        }
        if (capture) bufferPrints(nullptr);
        if (options_.profile) addStepProfile(s, since(start));
        if (capture)
            for (int g : steps_[s]) flushPrints(graphs_[static_cast<size_t>(g)]->prints);
    }
}

void Engine::runStepsInParallel() {
    for (size_t s = 0; s < steps_.size(); ++s) {
        const auto start = options_.profile ? Clock::now() : Clock::time_point{};
        runner_->runStep(static_cast<int>(s));
        if (options_.profile) addStepProfile(s, since(start));
        for (int g : steps_[s]) flushPrints(graphs_[static_cast<size_t>(g)]->prints);
    }
}

}  // namespace host
