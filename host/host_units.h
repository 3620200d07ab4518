// What the patch reader and the engine know about the host's own unit types
// beyond their constructors: one row per type (host_units.cpp), so a rule
// about a host type is written in one place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/host.h"

namespace host {

enum class ParamKind { Number, Whole, List, Bool, Text };
struct ParamRule {
    const char* name;
    ParamKind kind;
};

struct HostTypeRules {
    const char* name;
    std::vector<ParamRule> params = {};  // what `params` may hold
    Rate defaultRate = Rate::Audio;  // when the patch names none
    std::vector<Rate> rates = {};        // the rates it runs at (empty: any)
    const char* ratesRule = "";      // the refusal of any other rate
    bool readsInputs = true;         // false: inputs given are ignored
    size_t minInputs = 0, maxInputs = SIZE_MAX;
    const char* inputsRule = "";  // the refusal of a count outside them
    // Outputs when the patch gives no count (null: one).
    int (*defaultOutputs)(size_t inputs) = nullptr;
    // Checks the params read from the patch; throws GraphError("param: why").
    void (*checkParams)(const Params& params) = nullptr;
    // Checks the params against the world buffers and fills what they
    // decide; throws GraphError("param: why").
    void (*checkBuffers)(Params& params, const std::vector<BufferSpec>& worldBuffers) = nullptr;
};

// The row of a host type; null for any other name.
const HostTypeRules* hostTypeRules(const std::string& type);

// The fft's rows (host_fft.cpp).
void fftCheckParams(const Params& params);
void fftCheckBuffers(Params& params, const std::vector<BufferSpec>& worldBuffers);

}  // namespace host
