// The gatedstats library: triggered running mean and median.
#include "plugins/gatedstats/units.h"

const frame::UnitType* const frame::libraryUnits[] = {&meanTriggeredType, &medianTriggeredType, nullptr};
