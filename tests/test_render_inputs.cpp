// Named inputs and the wiring checks the renderer takes from the unit
// descriptions: a named patch renders what its positional twin renders, short
// wirings are refused with the inputs listed, and surprising wirings warn.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/descriptions.h"
#include "tests/render_support.h"

namespace {

namespace fs = std::filesystem;
using render_support::Result;

// Gives each test a scratch directory named after the process id, created on construction and
// removed with everything in it on destruction. Every test here makes its own Dir, so each one
// starts from an empty directory.
struct Dir {
    fs::path dir = fs::temp_directory_path() / ("ugen-inputs-" + std::to_string(::getpid()));
    Dir() { fs::create_directories(dir); }
    ~Dir() { fs::remove_all(dir); }
    // Renders `units` (a JSON list body) after the shared sources; returns the CSV.
    Result render(const std::string& name, const std::string& units, std::string* csv = nullptr) const {
        // The four shared sources take units[0] to units[3], so the unit passed in `units` is
        // always units[4], the place that every expected message below names. For example, 40
        // blocks of 64 samples gives 2560 sample rows.
        std::ofstream(dir / (name + ".json")) << R"({"blocks": 40, "blockSize": 64, "units": [
            {"name": "osc", "type": "sine", "params": {"freq": 220, "amp": 0.7}},
            {"name": "clk", "type": "impulse", "params": {"period": 100}},
            {"name": "slow", "type": "sine", "rate": "control", "params": {"freq": 3}},
            {"name": "seq", "type": "sequence", "params": {"values": [1, 2, 3], "repeat": true}},
            )" << units << "]}";
        Result r = render_support::renderIn(dir, {name + ".json", "-o", name + ".csv"});
        // The CSV is read whether or not the render succeeded, so callers must check the exit code
        // before trusting it.
        if (csv) *csv = render_support::slurp(dir / (name + ".csv"));
        return r;
    }
};

// Leaves the type string open. Callers append the type name, the closing quote, the inputs and the
// closing brace.
const std::string kUnit = R"({"name": "x", "type": ")";

}  // namespace

TEST(NamedInputs, RenderLikeTheirPositionalTwins) {
    const struct {
        const char* type;
        const char* named;       // some inputs left to their defaults, keys in any order
        const char* positional;  // every input written out
    } cases[] = {
        {"RMS", R"({"in": "osc"})", R"(["osc", 10])"},
        {"Decimator", R"({"bits": 4, "in": "osc", "rate": 8000})", R"(["osc", 8000, 4])"},
        {"CrossoverDistortion", R"({"in": "osc", "amplitude": 0.2})", R"(["osc", 0.2, 1])"},
        {"Squiz", R"({"in": "osc", "maxChunkSeconds": 0.1})", R"(["osc", 2, 1, 0.1])"},
        {"Summer", R"({"trig": "clk", "step": 0.5})", R"(["clk", 0.5, 0, 0])"},
        {"WrapSummer", R"({"max": 2, "trig": "clk", "step": 0.3})", R"(["clk", 0.3, 0, 2, 0, 0])"},
        {"MedianTriggered", R"({"length": 15, "in": "osc", "trig": "clk"})", R"(["osc", "clk", 15])"},
        {"MovingAverage", R"({"maxSamp": 480, "length": 100, "in": "osc"})", R"(["osc", 100, 480])"},
        {"SwitchDelay", R"({"in": "osc", "delayTime": 0.01, "maxDelay": 1})", R"(["osc", 1, 1, 0.01, 0, 1])"},
        {"DiodeRingMod", R"({"modulator": "osc", "carrier": "osc:0"})", R"(["osc", "osc"])"},
        {"SawDPW", R"({"freq": 110})", R"([110, 0])"},
        {"demand", R"({"trigger": "clk", "source": ["seq", "seq"]})", R"(["clk", 0, "seq", "seq"])"},
    };
    Dir d;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        std::string named, positional;
        // For "RMS" this builds {"name": "x", "type": "RMS", "inputs": {"in": "osc"}} for the
        // named run and the same unit with ["osc", 10] for the positional run.
        const std::string unit = kUnit + c.type + R"(", "inputs": )";
        const Result a = d.render("named", unit + c.named + "}", &named);
        const Result b = d.render("positional", unit + c.positional + "}", &positional);
        ASSERT_EQ(a.code, 0) << a.err;
        ASSERT_EQ(b.code, 0) << b.err;
        // Defaults filled in for inputs left out must not count as a surprising wiring.
        EXPECT_EQ(a.err.find("warning"), std::string::npos) << a.err;
        // With 2560 rows the CSV is far past this floor. The floor stops two empty or header-only
        // files from matching trivially.
        EXPECT_GT(named.size(), 2000u);
        // The whole CSV text is compared, so every sample must agree, not just the row count.
        EXPECT_TRUE(named == positional);
    }
}

