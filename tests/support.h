// Small helpers shared by the test programs.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

// Every sample equal to the bit (NaN payloads and signed zeros included).
inline void expectBits(const std::vector<float>& got, const std::vector<float>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(bits(got[i]), bits(want[i])) << "sample " << i << " got " << got[i] << " want " << want[i];
}

// Constructs the graph, then returns the unit's first sample as the
// constructor left it followed by `blocks` blocks of output `output`.
inline std::vector<float> firstSampleAndBlocks(host::Engine& e, int unit, int blocks, int output = 0) {
    e.construct();
    const int block = e.options().blockSize;
    std::vector<float> got{e.output(unit, output)[0]};
    for (int b = 0; b < blocks; ++b) {
        e.runBlock();
        got.insert(got.end(), e.output(unit, output), e.output(unit, output) + block);
    }
    return got;
}

// What a unit fed by a "signal" of values x sees: x[0] at construction, then
// x[0], x[1], ... one per sample (0 past the end).
inline std::vector<float> seenBySignalConsumer(const std::vector<double>& x, int samples) {
    std::vector<float> v{static_cast<float>(x[0])};
    for (int i = 0; i < samples; ++i) v.push_back(i < static_cast<int>(x.size()) ? static_cast<float>(x[i]) : 0.0f);
    return v;
}

}  // namespace testing_support
