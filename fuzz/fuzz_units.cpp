// Unit fuzzer: builds one unit of any registered plug-in type with hostile
// wiring, inputs, buffers and pool, runs a few blocks (pulling it when it is
// demand rate), destroys it and aborts if pool memory was not given back.
// With UGEN_FUZZ_WRITE_SEEDS=<dir> it writes the seed corpus instead (one
// case per plug-in unit of the example patches and per catalogued unit).
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/unit_case.h"
#include "host/host.h"
#include "catalog/unit_catalog.h"

namespace {

namespace fs = std::filesystem;
using fuzzcase::BufferCase;
using fuzzcase::InputCase;
using fuzzcase::UnitCase;

// Filled once at start-up from every loaded plug-in library and then sorted, so a case's type byte
// (taken modulo the count) and typeIndex refer to the same list order; with more than 256 types,
// only the first 256 can be named by a byte.
std::vector<std::string> gTypes;  // every plug-in unit type, sorted

// A non-empty UGEN_FUZZ_PLUGINS overrides the directory fixed at build time; an empty value counts
// as unset.
std::string pluginDir() {
    const char* d = std::getenv("UGEN_FUZZ_PLUGINS");
    return d && *d ? d : UGEN_PLUGIN_DIR;
}

// Buffer contents: a deterministic mixture of partials, optionally with
// non-finite and extreme values sprinkled in.
host::BufferSpec bufferSpec(const BufferCase& b) {
    // Data is left empty for Zeros and for zero-sized buffers, so only the shape reaches the host.
    host::BufferSpec s{b.channels, b.frames, {}, b.coord, b.noLock};
    // Computed in size_t; read caps this at 128 channels times 4096 frames.
    const size_t n = static_cast<size_t>(b.channels) * static_cast<size_t>(b.frames);
    if (b.content == BufferCase::Zeros || n == 0) return s;
    s.data.resize(n);
    for (size_t i = 0; i < n; ++i) {
        switch (b.content) {
            case BufferCase::Pattern:
            case BufferCase::Hostile:
                // Deterministic, so a case replays identically: at i=0 this gives sin(0) +
                // 0.5·cos(0) = 0.5. The i*i % 9973 keeps the cosine's argument small as i grows.
                s.data[i] = static_cast<float>(std::sin(0.37 * static_cast<double>(i)) +
                                               0.5 * std::cos(0.011 * static_cast<double>(i * i % 9973)));
                // Every seventh sample from index 3 walks the special table: i=3 gives code 0,
                // i=10 code 1, i=17 code 2; the code wraps at 256 and special folds it onto its
                // table.
                if (b.content == BufferCase::Hostile && i % 7 == 3) s.data[i] = fuzzcase::special(static_cast<uint8_t>(i / 7));
                break;
            // Raw values repeat cyclically over the whole buffer; read and bufferCase both give
            // Raw at least one value.
            case BufferCase::Raw: s.data[i] = b.raw[i % b.raw.size()]; break;
            case BufferCase::Zeros: break;
        }
    }
    return s;
}

// Host parameters take lists of doubles, while cases store floats.
std::vector<double> doubles(const std::vector<float>& v) { return std::vector<double>(v.begin(), v.end()); }

// Adds the source feeding one input; returns the host input.
host::Input source(host::Engine& e, const InputCase& in) {
    using host::Rate;
    // Only the list-valued kinds (signals, sequences, Ring) use more than this first value.
    const double v = in.values.empty() ? 0.0 : in.values[0];
    switch (in.kind) {
        case InputCase::Const:
        // read reduces the kind modulo kKinds and never yields kKinds itself; listing it here
        // covers every enumerator.
        case InputCase::kKinds: return host::Input(static_cast<float>(v));
        case InputCase::AudioSignal:
        case InputCase::ControlSignal:
            // The source loops its data, so short lists keep feeding every block.
            return host::from(e.add("signal", in.kind == InputCase::AudioSignal ? Rate::Audio : Rate::Control, {}, 1,
                                    {{"data", doubles(in.values)}, {"loop", true}}));
        case InputCase::Noise: return host::from(e.add("noise", Rate::Audio, {}, 1, {{"amp", v}, {"seed", 7.0}}));
        case InputCase::Sine: return host::from(e.add("sine", Rate::Audio, {}, 1, {{"freq", v}, {"amp", 1.0}}));
        case InputCase::Impulse:
        case InputCase::ControlImpulse:
            return host::from(e.add("impulse", in.kind == InputCase::Impulse ? Rate::Audio : Rate::Control, {}, 1,
                                    {{"period", v}}));
        case InputCase::Sequence:
            return host::from(e.add("sequence", Rate::Demand, {}, 1, {{"values", doubles(in.values)}, {"repeat", true}}));
        case InputCase::Fft: {
            // Needs a world buffer of one channel and an even frame count
            // from 2 up; the host refuses anything else (GraphError).
            const int b = std::isfinite(v) ? static_cast<int>(std::fabs(std::fmod(v, 8.0))) : 0;
            // Thrown here rather than by the host, and caught in runCase like any refused graph,
            // so the case does not run.
            if (b >= static_cast<int>(e.world().numBuffers)) throw host::GraphError("no buffer for the fft");
            const int size = e.world().buffers[b].frames;
            if (e.world().buffers[b].channels != 1 || size < 2 || size % 2) throw host::GraphError("fft size");
            const int src = e.add("noise", Rate::Audio, {}, 1, {{"amp", 1.0}, {"seed", 3.0}});
            return host::from(e.add("fft", Rate::Control, {host::from(src)}, 1,
                                    {{"buffer", static_cast<double>(b)}, {"size", static_cast<double>(size)}}));
        }
        case InputCase::Ring: {
            std::vector<host::Input> ins;
            for (float x : in.values) ins.emplace_back(x);
            // Each value becomes a constant input of the ring.
            return host::from(e.add("DNoiseRing", Rate::Demand, ins, 1));
        }
    }
    // Reached only for a kind value outside the enumerators.
    return host::Input(0.0f);
}

void runCase(const UnitCase& c) {
    // Without plug-in types every case does nothing; start-up has already printed why.
    if (gTypes.empty()) return;
    // Any type byte maps to a type through the modulo.
    const std::string& type = gTypes[c.type % gTypes.size()];
    host::EngineOptions opt;
    opt.blockSize = c.blockSize;
    // sampleRateOf folds the code modulo its ten rates.
    opt.sampleRate = fuzzcase::sampleRateOf(c.sampleRate);
    opt.verbosity = c.verbosity;
    opt.poolBytes = fuzzcase::poolSize(c.pool);
    // The median re-sorts its whole window at every taken sample (quadratic
    // in the window length by design); a small pool keeps the window short
    // enough for the fuzzer's pace. Longer windows are plain slow, not wrong.
    if (type == "MedianTriggered") opt.poolBytes = std::min<size_t>(opt.poolBytes, 4096);
    // Code 0 keeps the engine's own default random state.
    if (c.random == 1) opt.randomState = {0, 0, 0};
    if (c.random == 2) opt.randomState = {c.words[0], c.words[1], c.words[2]};
    host::Engine e(opt);
    int id = -1;
    try {
        // Buffers go in before the inputs because the Fft source reads the world's buffers while
        // it is being added.
        for (const auto& b : c.buffers) {
            if (b.local)
                e.addLocalBuffer(bufferSpec(b));
            else
                e.addBuffer(bufferSpec(b));
        }
        std::vector<host::Input> inputs;
        for (const auto& in : c.inputs) inputs.push_back(source(e, in));
        // The rate byte is 0..3 from read, or from the seed mapping.
        id = e.add(type, static_cast<host::Rate>(c.rate), inputs, c.outputs);
    } catch (const host::GraphError&) {
        return;  // the host refused the graph: nothing to run
    }
    // Pool calls are counted from here, so failAt names a call made from construction onward: with
    // 5 calls so far and failAt 18, call 5 + 18 % 16 = 7 fails.
    const size_t before = e.pool().calls();
    // 255 means no call is made to fail.
    if (c.failAt != 255) e.pool().failCall(static_cast<long>(before) + c.failAt % 16);
    e.construct();
    UnitRecord* u = e.record(id);
    // At most three pulls per block, never more than the block size.
    const int pulls = std::min(3, c.blockSize);
    for (int b = 0; b < c.blocks; ++b) {
        e.runBlock();
        // Rate 3 is demand: after each block the unit is pulled directly with counts 1..pulls, and
        // once, after the second block, with 0; a one-block case never makes that call.
        if (c.rate == 3) {
            for (int i = 1; i <= pulls; ++i) u->calcFunc(u, i);
            if (b == 1) u->calcFunc(u, 0);
        }
    }
    // After destroy, every block the pool handed out must have been returned, including around the
    // failed call.
    e.destroy();
    if (e.pool().liveBlocks() != 0) {
        std::fprintf(stderr, "%s: %zu pool blocks not released\n", type.c_str(), e.pool().liveBlocks());
        std::abort();
    }
}

// ---- seed corpus -------------------------------------------------------------

uint8_t typeIndex(const std::string& name) {
    // Called only with names found in gTypes, so the position matches runCase's lookup.
    auto it = std::find(gTypes.begin(), gTypes.end(), name);
    return static_cast<uint8_t>(it - gTypes.begin());
}

// Clamps to the ranges read produces (1..128 channels, 0..4096 frames, coord 0..3). Data is kept
// as Raw only up to kMaxValues samples: 2×8 = 16 is kept, while 2×9 = 18 falls back to Pattern.
BufferCase bufferCase(int channels, int frames, const float* data, int coord, bool noLock, bool local) {
    BufferCase b;
    b.local = local;
    b.channels = std::clamp(channels, 1, 128);
    b.frames = std::clamp(frames, 0, 4096);
    b.coord = coord & 3;
    b.noLock = noLock;
    const size_t n = static_cast<size_t>(b.channels) * b.frames;
    if (data && n > 0 && n <= fuzzcase::kMaxValues) {
        b.content = BufferCase::Raw;
        b.raw.assign(data, data + n);
    } else {
        b.content = n > 0 ? BufferCase::Pattern : BufferCase::Zeros;
    }
    return b;
}

// Writes the byte form that read parses back.
void save(const fs::path& dir, const std::string& name, const UnitCase& c) {
    const auto bytes = fuzzcase::write(c);
    std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                      static_cast<std::streamsize>(bytes.size()));
}

