// The sparse library: matching-pursuit analysis against a dictionary buffer,
// and the resynthesis of its (index, coefficient) pairs.
#include "plugins/sparse/units.h"

const frame::UnitType* const frame::libraryUnits[] = {&matchingPType, &matchingPResynthType, nullptr};
