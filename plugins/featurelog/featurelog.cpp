// The featurelog library: feature frames written to a binary file.
#include "plugins/featurelog/units.h"

const frame::UnitType* const frame::libraryUnits[] = {&featureSaveType, nullptr};
