// Disintegrator: at each zero crossing decides at random whether the coming
// half-cycle is multiplied by a factor.
#include <cstdlib>

#include "plugins/shapers/units.h"

using namespace frame;

namespace {

enum { kSignal, kProbability, kMultiplier };

struct Disintegrator {
    UnitRecord unit;
    float previousInput;  // input sample of the previous step
    bool active;          // whether the current half-cycle is multiplied
    RandomState draws;    // this unit's own generator (audio threads never share it)
};

// Spreads one word into a generator word; `floor` keeps the taus88
// component out of its degenerate low states.
inline uint32_t seedWord(uint64_t& z, uint32_t floor) {
    z += 0x9E3779B97F4A7C15ull;
    uint64_t m = z;
    m = (m ^ (m >> 30)) * 0xBF58476D1CE4E5B9ull;
    m = (m ^ (m >> 27)) * 0x94D049BB133111EBull;
    m ^= m >> 31;
    return static_cast<uint32_t>(m) | floor;
}

// A whole number uniform over 0..32767: the top 15 bits of one step.
inline uint32_t draw15(RandomState& r) { return nextRandom(r) >> 17; }

void next(UnitRecord* u, int32_t n) {
    Disintegrator* s = self<Disintegrator>(u);
    const float* x = in(u, kSignal);
    float* y = out(u, 0);
    const float threshold = in0(u, kProbability) * 32767.0f;
    const float mult = in0(u, kMultiplier);
    float prev = s->previousInput;
    bool active = s->active;
    RandomState r = s->draws;
    for (int32_t i = 0; i < n; ++i) {
        const float v = x[i];
        if ((prev > 0.0f && v < 0.0f) || (prev < 0.0f && v > 0.0f))
            active = threshold > static_cast<float>(draw15(r));
        prev = v;
        y[i] = active ? v * mult : v;
    }
    s->previousInput = prev;
    s->active = active;
    s->draws = r;
}

void construct(UnitRecord* u) {
    Disintegrator* s = self<Disintegrator>(u);
    s->previousInput = 0.0f;
    s->active = false;
    // Seeded from one draw of the standard library's generator at
    // construction: renders repeat for a given seed of it, and the graph's
    // random state, which other units draw from, is left alone.
    uint64_t z = static_cast<uint32_t>(std::rand());
    s->draws.s1 = seedWord(z, 0x100u);
    s->draws.s2 = seedWord(z, 0x100u);
    s->draws.s3 = seedWord(z, 0x100u);
    u->calcFunc = next;
    next(u, 1);
}

}  // namespace

const frame::UnitType disintegratorType = {
    .name = "Disintegrator",
    .recordSize = sizeof(Disintegrator),
    .construct = construct,
    .minInputs = 3,
    .minOutputs = 1,
};
