// The framediff library: a running distance between pairs of spectral frames.
#include "plugins/framediff/units.h"

const frame::UnitType* const frame::libraryUnits[] = {&frameCompareType, nullptr};
