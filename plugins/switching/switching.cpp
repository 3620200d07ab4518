// The switching library: a click-free switched delay and a running mean.
#include "plugins/switching/units.h"

const frame::UnitType* const frame::libraryUnits[] = {&switchDelayType, &averageOutputType, nullptr};
