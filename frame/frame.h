// What every plug-in library carries: the host table pointer, the shared
// constants, the registration table, the buffer/random/demand helpers and
// small typed accessors for unit code.
#pragma once

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "frame/host_records.h"

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace frame {

// The host's function table, stored by `load` and never cleared.
extern HostInterface* host;

// Shared constants, computed in this order when the library is loaded.
extern double pi, halfPi, threeHalfPi, twoPi, recipTwoPi;
extern double logOneThousandth, logOneHundredth, logOneTenth, recipLog2;
extern double sqrt2, recipSqrt2;
extern float piF, halfPiF, threeHalfPiF, twoPiF, sqrt2F, recipSqrt2F, roundMagicF;
extern double roundMagic;
extern float sqrt2MinusOneF;
extern double sqrt2MinusOne;

// One row of a library's registration table, written with designated
// initialisers so every field is named:
//   {.name = "RMS", .recordSize = sizeof(RMS), .construct = construct, .minInputs = 2, .minOutputs = 1}
// An instance wired with fewer inputs or outputs than the minimum is not
// constructed: the frame runs it silent, so constructors never check wiring.
struct UnitType {
    const char* name;
    size_t recordSize;
    UnitCtorFunc construct;
    UnitDtorFunc destruct = nullptr;  // null: none registered
    uint32_t flags = 0;
    uint32_t minInputs = 0;
    uint32_t minOutputs = 0;
};
// Types one library can register; `load` refuses a longer table (it registers
// nothing and says so) rather than dropping the rest.
constexpr int kMaxUnitTypes = 8;

// Each library defines this table: its unit types in registration order,
// terminated by a null pointer. `load` registers exactly these.
extern const UnitType* const libraryUnits[];

// Buffer number -> world buffer, else local buffer, else world buffer 0
// (null when the world has no buffers at all: callers check).
SampleBuffer* lookupBuffer(UnitRecord* unit, uint32_t bufferNumber);

// One taus88 step on the state; returns s1 ^ s2 ^ s3.
inline uint32_t nextRandom(RandomState& r) {
    r.s1 = ((r.s1 & 0xFFFFFFFEu) << 12) ^ (((r.s1 << 13) ^ r.s1) >> 19);
    r.s2 = ((r.s2 & 0xFFFFFFF8u) << 4) ^ (((r.s2 << 2) ^ r.s2) >> 25);
    r.s3 = ((r.s3 & 0xFFFFFFF0u) << 17) ^ (((r.s3 << 3) ^ r.s3) >> 11);
    return r.s1 ^ r.s2 ^ r.s3;
}

// A float in [0, 1) from the top 23 bits of one taus88 step.
inline float randomUnit(RandomState& r) {
    union { uint32_t i; float f; } u;
    u.i = 0x3F800000u | (nextRandom(r) >> 9);
    return u.f - 1.0f;
}

// Value of input `input` for the 1-based sample `index` (0 = reset): pulls a
// demand-rate producer, reads sample index-1 of an audio-rate input (sample 0
// when index is 0), else the first sample.
float readInput(UnitRecord* unit, uint32_t input, int32_t index);

// Tells the processor that the caller is spinning: it saves power and frees
// the core's shared resources for a sibling hardware thread.
inline void spinPause() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#elif defined(__aarch64__) || defined(__arm__)
    asm volatile("yield" ::: "memory");
#endif
}

// Busy-wait lock on a buffer's lock word (nothing when `noLock` is set).
inline void lockBuffer(SampleBuffer* buf) {
    if (buf->noLock) return;
    std::atomic_ref<uint32_t> word(buf->lockWord);
    for (;;) {
        while (word.load(std::memory_order_relaxed) != 0) spinPause();
        uint32_t expected = 0;
        if (word.compare_exchange_weak(expected, 0x80000000u, std::memory_order_acquire,
                                       std::memory_order_relaxed))
            return;
    }
}
inline void unlockBuffer(SampleBuffer* buf) {
    if (buf->noLock) return;
    std::atomic_ref<uint32_t>(buf->lockWord).store(0, std::memory_order_release);
}

// Truncation toward zero clamped to [lo, hi]; NaN gives `nanValue`. Values
// at or past a bound give that bound, so no conversion is ever undefined.
// Units whose inputs have their own range (a count of at least 1, a NaN that
// means "as small as possible") pass it; the defaults are the whole range of
// Int with NaN as 0.
template <class Int = int32_t>
inline Int truncTo(double v, Int lo = std::numeric_limits<Int>::min(), Int hi = std::numeric_limits<Int>::max(),
                   Int nanValue = 0) {
    if (!(v == v)) return nanValue;
    if (v >= static_cast<double>(hi)) return hi;
    if (v <= static_cast<double>(lo)) return lo;
    return static_cast<Int>(v);
}
inline int32_t truncToInt(double v, int32_t lo = INT32_MIN, int32_t hi = INT32_MAX, int32_t nanValue = 0) {
    return truncTo<int32_t>(v, lo, hi, nanValue);
}

// A count read from an input: trunc(v) clamped to [0, limit], NaN giving 0.
// The upper test is made in float, as the count inputs are compared.
inline uint32_t countOf(float v, uint32_t limit) {
    if (!(v > 0.0f)) return 0;
    if (v >= static_cast<float>(limit)) return limit;
    return static_cast<uint32_t>(v);
}

