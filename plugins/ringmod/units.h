// Unit types of the ringmod library.
#pragma once
#include "frame/frame.h"

extern const frame::UnitType diodeRingModType;
