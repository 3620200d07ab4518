// The native part of the `ugens` Python module: renders a patch with the same
// patch reader, engine and session as ugen-render, and gives the unit
// descriptions and the loaded libraries as Python data. Argument checking
// and the friendly signatures live in ugens/__init__.py.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/descriptions.h"
#include "host/host.h"
#include "host/render/edits.h"
#include "host/render/patch.h"
#include "host/render/session.h"

namespace py = pybind11;
namespace fs = std::filesystem;

namespace {

// A plug-in directory, or a library in it, that could not be loaded.
struct PluginFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// ---- plug-ins: each directory loaded once per process ------------------------

std::mutex pluginMutex;
// Holds the canonical paths of directories whose load finished without any failure; a directory
// that reported failures is never added, so a later call tries to load it again.
std::set<std::string> loadedDirs;

// The mutex is held for the whole load, so concurrent calls for the same directory load it only
// once. A missing directory fails before anything loads; errors reported per library are joined
// and raised together, and a LoadError thrown by the loader itself becomes a PluginFailure too.
void ensurePlugins(const std::string& dir) {
    std::lock_guard<std::mutex> lock(pluginMutex);
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) throw PluginFailure(dir + ": plug-in directory not found");
    // Resolving to the canonical path makes different spellings of one directory, such as
    // "plugins" and "./plugins/", share a single key.
    const std::string key = fs::canonical(dir, ec).string();
    if (loadedDirs.count(key)) return;
    std::string failures;
    try {
        host::loadAllPlugins(dir, [&](const std::string&, const host::LoadError& e) {
            // Each failure is appended with a "; " separator, so failures "a" and then "b" give
            // "a; b".
            failures += (failures.empty() ? "" : "; ") + std::string(e.what());
        });
    } catch (const host::LoadError& e) {
        throw PluginFailure(e.what());
    }
    if (!failures.empty()) throw PluginFailure(failures);
    loadedDirs.insert(key);
}

// ---- render ------------------------------------------------------------------

struct Request {
    // When patchPath is non-empty it wins and patchText is ignored (see readDocument).
    std::string patchText, patchPath, patchDir, plugins;
    render::Overrides overrides;
    std::map<std::string, std::vector<double>> arrays;  // signal unit name -> samples
    std::map<std::string, std::string> files;           // signal unit name -> sound file
    bool capture = false;
    std::optional<long long> threads;  // as --threads; default the machine's cores
};

// Parse errors in inline text become a PatchError with a "patch: not valid JSON: " prefix, so
// Python sees the module's PatchError rather than a JSON library exception.
nlohmann::json readDocument(const Request& req) {
    if (!req.patchPath.empty()) return render::readPatchJson(req.patchPath);
    try {
        return nlohmann::json::parse(req.patchText);
    } catch (const nlohmann::json::exception& e) {
        throw render::PatchError(std::string("patch: not valid JSON: ") + e.what());
    }
}

// The signal unit an input is given for, and its place in the patch text;
// names the place in the argument.
nlohmann::json& signalUnit(nlohmann::json& doc, const std::string& name, std::string* place = nullptr) {
    // A missing or non-string "type" counts as the empty string, so such a unit is also rejected
    // as not a signal.
    nlohmann::json* unit = render::findUnit(doc, name, place);
    if (!unit) throw render::PatchError("inputs[\"" + name + "\"]: no unit named \"" + name + "\"");
    const std::string type = unit->contains("type") && (*unit)["type"].is_string() ? (*unit)["type"].get<std::string>() : "";
    if (type != "signal")
        throw render::PatchError("inputs[\"" + name + "\"]: unit \"" + name + "\" is a " + type + ", not a signal");
    return *unit;
}

