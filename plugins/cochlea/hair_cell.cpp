// HairCell: transmitter reservoir released by the rectified signal; emits a
// decaying pulse each time more than one unit has been released.
#include <algorithm>
#include <cmath>

#include "plugins/cochlea/units.h"

using namespace frame;

namespace {

enum { kSignal, kBaseRelease, kDrivenRelease, kRefill, kDecay };

struct HairCellState {
    float samplePeriod;
    float store;          // transmitter available for release
    float accumulated;    // released since the last pulse
    float level;          // current output level
    float decay;          // per-sample multiplier of level
    float baseRelease;    // per-sample release without signal
    float drivenRelease;  // per-sample release per unit of rectified signal
    float refill;         // per-sample amount added back to store
};

// Lower bound first, then upper; a NaN parameter takes the lower bound.
inline float clampParam(float v, float hi) {
    if (!(v >= 0.0f)) v = 0.0f;
    if (v > hi) v = hi;
    return v;
}

inline float step(float in, float& store, float& accumulated, float& level, float decay, float base,
                  float driven, float refill) {
    const float x = in > 0.0f ? in : 0.0f;
    const float want = x * driven + base;
    const float release = want < store ? want : store;
    store = store - release;
    if (store < 0.0f) store = 0.0f;
    accumulated = accumulated + release;
    if (accumulated > 1.0f) {
        level = 1.0f;
        accumulated = 0.0f;
    }
    store = store + refill;
    const float y = level;
    level = level * decay;
    return y;
}

void next(UnitRecord* u, int32_t n) {
    HairCellState* h = static_cast<HairCellState*>(self<StateBlockUnit>(u)->block);
    const float dt = h->samplePeriod;
    h->decay = clampParam(in0(u, kDecay), 1.0f);
    h->baseRelease = (dt * 2.828427f) * clampParam(in0(u, kBaseRelease), 20000.0f);
    h->drivenRelease = (dt * 2.828427f) * clampParam(in0(u, kDrivenRelease), 20000.0f);
    h->refill = dt * clampParam(in0(u, kRefill), 20000.0f);

    const float* x = in(u, kSignal);
    float* y = out(u, 0);
    const float decay = h->decay, base = h->baseRelease, driven = h->drivenRelease, refill = h->refill;
    float store = h->store, accumulated = h->accumulated, level = h->level;
    int32_t i = 0;
    for (; i + 4 <= n; i += 4) {
        y[i] = step(x[i], store, accumulated, level, decay, base, driven, refill);
        y[i + 1] = step(x[i + 1], store, accumulated, level, decay, base, driven, refill);
        y[i + 2] = step(x[i + 2], store, accumulated, level, decay, base, driven, refill);
        y[i + 3] = step(x[i + 3], store, accumulated, level, decay, base, driven, refill);
    }
    for (; i < n; ++i) y[i] = step(x[i], store, accumulated, level, decay, base, driven, refill);
    h->store = store;
    h->accumulated = accumulated;
    h->level = level;
}

void construct(UnitRecord* u) {
    StateBlockUnit* s = self<StateBlockUnit>(u);
    HairCellState* h = static_cast<HairCellState*>(allocate(u, sizeof(HairCellState)));
    s->block = h;
    if (!h) {
        runSilent(u);
        return;
    }
    const float sr = static_cast<float>(sampleRate(u));
    h->samplePeriod = 1.0f / sr;
    h->store = 1.0f;
    h->accumulated = 0.0f;
    h->level = 0.0f;
    h->decay = 0.0f;
    h->baseRelease = 0.0f;
    h->drivenRelease = 0.0f;
    h->refill = 0.0f;
    u->calcFunc = next;
}

}  // namespace

const frame::UnitType hairCellType = {"HairCell", sizeof(StateBlockUnit), construct, releaseStateBlock, 1, 5, 1};
