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
Patch parsePatch(const nlohmann::json& doc, const std::string& patchDir, const Overrides& overrides);

// Longest chain of demand-rate units pulling each other: each level of a
// pull is a few stack frames, and this many fit well within the main
// thread's stack (and a sanitizer build's larger frames).
constexpr int kMaxDemandDepth = 2000;

// Largest run, in blocks, that the renderer accepts.
constexpr long long kMaxBlocks = 1LL << 40;

}  // namespace render
