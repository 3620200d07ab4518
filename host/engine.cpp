// The engine: buffers and units added in patch order, wired and constructed
// once, then run block by block and destroyed in reverse order.
#include "host/host.h"
#include "host/float_mode.h"
#include "host/graphs.h"
#include "host/host_units.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace host {

const char* rateName(Rate r) {
    switch (r) {
        case Rate::Scalar: return "scalar";
        case Rate::Control: return "control";
        case Rate::Audio: return "audio";
        case Rate::Demand: return "demand";
    }
    return "?";
}

namespace {
// Serves as the calc function before a unit's constructor runs, and after it for a unit that sets
// none. This lets `calc` call `calcFunc` without checking it for null.
void noCalc(UnitRecord*, int32_t) {}
}  // namespace

// Host-side state of one unit. The record header points into `wirePtrs`, `inBufs` and `outBufs`,
// so these must keep their size once `createRecord` has run. Resizing any of them would move their
// elements and leave the header pointing at freed memory.
struct Engine::Unit {
    std::string name, type;
    int graph = 0;
    Rate rate = Rate::Audio;
    const UnitTypeInfo* info = nullptr;
    std::vector<Input> inputs;
    int numOutputs = 1;
    Params params;
    void* record = nullptr;
    std::vector<Wire> wires;
    std::vector<Wire*> wirePtrs;
    std::vector<float*> inBufs, outBufs;
    std::vector<std::vector<float>> outStorage, constStorage;
    RateInfo rateInfo{};
    UnitProfile profile;
    long allocFailures = 0;  // calls to allocate refused while this unit ran (its pulls included)
    UnitRecord* header() { return static_cast<UnitRecord*>(record); }
};

// `!(sampleRate > 0)` also rejects NaN. Graph 0 is created here from the options' random state, so
// every engine has at least one graph before any unit is added.
Engine::Engine(EngineOptions options) : options_(options), pool_(options.poolBytes) {
    if (!(options_.sampleRate > 0) || options_.sampleRate > 1e9)
        throw GraphError("sampleRate: must be a positive number");
    if (options_.blockSize < 1 || options_.blockSize > (1 << 20))
        throw GraphError("blockSize: must be between 1 and 1048576");
    world_.sampleRate = options_.sampleRate;
    world_.blockSize = options_.blockSize;
    world_.verbosity = options_.verbosity;
    world_.hostData = &pool_;
    addGraph(options_.randomState);
}

Engine::~Engine() { destroy(); }

// Returns the new graph's index. Each graph's record carries its own random state.
int Engine::addGraph(const RandomState& state) {
    if (constructed_) throw GraphError("graphs must be added before construction");
    graphs_.push_back(std::make_unique<GraphState>());
    graphs_.back()->record.randomState = state;
    return static_cast<int>(graphs_.size()) - 1;
}

int Engine::unitGraph(int unit) const { return units_.at(unit)->graph; }

// Each graph must appear in exactly one step. With three graphs, {{2,0},{1}} is accepted and
// stored as {{0,2},{1}}. {{0},{0,1},{2}} is refused because graph 0 is counted twice.
void Engine::setSteps(std::vector<std::vector<int>> steps) {
    if (constructed_) throw GraphError("steps must be set before construction");
    std::vector<int> seen(graphs_.size(), 0);
    for (const auto& step : steps)
        for (int g : step) {
            if (g < 0 || g >= graphCount()) throw GraphError("steps: no graph " + std::to_string(g));
            ++seen[static_cast<size_t>(g)];
        }
    for (size_t g = 0; g < seen.size(); ++g)
        if (seen[g] != 1) throw GraphError("steps: graph " + std::to_string(g) + " must be in exactly one step");
    // The step runner in graphs.cpp packs the step index into 16 bits of its ticket, so more than
    // 0xffff steps could not be told apart.
    if (steps.size() > 0xffff) throw GraphError("steps: too many");
    // Within a step, graphs are kept (and their prints written) in graph order.
    for (auto& step : steps) std::sort(step.begin(), step.end());
    steps_ = std::move(steps);
}

