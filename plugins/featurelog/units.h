// Unit types of the featurelog library.
#pragma once
#include "frame/frame.h"

extern const frame::UnitType featureSaveType;
