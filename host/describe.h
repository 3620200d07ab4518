// Unit descriptions as text: the one-line-per-type overview and the page of
// one type printed by `ugen-render --describe`, and the reference page
// docs/units.md.
#pragma once

#include <string>

#include "host/descriptions.h"

namespace host {

// Every type grouped by library, one line each: name and summary.
std::string describeOverview(const Catalogue& c);
// The whole description of one type as a plain-text page (inputs as a table).
std::string describeUnit(const UnitDesc& u);
// docs/units.md: per library, per type, everything in the description.
std::string referencePage(const Catalogue& c);

}  // namespace host
