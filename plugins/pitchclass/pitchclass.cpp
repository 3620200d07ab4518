// The pitchclass library: a chromagram of spectral frames.
#include "plugins/pitchclass/units.h"

const frame::UnitType* const frame::libraryUnits[] = {&chromagramType, nullptr};
