// DNoiseRing: a shift register of up to 32 bits rotated by a number of bits
// at every demand, its lowest bit re-drawn at random with a given chance.
#include <cmath>
#include <cstdint>

#include "plugins/shiftreg/units.h"

using namespace frame;

namespace {

enum { kChangeProbability, kChance, kShift, kBitCount, kInitial, kNumInputs };

struct DNoiseRing {
    UnitRecord unit;
    uint32_t reg;  // the ring's current content
};

// Low 32 bits of trunc(v) in two's complement, as unsigned. A float of
// magnitude 2^63 or more is a multiple of 2^40, so its low bits are 0; NaN
// and infinities also give 0.
uint32_t lowBits(float v) {
    if (!(std::fabs(v) < 9.2233720368547758e18f)) return 0u;
    return static_cast<uint32_t>(static_cast<int64_t>(v));
}

// Rotation right by s within the low b bits; shift counts taken modulo 32.
inline uint32_t rotate(uint32_t reg, uint32_t s, uint32_t b) {
    const uint32_t sh = s & 31u;
    const uint32_t mask = (1u << sh) - 1u;
    return ((reg & mask) << ((b - sh) & 31u)) | (reg >> sh);
}

void resetProducer(UnitRecord* u, int input) {
    UnitRecord* p = inProducer(u, input);
    if (p && p->calcRate == kRateDemand) p->calcFunc(p, 0);
}

void next(UnitRecord* u, int32_t index) {
    DNoiseRing* s = self<DNoiseRing>(u);
    const float p = readInput(u, kChangeProbability, index);
    const float q = readInput(u, kChance, index);
    const uint32_t shift = lowBits(readInput(u, kShift, index));
    const uint32_t bits = lowBits(readInput(u, kBitCount, index));
    const uint32_t initial = lowBits(readInput(u, kInitial, index));
    // Draws go to a local copy of the graph's generator, stored back at the end.
    RandomState& shared = graphRandom(u);
    RandomState rng = shared;
    if (index <= 0) {
        s->reg = initial;
        resetProducer(u, kChangeProbability);
        resetProducer(u, kChance);
        resetProducer(u, kShift);
        resetProducer(u, kBitCount);
    } else {
        uint32_t r = rotate(s->reg, shift, bits);
        const float u1 = randomUnit(rng);
        if (p > u1) {
            const float u2 = randomUnit(rng);
            r = q > u2 ? (r | 1u) : (r & ~1u);
        }
        s->reg = r;
        out(u, 0)[0] = static_cast<float>(r);
    }
    shared = rng;
}

void construct(UnitRecord* u) {
    DNoiseRing* s = self<DNoiseRing>(u);
    s->reg = 0;
    u->calcFunc = next;
    next(u, 0);
    out(u, 0)[0] = 0.0f;
}

void destruct(UnitRecord*) {}

}  // namespace

// Five inputs and one output are required (the frame runs a shorter wiring silent).
const frame::UnitType dnoiseringType = {"DNoiseRing", sizeof(DNoiseRing), construct, destruct, 0, kNumInputs, 1};
