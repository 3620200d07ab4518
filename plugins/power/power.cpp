// The power library: a running RMS meter.
#include "plugins/power/units.h"

const frame::UnitType* const frame::libraryUnits[] = {&rmsType, nullptr};