// A non-array gives an empty list; non-numbers are skipped and at most kMaxValues numbers are
// kept.
std::vector<float> firstValues(const nlohmann::json& list) {
    std::vector<float> out;
    if (!list.is_array()) return out;
    for (const auto& v : list) {
        if (out.size() == fuzzcase::kMaxValues) break;
        if (v.is_number()) out.push_back(v.get<float>());
    }
    return out;
}

// One case per plug-in unit of a patch: its buffers, its rate and outputs,
// and a host source of the same kind for each wired input.
int seedsFromPatch(const fs::path& dir, const fs::path& patch) {
    nlohmann::json doc;
    try {
        std::ifstream in(patch);
        // Comments are accepted in the JSON; any read or parse failure means no seeds from this
        // file.
        doc = nlohmann::json::parse(in, nullptr, true, true);
    } catch (const std::exception&) {
        return 0;
    }
    if (!doc.is_object() || !doc.contains("units") || !doc["units"].is_array()) return 0;
    UnitCase base;
    // Clamped to the block sizes read can produce.
    if (doc.contains("blockSize") && doc["blockSize"].is_number_integer())
        base.blockSize = std::clamp(doc["blockSize"].get<int>(), 1, 256);
    if (doc.contains("verbosity") && doc["verbosity"].is_number_integer())
        base.verbosity = std::clamp(doc["verbosity"].get<int>(), -1, 3);
    // Kept only when the rate exactly equals one of the ten table rates; otherwise code 0 stays.
    if (doc.contains("sampleRate") && doc["sampleRate"].is_number())
        for (uint8_t code = 0; code < 10; ++code)
            if (fuzzcase::sampleRateOf(code) == doc["sampleRate"].get<double>()) base.sampleRate = code;
    // World and local buffers share the kMaxBuffers cap, world buffers first.
    for (const char* key : {"buffers", "localBuffers"}) {
        if (!doc.contains(key) || !doc[key].is_array()) continue;
        for (const auto& b : doc[key]) {
            if (!b.is_object() || base.buffers.size() == fuzzcase::kMaxBuffers) continue;
            std::vector<float> data;
            if (b.contains("data")) data = firstValues(b["data"]);
            const int ch = b.value("channels", 1), fr = b.value("frames", 0);
            // Data is used only if its length matches channels × frames exactly; firstValues' cap
            // means buffers over 16 samples always get Pattern.
            const bool whole = static_cast<size_t>(ch) * static_cast<size_t>(std::max(fr, 0)) == data.size();
            base.buffers.push_back(bufferCase(ch, fr, whole ? data.data() : nullptr, b.value("coord", 0),
                                              b.value("noLock", false), std::string(key) == "localBuffers"));
        }
    }
    // Unnamed units get the name "u<index>", so references by that name still resolve; a repeated
    // name keeps its last unit.
    std::map<std::string, nlohmann::json> byName;
    const auto& units = doc["units"];
    for (size_t i = 0; i < units.size(); ++i)
        if (units[i].is_object()) byName[units[i].value("name", "u" + std::to_string(i))] = units[i];
    int written = 0;
    for (size_t i = 0; i < units.size(); ++i) {
        const auto& u = units[i];
        if (!u.is_object()) continue;
        const std::string type = u.value("type", "");
        // Only plug-in units become cases; host units such as sine or noise appear only as input
        // sources.
        if (std::find(gTypes.begin(), gTypes.end(), type) == gTypes.end()) continue;
        UnitCase c = base;
        c.type = typeIndex(type);
        const std::string rate = u.value("rate", "audio");
        // Unknown or missing rate strings count as audio (2); demand maps to 3, the rate runCase
        // pulls.
        c.rate = rate == "scalar" ? 0 : rate == "control" ? 1 : rate == "demand" ? 3 : 2;
        c.outputs = std::clamp(u.value("outputs", 1), 0, fuzzcase::kMaxOutputs);
        if (u.contains("inputs") && u["inputs"].is_array()) {
            for (const auto& v : u["inputs"]) {
                if (c.inputs.size() == fuzzcase::kMaxInputs) break;
                InputCase in;
                // A plain number stays a Const input with that value.
                if (v.is_number()) {
                    in.values = {v.get<float>()};
                    c.inputs.push_back(in);
                    continue;
                }
                std::string ref = v.is_string() ? v.get<std::string>() : "";
                // Text before the first colon names the producer: "osc:1" looks up "osc". Names
                // that resolve to nothing give an empty object and fall through to the last
                // branch.
                ref = ref.substr(0, ref.find(':'));
                auto it = byName.find(ref);
                const nlohmann::json p = it == byName.end() ? nlohmann::json::object() : it->second;
                const std::string ptype = p.value("type", ""), prate = p.value("rate", "audio");
                const nlohmann::json params = p.contains("params") ? p["params"] : nlohmann::json::object();
                auto param = [&](const char* k, float d) {
                    return params.contains(k) && params[k].is_number() ? params[k].get<float>() : d;
                };
                if (ptype == "sine") {
                    in.kind = InputCase::Sine;
                    in.values = {param("freq", 440)};
                } else if (ptype == "noise") {
                    in.kind = InputCase::Noise;
                    in.values = {param("amp", 1)};
                } else if (ptype == "impulse") {
                    in.kind = prate == "control" ? InputCase::ControlImpulse : InputCase::Impulse;
                    in.values = {param("period", 64)};
                } else if (ptype == "signal" || ptype == "sequence") {
                    in.kind = ptype == "sequence" ? InputCase::Sequence
                              : prate == "control" ? InputCase::ControlSignal
                                                   : InputCase::AudioSignal;
                    in.values = firstValues(params.value(ptype == "sequence" ? "values" : "data", nlohmann::json::array()));
                    if (in.values.empty()) in.values = {0.0f};
                } else if (ptype == "fft") {
                    // An fft producer becomes a control signal alternating between its buffer
                    // number and -1.
                    in.kind = InputCase::ControlSignal;
                    in.values = {param("buffer", 0), -1.0f};
                } else {
                    // Any other producer becomes a control signal of 0.5 or, at other rates, noise
                    // of amplitude 0.5.
                    in.kind = prate == "control" ? InputCase::ControlSignal : InputCase::Noise;
                    in.values = {0.5f};
                }
                c.inputs.push_back(in);
            }
        }
        // The patch's stem plus the unit's index keeps names distinct across example files and
        // units.
        save(dir, "patch-" + patch.stem().string() + "-" + std::to_string(i), c);
        ++written;
    }
    return written;
}

