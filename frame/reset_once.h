// Resets of demand units that read units of their own kind. A reset draws no
// random numbers, and resetting a unit twice within one reset changes nothing,
// so each unit of the kind is reset once per reset: a chain costs time linear
// in its length instead of multiplying by the number of inputs at each link.
#pragma once

#include <atomic>
#include <cstdint>

#include "frame/frame.h"

namespace frame {

// Numbers each reset that starts outside the kind (the host, a constructor or
// a unit of another type); units of the kind reached by it share the number.
inline uint64_t newResetEpoch() {
    static std::atomic<uint64_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

// True the first time a unit is reached by reset `epoch` (its last reset kept
// in `lastEpoch`, zero for never): only then does the caller do the work.
inline bool firstReachedBy(uint64_t& lastEpoch, uint64_t epoch) {
    if (lastEpoch == epoch) return false;
    lastEpoch = epoch;
    return true;
}

// The producer of an input when it is a demand-rate unit running `calc` (the
// caller's own kind, reset directly with the caller's epoch), else null.
inline UnitRecord* producerOfKind(UnitRecord* unit, int input, CalcFunc calc) {
    UnitRecord* p = inProducer(unit, input);
    return p && p->calcRate == kRateDemand && p->calcFunc == calc ? p : nullptr;
}

}  // namespace frame
