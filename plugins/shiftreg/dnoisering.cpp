// DNoiseRing: a shift register of up to 32 bits rotated by a number of bits
// at every demand, its lowest bit re-drawn at random with a given chance.
#include <cstdint>

#include "frame/reset_once.h"
#include "plugins/shiftreg/units.h"

using namespace frame;

namespace {

enum { kChangeProbability, kChance, kShift, kBitCount, kInitial, kNumInputs };

struct DNoiseRing {
    UnitRecord unit;
    uint32_t reg;         // the ring's current content
    uint64_t resetEpoch;  // the last reset that reached this ring
};

// Rotation right by s within the low b bits; shift counts taken modulo 32.
inline uint32_t rotate(uint32_t reg, uint32_t s, uint32_t b) {
    const uint32_t sh = s & 31u;
    const uint32_t mask = (1u << sh) - 1u;
    return ((reg & mask) << ((b - sh) & 31u)) | (reg >> sh);
}

void next(UnitRecord* u, int32_t index);

// A producer that is a running ring of this library: its reset is done by
// resetRing directly, so one reset reaches each ring once.
UnitRecord* ringProducer(UnitRecord* u, int input) { return producerOfKind(u, input, next); }

void resetRing(UnitRecord* u, uint64_t epoch);

// The input's value at a reset, its demand-rate producer reset first.
float resetInput(UnitRecord* u, int input, uint64_t epoch) {
    if (UnitRecord* ring = ringProducer(u, input)) {
        resetRing(ring, epoch);
        return u->inBuf[input][0];
    }
    return readInput(u, input, 0);
}

// A second reset of the producers, for those that are not rings (a ring
// reached by this reset is reset already).
void resetOtherProducer(UnitRecord* u, int input) {
    UnitRecord* p = inProducer(u, input);
    if (p && p->calcRate == kRateDemand && p->calcFunc != next) p->calcFunc(p, 0);
}

// A reset draws no random numbers and writes no output, so resetting a ring
// twice within one reset changes nothing: each ring is reset once, and a
// chain of rings costs time linear in its length.
void resetRing(UnitRecord* u, uint64_t epoch) {
    DNoiseRing* s = self<DNoiseRing>(u);
    if (!firstReachedBy(s->resetEpoch, epoch)) return;
    resetInput(u, kChangeProbability, epoch);
    resetInput(u, kChance, epoch);
    resetInput(u, kShift, epoch);
    resetInput(u, kBitCount, epoch);
    const uint32_t initial = lowBits(resetInput(u, kInitial, epoch));
    RandomState& shared = graphRandom(u);
    const RandomState before = shared;
    s->reg = initial;
    resetOtherProducer(u, kChangeProbability);
    resetOtherProducer(u, kChance);
    resetOtherProducer(u, kShift);
    resetOtherProducer(u, kBitCount);
    shared = before;
}

void step(UnitRecord* u, int32_t index) {
    DNoiseRing* s = self<DNoiseRing>(u);
    const float p = readInput(u, kChangeProbability, index);
    const float q = readInput(u, kChance, index);
    const uint32_t shift = lowBits(readInput(u, kShift, index));
    const uint32_t bits = lowBits(readInput(u, kBitCount, index));
    (void)lowBits(readInput(u, kInitial, index));
    // Draws go to a local copy of the graph's generator, stored back at the end.
    RandomState& shared = graphRandom(u);
    RandomState rng = shared;
    uint32_t r = rotate(s->reg, shift, bits);
    const float u1 = randomUnit(rng);
    if (p > u1) {
        const float u2 = randomUnit(rng);
        r = q > u2 ? (r | 1u) : (r & ~1u);
    }
    s->reg = r;
    out(u, 0)[0] = static_cast<float>(r);
    shared = rng;
}

void next(UnitRecord* u, int32_t index) {
    if (index > 0) {
        step(u, index);
        return;
    }
    resetRing(u, newResetEpoch());
}

void construct(UnitRecord* u) {
    DNoiseRing* s = self<DNoiseRing>(u);
    s->reg = 0;
    s->resetEpoch = 0;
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
