// Unit descriptions: what each unit type reads, writes and prints, from the
// units.json file beside every plug-in (and the host's own host-units.json).
// The renderer names inputs and checks wiring with them; --describe and
// docs/units.md print them.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/host.h"

namespace host {

// A description file that cannot be read (names the file and the place).
struct DescriptionError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct InputDesc {
    std::string name, meaning, unit, read, range;
    std::optional<double> defaultValue;  // none: required
    bool repeat = false;                 // the last input, given any number of times
    bool warnIfControl = false;          // a control-rate wire deserves a warning
};
struct ParamDesc {
    std::string name, meaning, unit;
    std::string defaultText;  // as written in the file; empty: none
};
struct OutputDesc {
    std::string name, meaning;
};
struct CommandArgDesc {
    std::string name, type, meaning;
};
struct CommandDesc {
    std::string name, meaning;
    std::vector<CommandArgDesc> args;
};
struct MessageDesc {
    std::string text, when;
    std::optional<int> verbosity;  // none: always printed
};

struct UnitDesc {
    std::string library, name, summary;
    std::vector<std::string> rates;
    std::vector<InputDesc> inputs;
    std::vector<ParamDesc> params;
    std::vector<OutputDesc> outputs;
    std::string outputsRepeat;
    std::vector<CommandDesc> commands;
    std::vector<MessageDesc> messages;
    std::vector<std::string> notes;
    std::string example;  // empty: none

    // Inputs every positional wiring must give (all but a repeating last one).
    size_t fixedInputs() const;
    bool repeats() const { return !inputs.empty() && inputs.back().repeat; }
    bool runsAt(Rate r) const;
    int inputIndex(const std::string& name) const;  // -1 when absent
    // "in, freq" (a repeating input as "source...").
    std::string inputList() const;
};

struct Catalogue {
    std::vector<std::string> libraries;  // in reading order
    std::vector<UnitDesc> units;         // grouped by library
    const UnitDesc* find(const std::string& type) const;
    std::vector<const UnitDesc*> ofLibrary(const std::string& library) const;
    std::vector<std::string> names() const;
};

// Reads one description file into the catalogue; throws DescriptionError.
void readDescriptions(const std::string& path, Catalogue& into);
// Every *.json in a plug-in directory: host-units.json first, then the
// libraries in file-name order. A directory without any gives an empty one.
Catalogue readDescriptionDir(const std::string& dir);

// The checked-in files of a source tree: host/host_units.json, then every
// plugins/<library>/units.json in name order.
Catalogue readSourceDescriptions(const std::string& sourceRoot);

// Descriptions of the loaded plug-ins. Loading a library reads the
// <library>.json beside it (and, once, the host-units.json of that
// directory); a plug-in without one is simply not described.
void readDescriptionsBeside(const std::string& libraryPath);  // throws DescriptionError
std::optional<UnitDesc> loadedDescription(const std::string& type);
Catalogue loadedDescriptions();

// Up to `count` candidates nearest to `name` (edit distance, ignoring case),
// only those close enough to be a plausible typo.
std::vector<std::string> closestNames(const std::string& name, const std::vector<std::string>& candidates,
                                      size_t count = 3);

}  // namespace host
