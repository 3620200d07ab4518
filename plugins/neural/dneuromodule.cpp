// Dneuromodule: a recurrent network of N tanh neurons advanced one step per
// demand, x_i <- theta_i + sum_j w_ij tanh(x_j), with biases and weights
// pulled at every step and initial activities taken at every reset.
#include <cmath>
#include <cstdint>
#include <limits>

#include "frame/reset_once.h"
#include "plugins/neural/units.h"

using namespace frame;

namespace {

// Input 0 is the neuron count; biases, initial values and weights follow it
// at offsets that depend on N (see the index helpers below).
enum { kCount };

struct Dneuromodule {
    UnitRecord unit;
    int32_t neuronCount;  // N
    double* bias;         // theta_i as read at the last step
    double* activity;     // x_i, the network state
    double* weights;      // w_ij, row-major: entry i * N + j
    double* activation;   // tanh(x_j) of the step in progress
    uint64_t resetEpoch;  // the last reset that reached this module
};

inline uint32_t biasInput(int32_t i) { return 1u + static_cast<uint32_t>(i); }
inline uint32_t initialInput(int32_t n, int32_t i) { return static_cast<uint32_t>(n) + 1u + static_cast<uint32_t>(i); }
inline uint32_t weightInput(int32_t n, uint32_t e) { return 2u * static_cast<uint32_t>(n) + 1u + e; }

// Outputs the unit can actually write: N, or fewer if the host gave fewer.
inline int32_t writableOutputs(UnitRecord* u, int32_t n) {
    const uint32_t outs = numOutputs(u);
    return outs < static_cast<uint32_t>(n) ? static_cast<int32_t>(outs) : n;
}

void writeNaN(UnitRecord* u, int32_t n) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const int32_t outs = writableOutputs(u, n);
    for (int32_t i = 0; i < outs; ++i) out(u, i)[0] = nan;
}

void next(UnitRecord* u, int32_t index);

// A reset writes only the initial activities, read after the producers are
// reset, so a module reached twice by one reset is reset once: producers that
// are modules get this reset's epoch, any other producer is reset as usual.
void resetModule(UnitRecord* u, uint64_t epoch) {
    Dneuromodule* s = self<Dneuromodule>(u);
    if (!firstReachedBy(s->resetEpoch, epoch)) return;
    const int32_t n = s->neuronCount;
    const uint32_t lastInput = static_cast<uint32_t>(n) * static_cast<uint32_t>(n + 2);
    for (uint32_t k = 1; k <= lastInput; ++k) {
        if (UnitRecord* module = producerOfKind(u, static_cast<int>(k), next))
            resetModule(module, epoch);
        else
            resetProducer(u, static_cast<int>(k));
    }
    const int32_t outs = writableOutputs(u, n);
    for (int32_t i = 0; i < n; ++i) {
        const double v = static_cast<double>(in0(u, static_cast<int>(initialInput(n, i))));
        if (std::isnan(v)) {
            writeNaN(u, n);
            return;
        }
        s->activity[i] = v;
        if (i < outs) out(u, i)[0] = static_cast<float>(v);
    }
}

void reset(UnitRecord* u) { resetModule(u, newResetEpoch()); }

// Reads every bias and weight for demand `index`; false (NaN outputs written)
// at the first NaN, leaving the values read before it stored.
bool pullParameters(UnitRecord* u, int32_t index) {
    Dneuromodule* s = self<Dneuromodule>(u);
    const int32_t n = s->neuronCount;
    for (int32_t i = 0; i < n; ++i) {
        const double theta = static_cast<double>(readInput(u, biasInput(i), index));
        if (std::isnan(theta)) {
            writeNaN(u, n);
            return false;
        }
        s->bias[i] = theta;
    }
    const uint32_t count = static_cast<uint32_t>(n) * static_cast<uint32_t>(n);
    for (uint32_t e = 0; e < count; ++e) {
        const double w = static_cast<double>(readInput(u, weightInput(n, e), index));
        if (std::isnan(w)) {
            writeNaN(u, n);
            return false;
        }
        s->weights[e] = w;
    }
    return true;
}

void next(UnitRecord* u, int32_t index) {
    if (index <= 0) {
        reset(u);
        return;
    }
    Dneuromodule* s = self<Dneuromodule>(u);
    const int32_t n = s->neuronCount;
    if (!pullParameters(u, index)) return;
    double* const x = s->activity;
    double* const act = s->activation;
    const double* const w = s->weights;
    for (int32_t j = 0; j < n; ++j) act[j] = std::tanh(x[j]);
    const int32_t outs = writableOutputs(u, n);
    for (int32_t i = 0; i < n; ++i) {
        double sum = s->bias[i];
        const double* row = w + static_cast<size_t>(i) * static_cast<size_t>(n);
        for (int32_t j = 0; j < n; ++j) sum += row[j] * act[j];
        if (!(std::fabs(sum) > 1e-15) || !(std::fabs(sum) < 1e15)) sum = 0.0;
        x[i] = sum;
        if (i < outs) out(u, i)[0] = static_cast<float>(sum);
    }
}

void construct(UnitRecord* u) {
    Dneuromodule* s = self<Dneuromodule>(u);
    u->calcFunc = next;
    // trunc(input 0); NaN and anything not above 0 give no neurons.
    const int32_t n = truncToInt(in0(u, kCount), 0, INT32_MAX, 0);
    // Every bias, initial value and weight must be wired: 1 + N (N + 2) inputs.
    // This also bounds N far below the size where N x N x 8 would overflow.
    const uint64_t needed = 1u + static_cast<uint64_t>(n) * static_cast<uint64_t>(n + 2ull);
    if (needed > numInputs(u)) return runSilent(u);
    // No neurons: no arrays (the fields stay null and nothing reads them).
    const size_t vec = static_cast<size_t>(n);
    if (!allocateOrRunSilent(u, poolArray(s->bias, vec), poolArray(s->activity, vec),
                             poolArray(s->weights, vec * vec), poolArray(s->activation, vec)))
        return;
    s->neuronCount = n;
    s->resetEpoch = 0;
    reset(u);
}

void destruct(UnitRecord* u) {
    Dneuromodule* s = self<Dneuromodule>(u);
    release(u, s->bias, s->activity, s->weights, s->activation);
}

}  // namespace

const frame::UnitType dneuromoduleType = {
    .name = "Dneuromodule",
    .recordSize = sizeof(Dneuromodule),
    .construct = construct,
    .destruct = destruct,
    .minInputs = 1,
};
