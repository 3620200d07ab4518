// Reading the unit description files, strictly: a field of the wrong type or
// an unknown field is an error naming the file and the place, so a typo in a
// description cannot silently drop a default or a check.
#include "host/descriptions.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <mutex>
#include <nlohmann/json.hpp>

namespace host {
namespace {

using json = nlohmann::json;

// The rate names a unit's "rates" list may use. runsAt later matches rateName(r) against the
// stored strings, so only names accepted here can ever match.
const char* const kRates[] = {"audio", "control", "scalar", "demand"};
// The values an input's "read" field may take. Any other string stops the load with "unknown
// value".
const char* const kReads[] = {"per-sample", "per-block", "construction", "per-sample-if-audio", "demand", "trigger"};

// The place being read, for messages: "file: units[2].inputs[1].name".
struct Place {
    // Held by reference, so the string a Place is built from must outlive every Place derived from
    // it. In readDescriptions that string is the path argument.
    const std::string& file;
    std::string at;
    // Never returns, so callers write a bare `if (bad) p.fail(...)` and go on as if the value were
    // valid.
    [[noreturn]] void fail(const std::string& why) const { throw DescriptionError(file + ": " + at + ": " + why); }
    // Paths build up step by step: top / "units" gives "units", then [2] gives "units[2]", then /
    // "name" gives "units[2].name". The empty check keeps a leading dot off the first key.
    Place operator/(const std::string& key) const { return {file, at.empty() ? key : at + "." + key}; }
    Place operator[](size_t i) const { return {file, at + "[" + std::to_string(i) + "]"}; }
};

// Rejects a non-object and any key not in the list. A missing required key is not caught here but
// later, by text, need or list.
void onlyKeys(const json& o, const Place& p, std::initializer_list<const char*> keys) {
    if (!o.is_object()) p.fail("must be an object");
    for (auto it = o.begin(); it != o.end(); ++it)
        if (std::none_of(keys.begin(), keys.end(), [&](const char* k) { return it.key() == k; }))
            (p / it.key()).fail("unknown field");
}

// Checks presence only. A JSON null counts as present, which is how "default": null and "example":
// null are told apart from a missing key.
const json& need(const json& o, const char* key, const Place& p) {
    auto it = o.find(key);
    if (it == o.end()) (p / key).fail("missing");
    return *it;
}

// With required false, a missing key or a null both yield an empty string. With required true,
// null fails as "must be a string".
std::string text(const json& o, const char* key, const Place& p, bool required = true) {
    auto it = o.find(key);
    if (it == o.end()) {
        if (required) (p / key).fail("missing");
        return {};
    }
    if (it->is_null() && !required) return {};
    if (!it->is_string()) (p / key).fail("must be a string");
    return it->get<std::string>();
}

// A missing key means false, while a null or any other non-boolean is an error.
bool flag(const json& o, const char* key, const Place& p) {
    auto it = o.find(key);
    if (it == o.end()) return false;
    if (!it->is_boolean()) (p / key).fail("must be true or false");
    return it->get<bool>();
}

const json& list(const json& o, const char* key, const Place& p, bool required) {
    // A static empty array, so a missing optional list can be returned by reference like a present
    // one and iterated as zero items.
    static const json empty = json::array();
    auto it = o.find(key);
    if (it == o.end()) {
        if (required) (p / key).fail("missing");
        return empty;
    }
    if (!it->is_array()) (p / key).fail("must be a list");
    return *it;
}

// Templated on the array length so std::begin and std::end see the whole table. std::find compares
// the std::string against each const char* by content.
template <size_t N>
void oneOf(const std::string& v, const char* const (&allowed)[N], const Place& p) {
    if (std::find(std::begin(allowed), std::end(allowed), v) == std::end(allowed)) p.fail("unknown value \"" + v + "\"");
}

// "default" must be written out even when there is none. null means the input is required, which
// describe.cpp prints as "required".
InputDesc readInput(const json& j, const Place& p) {
    onlyKeys(j, p, {"name", "meaning", "unit", "read", "range", "default", "repeat", "warnIfControl"});
    InputDesc in;
    in.name = text(j, "name", p);
    if (in.name.empty()) (p / "name").fail("must not be empty");
    in.meaning = text(j, "meaning", p);
    in.unit = text(j, "unit", p);
    in.read = text(j, "read", p);
    oneOf(in.read, kReads, p / "read");
    in.range = text(j, "range", p);
    const json& d = need(j, "default", p);
    // is_number covers both integers and floats, and either is stored as a double.
    if (d.is_number())
        in.defaultValue = d.get<double>();
    else if (!d.is_null())
        (p / "default").fail("must be a number or null");
    in.repeat = flag(j, "repeat", p);
    in.warnIfControl = flag(j, "warnIfControl", p);
    // A repeating input may take any number of wires, so a single default value cannot apply to
    // it.
    if (in.repeat && in.defaultValue) (p / "default").fail("a repeating input has no default");
    return in;
}

ParamDesc readParam(const json& j, const Place& p) {
    onlyKeys(j, p, {"name", "meaning", "unit", "default"});
    // Strings are shown quoted and any other JSON value through dump(): "sine" becomes "\"sine\""
    // and 0.5 becomes "0.5". null leaves the text empty, which describe.cpp prints as "none".
    ParamDesc pd{text(j, "name", p), text(j, "meaning", p), text(j, "unit", p), {}};
    const json& d = need(j, "default", p);
    if (d.is_string())
        pd.defaultText = "\"" + d.get<std::string>() + "\"";
    else if (!d.is_null())
        pd.defaultText = d.dump();
    return pd;
}

CommandDesc readCommand(const json& j, const Place& p) {
    onlyKeys(j, p, {"name", "meaning", "args"});
    CommandDesc c{text(j, "name", p), text(j, "meaning", p), {}};
    // "args" is optional; a command without it has no arguments.
    const json& args = list(j, "args", p, false);
    for (size_t i = 0; i < args.size(); ++i) {
        const Place a = (p / "args")[i];
        onlyKeys(args[i], a, {"name", "type", "meaning"});
        CommandArgDesc arg{text(args[i], "name", a), text(args[i], "type", a), text(args[i], "meaning", a)};
        static const char* const kTypes[] = {"string", "int", "float"};
        oneOf(arg.type, kTypes, a / "type");
        c.args.push_back(std::move(arg));
    }
    return c;
}

MessageDesc readMessage(const json& j, const Place& p) {
    onlyKeys(j, p, {"text", "verbosity", "when"});
    MessageDesc m{text(j, "text", p), text(j, "when", p), std::nullopt};
    const json& v = need(j, "verbosity", p);
    // Only JSON integers pass. A value written as 2.0 parses as a float and is rejected as "must
    // be a whole number or null".
    if (v.is_number_integer())
        m.verbosity = v.get<int>();
    else if (!v.is_null())
        (p / "verbosity").fail("must be a whole number or null");
    return m;
}

// "inputs" is required but may be an empty list.
void readInputs(const json& u, const Place& p, UnitDesc& d) {
    const json& inputs = list(u, "inputs", p, true);
    for (size_t i = 0; i < inputs.size(); ++i) {
        const Place at = (p / "inputs")[i];
        d.inputs.push_back(readInput(inputs[i], at));
        // Only the last input may repeat. With inputs a, b (repeat), c, index 1 fails because 1 +
        // 1 != 3.
        if (d.inputs.back().repeat && i + 1 != inputs.size()) (at / "repeat").fail("only the last input may repeat");
        // The input is appended before this lookup, and inputIndex returns the first match. An
        // earlier input with the same name therefore gives an index other than i, which reports
        // the duplicate.
        if (d.inputIndex(d.inputs.back().name) != static_cast<int>(i)) (at / "name").fail("given twice");
    }
}

UnitDesc readUnit(const json& u, const Place& p, const std::string& library) {
    onlyKeys(u, p,
             {"name", "summary", "rates", "inputs", "params", "outputs", "outputsRepeat", "commands", "messages",
              "notes", "example"});
    UnitDesc d;
    d.library = library;
    d.name = text(u, "name", p);
    d.summary = text(u, "summary", p);
    // An empty summary or one containing a newline is rejected, because the overview prints each
    // summary as one table cell.
    if (d.summary.empty() || d.summary.find('\n') != std::string::npos) (p / "summary").fail("must be one line");
    const json& rates = list(u, "rates", p, true);
    // A unit must name at least one rate, so the rates list cannot be empty.
    if (rates.empty()) (p / "rates").fail("must name at least one rate");
    for (size_t i = 0; i < rates.size(); ++i) {
        // The type is checked before get<std::string>(), so a non-string fails with this
        // file-and-place message instead of a library exception.
        if (!rates[i].is_string()) (p / "rates")[i].fail("must be a string");
        d.rates.push_back(rates[i].get<std::string>());
        oneOf(d.rates.back(), kRates, (p / "rates")[i]);
    }
    readInputs(u, p, d);
    const json& params = list(u, "params", p, false);
    for (size_t i = 0; i < params.size(); ++i) d.params.push_back(readParam(params[i], (p / "params")[i]));
    // "outputs" must be present but may be empty. Repeating outputs are described in text by
    // "outputsRepeat".
    const json& outputs = list(u, "outputs", p, true);
    for (size_t i = 0; i < outputs.size(); ++i) {
        const Place at = (p / "outputs")[i];
        onlyKeys(outputs[i], at, {"name", "meaning"});
        d.outputs.push_back({text(outputs[i], "name", at), text(outputs[i], "meaning", at)});
    }
    d.outputsRepeat = text(u, "outputsRepeat", p, false);
    const json& commands = list(u, "commands", p, false);
    for (size_t i = 0; i < commands.size(); ++i) d.commands.push_back(readCommand(commands[i], (p / "commands")[i]));
    const json& messages = list(u, "messages", p, false);
    for (size_t i = 0; i < messages.size(); ++i) d.messages.push_back(readMessage(messages[i], (p / "messages")[i]));
    const json& notes = list(u, "notes", p, false);
    for (size_t i = 0; i < notes.size(); ++i) {
        if (!notes[i].is_string()) (p / "notes")[i].fail("must be a string");
        d.notes.push_back(notes[i].get<std::string>());
    }
    // "example" must be present but may be null. Null reads as an empty string, which both
    // formatters skip.
    need(u, "example", p);
    d.example = text(u, "example", p, false);
    return d;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Levenshtein distance kept in one row of length |b|+1. diagonal carries the previous row's value
// at j-1 before it is overwritten. For example, "sinosc" against "sinosk" gives 1.
size_t editDistance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

}  // namespace

// readInputs allows only the last input to repeat. So when repeats() holds, this count leaves out
// that last input.
size_t UnitDesc::fixedInputs() const { return repeats() ? inputs.size() - 1 : inputs.size(); }

bool UnitDesc::runsAt(Rate r) const { return std::find(rates.begin(), rates.end(), rateName(r)) != rates.end(); }

// A linear scan that returns the first match, or -1 when no input has that name.
int UnitDesc::inputIndex(const std::string& n) const {
    for (size_t i = 0; i < inputs.size(); ++i)
        if (inputs[i].name == n) return static_cast<int>(i);
    return -1;
}

// Names joined by ", ", with "..." after a repeating one, for example "in, freq, ins...".
std::string UnitDesc::inputList() const {
    std::string s;
    for (const auto& in : inputs) s += (s.empty() ? "" : ", ") + in.name + (in.repeat ? "..." : "");
    return s;
}

// Returns a pointer into units, which is invalidated when a later readDescriptions push_back grows
// the vector. The same holds for the pointers from ofLibrary.
const UnitDesc* Catalogue::find(const std::string& type) const {
    for (const auto& u : units)
        if (u.name == type) return &u;
    return nullptr;
}

std::vector<const UnitDesc*> Catalogue::ofLibrary(const std::string& library) const {
    std::vector<const UnitDesc*> out;
    for (const auto& u : units)
        if (u.library == library) out.push_back(&u);
    return out;
}

std::vector<std::string> Catalogue::names() const {
    std::vector<std::string> out;
    for (const auto& u : units) out.push_back(u.name);
    return out;
}

// Units go into a local vector and reach into only after the whole file has passed. A failing file
// therefore adds neither its library nor any of its units. A library or unit name already in into
// is an error.
void readDescriptions(const std::string& path, Catalogue& into) {
    std::ifstream f(path);
    if (!f) throw DescriptionError(path + ": cannot be read");
    json doc;
    try {
        doc = json::parse(f);
    } catch (const json::exception& e) {
        // Parse errors are rethrown as DescriptionError, so callers catch a single exception type
        // with the file named.
        throw DescriptionError(path + ": not valid JSON (" + e.what() + ")");
    }
    const Place top{path, ""};
    onlyKeys(doc, top, {"library", "units"});
    const std::string library = text(doc, "library", top);
    if (std::find(into.libraries.begin(), into.libraries.end(), library) != into.libraries.end())
        (top / "library").fail("\"" + library + "\" is described twice");
    const json& units = list(doc, "units", top, true);
    std::vector<UnitDesc> read;
    for (size_t i = 0; i < units.size(); ++i) {
        read.push_back(readUnit(units[i], (top / "units")[i], library));
        if (into.find(read.back().name))
            ((top / "units")[i] / "name").fail("\"" + read.back().name + "\" is described twice");
    }
    into.libraries.push_back(library);
    for (auto& u : read) into.units.push_back(std::move(u));
}

Catalogue readDescriptionDir(const std::string& dir) {
    namespace fs = std::filesystem;
    std::vector<std::string> files;
    std::error_code ec;
    // Errors opening the directory are swallowed through ec, so a missing directory yields an
    // empty catalogue.
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.path().extension() == ".json") files.push_back(e.path().filename().string());
    // "host-units.json" sorts first and the rest by name: {"b.json", "host-units.json", "a.json"}
    // loads as host-units, a, b. A later name clash is therefore reported against the host types.
    std::sort(files.begin(), files.end(), [](const std::string& a, const std::string& b) {
        const bool ha = a == "host-units.json", hb = b == "host-units.json";
        return ha != hb ? ha : a < b;
    });
    Catalogue c;
    for (const auto& name : files) readDescriptions((fs::path(dir) / name).string(), c);
    return c;
}

Catalogue readSourceDescriptions(const std::string& sourceRoot) {
    namespace fs = std::filesystem;
    Catalogue c;
    // The host file is read first and must exist, since readDescriptions throws when it cannot be
    // read. This overload has no error_code, so a missing plugins directory throws too.
    readDescriptions(sourceRoot + "/host/host_units.json", c);
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(fs::path(sourceRoot) / "plugins"))
        if (fs::exists(e.path() / "units.json")) files.push_back(e.path() / "units.json");
    std::sort(files.begin(), files.end());
    for (const auto& f : files) readDescriptions(f.string(), c);
    return c;
}