// Gives the signal units named in `inputs` their sound files before the patch
// is read, as `-i NAME=FILE` does, so a file is checked, budgeted and
// resampled exactly as on the command line. Returns place -> input name.
std::map<std::string, std::string> placeFiles(nlohmann::json& doc, const Request& req) {
    std::map<std::string, std::string> placed;
    // Array inputs are only checked here, before parsing; their samples are swapped in by
    // placeArrays after parsing, so bad names for either kind of input fail before the patch is
    // read.
    for (const auto& [name, samples] : req.arrays) signalUnit(doc, name);
    for (const auto& [name, path] : req.files) {
        std::string place;
        nlohmann::json& unit = signalUnit(doc, name, &place);
        // A missing or non-object params entry is replaced by an empty object so that "file" can
        // be set in it.
        if (!unit.contains("params") || !unit["params"].is_object()) unit["params"] = nlohmann::json::object();
        nlohmann::json& params = unit["params"];
        // Removing "data" and "channel" keeps any settings the patch already had for this unit
        // from mixing with the given file.
        params.erase("data");
        params.erase("channel");
        // The path is made absolute against the process's current directory, so a relative path
        // means what it means to the caller.
        params["file"] = fs::absolute(path).string();
        // The place string comes from findUnit; readPatch matches it against the start of parser
        // error messages.
        placed[place] = name;
    }
    return placed;
}

// Reads the patch with the file inputs in place; an error about one of
// them names the argument ("inputs[\"src\"].params.file: ...").
render::Patch readPatch(const Request& req) {
    nlohmann::json doc = readDocument(req);
    const auto placed = placeFiles(doc, req);
    try {
        return render::parsePatch(doc, req.patchDir, req.overrides);
    } catch (const render::PatchError& e) {
        const std::string message = e.what();
        // For example, with place "units[2]", the message "units[2].params.file: not found"
        // becomes "inputs[\"src\"].params.file: not found". Other messages are rethrown unchanged
        // by the bare throw, which keeps the original exception object.
        for (const auto& [unitPlace, name] : placed) {
            const std::string place = unitPlace + ".params";
            // rfind with start position 0 only matches at the beginning, so this is a prefix test.
            if (message.rfind(place, 0) == 0)
                throw render::PatchError("inputs[\"" + name + "\"].params" + message.substr(place.size()));
        }
        throw;
    }
}

// Replaces the data of the signal units given arrays: samples at the patch's
// rate, played as they are.
void placeArrays(render::Patch& patch, Request& req) {
    // Runs after parsing, so the given samples skip the parser's checks and resampling. The
    // vectors are moved out of req, so req.arrays must not be read for samples afterwards.
    for (auto& [name, samples] : req.arrays)
        for (auto& u : patch.units)
            if (u.name == name) {
                u.params.erase("file");
                u.params.erase("channel");
                u.params["data"] = std::move(samples);
            }
}

// The arrays must fit in memory: refuse a run longer than half of it.
void checkOutputSize(const render::Patch& patch) {
    // Computed in double so the product cannot overflow. For example, 1000 blocks of 64 samples
    // with 10 records come to 640,000 floats, which is 2,560,000 bytes.
    const double bytes = static_cast<double>(patch.blocks) * patch.options.blockSize *
                         static_cast<double>(patch.records.size()) * sizeof(float);
    const double physical = static_cast<double>(sysconf(_SC_PHYS_PAGES)) * static_cast<double>(sysconf(_SC_PAGESIZE));
    // When the memory size does not come out positive, the check is skipped.
    if (physical > 0 && bytes > physical / 2) {
        char text[160];
        std::snprintf(text, sizeof text, "the recorded outputs would take %.3g GB, more than half of this machine's memory",
                      bytes / 1e9);
        // py::value_error reaches Python as ValueError.
        throw py::value_error(text);
    }
}

// Sets the calling thread's print capture for the length of a render.
struct CaptureGuard {
    // Because the destructor clears the capture, print capture ends even when the session throws
    // partway through.
    explicit CaptureGuard(std::string* sink) : active(sink != nullptr) {
        if (active) host::capturePrints(sink);
    }
    ~CaptureGuard() {
        if (active) host::capturePrints(nullptr);
    }
    bool active;
};

