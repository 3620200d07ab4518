/*
 * Applies the command-line edits to the patch's JSON before it is read. applyEdits runs every -i
 * edit first and then every --set edit, whatever order they were given in. Each edit finds its
 * unit through findUnit, and unitNamed turns a miss into a PatchError that names the option. -i
 * swaps a signal unit's inline data for an absolute file path. --set looks up the unit's type in
 * the Registry: a plug-in type (one with a library) gets a constant input through setInput, and a
 * host type gets a param that hostParamKnown must accept.
 */
#include "host/render/edits.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "host/descriptions.h"
#include "host/host.h"
#include "host/render/patch.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace render {
namespace {

[[noreturn]] void fail(const std::string& option, const std::string& why) { throw PatchError(option + ": " + why); }

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// The unit called `name` in a list of units (an unnamed unit is u<index>),
// with its place in the list.
json* unitIn(json& units, const std::string& name, const std::string& where, std::string* place) {
    // Anything but an array finds nothing. The index counts every entry, including skipped
    // non-objects, so an unnamed unit's "u<i>" matches its place in the list. When two units share
    // a name, the first one wins.
    if (!units.is_array()) return nullptr;
    for (size_t i = 0; i < units.size(); ++i) {
        json& u = units[i];
        if (!u.is_object()) continue;
        const std::string own = u.contains("name") && u["name"].is_string() ? u["name"].get<std::string>()
                                                                            : "u" + std::to_string(i);
        if (own != name) continue;
        if (place) *place = where + "[" + std::to_string(i) + "]";
        return &u;
    }
    return nullptr;
}

// The unit the patch calls `name`, or an error naming the option.
json& unitNamed(json& doc, const std::string& name, const std::string& option) {
    if (json* found = findUnit(doc, name)) return *found;
    // The "graph/unit" hint is given only for a slash-less name in a patch of graphs; any other
    // miss gets the plain message.
    if (doc.is_object() && doc.contains("graphs") && name.find('/') == std::string::npos)
        fail(option, "the patch has graphs: name the unit as \"graph/unit\", not " + quoted(name));
    fail(option, "no unit named " + quoted(name) + " in the patch");
}

std::string typeOf(const json& unit) {
    return unit.contains("type") && unit["type"].is_string() ? unit["type"].get<std::string>() : "";
}

json& paramsOf(json& unit) {
    // A params value that is not an object is replaced by an empty object, and its old content is
    // dropped.
    if (!unit.contains("params") || !unit["params"].is_object()) unit["params"] = json::object();
    return unit["params"];
}

// VALUE as JSON (a number, true, a list ...), else as plain text.
json valueOf(const std::string& text) {
    // For example "0.5" becomes a number, "true" a bool and "[1,2]" a list, while "sine" fails to
    // parse and stays the text "sine".
    try {
        return json::parse(text);
    } catch (const json::exception&) {
        return text;
    }
}

void setInput(const std::string& option, const std::string& unitName, json& unit, const std::string& input,
              const json& value) {
    const std::string type = typeOf(unit);
    // Only numbers pass, plus the texts "nan", "inf" and "-inf", so "--set f.1=abc" or a list
    // value is refused here.
    if (!(value.is_number() || (value.is_string() && (value == "nan" || value == "inf" || value == "-inf"))))
        fail(option, "a constant input takes a number, not " + quoted(value.is_string() ? value.get<std::string>() : value.dump()));
    const auto desc = host::loadedDescription(type);
    // An input given all in digits is an index, and any other input is a name. The key is never
    // empty, because applySet refuses "NAME.=VALUE".
    const bool byIndex = !input.empty() && std::all_of(input.begin(), input.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
    json& inputs = unit["inputs"];
    // For inputs keyed by name, an index is turned into the description's name for that input. A
    // unit type with no description cannot have its object-form inputs edited at all.
    if (inputs.is_object()) {
        std::string name = input;
        if (byIndex) {
            // Only the first 9 digits are read, so stoul cannot overflow. The bounds check then
            // refuses a long index that was cut short.
            const size_t k = std::stoul(input.substr(0, 9));
            if (!desc || k >= desc->inputs.size()) fail(option, type + " has no input " + input);
            name = desc->inputs[k].name;
        } else if (!desc || desc->inputIndex(input) < 0) {
            fail(option, unitName + " (" + type + ") has no input named " + quoted(input));
        }
        inputs[name] = value;
        return;
    }
    // A missing or malformed inputs becomes an empty list, which makes every index fail the bounds
    // check below. The list is only ever written at existing places and never grows.
    if (!inputs.is_array()) inputs = json::array();
    long long k = -1;
    if (byIndex)
        k = input.size() > 9 ? -1 : std::stoll(input);
    else if (desc)
        k = desc->inputIndex(input);
    if (k < 0 && !byIndex)
        fail(option, unitName + " (" + type + ") has no input named " + quoted(input) +
                         (desc ? "" : "; it has no description, so give the input's index"));
    if (k < 0 || static_cast<size_t>(k) >= inputs.size())
        fail(option, unitName + " has " + std::to_string(inputs.size()) + " inputs, no input " + input);
    inputs[static_cast<size_t>(k)] = value;
}

void applyInput(json& doc, const std::string& edit) {
    const std::string option = "-i " + edit;
    const auto eq = edit.find('=');
    // The text is split at the first '=', so FILE may contain '=' but NAME may not. An empty name
    // or an empty file is refused.
    if (eq == std::string::npos || eq == 0 || eq + 1 == edit.size()) fail(option, "expected NAME=FILE");
    const std::string name = edit.substr(0, eq), file = edit.substr(eq + 1);
    json& unit = unitNamed(doc, name, option);
    if (typeOf(unit) != "signal") fail(option, quoted(name) + " is a " + typeOf(unit) + " unit; -i sets a signal unit's file");
    json& params = paramsOf(unit);
    params.erase("data");
    std::error_code ec;
    // A relative path is resolved against the current working directory now.
    params["file"] = fs::path(file).is_absolute() ? file : fs::absolute(file, ec).string();
}

void applySet(json& doc, const std::string& edit) {
    const std::string option = "--set " + edit;
    const auto eq = edit.find('=');
    // The last '.' before the '=' splits NAME from PARAM, so "a.b.gain=0.5" sets "gain" on unit
    // "a.b". A dot inside the value after '=' is never considered.
    const auto dot = eq == std::string::npos ? std::string::npos : edit.rfind('.', eq);
    if (eq == std::string::npos || dot == std::string::npos || dot == 0 || dot + 1 == eq)
        fail(option, "expected NAME.PARAM=VALUE or NAME.INPUT=VALUE");
    const std::string name = edit.substr(0, dot), key = edit.substr(dot + 1, eq - dot - 1);
    const json value = valueOf(edit.substr(eq + 1));
    json& unit = unitNamed(doc, name, option);
    const std::string type = typeOf(unit);
    const host::UnitTypeInfo* info = host::Registry::instance().find(type);
    if (!info) fail(option, quoted(name) + " has no known unit type");
    // A type with a library is a plug-in unit, whose edit goes to a constant input. A host unit
    // type has an empty library, and its edit goes to its params.
    if (!info->library.empty()) return setInput(option, name, unit, key, value);
    if (!hostParamKnown(type, key)) fail(option, type + " has no param " + quoted(key));
    paramsOf(unit)[key] = value;
}

}  // namespace

json* findUnit(json& doc, const std::string& name, std::string* place) {
    if (!doc.is_object()) return nullptr;
    // A patch with "units" is searched only there. Graphs are searched only when there is no units
    // list and the name contains a slash, and then only in the first graph with that name that has
    // units.
    if (doc.contains("units")) return unitIn(doc["units"], name, "units", place);
    const size_t slash = name.find('/');
    if (!doc.contains("graphs") || !doc["graphs"].is_array() || slash == std::string::npos) return nullptr;
    json& graphs = doc["graphs"];
    for (size_t g = 0; g < graphs.size(); ++g)
        if (graphs[g].is_object() && graphs[g].contains("units") && graphs[g].value("name", json()) == name.substr(0, slash))
            return unitIn(graphs[g]["units"], name.substr(slash + 1), "graphs[" + std::to_string(g) + "].units", place);
    return nullptr;
}

void applyEdits(json& doc, const PatchEdits& edits) {
    for (const auto& e : edits.inputs) applyInput(doc, e);
    for (const auto& e : edits.sets) applySet(doc, e);
}

}  // namespace render
