// Unit types of the onsetslope library.
#pragma once
#include "frame/frame.h"

extern const frame::UnitType attackSlopeType;
