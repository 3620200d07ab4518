// Unit types of the shapers library.
#pragma once
#include "frame/frame.h"

extern const frame::UnitType crossoverDistortionType;
extern const frame::UnitType smoothDecimatorType;
extern const frame::UnitType decimatorType;
extern const frame::UnitType sineShaperType;
extern const frame::UnitType disintegratorType;

namespace shapers {
// True when the unit has the inputs and the output its calc reads; a unit
// built with fewer is run silent instead of reading past its buffer tables.
inline bool hasWires(UnitRecord* u, uint32_t inputs) {
    return frame::numInputs(u) >= inputs && frame::numOutputs(u) >= 1;
}
}  // namespace shapers
