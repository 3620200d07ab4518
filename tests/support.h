// Small helpers shared by the test programs.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "host/host.h"

namespace testing_support {

inline const host::LibraryInfo& plugin(const std::string& name) {
    return host::loadPlugin(name, UGEN_PLUGIN_DIR);
}

inline host::Params signalData(const std::vector<double>& values, bool loop = false) {
    return {{"data", values}, {"loop", loop}};
}

inline uint32_t bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

}  // namespace testing_support