// `channels * frames` is computed in `long long` so that the product cannot overflow `int`. For
// example, 2 channels of 100 frames needs either no data or exactly 200 values. A zero-filled
// buffer gets one float beyond its samples (201 here); supplied data is copied at exactly its own
// size.
void Engine::makeBuffer(SampleBuffer& b, std::vector<float>& storage, const BufferSpec& desc) {
    if (desc.channels < 1) throw GraphError("channels: must be at least 1");
    if (desc.frames < 0) throw GraphError("frames: must not be negative");
    const long long samples = static_cast<long long>(desc.channels) * desc.frames;
    if (samples > INT32_MAX / 2) throw GraphError("frames: buffer too large");
    if (!desc.data.empty() && static_cast<long long>(desc.data.size()) != samples)
        throw GraphError("data: expected " + std::to_string(samples) + " values (channels x frames), got " +
                         std::to_string(desc.data.size()));
    try {
        // Built in place: a conditional expression here would copy the zeros
        // (its type is const), doubling the peak for a large buffer.
        if (desc.data.empty())
            storage.assign(static_cast<size_t>(samples) + 1, 0.0f);
        else
            storage = desc.data;
    } catch (const std::bad_alloc&) {
        throw GraphError("frames: buffer too large for memory");
    }
    // Every field is reset before it is filled in, so nothing carries over from an earlier use of
    // `b`.
    b = SampleBuffer{};
    b.data = storage.data();
    b.channels = desc.channels;
    b.frames = desc.frames;
    b.samples = static_cast<int32_t>(samples);
    b.coord = desc.coord;
    b.noLock = desc.noLock ? 1 : 0;
}

// World buffers are numbered from 0 in the order they are added. Each storage vector sits behind a
// `unique_ptr`, so its data stays put when `bufferData_` grows.
int Engine::addBuffer(const BufferSpec& desc) {
    if (constructed_) throw GraphError("buffers must be added before construction");
    bufferData_.push_back(std::make_unique<std::vector<float>>());
    worldBuffers_.emplace_back();
    makeBuffer(worldBuffers_.back(), *bufferData_.back(), desc);
    world_.numBuffers = static_cast<uint32_t>(worldBuffers_.size());
    // This is re-pointed after every add because `emplace_back` may have moved `worldBuffers_`.
    world_.buffers = worldBuffers_.data();
    return static_cast<int>(worldBuffers_.size()) - 1;
}

// Local buffer numbers continue after the world buffers counted at the time of the call. With 3
// world buffers, a graph's first local buffer is numbered 3.
int Engine::addLocalBuffer(const BufferSpec& desc, int graph) {
    if (constructed_) throw GraphError("buffers must be added before construction");
    if (graph < 0 || graph >= graphCount()) throw GraphError("no graph " + std::to_string(graph));
    GraphState& g = *graphs_[static_cast<size_t>(graph)];
    bufferData_.push_back(std::make_unique<std::vector<float>>());
    g.localBuffers.emplace_back();
    makeBuffer(g.localBuffers.back(), *bufferData_.back(), desc);
    g.record.numLocalBuffers = static_cast<uint32_t>(g.localBuffers.size());
    g.record.localBuffers = g.localBuffers.data();
    return static_cast<int>(worldBuffers_.size() + g.localBuffers.size()) - 1;
}

// A number below the world count names a world buffer; any other number is looked up among the
// graph's locals after subtracting that count. With 3 world buffers, number 4 is local buffer 1. A
// graph index out of range throws from `at`.
SampleBuffer& Engine::buffer(int number, int graph) {
    if (number >= 0 && number < static_cast<int>(worldBuffers_.size())) return worldBuffers_[number];
    const int local = number - static_cast<int>(worldBuffers_.size());
    auto& locals = graphs_.at(static_cast<size_t>(graph))->localBuffers;
    if (local >= 0 && local < static_cast<int>(locals.size())) return locals[local];
    throw GraphError("no buffer " + std::to_string(number));
}

