// Clockmus: the microseconds within the current second of the wall clock.
#include <time.h>

#include <cstdint>

#include "plugins/environ/units.h"

using namespace frame;

namespace {

struct Clockmus {
    UnitRecord unit;
};

// Seconds from 1 January 1601 to 1 January 1970 (UTC).
constexpr int64_t kEpochOffsetSeconds = 11644473600LL;

void next(UnitRecord* u, int32_t) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // 100-nanosecond intervals since 1601, then microseconds within the second.
    const int64_t t = (static_cast<int64_t>(now.tv_sec) + kEpochOffsetSeconds) * 10000000LL +
                      static_cast<int64_t>(now.tv_nsec) / 100;
    const int64_t micros = (t / 10) % 1000000;
    out(u, 0)[0] = static_cast<float>(micros);
}

void construct(UnitRecord* u) {
    u->calcFunc = next;
    next(u, 1);
}

}  // namespace

const frame::UnitType clockmusType = {
    .name = "Clockmus",
    .recordSize = sizeof(Clockmus),
    .construct = construct,
    .minOutputs = 1,
};