// True when Python has a pending signal (Ctrl-C): looked at every ~50 ms.
class Interrupts {
public:
    // To keep the check cheap, only every 16th block reads the clock, and only after 50 ms does it
    // take the GIL for PyErr_CheckSignals. A non-zero result leaves the Python exception set (for
    // example KeyboardInterrupt), and renderPatch raises it.
    bool pending(long long block) {
        if ((block & 15) != 0) return false;
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ < std::chrono::milliseconds(50)) return false;
        last_ = now;
        py::gil_scoped_acquire gil;
        return PyErr_CheckSignals() != 0;
    }

private:
    // Since it starts at construction, no signal is looked at during the first 50 ms.
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// Builds, runs and finishes the session with the interpreter released; the
// recorded outputs go straight into `out`. False when interrupted.
bool runSession(const render::Patch& patch, std::vector<float*> out, std::string* captured, int threads) {
    // With the GIL released, other Python threads run during the render; it is taken back only
    // inside Interrupts::pending.
    py::gil_scoped_release release;
    CaptureGuard capture(captured);
    // out is a copy, so advancing its pointers after each block leaves the caller's vector
    // unchanged; each block writes blockSize samples into every recorded array.
    render::Session session(patch);
    session.engine().setThreads(threads);
    Interrupts interrupts;
    const int block = patch.options.blockSize;
    for (long long b = 0; b < patch.blocks; ++b) {
        if (interrupts.pending(b)) {
            // On interrupt the engine is destroyed and finish is skipped; the partly filled arrays
            // never reach Python, because renderPatch throws instead.
            session.engine().destroy();
            return false;
        }
        session.runBlock(out.data());
        for (float*& o : out) o += block;
    }
    session.finish();
    // Without capture, stdout is flushed so the units' prints appear before control returns to
    // Python.
    if (!captured) std::fflush(stdout);
    return true;
}

py::tuple renderPatch(Request req) {
    ensurePlugins(req.plugins);
    render::Patch patch = readPatch(req);
    placeArrays(patch, req);
    checkOutputSize(patch);

    // This is the length of each output array: blocks times blockSize, one sample per frame of the
    // run.
    const size_t samples = static_cast<size_t>(patch.blocks) * static_cast<size_t>(patch.options.blockSize);
    py::list labels, arrays;
    std::vector<float*> out;
    for (const auto& r : patch.records) {
        // The numpy array is created uninitialised; runSession writes every sample unless the run
        // is interrupted.
        py::array_t<float> a(static_cast<py::ssize_t>(samples));
        out.push_back(a.mutable_data());
        labels.append(r.label);
        arrays.append(a);
    }
    std::string captured;
    // A given thread count has already been checked to be from 1 to kMaxThreads.
    const int threads = req.threads ? static_cast<int>(*req.threads) : host::machineThreads();
    // The reports this thread's render makes (other threads keep their own).
    host::takeThreadErrorReports();
    // False means the interpreter already holds the pending exception, and error_already_set
    // passes it on to Python.
    if (!runSession(patch, out, req.capture ? &captured : nullptr, threads)) throw py::error_already_set();
    const host::ErrorReports reports = host::takeThreadErrorReports();
    // The tuple follows the order in the render docstring. Captured text and the first report are
    // passed as bytes, so output that is not valid UTF-8 does not fail to convert.
    return py::make_tuple(labels, arrays, patch.warnings, py::bytes(captured), patch.options.sampleRate,
                          reports.count, py::bytes(reports.first));
}

// ---- descriptions and libraries ------------------------------------------------

py::object optionalNumber(const std::optional<double>& v) { return v ? py::object(py::float_(*v)) : py::none(); }

