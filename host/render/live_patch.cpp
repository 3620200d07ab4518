// The patch's live-only units, checked before anything runs.
#include "host/render/live_patch.h"

#include <algorithm>
#include <string>

namespace render {

// Collects the `port` param of every `input` unit (1 when absent), checks its range, then sorts
// and deduplicates the ports.
std::vector<int> inputPorts(const Patch& patch) {
    std::vector<int> ports;
    for (size_t i = 0; i < patch.units.size(); ++i) {
        const UnitDef& u = patch.units[i];
        if (u.type != "input") continue;
        const double port = host::paramNumber(u.params, "port", 1.0);
        // The negated test also refuses NaN, since every comparison with NaN is false.
        if (!(port >= 1 && port <= host::kMaxInputPort))
            throw PatchError("units[" + std::to_string(i) + "].params.port: must be from 1 to " +
                             std::to_string(host::kMaxInputPort));
        // A fractional port such as 2.7 passes the range check and is truncated to 2.
        ports.push_back(static_cast<int>(port));
    }
    std::sort(ports.begin(), ports.end());
    // std::unique drops only adjacent repeats, hence the sort first: {3,1,3} becomes {1,3,3}, then
    // {1,3}.
    ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
    return ports;
}

// The first input unit in patch order throws; a patch with none returns normally.
void refuseLiveOnlyUnits(const Patch& patch) {
    for (size_t i = 0; i < patch.units.size(); ++i)
        if (patch.units[i].type == "input")
            throw PatchError("units[" + std::to_string(i) + "].type: \"" + patch.units[i].name +
                             "\" is an input unit, which is live only (run with --live; offline, a signal unit "
                             "plays a sound file)");
}

}  // namespace render
