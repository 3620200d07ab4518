// Unit types of the neural library.
#pragma once
#include "frame/frame.h"

extern const frame::UnitType dneuromoduleType;
