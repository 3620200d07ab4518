// Unit types of the textmeter library.
#pragma once
#include "frame/frame.h"

extern const frame::UnitType textVUType;
