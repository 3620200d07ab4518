// The shapers library: sample-by-sample distortion and degradation units.
#include "plugins/shapers/units.h"

const frame::UnitType* const frame::libraryUnits[] = {
    &crossoverDistortionType, &smoothDecimatorType, &decimatorType, &sineShaperType, &disintegratorType,
    nullptr};
