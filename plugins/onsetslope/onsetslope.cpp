// The onsetslope library: an onset detector that reports attack slopes.
#include "plugins/onsetslope/units.h"

const frame::UnitType* const frame::libraryUnits[] = {&attackSlopeType, nullptr};
