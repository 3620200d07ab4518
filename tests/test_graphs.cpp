// Patches of several graphs: every example patch becomes one graph of a
// single patch (their world buffers shared, renumbered), run in parallel
// groups with reads between graphs; the output must not depend on the
// number of threads.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "host/descriptions.h"
#include "host/host.h"
#include "tests/render_support.h"

namespace fs = std::filesystem;
using nlohmann::json;
using render_support::Result;

namespace {

struct Graphs : ::testing::Test {
    fs::path dir;
    static void SetUpTestSuite() { host::loadAllPlugins(UGEN_PLUGIN_DIR); }
    void SetUp() override {
        dir = fs::temp_directory_path() / ("ugen-graphs-" + std::to_string(getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    Result render(const json& patch, const std::vector<std::string>& extra) {
        std::ofstream(dir / "p.json") << patch.dump(1);
        std::vector<std::string> args{(dir / "p.json").string(), "-o", "out.csv", "--plugins", UGEN_PLUGIN_DIR};
        args.insert(args.end(), extra.begin(), extra.end());
        return render_support::renderIn(dir, args);
    }
};

json readJson(const fs::path& p) { return json::parse(std::ifstream(p), nullptr, true, true); }

// Adds `offset` to the world-buffer numbers a unit reads: the fft's buffer
// and every constant input its description calls a buffer number.
void shiftBuffers(json& unit, int offset) {
    if (unit["type"] == "fft") unit["params"]["buffer"] = unit["params"].value("buffer", 0) + offset;
    const auto desc = host::loadedDescription(unit["type"].get<std::string>());
    if (!desc || !unit.contains("inputs")) return;
    json& in = unit["inputs"];
    for (size_t k = 0; k < in.size() && k < desc->inputs.size(); ++k)
        if (desc->inputs[k].unit == "buffer" && in[k].is_number()) in[k] = in[k].get<double>() + offset;
}

std::string prefixed(const std::string& graph, const std::string& ref) { return graph + "/" + ref; }

// One graph per example patch; returns the types it uses.
std::set<std::string> addExamples(json& patch) {
    std::set<std::string> types;
    std::vector<fs::path> files;
    for (const auto& f : fs::directory_iterator(fs::path(UGEN_SOURCE_DIR) / "examples"))
        if (f.path().extension() == ".json") files.push_back(f.path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
        const json ex = readJson(f);
        if (!ex.contains("units")) continue;
        const std::string name = f.stem().string();
        const int offset = static_cast<int>(patch["buffers"].size());
        for (const auto& b : ex.value("buffers", json::array())) patch["buffers"].push_back(b);
        json graph = {{"name", name}, {"units", ex["units"]}};
        if (ex.contains("localBuffers")) graph["localBuffers"] = ex["localBuffers"];
        for (auto& u : graph["units"]) {
            shiftBuffers(u, offset);
            types.insert(u["type"].get<std::string>());
        }
        patch["graphs"].push_back(graph);
        for (const auto& r : ex.value("record", json::array()))
            if (r != "clock") patch["record"].push_back(prefixed(name, r));  // the wall clock differs run to run
        for (auto c : ex.value("commands", json::array())) {
            c["unit"] = prefixed(name, c["unit"]);
            patch["commands"].push_back(c);
        }
    }
    return types;
}

// Two analyses of one dictionary in two graphs of the same step (the
// dictionary's lock contended), and a graph after them reading both.
void addSharedDictionary(json& patch) {
    int dictionary = -1;
    for (size_t b = 0; b < patch["buffers"].size(); ++b)
        if (patch["buffers"][b].value("channels", 1) == 8) dictionary = static_cast<int>(b);
    ASSERT_GE(dictionary, 0);
    for (const char* g : {"dictA", "dictB"}) {
        const double freq = std::string(g) == "dictA" ? 300 : 700;
        patch["graphs"].push_back({{"name", g},
                                   {"units", {{{"name", "src"}, {"type", "sine"}, {"params", {{"freq", freq}}}},
                                              {{"name", "mp"}, {"type", "MatchingP"}, {"outputs", 10},
                                               {"inputs", {dictionary, "src", 8, 4, 1.0}}}}}});
    }
    patch["graphs"].push_back({{"name", "mix"},
                               {"units", {{{"name", "ring"}, {"type", "DiodeRingMod"}, {"inputs", {"dictA/mp:1", "dictB/mp:1"}}},
                                          {{"name", "meter"}, {"type", "RMS"}, {"inputs", {"ring", 10}}}}}});
    for (const char* r : {"dictA/mp:0", "dictA/mp:1", "dictB/mp:1", "mix/ring", "mix/meter"}) patch["record"].push_back(r);
}

TEST_F(Graphs, OutputIsTheSameForAnyNumberOfThreads) {
    json patch = {{"sampleRate", 48000}, {"blockSize", 64}, {"blocks", 60}, {"verbosity", 1},
                  {"buffers", json::array()}, {"graphs", json::array()}, {"record", json::array()},
                  {"commands", json::array()}};
    const std::set<std::string> used = addExamples(patch);
    addSharedDictionary(patch);
    // Every plug-in type is in some graph.
    for (const auto* lib : host::Registry::instance().libraries())
        for (const auto& t : lib->unitTypes) EXPECT_TRUE(used.count(t)) << t << " is in no example";
    // Every example in one parallel group; the dictionary graphs in another, then the mix.
    json group = json::array();
    for (const auto& g : patch["graphs"])
        if (g["name"] != "dictA" && g["name"] != "dictB" && g["name"] != "mix") group.push_back(g["name"]);
    patch["order"] = {group, {"dictA", "dictB"}, "mix"};

    Result first = render(patch, {"--threads", "1"});
    ASSERT_EQ(first.code, 0) << first.err;
    const std::string csv = render_support::slurp(dir / "out.csv");
    EXPECT_NE(first.out.find("delays initialised"), std::string::npos) << "a unit that prints";
    for (const char* threads : {"2", "4", "8"}) {
        SCOPED_TRACE(threads);
        Result r = render(patch, {"--threads", threads});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, first.out);
        EXPECT_TRUE(render_support::slurp(dir / "out.csv") == csv);
    }
}

// Written as one graph, a patch of units renders the same samples (the
// graph keeps the patch's random state); without an order the steps follow
// the reads, and a graph reads another's output as it was this block.
TEST_F(Graphs, OneGraphMatchesThePatchOfUnitsAndReadsFollowSteps) {
    json units = readJson(fs::path(UGEN_SOURCE_DIR) / "examples" / "demo.json");
    Result plain = render(units, {});
    ASSERT_EQ(plain.code, 0) << plain.err;
    const std::string csv = render_support::slurp(dir / "out.csv");
    ASSERT_NE(csv.find('\n'), std::string::npos);

    json graphs = units;
    graphs.erase("units");
    graphs["graphs"] = {{{"name", "only"}, {"units", units["units"]}}};
    graphs["record"] = json::array();
    for (const auto& r : units["record"]) graphs["record"].push_back("only/" + r.get<std::string>());
    Result one = render(graphs, {});
    ASSERT_EQ(one.code, 0) << one.err;
    const std::string oneCsv = render_support::slurp(dir / "out.csv");
    EXPECT_EQ(oneCsv.substr(oneCsv.find('\n')), csv.substr(csv.find('\n')));  // labels differ

    // The reader listed first still runs after the graph it reads.
    const json split = json::parse(R"({"blocks": 3, "blockSize": 4,
        "graphs": [ { "name": "late", "units": [ { "name": "copy", "type": "RMS", "inputs": ["early/osc", 1] } ] },
                    { "name": "early", "units": [ { "name": "osc", "type": "sine", "params": { "freq": 3000 } } ] } ],
        "record": ["early/osc", "late/copy"] })");
    Result derived = render(split, {"--threads", "2", "-v"});
    ASSERT_EQ(derived.code, 0) << derived.err;
    EXPECT_NE(derived.err.find("steps (from the reads): early, then late"), std::string::npos) << derived.err;

    // Command-line edits name units as "graph/unit".
    const std::string before = render_support::slurp(dir / "out.csv");
    ASSERT_EQ(render(split, {"--set", "early/osc.freq=1500"}).code, 0);
    EXPECT_NE(render_support::slurp(dir / "out.csv"), before);
    for (const char* bad : {"osc.freq=1500", "late/osc.freq=1500"}) {
        Result r = render(split, {"--set", bad});
        EXPECT_EQ(r.code, 2) << bad;
        EXPECT_NE(r.err.find(std::string("--set ") + bad + ":"), std::string::npos) << r.err;
    }
}

}  // namespace
