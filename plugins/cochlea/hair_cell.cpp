// HairCell: transmitter reservoir released by the rectified signal; emits a
// decaying pulse each time more than one unit has been released.
#include <immintrin.h>  // SSE2, which every x86-64 target has: the unit is written for it alone

#include "plugins/cochlea/units.h"

using namespace frame;

namespace {

enum { kSignal, kBaseRelease, kDrivenRelease, kRefill, kDecay };

struct HairCellState {
    float samplePeriod;
    float store;        // transmitter available for release
    float accumulated;  // released since the last pulse
    float level;        // current output level
};

// Lower bound first, then upper; a NaN parameter takes the lower bound.
inline float clampParam(float v, float hi) {
    if (!(v >= 0.0f)) v = 0.0f;
    if (v > hi) v = hi;
    return v;
}

// The per-block rates of one calc call.
struct Rates {
    float decay;   // per-sample multiplier of level
    float base;    // per-sample release without signal
    float driven;  // per-sample release per unit of rectified signal
    float refill;  // per-sample amount added back to store
};

// One sample on scalar SSE values. The selects (rectifier, release, pulse)
// are masks rather than branches: a noisy input would mispredict the
// rectifier half the time. Each comparison and select gives what the plain
// C++ form gives, NaN included (an unordered comparison is false).
struct Lanes {
    __m128 decay, base, driven, refill, zero, one;
    explicit Lanes(const Rates& r)
        : decay(_mm_set_ss(r.decay)), base(_mm_set_ss(r.base)), driven(_mm_set_ss(r.driven)),
          refill(_mm_set_ss(r.refill)), zero(_mm_setzero_ps()), one(_mm_set_ss(1.0f)) {}
};

inline __m128 pick(__m128 mask, __m128 a, __m128 b) { return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b)); }

inline float step(float in, __m128& store, __m128& accumulated, __m128& level, const Lanes& k) {
    const __m128 x = _mm_max_ss(_mm_set_ss(in), k.zero);  // in > 0 ? in : 0
    const __m128 want = _mm_add_ss(_mm_mul_ss(x, k.driven), k.base);
    // release = min(store, want); what is left is store - release. The rates
    // are never negative, so store is never negative (or is NaN) and
    // store - want > 0 when want < store: the clamp of what is left at 0
    // never applies and is left out. Computing both differences beside the
    // comparison keeps the store's recursion short; the values are the same.
    const __m128 partial = _mm_cmplt_ss(want, store);
    const __m128 release = _mm_min_ss(want, store);  // want < store ? want : store
    const __m128 left = pick(partial, _mm_sub_ss(store, want), _mm_sub_ss(store, store));
    accumulated = _mm_add_ss(accumulated, release);
    const __m128 pulse = _mm_cmplt_ss(k.one, accumulated);  // accumulated > 1
    level = pick(pulse, k.one, level);
    accumulated = _mm_andnot_ps(pulse, accumulated);
    store = _mm_add_ss(left, k.refill);
    const float y = _mm_cvtss_f32(level);
    level = _mm_mul_ss(level, k.decay);
    return y;
}

struct State {
    __m128 store, accumulated, level;
    explicit State(const HairCellState* h)
        : store(_mm_set_ss(h->store)), accumulated(_mm_set_ss(h->accumulated)), level(_mm_set_ss(h->level)) {}
    void save(HairCellState* h) const {
        h->store = _mm_cvtss_f32(store);
        h->accumulated = _mm_cvtss_f32(accumulated);
        h->level = _mm_cvtss_f32(level);
    }
};

void next(UnitRecord* u, int32_t n) {
    HairCellState* h = stateBlock<HairCellState>(u);
    const float dt = h->samplePeriod;
    // 2.828427 is 2 sqrt(2) in single precision.
    const Rates rates{clampParam(in0(u, kDecay), 1.0f),
                      (dt * 2.828427f) * clampParam(in0(u, kBaseRelease), 20000.0f),
                      (dt * 2.828427f) * clampParam(in0(u, kDrivenRelease), 20000.0f),
                      dt * clampParam(in0(u, kRefill), 20000.0f)};

    const float* x = in(u, kSignal);
    float* y = out(u, 0);
    const Lanes k(rates);
    State s(h);
    unrolledByFour(n, [&](int32_t i) { y[i] = step(x[i], s.store, s.accumulated, s.level, k); });
    s.save(h);
}

void construct(UnitRecord* u) {
    HairCellState* h = takeStateBlock<HairCellState>(u);
    if (!h) return;
    const float sr = static_cast<float>(sampleRate(u));
    h->samplePeriod = 1.0f / sr;
    h->store = 1.0f;
    h->accumulated = 0.0f;
    h->level = 0.0f;
    u->calcFunc = next;
}

}  // namespace

const frame::UnitType hairCellType = {
    .name = "HairCell",
    .recordSize = sizeof(StateBlockUnit),
    .construct = construct,
    .destruct = releaseStateBlock,
    .flags = 1,
    .minInputs = 5,
    .minOutputs = 1,
};
