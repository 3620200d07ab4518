// The unit descriptions against the code: every registered type is described
// under its library and nothing else is; input names, order and counts follow
// the unit's input enum and its registration; the unit catalogue of the
// hostile, no-allocation, benchmark and fuzz runs wires every type as its
// description says.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "catalog/unit_catalog.h"
#include "host/describe.h"
#include "host/descriptions.h"

namespace fs = std::filesystem;

namespace {

// The root of the source tree, from a build-time define. All paths below are relative to it.
const std::string kSource = UGEN_SOURCE_DIR;

// Parsed once per process through a function-local static, and shared by every test here.
const host::Catalogue& sourceCatalogue() {
    static const host::Catalogue c = host::readSourceDescriptions(kSource);
    return c;
}

std::string slurp(const fs::path& p) {
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Splits on commas outside () and <>, and strips all whitespace. For example, "a, f(b, c), d"
// gives ["a", "f(b,c)", "d"]. A trailing comma adds nothing, because an empty last part is not
// pushed.
std::vector<std::string> splitTopLevel(const std::string& s) {
    std::vector<std::string> parts;
    std::string cur;
    int depth = 0;
    for (char c : s) {
        if (c == '(' || c == '<') ++depth;
        if (c == ')' || c == '>') --depth;
        if (c == ',' && depth == 0) {
            parts.push_back(cur);
            cur.clear();
        } else if (!std::isspace(static_cast<unsigned char>(c))) {
            cur += c;
        }
    }
    if (!cur.empty()) parts.push_back(cur);
    return parts;
}

// The string literals of a source file, adjacent ones joined and the common
// escapes resolved: what a format string prints, less the conversions.
std::vector<std::string> stringLiterals(const std::string& t) {
    std::vector<std::string> out;
    std::string cur;
    bool open = false;
    // Ends the current run of literals, pushing it only if a literal was opened.
    auto close = [&] {
        if (open) out.push_back(cur);
        cur.clear();
        open = false;
    };
    for (size_t i = 0; i < t.size();) {
        const char c = t[i];
        // Comments are skipped without closing the run, so literals separated only by a comment
        // still join.
        if (c == '/' && i + 1 < t.size() && (t[i + 1] == '/' || t[i + 1] == '*')) {
            const bool line = t[i + 1] == '/';
            const size_t end = t.find(line ? "\n" : "*/", i + 2);
            i = end == std::string::npos ? t.size() : end + (line ? 1 : 2);
        } else if (c == '\'') {
            close();
            // Character literals are skipped as three characters, or four when escaped. They close
            // the run, so '"' is not read as a string.
            i += t[i + 1] == '\\' ? 4 : 3;
        } else if (c == '"') {
            open = true;
            for (++i; i < t.size() && t[i] != '"'; ++i) {
                if (t[i] != '\\') {
                    cur += t[i];
                    continue;
                }
                const char e = t[++i];
                cur += e == 'n' ? '\n' : e == 't' ? '\t' : e;
            }
            ++i;
        } else {
            // Any other non-space character, such as a comma or parenthesis, ends the run. So
            // f("x", "y") gives "x" and "y" separately.
            if (!std::isspace(static_cast<unsigned char>(c))) close();
            ++i;
        }
    }
    close();
    return out;
}

// The host's units sit in two fixed files. A plugin's .cpp, .h and .inc files are taken from its
// own directory only, without recursing, and sorted so that enum order is repeatable.
std::vector<fs::path> sourceFiles(const std::string& library) {
    if (library == "host") return {kSource + "/host/host_units.cpp", kSource + "/host/host_fft.cpp"};
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(kSource + "/plugins/" + library)) {
        const auto ext = e.path().extension();
        if (ext == ".cpp" || ext == ".h" || ext == ".inc") files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// The source files of a library, the one registering `type` first.
struct Code {
    std::vector<std::vector<std::string>> enums;  // every enum, registering file first
    std::string minInputs;                        // registration table field, empty when left out
};

Code codeOf(const std::string& library, const std::string& type) {
    const std::vector<fs::path> files = sourceFiles(library);
    Code code;
    // Rows name their fields (.name = "Type", ..., .minInputs = kNumInputs);
    // the host's own rows are positional.
    const std::regex reg("UnitType\\s+\\w+\\s*=\\s*\\{\\s*(?:\\.name\\s*=\\s*)?\"" + type + "\"\\s*,([^;]*)\\}\\s*;");
    // Takes the last identifier of a .minInputs field, so Foo::kNumInputs yields kNumInputs.
    const std::regex minRe("^\\s*\\.minInputs\\s*=\\s*(?:\\w+::)*(\\w+)\\s*$");
    // Matches only enums whose brace directly follows the keyword, with no name or class between
    // them.
    const std::regex enumRe("enum\\s*\\{([^}]*)\\}");
    std::vector<std::vector<std::string>> first, rest;
    for (const auto& f : files) {
        const std::string text = slurp(f);
        std::smatch m;
        const bool registers = std::regex_search(text, m, reg);
        if (registers) {
            const auto fields = splitTopLevel(m[1]);
            std::smatch named;
            for (const auto& f : fields)
                if (std::regex_search(f, named, minRe)) code.minInputs = named[1];
            // For positional rows, with no named field and no dot in the first one, the minimum is
            // the fifth field after the type's name.
            if (code.minInputs.empty() && fields.size() >= 5 && fields[0].find('.') == std::string::npos)
                code.minInputs = fields[4];
        }
        // Enums from the registering file go into first and the rest into rest. After
        // concatenation, searches meet the registering file's enums before any other.
        for (std::sregex_iterator it(text.begin(), text.end(), enumRe), end; it != end; ++it)
            (registers ? first : rest).push_back(splitTopLevel((*it)[1]));
    }
    code.enums = first;
    code.enums.insert(code.enums.end(), rest.begin(), rest.end());
    return code;
}

// "in" is the code's kSignal; every other name is k + Name.
std::string enumName(const std::string& input) {
    if (input == "in") return "kSignal";
    std::string s = "k" + input;
    s[1] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[1])));
    return s;
}