namespace {

// The one process-wide catalogue, built on first call to loaded(). Every access to it takes mutex.
struct Loaded {
    std::mutex mutex;
    Catalogue catalogue;
};
Loaded& loaded() {
    static Loaded l;
    return l;
}

void readIfNew(const std::filesystem::path& file, const std::string& library, Catalogue& c) {
    // The check is by the library name the caller passes. A missing file is skipped silently, so
    // libraries without descriptions load without error.
    if (std::find(c.libraries.begin(), c.libraries.end(), library) != c.libraries.end()) return;
    if (std::filesystem::exists(file)) readDescriptions(file.string(), c);
}

}  // namespace

// Given "/x/libosc.so", this reads "/x/host-units.json" as library "host" and "/x/libosc.json" as
// "libosc", each at most once per process.
void readDescriptionsBeside(const std::string& libraryPath) {
    const std::filesystem::path lib(libraryPath);
    Loaded& l = loaded();
    std::lock_guard<std::mutex> lock(l.mutex);
    // Read into a copy, so a broken file leaves the loaded descriptions whole.
    Catalogue c = l.catalogue;
    readIfNew(lib.parent_path() / "host-units.json", "host", c);
    readIfNew(lib.parent_path() / (lib.stem().string() + ".json"), lib.stem().string(), c);
    // Reached only when both reads succeeded. An exception before it leaves l.catalogue unchanged
    // and the lock_guard releases the mutex.
    l.catalogue = std::move(c);
}