// One case per catalogued unit (realistic inputs for every type).
int seedsFromCatalog(const fs::path& dir) {
    // One case per catalogue entry whose type is among the loaded plug-ins.
    int written = 0;
    for (const auto& entry : catalog::all()) {
        if (std::find(gTypes.begin(), gTypes.end(), entry.type) == gTypes.end()) continue;
        UnitCase c;
        c.type = typeIndex(entry.type);
        c.rate = static_cast<uint8_t>(entry.rate);
        c.blockSize = 16;
        c.outputs = entry.outputs;
        if (entry.buffers) {
            // A default engine is used only to let the entry build its buffers, which are then
            // copied as world buffer cases.
            host::Engine probe;
            entry.buffers(probe);
            for (uint32_t i = 0; i < probe.world().numBuffers && i < fuzzcase::kMaxBuffers; ++i) {
                const SampleBuffer& b = probe.world().buffers[i];
                c.buffers.push_back(bufferCase(b.channels, b.frames, b.data, b.coord, b.noLock, false));
            }
        }
        for (const auto& s : entry.inputs) {
            InputCase in;
            // Each catalogue source passes its single parameter as values[0].
            const float a = static_cast<float>(s.a);
            in.values = {a};
            switch (s.kind) {
                case catalog::Source::Const: in.kind = InputCase::Const; break;
                case catalog::Source::Noise: in.kind = InputCase::Noise; break;
                case catalog::Source::Sine: in.kind = InputCase::Sine; break;
                case catalog::Source::AudioHeld: in.kind = InputCase::AudioSignal; break;
                case catalog::Source::ControlHeld: in.kind = InputCase::ControlSignal; break;
                case catalog::Source::Trigger: in.kind = InputCase::Impulse; break;
                case catalog::Source::ControlTrigger: in.kind = InputCase::ControlImpulse; break;
                case catalog::Source::Sequence: in.kind = InputCase::Sequence; break;
            }
            c.inputs.push_back(in);
        }
        // Characters other than letters, digits and '-' become '_': "Foo/bar" becomes "Foo_bar".
        std::string name = "catalog-" + entry.type + (entry.variant.empty() ? "" : "-" + entry.variant);
        std::replace_if(name.begin(), name.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)) && ch != '-'; }, '_');
        save(dir, name, c);
        ++written;
    }
    return written;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    for (const auto* lib : host::loadAllPlugins(pluginDir()))
        for (const auto& t : lib->unitTypes) gTypes.push_back(t);
    std::sort(gTypes.begin(), gTypes.end());
    if (gTypes.empty()) std::fprintf(stderr, "fuzz_units: no plug-in unit types found in %s\n", pluginDir().c_str());
    // Seed mode writes the catalogue cases and then the example patches' cases, in sorted order,
    // and exits before any fuzzing.
    if (const char* seeds = std::getenv("UGEN_FUZZ_WRITE_SEEDS")) {
        const fs::path dir(seeds);
        fs::create_directories(dir);
        int n = seedsFromCatalog(dir);
        std::vector<fs::path> patches;
        for (const auto& f : fs::directory_iterator(fs::path(UGEN_SOURCE_DIR) / "examples"))
            if (f.path().extension() == ".json") patches.push_back(f.path());
        std::sort(patches.begin(), patches.end());
        for (const auto& p : patches) n += seedsFromPatch(dir, p);
        std::fprintf(stderr, "fuzz_units: wrote %d seed cases to %s\n", n, seeds);
        std::exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // read accepts any byte string, reading zeros past the end, so every input runs as a case.
    runCase(fuzzcase::read(data, size));
    return 0;
}
