// The offline host: loads plug-in libraries, keeps the registry of unit
// types, owns the world, the graph, the buffers and the real-time pool, builds
// units and runs them block by block. registry.cpp: the host table, the
// registry and loading; pool.cpp: the real-time pool; engine.cpp: the engine.
#pragma once

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "frame/host_records.h"
#include "host/call_histogram.h"

namespace host {

// A plug-in that could not be loaded (names the file and the loader's reason).
struct LoadError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// A graph that cannot be built (unknown type, bad reference, bad size...).
struct GraphError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

enum class Rate { Scalar = 0, Control = 1, Audio = 2, Demand = 3 };
const char* rateName(Rate r);

struct UnitTypeInfo {
    std::string name;
    size_t recordSize = 0;
    UnitCtorFunc ctor = nullptr;
    UnitDtorFunc dtor = nullptr;
    uint32_t flags = 0;
    std::string library;  // file the type came from ("" for host types)
    std::map<std::string, CommandFunc> commands;
};

struct LibraryInfo {
    std::string path;
    std::string fileName;
    int32_t apiVersion = 0;
    int32_t serverType = 0;
    std::vector<std::string> unitTypes;  // registration order
};

// Process-wide registry of unit types: every loaded library registers here.
class Registry {
public:
    static Registry& instance();
    // Loads a plug-in file once (later calls return the same record).
    const LibraryInfo& loadLibrary(const std::string& path);
    const UnitTypeInfo* find(const std::string& name) const;
    std::vector<const LibraryInfo*> libraries() const;
    // The table handed to every library's `load`.
    HostInterface* table() { return &table_; }

    // Used by the host table's registration slots.
    bool addType(UnitTypeInfo info);
    bool addCommand(const std::string& unit, const std::string& command, CommandFunc f);
    void addBuiltin(UnitTypeInfo info);

private:
    Registry();
    HostInterface table_{};
    mutable std::recursive_mutex mutex_;
    std::map<std::string, UnitTypeInfo> types_;
    std::vector<std::unique_ptr<LibraryInfo>> libraries_;
    LibraryInfo* loading_ = nullptr;
    std::string clashes_;  // the first type the library being loaded registered twice
};

// Messages units printed through the host that start with "ERROR:": a unit's
// report that it failed at its task (a file it writes lost data, ...).
long unitErrorReports();
// The calling thread's share of those: reports its units made, and those of
// the graphs whose prints it flushed (so a render's count is its own while
// other threads render), with the first one's line (cut to 255 bytes).
struct ErrorReports {
    long count = 0;
    std::string first;
};
// Returns the calling thread's reports since the last call, and starts afresh.
ErrorReports takeThreadErrorReports();
// Called around every message a unit prints through the host (the renderer
// clears its progress line before and draws it again after).
void setPrintHooks(void (*before)(), void (*after)());
// While `sink` is set, what units print on the calling thread is appended to
// it instead of going to standard output (null: standard output again).
void capturePrints(std::string* sink);

// Where a thread's unit messages go while graphs run side by side: a fixed
// buffer filled without allocating; a message that does not fit is counted
// and dropped, never waited for. Flushed to standard output by its owner.
struct PrintBuffer {
    explicit PrintBuffer(size_t capacity = 0) : text(capacity) {}
    std::vector<char> text;
    size_t used = 0;
    long lost = 0;  // messages dropped, over the whole run
    // Error reports since the last flush, and where the first one's text starts.
    static constexpr size_t kNone = static_cast<size_t>(-1);
    long reports = 0;
    size_t firstReport = kNone;
};
// Sends this thread's messages to `buffer` (null: where they went before).
void bufferPrints(PrintBuffer* buffer);
// Passes what the buffer holds on, as one message printed by the calling
// thread (to its capture string, the installed sink or standard output),
// and empties it.
void flushPrints(PrintBuffer& buffer);

// The directory `build/plugins` next to the running program's `build/bin`,
// or the directory the test binaries were configured with.
std::string defaultPluginDir();
// Loads "<dir>/<name>.so" (or a path when `name` contains a '/').
const LibraryInfo& loadPlugin(const std::string& name, const std::string& dir = defaultPluginDir());
// Loads every *.so in a directory, in file-name order. Without `onError` the
// first library that fails throws; with it, each failing file and its error
// are handed to it and the rest are still loaded. An unreadable directory
// always throws LoadError.
using LoadFailure = std::function<void(const std::string& file, const LoadError& error)>;
std::vector<const LibraryInfo*> loadAllPlugins(const std::string& dir = defaultPluginDir(),
                                               const LoadFailure& onError = {});

// The real-time pool behind `allocate`: a byte budget, and optionally one
// call (counted from 0) that is made to fail.
class Pool {
public:
    explicit Pool(size_t capacity) : capacity_(capacity) {}
    ~Pool();
    void* allocate(size_t bytes);
    void release(void* p);
    size_t used() const { return used_; }
    size_t liveBlocks() const { return live_; }
    size_t calls() const { return calls_; }
    void setCapacity(size_t c) { capacity_ = c; }
    void failCall(long index) { failCall_ = index; }
    // Where calls refused on the calling thread are counted from now on (the
    // engine points it at the unit about to run there), or null. Per thread,
    // as graphs run side by side.
    static void setTally(long* tally);

private:
    std::mutex mutex_;
    size_t capacity_;
    size_t used_ = 0;
    size_t live_ = 0;
    size_t calls_ = 0;
    long failCall_ = -1;
};

// Parameter values of the host's own unit types.
using Param = std::variant<double, std::string, std::vector<double>, bool>;
using Params = std::map<std::string, Param>;

// One input of a unit: a constant, or output `output` of unit `unit`.
struct Input {
    int unit = -1;
    int output = 0;
    float value = 0.0f;
    Input(float v) : value(v) {}                      // NOLINT: constants read naturally
    Input(double v) : value(static_cast<float>(v)) {}  // NOLINT
    Input(int v) : value(static_cast<float>(v)) {}     // NOLINT
    static Input from(int unitIndex, int outputIndex = 0) {
        Input i(0.0f);
        i.unit = unitIndex;
        i.output = outputIndex;
        return i;
    }
};
inline Input from(int unitIndex, int outputIndex = 0) { return Input::from(unitIndex, outputIndex); }

// A command argument: string (tag s), integer (tag i) or float (tag f).
using CommandArg = std::variant<std::string, int32_t, float>;

struct BufferSpec {
    int channels = 1;
    int frames = 0;
    std::vector<float> data;  // channels x frames, interleaved; empty = zeros
    int coord = 0;
    bool noLock = false;
};

struct EngineOptions {
    double sampleRate = 48000;
    int blockSize = 64;
    int verbosity = 0;
    RandomState randomState{1234567u, 7654321u, 192837465u};
    unsigned randSeed = 1;
    size_t poolBytes = size_t(64) << 20;
    bool profile = false;
    // Subnormal floats are flushed to zero (results and operands) on the
    // thread running unit code unless this is set: then IEEE gradual
    // underflow, for exact subnormal arithmetic.
    bool keepDenormals = false;
};

// What --profile reports per unit: every calc call timed, the slowest with
// the index of its block, and the distribution of the others for
// percentiles, all in place so that timing a call never allocates.
struct UnitProfile {
    long calls = 0;
    double seconds = 0;
    uint64_t worstNs = 0;
    long worstBlock = -1;
    CallHistogram perCall;

