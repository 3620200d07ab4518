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

// A host "signal" source playing `values` (then zeros, or again when
// looping), wired as an input.
inline host::Input signal(host::Engine& e, const std::vector<double>& values, host::Rate rate = host::Rate::Audio,
                          bool loop = false) {
    return host::from(e.add("signal", rate, {}, 1, signalData(values, loop)));
}

// The tests' one pseudo-random generator: a 32-bit linear congruential
// sequence, reproducible across platforms.
struct Lcg {
    uint32_t state;
    explicit Lcg(uint32_t seed) : state(seed) {}
    uint32_t next() { return state = state * 1664525u + 1013904223u; }
    // Uniform in [-1, 1) from the top 24 bits; exact in double and in float.
    double bipolar() { return (static_cast<double>(next() >> 8) / 16777216.0 - 0.5) * 2.0; }
};

// Independent model of the graph's random generator (three-word Tausworthe),
// seeded with the three words of a RandomState.
struct Taus {
    uint32_t s1, s2, s3;
    uint32_t next() {
        s1 = ((s1 & 0xFFFFFFFEu) << 12) ^ (((s1 << 13) ^ s1) >> 19);
        s2 = ((s2 & 0xFFFFFFF8u) << 4) ^ (((s2 << 2) ^ s2) >> 25);
        s3 = ((s3 & 0xFFFFFFF0u) << 17) ^ (((s3 << 3) ^ s3) >> 11);
        return s1 ^ s2 ^ s3;
    }
    // A float in [0, 1) from the top 23 bits.
    float unit() {
        const uint32_t w = 0x3F800000u | (next() >> 9);
        float f;
        std::memcpy(&f, &w, 4);
        return f - 1.0f;
    }
};

// A deterministic test signal in [-amp, amp], each value float-exact.
inline std::vector<double> noise(size_t n, unsigned seed, double amp = 1.0) {
    std::vector<double> x(n);
    Lcg g(seed);
    for (auto& v : x) v = static_cast<float>(g.bipolar() * amp);
    return x;
}

// `blocks` blocks of output 0 of a unit of `type` at audio rate whose input 0
// is the audio signal x and whose other inputs are `rest`.
inline std::vector<float> renderFedBy(const std::string& type, const std::vector<double>& x,
                                      std::vector<host::Input> rest, int blocks, host::EngineOptions options = {}) {
    host::Engine e(options);
    rest.insert(rest.begin(), signal(e, x));
    const int u = e.add(type, host::Rate::Audio, rest);
    return e.render(u, blocks);
}

inline uint32_t bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

// Every sample equal to the bit (NaN payloads and signed zeros included);
// reports the first that differs.
inline void expectBits(const std::vector<float>& got, const std::vector<float>& want, const std::string& what = "") {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); ++i) {
        if (bits(got[i]) != bits(want[i])) {
            ADD_FAILURE() << what << " sample " << i << " got " << got[i] << " want " << want[i];
            return;
        }
    }
}

// Constructs the graph, then returns the unit's first sample as the
// constructor left it followed by `blocks` blocks of output `output` (one
// value per block for a unit below audio rate).
inline std::vector<float> firstSampleAndBlocks(host::Engine& e, int unit, int blocks, int output = 0) {
    e.construct();
    const int block = e.unitRate(unit) == host::Rate::Audio ? e.options().blockSize : 1;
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
