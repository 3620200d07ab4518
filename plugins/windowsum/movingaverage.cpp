// MovingAverage: mean of the last L input samples over a ring buffer.
#include "plugins/windowsum/movingwindow.h"
#include "plugins/windowsum/units.h"

namespace {

void construct(UnitRecord* u) { windowsum::construct(u, windowsum::nextAverage); }

}  // namespace

const frame::UnitType movingAverageType = {
    .name = "MovingAverage",
    .recordSize = sizeof(windowsum::MovingWindow),
    .construct = construct,
    .destruct = windowsum::destruct,
    .minInputs = windowsum::kNumInputs,
    .minOutputs = 1,
};
