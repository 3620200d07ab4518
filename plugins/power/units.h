// Unit types of the power library.
#pragma once
#include "frame/frame.h"

extern const frame::UnitType rmsType;
