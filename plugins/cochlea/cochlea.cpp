// The cochlea library: gammatone filter and two inner hair-cell models.
#include "plugins/cochlea/units.h"

const frame::UnitType* const frame::libraryUnits[] = {&gammatoneType, &meddisType, &hairCellType, nullptr};

void releaseStateBlock(UnitRecord* unit) { frame::release(unit, frame::self<StateBlockUnit>(unit)->block); }