// The low 32 bits of trunc(v) in two's complement, as unsigned (a register
// or bit pattern read from an input). A float of magnitude 2^63 or more is a
// multiple of 2^40, so its low bits are 0; NaN and infinities also give 0.
inline uint32_t lowBits(float v) {
    if (!(std::fabs(v) < 9.2233720368547758e18f)) return 0u;
    return static_cast<uint32_t>(static_cast<int64_t>(v));
}

// A character code input, truncated and kept as one byte (its low 8 bits).
inline char charOf(float v) { return static_cast<char>(static_cast<uint8_t>(lowBits(v) & 0xFFu)); }

// Runs step(i) for i = 0 .. n - 1 in order, four samples per loop pass and
// then the remainder, so every block length gives the same results while
// the compiler overlaps the independent work of neighbouring samples.
template <class Step>
inline void unrolledByFour(int32_t n, Step step) {
    int32_t i = 0;
    for (; i + 4 <= n; i += 4) {
        step(i);
        step(i + 1);
        step(i + 2);
        step(i + 3);
    }
    for (; i < n; ++i) step(i);
}

// ---- typed accessors for unit code -------------------------------------

template <class T>
inline T* self(UnitRecord* unit) {
    return reinterpret_cast<T*>(unit);
}
inline float* in(UnitRecord* unit, int i) { return unit->inBuf[i]; }
inline float* out(UnitRecord* unit, int i) { return unit->outBuf[i]; }
inline float in0(UnitRecord* unit, int i) { return unit->inBuf[i][0]; }
inline int32_t inRate(UnitRecord* unit, int i) { return unit->inputWires[i]->calcRate; }
inline UnitRecord* inProducer(UnitRecord* unit, int i) { return unit->inputWires[i]->fromUnit; }
inline uint32_t numInputs(UnitRecord* unit) { return unit->numInputs; }
inline uint32_t numOutputs(UnitRecord* unit) { return unit->numOutputs; }
inline RandomState& graphRandom(UnitRecord* unit) { return unit->parent->randomState; }
inline double sampleRate(UnitRecord* unit) { return unit->rateInfo->sampleRate; }
inline int32_t verbosity(UnitRecord* unit) { return unit->world->verbosity; }

inline void* allocate(UnitRecord* unit, size_t bytes) { return host->allocate(unit->world, bytes); }
// Gives pool memory back; null pointers are skipped, so a destructor can
// release every array whether or not the constructor got that far.
template <class... T>
inline void release(UnitRecord* unit, T*... memory) {
    ((memory ? host->release(unit->world, const_cast<void*>(static_cast<const void*>(memory))) : void()), ...);
}
// Silence for a demand-rate unit: a pull's argument is a sample index, not a
// count, so only the first sample of each output is written.
void clearDemandOutputs(UnitRecord* unit, int32_t index);

// Installs silence as the calc function (a unit that cannot run): the host's
// clearOutputs, or the one-sample form at demand rate.
inline void runSilent(UnitRecord* unit) {
    if (unit->calcRate == kRateDemand) {
        unit->calcFunc = clearDemandOutputs;
        clearDemandOutputs(unit, 1);
        return;
    }
    unit->calcFunc = host->clearOutputs;
    host->clearOutputs(unit, 1);
}


// Restarts the demand-rate producer of an input, if it has one (a pull with
// index 0); any other producer is left alone.
inline void resetProducer(UnitRecord* unit, int input) {
    UnitRecord* p = inProducer(unit, input);
    if (p && p->calcRate == kRateDemand) p->calcFunc(p, 0);
}

// One array a constructor takes from the pool: the field that receives it
// and its length in elements.
template <class T>
struct PoolArray {
    T** slot;
    size_t count;
};
template <class T>
inline PoolArray<T> poolArray(T*& slot, size_t count) {
    return {&slot, count};
}

template <class T>
inline bool takeZeroed(UnitRecord* unit, const PoolArray<T>& a) {
    if (a.count == 0) return true;  // nothing to hold: the field stays null
    if (a.count > SIZE_MAX / sizeof(T)) return false;
    void* p = allocate(unit, a.count * sizeof(T));
    if (!p) return false;
    std::memset(p, 0, a.count * sizeof(T));
    *a.slot = static_cast<T*>(p);
    return true;
}

template <class T>
inline void giveBack(UnitRecord* unit, const PoolArray<T>& a, bool wasTaken) {
    if (!wasTaken) return;
    release(unit, *a.slot);
    *a.slot = nullptr;
}

// Takes every array from the pool in order, zero-filled. On the first
// failure gives back every array taken so far (their fields null again),
// runs the unit silent and returns false; the constructor then returns.
template <class... T>
inline bool allocateOrRunSilent(UnitRecord* unit, PoolArray<T>... arrays) {
    int taken = 0;
    if (((takeZeroed(unit, arrays) ? (++taken, true) : false) && ...)) return true;
    int k = 0;
    (giveBack(unit, arrays, k++ < taken), ...);
    runSilent(unit);
    return false;
}

}  // namespace frame

// The three exported entry points.
extern "C" {
__attribute__((visibility("default"))) int32_t api_version();
__attribute__((visibility("default"))) int32_t server_type();
__attribute__((visibility("default"))) void load(HostInterface* table);
}
