// The wavebend library: units that distort a signal by its shape in time.
#include "plugins/wavebend/units.h"

const frame::UnitType* const frame::libraryUnits[] = {&insideOutType, &waveLossType, &squizType, nullptr};