// Checks run before anything is stored, so a refused unit leaves the engine unchanged. Host types
// (an empty library) get their params prepared first.
int Engine::add(const std::string& type, Rate rate, std::vector<Input> inputs, int numOutputs,
                Params params, std::string name, int graph) {
    if (constructed_) throw GraphError("units must be added before construction");
    if (graph < 0 || graph >= graphCount()) throw GraphError("no graph " + std::to_string(graph));
    const UnitTypeInfo* info = Registry::instance().find(type);
    if (!info) throw GraphError("unknown unit type \"" + type + "\"");
    if (info->library.empty()) prepareHostParams(type, params);
    // A caller that left the count at one gets the type's own when larger
    // (a demand unit: one output per source).
    if (const HostTypeRules* rules = info->library.empty() ? hostTypeRules(type) : nullptr;
        rules && rules->defaultOutputs && numOutputs == 1 && rules->defaultOutputs(inputs.size()) > 1)
        numOutputs = rules->defaultOutputs(inputs.size());
    if (numOutputs < 0 || numOutputs > 4096) throw GraphError("outputs: must be between 0 and 4096");
    if (inputs.size() > 65536) throw GraphError("inputs: too many");
    auto u = std::make_unique<Unit>();
    // The default name is "u" followed by the unit's index, so the fifth unit added is "u4". Names
    // are not checked for duplicates.
    u->name = name.empty() ? "u" + std::to_string(units_.size()) : std::move(name);
    u->type = type;
    u->rate = rate;
    u->info = info;
    u->inputs = std::move(inputs);
    u->numOutputs = numOutputs;
    u->graph = graph;
    u->params = std::move(params);
    const size_t block = static_cast<size_t>(options_.blockSize);
    // One zeroed block per output. Wires take pointers into these blocks, so they are sized here
    // and only here.
    u->outStorage.assign(static_cast<size_t>(numOutputs), std::vector<float>(block, 0.0f));
    units_.push_back(std::move(u));
    return static_cast<int>(units_.size()) - 1;
}

// A linear search that returns the first unit with this name, or -1 when none has it.
int Engine::find(const std::string& name) const {
    for (size_t i = 0; i < units_.size(); ++i)
        if (units_[i]->name == name) return static_cast<int>(i);
    return -1;
}

const std::string& Engine::unitName(int unit) const { return units_.at(unit)->name; }
const std::string& Engine::unitType(int unit) const { return units_.at(unit)->type; }
Rate Engine::unitRate(int unit) const { return units_.at(unit)->rate; }
int Engine::numOutputs(int unit) const { return units_.at(unit)->numOutputs; }
const UnitProfile& Engine::profile(int unit) const { return units_.at(unit)->profile; }
long Engine::allocationFailures(int unit) const { return units_.at(unit)->allocFailures; }

UnitRecord* Engine::record(int unit) { return units_.at(unit)->header(); }

// For a non-audio unit only sample 0 is produced, but `holdFirstSample` copies it across the whole
// block.
const float* Engine::output(int unit, int k) const {
    const Unit& u = *units_.at(unit);
    if (k < 0 || k >= u.numOutputs) throw GraphError("unit \"" + u.name + "\" has no output " + std::to_string(k));
    return u.outStorage[k].data();
}

// Spreads sample 0 over the block so that an audio-rate reader of a slower unit sees a constant.
// This relies on `blockSize` being at least 1, which the constructor enforces.
static void holdFirstSample(std::vector<std::vector<float>>& outs) {
    for (auto& o : outs) std::fill(o.begin() + 1, o.end(), o[0]);
}

// Any allocation refused during the calc is counted against this unit. When profiling, only the
// `calcFunc` call is timed, and the time is recorded with the current block number.
void Engine::calc(Unit& u, int n) {
    UnitRecord* h = u.header();
    pool_.setTally(&u.allocFailures);
    if (options_.profile) {
        auto t0 = std::chrono::steady_clock::now();
        h->calcFunc(h, n);
        auto t1 = std::chrono::steady_clock::now();
        u.profile.record(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()),
                         blocksRun_);
    } else {
        h->calcFunc(h, n);
    }
    // Applies to control, scalar and demand units alike.
    if (u.rate != Rate::Audio) holdFirstSample(u.outStorage);
}

// The order is required: every record must exist before `linkProducers` can fill in `fromUnit`,
// and constructors run last, with everything wired. The float mode is set for the whole call and
// restored when it returns.
void Engine::construct() {
    if (constructed_) return;
    FloatModeScope mode(!options_.keepDenormals);
    // Wire every input first: a unit may read a demand-rate unit listed later.
    for (size_t i = 0; i < units_.size(); ++i) {
        wireInputs(*units_[i], i);
        createRecord(*units_[i]);
    }
    linkProducers();
    publishBuffers();
    callConstructors();
}

