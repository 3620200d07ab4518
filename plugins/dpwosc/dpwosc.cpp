// The dpwosc library: a sawtooth oscillator by the differentiated parabola.
#include "plugins/dpwosc/units.h"

const frame::UnitType* const frame::libraryUnits[] = {&sawDPWType, nullptr};
