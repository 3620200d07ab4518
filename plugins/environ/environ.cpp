// The environ library: a number from the process environment and the
// microseconds of the wall clock.
#include "plugins/environ/units.h"

const frame::UnitType* const frame::libraryUnits[] = {&getenvType, &clockmusType, nullptr};
