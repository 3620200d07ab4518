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

// Returns the state block to the pool.
void releaseStateBlock(UnitRecord* unit);
