// Unit types of the drumhead library.
#pragma once
#include "frame/frame.h"

extern const frame::UnitType membraneCircleType;
extern const frame::UnitType membraneHexagonType;
