// Unit types of the gatedstats library.
#pragma once
#include "frame/frame.h"

extern const frame::UnitType meanTriggeredType;
extern const frame::UnitType medianTriggeredType;
