// A catalogue of every unit type with realistic inputs, one entry per rate
// variant whose hot loop differs. Used by the benchmarks, the hostile-input
// and no-allocation tests and the fuzzer to build a unit in a few lines.
// Every type a plug-in registers needs at least one entry here
// (tests/test_catalog.cpp fails otherwise).
#pragma once

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "host/host.h"

namespace catalog {

// How one input of the unit under test is fed.
struct Source {
    // The kind decides how build reads a and b. Const uses a as the value. Noise uses a as the
    // amplitude. Sine uses a as the frequency and b as the amplitude. The held kinds, Sequence and
    // the two trigger kinds use only a. The helpers below fill a and b, and a field a helper
    // leaves out stays 0.
    enum Kind { Const, Noise, Sine, AudioHeld, ControlHeld, Trigger, ControlTrigger, Sequence } kind;
    double a = 0, b = 0;
};
// This is the only kind that adds no unit. build passes the number straight in as an input, while
// every other helper makes build add a source unit first.
inline Source k(double v) { return {Source::Const, v}; }
inline Source noise(double amp = 1.0) { return {Source::Noise, amp}; }
inline Source sine(double freq, double amp = 1.0) { return {Source::Sine, freq, amp}; }
// Both held kinds become a "signal" unit that loops a one-value array. The input keeps a constant
// value but arrives on a wire at audio or control rate, so a row can pick the per-sample path of a
// unit, as RMS "per-sample freq" does with audio(10).
inline Source audio(double v) { return {Source::AudioHeld, v}; }
inline Source control(double v) { return {Source::ControlHeld, v}; }
// The period is passed as the "period" parameter of an audio-rate "impulse" unit. ctrig builds the
// same unit at control rate.
inline Source trig(double period) { return {Source::Trigger, period}; }
inline Source ctrig(double period) { return {Source::ControlTrigger, period}; }
// seq builds a demand-rate "sequence" unit that repeats its one value.
inline Source seq(double v) { return {Source::Sequence, v}; }

using BufferSetup = std::function<void(host::Engine&)>;

// Each entry is one catalogue row. type and rate go to Engine::add, and outputs is the output
// count passed there. variant tells apart rows of one type and is shown by label.
struct Entry {
    std::string library, type, variant;
    host::Rate rate;
    std::vector<Source> inputs;
    int outputs = 1;
    BufferSetup buffers;  // world buffers the unit reads (may be empty)