std::optional<UnitDesc> loadedDescription(const std::string& type) {
    Loaded& l = loaded();
    std::lock_guard<std::mutex> lock(l.mutex);
    // Returns a copy, so the caller holds nothing that a later readDescriptionsBeside replacing
    // the catalogue could leave dangling.
    if (const UnitDesc* d = l.catalogue.find(type)) return *d;
    return std::nullopt;
}

Catalogue loadedDescriptions() {
    Loaded& l = loaded();
    std::lock_guard<std::mutex> lock(l.mutex);
    return l.catalogue;
}

// Case-insensitive matching that returns at most count names, the nearest first. Ties keep the
// order of candidates because of stable_sort.
std::vector<std::string> closestNames(const std::string& name, const std::vector<std::string>& candidates,
                                      size_t count) {
    const std::string key = lower(name);
    std::vector<std::pair<size_t, std::string>> scored;
    for (const auto& c : candidates) {
        const std::string l = lower(c);
        size_t d = editDistance(key, l);
        // A name that contains the typed one (or the reverse) is a near miss too.
        if (!key.empty() && (l.find(key) != std::string::npos || key.find(l) != std::string::npos))
            d = std::min(d, size_t{1});
        // The allowed distance grows with the typed length: max(2, len/3) is 2 for "sinosk" and 3
        // for a 9-letter name. With an empty key the limit is 2, so any candidate of two
        // characters or fewer is kept.
        if (d <= std::max<size_t>(2, key.size() / 3)) scored.emplace_back(d, c);
    }
    std::stable_sort(scored.begin(), scored.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    for (size_t i = 0; i < scored.size() && i < count; ++i) out.push_back(scored[i].second);
    return out;
}

}  // namespace host
