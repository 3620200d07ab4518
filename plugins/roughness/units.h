// Unit types of the roughness library.
#pragma once
#include "frame/frame.h"

extern const frame::UnitType sensoryDissonanceType;
extern const frame::UnitType spectralEntropyType;
