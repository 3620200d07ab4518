// The neural library: a demand-rate recurrent network of tanh neurons.
#include "plugins/neural/units.h"

const frame::UnitType* const frame::libraryUnits[] = {&dneuromoduleType, nullptr};
