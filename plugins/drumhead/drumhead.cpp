// The drumhead library: struck membranes as waveguide meshes.
#include "plugins/drumhead/units.h"

const frame::UnitType* const frame::libraryUnits[] = {&membraneCircleType, &membraneHexagonType, nullptr};
