// Unit types of the cochlea library and the destructor Meddis and HairCell share.
#pragma once
#include "frame/frame.h"

extern const frame::UnitType gammatoneType;
extern const frame::UnitType meddisType;
extern const frame::UnitType hairCellType;

// Record of a unit whose state lives in one block taken from the pool.
struct StateBlockUnit {
    UnitRecord unit;
    void* block;  // null when the pool had no memory
};

// Takes the unit's zeroed state block from the pool; when the pool has none,
// installs silence and returns null.
template <class State>
State* takeStateBlock(UnitRecord* unit) {
    State* state = nullptr;
    if (!frame::allocateOrRunSilent(unit, frame::poolArray(state, 1))) return nullptr;
    frame::self<StateBlockUnit>(unit)->block = state;
    return state;
}

// The state block of a running unit.
template <class State>
State* stateBlock(UnitRecord* unit) {
    return static_cast<State*>(frame::self<StateBlockUnit>(unit)->block);
}

// Returns the state block to the pool.
void releaseStateBlock(UnitRecord* unit);
