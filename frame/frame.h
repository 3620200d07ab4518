// What every plug-in library carries: the host table pointer, the shared
// constants, the registration table, the buffer/random/demand helpers and
// small typed accessors for unit code.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "frame/host_records.h"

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

// One entry of a library's registration table. An instance wired with fewer
// inputs or outputs than the minimum is not constructed: it runs silent.
struct UnitType {
    const char* name;
    size_t recordSize;
    UnitCtorFunc ctor;
    UnitDtorFunc dtor;  // null: none registered
    uint32_t flags;
    uint32_t minInputs = 0;
    uint32_t minOutputs = 0;
};
constexpr int kMaxUnitTypes = 8;  // per library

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

// Busy-wait lock on a buffer's lock word (nothing when `noLock` is set).
inline void lockBuffer(SampleBuffer* buf) {
    if (buf->noLock) return;
    std::atomic_ref<uint32_t> word(buf->lockWord);
    for (;;) {
        while (word.load(std::memory_order_relaxed) != 0) {
        }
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

// Truncation toward zero to a 32-bit integer that saturates at the range
// ends and gives 0 for NaN (a plain conversion of such values is undefined).
inline int32_t truncToInt(double v) {
    if (!(v == v)) return 0;
    if (v >= 2147483647.0) return INT32_MAX;
    if (v <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(v);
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
inline void release(UnitRecord* unit, void* memory) {
    if (memory) host->release(unit->world, memory);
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

}  // namespace frame

// The three exported entry points.
extern "C" {
__attribute__((visibility("default"))) int32_t api_version();
__attribute__((visibility("default"))) int32_t server_type();
__attribute__((visibility("default"))) void load(HostInterface* table);
}
