// The population library: predator-prey systems integrated by fourth-order
// Runge-Kutta and played as signals.
#include "plugins/population/units.h"

const frame::UnitType* const frame::libraryUnits[] = {&arneodoCoulletTresserType, &lotkaVolterraType,
                                                      nullptr};
