// The accumulate library: trigger-driven summers.
#include "plugins/accumulate/units.h"

const frame::UnitType* const frame::libraryUnits[] = {&summerType, &wrapSummerType, nullptr};
