// Patch parsing and checking: every field is read through one of the typed
// readers below, which know the field's place in the patch and throw a
// PatchError naming it.
#include "host/render/patch.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <functional>
#include <limits>
#include <map>
#include <sstream>

#include "host/descriptions.h"
#include "host/host_units.h"
#include "host/render/duration.h"
#include "host/render/resample.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace render {

// Returns the value of the spelled-out non-finite numbers that JSON itself has no literal for,
// compared case-insensitively: "NaN", "INF", "+Infinity" and "-inf" all match, while "-nan",
// "1e999" or "3" give nullopt. Both number() and the input and name checks use it, so a spelling
// added here becomes accepted everywhere at once.
std::optional<double> numberWord(const std::string& s) {
    std::string w;
    for (char c : s) w += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (w == "nan") return std::numeric_limits<double>::quiet_NaN();
    if (w == "inf" || w == "+inf" || w == "infinity" || w == "+infinity") return HUGE_VAL;
    if (w == "-inf" || w == "-infinity") return -HUGE_VAL;
    return std::nullopt;
}

namespace {

// Every patch error passes through here, so messages always read "place: reason", for example
// "units[2].rate: unknown rate ...", with the place written the way the patch nests its fields.
[[noreturn]] void fail(const std::string& where, const std::string& why) { throw PatchError(where + ": " + why); }

// User text in quotes, control characters escaped: a message can be cut
// neither by a NUL (exception texts are C strings) nor split by a newline.
std::string inQuotes(const std::string& s) {
    // Bytes from 0x20 up, except 0x7f, are copied as they are, so UTF-8 names stay readable;
    // newline becomes \n, tab \t, and any other control byte \xHH, so "a<TAB>b" shows as "a\tb"
    // inside the quotes.
    std::string q = "\"";
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u != 0x7f) {
            q += c;
            continue;
        }
        // Eight bytes hold the longest escape, "\x7f" plus its terminating NUL.
        char esc[8];
        std::snprintf(esc, sizeof esc, c == '\n' ? "\\n" : c == '\t' ? "\\t" : "\\x%02x", u);
        q += esc;
    }
    return q + "\"";
}

// Names the JSON kind in the words messages use; integer, unsigned and floating values all read as
// "a number", so a message never tells the three apart.
std::string kindOf(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return "a boolean";
        case json::value_t::string: return "a string";
        case json::value_t::array: return "a list";
        case json::value_t::object: return "an object";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
        case json::value_t::number_float: return "a number";
        default: return "an unexpected value";
    }
}

// Builds "expected <what>, got <kind>", for example "expected a list, got an object", and never
// returns.
[[noreturn]] void wrongType(const std::string& where, const char* expected, const json& v) {
    fail(where, std::string("expected ") + expected + ", got " + kindOf(v));
}

// Accepts any JSON number, or a string only when numberWord knows it; a quoted "3" is refused. The
// last call never returns, so every path either yields a value or throws.
double number(const json& v, const std::string& where) {
    if (v.is_number()) return v.get<double>();
    if (v.is_string())
        if (auto d = numberWord(v.get<std::string>())) return *d;
    wrongType(where, "a number", v);
}

// The library stores non-negative integer literals as unsigned, so they take the first branch and
// negatives the second. Floating values are accepted only when whole and finite: with lo 1 and hi
// 10, 5.0 gives 5, 5.5 fails "expected a whole number", and 0 fails "must be at least 1".
long long integer(const json& v, const std::string& where, long long lo, long long hi) {
    double d;
    if (v.is_number_integer()) {
        if (v.is_number_unsigned()) {
            const auto u = v.get<unsigned long long>();
            if (u > static_cast<unsigned long long>(hi)) fail(where, "must be at most " + std::to_string(hi));
            // The lower bound is tested only when positive: every unsigned value already meets a
            // bound of zero or below, and casting a negative bound to unsigned would make it
            // enormous.
            if (lo > 0 && u < static_cast<unsigned long long>(lo)) fail(where, "must be at least " + std::to_string(lo));
            return static_cast<long long>(u);
        }
        const long long i = v.get<long long>();
        // A lower bound of zero gets the friendlier wording "must not be negative"; any other
        // bound is named.
        if (i < lo) fail(where, lo == 0 ? "must not be negative" : "must be at least " + std::to_string(lo));
        if (i > hi) fail(where, "must be at most " + std::to_string(hi));
        return i;
    }
    if (v.is_number_float()) {
        d = v.get<double>();
        if (d != std::floor(d) || !std::isfinite(d)) fail(where, "expected a whole number, got " + v.dump());
        if (d < static_cast<double>(lo))
            fail(where, lo == 0 ? "must not be negative" : "must be at least " + std::to_string(lo));
        if (d > static_cast<double>(hi)) fail(where, "must be at most " + std::to_string(hi));
        return static_cast<long long>(d);
    }
    wrongType(where, "a whole number", v);
}

// Takes true and false, and the integers 0 and 1 as aliases; 2, 0.0 or "true" are refused.
bool boolean(const json& v, const std::string& where) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer() && (v.get<long long>() == 0 || v.get<long long>() == 1)) return v.get<long long>() == 1;
    wrongType(where, "true or false", v);
}

// Only JSON strings pass; a number is never turned into text.
std::string text(const json& v, const std::string& where) {
    if (v.is_string()) return v.get<std::string>();
    wrongType(where, "a string", v);
}

// Hands back the same value so callers can check and use it in one expression.
const json& list(const json& v, const std::string& where) {
    if (!v.is_array()) wrongType(where, "a list", v);
    return v;
}

// Each element is read with its own place, so a bad element is reported as, for example,
// "units[0].params.values[2]".
std::vector<double> numbers(const json& v, const std::string& where) {
    std::vector<double> out;
    list(v, where);
    out.reserve(v.size());
    for (size_t i = 0; i < v.size(); ++i) out.push_back(number(v[i], where + "[" + std::to_string(i) + "]"));
    return out;
}

// Warns about fields a reader does not know (typos would otherwise pass unseen).
void checkFields(const json& obj, const std::string& where, std::initializer_list<const char*> known,
                 std::vector<std::string>& warnings) {
    // Every key of the object is compared against each known name; an unknown key only warns. At
    // the top level the place is empty, so the warning starts with the key alone, for example
    // "blcoks: unknown field, ignored".
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        bool ok = false;
        for (const char* k : known) ok = ok || it.key() == k;
        if (!ok) warnings.push_back((where.empty() ? "" : where + ".") + it.key() + ": unknown field, ignored");
    }
}