// Points each input at its producer's output, or at a block filled with the
// constant; refuses references to missing units or outputs, and to a later
// unit unless it is demand rate.
void Engine::wireInputs(Unit& u, size_t i) {
    // All constant blocks are built in this first pass, before the second pass takes pointers into
    // them.
    const size_t block = static_cast<size_t>(options_.blockSize);
    u.wires.resize(u.inputs.size());
    u.constStorage.clear();
    for (size_t k = 0; k < u.inputs.size(); ++k) {
        const Input& in = u.inputs[k];
        if (in.unit < 0) {
            // The constant fills the whole block, so a value of 0.5 with 64-frame blocks becomes
            // 64 copies.
            u.constStorage.emplace_back(block, in.value);
        }
    }
    size_t constIndex = 0;
    for (size_t k = 0; k < u.inputs.size(); ++k) {
        const Input& in = u.inputs[k];
        Wire& w = u.wires[k];
        if (in.unit < 0) {
            w.fromUnit = nullptr;
            // Constant inputs report scalar rate to the unit.
            w.calcRate = kRateScalar;
            w.buffer = u.constStorage[constIndex++].data();
            continue;
        }
        const std::string where = "unit \"" + u.name + "\" input " + std::to_string(k);
        if (in.unit >= static_cast<int>(units_.size()))
            throw GraphError(where + ": no unit " + std::to_string(in.unit));
        Unit& p = *units_[in.unit];
        // Another graph's unit is read as it ran in an earlier step.
        if (p.graph != u.graph && p.rate == Rate::Demand)
            throw GraphError(where + ": reads \"" + p.name + "\", a demand-rate unit of another graph");
        // A reference to the unit itself (`in.unit == i`) is also refused unless the unit is
        // demand rate.
        if (p.graph == u.graph && static_cast<size_t>(in.unit) >= i && p.rate != Rate::Demand)
            throw GraphError(where + ": reads \"" + p.name + "\", which is listed later and is not demand rate");
        if (in.output < 0 || in.output >= p.numOutputs)
            throw GraphError(where + ": \"" + p.name + "\" has no output " + std::to_string(in.output));
        w.fromUnit = nullptr;  // set once the producer's record exists
        w.calcRate = static_cast<int32_t>(p.rate);
        w.buffer = p.outStorage[in.output].data();
    }
    // The pointer arrays are rebuilt from the final wires and outputs; the header built next
    // points at them.
    u.wirePtrs.clear();
    u.inBufs.clear();
    for (auto& w : u.wires) {
        u.wirePtrs.push_back(&w);
        u.inBufs.push_back(w.buffer);
    }
    u.outBufs.clear();
    for (auto& o : u.outStorage) u.outBufs.push_back(o.data());
}

// The unit's rate record and its zero-filled state record, with the header
// the plug-in reads filled in.
void Engine::createRecord(Unit& u) {
    // An audio unit runs at the sample rate, and any other at the block rate. With 48000 Hz and
    // 64-frame blocks that gives 750 Hz, a `sampleDuration` of 1/750, a `slopeFactor` of 1 and a
    // `bufferLength` of 1; an audio unit gets a `slopeFactor` of 1/64 and a `bufferLength` of 64.
    const bool audio = u.rate == Rate::Audio;
    const double rate = audio ? options_.sampleRate : options_.sampleRate / options_.blockSize;
    u.rateInfo.sampleRate = rate;
    u.rateInfo.sampleDuration = 1.0 / rate;
    u.rateInfo.slopeFactor = audio ? 1.0 / options_.blockSize : 1.0;
    u.rateInfo.bufferLength = audio ? options_.blockSize : 1;
    const size_t size = std::max(u.info->recordSize, sizeof(HostUnitHeader));
    // `aligned_alloc` needs a size that is a multiple of the alignment, so the size is rounded up:
    // 100 bytes becomes 128. The whole allocation is zeroed, so the plug-in's state starts at
    // zero.
    const size_t rounded = (size + 63) / 64 * 64;
    u.record = std::aligned_alloc(64, rounded);
    if (!u.record) throw GraphError("out of memory for unit \"" + u.name + "\"");
    std::memset(u.record, 0, rounded);
    UnitRecord* h = u.header();
    h->world = &world_;
    h->parent = &graphs_[static_cast<size_t>(u.graph)]->record;
    h->numInputs = static_cast<uint32_t>(u.inputs.size());
    h->numOutputs = static_cast<uint32_t>(u.numOutputs);
    h->calcRate = static_cast<int16_t>(u.rate);
    h->inputWires = u.wirePtrs.data();
    h->rateInfo = &u.rateInfo;
    h->inBuf = u.inBufs.data();
    h->outBuf = u.outBufs.data();
    h->calcFunc = noCalc;
    // Lets host code get back from the record to this `Unit`.
    h->hostData = &u;
    // Only host types have the larger header with a params pointer.
    if (u.info->library.empty()) reinterpret_cast<HostUnitHeader*>(h)->params = &u.params;
}

