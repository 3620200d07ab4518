// Drives one unit from host "signal" sources and the same unit's model from the
// same input values, so the two can be compared bit for bit, constructor's
// first sample included.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/support.h"

namespace model_feed {

// One input: a constant wire, or a "signal" source at audio or control rate.
struct Feed {
    std::vector<double> data;
    host::Rate rate = host::Rate::Audio;
    bool constant = false;
    float value = 0.0f;

    static Feed k(float v) {
        Feed f;
        f.constant = true;
        f.value = v;
        return f;
    }
    static Feed audio(std::vector<double> d) { return {std::move(d), host::Rate::Audio, false, 0.0f}; }
    static Feed control(std::vector<double> d) { return {std::move(d), host::Rate::Control, false, 0.0f}; }

    // Sample i of call `call` (-1 is the constructor): the source writes its
    // value 0 at construction and block 0 starts again from value 0.
    float at(int call, int i, int block) const {
        if (constant) return value;
        size_t idx = 0;
        if (call >= 0) idx = rate == host::Rate::Audio ? static_cast<size_t>(call) * block + i : call;
        return idx < data.size() ? static_cast<float>(data[idx]) : 0.0f;
    }
};

// Reads input k at sample i of the current call.
using In = std::function<float(int k, int i)>;

struct RunSetup {
    double sampleRate = 48000;
    int block = 64;
    int blocks = 6;
    host::Rate unitRate = host::Rate::Audio;
    int samplesPerCall() const { return unitRate == host::Rate::Audio ? block : 1; }
    // The unit's own rate and slope factor, as the host gives them.
    double unitSampleRate() const { return unitRate == host::Rate::Audio ? sampleRate : sampleRate / block; }
    double slopeFactor() const { return unitRate == host::Rate::Audio ? 1.0 / block : 1.0; }
};

struct Result {
    float first = 0;         // output 0 right after construction
    std::vector<float> out;  // every call's samples, in order
};

inline Result runUnit(const std::string& type, const RunSetup& s, const std::vector<Feed>& feeds) {
    host::Engine e({.sampleRate = s.sampleRate, .blockSize = s.block});
    std::vector<host::Input> ins;
    for (const auto& f : feeds) {
        if (f.constant)
            ins.emplace_back(f.value);
        else
            ins.push_back(host::from(e.add("signal", f.rate, {}, 1, testing_support::signalData(f.data))));
    }
    const int id = e.add(type, s.unitRate, ins);
    e.construct();
    Result r;
    r.first = e.output(id)[0];
    for (int b = 0; b < s.blocks; ++b) {
        e.runBlock();
        const float* o = e.output(id);
        r.out.insert(r.out.end(), o, o + s.samplesPerCall());
    }
    return r;
}

// Runs a model's calc(n, in) for the priming call (when `primes`) and every
// block, with the same input values the host's sources produce.
template <class Calc>
Result runModel(const RunSetup& s, const std::vector<Feed>& feeds, bool primes, Calc calc) {
    Result r;
    auto callWith = [&](int call, int n, std::vector<float>& out) {
        In in = [&](int k, int i) { return feeds[k].at(call, i, s.block); };
        out.assign(n, 0.0f);
        calc(n, in, out.data());
    };
    std::vector<float> o;
    if (primes) {
        callWith(-1, 1, o);
        r.first = o[0];
    }
    for (int b = 0; b < s.blocks; ++b) {
        callWith(b, s.samplesPerCall(), o);
        r.out.insert(r.out.end(), o.begin(), o.end());
    }
    return r;
}

inline bool sameBits(float a, float b) {
    if (std::isnan(a) && std::isnan(b)) return true;
    return testing_support::bits(a) == testing_support::bits(b);
}

// Bit-for-bit comparison; reports the first differing sample.
inline void expectSame(const Result& unit, const Result& model, bool checkFirst, const std::string& what) {
    if (checkFirst) {
        EXPECT_TRUE(sameBits(unit.first, model.first))
            << what << ": first sample " << unit.first << " vs model " << model.first;
    }
    ASSERT_EQ(unit.out.size(), model.out.size()) << what;
    for (size_t i = 0; i < unit.out.size(); ++i) {
        if (!sameBits(unit.out[i], model.out[i])) {
            ADD_FAILURE() << what << ": sample " << i << " is " << unit.out[i] << " (0x" << std::hex
                          << testing_support::bits(unit.out[i]) << "), model " << model.out[i] << " (0x"
                          << testing_support::bits(model.out[i]) << std::dec << ")";
            return;
        }
    }
}

using testing_support::noise;

// A sum of two sines with a little noise: a realistic audio input.
inline std::vector<double> tone(size_t n, double f1, double f2, double sr, double amp = 0.8) {
    std::vector<double> x(n);
    const auto nz = noise(n, 99, 0.05);
    for (size_t i = 0; i < n; ++i)
        x[i] = static_cast<float>(amp * (0.7 * std::sin(6.283185307179586 * f1 * i / sr) +
                                         0.3 * std::sin(6.283185307179586 * f2 * i / sr)) +
                                  nz[i]);
    return x;
}

}  // namespace model_feed