// Gives a pointer into the document, or null when the key is absent, so optional fields read as
// "if (auto v = field(...))".
const json* field(const json& obj, const char* key) {
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

// Builds nested places without a leading dot at the top level: ("", "blocks") gives "blocks", and
// ("buffers[0]", "file") gives "buffers[0].file".
std::string join(const std::string& where, const char* key) { return where.empty() ? key : where + "." + key; }

// Total bytes of buffers and block storage: large requests are refused
// before anything is allocated (a zero-filled vector would only meet the
// kernel's out-of-memory killer, never std::bad_alloc).
// What the engine and the run hold beside the sample data: per output its
// block vector and pointer; per input the wire, its pointers and a constant's
// block vector; per unit its records and names; per recorded output the
// run's two staging blocks (counted apart), its figures and picture columns.
// Small blocks make these dominate (a 1-sample vector still costs a heap
// chunk), so they are counted with their allocator overhead.
constexpr double kBytesPerOutput = 64;
// Counted once per input, as a fixed heap cost beside the input's share of block storage.
constexpr double kBytesPerInput = 128;
// Fixed cost per unit, added once in parseInputs whatever its size.
constexpr double kBytesPerUnit = 1024;
// Per recorded output this comes to 29056 bytes, added to its two staging blocks in parseRecords.
constexpr double kBytesPerRecord = 2400 * 12 + 256;

// One budget is shared by every step of a parse: buffers, signal files, unit storage and records
// all draw from it, and `used` ends up as patch.memoryBytes.
struct MemoryBudget {
    double limit;
    double used = 0;
    MemoryBudget() {
        const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
        // The limit is half of physical memory (8 GiB on a 16 GiB machine), or 8e9 bytes when
        // sysconf cannot report the page count or size.
        limit = pages > 0 && page > 0 ? static_cast<double>(pages) * static_cast<double>(page) / 2 : 8e9;
    }
    // Clamped at zero, because once `used` passes the limit the difference would go negative and
    // wrap when cast to size_t.
    size_t remaining() const { return used < limit ? static_cast<size_t>(limit - used) : 0; }
    // The request is counted before the test, so the "needed" figure in the message includes the
    // request that broke the limit.
    void take(double bytes, const std::string& where) {
        used += bytes;
        if (used > limit)
            fail(where, "too large for memory (" + std::to_string(static_cast<long long>(used / 1048576)) +
                            " MiB needed, " + std::to_string(static_cast<long long>(limit / 1048576)) +
                            " MiB allowed)");
    }
};

// A relative name is first tried under the patch's directory, then as given from the working
// directory. When neither exists, the patch-directory form is returned, so the later open error
// names that path. With patchDir "songs" and "a.wav": songs/a.wav if it exists, else a.wav if that
// exists, else songs/a.wav. Filesystem errors count as "does not exist".
std::string resolvePath(const std::string& file, const std::string& patchDir) {
    fs::path p(file);
    if (p.is_absolute() || patchDir.empty()) return file;
    std::error_code ec;
    fs::path next = fs::path(patchDir) / p;
    if (fs::exists(next, ec)) return next.string();
    if (fs::exists(p, ec)) return file;
    return next.string();
}

// A buffer comes either from a sound file or from channels, frames and data; "coord" and "noLock"
// are read first, so both forms accept them.
host::BufferSpec parseBuffer(const json& b, const std::string& where, const std::string& patchDir,
                             MemoryBudget& memory, std::vector<std::string>& warnings) {
    if (!b.is_object()) wrongType(where, "an object", b);
    checkFields(b, where, {"channels", "frames", "data", "file", "coord", "noLock"}, warnings);
    host::BufferSpec desc;
    if (auto c = field(b, "coord")) desc.coord = static_cast<int>(integer(*c, join(where, "coord"), INT32_MIN, INT32_MAX));
    if (auto n = field(b, "noLock")) desc.noLock = boolean(*n, join(where, "noLock"));
    if (auto f = field(b, "file")) {
        // The file form fixes its own shape, so any inline shape field alongside it is an error
        // rather than being silently overridden.
        if (field(b, "data") || field(b, "channels") || field(b, "frames"))
            fail(where, "a buffer from a file takes its channels, frames and data from the file");
        const std::string path = resolvePath(text(*f, join(where, "file")), patchDir);
        if (path.empty()) fail(join(where, "file"), "empty file name");
        host::SoundFile sound;
        try {
            // The read is capped by what the budget has left, and its GraphError is rethrown with
            // the field's place attached.
            sound = host::readSoundFile(path, memory.remaining());
        } catch (const host::GraphError& e) {
            fail(join(where, "file"), e.what());
        }
        // The samples are charged only after the read, at four bytes per float.
        memory.take(static_cast<double>(sound.data.size()) * sizeof(float), join(where, "file"));
        desc.channels = sound.channels;
        desc.frames = static_cast<int>(sound.frames);
        desc.data = std::move(sound.data);
        return desc;
    }
    const json* data = field(b, "data");
    desc.channels = 1;
    if (auto c = field(b, "channels")) desc.channels = static_cast<int>(integer(*c, join(where, "channels"), 1, 65536));
    // -1 marks "frames not given"; the upper bound leaves room for the later multiplication by
    // channels.
    long long frames = -1;
    if (auto f = field(b, "frames")) frames = integer(*f, join(where, "frames"), 0, LLONG_MAX / 2);
    if (data) {
        list(*data, join(where, "data"));
        if (frames < 0) {
            // Without frames, the length of data decides: 6 values over 2 channels give 3 frames,
            // while 7 values fail because they do not fill 2 channels.
            if (data->size() % static_cast<size_t>(desc.channels) != 0)
                fail(join(where, "data"), std::to_string(data->size()) + " values do not fill " +
                                              std::to_string(desc.channels) + " channels");
            frames = static_cast<long long>(data->size()) / desc.channels;
        }
    }
    if (frames < 0) fail(join(where, "frames"), "missing (or give data)");
    const long long maxSamples = INT32_MAX / 2;
    // Compared by division, so a huge frames value cannot overflow frames × channels. The cap is
    // 1073741823 samples: 600000000 frames × 2 channels fails, since 600000000 > 536870911.
    if (frames > maxSamples / desc.channels)
        fail(join(where, "frames"), "too large: " + std::to_string(frames) + " frames x " +
                                        std::to_string(desc.channels) + " channels is over " +
                                        std::to_string(maxSamples) + " samples");
    desc.frames = static_cast<int>(frames);
    const long long samples = frames * desc.channels;
    // Values given in the patch are held twice: in the patch and in the buffer.
    memory.take(static_cast<double>(samples) * 4 * (data ? 2 : 1), where);
    if (data) {
        // With frames given explicitly, data must match exactly: 2 channels × 3 frames needs
        // exactly 6 values.
        if (static_cast<long long>(data->size()) != samples)
            fail(join(where, "data"), "expected " + std::to_string(samples) + " values (channels x frames), got " +
                                          std::to_string(data->size()));
        desc.data.reserve(static_cast<size_t>(samples));
        for (size_t i = 0; i < data->size(); ++i)
            desc.data.push_back(static_cast<float>(number((*data)[i], join(where, "data") + "[" + std::to_string(i) + "]")));
    }
    return desc;
}

// Only these four lowercase names are accepted; "Audio" fails and the message lists the choices.
host::Rate parseRate(const json& v, const std::string& where) {
    const std::string r = text(v, where);
    if (r == "audio") return host::Rate::Audio;
    if (r == "control") return host::Rate::Control;
    if (r == "scalar") return host::Rate::Scalar;
    if (r == "demand") return host::Rate::Demand;
    fail(where, "unknown rate " + inQuotes(r) + " (audio, control, scalar or demand)");
}

// Six significant digits for rates and seconds in messages: 44100 prints as "44100", 22050.5 as
// "22050.5" and 1.0/3 as "0.333333".
std::string fmtNumber(double v) {
    char b[48];
    std::snprintf(b, sizeof b, "%.6g", v);
    return b;
}

// A signal's sound file read into its data, brought to the patch's rate
// unless `"resample": false`; rates that match pass the samples untouched.
void readSignalFile(host::Params& out, const std::string& where, const std::string& patchDir, MemoryBudget& memory,
                    Patch& patch) {
    // "data" and "file" are exclusive: the file read fills "data" itself.
    if (out.count("data")) fail(where, "give either data or file, not both");
    const std::string path = resolvePath(std::get<std::string>(out["file"]), patchDir);
    // The resolved path is written back, so the checks and messages that follow see the path
    // actually opened.
    out["file"] = path;
    // Read now, within what memory is left: one channel kept as doubles.
    try {
        // Reading is left to the host's own signal preparation, capped at the remaining budget.
        // The code below relies on it having filled "data" with doubles.
        host::prepareHostParams("signal", out, memory.remaining());
    } catch (const host::GraphError& e) {
        const std::string why = e.what();  // "params.file: ..." or "params.channel: ..."
        // A message starting "params" is re-rooted at this unit: with where "units[3].params", the
        // text "params.file: cannot open" becomes "units[3].params.file: cannot open". Any other
        // message is attached after a colon.
        throw PatchError(why.rfind("params", 0) == 0 ? where + why.substr(6) : where + ": " + why);
    }
    auto& data = std::get<std::vector<double>>(out["data"]);
    memory.take(static_cast<double>(data.size()) * sizeof(double), where + ".file");
    // An absent fileRate reads as 0, which skips resampling below; "resample" defaults to on.
    const double fileRate = host::paramNumber(out, "fileRate", 0);
    const double rate = patch.options.sampleRate;
    const bool wanted = host::paramNumber(out, "resample", 1) != 0;
    // Both helper keys are removed whatever happens next, so they never reach the unit's params.
    out.erase("fileRate");
    out.erase("resample");
    // Nothing changes when the file's rate is unknown, non-positive or NaN, or already equals the
    // patch's rate.
    if (!(fileRate > 0) || fileRate == rate) return;
    const std::string what = where + ".file: " + inQuotes(path) + " is at " + fmtNumber(fileRate) + " Hz, the patch at " +
                             fmtNumber(rate) + " Hz";
    if (!wanted) {
        // When resampling is turned off, the mismatch is kept as a warning, because the sound then
        // plays at the wrong speed.
        patch.warnings.push_back(what + "; played unresampled (\"resample\": false), so its pitch and tempo shift");
        return;
    }
    // The resampled copy is charged at its new length before it is made: 48000 samples going from
    // 48000 Hz to 44100 Hz are charged as 44100 doubles.
    memory.take(static_cast<double>(data.size()) * rate / fileRate * sizeof(double), where + ".file");
    try {
        data = resample(data, fileRate, rate);
    } catch (const std::exception& e) {
        fail(where + ".file", e.what());
    }
    // A successful resample is recorded as a note rather than a warning.
    patch.notes.push_back(what + ": resampled to " + fmtNumber(rate) + " Hz");
}

// `<key>Seconds` into `key`, a count of samples (of blocks at control rate)
// rounded to the nearest, at least `least`.
void secondsToCount(host::Params& params, const std::string& where, const std::string& key, double perSecond,
                    double least) {
    // Example: "holdSeconds": 0.5 at 48000 Hz audio rate becomes "hold": 24000. The value is
    // rounded to the nearest count and raised to `least`, so 0.00001 s still holds 1.
    const std::string seconds = key + "Seconds";
    auto it = params.find(seconds);
    if (it == params.end()) return;
    // Giving both forms is an error instead of letting one silently win.
    if (params.count(key)) fail(where + "." + seconds, "give either " + key + " or " + seconds + ", not both");
    const double v = std::get<double>(it->second);
    if (!std::isfinite(v)) fail(where + "." + seconds, "must be a finite number of seconds");
    // std::round rounds halves away from zero, so 2.5 samples becomes 3.
    params[key] = std::max(least, std::round(v * perSecond));
    params.erase(it);
}

// Times in seconds into the counts host units take: an impulse's
// `periodSeconds` and `offsetSeconds`, a signal's `holdSeconds` (each value
// held at least one sample or block); a patch written in seconds keeps its
// timing under rate and block-size overrides.
void secondsToCounts(host::Params& params, const std::string& where, const std::string& type, host::Rate rate,
                     const host::EngineOptions& o) {
    // Audio-rate units count samples; every other rate counts blocks. At 48000 Hz with 64-sample
    // blocks that is 750 per second, so 0.5 s becomes 375 blocks. The options used are the ones
    // after command-line overrides.
    const double perSecond = rate == host::Rate::Audio ? o.sampleRate : o.sampleRate / o.blockSize;
    if (type == "impulse")
        for (const char* key : {"period", "offset"}) secondsToCount(params, where, key, perSecond, -HUGE_VAL);
    if (type == "signal") secondsToCount(params, where, "hold", perSecond, 1);
}

// Each given param is converted by the kind its type's rules declare; params the rules do not list
// are dropped with a warning. The signal type's file is read before the type's own check runs, so
// that check sees the loaded data.
host::Params parseParams(const json& p, const std::string& where, const std::string& type,
                         const std::string& patchDir, MemoryBudget& memory, Patch& patch) {
    std::vector<std::string>& warnings = patch.warnings;
    if (!p.is_object()) wrongType(where, "an object", p);
    host::Params out;
    const auto& rules = host::hostTypeRules(type)->params;
    for (auto it = p.begin(); it != p.end(); ++it) {
        const std::string at = where + "." + it.key();
        const host::ParamRule* rule = nullptr;
        for (const auto& r : rules)
            if (it.key() == r.name) rule = &r;
        if (!rule) {
            warnings.push_back(at + ": " + type + " has no such param, ignored");
            continue;
        }
        switch (rule->kind) {
            case host::ParamKind::Number: out[it.key()] = number(*it, at); break;
            // Whole numbers are limited to 2^53, below which every integer is exact as a double,
            // and are stored as doubles.
            case host::ParamKind::Whole: out[it.key()] = static_cast<double>(integer(*it, at, 0, 1LL << 53)); break;
            case host::ParamKind::List: out[it.key()] = numbers(*it, at); break;
            case host::ParamKind::Bool: out[it.key()] = boolean(*it, at); break;
            case host::ParamKind::Text: out[it.key()] = text(*it, at); break;
        }
    }
    if (type == "signal") {
        if (out.count("file")) {
            readSignalFile(out, where, patchDir, memory, patch);
        } else {
            // Without a file, "channel" only warns and stays in params, while "resample" is
            // removed as well.
            if (out.count("channel")) warnings.push_back(where + ".channel: only read with file, ignored");
            if (out.count("resample")) warnings.push_back(where + ".resample: only read with file, ignored");
            out.erase("resample");
        }
    }
    if (const auto check = host::hostTypeRules(type)->checkParams) {
        try {
            check(out);
        } catch (const host::GraphError& e) {
            // The type's check reports the param's own name and reason; it is prefixed with the
            // unit's params place.
            throw PatchError(where + "." + e.what());
        }
    }
    return out;
}

// ---- inputs checked against the unit descriptions ---------------------------------

// "RMS reads 2 inputs (in, freq)"
std::string readsText(const host::UnitDesc& d) {
    // For example "Osc reads no inputs", or "Mix reads 2 or more inputs (...)" for a type whose
    // last input repeats.
    const size_t n = d.fixedInputs();
    if (n == 0 && !d.repeats()) return d.name + " reads no inputs";
    return d.name + " reads " + std::to_string(n) + (d.repeats() ? " or more" : "") + " input" + (n == 1 ? "" : "s") +
           " (" + d.inputList() + ")";
}

// Fewer inputs than the type reads would leave it silent: an error. More are
// never read: a warning.
void checkInputCount(const host::UnitDesc& d, size_t given, const std::string& where,
                     std::vector<std::string>& warnings) {
    // Callers use this only for plugin types that have a description. With 2 described inputs and
    // no repeat, 1 given fails, while 3 given warns "the last 1 unused".
    const size_t n = d.fixedInputs();
    if (given < n) fail(where, readsText(d) + "; " + std::to_string(given) + " given");
    if (!d.repeats() && given > n)
        warnings.push_back(where + ": " + readsText(d) + "; " + std::to_string(given) + " given, the last " +
                           std::to_string(given - n) + " unused");
}

// `"inputs": {"in": "osc", "freq": 10}` into the positional list: inputs left
// out take their default; a repeating last input takes a list.
void namedInputs(const json& given, const std::string& where, const std::string& type,
                 const std::optional<host::UnitDesc>& d, std::vector<json>& inputs, std::vector<std::string>& places) {
    // Unknown names are all rejected before anything is placed, and the closest described name is
    // offered as a suggestion.
    if (!d) fail(where, type + " has no unit description, so its inputs cannot be named; give them as a list");
    std::vector<std::string> inputNames;
    for (const auto& in : d->inputs) inputNames.push_back(in.name);
    for (auto it = given.begin(); it != given.end(); ++it) {
        if (d->inputIndex(it.key()) >= 0) continue;
        const auto near = host::closestNames(it.key(), inputNames, 1);
        fail(where + "." + it.key(), "no input " + inQuotes(it.key()) +
                                         (near.empty() ? "" : " (did you mean " + inQuotes(near[0]) + "?)") + "; " +
                                         readsText(*d));
    }
    std::string missing;
    size_t missingCount = 0;
    // The description's order gives the positions. A repeating input ends the walk when it is
    // absent, takes a single value as one input, or spreads a list into one input per element,
    // each with its own indexed place.
    for (const auto& in : d->inputs) {
        const std::string at = where + "." + in.name;
        const auto it = given.find(in.name);
        if (in.repeat) {
            if (it == given.end()) break;
            if (!it->is_array()) {
                inputs.push_back(*it);
                places.push_back(at);
                continue;
            }
            if (it->size() > 65536) fail(at, "too many inputs");
            for (size_t j = 0; j < it->size(); ++j) {
                inputs.push_back((*it)[j]);
                places.push_back(at + "[" + std::to_string(j) + "]");
            }
        } else if (it != given.end()) {
            inputs.push_back(*it);
            places.push_back(at);
        } else if (in.defaultValue) {
            inputs.push_back(*in.defaultValue);
            places.push_back(at);
        } else {
            // Every input without a value or default is collected, so one error lists all of them,
            // joined by commas.
            missing += (missing.empty() ? "" : ", ") + in.name;
            ++missingCount;
        }
    }
    if (missingCount)
        fail(where, readsText(*d) + "; " + missing + (missingCount == 1 ? " has" : " have") +
                        " no default and must be given");
}

// A rate the type is not described to run at, and a control-rate wire into
// an input an audio-rate unit reads per sample as a signal: warnings.
void warnAboutRates(const Patch& patch, size_t i, std::vector<std::string>& warnings) {
    // Types without a loaded description are not checked, since their rates and inputs are
    // unknown.
    const UnitDef& def = patch.units[i];
    const auto d = host::loadedDescription(def.type);
    if (!d) return;
    const std::string where = "units[" + std::to_string(i) + "]";
    if (!d->runsAt(def.rate)) {
        std::string rates;
        for (size_t r = 0; r < d->rates.size(); ++r)
            rates += (r == 0 ? "" : r + 1 == d->rates.size() ? " or " : ", ") + d->rates[r];
        warnings.push_back(where + ".rate: " + def.type + " runs at " + rates + " rate, not " +
                           host::rateName(def.rate));
    }
    // The per-sample warning only concerns units running at audio rate.
    if (def.rate != host::Rate::Audio) return;
    for (size_t k = 0; k < def.inputs.size() && !d->inputs.empty(); ++k) {
        // Inputs beyond the described list are matched to the last described input. They are
        // skipped unless that input repeats, as are constants and inputs not flagged
        // warnIfControl.
        const host::InputDesc& in = d->inputs[std::min(k, d->inputs.size() - 1)];
        if (def.inputs[k].unit < 0 || !in.warnIfControl || (k >= d->inputs.size() && !in.repeat)) continue;
        const UnitDef& p = patch.units[static_cast<size_t>(def.inputs[k].unit)];
        if (p.rate == host::Rate::Control)
            warnings.push_back(where + ".inputs[" + std::to_string(k) + "]: " + def.type + " reads " + in.name +
                               " per sample as a signal; the control-rate " + inQuotes(p.name) +
                               " changes once per block");
    }
}

// True for a numberWord spelling, or for any text strtod reads entirely, such as "1e3", "0x10" or
// " 5". "12ab" stops early and is accepted as a name.
bool isNumberName(const std::string& s) {
    if (numberWord(s)) return true;
    char* end = nullptr;
    errno = 0;
    std::strtod(s.c_str(), &end);
    return !s.empty() && end && *end == '\0';
}

using DemandEdges = std::vector<std::vector<std::pair<int, size_t>>>;  // per unit: (producer, input)

// Demand-rate units pull their demand-rate producers from inside their own
// calc, one stack frame chain per level: a loop would pull for ever and a
// very long chain would exhaust the stack. Walked without recursion, so a
// patch of any depth is checked safely.
void checkDemandChains(const Patch& patch, const DemandEdges& edges) {
    // The walk is an explicit-stack depth-first search over demand-rate units only. A producer
    // still on the current path closes a loop. Each unit's depth is set after all its producers: a
    // demand unit with no demand producer has depth 1, so a chain a ← b ← c gives c 1, b 2, a 3.
    const size_t n = patch.units.size();
    std::vector<int> state(n, 0);  // 0 new, 1 on the path, 2 done
    std::vector<int> depth(n, 0);  // longest pull chain starting at the unit
    auto isDemand = [&](int u) { return patch.units[static_cast<size_t>(u)].rate == host::Rate::Demand; };
    std::vector<std::pair<int, size_t>> stack;  // (unit, next edge)
    for (size_t start = 0; start < n; ++start) {
        // A unit already finished from an earlier start is not walked again, so each unit is
        // visited once.
        if (!isDemand(static_cast<int>(start)) || state[start] != 0) continue;
        stack.emplace_back(static_cast<int>(start), 0);
        state[start] = 1;
        while (!stack.empty()) {
            // These names refer into the stack's last element; they are used only before
            // emplace_back, which may reallocate, and are rebound on every pass.
            auto& [v, e] = stack.back();
            const auto& out = edges[static_cast<size_t>(v)];
            if (e < out.size()) {
                // The stored edge cursor advances, so after a producer's frame is popped this unit
                // resumes at its next input.
                const auto [p, k] = out[e++];
                if (!isDemand(p)) continue;
                // Reading a unit still on the path, including the unit itself, is a loop; the
                // error names the input that closes it.
                if (state[static_cast<size_t>(p)] == 1)
                    fail("units[" + std::to_string(v) + "].inputs[" + std::to_string(k) + "]",
                         "reading " + inQuotes(patch.units[static_cast<size_t>(p)].name) +
                             " closes a loop of demand-rate units, which would pull each other for ever");
                // A producer already marked 2 is done; its depth is known and is read when this
                // unit finishes.
                if (state[static_cast<size_t>(p)] == 0) {
                    state[static_cast<size_t>(p)] = 1;
                    stack.emplace_back(p, 0);
                }
                continue;
            }
            // All edges have been seen: the unit's depth is one more than its deepest demand
            // producer.
            int d = 1;
            for (auto [p, k] : out)
                if (isDemand(p)) d = std::max(d, depth[static_cast<size_t>(p)] + 1);
            if (d > kMaxDemandDepth)
                fail("units[" + std::to_string(v) + "]",
                     "starts a chain of more than " + std::to_string(kMaxDemandDepth) +
                         " demand-rate units pulling each other (the limit)");
            depth[static_cast<size_t>(v)] = d;
            state[static_cast<size_t>(v)] = 2;
            stack.pop_back();
        }
    }
}

// The output number after "name:": any run of digits, read without
// overflow (a number beyond any unit's outputs stays beyond them).
long long outputNumber(const std::string& digits) {
    // Saturates at 2^40 instead of overflowing, so "osc:99999999999999999999" still reads as
    // beyond 4096 and is refused. "007" reads as 7.
    long long v = 0;
    for (char c : digits) v = std::min<long long>(v * 10 + (c - '0'), 1LL << 40);
    return v;
}

// "name" (output 0) or "name:k"; the exact name wins over a split.
bool resolveRef(const std::string& ref, const std::map<std::string, int>& names, int& unit, int& output,
                std::string& shownName, const std::string& at) {
    // A match for the whole text is tried before any split at the colon.
    if (auto it = names.find(ref); it != names.end()) {
        unit = it->second;
        output = 0;
        shownName = ref;
        return true;
    }
    const auto colon = ref.rfind(':');
    // Only the text after the last colon is read as the output, and it must be all digits: "osc:"
    // or "osc:x" give false, and the caller then reports no such unit.
    if (colon == std::string::npos || colon + 1 >= ref.size()) return false;
    for (size_t i = colon + 1; i < ref.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(ref[i]))) return false;
    auto it = names.find(ref.substr(0, colon));
    if (it == names.end()) return false;
    unit = it->second;
    const std::string digits = ref.substr(colon + 1);
    const long long k = outputNumber(digits);
    if (k > 4096)
        fail(at, inQuotes(it->first) + " has no output " + digits.substr(std::min(digits.find_first_not_of('0'), digits.size() - 1)) +
                     " (a unit has at most 4096)");
    // Up to 4096 is accepted here; the producer's real output count is checked later, in
    // checkWiring and parseRecords.
    output = static_cast<int>(k);
    shownName = it->first;
    return true;
}

