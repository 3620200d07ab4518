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

// Takes the unit's state block of `bytes` from the pool; when the pool has
// none, installs silence and returns null.
void* takeStateBlock(UnitRecord* unit, size_t bytes);

// Returns the state block to the pool.
void releaseStateBlock(UnitRecord* unit);

// Runs step(i) for i = 0 .. n - 1 in order, four samples per loop pass and
// then the remainder, so every block length gives the same results.
template <class Step>
inline void unrolledByFour(int32_t n, Step step) {
    int32_t i = 0;
    for (; i + 4 <= n; i += 4) {
        step(i);
        step(i + 1);
        step(i + 2);
        step(i + 3);
    }
    for (; i < n; ++i) step(i);
}