    // The trailing defaults let most rows in all() give only library, type, variant, rate and
    // inputs as a braced list.
    Entry(std::string lib, std::string t, std::string var, host::Rate r, std::vector<Source> in, int outs = 1,
          BufferSetup bufs = {})
        : library(std::move(lib)), type(std::move(t)), variant(std::move(var)), rate(r), inputs(std::move(in)),
          outputs(outs), buffers(std::move(bufs)) {}
};

// A spectral frame of N bins in complex form, deterministic content.
inline host::BufferSpec spectralFrame(int n, unsigned seed) {
    host::BufferSpec b{1, n, {}, 1, false};
    b.data.resize(static_cast<size_t>(n));
    unsigned s = seed;
    for (int i = 0; i < n; ++i) {
        // This is a linear congruential step. Unsigned arithmetic wraps it modulo 2^32, so one
        // seed always gives the same frame.
        s = s * 1664525u + 1013904223u;
        // s >> 8 keeps 24 bits, and dividing by 2^24 maps them into [0, 1). After subtracting 0.5
        // and scaling by 8 the value lies in [-4, 4). The divisor 1 + 0.05i then tapers later
        // entries; at i = 20 it halves them.
        b.data[i] = (static_cast<float>(s >> 8) / 16777216.0f - 0.5f) * 8.0f / (1.0f + i * 0.05f);
    }
    return b;
}

// A dictionary of `atoms` unit-energy windowed sinusoids of `length` samples.
inline host::BufferSpec dictionary(int atoms, int length) {
    host::BufferSpec b{atoms, length, {}, 0, false};
    b.data.resize(static_cast<size_t>(atoms) * length);
    for (int j = 0; j < atoms; ++j) {
        double energy = 0;
        for (int t = 0; t < length; ++t) {
            // w is a Hann window over the length. The atom it shapes is a sine with j + 1 whole
            // cycles per length.
            double w = 0.5 - 0.5 * std::cos(2 * M_PI * t / length);
            double v = w * std::sin(2 * M_PI * (j + 1) * t / length);
            // Samples are stored interleaved, so sample t of atom j sits at t * atoms + j and each
            // atom is one column.
            b.data[static_cast<size_t>(t) * atoms + j] = static_cast<float>(v);
            energy += v * v;
        }
        // Dividing by the square root of the summed squares gives every atom a sum of squares of
        // 1.
        for (int t = 0; t < length; ++t) b.data[static_cast<size_t>(t) * atoms + j] /= static_cast<float>(std::sqrt(energy));
    }
    return b;
}

// Frames are added with seeds 17, 18, and so on. The frames therefore differ from one another but
// repeat exactly across runs, which FrameCompare's frames(2, 1024) relies on.
inline BufferSetup frames(int count, int n) {
    return [count, n](host::Engine& e) {
        for (int i = 0; i < count; ++i) e.addBuffer(spectralFrame(n, 17u + i));
    };
}

// The list is built anew on each call, so callers can change their copy freely.
inline std::vector<Entry> all() {
    using host::Rate;
    const Rate A = Rate::Audio, C = Rate::Control, D = Rate::Demand;
    // Rows of one type differ in which inputs are constants and which are audio or trigger wires.
    // Examples are Summer 1 to 6 and ComplexRes A to D. An explicit sixth field overrides the
    // single output, so MatchingP asks for 2 + 2 * 4 = 10 outputs and FeatureSave for 0. A
    // character literal such as k('v') passes that character's code as a double.
    std::vector<Entry> v = {
        {"power", "RMS", "per-block freq", A, {noise(), k(10)}},
        {"power", "RMS", "per-sample freq", A, {noise(), audio(10)}},
        {"shapers", "CrossoverDistortion", "", A, {noise(), k(0.5), k(0.5)}},
        {"shapers", "SmoothDecimator", "", A, {noise(), k(8000), k(0.5)}},
        {"shapers", "Decimator", "", A, {noise(), k(8000), k(8)}},
        {"shapers", "SineShaper", "", A, {noise(), k(0.8)}},
        {"shapers", "Disintegrator", "", A, {noise(), k(0.5), k(-1)}},
        {"wavebend", "InsideOut", "", A, {noise()}},
        {"wavebend", "WaveLoss", "fixed", A, {sine(440), k(1), k(2), k(1)}},
        {"wavebend", "WaveLoss", "random", A, {sine(440), k(1), k(2), k(2)}},
        {"wavebend", "Squiz", "", A, {sine(220), k(2), k(1), k(0.1)}},
        {"ringmod", "DiodeRingMod", "", A, {noise(), noise(0.7)}},
        {"accumulate", "Summer", "1", A, {trig(16), k(0.1), k(0), k(0)}},
        {"accumulate", "Summer", "2", A, {trig(16), audio(0.1), k(0), k(0)}},
        {"accumulate", "Summer", "3", A, {trig(16), k(0.1), trig(1000), k(0)}},
        {"accumulate", "Summer", "4", A, {trig(16), audio(0.1), trig(1000), k(0)}},
        {"accumulate", "Summer", "5", A, {trig(16), k(0.1), ctrig(50), k(0)}},
        {"accumulate", "Summer", "6", A, {trig(16), audio(0.1), ctrig(50), k(0)}},
        {"accumulate", "WrapSummer", "1", A, {trig(16), k(0.3), k(0), k(1), k(0), k(0)}},
        {"accumulate", "WrapSummer", "2", A, {trig(16), audio(0.3), k(0), k(1), k(0), k(0)}},
        {"accumulate", "WrapSummer", "3", A, {trig(16), k(0.3), k(0), k(1), trig(1000), k(0)}},
        {"accumulate", "WrapSummer", "4", A, {trig(16), audio(0.3), k(0), k(1), trig(1000), k(0)}},
        {"accumulate", "WrapSummer", "5", A, {trig(16), k(0.3), k(0), k(1), ctrig(50), k(0)}},
        {"accumulate", "WrapSummer", "6", A, {trig(16), audio(0.3), k(0), k(1), ctrig(50), k(0)}},
        {"gatedstats", "MeanTriggered", "audio trigger", A, {noise(), trig(4), k(64)}},
        {"gatedstats", "MeanTriggered", "control trigger", A, {noise(), control(1), k(64)}},
        {"gatedstats", "MedianTriggered", "audio trigger", A, {noise(), trig(4), k(15)}},
        {"gatedstats", "MedianTriggered", "control trigger", A, {noise(), control(1), k(15)}},
        {"gatedstats", "MedianTriggered", "N 255 gate open", A, {noise(), control(1), k(255)}},
        {"windowsum", "MovingSum", "", A, {noise(), k(100), k(1000)}},
        {"windowsum", "MovingAverage", "", A, {noise(), k(100), k(1000)}},
        {"switching", "SwitchDelay", "", A, {noise(), k(0.5), k(0.5), k(0.1), k(0.3), k(0.5)}},
        {"switching", "AverageOutput", "", A, {noise(), k(0)}},
        {"pitchclass", "Chromagram", "", C, {k(0), k(1024), k(12), k(130.81), k(4), k(1), k(0.9), k(2), k(1)}, 12,
         frames(1, 1024)},
        {"roughness", "SensoryDissonance", "", C, {k(0), k(100), k(0.1), k(0.01), k(1)}, 1, frames(1, 1024)},
        {"roughness", "SpectralEntropy", "", C, {k(0), k(1024), k(4)}, 4, frames(1, 1024)},
        {"framediff", "FrameCompare", "", C, {k(0), k(1), k(0.5)}, 1, frames(2, 1024)},
        {"onsetslope", "AttackSlope", "", A, {noise(), k(256), k(10), k(0.9), k(0.05), k(0.1), k(10), k(5)}, 6},
        {"cochlea", "Gammatone", "", A, {noise(), k(1000), k(100)}},
        {"cochlea", "Meddis", "", A, {noise()}},
        {"cochlea", "HairCell", "", A, {noise(), k(5), k(3000), k(500), k(0.999)}},
        {"resonator", "ComplexRes", "A audio freq+decay", A, {noise(), audio(1000), audio(0.1)}},
        {"resonator", "ComplexRes", "B audio freq", A, {noise(), audio(1000), k(0.1)}},
        {"resonator", "ComplexRes", "C audio decay", A, {noise(), k(1000), audio(0.1)}},
        {"resonator", "ComplexRes", "D control", A, {noise(), k(1000), k(0.1)}},
        {"drumhead", "MembraneCircle", "", A, {trig(4800), k(0.05), k(0.99999)}},
        {"drumhead", "MembraneHexagon", "", A, {trig(4800), k(0.05), k(0.99999)}},
        {"population", "LotkaVolterra", "", A, {k(100), k(1), k(0.5), k(0.5), k(0.8), k(0.05), k(1), k(1)}, 2},
        {"population", "ArneodoCoulletTresser", "", A, {k(100), k(1.5), k(0.05), k(0.5), k(0.5), k(0.5)}, 3},
        {"dpwosc", "SawDPW", "audio freq", A, {audio(440), k(0)}},
        {"dpwosc", "SawDPW", "control freq", A, {k(440), k(0)}},
        {"dpwosc", "SawDPW", "control rate", C, {k(10), k(0)}},
        {"neural", "Dneuromodule", "", D, {k(2), k(-2), k(3), k(0.5), k(-0.5), k(-4), k(1.5), k(-1.5), k(4)}, 2},
        {"shiftreg", "DNoiseRing", "", D, {k(0.2), k(0.5), k(1), k(16), k(12345)}},
        {"sparse", "MatchingP", "", A, {k(0), noise(), k(64), k(4), k(0.5)}, 2 + 2 * 4,
         [](host::Engine& e) { e.addBuffer(dictionary(64, 256)); }},
        {"sparse", "MatchingPResynth", "", A, {k(0), k(0), k(2), trig(128), noise(0.1), k(3), k(0.5), k(10), k(-0.25)}, 1,
         [](host::Engine& e) { e.addBuffer(dictionary(64, 256)); }},
        {"textmeter", "TextVU", "", C, {k(0), control(0.5), k(20), k(0), k(2), k('v'), k('u')}},
        {"featurelog", "FeatureSave", "", C, {k(2), k(1), control(0.25), control(0.75)}, 0},
        {"environ", "Getenv", "", C, {k(4), k(1), k('H'), k('O'), k('M'), k('E')}},
        {"environ", "Clockmus", "", C, {}},
    };
    // The entries are returned by value.
    return v;
}

// Adds the sources of an entry and the unit itself; returns the unit's index.
inline int build(host::Engine& e, const Entry& entry) {
    using host::Rate;
    // Buffers are set up before any unit is added, so they already exist when the unit under test
    // is constructed.
    if (entry.buffers) entry.buffers(e);
    // Each source gives exactly one input at the same position as in entry.inputs, so the order of
    // a row's inputs is the order the unit sees.
    std::vector<host::Input> inputs;
    for (const Source& s : entry.inputs) {
        switch (s.kind) {
            // A constant becomes an Input built from the double itself, and no engine unit is
            // added.
            case Source::Const: inputs.emplace_back(s.a); break;
            case Source::Noise:
                // The fixed seed 7 makes every noise source, and so every benchmark or test run,
                // repeat the same samples.
                inputs.push_back(host::from(e.add("noise", Rate::Audio, {}, 1, {{"amp", s.a}, {"seed", 7.0}})));
                break;
            case Source::Sine:
                inputs.push_back(host::from(e.add("sine", Rate::Audio, {}, 1, {{"freq", s.a}, {"amp", s.b}})));
                break;
            case Source::AudioHeld:
            case Source::ControlHeld:
                // The kind picks the rate of the signal unit. AudioHeld gives Audio, and
                // ControlHeld gives Control.
                inputs.push_back(host::from(e.add("signal", s.kind == Source::AudioHeld ? Rate::Audio : Rate::Control, {},
                                                  1, {{"data", std::vector<double>{s.a}}, {"loop", true}})));
                break;
            case Source::Trigger:
            case Source::ControlTrigger:
                // Trigger gives an audio-rate impulse, and ControlTrigger a control-rate one, with
                // the same period.
                inputs.push_back(host::from(e.add("impulse", s.kind == Source::Trigger ? Rate::Audio : Rate::Control, {},
                                                  1, {{"period", s.a}})));
                break;
            case Source::Sequence:
                // The sequence is demand rate, so the unit under test pulls it. With repeat set it
                // never runs out.
                inputs.push_back(host::from(e.add("sequence", Rate::Demand, {}, 1,
                                                  {{"values", std::vector<double>{s.a}}, {"repeat", true}})));
                break;
        }
    }
    // Every source unit is added before this call, so their indices come before the index returned
    // here.
    return e.add(entry.type, entry.rate, inputs, entry.outputs);
}

inline std::string label(const Entry& e) {
    // An entry with a variant reads as "RMS (per-block freq)", and one without reads as just
    // "InsideOut".
    return e.variant.empty() ? e.type : e.type + " (" + e.variant + ")";
}

}  // namespace catalog