// Returns the entry's position counted from zero in the first enum that holds id, or -1 if none
// does. An entry written with an initialiser, such as "kA=0", never equals a bare name.
int enumValue(const Code& code, const std::string& id) {
    for (const auto& e : code.enums)
        for (size_t i = 0; i < e.size(); ++i)
            if (e[i] == id) return static_cast<int>(i);
    return -1;
}

// The file stem of the library's path, so a path ending in sparse.so gives "sparse".
std::string libraryName(const host::LibraryInfo& lib) { return fs::path(lib.path).stem().string(); }

}  // namespace

// Checks that every described library other than host has a plugin directory, and that each named
// example file exists relative to the source root.
TEST(UnitDescriptions, EveryFileNamesItsLibraryAndAnExistingExample) {
    const auto& cat = sourceCatalogue();
    for (const auto& lib : cat.libraries)
        if (lib != "host") {
            EXPECT_TRUE(fs::exists(kSource + "/plugins/" + lib)) << "no library " << lib;
        }
    for (const auto& u : cat.units) {
        if (!u.example.empty()) {
            EXPECT_TRUE(fs::exists(kSource + "/" + u.example)) << u.name << ": " << u.example;
        }
    }
}

// Builds a type-to-library map from the loaded plugins plus eight host types. The check then runs
// both ways: each registered type must be described under its library, and each described type
// must be registered.
TEST(UnitDescriptions, DescribeExactlyTheRegisteredTypes) {
    const auto& cat = sourceCatalogue();
    std::map<std::string, std::string> registered;  // type -> library
    for (const auto* lib : host::loadAllPlugins(UGEN_PLUGIN_DIR))
        for (const auto& type : lib->unitTypes) registered[type] = libraryName(*lib);
    for (const char* t : {"signal", "sine", "noise", "impulse", "fft", "sequence", "demand", "input"}) {
        ASSERT_NE(host::Registry::instance().find(t), nullptr) << t;
        registered[t] = "host";
    }
    for (const auto& [type, library] : registered) {
        const host::UnitDesc* d = cat.find(type);
        if (!d) {
            ADD_FAILURE() << type << " (" << library << ") has no description: add it to "
                          << (library == "host" ? "host/host_units.json" : "plugins/" + library + "/units.json");
            continue;
        }
        EXPECT_EQ(d->library, library) << type << " is described under the wrong library";
    }
    for (const auto& u : cat.units)
        if (fs::exists(std::string(UGEN_PLUGIN_DIR) + "/" + u.library + ".so") || u.library == "host") {
            EXPECT_TRUE(registered.count(u.name)) << u.name << " is described but " << u.library << " registers no such type";
        }
}

