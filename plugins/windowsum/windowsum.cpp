// The windowsum library: moving sum and moving average.
#include "plugins/windowsum/units.h"

const frame::UnitType* const frame::libraryUnits[] = {&movingSumType, &movingAverageType, nullptr};
