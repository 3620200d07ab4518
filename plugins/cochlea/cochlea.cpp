// The cochlea library: gammatone filter and two inner hair-cell models.
#include "plugins/cochlea/units.h"

const frame::UnitType* const frame::libraryUnits[] = {&gammatoneType, &meddisType, &hairCellType, nullptr};

void* takeStateBlock(UnitRecord* unit, size_t bytes) {
    void* block = frame::allocate(unit, bytes);
    frame::self<StateBlockUnit>(unit)->block = block;
    if (!block) frame::runSilent(unit);
    return block;
}

void releaseStateBlock(UnitRecord* unit) {
    StateBlockUnit* s = frame::self<StateBlockUnit>(unit);
    frame::release(unit, s->block);
    s->block = nullptr;
}
