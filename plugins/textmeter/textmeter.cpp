// The textmeter library: a level meter printed as a line of text.
#include "plugins/textmeter/units.h"

const frame::UnitType* const frame::libraryUnits[] = {&textVUType, nullptr};
