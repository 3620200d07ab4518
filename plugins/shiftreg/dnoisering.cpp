// DNoiseRing: a shift register of up to 32 bits rotated by a number of bits
// at every demand, its lowest bit re-drawn at random with a given chance.
#include <cstdint>

#include "plugins/shiftreg/units.h"

using namespace frame;

namespace {

enum { kChangeProbability, kChance, kShift, kBitCount, kInitial, kNumInputs };

struct DNoiseRing {
    UnitRecord unit;
    uint32_t reg;  // the ring's current content
};

// Rotation right by s within the low b bits; shift counts taken modulo 32.
inline uint32_t rotate(uint32_t reg, uint32_t s, uint32_t b) {
    const uint32_t sh = s & 31u;
    const uint32_t mask = (1u << sh) - 1u;
    return ((reg & mask) << ((b - sh) & 31u)) | (reg >> sh);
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
const frame::UnitType dnoiseringType = {
    .name = "DNoiseRing",
    .recordSize = sizeof(DNoiseRing),
    .construct = construct,
    .destruct = destruct,
    .minInputs = kNumInputs,
    .minOutputs = 1,
};
