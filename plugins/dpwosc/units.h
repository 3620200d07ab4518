// Unit types of the dpwosc library.
#pragma once
#include "frame/frame.h"

extern const frame::UnitType sawDPWType;
