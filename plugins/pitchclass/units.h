// Unit types of the pitchclass library.
#pragma once
#include "frame/frame.h"

extern const frame::UnitType chromagramType;
