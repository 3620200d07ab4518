// DiodeRingMod: ring modulator built from a memoryless model of four diodes
// (off below a threshold, quadratic up to a knee, linear above it).
#include <cmath>

#include "plugins/ringmod/units.h"

using namespace frame;

namespace {

enum { kCarrier, kModulator };

struct DiodeRingMod {
    UnitRecord unit;
    double thresholdVoltage;  // vb, where conduction starts
    double kneeVoltage;       // vl, where the curve turns linear
    double linearSlope;       // h, slope of the linear part
    double linearOffset;      // offset of the linear part
    double quadraticGain;     // h / (2 (vl - vb))
};

// The diode characteristic at the float roundings of the unit's constants.
// UnitSlope: the linear slope is exactly 1, so slope * v is v itself and the
// multiply is left out.
template <bool UnitSlope>
struct Diode {
    float vb, vl, slope, offset;
    double gain;

    // The quadratic piece squares a float difference in double. The square of
    // a float is exact in double, so q * q is the value pow(q, 2.0) returns,
    // bit for bit, without the library call.
    __attribute__((always_inline)) inline float operator()(float v) const {
        const float linear = (UnitSlope ? v : slope * v) + offset;
        const double q = static_cast<double>(v - vb);
        const float quadratic = static_cast<float>(q * q * gain);
        return v > vl ? linear : (v > vb ? quadratic : 0.0f);
    }
};

// The sum and difference x +- m / 2 are to be formed in double and rounded
// to float. The float sum x + (m * 0.5f) gives the same output bits:
// - when m * 0.5f is exact (any m but a tiny subnormal), a sum of two floats
//   rounded to double and then to float is rounded once, since double
//   carries more than twice float's precision, so the values are equal;
// - otherwise |m| < 2^-125: if |x| >= 2^-101 both forms round to x itself
//   (m / 2 is below half an ulp of x), and if |x| is smaller both sums lie
//   far inside the threshold, where every diode gives +0.
template <bool UnitSlope>
__attribute__((always_inline)) inline void block(const DiodeRingMod* s, const float* carrier,
                                                 const float* modulator, float* y, int32_t n) {
    const Diode<UnitSlope> D{static_cast<float>(s->thresholdVoltage), static_cast<float>(s->kneeVoltage),
                             static_cast<float>(s->linearSlope), static_cast<float>(s->linearOffset),
                             static_cast<double>(static_cast<float>(s->quadraticGain))};
    for (int32_t i = 0; i < n; ++i) {
        const float half = modulator[i] * 0.5f;
        const float sum = carrier[i] + half;
        const float diff = carrier[i] - half;
        // D(-v) + D(v) is D(|v|) exactly: at most one of the pair conducts,
        // the other is +0, and D is never -0. A NaN stays NaN and gives 0.
        y[i] = D(std::fabs(sum)) - D(std::fabs(diff));
    }
}

// Vector-width clones of the loop; every clone does the same float and
// double operations in the same order (no contraction), so results match.
__attribute__((target_clones("avx512f", "avx2", "default"))) void next(UnitRecord* u, int32_t n) {
    const DiodeRingMod* s = self<DiodeRingMod>(u);
    const float* carrier = in(u, kCarrier);
    const float* modulator = in(u, kModulator);
    float* y = out(u, 0);
    if (static_cast<float>(s->linearSlope) == 1.0f)
        block<true>(s, carrier, modulator, y, n);
    else
        block<false>(s, carrier, modulator, y, n);
}

void construct(UnitRecord* u) {
    DiodeRingMod* s = self<DiodeRingMod>(u);
    s->thresholdVoltage = 0.2;
    s->kneeVoltage = 0.6;
    s->linearSlope = 1.0;
    const double span = s->kneeVoltage - s->thresholdVoltage;  // 0.39999999999999997
    s->quadraticGain = s->linearSlope / (2.0 * span);
    s->linearOffset = std::pow(span, 2.0) * s->quadraticGain - s->kneeVoltage;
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