// The name part shown in "no unit named" messages: "lfo:2" gives "lfo", while "a:b" and "lfo:"
// stay whole.
std::string refTarget(const std::string& ref) {
    const auto colon = ref.rfind(':');
    if (colon != std::string::npos && colon + 1 < ref.size() &&
        std::all_of(ref.begin() + static_cast<long>(colon) + 1, ref.end(),
                    [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
        return ref.substr(0, colon);
    return ref;
}

// "line L, column C" of a byte offset in the text.
std::string lineAndColumn(const std::string& text, size_t offset) {
    size_t line = 1, col = 1;
    for (size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            col = 1;
        } else {
            ++col;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(col);
}

// Seconds into blocks, checked.
long long blocksOf(double seconds, const char* where, const host::EngineOptions& o) {
    // NaN, infinities and negative seconds are refused before conversion.
    if (!std::isfinite(seconds) || seconds < 0) fail(where, "must be a number of seconds, not negative");
    return blocksForDuration(seconds, o.sampleRate, o.blockSize);
}

// The run's length: --blocks or --duration, else the patch's "blocks" or
// "duration" (seconds, so the length holds under rate and block-size
// overrides), else 1 block. The patch's own fields are checked either way.
long long runLength(const json& doc, const Overrides& ov, const host::EngineOptions& o) {
    // The patch's own fields are validated even when an override replaces them. The order is:
    // --duration, then --blocks, then the patch, then 1 block. A patch with "duration": 2 run with
    // --blocks 10 runs 10 blocks, yet a bad "duration" still fails.
    const json* b = field(doc, "blocks");
    const json* d = field(doc, "duration");
    if (b && d) fail("duration", "give either blocks or duration, not both");
    long long blocks = 1;
    if (b) blocks = integer(*b, "blocks", 0, kMaxBlocks);
    if (d) blocks = blocksOf(number(*d, "duration"), "duration", o);
    if (ov.blocks && ov.duration) fail("--duration", "give either --blocks or --duration, not both");
    if (ov.duration) return blocksOf(*ov.duration, "--duration", o);
    if (ov.blocks) {
        // The command-line block count is range-checked here, since it never passes through
        // integer().
        if (*ov.blocks < 0 || *ov.blocks > kMaxBlocks) fail("--blocks", "must be from 0 to " + std::to_string(kMaxBlocks));
        return *ov.blocks;
    }
    return blocks;
}

// A signal playing a sound file that the run cuts short: say so, with both
// lengths, since the default run is a single block.
void warnIfCut(const Patch& patch, size_t i, const json& params, const std::string& where,
               std::vector<std::string>& warnings) {
    // Only a signal whose file was read into a data list is checked. Its length in seconds is
    // values × the time per value × hold. With 96000 values at 48000 Hz audio rate and hold 1 that
    // is 2 s, against 0.00133 s for the default run of one 64-sample block, so it warns.
    const UnitDef& def = patch.units[i];
    const json* file = field(params, "file");
    auto data = def.params.find("data");
    if (!file || !file->is_string() || data == def.params.end()) return;
    const auto* values = std::get_if<std::vector<double>>(&data->second);
    if (!values) return;
    const double rate = patch.options.sampleRate;
    // Runs after secondsToCounts, so "hold" here is already a count, and "holdSeconds" has been
    // converted into it.
    const double hold = host::paramNumber(def.params, "hold", 1);
    const double perValue = (def.rate == host::Rate::Audio ? 1.0 / rate : patch.options.blockSize / rate) * hold;
    const double played = static_cast<double>(patch.blocks) * patch.options.blockSize / rate;
    const double held = static_cast<double>(values->size()) * perValue;
    // The small relative tolerance keeps a file that exactly fills the run from warning through
    // rounding.
    if (held <= played * (1 + 1e-12)) return;
    warnings.push_back(where + ".file: " + inQuotes(def.name) + " plays " + inQuotes(file->get<std::string>()) + " (" +
                       fmtNumber(held) + " s) but the run is " + std::to_string(patch.blocks) + " block" +
                       (patch.blocks == 1 ? "" : "s") + " (" + fmtNumber(played) +
                       " s); give --duration or \"duration\" to hear it all");
}

// ---- the steps of parsePatch ---------------------------------------------------------

// Sample rate, block size, block count, verbosity, random state, seed and
// pool size; the command line's values replace the patch's.
void parseWorld(const json& doc, const Overrides& ov, Patch& patch) {
    // Each setting takes the patch's value first and then the command line's, and errors name
    // whichever source was used. The block size is settled before runLength, because a duration in
    // seconds needs both the rate and the block size.
    host::EngineOptions& o = patch.options;
    if (auto v = field(doc, "sampleRate")) o.sampleRate = number(*v, "sampleRate");
    if (ov.sampleRate) o.sampleRate = *ov.sampleRate;
    const char* srWhere = ov.sampleRate ? "--sample-rate" : "sampleRate";
    // Below a thousandth of a hertz a run's length in seconds is no longer a number.
    if (!(o.sampleRate >= 1e-3) || !std::isfinite(o.sampleRate) || o.sampleRate > 1e9)
        fail(srWhere, "must be a number of Hz from 0.001 to 1e9");
    long long blockSize = 64;
    // Block sizes from 1 to 1048576, with 64 when none is given.
    if (auto v = field(doc, "blockSize")) blockSize = integer(*v, "blockSize", 1, 1 << 20);
    if (ov.blockSize) {
        blockSize = *ov.blockSize;
        if (blockSize < 1 || blockSize > (1 << 20)) fail("--block-size", "must be from 1 to 1048576");
    }
    o.blockSize = static_cast<int>(blockSize);
    patch.blocks = runLength(doc, ov, o);
    if (auto v = field(doc, "verbosity")) o.verbosity = static_cast<int>(integer(*v, "verbosity", INT32_MIN, INT32_MAX));
    if (ov.verbosity) {
        if (*ov.verbosity < INT32_MIN || *ov.verbosity > INT32_MAX) fail("--verbosity", "out of range");
        o.verbosity = static_cast<int>(*ov.verbosity);
    }
    if (auto v = field(doc, "randomState")) {
        list(*v, "randomState");
        // Exactly three words, each from 0 to 2^32 - 1.
        if (v->size() != 3) fail("randomState", "expected 3 words (s1, s2, s3), got " + std::to_string(v->size()));
        o.randomState.s1 = static_cast<uint32_t>(integer((*v)[0], "randomState[0]", 0, UINT32_MAX));
        o.randomState.s2 = static_cast<uint32_t>(integer((*v)[1], "randomState[1]", 0, UINT32_MAX));
        o.randomState.s3 = static_cast<uint32_t>(integer((*v)[2], "randomState[2]", 0, UINT32_MAX));
    }
    if (auto v = field(doc, "randSeed")) o.randSeed = static_cast<unsigned>(integer(*v, "randSeed", 0, UINT32_MAX));
    if (auto v = field(doc, "poolBytes")) o.poolBytes = static_cast<size_t>(integer(*v, "poolBytes", 0, LLONG_MAX));
}

void parseBuffers(const json& doc, const std::string& patchDir, MemoryBudget& memory, Patch& patch) {
    // Both lists use the same parser and the same memory budget; the key's name decides which
    // vector receives the buffer.
    for (const char* key : {"buffers", "localBuffers"}) {
        const json* bs = field(doc, key);
        if (!bs) continue;
        list(*bs, key);
        auto& into = std::string(key) == "buffers" ? patch.buffers : patch.localBuffers;
        for (size_t i = 0; i < bs->size(); ++i)
            into.push_back(parseBuffer((*bs)[i], std::string(key) + "[" + std::to_string(i) + "]", patchDir, memory,
                                       patch.warnings));
    }
}

// The list is required, non-empty, and at most 100000 units.
const json& unitList(const json& doc) {
    const json* units = field(doc, "units");
    if (!units) fail("units", "missing (the patch needs a list of units)");
    list(*units, "units");
    if (units->empty()) fail("units", "the patch has no units");
    if (units->size() > 100000) fail("units", "too many units");
    return *units;
}

// Names, types, rates and params of every unit; names first, so inputs may
// name demand units listed later.
std::map<std::string, int> parseUnits(const json& units, const std::string& patchDir, MemoryBudget& memory,
                                      Patch& patch) {
    // A unit without a name is called "u<index>". A given name that equals such a default is
    // caught as a duplicate, like any other clash.
    std::map<std::string, int> names;
    for (size_t i = 0; i < units.size(); ++i) {
        const std::string where = "units[" + std::to_string(i) + "]";
        const json& u = units[i];
        if (!u.is_object()) wrongType(where, "an object", u);
        checkFields(u, where, {"name", "type", "rate", "inputs", "outputs", "params"}, patch.warnings);
        UnitDef def;
        def.name = "u" + std::to_string(i);
        if (auto n = field(u, "name")) {
            def.name = text(*n, where + ".name");
            if (def.name.empty()) fail(where + ".name", "must not be empty");
            // A colon would make "name:k" references ambiguous, so names containing one are
            // refused.
            if (def.name.find(':') != std::string::npos)
                fail(where + ".name", inQuotes(def.name) + " contains ':', which separates a name from an output number");
            if (std::any_of(def.name.begin(), def.name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
                fail(where + ".name", "contains a control character");
            // A name that reads as a number is refused, with the message that inputs could not
            // refer to it.
            if (isNumberName(def.name))
                fail(where + ".name", inQuotes(def.name) + " reads as a number; inputs could not refer to it");
        }
        // On a clash the map keeps the first unit, and the error points to it.
        if (auto [it, fresh] = names.emplace(def.name, static_cast<int>(i)); !fresh)
            fail(where + ".name", "duplicate name " + inQuotes(def.name) + " (also units[" + std::to_string(it->second) + "])");
        const json* type = field(u, "type");
        if (!type) fail(where + ".type", "missing");
        def.type = text(*type, where + ".type");
        const host::UnitTypeInfo* info = host::Registry::instance().find(def.type);
        if (!info) fail(where + ".type", "unknown unit type " + inQuotes(def.type));
        // A registered type with no library name is one of the host's own; only those carry rules,
        // a default rate and params.
        const bool hostType = info->library.empty();
        const host::HostTypeRules* rules = hostType ? host::hostTypeRules(def.type) : nullptr;
        if (rules) def.rate = rules->defaultRate;
        if (auto r = field(u, "rate")) def.rate = parseRate(*r, where + ".rate");
        // Host types may restrict their rates; a rate outside the list fails with the type's own
        // rule text.
        if (rules && !rules->rates.empty() &&
            std::find(rules->rates.begin(), rules->rates.end(), def.rate) == rules->rates.end())
            fail(where + ".rate", rules->ratesRule);
        if (auto p = field(u, "params")) {
            if (hostType) {
                def.params = parseParams(*p, where + ".params", def.type, patchDir, memory, patch);
                secondsToCounts(def.params, where + ".params", def.type, def.rate, patch.options);
            } else
                patch.warnings.push_back(where + ".params: only the host's own types read params, ignored");
        }
        patch.units.push_back(std::move(def));
        // def has been moved into the list, so the stored copy is read; warnIfCut also needs the
        // unit at index i.
        if (auto p = field(u, "params"); p && hostType && patch.units.back().type == "signal")
            warnIfCut(patch, i, *p, where + ".params", patch.warnings);
    }
    return names;
}

// Each unit's inputs (constants and references) and output count.
DemandEdges parseInputs(const json& units, const std::map<std::string, int>& names, MemoryBudget& memory,
                        Patch& patch) {
    // Four bytes per sample of one block, used to charge each output's and each input's block
    // storage.
    const double blockBytes = static_cast<double>(patch.options.blockSize) * 4;
    DemandEdges demandEdges(patch.units.size());
    for (size_t i = 0; i < units.size(); ++i) {
        const std::string where = "units[" + std::to_string(i) + "]";
        const json& u = units[i];
        UnitDef& def = patch.units[i];
        const std::optional<host::UnitDesc> desc = host::loadedDescription(def.type);
        std::vector<json> inputs;
        std::vector<std::string> places;  // per input: its place in the patch
        if (auto in = field(u, "inputs")) {
            if (in->is_object()) {
                namedInputs(*in, where + ".inputs", def.type, desc, inputs, places);
            } else {
                list(*in, where + ".inputs");
                // Positional inputs are capped at 65536, the same cap as a repeating named input.
                if (in->size() > 65536) fail(where + ".inputs", "too many inputs");
                inputs.assign(in->begin(), in->end());
                for (size_t k = 0; k < inputs.size(); ++k) places.push_back(where + ".inputs[" + std::to_string(k) + "]");
            }
        }
        // The type was found in parseUnits, so this lookup cannot miss.
        const bool pluginType = !host::Registry::instance().find(def.type)->library.empty();
        if (desc && pluginType) checkInputCount(*desc, inputs.size(), where + ".inputs", patch.warnings);
        for (size_t k = 0; k < inputs.size(); ++k) {
            const std::string& at = places[k];
            const json& v = inputs[k];
            // A JSON number becomes a constant input. A string becomes a constant only if
            // numberWord knows it; "3" as a string is looked up as a unit name.
            if (v.is_number()) {
                def.inputs.emplace_back(v.get<double>());
                continue;
            }
            if (!v.is_string()) wrongType(at, "a number or a unit name", v);
            const std::string ref = v.get<std::string>();
            if (auto d = numberWord(ref)) {
                def.inputs.emplace_back(*d);
                continue;
            }
            int unit = -1, output = 0;
            std::string shown;
            if (!resolveRef(ref, names, unit, output, shown, at)) fail(at, "no unit named " + inQuotes(refTarget(ref)));
            def.inputs.push_back(host::from(unit, output));
            // Every reference is recorded, whatever its rate; checkDemandChains keeps only the
            // demand-rate ones.
            demandEdges[i].emplace_back(unit, k);
        }
        const std::string outWhere = where + ".outputs";
        const host::HostTypeRules* rules = pluginType ? nullptr : host::hostTypeRules(def.type);
        // The output count comes from "outputs" if given, else from the host type's rule for this
        // many inputs, else from UnitDef's own default.
        if (auto n = field(u, "outputs"))
            def.outputs = static_cast<int>(integer(*n, outWhere, 0, 4096));
        else if (rules && rules->defaultOutputs)
            def.outputs = rules->defaultOutputs(def.inputs.size());
        if (rules && (def.inputs.size() < rules->minInputs || def.inputs.size() > rules->maxInputs))
            fail(where + ".inputs", rules->inputsRule);
        if (rules && !rules->readsInputs && !def.inputs.empty())
            patch.warnings.push_back(where + ".inputs: " + def.type + " reads no inputs, ignored");
        // With 64-sample blocks, 2 outputs and 3 inputs this charges 256 × 5 + 64 × 2 + 128 × 3 +
        // 1024 = 2816 bytes.
        memory.take(blockBytes * (def.outputs + static_cast<double>(def.inputs.size())) +
                        kBytesPerOutput * def.outputs + kBytesPerInput * static_cast<double>(def.inputs.size()) +
                        kBytesPerUnit,
                    outWhere);
    }
    return demandEdges;
}

// Wiring rules need every unit's outputs and rate.
void checkWiring(Patch& patch) {
    // This runs after every unit's outputs, rate and graph are known, so a reference to a later
    // unit can be checked too.
    for (size_t i = 0; i < patch.units.size(); ++i) {
        const UnitDef& def = patch.units[i];
        for (size_t k = 0; k < def.inputs.size(); ++k) {
            const host::Input& in = def.inputs[k];
            if (in.unit < 0) continue;
            const std::string at = "units[" + std::to_string(i) + "].inputs[" + std::to_string(k) + "]";
            const UnitDef& p = patch.units[static_cast<size_t>(in.unit)];
            if (in.output >= p.outputs)
                fail(at, inQuotes(p.name) + " has no output " + std::to_string(in.output) + " (it has " +
                             std::to_string(p.outputs) + ")");
            // A read of another graph is checked against the steps (graphs.cpp).
            if (p.graph == def.graph && static_cast<size_t>(in.unit) >= i && p.rate != host::Rate::Demand)
                fail(at, inQuotes(p.name) + (static_cast<size_t>(in.unit) == i ? " is the unit itself" : " is listed later") +
                             " and is not demand rate");
        }
        warnAboutRates(patch, i, patch.warnings);
    }
}

// Host types that write into world buffers check them (the fft's buffer of
// exactly `size` frames).
void checkHostBuffers(Patch& patch) {
    // Runs after parseBuffers, so the patch's buffers are available; a type's error is prefixed
    // with the unit's params place.
    for (size_t i = 0; i < patch.units.size(); ++i) {
        UnitDef& def = patch.units[i];
        const host::HostTypeRules* rules = host::hostTypeRules(def.type);
        if (!rules || !rules->checkBuffers) continue;
        try {
            rules->checkBuffers(def.params, patch.buffers);
        } catch (const host::GraphError& e) {
            throw PatchError("units[" + std::to_string(i) + "].params." + e.what());
        }
    }
}

void parseCommands(const json& doc, const std::map<std::string, int>& names, Patch& patch) {
    if (auto cs = field(doc, "commands")) {
        list(*cs, "commands");
        for (size_t i = 0; i < cs->size(); ++i) {
            const std::string where = "commands[" + std::to_string(i) + "]";
            const json& c = (*cs)[i];
            if (!c.is_object()) wrongType(where, "an object", c);
            checkFields(c, where, {"block", "unit", "name", "args"}, patch.warnings);
            CommandDef def;
            def.where = where;
            // A command with no "block" keeps CommandDef's default.
            if (auto b = field(c, "block")) def.block = integer(*b, where + ".block", 0, kMaxBlocks);
            // A command due after the run is kept and only warned about.
            if (def.block >= patch.blocks)
                patch.warnings.push_back(where + ".block: due at block " + std::to_string(def.block) +
                                         ", after the last block (the run has " + std::to_string(patch.blocks) +
                                         "); delivered at the end of the run, before the destructors");
            const json* unit = field(c, "unit");
            if (!unit) fail(where + ".unit", "missing");
            const std::string unitName = text(*unit, where + ".unit");
            // Commands name a unit exactly; the "name:k" form is not read here.
            auto it = names.find(unitName);
            if (it == names.end()) fail(where + ".unit", "no unit named " + inQuotes(unitName));
            def.unit = it->second;
            const json* name = field(c, "name");
            if (!name) fail(where + ".name", "missing");
            def.name = text(*name, where + ".name");
            if (auto args = field(c, "args")) {
                list(*args, where + ".args");
                for (size_t k = 0; k < args->size(); ++k) {
                    const json& a = (*args)[k];
                    const std::string at = where + ".args[" + std::to_string(k) + "]";
                    // Strings stay strings, integers that fit in int32 become int32, and other
                    // numbers become float: 3 gives int32 3, while 3.0 and 5000000000 give floats.
                    // Lists, objects, booleans and null fail.
                    if (a.is_string())
                        def.args.emplace_back(a.get<std::string>());
                    else if (a.is_number_integer() && a.get<double>() >= INT32_MIN && a.get<double>() <= INT32_MAX)
                        def.args.emplace_back(static_cast<int32_t>(a.get<long long>()));
                    else if (a.is_number())
                        def.args.emplace_back(static_cast<float>(a.get<double>()));
                    else
                        wrongType(at, "a string or a number", a);
                }
            }
            patch.commands.push_back(std::move(def));
        }
        // The sort is stable, so commands due in the same block keep their order in the patch.
        std::stable_sort(patch.commands.begin(), patch.commands.end(),
                         [](const CommandDef& a, const CommandDef& b) { return a.block < b.block; });
    }
}

// The outputs to record; all outputs of the last unit by default.
void parseRecords(const json& doc, const std::map<std::string, int>& names, MemoryBudget& memory, Patch& patch) {
    const double blockBytes = static_cast<double>(patch.options.blockSize) * 4;
    if (auto r = field(doc, "record")) {
        list(*r, "record");
        for (size_t i = 0; i < r->size(); ++i) {
            const std::string at = "record[" + std::to_string(i) + "]";
            const std::string ref = text((*r)[i], at);
            RecordDef def;
            std::string shown;
            if (!resolveRef(ref, names, def.unit, def.output, shown, at)) fail(at, "no unit named " + inQuotes(refTarget(ref)));
            const UnitDef& u = patch.units[static_cast<size_t>(def.unit)];
            if (def.output >= u.outputs)
                fail(at, inQuotes(u.name) + " has no output " + std::to_string(def.output) + " (it has " +
                             std::to_string(u.outputs) + ")");
            // The label is the reference as written ("osc" or "osc:1"); the same output may be
            // recorded more than once.
            def.label = ref;
            // Each record is charged two blocks of samples, the fixed per-record cost, and its
            // label's bytes.
            memory.take(blockBytes * 2 + kBytesPerRecord + static_cast<double>(ref.size()), at);
            patch.records.push_back(def);
        }
    } else {
        // Without "record", every output of the last listed unit is recorded as "name:k"; a last
        // unit with no outputs records nothing.
        const int last = static_cast<int>(patch.units.size()) - 1;
        for (int k = 0; k < patch.units.back().outputs; ++k) {
            memory.take(blockBytes * 2 + kBytesPerRecord, "record");
            patch.records.push_back({patch.units.back().name + ":" + std::to_string(k), last, k});
        }
    }
}

}  // namespace

// False both for types that are not the host's own and for params their rules do not list.
bool hostParamKnown(const std::string& type, const std::string& param) {
    const host::HostTypeRules* rules = host::hostTypeRules(type);
    if (!rules) return false;
    for (const auto& r : rules->params)
        if (param == r.name) return true;
    return false;
}

json readPatchJson(const std::string& path) {
    std::stringstream ss;
    // "-" reads all of standard input, and messages then name it "standard input".
    if (path == "-") {
        ss << std::cin.rdbuf();
        return parsePatchText(ss.str(), "standard input");
    }
    std::error_code ec;
    if (fs::is_directory(path, ec)) fail(path, "is a directory, not a patch file");
    // Read in binary so the bytes are unchanged, keeping error offsets true to the file.
    std::ifstream in(path, std::ios::binary);
    if (!in) fail(path, std::string("cannot open: ") + std::strerror(errno));
    ss << in.rdbuf();
    return parsePatchText(ss.str(), path);
}

json parsePatchText(const std::string& textIn, const std::string& path) {
    try {
        // Comments in the patch are allowed and skipped; any other syntax error throws.
        return json::parse(textIn, nullptr, true, /*ignore_comments=*/true);
    } catch (const json::parse_error& e) {
        // The library's byte count is one past the failing byte, so one is taken off and the
        // result clamped to the text. lineAndColumn then recounts the position in the same words
        // every other message uses.
        const size_t stop = std::min<size_t>(e.byte > 0 ? e.byte - 1 : 0, textIn.size());
        // nlohmann's text: "[json.exception...] parse error at line L, column C: reason".
        std::string why = e.what();
        // Only the reason after "parse error ...: " is kept, since the position is recomputed
        // above.
        if (auto at = why.find("parse error"); at != std::string::npos)
            if (auto colon = why.find(": ", at); colon != std::string::npos) why = why.substr(colon + 2);
        fail(path, lineAndColumn(textIn, stop) + ": not valid JSON: " + why);
    } catch (const json::exception& e) {
        // A number beyond double range ("1e309") is reported without a
        // position: name the first place the number is written.
        std::string why = e.what();
        // Drops the library's "[json.exception...] " prefix.
        if (auto at = why.find("] "); at != std::string::npos) why = why.substr(at + 2);
        std::string where;
        // The text quoted in the message is searched for in the patch; its first occurrence gives
        // the line and column. If it is not found, the error is reported without a position.
        if (auto q = why.find('\''); q != std::string::npos)
            if (auto q2 = why.find('\'', q + 1); q2 != std::string::npos)
                if (auto pos = textIn.find(why.substr(q + 1, q2 - q - 1)); pos != std::string::npos)
                    where = lineAndColumn(textIn, pos) + ": ";
        fail(path, where + "not valid JSON: " + why);
    }
}

Patch parsePatch(const json& doc, const std::string& patchDir, const Overrides& ov) {
    // An object with "graphs" takes the graph form; everything else, including a non-object, goes
    // to the plain form, which reports the wrong kind.
    if (doc.is_object() && doc.contains("graphs")) return parseGraphsPatch(doc, patchDir, ov);
    return parseUnitsPatch(doc, patchDir, ov, {});
}

Patch parseUnitsPatch(const json& doc, const std::string& patchDir, const Overrides& ov,
                      const std::vector<int>& unitGraph) {
    // The order of the steps matters. World settings come first, because seconds conversions,
    // warnIfCut and the command warnings need the rates and run length. Names are collected before
    // inputs, so references may point forward. Graph numbers are set before checkWiring compares
    // them. Wiring is checked before demand chains, and records come last because they need output
    // counts.
    Patch patch;
    if (!doc.is_object()) fail("patch", "expected an object with a \"units\" list, got " + kindOf(doc));
    checkFields(doc, "", {"sampleRate", "blockSize", "blocks", "duration", "verbosity", "randomState", "randSeed", "poolBytes",
                          "buffers", "localBuffers", "units", "commands", "record"},
                patch.warnings);
    parseWorld(doc, ov, patch);
    MemoryBudget memory;
    parseBuffers(doc, patchDir, memory, patch);
    const json& units = unitList(doc);
    const std::map<std::string, int> names = parseUnits(units, patchDir, memory, patch);
    // Units beyond the given list keep UnitDef's default graph.
    for (size_t i = 0; i < unitGraph.size() && i < patch.units.size(); ++i) patch.units[i].graph = unitGraph[i];
    const DemandEdges demandEdges = parseInputs(units, names, memory, patch);
    checkWiring(patch);
    checkDemandChains(patch, demandEdges);
    checkHostBuffers(patch);
    parseCommands(doc, names, patch);
    parseRecords(doc, names, memory, patch);
    // The total charged to the budget is kept on the patch.
    patch.memoryBytes = memory.used;
    return patch;
}

}  // namespace render
