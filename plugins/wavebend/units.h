// Unit types of the wavebend library.
#pragma once
#include "frame/frame.h"

extern const frame::UnitType insideOutType;
extern const frame::UnitType waveLossType;
extern const frame::UnitType squizType;
