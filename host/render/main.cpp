// ugen-render: loads the plug-ins, reads a patch, runs it block by block and
// writes the recorded outputs as CSV, WAV and a picture. Units print on
// standard output; everything the renderer says goes to standard error.
#include <CLI/CLI.hpp>
#include <sndfile.h>
#include <soxr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/describe.h"
#include "host/graphs.h"
#include "host/host.h"
#include "host/render/edits.h"
#include "host/live/live.h"
#include "host/render/live_patch.h"
#include "host/render/outputs.h"
#include "host/render/patch.h"
#include "host/render/plot_options.h"
#include "host/render/session.h"
#include "host/render/soundfile.h"

namespace fs = std::filesystem;
using namespace render;

namespace {

// Process exit statuses. kUsage covers both command-line and patch errors, kPlugin a plug-in that
// failed to load, kFailed an output that could not be written or a unit error report; a stop
// signal returns 128 plus the signal number instead (see stopped).
enum Exit { kOk = 0, kFailed = 1, kUsage = 2, kPlugin = 3 };

// One line on standard error. Messages quote user text (names, paths), so
// control characters are shown as escapes: a NUL or a newline in a name can
// neither cut the message nor split it.
void say(const std::string& message) {
    std::string line;
    for (char c : message) {
        const auto u = static_cast<unsigned char>(c);
        // Bytes from 0x20 up pass unchanged, DEL excepted, so UTF-8 sequences (all bytes 0x80 and
        // above) survive; a byte 0x01 becomes the four characters \x01.
        if (u >= 0x20 && u != 0x7f) {
            line += c;
        } else {
            // Eight bytes hold the longest escape, four characters of \xhh plus the terminator.
            char esc[8];
            std::snprintf(esc, sizeof esc, c == '\n' ? "\\n" : c == '\t' ? "\\t" : "\\x%02x", u);
            line += esc;
        }
    }
    line += '\n';
    // The whole line, newline included, goes out in one fwrite rather than piece by piece.
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// -q: no progress, notes or summary (warnings and errors still shown);
// -v: also the plug-ins, the graph's size and the time each step took.
bool quiet = false, verbose = false;

// Notes and the summary go through here so -q hides them; warnings and errors call say directly
// and are always shown.
void inform(const std::string& message) {
    if (!quiet) say(message);
}

void detail(const std::string& message) {
    if (verbose) say(message);
}

constexpr const char* kVersion = "1.1.0";

// Loads every plug-in of the directory; names each one that fails.
bool loadPlugins(const std::string& dir, std::vector<const host::LibraryInfo*>& loaded) {
    std::error_code ec;
    // A missing directory is named once here and counts as a failure before the loader is ever
    // called.
    if (!fs::is_directory(dir, ec)) {
        say(dir + ": plug-in directory not found");
        return false;
    }
    bool ok = true;
    try {
        // The callback runs for each plug-in that fails: it clears ok but lets the loader carry
        // on, so every bad file is named and the libraries that did load are still returned in
        // loaded.
        loaded = host::loadAllPlugins(dir, [&](const std::string& file, const host::LoadError& e) {
            // The loader's reason often starts with the path already.
            std::string why = e.what();
            const std::string twice = file + ": " + file + ": ";
            // For file "a.so" and reason "a.so: a.so: bad symbol", the first file.size() + 2
            // characters ("a.so: ") are dropped, leaving "a.so: bad symbol".
            if (why.rfind(twice, 0) == 0) why = why.substr(file.size() + 2);
            say(why);
            ok = false;
        });
    } catch (const host::LoadError& e) {
        say(e.what());
        return false;
    }
    return ok;
}

// The file name without directory or last extension: "plugins/osc.so" gives "osc". Used both to
// print a library and to match a NAME given on the command line.
std::string libraryName(const host::LibraryInfo& lib) { return fs::path(lib.fileName).stem().string(); }

// Every library name and registered type name, for suggestions.
std::vector<std::string> knownNames(const std::vector<const host::LibraryInfo*>& libs) {
    std::vector<std::string> names;
    // The host's own types come first, since no plug-in library lists them.
    for (const char* t : {"signal", "sine", "noise", "impulse", "fft", "sequence", "demand"}) names.push_back(t);
    for (const auto* lib : libs) {
        names.push_back(libraryName(*lib));
        names.insert(names.end(), lib->unitTypes.begin(), lib->unitTypes.end());
    }
    return names;
}

int unknownName(const std::string& name, const std::vector<const host::LibraryInfo*>& libs) {
    // For two near names "sin" and "sine" the message ends "; did you mean sin or sine?"; with
    // none the hint is left out. Returns kUsage so callers can return it directly.
    const auto near = host::closestNames(name, knownNames(libs));
    std::string hint;
    for (const auto& n : near) hint += (hint.empty() ? "; did you mean " : " or ") + n;
    say("ugen-render: no library or unit type named \"" + name + "\"" + (hint.empty() ? "" : hint + "?"));
    return kUsage;
}

// `--list [NAME]`: every library, or only the one named (or the one
// registering the type named, with just that type).
int listPlugins(const std::string& dir, const std::string& only) {
    std::vector<const host::LibraryInfo*> libs;
    // A failed load still lists the libraries that did load; the failure only decides the exit
    // status at the end.
    const bool ok = loadPlugins(dir, libs);
    // With no NAME everything counts as found.
    bool found = only.empty();
    for (const auto* lib : libs) {
        // whole: NAME matches the library's stem or its full file name, so all its types are
        // listed; otherwise hasType lets the library through with only the named type.
        const bool whole = only.empty() || libraryName(*lib) == only || lib->fileName == only;
        const bool hasType = std::find(lib->unitTypes.begin(), lib->unitTypes.end(), only) != lib->unitTypes.end();
        if (!whole && !hasType) continue;
        found = true;
        std::printf("%s api_version %d server_type %d\n", lib->fileName.c_str(), lib->apiVersion, lib->serverType);
        for (const auto& name : lib->unitTypes) {
            const host::UnitTypeInfo* t = host::Registry::instance().find(name);
            // Types the registry cannot find are skipped; in a partial match so is every type but
            // the named one.
            if (!t || (!whole && name != only)) continue;
            std::printf("  %s %zu %s %u\n", t->name.c_str(), t->recordSize, t->dtor ? "destructor" : "no-destructor",
                        t->flags);
        }
    }
    // The listing is flushed from standard output before any message unknownName writes to
    // standard error.
    std::fflush(stdout);
    // A plug-in load failure outranks a NAME that was not found.
    if (!ok) return kPlugin;
    return found ? kOk : unknownName(only, libs);
}

// `--describe`: every type with its summary, grouped by library; with NAME
// the whole description of that type, or of every type of that library.
int describe(const std::string& dir, const std::string& name) {
    std::vector<const host::LibraryInfo*> libs;
    // Unlike --list, any plug-in failure stops the description with kPlugin.
    if (!loadPlugins(dir, libs)) return kPlugin;
    const host::Catalogue cat = host::loadedDescriptions();
    if (name.empty()) {
        std::string text = host::describeOverview(cat);
        // Registered types the catalogue has no description for are appended after the overview,
        // each under its library's name.
        for (const auto* lib : libs)
            for (const auto& type : lib->unitTypes)
                if (!cat.find(type)) text += libraryName(*lib) + "\n  " + type + "  (no description)\n";
        std::printf("%s", text.c_str());
        return kOk;
    }
    // NAME is tried as a described type, then as a library with described types, then as a
    // registered type without a description, before giving up with suggestions.
    if (const host::UnitDesc* d = cat.find(name)) {
        std::printf("%s", host::describeUnit(*d).c_str());
        return kOk;
    }
    if (const auto units = cat.ofLibrary(name); !units.empty()) {
        // Descriptions of one library's types are separated by a blank line, with none before the
        // first.
        for (size_t i = 0; i < units.size(); ++i) std::printf("%s%s", i ? "\n" : "", host::describeUnit(*units[i]).c_str());
        return kOk;
    }
    if (const host::UnitTypeInfo* t = host::Registry::instance().find(name)) {
        // A type whose library field is empty is shown as the host's.
        std::printf("%s (%s): no description\n", name.c_str(), t->library.empty() ? "host" : t->library.c_str());
        return kOk;
    }
    return unknownName(name, libs);
}

std::string lower(std::string s) {
    // The cast to unsigned char keeps std::tolower defined for bytes above 0x7f.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The extension, lower case; a name that is only an extension (".csv") has it too.
std::string extensionOf(const std::string& path) {
    // Only the last path component is searched, so a dot in a directory such as "out.d/data"
    // yields no extension, while "a.tar.WAV" yields ".wav".
    const std::string name = fs::path(path).filename().string();
    const auto dot = name.rfind('.');
    return dot == std::string::npos ? "" : lower(name.substr(dot));
}

std::string fmt(double v) {
    char b[48];
    // %.6g keeps six significant digits: 0.1234567 prints as 0.123457 and 1e7 as 1e+07.
    std::snprintf(b, sizeof b, "%.6g", v);
    return b;
}

// Progress on a terminal only, once a render has taken more than a second.
class Progress {
public:
    // Drawing needs both no -q and a terminal on standard error; while disabled, update still
    // records done so redraw would have it.
    explicit Progress(long long total) : total_(total), start_(Clock::now()), enabled_(!quiet && isatty(STDERR_FILENO)) {}
    void update(long long done) {
        done_ = done;
        if (!enabled_) return;
        const auto now = Clock::now();
        // Nothing is drawn during the first second, and after that at most once per 100 ms.
        if (now - start_ < std::chrono::seconds(1) || now - last_ < std::chrono::milliseconds(100)) return;
        last_ = now;
        // With no blocks to run the bar shows as full.
        const double frac = total_ > 0 ? static_cast<double>(done) / static_cast<double>(total_) : 1;
        const double elapsed = std::chrono::duration<double>(now - start_).count();
        // At 15 of 60 blocks frac is 0.25 and 7 of the 30 cells are filled.
        const int width = 30, filled = static_cast<int>(frac * width);
        std::string bar(static_cast<size_t>(filled), '=');
        bar.resize(width, ' ');
        // Remaining time extrapolates the rate so far: 4 s elapsed at frac 0.25 gives 4 × 0.75 /
        // 0.25 = 12 s left.
        const double eta = frac > 0 ? elapsed * (1 - frac) / frac : 0;
        // The leading carriage return redraws over the same line; no newline is written while the
        // bar is up.
        std::fprintf(stderr, "\r[%s] %3d%%  block %lld/%lld  %.0f s left ", bar.c_str(), static_cast<int>(frac * 100),
                     done, total_, eta);
        shown_ = true;
    }
    void finish() {
        // \r\033[K returns to column 0 and erases to the end of the line, so the next message
        // starts on a clean line.
        if (shown_) std::fprintf(stderr, "\r\033[K");
        shown_ = false;
    }
    // Around a unit's message: the bar's line is cleared, then drawn again.
    void clearLine() {
        // hidden_ is set only when a bar was on screen, so a later redraw does nothing otherwise.
        if (!shown_) return;
        std::fprintf(stderr, "\r\033[K");
        std::fflush(stderr);
        hidden_ = true;
    }
    void redraw() {
        if (!hidden_) return;
        // The unit's message on standard output is flushed before the bar returns on standard
        // error.
        std::fflush(stdout);
        hidden_ = false;
        // Resetting last_ skips the 100 ms limit so the bar reappears at once, though still only
        // after the first second.
        last_ = {};
        update(done_);
    }

private:
    using Clock = std::chrono::steady_clock;
    long long total_;
    Clock::time_point start_, last_;
    long long done_ = 0;
    bool enabled_, shown_ = false, hidden_ = false;
};

// Set to the running render's Progress only inside runBlocks and null otherwise; the two hooks
// below are handed to host::setPrintHooks for the same span.
Progress* shownProgress = nullptr;  // the bar unit messages must not run into
void beforeUnitPrint() {
    if (shownProgress) shownProgress->clearLine();
}
void afterUnitPrint() {
    if (shownProgress) shownProgress->redraw();
}

// Whole numbers on the command line are decimal ("010" is ten, "0x10" is
// refused); values out of range are left to the patch check.
std::optional<long long> decimalInteger(const std::string& text) {
    // An optional sign, then digits only: "+12" and "-3" pass, while "1e3", " 5" and a lone "-" do
    // not.
    size_t i = text[0] == '-' || text[0] == '+' ? 1 : 0;
    if (i >= text.size() || text.find_first_not_of("0123456789", i) != std::string::npos) return std::nullopt;
    errno = 0;
    const long long v = std::strtoll(text.c_str(), nullptr, 10);
    // Digits beyond the long long range clamp to its limit by sign: "99999999999999999999" becomes
    // LLONG_MAX.
    if (errno == ERANGE) return text[0] == '-' ? LLONG_MIN : LLONG_MAX;
    return v;
}

std::optional<double> decimalNumber(const std::string& text) {
    // Any x or p rules out strtod's hexadecimal forms such as "0x1p3"; decimal exponents such as
    // "4.41e4" still parse.
    if (text.empty() || text.find_first_of("xXpP") != std::string::npos) return std::nullopt;  // hexadecimal
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // The whole text must be consumed, so "44100Hz" fails; an end pointer equal to the start means
    // nothing was read.
    if (!end || *end != '\0' || end == text.c_str()) return std::nullopt;
    return v;
}

// Everything the command line sets. Numeric options arrive as text and readNumbers parses them
// into the optional fields, which stay empty when an option was not given.
struct Options {
    std::string blocksText, blockSizeText, verbosityText, sampleRateText, durationText, threadsText;  // as given, read as decimal
    std::optional<double> duration;
    PatchEdits edits;
    std::string bits;  // --bits: 16, 24, 32 or float
    bool noDither = false;
    std::string patch;
    std::vector<std::string> outputs;
    std::string plot;
    std::string plotStyle = "auto", plotRange;  // --plot-style, --plot-range
    std::optional<long long> blocks, blockSize, verbosity, threads;
    std::optional<double> sampleRate;
    bool perBlock = false, withInitial = false, profile = false, list = false, keepDenormals = false;
    std::string plugins;
    std::string describe;  // the NAME of --describe NAME
    bool live = false, play = false, noConnect = false;
    std::string jackName = "ugen-render", jackServer;
};

// The numeric options, read as decimal numbers.
bool readNumbers(Options& opt) {
    // A table tying each whole-number option's name, used in messages, to its text and its parsed
    // field.
    const struct {
        const char* name;
        const std::string& text;
        std::optional<long long>* whole;
    } wholes[] = {{"--blocks", opt.blocksText, &opt.blocks},
                  {"--block-size", opt.blockSizeText, &opt.blockSize},
                  {"--verbosity", opt.verbosityText, &opt.verbosity},
                  {"--threads", opt.threadsText, &opt.threads}};
    for (const auto& w : wholes) {
        // An option left empty was not given and keeps its nullopt.
        if (w.text.empty()) continue;
        *w.whole = decimalInteger(w.text);
        // The first bad value stops parsing with one message.
        if (!*w.whole) {
            say(std::string(w.name) + ": expected a whole decimal number, got \"" + w.text + "\"");
            return false;
        }
    }
    if (!opt.sampleRateText.empty()) {
        opt.sampleRate = decimalNumber(opt.sampleRateText);
        if (!opt.sampleRate) {
            say("--sample-rate: expected a decimal number of Hz, got \"" + opt.sampleRateText + "\"");
            return false;
        }
    }
    if (!opt.durationText.empty()) {
        opt.duration = decimalNumber(opt.durationText);
        if (!opt.duration) {
            say("--duration: expected a decimal number of seconds, got \"" + opt.durationText + "\"");
            return false;
        }
    }
    return true;
}

// The picture's title: the patch's file name without its extension.
std::string pictureTitle(const Options& opt) { return opt.patch == "-" ? "" : fs::path(opt.patch).stem().string(); }

// Copies what a live run or --play needs; lengthGiven tells whether the patch or the command line
// fixed the run's length.
live::Options liveOptions(const Options& opt, bool lengthGiven, int threads) {
    live::Options l;
    l.threads = threads;
    l.clientName = opt.jackName;
    l.server = opt.jackServer;
    l.connect = !opt.noConnect;
    l.duration = opt.duration;
    l.lengthGiven = lengthGiven;
    l.outputs = opt.outputs;
    l.plot = opt.plot;
    l.plotOptions.title = pictureTitle(opt);
    l.plotOptions.style = plotStyleNamed(opt.plotStyle);
    l.perBlock = opt.perBlock;
    l.withInitial = opt.withInitial;
    return l;
}

const char* kHelpFooter = R"(
Host unit types (besides the plug-ins' own): signal, sine, noise, impulse,
fft, sequence, demand. Patch format, streams and exit codes: see the README.

Units print on standard output; progress, the summary (per recorded output:
min, max, RMS of the finite values, NaN and infinity counts) and errors go
to standard error. Exit status: 0 done, 1 an output could not be written,
2 usage or patch error, 3 a plug-in could not be loaded, 4 JACK could not
be reached, refused the client or went away (--live, --play), 130/143/129
stopped by SIGINT/SIGTERM/SIGHUP (a live run still writes its files).)";

// One call's time as "ns (share of one block's duration)".
std::string perCallCell(uint64_t ns, double blockSeconds) {
    // ns becomes seconds and is divided by one block's duration: 290,000 ns in a 64-sample block
    // at 48 kHz (1.333 ms) is 21.75%.
    return fmt(static_cast<double>(ns)) + " (" + fmt(static_cast<double>(ns) * 1e-9 / blockSeconds * 100) + "%)";
}

void printProfile(host::Engine& e, const Patch& p) {
    // One block's real-time budget is its samples over the rate; the whole run's is that times the
    // block count.
    const double blockSeconds = static_cast<double>(p.options.blockSize) / p.options.sampleRate;
    const double budget = blockSeconds * static_cast<double>(p.blocks);
    std::fprintf(stderr, "profile: %lld blocks, real-time budget %s ms per block (%s ms in all)\n", p.blocks,
                 fmt(blockSeconds * 1e3).c_str(), fmt(budget * 1e3).c_str());
    std::fprintf(stderr, "  per call: worst, p99 and p99.9 in ns with their share of one block; the worst's block index\n");
    // Widths start at 4, the length of the headings "unit" and "type", and grow to the longest
    // name.
    size_t nameWidth = 4, typeWidth = 4;
    for (int i = 0; i < e.unitCount(); ++i) {
        nameWidth = std::max(nameWidth, e.unitName(i).size());
        typeWidth = std::max(typeWidth, e.unitType(i).size());
    }
    std::fprintf(stderr, "  %-*s  %-*s  %-7s  %10s  %12s  %12s  %8s  %20s  %8s  %20s  %20s\n", static_cast<int>(nameWidth),
                 "unit", static_cast<int>(typeWidth), "type", "rate", "calls", "total ms", "ns/sample", "budget", "worst",
                 "block", "p99", "p99.9");
    for (int i = 0; i < e.unitCount(); ++i) {
        const host::UnitProfile& prof = e.profile(i);
        const host::Rate rate = e.unitRate(i);
        // An audio-rate call covers a whole block of samples, any other rate one, so ns/sample
        // divides by calls × block size or by calls.
        const double perCall = rate == host::Rate::Audio ? p.options.blockSize : 1;
        const double samples = static_cast<double>(prof.calls) * perCall;
        std::string nsPerSample = samples > 0 ? fmt(prof.seconds * 1e9 / samples) : "-";
        // The unit's total time as a percentage of the whole run's budget.
        std::string share = budget > 0 ? fmt(prof.seconds / budget * 100) + "%" : "-";
        std::string worst = perCallCell(prof.worstNs, blockSeconds), block = std::to_string(prof.worstBlock);
        std::string p99 = perCallCell(prof.perCall.quantile(0.99), blockSeconds);
        std::string p999 = perCallCell(prof.perCall.quantile(0.999), blockSeconds);
        // A unit never called shows dashes instead of figures computed from an empty profile.
        if (prof.calls == 0) nsPerSample = share = worst = block = p99 = p999 = "-";
        std::fprintf(stderr, "  %-*s  %-*s  %-7s  %10ld  %12s  %12s  %8s  %20s  %8s  %20s  %20s\n",
                     static_cast<int>(nameWidth), e.unitName(i).c_str(), static_cast<int>(typeWidth),
                     e.unitType(i).c_str(), host::rateName(rate), prof.calls, fmt(prof.seconds * 1e3).c_str(),
                     nsPerSample.c_str(), share.c_str(), worst.c_str(), block.c_str(), p99.c_str(), p999.c_str());
    }
}

// Units whose calls to allocate were refused (the pool was used up): said
// once, naming the units, since such a unit may have run silent.
void reportPoolFailures(host::Engine& e, const Patch& p) {
    std::string units;
    long total = 0;
    int named = 0;
    for (int i = 0; i < e.unitCount(); ++i) {
        const long n = e.allocationFailures(i);
        if (n == 0) continue;
        total += n;
        // At most eight units are named; the ninth adds ", ..." once, and later ones only add to
        // the total.
        if (++named <= 8)
            units += std::string(named > 1 ? ", " : "") + "\"" + e.unitName(i) + "\" (" + e.unitType(i) + ") " +
                     std::to_string(n);
        else if (named == 9)
            units += ", ...";
    }
    // Silent when no unit had a call refused.
    if (total == 0) return;
    say("pool: " + std::to_string(total) + " call" + (total == 1 ? "" : "s") + " to allocate refused (poolBytes " +
        std::to_string(p.options.poolBytes) + " used up): " + units + "; those units may have run silent");
}

// Per graph and per step: time, share of the real-time budget; per step also
// its critical path (the longest graph) against the sum of its graphs, and
// what dispatching cost beyond the critical path.
void printGraphProfile(host::Engine& e, const Patch& p, int threads) {
    const double budget = static_cast<double>(p.options.blockSize) / p.options.sampleRate * static_cast<double>(p.blocks);
    // Clamped to 1 so a run of zero blocks does not divide by zero in the dispatch column.
    const double blocks = std::max(1.0, static_cast<double>(e.blocksRun()));
    auto share = [&](double s) { return budget > 0 ? fmt(s / budget * 100) + "%" : std::string("-"); };
    size_t width = 5;
    for (const auto& g : p.graphs) width = std::max(width, g.name.size());
    std::fprintf(stderr, "graphs (%d thread%s):\n  %-*s  %12s  %8s\n", threads, threads == 1 ? "" : "s",
                 static_cast<int>(width), "graph", "total ms", "budget");
    for (size_t g = 0; g < p.graphs.size(); ++g) {
        const double s = e.graphProfile(static_cast<int>(g)).seconds;
        std::fprintf(stderr, "  %-*s  %12s  %8s\n", static_cast<int>(width), p.graphs[g].name.c_str(),
                     fmt(s * 1e3).c_str(), share(s).c_str());
    }
    std::fprintf(stderr, "steps:\n  %-4s  %12s  %8s  %14s  %12s  %9s  %16s\n", "step", "total ms", "budget",
                 "critical ms", "sum ms", "speed-up", "dispatch ns/blk");
    for (size_t s = 0; s < e.steps().size(); ++s) {
        const host::StepProfile& sp = e.stepProfile(static_cast<int>(s));
        // The graphs' summed time over the step's wall time: 6 ms of graph work in a 2 ms step is
        // 3x.
        const std::string speedUp = sp.wall > 0 ? fmt(sp.sum / sp.wall) + "x" : "-";
        // Dispatch cost is the wall time beyond the critical path, spread over the blocks run and
        // shown in ns.
        std::fprintf(stderr, "  %-4zu  %12s  %8s  %14s  %12s  %9s  %16s\n", s, fmt(sp.wall * 1e3).c_str(),
                     share(sp.wall).c_str(), fmt(sp.critical * 1e3).c_str(), fmt(sp.sum * 1e3).c_str(),
                     speedUp.c_str(), fmt((sp.wall - sp.critical) / blocks * 1e9).c_str());
    }
}

// Threads for the steps: --threads, or as many as the machine has cores
// (the engine takes at most the widest step). False after saying why.
bool threadCount(const Options& opt, int& threads) {
    // Only an explicit --threads is range-checked; the machine's count is taken as given.
    if (opt.threads && (*opt.threads < 1 || *opt.threads > host::kMaxThreads)) {
        say("--threads: must be from 1 to " + std::to_string(host::kMaxThreads));
        return false;
    }
    threads = opt.threads ? static_cast<int>(*opt.threads) : host::machineThreads();
    return true;
}

// A stop signal (SIGINT, SIGTERM, SIGHUP) ended the run after a block: the
// destructors run (units finish their own files), our temporary outputs
// are removed as they go out of scope, and the exit status is 128 + signal.
int stopped(host::Engine& engine, int sig) {
    engine.destroy();
    std::fflush(stdout);
    say(std::string("ugen-render: stopped by ") + strsignal(sig) + " after " + std::to_string(engine.blocksRun()) +
        " blocks; no output files written");
    // SIGINT (2) gives 130, SIGTERM (15) 143 and SIGHUP (1) 129, as the help footer lists.
    return 128 + sig;
}

// One -o file: the recorded outputs it takes, in its column order, and its writer.
struct OutFile {
    std::string name;
    // Indices into patch.records in column order; a name selected twice appears twice.
    std::vector<size_t> records;
    std::unique_ptr<CsvWriter> csv;
    std::unique_ptr<SoundWriter> sound;
    std::vector<float> gathered;  // one block of its columns, interleaved
    // The selected columns of an interleaved block of every record.
    const float* take(const float* frames, size_t nrec, size_t count) {
        // The buffer is reused each block, so the returned pointer holds only until the next take.
        gathered.resize(count * records.size());
        for (size_t i = 0; i < count; ++i)
            for (size_t c = 0; c < records.size(); ++c) gathered[i * records.size() + c] = frames[i * nrec + records[c]];
        return gathered.data();
    }
};

// What a render writes: files under temporary names until the whole run
// succeeded, and the writers filling them.
struct RenderFiles {
    // One entry per patch record; the records of each OutFile index into it.
    std::vector<std::string> labels;  // per recorded output
    // When there is a picture, its TempFile is pushed after every -o file, so closeFiles finds it
    // at temps.back().
    std::vector<std::unique_ptr<TempFile>> temps;
    std::vector<OutFile> outs;  // in the order of the -o options
    PlotWindow plotWindow;      // the samples the picture shows
};

// Figures gathered while the blocks run.
struct RunFigures {
    // Grows by a whole block of interleaved frames of every record each block, so it holds the
    // entire run in memory.
    std::vector<float> played;  // --play: every recorded frame
    std::vector<Stats> stats;
    std::vector<Envelope> envelopes;
    double elapsed = 0;
    // Read back from the engine after setThreads, since it may keep fewer threads than asked.
    int threads = 1;  // that ran the blocks (the workers are gone once the run finishes)
};

// The patch text, the plug-ins, then the patch checked against them.
int loadPatch(const Options& opt, Patch& patch, bool& lengthGiven) {
    nlohmann::json doc;
    try {
        // The patch is read before the plug-ins load, so an unreadable patch exits with kUsage
        // without touching the plug-in directory.
        doc = readPatchJson(opt.patch);
    } catch (const PatchError& e) {
        say(e.what());
        return kUsage;
    }
    std::vector<const host::LibraryInfo*> libs;
    if (!loadPlugins(opt.plugins, libs)) return kPlugin;
    if (verbose) {
        std::string names;
        for (const auto* lib : libs) names += " " + libraryName(*lib);
        detail("plug-ins from " + opt.plugins + ": " + std::to_string(libs.size()) + " libraries:" + names);
    }
    // The graph, checked whole before anything runs.
    Overrides ov{opt.blocks, opt.sampleRate, opt.blockSize, opt.verbosity, opt.duration};
    try {
        // The -i and --set edits change the JSON before parsing, so they are checked like the
        // patch's own text.
        applyEdits(doc, opt.edits);
        // A patch from standard input gets an empty base directory; otherwise the patch file's
        // directory is passed.
        patch = parsePatch(doc, opt.patch == "-" ? "" : fs::path(opt.patch).parent_path().string(), ov);
    } catch (const PatchError& e) {
        say(e.what());
        return kUsage;
    }
    patch.options.profile = opt.profile;
    patch.options.keepDenormals = opt.keepDenormals;
    // Either the patch or the command line may fix the length; liveOptions passes this on to a
    // live run.
    lengthGiven = doc.contains("blocks") || doc.contains("duration") || opt.blocks || opt.duration;
    // Live runs keep their input units; only offline runs refuse them.
    if (opt.live) return kOk;
    try {
        refuseLiveOnlyUnits(patch);
    } catch (const PatchError& e) {
        say(e.what());
        return kUsage;
    }
    return kOk;
}

// The -o files (temporary until the run is complete).
// "FILE@name,name": the part after the last '@' selects recorded outputs
// when the part before it already ends in a known extension, so neither a
// "name:k" nor an '@' inside a file name is taken for a selection.
std::pair<std::string, std::string> splitSelection(const std::string& out) {
    const auto at = out.rfind('@');
    if (at == std::string::npos) return {out, ""};
    const std::string file = out.substr(0, at), ext = extensionOf(file);
    if (ext == ".csv" || isSoundExtension(ext)) return {file, out.substr(at + 1)};
    return {out, ""};
}

// The record a selected name means: its label as written in "record", or the
// unit output it names ("tom" is output 0 of tom, "tom:1" output 1).
std::optional<size_t> recordNamed(const Patch& patch, const std::string& name) {
    // All labels are searched first, so a label wins over a unit name it happens to equal.
    for (size_t r = 0; r < patch.records.size(); ++r)
        if (patch.records[r].label == name) return r;
    for (size_t r = 0; r < patch.records.size(); ++r) {
        const RecordDef& rec = patch.records[r];
        const std::string& unit = patch.units[static_cast<size_t>(rec.unit)].name;
        // Output 0 answers both to the bare unit name and to "unit:0"; other outputs only to
        // "unit:k".
        if ((name == unit && rec.output == 0) || name == unit + ":" + std::to_string(rec.output)) return r;
    }
    return std::nullopt;
}

int selectRecords(const std::string& option, const std::string& names, const Patch& patch, OutFile& out) {
    // No selection after an '@', or no '@' at all, takes every record in patch order.
    if (names.empty()) {
        for (size_t r = 0; r < patch.records.size(); ++r) out.records.push_back(r);
        return kOk;
    }
    size_t from = 0;
    // Running while from equals the size lets a trailing comma yield one more empty name, which
    // goes through the same lookup.
    while (from <= names.size()) {
        // find gives npos for the last name; min clamps it to the end of the text.
        const size_t comma = std::min(names.find(',', from), names.size());
        const std::string name = names.substr(from, comma - from);
        const auto r = recordNamed(patch, name);
        if (!r) {
            std::string recorded;
            for (const auto& rec : patch.records) recorded += (recorded.empty() ? "" : ", ") + rec.label;
            say(option + ": \"" + name + "\" is not a recorded output (recorded: " + recorded + ")");
            return kUsage;
        }
        out.records.push_back(*r);
        from = comma + 1;
    }
    return kOk;
}

int openOutputFiles(const Options& opt, const Patch& patch, RenderFiles& files) {
    for (const auto& r : patch.records) files.labels.push_back(r.label);
    auto& temps = files.temps;
    // Sound files need a whole positive rate: 44100.4 Hz rounds to 44100, and a rate below 1
    // becomes 1.
    const int rate = static_cast<int>(std::lround(std::max(1.0, patch.options.sampleRate)));
    for (const auto& given : opt.outputs) {
        const std::string option = "-o " + given;
        const auto [path, names] = splitSelection(given);
        const std::string ext = extensionOf(path);
        if (ext != ".csv" && !isSoundExtension(ext)) {
            say(option + ": unknown format (the file name must end in .csv, .wav, .flac, .aiff, .ogg, .w64 or .caf)");
            return kUsage;
        }
        OutFile out;
        out.name = path;
        if (const int rc = selectRecords(option, names, patch, out); rc != kOk) return rc;
        std::vector<std::string> labels;
        for (size_t r : out.records) labels.push_back(files.labels[r]);
        // A CSV may hold any number of columns; a sound file must have 1 to 1024 channels.
        if (ext != ".csv" && (labels.empty() || labels.size() > 1024)) {
            say(option + ": a sound file needs 1 to 1024 recorded outputs, it would hold " + std::to_string(labels.size()));
            return kUsage;
        }
        // Each file is written under a temporary name first; check returns a reason when that is
        // not possible, empty otherwise.
        temps.push_back(std::make_unique<TempFile>(path));
        if (const std::string why = temps.back()->check(); !why.empty()) {
            say(option + ": " + why);
            return kUsage;
        }
        try {
            if (ext == ".csv") {
                out.csv = std::make_unique<CsvWriter>(temps.back()->path(), labels);
            } else {
                // The sound file is told the whole run's frame count, blocks × block size.
                SoundFormat format{ext, opt.bits, !opt.noDither, static_cast<int>(labels.size()), rate,
                               patch.blocks * patch.options.blockSize};
                out.sound = std::make_unique<SoundWriter>(temps.back()->path(), format, labels);
            }
        } catch (const std::exception& e) {
            say(option + ": cannot create: " + e.what());
            return kUsage;
        }
        files.outs.push_back(std::move(out));
    }
    return kOk;
}

// The time window of the picture (--plot-range), checked against the run.
int planPicture(const Options& opt, Patch& patch, PlotWindow& window) {
    // By default the window is every sample of the run.
    const long long total = patch.blocks * patch.options.blockSize;
    window = {0, total};
    if (!opt.plotRange.empty()) {
        std::string warning, error;
        const auto range = parsePlotRange(opt.plotRange, error);
        // Both calls report through error; a range that does not fit the run stops with kUsage,
        // while a warning joins the patch's warnings, shown after construction.
        const auto w = range ? plotWindow(*range, patch.options.sampleRate, total, warning, error) : std::nullopt;
        if (!w) {
            say("--plot-range " + opt.plotRange + ": " + error);
            return kUsage;
        }
        if (!warning.empty()) patch.warnings.push_back("--plot-range " + opt.plotRange + ": " + warning);
        window = *w;
    }
    const double rate = patch.options.sampleRate;
    if (!opt.plot.empty())
        detail("picture: " + fmt(static_cast<double>(window.first) / rate) + " s to " +
               fmt(static_cast<double>(window.first + window.count) / rate) + " s (samples " +
               std::to_string(window.first) + " to " + std::to_string(window.first + window.count) + ")");
    return kOk;
}

// The --plot file, created now so that a bad name fails before the run.
int openPicture(const Options& opt, Patch& patch, RenderFiles& files) {
    // The window is planned even without --plot, so a bad --plot-range is still refused; only then
    // does a run without a picture return.
    if (const int e = planPicture(opt, patch, files.plotWindow); e != kOk || opt.plot.empty()) return e;
    const size_t nrec = patch.records.size();
    auto& temps = files.temps;
    if (extensionOf(opt.plot) != ".png" && extensionOf(opt.plot) != ".svg") {
        say("--plot " + opt.plot + ": the picture is a PNG or SVG file (name it FILE.png or FILE.svg)");
        return kUsage;
    }
    // A picture with nothing to draw is refused before any file is created.
    if (nrec == 0) {
        say("record: nothing is recorded, so there is nothing to draw");
        return kUsage;
    }
    temps.push_back(std::make_unique<TempFile>(opt.plot));
    if (const std::string why = temps.back()->check(); !why.empty()) {
        say("--plot " + opt.plot + ": " + why);
        return kUsage;
    }
    // Opening the temporary path for writing proves now that the picture can be created; drawPlot
    // fills it only after the run.
    FILE* probe = std::fopen(temps.back()->path().c_str(), "wb");
    if (!probe) {
        say("--plot " + opt.plot + ": cannot create: " + std::strerror(errno));
        return kUsage;
    }
    std::fclose(probe);
    return kOk;
}

// Warnings about what the chosen formats cannot hold.
void warnAboutFormats(const Options& opt, Patch& patch, const RenderFiles& files) {
    // The same rounding openOutputFiles used for the sound files' rate.
    const int wavRate = static_cast<int>(std::lround(std::max(1.0, patch.options.sampleRate)));
    bool sound = false;
    for (const auto& o : files.outs) sound = sound || o.sound;
    // Warns when rounding changed the rate: 44100.5 Hz gives 44101 Hz files.
    if (sound && std::fabs(patch.options.sampleRate - wavRate) > 1e-9)
        patch.warnings.push_back("the sound file's rate is " + std::to_string(wavRate) + " Hz (the patch runs at " +
                                 fmt(patch.options.sampleRate) + " Hz)");
    if (sound && (opt.perBlock || opt.withInitial))
        patch.warnings.push_back("--per-block and --with-initial shape the CSV only; a sound file holds every sample");
    if (!sound && (!opt.bits.empty() || opt.noDither))
        patch.warnings.push_back("--bits and --no-dither shape sound files only; no sound file is written");
    if (opt.plot.empty() && (!opt.plotRange.empty() || opt.plotStyle != "auto"))
        patch.warnings.push_back("--plot-range and --plot-style shape the picture only; no --plot is drawn");
}

// Builds and constructs the graph; the warnings follow once it stands.
int startSession(const Patch& patch, std::unique_ptr<Session>& session) {
    try {
        std::unique_ptr<host::Engine> built = buildEngine(patch);
        std::fflush(stderr);
        // The Session takes ownership of the built engine.
        session = std::make_unique<Session>(patch, std::move(built));
    } catch (const PatchError& e) {
        say(e.what());
        return kUsage;
    }
    // Warnings only once the graph stands: an error stays one message.
    for (const auto& n : patch.notes) inform(n);
    for (const auto& w : patch.warnings) say("warning: " + w);
    return kOk;
}

// Every block through the session into the writers and the figures.
int runBlocks(const Options& opt, const Patch& patch, Session& session, RenderFiles& files, RunFigures& figures) {
    const int block = patch.options.blockSize;
    const size_t nrec = patch.records.size();
    std::vector<float> row(nrec);
    // One row of the values the constructors left goes to each CSV before the first block; sound
    // files get nothing.
    if (opt.withInitial) {
        session.initialValues(row.data());
        for (auto& o : files.outs)
            if (o.csv) o.csv->row(o.take(row.data(), nrec, 1), o.records.size());
    }
    auto& stats = figures.stats;
    auto& envelopes = figures.envelopes;
    stats.resize(nrec);
    if (!opt.plot.empty())
        for (size_t r = 0; r < nrec; ++r) envelopes.emplace_back(files.plotWindow.count, 2400, files.plotWindow.first);
    std::vector<float> planar(static_cast<size_t>(block) * nrec);
    std::vector<float*> channels(nrec);
    // The session writes planar channels: record r's block occupies planar[r × block] up to
    // planar[r × block + block − 1].
    for (size_t r = 0; r < nrec; ++r) channels[r] = planar.data() + r * static_cast<size_t>(block);
    std::vector<float> frames(static_cast<size_t>(block) * nrec);
    Progress progress(patch.blocks);
    shownProgress = &progress;
    // Unit messages clear and redraw the bar only while blocks run; hooks and pointer are reset
    // right after the loop.
    host::setPrintHooks(beforeUnitPrint, afterUnitPrint);
    const auto started = std::chrono::steady_clock::now();
    // The stop signal is checked before each block, so a stop lands between blocks.
    for (long long b = 0; b < patch.blocks && !stopSignal(); ++b) {
        session.runBlock(channels.data());
        interleave(channels.data(), nrec, block, frames.data());
        // In interleaved frames sample i belongs to record i % nrec: with 3 records, indices 0, 3
        // and 6 feed stats[0].
        for (size_t i = 0; i < static_cast<size_t>(block) * nrec; ++i) stats[i % nrec].add(frames[i]);
        if (!envelopes.empty())
            for (size_t i = 0; i < static_cast<size_t>(block) * nrec; ++i) envelopes[i % nrec].add(frames[i]);
        // --play keeps every frame of every record, not just the columns any file selects.
        if (opt.play) figures.played.insert(figures.played.end(), frames.begin(), frames.end());
        for (auto& o : files.outs) {
            const size_t width = o.records.size();
            const float* taken = o.take(frames.data(), nrec, static_cast<size_t>(block));
            // A sound file takes the whole block; a CSV gets one row per sample, or with
            // --per-block one row of the block's first frame.
            if (o.sound)
                o.sound->write(taken, block);
            else if (opt.perBlock)
                o.csv->row(taken, width);
            else
                for (int i = 0; i < block; ++i) o.csv->row(taken + static_cast<size_t>(i) * width, width);
        }
        progress.update(b + 1);
    }
    progress.finish();
    host::setPrintHooks(nullptr, nullptr);
    shownProgress = nullptr;
    // A stop skips elapsed and session.finish; stopped destroys the engine and returns 128 +
    // signal.
    if (const int sig = stopSignal()) return stopped(session.engine(), sig);
    figures.elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    session.finish();
    std::fflush(stdout);
    return kOk;
}

// Finishes the files; they appear only if all of them were written.
int closeFiles(const Options& opt, const Patch& patch, host::Engine& engine, RenderFiles& files,
               const RunFigures& figures) {
    std::string error;
    bool ok = true;
    // Files close in -o order and the first failure ends the loop, its message prefixed with that
    // file's name.
    for (size_t i = 0; i < files.outs.size() && ok; ++i) {
        OutFile& o = files.outs[i];
        ok = o.csv ? o.csv->close(error) : o.sound->close(error);
        if (!ok) error = o.name + ": " + error;
    }
    if (ok && !opt.plot.empty()) {
        PlotOptions plot;
        plot.title = pictureTitle(opt);
        // Each record's unit index becomes its group, so outputs of one unit share a y scale.
        for (const auto& r : patch.records) plot.groups.push_back(r.unit);
        plot.svg = extensionOf(opt.plot) == ".svg";
        plot.style = plotStyleNamed(opt.plotStyle);
        // Drawn into the last TempFile, which openPicture pushed after every -o file.
        ok = drawPlot(files.temps.back()->path(), files.labels, figures.envelopes, patch.options.sampleRate, plot, error);
        if (!ok) error = opt.plot + ": " + error;
    }
    // A signal that arrived while files were closing still leaves no output in place.
    if (const int sig = stopSignal()) return stopped(engine, sig);
    // Temporary files are committed only when every file closed and the picture was drawn;
    // otherwise error is said once and kFailed returned.
    if (ok) ok = commitAll(files.temps, error);
    if (!ok) {
        say(error);
        return kFailed;
    }
    return kOk;
}

// Units that reported errors end the render with exit 1.
int unitReports() {
    if (const long reports = host::unitErrorReports(); reports > 0) {
        say(std::to_string(reports) + " error report" + (reports == 1 ? "" : "s") +
            " from units (on standard output): a file a unit writes may be incomplete");
        return kFailed;
    }
    return kOk;
}

// What happened: the run, each recorded output's figures, the profile.
int report(const Options& opt, const Patch& patch, host::Engine& engine, const RenderFiles& files,
           const RunFigures& figures) {
    const int block = patch.options.blockSize;
    const long long totalSamples = patch.blocks * block;
    const double seconds = static_cast<double>(totalSamples) / patch.options.sampleRate;
    // Findings from sound writers are warnings and show even with -q.
    for (const auto& o : files.outs)
        if (o.sound)
            for (const auto& line : o.sound->findings()) say("warning: " + o.name + ": " + line);
    // -q skips the summary, yet the unit error count still decides the exit status.
    if (quiet) return unitReports();
    std::fprintf(stderr, "rendered %lld blocks of %d samples at %s Hz (%lld samples, %s s of signal) in %s s\n",
                 patch.blocks, block, fmt(patch.options.sampleRate).c_str(), totalSamples, fmt(seconds).c_str(),
                 fmt(figures.elapsed).c_str());
    const auto& labels = files.labels;
    size_t width = 0;
    for (const auto& l : labels) width = std::max(width, l.size());
    for (size_t r = 0; r < labels.size(); ++r) {
        const Stats& s = figures.stats[r];
        // With no finite sample, min and max print as "-".
        const bool any = s.finite > 0;
        std::fprintf(stderr, "  %-*s  min %-12s  max %-12s  rms %-12s  nan %lld  inf %lld\n", static_cast<int>(width),
                     labels[r].c_str(), any ? fmt(s.min).c_str() : "-", any ? fmt(s.max).c_str() : "-",
                     fmt(s.rms()).c_str(), s.nan, s.inf);
    }
    if (opt.profile) printProfile(engine, patch);
    if (opt.profile && !patch.graphs.empty()) printGraphProfile(engine, patch, figures.threads);
    if (const std::string lost = engine.printsLostWarning(); !lost.empty()) say("warning: " + lost);
    reportPoolFailures(engine, patch);
    return unitReports();
}

// -v: the graph's size and memory estimate.
void describeGraph(const Patch& patch) {
    // memoryBytes is divided by 2^20 to give MiB.
    detail("graph: " + std::to_string(patch.units.size()) + " units, " + std::to_string(patch.buffers.size()) +
           " world and " + std::to_string(patch.localBuffers.size()) + " local buffers, " +
           std::to_string(patch.commands.size()) + " commands, " + std::to_string(patch.records.size()) +
           " recorded outputs; about " + fmt(patch.memoryBytes / 1048576.0) + " MiB of buffers and block storage");
    if (!patch.graphs.empty())
        detail(std::string("steps") + (patch.stepsDerived ? " (from the reads)" : "") + ": " + describeSteps(patch));
}

// -v: seconds each step took.
class StepTimer {
public:
    // Each call adds the time since the previous call, or since construction, under its name:
    // "plug-ins and patch 0.02 s, construction 0.1 s".
    void step(const char* name) {
        const auto now = Clock::now();
        text_ += std::string(text_.empty() ? "" : ", ") + name + " " +
                 fmt(std::chrono::duration<double>(now - last_).count()) + " s";
        last_ = now;
    }
    void show() const { detail("timings: " + text_); }

private:
    using Clock = std::chrono::steady_clock;
    Clock::time_point last_ = Clock::now();
    std::string text_;
};

// Loads and checks the patch, picks threads, then either hands off to a live run or opens every
// output file and the picture, builds the graph, runs the blocks, commits the files, reports and,
// with --play, plays. All files exist under temporary names before the first block, so a bad name
// fails early.
int renderPatch(const Options& opt) {
    StepTimer timer;
    Patch patch;
    bool lengthGiven = false;
    if (const int e = loadPatch(opt, patch, lengthGiven); e != kOk) return e;
    timer.step("plug-ins and patch");
    describeGraph(patch);
    int threads = 1;
    if (!threadCount(opt, threads)) return kUsage;
    // A live run opens no files here; its outputs and picture travel in liveOptions.
    if (opt.live) {
        if (!opt.plotRange.empty())
            say("warning: --plot-range " + opt.plotRange + ": a live picture shows the whole run (its length is not "
                "known before it ends)");
        return live::runLive(patch, liveOptions(opt, lengthGiven, threads));
    }
    RenderFiles files;
    if (const int e = openOutputFiles(opt, patch, files); e != kOk) return e;
    if (const int e = openPicture(opt, patch, files); e != kOk) return e;
    warnAboutFormats(opt, patch, files);
    std::unique_ptr<Session> session;
    if (const int e = startSession(patch, session); e != kOk) return e;
    timer.step("construction");
    RunFigures figures;
    // The engine may keep fewer threads than asked; the count it kept is what the graph profile
    // shows.
    session->engine().setThreads(threads);
    figures.threads = session->engine().threads();
    if (const int e = runBlocks(opt, patch, *session, files, figures); e != kOk) return e;
    timer.step("run");
    if (const int e = closeFiles(opt, patch, session->engine(), files, figures); e != kOk) return e;
    timer.step("files");
    const int rc = report(opt, patch, session->engine(), files, figures);
    timer.show();
    // Playback follows only a clean report; unit error reports or a failed write skip it.
    if (rc != kOk || !opt.play) return rc;
    // --play passes lengthGiven as true and uses a single thread.
    return live::play(figures.played, files.labels, patch.options.sampleRate, patch.options.blockSize,
                      liveOptions(opt, true, 1));
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    CLI::App app{"Renders a patch of unit generators to CSV, WAV and a picture.\n"
                 "  ugen-render PATCH.json [options]\n  ugen-render --list [NAME] [--plugins DIR]\n"
                 "  ugen-render --describe [NAME] [--plugins DIR]\n",
                 "ugen-render"};
    app.footer(kHelpFooter);
    app.add_option("patch", opt.patch, "the patch file (JSON); - reads it from standard input");
    app.add_option("-i,--input", opt.edits.inputs, "NAME=FILE: the sound file of signal unit NAME (may be repeated)")
        ->allow_extra_args(false);
    app.add_option("--set", opt.edits.sets,
                   "NAME.PARAM=VALUE: a host unit's param, or NAME.INPUT=VALUE: a constant input of a plug-in unit, "
                   "INPUT by index or name (may be repeated)")
        ->allow_extra_args(false);
    app.add_option("-o,--out", opt.outputs,
                   "write the recorded outputs to FILE (.csv .wav .flac .aiff .ogg .w64 .caf); FILE@a,b takes only "
                   "the recorded outputs a and b, in that order (may be given more than once)");
    app.add_option("--bits", opt.bits, "sound files: 16, 24, 32 (integer) or float (default: float; FLAC, AIFF 24)")
        ->check(CLI::IsMember({"16", "24", "32", "float"}));
    app.add_flag("--no-dither", opt.noDither, "sound files: no TPDF dither before integer samples");
    app.add_option("--plot", opt.plot, "draw the recorded outputs into FILE.png or FILE.svg, one panel each (outputs of one unit share a y scale)");
    app.add_option("--plot-style", opt.plotStyle,
                   "lines (a panel per output), heatmap (one heat-map panel per unit with 2 or more recorded outputs) "
                   "or auto (heat-maps for units with more than 8; the default)")
        ->check(CLI::IsMember({"auto", "lines", "heatmap"}));
    app.add_option("--plot-range", opt.plotRange,
                   "T0:T1: draw only the seconds from T0 to T1 (either may be left out: :0.5, 0.2:)");
    app.add_option("--blocks", opt.blocksText, "number of blocks to run (overrides the patch)");
    app.add_option("--duration", opt.durationText,
                   "length in seconds, blocks = ceil(seconds x rate / block size) (overrides the patch)");
    app.add_option("--sample-rate", opt.sampleRateText, "audio rate in Hz (overrides the patch)");
    app.add_option("--block-size", opt.blockSizeText, "samples per block (overrides the patch)");
    app.add_option("--verbosity", opt.verbosityText, "the world's verbosity (overrides the patch)");
    app.add_option("--threads", opt.threadsText,
                   "threads that run the graphs of a step at the same time (default: the machine's cores, at most the "
                   "widest step; 1 runs everything on the calling thread)");
    app.add_flag("--per-block", opt.perBlock, "CSV: one row per block with each output's first sample");
    app.add_flag("--with-initial", opt.withInitial, "CSV: a first row with the values the constructors left");
    app.add_flag("--profile", opt.profile,
                 "print per unit: calls, time, ns per sample, share of the real-time budget; the worst call (its "
                 "share of one block and its block index), p99 and p99.9 per call");
    app.add_flag("--keep-denormals", opt.keepDenormals,
                 "keep IEEE gradual underflow (by default subnormal floats are flushed to zero while units run)");
    app.add_option("--plugins", opt.plugins, "plug-in directory (default: build/plugins next to build/bin)");
    app.add_flag("--list", opt.list, "list every plug-in library and its unit types (with NAME: that library or type)");
    app.add_option("--describe", opt.describe,
                   "every unit type with its summary; with NAME the whole description of that type or library")
        ->expected(0, 1);
    bool version = false;
    app.add_flag("--version", version, "print the version and the sound libraries' versions");
    app.add_flag("-q,--quiet", quiet, "no progress, notes or summary; warnings and errors still shown");
    app.add_flag("-v,--verbose", verbose, "also the plug-in directory and libraries, the graph's size and memory "
                                          "estimate, and the time of each step");
    app.add_flag("--live", opt.live, "play the patch in real time through JACK (input units read its input ports)");
    app.add_flag("--play", opt.play, "after the render, play the recorded outputs through JACK");
    app.add_option("--jack-name", opt.jackName, "JACK client name (default ugen-render)");
    app.add_option("--jack-server", opt.jackServer, "JACK server name (default: the default server)");
    app.add_flag("--no-connect", opt.noConnect, "leave the JACK ports unconnected");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::printf("%s", app.help().c_str());
        return kOk;
    } catch (const CLI::ParseError& e) {
        say(std::string("ugen-render: ") + e.what() + " (see --help)");
        return kUsage;
    }
    if (version) {
        std::printf("ugen-render %s (%s, %s)\n", kVersion, sf_version_string(), soxr_version());
        return kOk;
    }
    // Checked after parsing, since both flags set globals directly.
    if (quiet && verbose) {
        say("ugen-render: -q and -v: choose one");
        return kUsage;
    }
    // Numbers are parsed before any mode runs, so a bad --blocks stops even --list.
    if (!readNumbers(opt)) return kUsage;
    if (opt.plugins.empty()) opt.plugins = host::defaultPluginDir();
    if (app.count("--describe")) {
        // --describe takes its NAME from the option itself, so a positional argument or --list
        // beside it is refused.
        if (!opt.patch.empty() || opt.list) {
            say("ugen-render: --describe takes one NAME and no patch (see --help)");
            return kUsage;
        }
        return describe(opt.plugins, opt.describe);
    }
    // --list reuses the positional argument as the NAME to list.
    if (opt.list) return listPlugins(opt.plugins, opt.patch);
    if (opt.patch.empty()) {
        say("ugen-render: missing patch file (usage: ugen-render PATCH.json [options]; see --help)");
        return kUsage;
    }
    if (opt.live && opt.play) {
        say("ugen-render: --play plays an offline render; --live already plays the patch");
        return kUsage;
    }
    // Cleanup handlers are installed only for rendering, after every early exit.
    installCleanupHandlers();
    try {
        return renderPatch(opt);
    } catch (const std::bad_alloc&) {
        say("ugen-render: out of memory");
        return kUsage;
    }
}
