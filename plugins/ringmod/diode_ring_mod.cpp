// DiodeRingMod: ring modulator built from a memoryless model of four diodes
// (off below a threshold, quadratic up to a knee, linear above it).
#include <cmath>

#include "plugins/ringmod/units.h"

using namespace frame;

namespace {

enum { kCarrier, kModulator };

struct DiodeRingMod {
    UnitRecord unit;  // the diode model has no state
};

// One diode, at the float roundings of the model's constants: off below the
// threshold vb, quadratic up to the knee vl, linear with slope h = 1 above
// it (so slope * v is v itself and the multiply is left out).
struct Diode {
    float vb, vl, offset;
    double gain;  // h / (2 (vl - vb)), rounded to float and widened again

    // The quadratic piece squares a float difference in double. The square of
    // a float is exact in double, so q * q is the value pow(q, 2.0) returns,
    // bit for bit, without the library call.
    __attribute__((always_inline)) inline float operator()(float v) const {
        const float linear = v + offset;
        const double q = static_cast<double>(v - vb);
        const float quadratic = static_cast<float>(q * q * gain);
        return v > vl ? linear : (v > vb ? quadratic : 0.0f);
    }
};

// The model's voltages in double, rounded as the loop uses them; computed
// once when the library loads.
Diode makeDiode() {
    const double thresholdVoltage = 0.2;
    const double kneeVoltage = 0.6;
    const double span = kneeVoltage - thresholdVoltage;  // 0.39999999999999997
    const double quadraticGain = 1.0 / (2.0 * span);
    const double linearOffset = std::pow(span, 2.0) * quadraticGain - kneeVoltage;
    return {static_cast<float>(thresholdVoltage), static_cast<float>(kneeVoltage), static_cast<float>(linearOffset),
            static_cast<double>(static_cast<float>(quadraticGain))};
}
const Diode kDiode = makeDiode();

// The sum and difference x +- m / 2 are to be formed in double and rounded
// to float. The float sum x + (m * 0.5f) gives the same output bits:
// - when m * 0.5f is exact (any m but a tiny subnormal), a sum of two floats
//   rounded to double and then to float is rounded once, since double
//   carries more than twice float's precision, so the values are equal;
// - otherwise |m| < 2^-125: if |x| >= 2^-101 both forms round to x itself
//   (m / 2 is below half an ulp of x), and if |x| is smaller both sums lie
//   far inside the threshold, where every diode gives +0.
// Vector-width clones of the loop; every clone does the same float and
// double operations in the same order (no contraction), so results match.
__attribute__((target_clones("avx512f", "avx2", "default"))) void next(UnitRecord* u, int32_t n) {
    const float* carrier = in(u, kCarrier);
    const float* modulator = in(u, kModulator);
    float* y = out(u, 0);
    const Diode D = kDiode;
    for (int32_t i = 0; i < n; ++i) {
        const float half = modulator[i] * 0.5f;
        const float sum = carrier[i] + half;
        const float diff = carrier[i] - half;
        // D(-v) + D(v) is D(|v|) exactly: at most one of the pair conducts,
        // the other is +0, and D is never -0. A NaN stays NaN and gives 0.
        y[i] = D(std::fabs(sum)) - D(std::fabs(diff));
    }
}

void construct(UnitRecord* u) {
    u->calcFunc = next;
    next(u, 1);
}

}  // namespace

const frame::UnitType diodeRingModType = {
    .name = "DiodeRingMod",
    .recordSize = sizeof(DiodeRingMod),
    .construct = construct,
    .minInputs = 2,
    .minOutputs = 1,
};
