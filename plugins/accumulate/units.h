// Unit types of the accumulate library.
#pragma once
#include "frame/frame.h"

extern const frame::UnitType summerType;
extern const frame::UnitType wrapSummerType;
