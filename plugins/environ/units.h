// Unit types of the environ library.
#pragma once
#include "frame/frame.h"

extern const frame::UnitType getenvType;
extern const frame::UnitType clockmusType;
