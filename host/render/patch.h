// A patch file read into what the engine needs: world options, buffers,
// units with resolved inputs, commands and the outputs to record. Every
// problem is reported as a PatchError whose message starts with the place
// in the patch ("units[3].inputs[1]: no unit named \"osc\"").
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/host.h"

namespace render {

struct PatchError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Command-line values that replace the patch's own.
struct Overrides {
    std::optional<long long> blocks;
    std::optional<double> sampleRate;
    std::optional<long long> blockSize;
    std::optional<long long> verbosity;
    std::optional<double> duration;  // seconds; replaces the patch's blocks or duration
};

struct UnitDef {
    std::string name, type;
    host::Rate rate = host::Rate::Audio;
    std::vector<host::Input> inputs;
    int outputs = 1;
    host::Params params;
    int graph = 0;  // index into Patch::graphs (0 for a patch of units)
};

struct CommandDef {
    long long block = 0;
    int unit = 0;
    std::string name;
    std::vector<host::CommandArg> args;
    std::string where;  // "commands[2]"
};

struct RecordDef {
    std::string label;  // as written, or "name:k" for the default
    int unit = 0;
    int output = 0;
};

// One graph of a patch written with "graphs": its own random state and
// local buffers; its units are in Patch::units named "graph/unit".
struct GraphDef {
    std::string name;
    ::RandomState randomState{};
    std::vector<host::BufferSpec> localBuffers;
};

struct Patch {
    host::EngineOptions options;
    long long blocks = 1;
    std::vector<host::BufferSpec> buffers, localBuffers;
    std::vector<UnitDef> units;
    std::vector<CommandDef> commands;
    std::vector<RecordDef> records;
    std::vector<std::string> warnings;  // shown only when the patch is sound
    std::vector<std::string> notes;     // what the reader did on the user's behalf (resampling)
    double memoryBytes = 0;             // estimate of buffers, sound files and block storage
    // A patch written with "graphs": the graphs in patch order and the steps
    // each block runs (graph indexes; the graphs of one step may run at the
    // same time). Both empty for a patch of units: one graph.
    std::vector<GraphDef> graphs;
    std::vector<std::vector<int>> steps;
    bool stepsDerived = false;  // no "order" in the patch: steps from the reads
};

// Reads and parses the JSON text (comments allowed); errors name the file,
// line and column.
nlohmann::json readPatchJson(const std::string& path);  // "-": standard input
// The same for text already read; `name` is how errors call it.
nlohmann::json parsePatchText(const std::string& text, const std::string& name);

// Whether a host unit type reads the param (for command-line checks).
bool hostParamKnown(const std::string& type, const std::string& param);

// Checks the whole patch against the loaded unit types and builds the
// definitions. Relative sound-file paths are looked up next to the patch
// first, then in the working directory.
// A patch with "graphs" is read by parseGraphsPatch (graphs.cpp).
Patch parsePatch(const nlohmann::json& doc, const std::string& patchDir, const Overrides& overrides);

// The reader of a patch of units. `unitGraph` (empty, or one entry per unit)
// tells which graph each unit belongs to: a read of another graph's unit is
// then left to the graphs reader, which knows the steps.
Patch parseUnitsPatch(const nlohmann::json& doc, const std::string& patchDir, const Overrides& overrides,
                      const std::vector<int>& unitGraph);
Patch parseGraphsPatch(const nlohmann::json& doc, const std::string& patchDir, const Overrides& overrides);

// "nan", "inf", "-inf" (any case, "+inf" and "infinity" too) as numbers.
std::optional<double> numberWord(const std::string& s);

// The steps as text: "[left right], then mix".
std::string describeSteps(const Patch& patch);

// Most graphs a patch may have (each keeps a print buffer).
constexpr int kMaxGraphs = 1024;

// Longest chain of demand-rate units pulling each other: each level of a
// pull is a few stack frames, and this many fit well within the main
// thread's stack (and a sanitizer build's larger frames).
constexpr int kMaxDemandDepth = 2000;

// Largest run, in blocks, that the renderer accepts.
constexpr long long kMaxBlocks = 1LL << 40;

}  // namespace render