// A missing default becomes None rather than a number.
py::dict inputDict(const host::InputDesc& in) {
    py::dict d;
    d["name"] = in.name;
    d["meaning"] = in.meaning;
    d["unit"] = in.unit;
    d["read"] = in.read;
    d["range"] = in.range;
    d["default"] = optionalNumber(in.defaultValue);
    d["repeat"] = in.repeat;
    return d;
}

py::list commandList(const std::vector<host::CommandDesc>& commands) {
    py::list list;
    for (const auto& c : commands) {
        py::list args;
        // Each command argument becomes a dict with the keys name, type and meaning.
        for (const auto& a : c.args) args.append(py::dict(py::arg("name") = a.name, py::arg("type") = a.type,
                                                           py::arg("meaning") = a.meaning));
        list.append(py::dict(py::arg("name") = c.name, py::arg("meaning") = c.meaning, py::arg("args") = args));
    }
    return list;
}

// The keys are snake_case; a message without a verbosity gets None.
py::dict unitDict(const host::UnitDesc& u) {
    py::dict d;
    d["name"] = u.name;
    d["library"] = u.library;
    d["summary"] = u.summary;
    d["rates"] = u.rates;
    py::list inputs, params, outputs, messages;
    for (const auto& in : u.inputs) inputs.append(inputDict(in));
    for (const auto& p : u.params)
        params.append(py::dict(py::arg("name") = p.name, py::arg("meaning") = p.meaning, py::arg("unit") = p.unit,
                               py::arg("default") = p.defaultText));
    for (const auto& o : u.outputs) outputs.append(py::dict(py::arg("name") = o.name, py::arg("meaning") = o.meaning));
    for (const auto& m : u.messages) {
        py::object verbosity = m.verbosity ? py::object(py::int_(*m.verbosity)) : py::none();
        messages.append(py::dict(py::arg("text") = m.text, py::arg("when") = m.when, py::arg("verbosity") = verbosity));
    }
    d["inputs"] = inputs;
    d["params"] = params;
    d["outputs"] = outputs;
    d["outputs_repeat"] = u.outputsRepeat;
    d["commands"] = commandList(u.commands);
    d["messages"] = messages;
    d["notes"] = u.notes;
    d["example"] = u.example;
    return d;
}

// Every description of the loaded plug-ins, grouped by library.
py::list describeAll(const std::string& plugins) {
    ensurePlugins(plugins);
    py::list list;
    // Loads the directory first, then converts each loaded description in the registry's order.
    for (const auto& u : host::loadedDescriptions().units) list.append(unitDict(u));
    return list;
}

// What `ugen-render --list` shows, as data.
py::list librariesOf(const std::string& plugins) {
    ensurePlugins(plugins);
    py::list list;
    for (const auto* lib : host::Registry::instance().libraries()) {
        py::list types;
        for (const auto& name : lib->unitTypes) {
            // A type name listed by a library but not found in the registry is left out rather
            // than reported.
            const host::UnitTypeInfo* t = host::Registry::instance().find(name);
            if (!t) continue;
            types.append(py::dict(py::arg("name") = t->name, py::arg("record_size") = t->recordSize,
                                  py::arg("destructor") = t->dtor != nullptr, py::arg("flags") = t->flags));
        }
        list.append(py::dict(py::arg("file") = lib->fileName, py::arg("path") = lib->path,
                             py::arg("api_version") = lib->apiVersion, py::arg("server_type") = lib->serverType,
                             py::arg("types") = types));
    }
    return list;
}

std::vector<std::string> knownNames(const std::string& plugins) {
    ensurePlugins(plugins);
    // Names come from the descriptions, then each library's file stem (for example "windowsum.so"
    // gives "windowsum") and its type names; duplicates are kept.
    std::vector<std::string> names = host::loadedDescriptions().names();
    for (const auto* lib : host::Registry::instance().libraries()) {
        names.push_back(fs::path(lib->fileName).stem().string());
        names.insert(names.end(), lib->unitTypes.begin(), lib->unitTypes.end());
    }
    return names;
}