TEST(NamedInputs, WiringErrorsNameThePlaceAndListTheInputs) {
    const struct {
        std::string unit, message;
    } cases[] = {
        {kUnit + R"(RMS", "inputs": ["osc"]})", "units[4].inputs: RMS reads 2 inputs (in, freq); 1 given"},
        {kUnit + R"(RMS"})", "units[4].inputs: RMS reads 2 inputs (in, freq); 0 given"},
        {kUnit + R"(RMS", "inputs": {"freq": 3}})",
         "units[4].inputs: RMS reads 2 inputs (in, freq); in has no default and must be given"},
        {kUnit + R"(RMS", "inputs": {"in": "osc", "frq": 3}})",
         "units[4].inputs.frq: no input \"frq\" (did you mean \"freq\"?); RMS reads 2 inputs (in, freq)"},
        {kUnit + R"(RMS", "inputs": {"in": "oscc"}})", "units[4].inputs.in: no unit named \"oscc\""},
        {kUnit + R"(demand", "inputs": {"source": "seq"}})",
         "units[4].inputs: demand reads 2 or more inputs (trigger, reset, source...); trigger has no default"},
    };
    Dir d;
    for (const auto& c : cases) {
        // Every case reuses the name "bad", so each render overwrites the last case's patch and
        // CSV.
        const Result r = d.render("bad", c.unit);
        // Wiring errors are usage errors. The message must hold the place, the input list and the
        // count given.
        EXPECT_EQ(r.code, 2) << c.unit;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

TEST(NamedInputs, SurprisingWiringsWarnAndStillRender) {
    const struct {
        std::string unit, warning;
    } cases[] = {
        {kUnit + R"(RMS", "inputs": ["osc", 10, 3]})",
         "warning: units[4].inputs: RMS reads 2 inputs (in, freq); 3 given, the last 1 unused"},
        {kUnit + R"(RMS", "inputs": {"in": "slow"}})",
         "warning: units[4].inputs[0]: RMS reads in per sample as a signal; the control-rate \"slow\" changes once per block"},
        {kUnit + R"(RMS", "rate": "demand", "inputs": {"in": "osc"}})",
         "warning: units[4].rate: RMS runs at audio or control rate, not demand"},
    };
    Dir d;
    for (const auto& c : cases) {
        // Warnings go to standard error, but the render must still end with status 0.
        const Result r = d.render("warned", c.unit);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
    }
    // A control-rate unit reading a control-rate signal is what it is meant for.
    const Result quiet = d.render("quiet", kUnit + R"(RMS", "rate": "control", "inputs": {"in": "slow"}})");
    EXPECT_EQ(quiet.code, 0);
    EXPECT_EQ(quiet.err.find("warning"), std::string::npos) << quiet.err;
}

TEST(Describe, EveryTypeHasAPageAndTheOverviewListsThemAll) {
    Dir d;
    // The catalogue comes straight from the description files, independent of the renderer, so the
    // two can be checked against each other.
    const host::Catalogue cat = host::readDescriptionDir(UGEN_PLUGIN_DIR);
    ASSERT_GE(cat.units.size(), 47u);
    const Result all = render_support::renderIn(d.dir, {"--describe"});
    ASSERT_EQ(all.code, 0) << all.err;
    EXPECT_EQ(all.out.find("no description"), std::string::npos) << all.out;
    for (const auto& u : cat.units) {
        // The two spaces on each side stop one type name from matching inside a longer one in the
        // overview.
        EXPECT_NE(all.out.find("  " + u.name + "  "), std::string::npos) << u.name << " missing from the overview";
        const Result page = render_support::renderIn(d.dir, {"--describe", u.name});
        EXPECT_EQ(page.code, 0) << u.name << ": " << page.err;
        // Each page must begin with the type name followed by " (".
        EXPECT_EQ(page.out.rfind(u.name + " (", 0), 0u) << page.out;
        EXPECT_NE(page.out.find(u.summary), std::string::npos) << page.out;
        // The Inputs heading is checked inside this loop, so only types that list inputs must have
        // one.
        for (const auto& in : u.inputs) {
            EXPECT_NE(page.out.find("\nInputs\n"), std::string::npos) << page.out;
            EXPECT_NE(page.out.find("  " + in.name + " "), std::string::npos) << in.name << " not in\n" << page.out;
        }
    }
}

TEST(Describe, UnknownNamesAreUsageErrorsSuggestingTheClosest) {
    Dir d;
    const struct {
        std::vector<std::string> args;
        int code;
        std::string out, err;
    } cases[] = {
        {{"--describe", "MovingSun"}, 2, "", "no library or unit type named \"MovingSun\"; did you mean MovingSum"},
        {{"--describe", "power"}, 0, "RMS (library power)", ""},
        {{"--list", "power"}, 0, "power.so api_version 3 server_type 1\n  RMS ", ""},
        {{"--list", "Summer"}, 0, "accumulate.so api_version 3 server_type 1\n  Summer ", ""},
        {{"--list", "powr"}, 2, "", "did you mean power?"},
    };
    for (const auto& c : cases) {
        const Result r = render_support::renderIn(d.dir, c.args);
        EXPECT_EQ(r.code, c.code) << c.args[1] << ": " << r.err;
        // When the expected text is empty, find returns 0, so this check passes whatever the
        // stream holds. Empty expectations therefore leave that stream unchecked.
        EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    // WrapSummer contains "Summer", so its absence shows that the name given to --list is matched
    // as a whole name.
    EXPECT_EQ(render_support::renderIn(d.dir, {"--list", "Summer"}).out.find("WrapSummer"), std::string::npos);
}