// Names and order of the inputs against the unit's input enum; the count
// against the registration table's minimum, or the enum's kNumInputs.
TEST(UnitDescriptions, InputsFollowTheCodesEnumAndRegistration) {
    for (const auto& u : sourceCatalogue().units) {
        if (u.inputs.empty()) continue;
        SCOPED_TRACE(u.library + " " + u.name);
        const Code code = codeOf(u.library, u.name);
        const std::vector<std::string>* inputEnum = nullptr;
        // The input enum is the first one whose first entry matches the enum name of the first
        // described input; the registering file is searched first.
        for (const auto& e : code.enums)
            if (!e.empty() && e[0] == enumName(u.inputs[0].name)) {
                inputEnum = &e;
                break;
            }
        ASSERT_NE(inputEnum, nullptr) << "no enum starting with " << enumName(u.inputs[0].name);
        const size_t fixed = u.fixedInputs();
        for (size_t i = 0; i < fixed; ++i) {
            ASSERT_LT(i, inputEnum->size()) << "input " << u.inputs[i].name << " is not in the enum";
            EXPECT_EQ((*inputEnum)[i], enumName(u.inputs[i].name)) << "input " << i;
        }
        // An enum that ends in kNumInputs right after the fixed inputs leaves no room for a
        // repeating input.
        if (inputEnum->size() > fixed && (*inputEnum)[fixed] == "kNumInputs") {
            EXPECT_FALSE(u.repeats());
        }
        // rfind with position 0 tests for a prefix, so the entry after the fixed inputs must begin
        // with kFirst.
        if (u.repeats() && inputEnum->size() > fixed) {
            EXPECT_EQ((*inputEnum)[fixed].rfind("kFirst", 0), 0u) << "the repeating input starts at " << (*inputEnum)[fixed];
        }
        // With no minimum found in the registration, the count check is skipped.
        if (code.minInputs.empty()) continue;
        // The minimum is either a literal number or an enumerator resolved to its position. With
        // enum {kSignal, kGain, kNumInputs}, kNumInputs gives 2.
        int minimum = std::isdigit(static_cast<unsigned char>(code.minInputs[0])) ? std::stoi(code.minInputs)
                                                                                  : enumValue(code, code.minInputs);
        ASSERT_GE(minimum, 0) << "cannot read the registration's minimum " << code.minInputs;
        EXPECT_EQ(static_cast<size_t>(minimum), fixed) << "the registration reads " << minimum << " inputs";
    }
}

TEST(UnitDescriptions, TheUnitCatalogueWiresEveryTypeAsDescribed) {
    const auto& cat = sourceCatalogue();
    for (const auto& e : catalog::all()) {
        SCOPED_TRACE(e.library + " " + e.type + " " + e.variant);
        const host::UnitDesc* d = cat.find(e.type);
        if (!d) continue;  // reported by DescribeExactlyTheRegisteredTypes
        EXPECT_EQ(d->library, e.library);
        EXPECT_TRUE(d->runsAt(e.rate)) << "runs at " << host::rateName(e.rate) << ", not among its described rates";
        // A unit with a repeating input may be wired with extra inputs beyond the fixed ones; any
        // other unit must be wired with exactly the fixed count.
        if (d->repeats()) {
            EXPECT_GE(e.inputs.size(), d->fixedInputs());
        } else {
            EXPECT_EQ(e.inputs.size(), d->fixedInputs()) << "reads " << d->inputList();
        }
    }
}

