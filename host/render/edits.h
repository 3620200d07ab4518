// Changes given on the command line, made to the patch text before it is
// read: `-i NAME=FILE` gives a signal unit its sound file, `--set
// NAME.PARAM=VALUE` a host unit's param or a plug-in unit's constant input.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace render {

struct PatchEdits {
    std::vector<std::string> inputs;  // NAME=FILE
    std::vector<std::string> sets;    // NAME.PARAM=VALUE
};

// Applies every edit in order; a relative FILE is taken from the working
// directory. Throws PatchError naming the option ("-i src=a.wav: no unit
// named ..."). The unit types must be registered (plug-ins loaded).
void applyEdits(nlohmann::json& doc, const PatchEdits& edits);

// The unit the patch text calls `name` ("graph/unit" in a patch of graphs;
// an unnamed unit is u<index>), or null; `place` gets where it stands
// ("units[3]", "graphs[1].units[0]").
nlohmann::json* findUnit(nlohmann::json& doc, const std::string& name, std::string* place = nullptr);

}  // namespace render
