// Unit types of the wavebend library.
#pragma once
#include <cstdint>

#include "frame/frame.h"

extern const frame::UnitType insideOutType;
extern const frame::UnitType waveLossType;
extern const frame::UnitType squizType;

namespace wavebend {

// Truncation toward zero that saturates at the int range; NaN gives 0
// (a plain conversion of such values is undefined).
inline int32_t truncToInt(double v) {
    if (!(v == v)) return 0;
    if (v >= 2147483647.0) return INT32_MAX;
    if (v <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(v);
}

}  // namespace wavebend
