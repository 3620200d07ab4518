// MovingSum: sum of the last L input samples over a ring buffer.
#include "plugins/windowsum/movingwindow.h"
#include "plugins/windowsum/units.h"

namespace {

void construct(UnitRecord* u) { windowsum::construct(u, windowsum::nextSum); }

}  // namespace

const frame::UnitType movingSumType = {"MovingSum", sizeof(windowsum::MovingWindow), construct,
                                       windowsum::destruct, 0};
