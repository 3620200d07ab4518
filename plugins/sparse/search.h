// Matching-pursuit search kernels: the inner products of a window with every
// atom of a channel-interleaved dictionary (sample t of atom j at d[t*A + j]).
// Each product is taken in float, widened to double and added in t order;
// the sum is then rounded to float. Two forms give bit-identical results:
//  - plain: one atom at a time, t inner (a single chain of double adds);
//  - across: t outer, a chunk of atoms inner, one double accumulator per
//    atom held in vector registers. Every atom's sum still starts at 0 and
//    takes its products in t order, so only the work order between atoms
//    changes, never the arithmetic of any one sum.
// The across form is compiled for AVX-512, AVX2 and the SSE2 baseline, with
// the chunk width suited to each register file, and picked once at load time.
// Only multiplies, exact float->double widenings and adds are used (no fused
// multiply-add), so every instruction set gives the same bits.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace sparse {

// The atom with the largest |inner product|; index -1 when every product is 0.
struct Best {
    int32_t index = -1;
    float dot = 0.0f;
};

// Strict comparison in atom order: the lowest index wins a tie, a zero
// product is never chosen.
struct BestSink {
    double best = 0.0;
    Best result;
    inline void operator()(int32_t j, float dot) {
        const double mag = std::fabs(static_cast<double>(dot));
        if (mag > best) {
            best = mag;
            result.index = j;
            result.dot = dot;
        }
    }
};

struct ArraySink {
    float* dots;
    inline void operator()(int32_t j, float dot) { dots[j] = dot; }
};

inline float dotPlain(const float* w, const float* d, int32_t A, int32_t L, int32_t j) {
    double sum = 0.0;
    const float* p = d + j;
    for (int32_t t = 0; t < L; ++t, p += A) sum += static_cast<double>(w[t] * *p);
    return static_cast<float>(sum);
}

template <class Sink>
inline void plainAtoms(const float* w, const float* d, int32_t A, int32_t L, int32_t from, Sink& sink) {
    for (int32_t j = from; j < A; ++j) sink(j, dotPlain(w, d, A, L, j));
}

namespace detail {

using BestFn = Best (*)(const float*, const float*, int32_t, int32_t);
using DotsFn = void (*)(const float*, const float*, int32_t, int32_t, float*);

inline Best bestPlain(const float* w, const float* d, int32_t A, int32_t L) {
    BestSink s;
    plainAtoms(w, d, A, L, 0, s);
    return s.result;
}
inline void dotsPlain(const float* w, const float* d, int32_t A, int32_t L, float* out) {
    ArraySink s{out};
    plainAtoms(w, d, A, L, 0, s);
}

}  // namespace detail
}  // namespace sparse

#if defined(__x86_64__)
#include <immintrin.h>

// One lane type per instruction set: an accumulator holds the double sums of
// kAtoms neighbouring atoms; step() adds w[t] times their samples at row t
// (float product, widened, one add per atom).

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f")
#endif
namespace sparse::detail::avx512 {
struct Lane {
    static constexpr int kAtoms = 8;
    using Acc = __m512d;
    using Weight = __m256;
    static Acc zero() { return _mm512_setzero_pd(); }
    static Weight weight(float x) { return _mm256_set1_ps(x); }
    static void step(Acc& acc, Weight wt, const float* p) {
        acc = _mm512_add_pd(acc, _mm512_maskz_cvtps_pd(0xFF, _mm256_mul_ps(wt, _mm256_loadu_ps(p))));
    }
    static void store(double* out, const Acc& acc) { _mm512_storeu_pd(out, acc); }
};
constexpr int kGroups = 8;
#include "plugins/sparse/search_across.inc"
}  // namespace sparse::detail::avx512
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
namespace sparse::detail::avx2 {
struct Lane {
    static constexpr int kAtoms = 4;
    using Acc = __m256d;
    using Weight = __m128;
    static Acc zero() { return _mm256_setzero_pd(); }
    static Weight weight(float x) { return _mm_set1_ps(x); }
    static void step(Acc& acc, Weight wt, const float* p) {
        acc = _mm256_add_pd(acc, _mm256_cvtps_pd(_mm_mul_ps(wt, _mm_loadu_ps(p))));
    }
    static void store(double* out, const Acc& acc) { _mm256_storeu_pd(out, acc); }
};
constexpr int kGroups = 8;
#include "plugins/sparse/search_across.inc"
}  // namespace sparse::detail::avx2
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

