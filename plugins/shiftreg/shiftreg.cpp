// The shiftreg library: a demand-rate rotating shift-register noise ring.
#include "plugins/shiftreg/units.h"

const frame::UnitType* const frame::libraryUnits[] = {&dnoiseringType, nullptr};
