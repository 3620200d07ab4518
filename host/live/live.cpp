// Live mode: opens the JACK client, builds the patch at JACK's rate, runs it
// in the process callback until its length, a signal or JACK ends the run,
// then finishes the patch outside the callback and writes the files.
#include "host/live/live.h"

#include <jack/jack.h>
#include <jack/thread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "host/live/jack_client.h"
#include "host/live/print_ring.h"
#include "host/live/processor.h"
#include "host/live/recorder.h"
#include "host/live/session_stepper.h"
#include "host/render/duration.h"
#include "host/render/live_patch.h"
#include "host/render/outputs.h"
#include "host/render/session.h"

namespace live {
namespace {

// Process exit codes: success, a failed run, and bad input or options.
constexpr int kExitOk = 0, kExitFailed = 1, kExitUsage = 2;

void say(const std::string& message) { std::fprintf(stderr, "%s\n", message.c_str()); }

std::string fmt(double v) {
    char b[48];
    std::snprintf(b, sizeof b, "%.6g", v);
    return b;
}

// SIGINT, SIGTERM and SIGHUP end the run (the renderer's handlers record
// them; a second one ends the process).
int signalExit(int sig) { return 128 + sig; }

// Monotonic clock in seconds, used to time each callback.
double now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// ---- what the callback reads and what it leaves for the summary

struct Callback {
    Processor* processor = nullptr;
    double rate = 48000;
    // A port number that no unit reads has no port, so its slot stays null and the callback hands
    // null to the processor.
    std::vector<jack_port_t*> inPorts;   // by input port number - 1; null where no unit reads
    std::vector<jack_port_t*> outPorts;  // by record
    // Buffer pointers refreshed at every callback. registerPorts sizes them once, so the callback
    // never allocates.
    std::vector<const float*> in;
    std::vector<float*> out;
    // Written by the callback only, read once it can no longer run.
    long callbacks = 0;
    // loadSum and loadWorst are fractions of the period; worstSeconds is wall time.
    double loadSum = 0, loadWorst = 0, worstSeconds = 0;
    // Set from JACK's callbacks and read by the main thread's wait loop or summary.
    std::atomic<long> xruns{0};
    std::atomic<bool> serverGone{false};
    // Filled before serverGone is set, and read only after the run ends.
    char goneReason[256] = {};
};

// JACK's port buffers are fetched anew at every cycle, as JACK requires, and then handed to the
// processor.
int onProcess(jack_nframes_t frames, void* arg) {
    Callback& c = *static_cast<Callback*>(arg);
    const double start = now();
    for (size_t k = 0; k < c.inPorts.size(); ++k)
        c.in[k] = c.inPorts[k] ? static_cast<const float*>(jack_port_get_buffer(c.inPorts[k], frames)) : nullptr;
    for (size_t r = 0; r < c.outPorts.size(); ++r)
        c.out[r] = static_cast<float*>(jack_port_get_buffer(c.outPorts[r], frames));
    c.processor->process(static_cast<int>(frames), c.in.data(), c.out.data());
    const double took = now() - start;
    // Load is time spent over the period's length. 256 frames at 48000 Hz last about 5.33 ms, so a
    // 1.33 ms callback gives 0.25.
    const double load = took * c.rate / static_cast<double>(frames);
    ++c.callbacks;
    c.loadSum += load;
    if (load > c.loadWorst) c.loadWorst = load;
    if (took > c.worstSeconds) c.worstSeconds = took;
    // Returning 0 keeps JACK calling the client.
    return 0;
}

int onXrun(void* arg) {
    static_cast<Callback*>(arg)->xruns.fetch_add(1);
    return 0;
}

void onShutdown(jack_status_t, const char* reason, void* arg) {
    Callback& c = *static_cast<Callback*>(arg);
    // Copies the reason, truncated to the buffer, before raising the flag the main thread polls.
    std::snprintf(c.goneReason, sizeof c.goneReason, "%s", reason ? reason : "");
    c.serverGone.store(true);
}

// The audio thread computes with the same floating-point settings as the
// renderer's own thread.
void onThreadInit(void*) {}

// ---- the steps of a live run


// Serves recorded frames (interleaved) block by block, the last one padded
// with silence.
class FramePlayer : public BlockStepper {
public:
    // total_ is the whole frame count: a trailing partial frame is dropped, and zero channels give
    // no frames.
    FramePlayer(const std::vector<float>& frames, size_t channels, int blockSize)
        : frames_(frames), channels_(channels), block_(blockSize),
          total_(channels ? static_cast<long long>(frames.size() / channels) : 0) {}
    bool more() const override { return at_ < total_; }
    // Each step fills block_ samples per channel and advances at_ even past the end, padding with
    // zeros.
    void step(float* const* out) override {
        for (int i = 0; i < block_; ++i, ++at_)
            for (size_t c = 0; c < channels_; ++c)
                out[c][i] = at_ < total_ ? frames_[static_cast<size_t>(at_) * channels_ + c] : 0.0f;
    }
    // Capped at total_. With 1000 frames in blocks of 256, four steps run, at_ reaches 1024, and
    // played() reports 1000.
    long long played() const { return std::min(at_, total_); }

private:
    const std::vector<float>& frames_;
    size_t channels_;
    int block_;
    long long total_, at_ = 0;
};

// JACK's rate replaces the patch's; the length follows --duration, the
// patch's blocks, or runs until a signal.
void adoptServerTiming(render::Patch& patch, const Options& opt, double rate) {
    // A small tolerance keeps rounding differences from causing a warning.
    if (std::fabs(patch.options.sampleRate - rate) > 1e-9)
        say("warning: JACK runs at " + fmt(rate) + " Hz; the patch's " + fmt(patch.options.sampleRate) +
            " Hz is replaced");
    patch.options.sampleRate = rate;
    patch.options.profile = false;  // the offline profiler's report is not given live
    // When neither --duration nor a length is given, the patch's own block count stands.
    if (opt.duration)
        patch.blocks = render::blocksForDuration(*opt.duration, rate, patch.options.blockSize);
    else if (!opt.lengthGiven)
        patch.blocks = render::kMaxBlocks;
}

void registerPorts(JackClient& client, Callback& cb, const std::vector<std::string>& labels,
                   const std::vector<int>& inputs) {
    for (const auto& l : labels) cb.outPorts.push_back(client.addPort(portNameFor(l), false));
    // Sized by the last input port number so that port p sits at index p - 1. Inputs {1, 3} give
    // three slots, with slot 1 null.
    cb.inPorts.assign(inputs.empty() ? 0 : static_cast<size_t>(inputs.back()), nullptr);
    for (int p : inputs) cb.inPorts[static_cast<size_t>(p - 1)] = client.addPort("in_" + std::to_string(p), true);
    // Sized here, outside the callback, so the callback only overwrites entries.
    cb.in.assign(cb.inPorts.size(), nullptr);
    cb.out.assign(cb.outPorts.size(), nullptr);
}

// Recorded outputs to the playback ports in order; input port n from
// capture port n. A connection that fails is a warning.
void connectPorts(JackClient& client, const Callback& cb) {
    const auto playback = client.physicalPorts(true), capture = client.physicalPorts(false);
    std::string why;
    // Outputs beyond the number of playback ports are left unconnected without a warning.
    for (size_t r = 0; r < cb.outPorts.size() && r < playback.size(); ++r)
        if (!client.connect(JackClient::fullName(cb.outPorts[r]), playback[r], why))
            say("warning: cannot connect to " + playback[r] + ": " + why);
    for (size_t k = 0; k < cb.inPorts.size(); ++k) {
        if (!cb.inPorts[k]) continue;
        if (k >= capture.size()) {
            say("warning: no capture port " + std::to_string(k + 1) + " to connect to " +
                JackClient::fullName(cb.inPorts[k]));
            continue;
        }
        if (!client.connect(capture[k], JackClient::fullName(cb.inPorts[k]), why))
            say("warning: cannot connect from " + capture[k] + ": " + why);
    }
}

enum class Ending { Done, Signal, ServerGone };

// A signal exits with 128 plus its number, so SIGINT (2) gives 130. A lost server gives kExitJack.
int exitFor(Ending e) {
    if (e == Ending::Signal) return signalExit(render::stopSignal());
    if (e == Ending::ServerGone) return kExitJack;
    return kExitOk;
}

// Polls every 5 ms. A signal is checked first, then the loss of the server, then the processor
// finishing.
Ending waitForEnd(const Processor& p, const Callback& cb) {
    for (;;) {
        if (render::stopSignal()) return Ending::Signal;
        if (cb.serverGone.load()) return Ending::ServerGone;
        if (p.done()) return Ending::Done;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Activates the client, connects it unless asked not to, waits for the end
// of the run and stops the callback.
Ending runClient(JackClient& client, Callback& cb, bool connect) {
    // Callbacks are set before activation, and ports are connected after it.
    client.setCallbacks({onProcess, onXrun, onShutdown, onThreadInit, &cb});
    client.activate();
    if (connect) connectPorts(client, cb);
    const Ending ending = waitForEnd(*cb.processor, cb);
    // After deactivate the callback can no longer run, so cb's plain counters may be read.
    client.deactivate();
    return ending;
}

void sayServerGone(const Callback& cb) {
    say("live: JACK stopped the client" + std::string(cb.goneReason[0] ? ": " : "") + cb.goneReason +
        "; the run ends here");
}

void printLiveFigures(const Callback& cb, int period) {
    // The mean load divides by the callback count and shows 0 when no callback ran.
    std::fprintf(stderr, "live: period %d, %ld callbacks, %ld xruns, DSP load mean %s%% worst %s%%, worst callback %s ms\n",
                 period, cb.callbacks, cb.xruns.load(), fmt(cb.callbacks ? cb.loadSum / cb.callbacks * 100 : 0).c_str(),
                 fmt(cb.loadWorst * 100).c_str(), fmt(cb.worstSeconds * 1e3).c_str());
}

// The client the options name, or null after saying JACK's reason.
std::unique_ptr<JackClient> openClient(const Options& opt, const char* mode) {
    try {
        return std::make_unique<JackClient>(opt.clientName, opt.server);
    } catch (const JackError& e) {
        say(std::string(mode) + ": " + e.what());
        return nullptr;
    }
}

// The worker threads run graphs for the callback: they take its real-time
// priority where JACK runs in real time and the system allows it.
void raiseWorkers(JackClient& client, host::Engine& engine) {
    // Does nothing when there are no worker threads.
    const auto workers = engine.workerHandles();
    if (workers.empty()) return;
    const std::string count = std::to_string(workers.size()) + " worker thread" + (workers.size() == 1 ? "" : "s");
    // A negative priority means JACK runs without real-time scheduling.
    const int priority = jack_client_real_time_priority(client.raw());
    if (priority < 0) {
        say("warning: JACK does not run in real time: the " + count + " run at normal priority");
        return;
    }
    for (auto handle : workers)
        if (const int e = jack_acquire_real_time_scheduling(handle, priority); e != 0) {
            say("warning: the " + count + " run at normal priority: real-time scheduling refused (" +
                std::strerror(e) + ")");
            return;
        }
}

void printSummary(const render::Patch& patch, const Recorder& rec, const Processor& p, const Callback& cb,
                  const std::vector<std::string>& labels, const PrintRing& prints, int period) {
    const int block = patch.options.blockSize;
    std::fprintf(stderr, "played %ld blocks of %d samples at %s Hz (%s s of signal)\n", p.blocksRun(), block,
                 fmt(patch.options.sampleRate).c_str(),
                 fmt(static_cast<double>(p.blocksRun()) * block / patch.options.sampleRate).c_str());
    printLiveFigures(cb, period);
    if (prints.dropped() || prints.truncated())
        std::fprintf(stderr, "live: %ld unit messages dropped (the print queue was full), %ld cut to %zu bytes\n",
                     prints.dropped(), prints.truncated(), PrintRing::kMaxMessage - 1);
    // Labels are padded to the longest one so the columns line up.
    size_t width = 0;
    for (const auto& l : labels) width = std::max(width, l.size());
    for (size_t r = 0; r < labels.size(); ++r) {
        const render::Stats& s = rec.stats()[r];
        // Min and max are shown only when at least one sample was not NaN.
        const bool any = s.seen > s.nan;
        std::fprintf(stderr, "  %-*s  min %-12s  max %-12s  rms %-12s  nan %lld  inf %lld\n", static_cast<int>(width),
                     labels[r].c_str(), any ? fmt(s.min).c_str() : "-", any ? fmt(s.max).c_str() : "-",
                     fmt(s.rms()).c_str(), s.nan, s.inf);
    }
}

}  // namespace

int runLive(render::Patch& patch, const Options& opt) {
    std::vector<std::string> labels;
    for (const auto& r : patch.records) labels.push_back(r.label);
    // sampleRate and blocks start at 0 here and are filled in step 3, once JACK's rate and the
    // length are known.
    RecorderSetup setup{labels, opt.outputs, opt.plot, opt.plotOptions, patch.options.blockSize, 0, 0, opt.perBlock,
                        opt.withInitial};
    // Each record's unit becomes its plot group.
    for (const auto& r : patch.records) setup.plotOptions.groups.push_back(r.unit);
    std::vector<int> inputs;
    try {
        Recorder::check(setup);
        // A failure here ends the run before JACK is opened.
        inputs = render::inputPorts(patch);
    } catch (const std::exception& e) {
        say(e.what());
        return kExitUsage;
    }

    // 1. The server, its rate and period.
    std::unique_ptr<JackClient> client = openClient(opt, "live");
    if (!client) return kExitJack;
    const int period = client->period();
    adoptServerTiming(patch, opt, client->sampleRate());
    // For example, a period of 256 with a block of 48 warns, since 256 is not a multiple of 48.
    if (period % patch.options.blockSize != 0)
        say("warning: JACK's period (" + std::to_string(period) + ") is not a multiple of the block size (" +
            std::to_string(patch.options.blockSize) + "): a one-block FIFO adds " +
            std::to_string(patch.options.blockSize) + " samples of latency");

    // 2. The patch, constructed here, outside the callback.
    std::unique_ptr<render::Session> session;
    try {
        std::unique_ptr<host::Engine> built = render::buildEngine(patch);
        // Patch warnings are printed only after a successful build.
        for (const auto& w : patch.warnings) say("warning: " + w);
        session = std::make_unique<render::Session>(patch, std::move(built));
    } catch (const render::PatchError& e) {
        say(e.what());
        return kExitUsage;
    }

    // 3. Files, rings and threads.
    setup.sampleRate = patch.options.sampleRate;
    setup.blocks = patch.blocks;
    std::unique_ptr<Recorder> recorder;
    try {
        recorder = std::make_unique<Recorder>(setup);
    } catch (const std::exception& e) {
        say(e.what());
        return kExitUsage;
    }
    // When initial values are requested, the session's values before the first block go to the
    // recorder.
    if (opt.withInitial) {
        std::vector<float> initial(labels.size());
        session->initialValues(initial.data());
        recorder->initialValues(initial.data());
    }
    session->engine().setThreads(opt.threads);
    const int threads = session->engine().threads();  // the workers are gone once the session finishes
    // The workers exist only after setThreads, so their priority is raised afterwards.
    raiseWorkers(*client, session->engine());
    SessionStepper stepper(*session);
    // The input channel count is the last input port number, matching the slots registerPorts
    // creates.
    Processor processor(stepper, Layout{patch.options.blockSize, period, labels.size(), inputs.empty() ? 0 : inputs.back()},
                        &recorder->ring());
    Callback cb;
    cb.processor = &processor;
    cb.rate = patch.options.sampleRate;
    PrintRing prints;

    // 4. Run.
    Ending ending;
    try {
        registerPorts(*client, cb, labels, inputs);
        // stdout is flushed before the print ring takes it over, so earlier output comes first.
        std::fflush(stdout);
        prints.start(stdout);
        prints.hook();
        recorder->start();
        ending = runClient(*client, cb, opt.connect);
    } catch (const JackError& e) {
        // The hook is undone on this failure path as it is after a normal run.
        prints.unhook();
        say(std::string("live: ") + e.what());
        return kExitJack;
    }

    // 5. The callback has stopped; finish outside it: queued messages first,
    // then the late commands and the destructors, then the files.
    prints.unhook();
    prints.stop();
    recorder->stop();
    session->finish();
    std::fflush(stdout);
    if (ending == Ending::ServerGone) sayServerGone(cb);
    // Lost blocks leave the recording incomplete, so no files are written and the run fails.
    if (processor.recordOverflows() > 0) {
        say("live: the recording fell behind and lost " + std::to_string(processor.recordOverflows()) +
            " blocks; no files written");
        return kExitFailed;
    }
    std::string error;
    if (!recorder->finish(error)) {
        say(error);
        return kExitFailed;
    }
    printSummary(patch, *recorder, processor, cb, labels, prints, period);
    if (threads > 1) std::fprintf(stderr, "the graphs of each step ran on %d threads\n", threads);
    if (const std::string lost = session->engine().printsLostWarning(); !lost.empty()) say("warning: " + lost);
    // Unit error reports fail only a run that ended normally; a signal or a lost server keeps its
    // own exit code.
    if (ending == Ending::Done && host::unitErrorReports() > 0) {
        say(std::to_string(host::unitErrorReports()) +
            " error reports from units (on standard output): a file a unit writes may be incomplete");
        return kExitFailed;
    }
    return exitFor(ending);
}

// Plays rendered frames with no input ports and no recorder, at whatever rate the server runs.
int play(const std::vector<float>& frames, const std::vector<std::string>& labels, double sampleRate, int blockSize,
         const Options& opt) {
    std::unique_ptr<JackClient> client = openClient(opt, "play");
    if (!client) return kExitJack;
    const double rate = client->sampleRate();
    if (std::fabs(rate - sampleRate) > 1e-9)
        say("warning: JACK runs at " + fmt(rate) + " Hz; the render was made at " + fmt(sampleRate) +
            " Hz and plays at the server's rate");
    FramePlayer player(frames, labels.size(), blockSize);
    const int period = client->period();
    // A null ring means nothing is recorded during playback.
    Processor processor(player, Layout{blockSize, period, labels.size(), 0}, nullptr);
    Callback cb;
    cb.processor = &processor;
    cb.rate = rate;
    Ending ending;
    try {
        registerPorts(*client, cb, labels, {});
        ending = runClient(*client, cb, opt.connect);
    } catch (const JackError& e) {
        say(std::string("play: ") + e.what());
        return kExitJack;
    }
    if (ending == Ending::ServerGone) sayServerGone(cb);
    // Seconds played use the server's rate, the rate at which the frames actually played.
    std::fprintf(stderr, "played %s s\n", fmt(static_cast<double>(player.played()) / rate).c_str());
    printLiveFigures(cb, period);
    return exitFor(ending);
}

}  // namespace live
