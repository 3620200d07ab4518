// The host's own unit types: sources (signal, sine, noise, impulse) and the
// demand-rate pair (sequence, demand) used to drive demand-rate units.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "frame/frame.h"
#include "host/host.h"
#include "host/host_units.h"
#include "host/splitmix.h"

namespace host {
namespace {

// Reads the params through the header at the start of the unit record; each unit struct in this
// file begins with a HostUnitHeader, so the cast fits every one of them.
const Params& paramsOf(UnitRecord* u) { return *reinterpret_cast<HostUnitHeader*>(u)->params; }

// Returns null when the key is absent or holds something other than a number list, so callers must
// check before dereferencing. The pointer aims into the Params map and is valid only while that
// map lives.
const std::vector<double>* paramList(const Params& p, const std::string& key) {
    auto it = p.find(key);
    if (it == p.end()) return nullptr;
    return std::get_if<std::vector<double>>(&it->second);
}

// A missing key counts as false. Any nonzero number, NaN included, counts as true.
bool paramBool(const Params& p, const std::string& key) { return paramNumber(p, key, 0.0) != 0.0; }

// A source with no output has nothing to compute.
void noOutputs(UnitRecord*, int32_t) {}

// Declared ahead because the signal constructor uses it before its definition below.
int64_t clampIndex(double v);

// ---- signal: plays a list of values, each held for `hold` samples (blocks at control rate)
struct Signal {
    HostUnitHeader head;
    // Points into the unit's params (the "data" list). It is null when the patch gives no list,
    // and then the signal outputs zeros.
    const std::vector<double>* values;
    // position counts steps since construction. hold is at least 1 once the constructor has run,
    // so the division in signalValue never divides by zero.
    int64_t position, hold;
    bool loop;
};

// Maps a step to a list index by integer division by hold. With hold 3 and two values, steps 0-2
// give values[0] and 3-5 give values[1]. Step 7 gives index 2, past the end, so it yields 0
// without loop or values[0] with it.
float signalValue(const Signal* s, int64_t step) {
    if (!s->values || s->values->empty()) return 0.0f;
    const int64_t pos = s->hold == 1 ? step : step / s->hold;
    const int64_t size = static_cast<int64_t>(s->values->size());
    if (pos < size) return static_cast<float>((*s->values)[pos]);
    if (!s->loop) return 0.0f;
    return static_cast<float>((*s->values)[pos % size]);
}

// Writes n consecutive steps and advances position once per sample, so the next call continues
// where this one stopped.
void signalCalc(UnitRecord* u, int32_t n) {
    Signal* s = frame::self<Signal>(u);
    float* out = frame::out(u, 0);
    for (int32_t i = 0; i < n; ++i) out[i] = signalValue(s, s->position++);
}

void signalCtor(UnitRecord* u) {
    Signal* s = frame::self<Signal>(u);
    s->values = paramList(paramsOf(u), "data");
    s->loop = paramBool(paramsOf(u), "loop");
    // clampIndex turns NaN into 0 and truncates fractions, then the max with 1 lifts 0 and
    // negatives to 1; for example hold 2.7 becomes 2.
    s->hold = std::max<int64_t>(1, clampIndex(paramNumber(paramsOf(u), "hold", 1)));
    s->position = 0;
    // With no output the calc does nothing, since signalCalc would write to output 0.
    u->calcFunc = u->numOutputs > 0 ? signalCalc : noOutputs;
    // Writes the step-0 value as the initial output without advancing position, so the first calc
    // writes step 0 again.
    if (u->numOutputs > 0) frame::out(u, 0)[0] = signalValue(s, 0);
}

// ---- sine: amp * sin(phase + 2 pi f t / rate), t counted in samples (blocks)
struct Sine {
    HostUnitHeader head;
    double freq, amp, phase;
    int64_t t;
};

// Time is the step count divided by the rate frame::sampleRate reports. At 48000 with freq 1000, t
// = 12 gives 1000 * 12 / 48000 = 0.25 of a cycle added to phase, which is in radians.
float sineValue(const Sine* s, double rate, int64_t t) {
    return static_cast<float>(s->amp * std::sin(s->phase + 2.0 * M_PI * s->freq * static_cast<double>(t) / rate));
}

void sineCalc(UnitRecord* u, int32_t n) {
    Sine* s = frame::self<Sine>(u);
    float* out = frame::out(u, 0);
    const double rate = frame::sampleRate(u);
    for (int32_t i = 0; i < n; ++i) out[i] = sineValue(s, rate, s->t++);
}

void sineCtor(UnitRecord* u) {
    Sine* s = frame::self<Sine>(u);
    const Params& p = paramsOf(u);
    // Defaults are 440 for freq, 1 for amp and 0 for phase when the patch leaves them out.
    s->freq = paramNumber(p, "freq", 440.0);
    s->amp = paramNumber(p, "amp", 1.0);
    s->phase = paramNumber(p, "phase", 0.0);
    s->t = 0;
    u->calcFunc = u->numOutputs > 0 ? sineCalc : noOutputs;
    if (u->numOutputs > 0) frame::out(u, 0)[0] = sineValue(s, frame::sampleRate(u), 0);
}

// Whole-number param as a 64-bit integer (NaN -> 0, huge values clamped).
int64_t clampIndex(double v) {
    // v == v is false only for NaN, which maps to 0.
    if (!(v == v)) return 0;
    // The ±4e18 bounds lie inside the int64 range, so the cast below never overflows and negating
    // a clamped value stays in range.
    if (v > 4e18) return static_cast<int64_t>(4e18);
    if (v < -4e18) return static_cast<int64_t>(-4e18);
    return static_cast<int64_t>(v);
}

// ---- noise: uniform in [-amp, amp) from its own splitmix64 generator
struct Noise {
    HostUnitHeader head;
    // Advanced by kGoldenGamma before each sample; each output is mix64 of the advanced state.
    uint64_t state;
    double amp;
};

float noiseValue(const Noise* s, uint64_t state) {
    // The top 24 bits of the mixed value, scaled by 2^-24, give a value in [0, 1) on a 24-bit
    // grid.
    const double unit = static_cast<double>(mix64(state) >> 40) * (1.0 / 16777216.0);  // [0, 1)
    const float v = static_cast<float>(s->amp * (2.0 * unit - 1.0));
    // Rounding to float can land exactly on amp. For a positive amp, nextafter then steps one
    // float toward zero to keep the result below amp.
    return v >= static_cast<float>(s->amp) && s->amp > 0 ? std::nextafter(v, 0.0f) : v;
}

void noiseCalc(UnitRecord* u, int32_t n) {
    Noise* s = frame::self<Noise>(u);
    float* out = frame::out(u, 0);
    for (int32_t i = 0; i < n; ++i) {
        // Advances first and then mixes, matching the constructor's preview of state +
        // kGoldenGamma.
        s->state += kGoldenGamma;
        out[i] = noiseValue(s, s->state);
    }
}

void noiseCtor(UnitRecord* u) {
    Noise* s = frame::self<Noise>(u);
    s->amp = paramNumber(paramsOf(u), "amp", 1.0);
    // The seed is truncated to a whole number by clampIndex and multiplied by a fixed constant,
    // wrapping modulo 2^64.
    s->state = static_cast<uint64_t>(clampIndex(paramNumber(paramsOf(u), "seed", 1.0))) * 0x2545F4914F6CDD1Dull;
    u->calcFunc = u->numOutputs > 0 ? noiseCalc : noOutputs;
    // The initial output previews the first sample from state + kGoldenGamma without storing it,
    // so the first calc produces that same value again.
    if (u->numOutputs > 0) frame::out(u, 0)[0] = noiseValue(s, s->state + kGoldenGamma);
}

// ---- impulse: 1 at indices offset + k * period, else 0
struct Impulse {
    HostUnitHeader head;
    // index counts samples from 0. period and offset are whole numbers clamped by clampIndex.
    int64_t period, offset, index;
};

// A negative period counts back from the offset (offset, offset + period, ...).
float impulseValue(const Impulse* s, int64_t index) {
    // Period 0 fires once, at the offset itself.
    if (s->period == 0) return index == s->offset ? 1.0f : 0.0f;
    // Checking index >= offset first keeps the % operand non-negative. Period 4 with offset 3
    // fires at 3, 7 and 11, and never before 3.
    if (s->period > 0) return index >= s->offset && (index - s->offset) % s->period == 0 ? 1.0f : 0.0f;
    // Period -4 with offset 10 fires at 10, 6 and 2, and never after 10. Because clampIndex bounds
    // the period, -period cannot overflow.
    return index <= s->offset && (s->offset - index) % -s->period == 0 ? 1.0f : 0.0f;
}

void impulseCalc(UnitRecord* u, int32_t n) {
    Impulse* s = frame::self<Impulse>(u);
    float* out = frame::out(u, 0);
    for (int32_t i = 0; i < n; ++i) out[i] = impulseValue(s, s->index++);
}

void impulseCtor(UnitRecord* u) {
    Impulse* s = frame::self<Impulse>(u);
    s->period = clampIndex(paramNumber(paramsOf(u), "period", 0.0));
    s->offset = clampIndex(paramNumber(paramsOf(u), "offset", 0.0));
    s->index = 0;
    u->calcFunc = u->numOutputs > 0 ? impulseCalc : noOutputs;
    if (u->numOutputs > 0) frame::out(u, 0)[0] = impulseValue(s, 0);
}

// ---- sequence (demand rate): index >= 1 yields the next value, 0 starts over
struct Sequence {
    HostUnitHeader head;
    // The "values" list from params, or null when absent.
    const std::vector<double>* values;
    int64_t position;
    bool repeat;
};

// The second argument is a demand index, not a sample count. Index 0 or below only rewinds to the
// start and writes nothing; index 1 or above emits the value at position and advances.
void sequenceCalc(UnitRecord* u, int32_t index) {
    Sequence* s = frame::self<Sequence>(u);
    if (index <= 0) {
        s->position = 0;
        return;
    }
    const int64_t size = s->values ? static_cast<int64_t>(s->values->size()) : 0;
    // NaN marks an exhausted sequence. With values {5, 6} and repeat off, three pulls give 5, 6,
    // NaN; with repeat on, the third gives 5 again.
    float v = std::numeric_limits<float>::quiet_NaN();
    if (s->position < size)
        v = static_cast<float>((*s->values)[s->position]);
    else if (s->repeat && size > 0)
        v = static_cast<float>((*s->values)[s->position % size]);
    // position keeps counting past the end so the modulo wraps repeating sequences.
    ++s->position;
    if (u->numOutputs > 0) frame::out(u, 0)[0] = v;
}

void sequenceCtor(UnitRecord* u) {
    Sequence* s = frame::self<Sequence>(u);
    s->values = paramList(paramsOf(u), "values");
    s->repeat = paramBool(paramsOf(u), "repeat");
    s->position = 0;
    // Unlike the sources, it sets no initial output and installs its calc even with no outputs;
    // the calc checks numOutputs itself.
    u->calcFunc = sequenceCalc;
}

// ---- demand: pulls its demand-rate sources on rising trigger edges
enum { kTrigger, kReset, kFirstSource };

struct Demand {
    HostUnitHeader head;
    // The previous sample's trigger and reset, kept across blocks so an edge that spans a block
    // boundary is still seen.
    float prevTrigger;
    float prevReset;
    // Number of inputs after trigger and reset, with one held value for each.
    uint32_t sources;
    float* held;  // last pulled value per source (pool memory)
};

// Within each sample a reset edge rewinds every source before a trigger edge pulls. A reset and a
// trigger in the same sample therefore restart each source and then take its first value.
void demandCalc(UnitRecord* u, int32_t n) {
    Demand* s = frame::self<Demand>(u);
    // Only min(outputs, sources) channels are written, since held has one slot per source.
    const uint32_t outputs = frame::numOutputs(u) < s->sources ? frame::numOutputs(u) : s->sources;
    const float* trig = frame::in(u, kTrigger);
    const float* reset = frame::in(u, kReset);
    for (int32_t i = 0; i < n; ++i) {
        const float r = reset[i];
        // A rising edge is a step from 0 or below to above 0. readInput with index 0 asks each
        // source to start over.
        if (s->prevReset <= 0.0f && r > 0.0f)
            for (uint32_t k = 0; k < s->sources; ++k) frame::readInput(u, kFirstSource + k, 0);
        s->prevReset = r;
        const float t = trig[i];
        // Pulls with index i + 1, which is at least 1, so a sequence source yields its next value
        // rather than rewinding.
        if (s->prevTrigger <= 0.0f && t > 0.0f)
            for (uint32_t k = 0; k < s->sources; ++k) s->held[k] = frame::readInput(u, kFirstSource + k, i + 1);
        s->prevTrigger = t;
        // Between edges each output repeats its last pulled value.
        for (uint32_t k = 0; k < outputs; ++k) frame::out(u, k)[i] = s->held[k];
    }
}

void demandCtor(UnitRecord* u) {
    Demand* s = frame::self<Demand>(u);
    HostInterface* table = Registry::instance().table();
    s->prevTrigger = 0.0f;
    s->prevReset = 0.0f;
    // For example, 5 inputs give 3 sources, and exactly 2 inputs give 0.
    s->sources = frame::numInputs(u) > kFirstSource ? frame::numInputs(u) - kFirstSource : 0;
    s->held = nullptr;
    // Fewer than two inputs, or a failed allocation, leaves held null and installs the host
    // table's clearOutputs as calc; the destructor then frees nothing.
    if (frame::numInputs(u) < kFirstSource ||
        !(s->held = static_cast<float*>(table->allocate(u->world, sizeof(float) * (s->sources + 1))))) {
        u->calcFunc = table->clearOutputs;
        return;
    }
    for (uint32_t k = 0; k < s->sources; ++k) s->held[k] = 0.0f;
    u->calcFunc = demandCalc;
    // Initial outputs start at zero, matching the zeroed held values.
    for (uint32_t k = 0; k < frame::numOutputs(u); ++k) frame::out(u, k)[0] = 0.0f;
}

void demandDtor(UnitRecord* u) {
    Demand* s = frame::self<Demand>(u);
    // Frees only when the constructor's allocation succeeded.
    if (s->held) Registry::instance().table()->release(u->world, s->held);
}

// recordSize comes from the struct T, the same struct the constructor reads through
// frame::self<T>.
template <class T>
UnitTypeInfo hostType(const char* name, UnitCtorFunc ctor) {
    UnitTypeInfo t;
    t.name = name;
    t.recordSize = sizeof(T);
    t.ctor = ctor;
    return t;
}

}  // namespace

namespace {

// Each value is held for at least one sample (block).
void signalCheckParams(const Params& params) {
    // A hold below 1 is refused here, before the constructor would lift it to 1.
    if (auto h = params.find("hold"); h != params.end() && std::get<double>(h->second) < 1)
        throw GraphError("hold: must be 1 or more (samples, or blocks at control rate)");
    if (auto h = params.find("holdSeconds"); h != params.end()) {
        const double v = std::get<double>(h->second);
        // !(v > 0) also refuses NaN, and isfinite refuses infinity.
        if (!(v > 0) || !std::isfinite(v)) throw GraphError("holdSeconds: must be a positive number of seconds");
    }
}

// A demand unit has one output per source, after the trigger and the reset.
int demandOutputs(size_t inputs) { return inputs > 2 ? static_cast<int>(inputs) - 2 : 0; }

// Built once, on the first call. Pointers that hostTypeRules hands out stay valid because the
// static vector is never changed.
const std::vector<HostTypeRules>& hostTypeTable() {
    using K = ParamKind;
    // Fields a row leaves out keep the HostTypeRules defaults: audio rate, any rate, any input
    // count, inputs read, and one output.
    static const std::vector<HostTypeRules> table = {
        {.name = "signal",
         .params = {{"data", K::List}, {"file", K::Text}, {"channel", K::Whole}, {"loop", K::Bool},
                    {"resample", K::Bool}, {"hold", K::Whole}, {"holdSeconds", K::Number}},
         .readsInputs = false,
         .checkParams = signalCheckParams},
        {.name = "sine", .params = {{"freq", K::Number}, {"amp", K::Number}, {"phase", K::Number}}, .readsInputs = false},
        {.name = "noise", .params = {{"amp", K::Number}, {"seed", K::Number}}, .readsInputs = false},
        {.name = "impulse",
         .params = {{"period", K::Number}, {"offset", K::Number}, {"periodSeconds", K::Number},
                    {"offsetSeconds", K::Number}},
         .readsInputs = false},
        {.name = "fft",
         .params = {{"buffer", K::Whole}, {"size", K::Whole}, {"hop", K::Number}, {"window", K::Text}},
         .defaultRate = Rate::Control,
         .rates = {Rate::Control, Rate::Audio},
         .ratesRule = "fft runs at control or audio rate",
         .minInputs = 1,
         .maxInputs = 1,
         .inputsRule = "fft takes one signal input",
         .checkParams = fftCheckParams,
         .checkBuffers = fftCheckBuffers},
        {.name = "sequence",
         .params = {{"values", K::List}, {"repeat", K::Bool}},
         .defaultRate = Rate::Demand,
         .readsInputs = false},
        {.name = "demand",
         .params = {},
         .minInputs = 2,
         .inputsRule = "demand needs a trigger and a reset input before its sources",
         .defaultOutputs = demandOutputs},
        {.name = "input",
         .params = {{"port", K::Whole}},
         .rates = {Rate::Audio},
         .ratesRule = "input runs at audio rate",
         .readsInputs = false},
    };
    return table;
}

}  // namespace

// A linear scan comparing names. The first match wins, and a name not in the table gives null.
const HostTypeRules* hostTypeRules(const std::string& type) {
    for (const auto& rules : hostTypeTable())
        if (type == rules.name) return &rules;
    return nullptr;
}

void registerHostUnits(Registry& r) {
    r.addBuiltin(hostType<Signal>("signal", signalCtor));
    r.addBuiltin(hostType<Sine>("sine", sineCtor));
    r.addBuiltin(hostType<Noise>("noise", noiseCtor));
    r.addBuiltin(hostType<Impulse>("impulse", impulseCtor));
    r.addBuiltin(hostType<Sequence>("sequence", sequenceCtor));
    // Only demand gets a destructor, since it is the one unit here that holds memory from the
    // table's allocate.
    UnitTypeInfo demand = hostType<Demand>("demand", demandCtor);
    demand.dtor = demandDtor;
    r.addBuiltin(demand);
    r.addBuiltin(fftUnitType());
    r.addBuiltin(inputUnitType());
}

}  // namespace host