// Every wire names its producer's record, now that all records exist.
void Engine::linkProducers() {
    // Runs after every record exists; until then each `fromUnit` stays null.
    for (auto& up : units_)
        for (size_t k = 0; k < up->inputs.size(); ++k)
            if (up->inputs[k].unit >= 0) up->wires[k].fromUnit = units_[up->inputs[k].unit]->header();
}

void Engine::publishBuffers() {
    // A null pointer rather than an empty vector's data when there are no world buffers.
    world_.buffers = worldBuffers_.empty() ? nullptr : worldBuffers_.data();
    world_.numBuffers = static_cast<uint32_t>(worldBuffers_.size());
    prepareGraphs();
}

// Each graph learns its units and local buffers; a patch of several graphs
// gets a print buffer per graph, so what its units print while graphs run
// side by side comes out in graph order.
void Engine::prepareGraphs() {
    for (auto& g : graphs_) {
        g->units.clear();
        g->record.localBuffers = g->localBuffers.empty() ? nullptr : g->localBuffers.data();
        g->record.numLocalBuffers = static_cast<uint32_t>(g->localBuffers.size());
        // Only a patch of several graphs sizes a print buffer; with a single graph, prints are not
        // captured.
        if (graphs_.size() > 1) g->prints.text.resize(kGraphPrintBytes);
    }
    for (auto& up : units_) graphs_[static_cast<size_t>(up->graph)]->units.push_back(up.get());
    // Without explicit steps, each graph becomes its own step in index order, so 3 graphs give
    // {{0},{1},{2}}.
    if (steps_.empty())
        for (int g = 0; g < graphCount(); ++g) steps_.push_back({g});
    stepProfiles_.assign(steps_.size(), StepProfile{});
}

// Constructors run in list order after seeding rand; a unit that leaves no
// calc function gets one that does nothing.
void Engine::callConstructors() {
    // `rand` is seeded once, before any constructor, so constructors that use it see the same
    // sequence for the same seed.
    std::srand(options_.randSeed);
    constructed_ = true;
    for (auto& up : units_) {
        pool_.setTally(&up->allocFailures);
        up->info->ctor(up->header());
        if (!up->header()->calcFunc) up->header()->calcFunc = noCalc;
        // Any first output a constructor writes is spread across the block. Demand units are not
        // held here.
        if (up->rate == Rate::Control || up->rate == Rate::Scalar) holdFirstSample(up->outStorage);
    }
}

