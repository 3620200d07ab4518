// Unit types of the shapers library.
#pragma once
#include "frame/frame.h"

extern const frame::UnitType crossoverDistortionType;
extern const frame::UnitType smoothDecimatorType;
extern const frame::UnitType decimatorType;
extern const frame::UnitType sineShaperType;
extern const frame::UnitType disintegratorType;