// Each case writes a one-unit file and expects readDescriptions to throw. The error message must
// name the path to the faulty field; if the file is accepted, the test fails.
TEST(UnitDescriptions, ReaderRefusesMistakesNamingThePlace) {
    const fs::path dir = fs::temp_directory_path() / "ugen-desc-test";
    fs::create_directories(dir);
    const std::string unit =
        R"({"name": "X", "summary": "s", "rates": ["audio"], "outputs": [], "example": null, "inputs": [)";
    const struct {
        std::string inputs, expect;
    } cases[] = {
        {R"({"name": "in", "meaning": "", "unit": "", "read": "per-sample", "range": "", "default": null, "dflt": 1})",
         "units[0].inputs[0].dflt: unknown field"},
        {R"({"name": "in", "meaning": "", "unit": "", "read": "sometimes", "range": "", "default": null})",
         "units[0].inputs[0].read: unknown value"},
        {R"({"name": "in", "meaning": "", "unit": "", "read": "per-sample", "range": "", "default": "1"})",
         "units[0].inputs[0].default: must be a number or null"},
        {R"({"name": "a", "meaning": "", "unit": "", "read": "demand", "range": "", "default": null, "repeat": true},
            {"name": "b", "meaning": "", "unit": "", "read": "per-block", "range": "", "default": 1})",
         "units[0].inputs[0].repeat: only the last input may repeat"},
        {R"({"name": "a", "meaning": "", "unit": "", "read": "per-block", "range": "", "default": 1},
            {"name": "a", "meaning": "", "unit": "", "read": "per-block", "range": "", "default": 1})",
         "units[0].inputs[1].name: given twice"},
    };
    for (const auto& c : cases) {
        const fs::path p = dir / "x.json";
        // The closing "]}]}" ends, in order, the inputs array, the unit, the units array and the
        // root object.
        std::ofstream(p) << R"({"library": "x", "units": [)" << unit << c.inputs << "]}]}";
        host::Catalogue cat;
        try {
            host::readDescriptions(p.string(), cat);
            ADD_FAILURE() << "accepted: " << c.inputs;
        } catch (const host::DescriptionError& e) {
            EXPECT_NE(std::string(e.what()).find(c.expect), std::string::npos) << e.what();
        }
    }
    fs::remove_all(dir);
}

// The closest name comes first, and case differences count as near ("rms" finds "RMS"). A name
// near nothing in the list gets an empty result.
TEST(UnitDescriptions, ClosestNamesSuggestTypos) {
    const std::vector<std::string> names = {"RMS", "MovingSum", "MovingAverage", "Summer", "WrapSummer", "sine"};
    EXPECT_EQ(host::closestNames("MovingSun", names)[0], "MovingSum");
    EXPECT_EQ(host::closestNames("rms", names)[0], "RMS");
    EXPECT_EQ(host::closestNames("Summr", names)[0], "Summer");
    EXPECT_TRUE(host::closestNames("Gammatone", names).empty());
}

// The checked-in page must equal the generated one byte for byte.
TEST(UnitDescriptions, ReferencePageIsCurrent) {
    std::ifstream f(kSource + "/docs/units.md");
    std::stringstream page;
    page << f.rdbuf();
    EXPECT_TRUE(page.str() == host::referencePage(sourceCatalogue()))
        << "docs/units.md is stale: cmake --build build --target units-doc";
}

// Every described message is printed by the code as written: its text is part
// of one of the library's string literals.
TEST(UnitDescriptions, MessagesAreQuotedFromTheCode) {
    // Literals from all of a library's files are pooled. Each described message must appear inside
    // one of them, and joining adjacent literals lets a message split across source lines still
    // match.
    for (const auto& lib : sourceCatalogue().libraries) {
        std::vector<std::string> literals;
        for (const auto& f : sourceFiles(lib)) {
            const auto found = stringLiterals(slurp(f));
            literals.insert(literals.end(), found.begin(), found.end());
        }
        for (const auto* u : sourceCatalogue().ofLibrary(lib))
            for (const auto& m : u->messages)
                EXPECT_TRUE(std::any_of(literals.begin(), literals.end(),
                                        [&](const std::string& l) { return l.find(m.text) != std::string::npos; }))
                    << u->name << " never prints \"" << m.text << "\"";
    }
}
