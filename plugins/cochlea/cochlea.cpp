// The cochlea library: gammatone filter and two inner hair-cell models.
#include "plugins/cochlea/units.h"

const frame::UnitType* const frame::libraryUnits[] = {&gammatoneType, &meddisType, &hairCellType, nullptr};

void releaseStateBlock(UnitRecord* unit) {
    StateBlockUnit* s = frame::self<StateBlockUnit>(unit);
    frame::release(unit, s->block);
    s->block = nullptr;
}
