// Unit types of the resonator library.
#pragma once
#include "frame/frame.h"

extern const frame::UnitType complexResType;
