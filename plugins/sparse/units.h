// Unit types of the sparse library.
#pragma once
#include "frame/frame.h"

extern const frame::UnitType matchingPType;
extern const frame::UnitType matchingPResynthType;
