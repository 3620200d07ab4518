// The ringmod library: a diode ring modulator.
#include "plugins/ringmod/units.h"

const frame::UnitType* const frame::libraryUnits[] = {&diodeRingModType, nullptr};