    void record(uint64_t ns, long block) {
        ++calls;
        seconds += static_cast<double>(ns) * 1e-9;
        perCall.add(ns);
        if (worstBlock < 0 || ns > worstNs) {
            worstNs = ns;
            worstBlock = block;
        }
    }
};

// Time a graph's units took, and per step of the block: the time the step
// took from dispatch to the last graph's end, the longest graph of the step
// (its critical path) and the sum of its graphs, added over the blocks.
struct GraphProfile {
    double seconds = 0;
};
struct StepProfile {
    double wall = 0, critical = 0, sum = 0;
};

class StepRunner;  // graphs.cpp: the worker threads

// One or more graphs of units and the world they run in. Graphs share the
// world's buffers; each has its own random state and local buffers. Each
// block runs the steps in order; the graphs of one step may run at the same
// time on worker threads (setThreads), the units of one graph never do.
// Thread counts a user may ask for (--threads, the Python module's
// threads): from 1 to kMaxThreads; by default the machine's cores.
constexpr long long kMaxThreads = 1024;
inline int machineThreads() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

class Engine {
public:
    explicit Engine(EngineOptions options = {});
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Buffers: world buffers are numbered from 0; local buffers after them.
    int addBuffer(const BufferSpec& desc);
    int addLocalBuffer(const BufferSpec& desc, int graph = 0);
    SampleBuffer& buffer(int number, int graph = 0);  // world or the graph's local, by buffer number

    // Graph 0 exists from the start, with the options' random state; more
    // graphs are added before units and numbered in order.
    int addGraph(const RandomState& state);
    int graphCount() const { return static_cast<int>(graphs_.size()); }
    int unitGraph(int unit) const;
    // Steps run in order each block; each lists graphs that may run at the
    // same time. Default: every graph alone, in graph order. Every graph
    // must be in exactly one step.
    void setSteps(std::vector<std::vector<int>> steps);
    const std::vector<std::vector<int>>& steps() const { return steps_; }
    // Threads that run the steps: 1 runs everything on the calling thread;
    // more start worker threads now (at most the widest step minus one),
    // joined by destroy(). Call after construct, before the first block.
    void setThreads(int threads);
    int threads() const;
    // The worker threads' system handles (none with one thread).
    std::vector<std::thread::native_handle_type> workerHandles();
    // Runs the units of one graph for one block, in list order.
    void runGraph(int graph);
    // Messages lost from the per-graph print buffers, over the run.
    long printsLost() const;
    // "N unit messages did not fit ... and were dropped", or empty.
    std::string printsLostWarning() const;

