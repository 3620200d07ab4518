// Unit types of the population library.
#pragma once
#include "frame/frame.h"

extern const frame::UnitType arneodoCoulletTresserType;
extern const frame::UnitType lotkaVolterraType;
