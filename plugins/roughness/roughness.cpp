// The roughness library: sensory dissonance and band entropy of spectral frames.
#include "plugins/roughness/units.h"

const frame::UnitType* const frame::libraryUnits[] = {&sensoryDissonanceType, &spectralEntropyType, nullptr};
