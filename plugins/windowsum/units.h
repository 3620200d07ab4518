// Unit types of the windowsum library.
#pragma once
#include "frame/frame.h"

extern const frame::UnitType movingSumType;
extern const frame::UnitType movingAverageType;
