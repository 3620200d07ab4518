// Records shared between the host and every plug-in: the host's function
// table, the per-instance header, wires, rates, the world, the graph, sample
// buffers and command arguments. Layouts are fixed: plug-ins and host are
// compiled separately against this header.
#pragma once

#include <cstddef>
#include <cstdint>

struct UnitRecord;
struct HostWorld;
struct CommandArgs;

using CalcFunc = void (*)(UnitRecord* unit, int32_t numSamples);
using UnitCtorFunc = void (*)(UnitRecord* unit);
using UnitDtorFunc = void (*)(UnitRecord* unit);
using CommandFunc = void (*)(UnitRecord* unit, CommandArgs* args);

// Rate codes carried by UnitRecord::calcRate and Wire::calcRate.
enum RateCode : int32_t {
    kRateScalar = 0,
    kRateControl = 1,
    kRateAudio = 2,
    kRateDemand = 3,
};

// Table of host operations handed to `load`. Every entry is one pointer slot;
// the slots not named here are reserved and stay null.
struct HostInterface {
    void* reserved0;
    void* reserved1;
    void* reserved2;
    void* reserved3;
    int (*print)(const char* format, ...);                                  // slot 4
    void* reserved5;
    bool (*registerUnit)(const char* name, size_t recordSize, UnitCtorFunc ctor,
                         UnitDtorFunc dtor, uint32_t flags);                // slot 6
    void* reserved7;
    bool (*registerUnitCommand)(const char* unitName, const char* commandName,
                                CommandFunc handler);                       // slot 8
    void* reserved9;
    void (*clearOutputs)(UnitRecord* unit, int32_t numSamples);             // slot 10
    void* reserved11;
    void* reserved12;
    void* reserved13;
    void* (*allocate)(HostWorld* world, size_t bytes);                      // slot 14
    void* reserved15;
    void (*release)(HostWorld* world, void* memory);                        // slot 16
    void* reserved17;
    void* reserved18;
    void* reserved19;
};

static_assert(offsetof(HostInterface, print) == 4 * sizeof(void*));
static_assert(offsetof(HostInterface, registerUnit) == 6 * sizeof(void*));
static_assert(offsetof(HostInterface, registerUnitCommand) == 8 * sizeof(void*));
static_assert(offsetof(HostInterface, clearOutputs) == 10 * sizeof(void*));
static_assert(offsetof(HostInterface, allocate) == 14 * sizeof(void*));
static_assert(offsetof(HostInterface, release) == 16 * sizeof(void*));

struct RandomState {
    uint32_t s1, s2, s3;
};

// A block of samples shared between units. Spectral frames carry their form
// in `coord` (1 complex, 2 polar); `lockWord` is the busy-wait lock taken by
// units that need the buffer for a whole block unless `noLock` is set.
struct SampleBuffer {
    float* data;        // channel-interleaved
    int32_t channels;
    int32_t samples;    // channels x frames
    int32_t frames;
    int32_t coord;
    uint8_t noLock;
    uint8_t pad[3];
    uint32_t lockWord;
};

struct HostWorld {
    uint32_t numBuffers;
    SampleBuffer* buffers;
    double sampleRate;   // audio rate
    int32_t blockSize;
    int32_t verbosity;
    void* hostData;      // host-private (the real-time pool)
};

struct Graph {
    RandomState randomState;
    SampleBuffer* localBuffers;
    uint32_t numLocalBuffers;
};

struct Wire {
    UnitRecord* fromUnit;   // producer, null for a constant
    int32_t calcRate;
    float* buffer;          // the samples this wire carries
};

struct RateInfo {
    double sampleRate;
    double sampleDuration;  // 1 / sampleRate
    double slopeFactor;     // 1 / samples per block
    int32_t bufferLength;   // samples per block at this rate
};

// Header of every instance's state record; the unit's own fields follow it.
struct UnitRecord {
    HostWorld* world;
    Graph* parent;
    uint32_t numInputs;
    uint32_t numOutputs;
    int16_t calcRate;
    int16_t done;
    int32_t specialIndex;
    Wire** inputWires;
    RateInfo* rateInfo;
    float** inBuf;
    float** outBuf;
    CalcFunc calcFunc;
    void* hostData;         // host-private
};

// Arguments of a unit command: a read position and an end position in the
// argument bytes, a type-tag string (one character per argument, possibly
// null) and the index of the next tag.
struct CommandArgs {
    const char* readPos;
    const char* end;
    const char* tags;
    int32_t tagIndex;
};