    // Adds a unit (listed after the existing ones) and returns its index.
    int add(const std::string& type, Rate rate, std::vector<Input> inputs, int numOutputs = 1,
            Params params = {}, std::string name = {}, int graph = 0);
    int find(const std::string& name) const;  // -1 when absent
    const std::string& unitName(int unit) const;
    const std::string& unitType(int unit) const;
    Rate unitRate(int unit) const;
    int unitCount() const { return static_cast<int>(units_.size()); }
    int numOutputs(int unit) const;

    // Constructs every unit in list order (once).
    void construct();
    // Delivers a unit command now.
    void command(int unit, const std::string& name, const std::vector<CommandArg>& args);
    // Runs one block of every graph, step by step (constructing first if
    // needed). Allocates nothing and takes no blocking lock once constructed.
    void runBlock();
    void run(int blocks);
    // Runs destructors in reverse order and frees the graph (idempotent).
    void destroy();

    // Output k of a unit: blockSize samples.
    const float* output(int unit, int k = 0) const;
    UnitRecord* record(int unit);
    HostWorld& world() { return world_; }
    Graph& graph(int g = 0) { return graphs_.at(g)->record; }
    Pool& pool() { return pool_; }
    const EngineOptions& options() const { return options_; }
    const UnitProfile& profile(int unit) const;
    // Calls to allocate refused while the unit ran (construction, calc,
    // commands, destruction; demand units it pulled count as its own).
    long allocationFailures(int unit) const;
    const GraphProfile& graphProfile(int graph) const { return graphs_.at(graph)->profile; }
    const StepProfile& stepProfile(int step) const { return stepProfiles_.at(step); }
    long blocksRun() const { return blocksRun_; }

    // Runs `blocks` blocks and returns every sample of one output.
    std::vector<float> render(int unit, int blocks, int output = 0);

private:
    friend class StepRunner;
    struct Unit;
    struct GraphState {
        Graph record{};
        std::vector<SampleBuffer> localBuffers;
        std::vector<Unit*> units;  // list order
        PrintBuffer prints;
        GraphProfile profile;
        double lastSeconds = 0;  // with profiling: its time in the step now running
    };
    void makeBuffer(SampleBuffer& b, std::vector<float>& storage, const BufferSpec& desc);
    void calc(Unit& u, int n);
    // The steps of construct().
    void wireInputs(Unit& u, size_t index);
    void createRecord(Unit& u);
    void linkProducers();
    void publishBuffers();
    void callConstructors();
    void prepareGraphs();
    void runStepsSerially();
    void runStepsInParallel();
    void runGraphTimed(int graph);
    void addStepProfile(size_t step, double wallSeconds);
    void stopThreads();

    EngineOptions options_;
    Pool pool_;
    HostWorld world_{};
    std::vector<std::unique_ptr<GraphState>> graphs_;
    std::vector<std::vector<int>> steps_;
    std::vector<StepProfile> stepProfiles_;
    std::unique_ptr<StepRunner> runner_;
    std::vector<SampleBuffer> worldBuffers_;
    std::vector<std::unique_ptr<std::vector<float>>> bufferData_;
    std::vector<std::unique_ptr<Unit>> units_;
    bool constructed_ = false;
    bool destroyed_ = false;
    long blocksRun_ = 0;
};

// Host types are ordinary unit types registered by the host itself; their
// record follows the header with a pointer to the unit's params.
struct HostUnitHeader {
    UnitRecord unit;
    const Params* params;
};
double paramNumber(const Params& p, const std::string& key, double fallback);
void registerHostUnits(Registry& r);
UnitTypeInfo fftUnitType();  // host_fft.cpp

// Sound coming into a live run: ports[k] holds the current block of input
// port k + 1 (null: silence). The live host sets it before each block; the
// `input` unit (params: `port`, 1-based) reads it. Offline nothing is set
// and `input` plays silence (the renderer refuses it there).
constexpr int kMaxInputPort = 256;
void setLiveInput(const float* const* ports, int count);
UnitTypeInfo inputUnitType();  // host_input.cpp

// Where the host's `print` goes: standard output unless a sink is set (a
// live run queues messages for a thread that writes them). Null restores
// standard output.
using PrintSink = int (*)(const char* format, va_list args);
void setPrintSink(PrintSink sink);

// A sound file read whole: interleaved samples as floats.
struct SoundFile {
    int channels = 0;
    long long frames = 0;
    double sampleRate = 0;
    std::vector<float> data;
};
// Throws GraphError naming the file and libsndfile's reason. Only a regular
// file is read; its decoded samples may take at most `maxBytes`.
SoundFile readSoundFile(const std::string& path, size_t maxBytes = size_t(INT32_MAX / 2) * sizeof(float));
// Resolves host-type params before construction (the "signal" unit's `file`
// and `channel` become its `data`), so no constructor touches files.
void prepareHostParams(const std::string& type, Params& params,
                       size_t maxBytes = size_t(INT32_MAX / 2) * sizeof(float));

}  // namespace host
