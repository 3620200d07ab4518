// Unit types of the framediff library.
#pragma once
#include "frame/frame.h"

extern const frame::UnitType frameCompareType;
