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
struct Diode {
    float vb, vl, slope, offset;
    double gain;

    // The quadratic piece squares a float difference in double. The square of
    // a float is exact in double, so q * q is the value pow(q, 2.0) returns,
    // bit for bit, without the library call.
    inline float operator()(float v) const {
        const float linear = slope * v + offset;
        const double q = static_cast<double>(v - vb);
        const float quadratic = static_cast<float>(q * q * gain);
        return v > vl ? linear : (v > vb ? quadratic : 0.0f);
    }
};

// Vector-width clones of the loop; every clone does the same float and
// double operations in the same order (no contraction), so results match.
__attribute__((target_clones("avx512f", "avx2", "default"))) void next(UnitRecord* u, int32_t n) {
    const DiodeRingMod* s = self<DiodeRingMod>(u);
    const float* carrier = in(u, kCarrier);
    const float* modulator = in(u, kModulator);
    float* y = out(u, 0);
    const Diode D{static_cast<float>(s->thresholdVoltage), static_cast<float>(s->kneeVoltage),
                  static_cast<float>(s->linearSlope), static_cast<float>(s->linearOffset),
                  static_cast<double>(static_cast<float>(s->quadraticGain))};
    for (int32_t i = 0; i < n; ++i) {
        const double x = carrier[i];
        const double m = static_cast<double>(modulator[i]) * 0.5;
        const float sum = static_cast<float>(m + x);
        const float diff = static_cast<float>(x - m);
        // D(-v) + D(v) is D(|v|) exactly: at most one of the pair conducts,
        // the other is +0, and D is never -0. A NaN stays NaN and gives 0.
        y[i] = D(std::fabs(sum)) - D(std::fabs(diff));
    }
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

const frame::UnitType diodeRingModType = {"DiodeRingMod", sizeof(DiodeRingMod), construct, nullptr, 0, 2, 1};