// A sound file's samples as a frames x channels float32 array, and its rate.
py::tuple readSound(const std::string& path) {
    host::SoundFile sound;
    try {
        // A GraphError from reading becomes a PatchError, so Python sees the module's own
        // exception.
        sound = host::readSoundFile(path);
    } catch (const host::GraphError& e) {
        throw render::PatchError(e.what());
    }
    // The array is C-ordered frames x channels, so the copy assumes sound.data holds
    // frames.channels samples, frame by frame.
    py::array_t<float> samples({static_cast<py::ssize_t>(sound.frames), static_cast<py::ssize_t>(sound.channels)});
    std::copy(sound.data.begin(), sound.data.end(), samples.mutable_data());
    return py::make_tuple(samples, sound.sampleRate);
}

}  // namespace

PYBIND11_MODULE(_ugens, m) {
    m.doc() = "Native part of ugens: the renderer's engine, descriptions and plug-in loading.";
    // Error is the base class of PatchError and PluginError, so Python code can catch either with
    // one except. The objects are static so they live as long as the module.
    static py::exception<std::runtime_error> base(m, "Error");
    static py::exception<render::PatchError> patchError(m, "PatchError", base.ptr());
    static py::exception<PluginFailure> pluginError(m, "PluginError", base.ptr());
    // Exceptions that match none of these catches leave this translator and are handled by
    // pybind11's other translators.
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const render::PatchError& e) {
            patchError(e.what());
        } catch (const PluginFailure& e) {
            pluginError(e.what());
        } catch (const host::LoadError& e) {
            pluginError(e.what());
        } catch (const host::DescriptionError& e) {
            pluginError(e.what());
        }
    });

    m.def(
        "render",
        [](std::string patchText, std::string patchPath, std::string patchDir, std::string plugins,
           std::optional<long long> blocks, std::optional<double> duration, std::optional<double> sampleRate,
           std::optional<long long> blockSize, std::map<std::string, py::array_t<double, py::array::c_style>> arrays,
           std::map<std::string, std::string> files, bool capture, std::optional<long long> threads) {
            Request req;
            req.patchText = std::move(patchText);
            req.patchPath = std::move(patchPath);
            req.patchDir = std::move(patchDir);
            req.plugins = std::move(plugins);
            req.overrides.blocks = blocks;
            req.overrides.blockSize = blockSize;
            req.overrides.sampleRate = sampleRate;
            req.overrides.duration = duration;
            // Requiring c_style makes each array contiguous before its values are copied into the
            // request.
            for (auto& [name, a] : arrays) req.arrays[name].assign(a.data(), a.data() + a.size());
            req.files = std::move(files);
            req.capture = capture;
            // The thread count is checked before any plug-in or patch is loaded.
            if (threads && (*threads < 1 || *threads > host::kMaxThreads))
                throw py::value_error("threads: must be from 1 to " + std::to_string(host::kMaxThreads));
            req.threads = threads;
            return renderPatch(std::move(req));
        },
        "Renders a patch; returns (labels, arrays, warnings, captured bytes, sample rate, error reports, "
        "the first report's line).");
    m.def("read_sound", &readSound, "A sound file as (frames x channels float32 array, sample rate).");
    m.def("describe_all", &describeAll, "Every unit description of the loaded plug-ins.");
    m.def("libraries", &librariesOf, "The loaded libraries and their registered types.");
    m.def("known_names", &knownNames, "Every library and unit type name, for suggestions.");
    m.def(
        "closest_names",
        [](const std::string& name, const std::vector<std::string>& candidates) {
            return host::closestNames(name, candidates);
        },
        "The candidates nearest to a mistyped name.");
    // UGEN_PLUGIN_DIR is a build-time macro, so the default path is fixed when the module is
    // compiled.
    m.def("default_plugin_dir", [] { return std::string(UGEN_PLUGIN_DIR); });
}
