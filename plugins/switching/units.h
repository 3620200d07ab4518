// Unit types of the switching library.
#pragma once
#include "frame/frame.h"

extern const frame::UnitType switchDelayType;
extern const frame::UnitType averageOutputType;
