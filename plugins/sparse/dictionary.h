// Shared by both units: reading the dictionary buffer number, finding the
// buffer again when it changes, and the bounds of the dictionary in use.
#pragma once

#include <algorithm>
#include <cstdint>

#include "frame/frame.h"

namespace sparse {

// Initial lastBufferNumber: no input can equal it, so the first calc looks up.
constexpr float kNoBuffer = -9.9e9f;

// Input 0 as a buffer number value: below 0 (and NaN) counts as 0.
inline float bufferInput(float x) { return x > 0.0f ? x : 0.0f; }

// Truncated toward zero; numbers past the 32-bit range saturate (and so
// address the world's buffer 0 through lookupBuffer).
inline uint32_t bufferNumber(float b) { return frame::truncTo<uint32_t>(b); }

// Looks the buffer up again when input 0 changed since the last lookup.
inline void refreshBuffer(UnitRecord* unit, SampleBuffer*& buffer, float& lastNumber) {
    const float b = bufferInput(frame::in0(unit, 0));
    if (b != lastNumber) {
        buffer = frame::lookupBuffer(unit, bufferNumber(b));
        lastNumber = b;
    }
}

// The dictionary as a unit may read it: `atoms` channels (0 when there is no
// data), `frames` samples per atom, never more than `maxFrames` (what the
// unit's arrays were sized for) nor more than the buffer's samples hold.
struct Dictionary {
    const float* data = nullptr;
    int32_t atoms = 0;
    int32_t frames = 0;
};

inline Dictionary dictionaryOf(const SampleBuffer* buf, int32_t maxFrames) {
    Dictionary d;
    if (!buf) return d;
    d.frames = std::clamp(buf->frames, 0, maxFrames);
    if (buf->data && buf->channels > 0) {
        d.data = buf->data;
        d.atoms = buf->channels;
        d.frames = std::min(d.frames, std::max(buf->samples, 0) / d.atoms);
    }
    return d;
}

// Holds the buffer's spin lock for a block (nothing when noLock is set).
class BufferLock {
public:
    explicit BufferLock(SampleBuffer* buf) : buf_(buf) {
        if (buf_) frame::lockBuffer(buf_);
    }
    ~BufferLock() {
        if (buf_) frame::unlockBuffer(buf_);
    }
    BufferLock(const BufferLock&) = delete;
    BufferLock& operator=(const BufferLock&) = delete;

private:
    SampleBuffer* buf_;
};

}  // namespace sparse
