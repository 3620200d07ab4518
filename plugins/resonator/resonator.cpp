// The resonator library: a complex one-pole resonator.
#include "plugins/resonator/units.h"

const frame::UnitType* const frame::libraryUnits[] = {&complexResType, nullptr};
