// Unit types of the shiftreg library.
#pragma once
#include "frame/frame.h"

extern const frame::UnitType dnoiseringType;