// Builds the argument data from the list: a string takes its length plus a terminating zero,
// rounded up to 4 bytes. For ("abc", 7, 1.5f) that is 4 + 4 + 4 = 12 bytes, `size` is 13, and the
// tags are "sif". A four-character string takes 8 bytes, its padding zeroed by the `memset`.
void Engine::command(int unit, const std::string& name, const std::vector<CommandArg>& args) {
    if (!constructed_) construct();
    FloatModeScope mode(!options_.keepDenormals);
    Unit& u = *units_.at(unit);
    auto it = u.info->commands.find(name);
    if (it == u.info->commands.end())
        throw GraphError("unit \"" + u.name + "\" (" + u.type + ") has no command \"" + name + "\"");
    // Arguments and tags are encoded in place: on the stack when they are
    // small, so that a command delivered from an audio callback does not
    // touch the heap.
    size_t size = 1;  // a closing zero keeps the data valid for an empty list
    for (const auto& a : args)
        size += std::holds_alternative<std::string>(a) ? (std::get<std::string>(a).size() + 1 + 3) / 4 * 4 : 4;
    char stackBytes[1024], stackTags[64];
    std::vector<char> heapBytes, heapTags;
    char* bytes = stackBytes;
    char* tags = stackTags;
    // The heap is used only past 1024 data bytes, or past 63 arguments for the tags.
    if (size > sizeof stackBytes) bytes = (heapBytes.resize(size), heapBytes.data());
    if (args.size() + 1 > sizeof stackTags) tags = (heapTags.resize(args.size() + 1), heapTags.data());
    std::memset(bytes, 0, size);
    size_t at = 0, t = 0;
    for (const auto& a : args) {
        if (auto s = std::get_if<std::string>(&a)) {
            tags[t++] = 's';
            std::memcpy(bytes + at, s->data(), s->size());
            at += (s->size() + 1 + 3) / 4 * 4;
        } else if (auto i = std::get_if<int32_t>(&a)) {
            tags[t++] = 'i';
            std::memcpy(bytes + at, i, 4);
            at += 4;
        } else {
            tags[t++] = 'f';
            const float f = std::get<float>(a);
            std::memcpy(bytes + at, &f, 4);
            at += 4;
        }
    }
    tags[t] = 0;
    CommandArgs ca;
    ca.readPos = bytes;
    ca.end = bytes + at;
    ca.tags = tags;
    ca.tagIndex = 0;
    // Allocations refused during the command count against the target unit.
    pool_.setTally(&u.allocFailures);
    it->second(u.header(), &ca);
}

// Units run in the order they were added. Audio units compute a full block and control units
// compute one sample; scalar and demand units are not called from here.
void Engine::runGraph(int graph) {
    for (Unit* up : graphs_[static_cast<size_t>(graph)]->units) {
        if (up->rate == Rate::Audio)
            calc(*up, options_.blockSize);
        else if (up->rate == Rate::Control)
            calc(*up, 1);
    }
}

// Constructs on first use and refuses to run after `destroy`. `blocksRun_` rises only after every
// step, so the first block is profiled as block 0.
void Engine::runBlock() {
    if (!constructed_) construct();
    if (destroyed_) throw GraphError("graph already destroyed");
    // Workers copy this thread's mode at each step.
    FloatModeScope mode(!options_.keepDenormals);
    if (runner_)
        runStepsInParallel();
    else
        runStepsSerially();
    ++blocksRun_;
}

void Engine::run(int blocks) {
    for (int b = 0; b < blocks; ++b) runBlock();
}

// Both rates yield `blockSize` samples per block: 3 blocks of 64 give 192 values, and a non-audio
// output repeats its sample 0.
std::vector<float> Engine::render(int unit, int blocks, int output) {
    std::vector<float> out;
    for (int b = 0; b < blocks; ++b) {
        runBlock();
        const float* o = this->output(unit, output);
        if (units_[unit]->rate == Rate::Audio)
            out.insert(out.end(), o, o + options_.blockSize);
        else
            out.insert(out.end(), static_cast<size_t>(options_.blockSize), o[0]);
    }
    return out;
}

// Calling this again does nothing. Worker threads stop before any destructor runs, so no graph
// runs while its units are destroyed. Destructors run only if construction happened, in the
// reverse of the order units were added. Records are freed either way.
void Engine::destroy() {
    if (destroyed_) return;
    destroyed_ = true;
    FloatModeScope mode(!options_.keepDenormals);
    stopThreads();
    if (constructed_) {
        for (auto it = units_.rbegin(); it != units_.rend(); ++it) {
            Unit& u = **it;
            pool_.setTally(&u.allocFailures);
            if (u.info->dtor && u.record) u.info->dtor(u.header());
        }
    }
    for (auto& u : units_) {
        std::free(u->record);
        u->record = nullptr;
    }
}

// A double is returned as it is and a bool as 1 or 0. A missing key or any other type gives the
// fallback: {"gain": true} gives 1.0, and a string value gives the fallback.
double paramNumber(const Params& p, const std::string& key, double fallback) {
    auto it = p.find(key);
    if (it == p.end()) return fallback;
    if (auto d = std::get_if<double>(&it->second)) return *d;
    if (auto b = std::get_if<bool>(&it->second)) return *b ? 1.0 : 0.0;
    return fallback;
}

}  // namespace host