namespace sparse::detail::sse2 {
struct Lane {
    static constexpr int kAtoms = 4;
    struct Acc {
        __m128d lo, hi;
    };
    using Weight = __m128;
    static Acc zero() { return {_mm_setzero_pd(), _mm_setzero_pd()}; }
    static Weight weight(float x) { return _mm_set1_ps(x); }
    static void step(Acc& acc, Weight wt, const float* p) {
        const __m128 prod = _mm_mul_ps(wt, _mm_loadu_ps(p));
        acc.lo = _mm_add_pd(acc.lo, _mm_cvtps_pd(prod));
        acc.hi = _mm_add_pd(acc.hi, _mm_cvtps_pd(_mm_movehl_ps(prod, prod)));
    }
    static void store(double* out, const Acc& acc) {
        _mm_storeu_pd(out, acc.lo);
        _mm_storeu_pd(out + 2, acc.hi);
    }
};
constexpr int kGroups = 4;
#include "plugins/sparse/search_across.inc"
}  // namespace sparse::detail::sse2

namespace sparse::detail {
inline int pickLevel() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return 2;
    if (__builtin_cpu_supports("avx2")) return 1;
    return 0;
}
inline const int searchLevel = pickLevel();
inline const BestFn bestAcrossFn = searchLevel == 2 ? avx512::best : searchLevel == 1 ? avx2::best : sse2::best;
inline const DotsFn dotsAcrossFn = searchLevel == 2 ? avx512::dots : searchLevel == 1 ? avx2::dots : sse2::dots;
}  // namespace sparse::detail
#else
namespace sparse::detail {
inline const int searchLevel = -1;
inline const BestFn bestAcrossFn = bestPlain;
inline const DotsFn dotsAcrossFn = dotsPlain;
}  // namespace sparse::detail
#endif

namespace sparse {

// All A inner products into dots[0 .. A-1].
inline void innerProductsPlain(const float* w, const float* d, int32_t A, int32_t L, float* dots) {
    detail::dotsPlain(w, d, A, L, dots);
}
inline void innerProductsAcross(const float* w, const float* d, int32_t A, int32_t L, float* dots) {
    detail::dotsAcrossFn(w, d, A, L, dots);
}

// The best atom for the window.
struct PlainSearch {
    static Best best(const float* w, const float* d, int32_t A, int32_t L) { return detail::bestPlain(w, d, A, L); }
};
struct AcrossSearch {
    static Best best(const float* w, const float* d, int32_t A, int32_t L) {
        return detail::bestAcrossFn(w, d, A, L);
    }
};

// Matching pursuit on a window of L samples, in place: K times, find the best
// atom, record (index, coefficient) in pairs[2i], pairs[2i+1] and subtract the
// scaled atom from the window. A search that finds nothing leaves pair i at
// (0, 0).
template <class Search = AcrossSearch>
inline void decompose(float* w, const float* d, int32_t A, int32_t L, int32_t K, float* pairs) {
    for (int32_t i = 0; i < 2 * K; ++i) pairs[i] = 0.0f;
    for (int32_t i = 0; i < K; ++i) {
        const Best b = Search::best(w, d, A, L);
        if (b.index < 0) continue;
        const float neg = -b.dot;
        const float* atom = d + b.index;
        for (int32_t t = 0; t < L; ++t) w[t] = neg * atom[static_cast<ptrdiff_t>(t) * A] + w[t];
        pairs[2 * i] = static_cast<float>(b.index);
        pairs[2 * i + 1] = b.dot;
    }
}

}  // namespace sparse
