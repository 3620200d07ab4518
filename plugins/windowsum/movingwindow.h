// What MovingSum and MovingAverage share: the ring of the last maxSamp input
// samples, the window length that ramps across a block when the requested
// length changes, and the running sum that is replaced by a freshly
// accumulated one every L samples so it does not drift.
#pragma once

#include <cstdint>

#include "frame/frame.h"

namespace windowsum {

enum { kSignal, kLength, kMaxSamp, kNumInputs };

struct MovingWindow {
    UnitRecord unit;
    float* ring;         // last maxSamp input samples
    int32_t maxSamp;     // ring capacity
    int32_t numSamp;     // window length at the end of the last block
    int32_t writePos;    // slot for the next input sample
    int32_t dropPos;     // slot of the oldest sample in the window
    int32_t syncCount;   // samples since the last resynchronisation
    float runningSum;    // sum of the current window
    float freshSum;      // sum of the samples since the last resynchronisation
};

void nextSum(UnitRecord* u, int32_t n);
void nextAverage(UnitRecord* u, int32_t n);
// Validates maxsamp, takes the ring and installs `calc` (or runs silent).
void construct(UnitRecord* u, CalcFunc calc);
void destruct(UnitRecord* u);

}  // namespace windowsum
