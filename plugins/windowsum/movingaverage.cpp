// MovingAverage: mean of the last L input samples over a ring buffer.
#include "plugins/windowsum/movingwindow.h"
#include "plugins/windowsum/units.h"

namespace {

void construct(UnitRecord* u) { windowsum::construct(u, windowsum::nextAverage); }

}  // namespace

const frame::UnitType movingAverageType = {"MovingAverage", sizeof(windowsum::MovingWindow), construct,
                                           windowsum::destruct, 0};
