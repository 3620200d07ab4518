// ugen-render end to end: the built program run on small patches, its files
// read back, its streams and exit codes checked; plus the host's fft unit
// through the host library.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/render_support.h"
#include "tests/support.h"

namespace fs = std::filesystem;
using namespace testing_support;
using host::from;
using host::Rate;

namespace {

using render_support::kRenderer;
using render_support::Result;
using render_support::slurp;
// Runs the built ugen-render program end to end on small JSON patches and checks what comes back:
// its CSV, WAV and PNG files, its stdout and stderr, and its exit code. Most tests go through
// RenderTest, where writePatch puts a patch in a per-test scratch directory, run starts the
// renderer there, and csv adds an output flag and parses the file into rows of strings that column
// and cell turn into floats. Several tests build the same graph again with host::Engine, or load
// plugins into this process's registry, and compare the two. The last two tests drive the host's
// fft unit directly against a reference DFT, and kProbeDir is the --plugins directory for tests
// that use the Probe unit type.
const std::string kProbeDir = UGEN_BINARY_DIR "/test-plugins";

// Splits on '\n' with getline, so a trailing newline adds no empty last element and empty text
// gives an empty vector; a '\r' before a newline stays in the line.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    for (std::string l; std::getline(ss, l);) out.push_back(l);
    return out;
}

// A scratch directory per test, removed afterwards.
struct RenderTest : ::testing::Test {
    // The scratch directory for this test; every path the renderer is given points inside it, so
    // filesLeft can see what a run created.
    fs::path dir;
    void SetUp() override {
        // The pid keeps directories apart between test processes running at once, and the static
        // counter keeps them apart between tests in one process.
        static int n = 0;
        dir = fs::temp_directory_path() / ("ugen-render-test-" + std::to_string(getpid()) + "-" + std::to_string(n++));
        // Clears whatever an earlier process with the same pid left behind, so that stale files
        // cannot show up in filesLeft.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    // Removes the outputs as well, so nothing from one test is visible to the next.
    void TearDown() override { fs::remove_all(dir); }

    // Absolute path inside the scratch directory; tests hand these to the renderer so its outputs
    // land where filesLeft looks.
    std::string file(const std::string& name) const { return (dir / name).string(); }

    // The temporary ofstream is flushed and closed at the end of its statement, before the path is
    // returned, so the renderer reads the whole patch. The default name is the one filesLeft
    // ignores; a patch saved under any other name counts as a leftover.
    std::string writePatch(const std::string& json, const std::string& name = "patch.json") const {
        std::ofstream(dir / name) << json;
        return file(name);
    }

    // Runs the renderer in the scratch directory.
    Result run(const std::vector<std::string>& args) const { return render_support::renderIn(dir, args); }

    // Renders a patch to CSV and returns the rows (header first).
    std::vector<std::vector<std::string>> csv(const std::string& json, std::vector<std::string> extra = {},
                                              Result* result = nullptr) const {
        // Patch path first, then the CSV output, then the test's extra flags; tests that pass more
        // outputs or --plugins do so through extra.
        std::vector<std::string> args{writePatch(json), "-o", file("out.csv")};
        args.insert(args.end(), extra.begin(), extra.end());
        Result r = run(args);
        // A failed run is recorded but does not stop the helper, so the caller still gets whatever
        // rows out.csv holds.
        EXPECT_EQ(r.code, 0) << r.err;
        // Copies the whole Result out only when asked, for tests that also check stdout, stderr or
        // the code.
        if (result) *result = r;
        std::vector<std::vector<std::string>> rows;
        for (const auto& l : lines(slurp(file("out.csv")))) {
            std::vector<std::string> cells;
            std::stringstream ss(l);
            // Splits on every comma without quoting, so rows[0] is the header and each later row
            // holds one cell per recorded output.
            for (std::string c; std::getline(ss, c, ',');) cells.push_back(c);
            rows.push_back(cells);
        }
        return rows;
    }

    // Names of everything in the top level of the scratch directory except the patch itself; an
    // empty result shows that a failing run wrote no output.
    std::vector<std::string> filesLeft() const {
        std::vector<std::string> names;
        for (auto& e : fs::directory_iterator(dir))
            if (e.path().filename() != "patch.json") names.push_back(e.path().filename().string());
        return names;
    }
};

// strtof reads "nan", "inf" and "-inf" as the non-finite floats, so those cells compare as values;
// text it cannot parse becomes 0.
float cell(const std::string& s) { return std::strtof(s.c_str(), nullptr); }

// One column of a CSV as floats (header skipped).
std::vector<float> column(const std::vector<std::vector<std::string>>& rows, size_t c) {
    // Starts at row 1 to skip the header; at(c) throws if a row has fewer cells than c + 1.
    std::vector<float> out;
    for (size_t i = 1; i < rows.size(); ++i) out.push_back(cell(rows[i].at(c)));
    return out;
}

}  // namespace

// ---- files ---------------------------------------------------------------------

TEST_F(RenderTest, CsvHoldsEverySampleExactlyAsTheEngineComputesIt) {
    // Loads the RMS type into this process's registry so the host::Engine below can build the same
    // graph as the patch.
    plugin("power");
    const char* patch = R"({
      "sampleRate": 44100, "blockSize": 16, "blocks": 5,
      "units": [
        {"name": "src", "type": "sine", "params": {"freq": 1234.5, "amp": 0.8, "phase": 0.3}},
        {"name": "f", "type": "signal", "rate": "control", "params": {"data": [10, 2000, 30]}},
        {"name": "meter", "type": "RMS", "inputs": ["src", "f"]}
      ],
      "record": ["meter", "src:0", "f"]
    })";
    // Five blocks of sixteen samples give 80 data rows, plus the header.
    auto rows = csv(patch);
    ASSERT_EQ(rows.size(), 1u + 5 * 16);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"meter", "src:0", "f"}));

    // Same rate, block size and units in the same order as the patch, so each output should match
    // the renderer bit for bit.
    host::Engine e({.sampleRate = 44100, .blockSize = 16});
    int s = e.add("sine", Rate::Audio, {}, 1, {{"freq", 1234.5}, {"amp", 0.8}, {"phase", 0.3}});
    int f = e.add("signal", Rate::Control, {}, 1, signalData({10, 2000, 30}));
    int m = e.add("RMS", Rate::Audio, {from(s), from(f)});
    e.construct();
    for (int b = 0; b < 5; ++b) {
        e.runBlock();
        for (int i = 0; i < 16; ++i) {
            const auto& row = rows[1 + static_cast<size_t>(b) * 16 + static_cast<size_t>(i)];
            // Comparing bit patterns holds the CSV text to exact round-tripping of each float, not
            // just closeness.
            EXPECT_EQ(bits(cell(row[0])), bits(e.output(m)[i])) << b << ":" << i;
            EXPECT_EQ(bits(cell(row[1])), bits(e.output(s)[i])) << b << ":" << i;
            // A control-rate output has one value per block, so every row of a block repeats
            // output(f)[0].
            EXPECT_EQ(cell(row[2]), e.output(f)[0]) << "control value held over the block";
        }
    }
}

TEST_F(RenderTest, CsvRowShapes) {
    // Audio data 1..8 in blocks of 4, control data 10, 20, 30 per block; the
    // constructors leave 1 and 10.
    const char* patch = R"({
      "blockSize": 4, "blocks": 2,
      "units": [
        {"name": "a", "type": "signal", "params": {"data": [1, 2, 3, 4, 5, 6, 7, 8]}},
        {"name": "k", "type": "signal", "rate": "control", "params": {"data": [10, 20, 30]}}
      ],
      "record": ["a", "k"]
    })";
    // One set of flags and the data rows it should produce, as (a, k) pairs.
    struct Case {
        std::vector<std::string> flags;
        std::vector<std::vector<float>> rows;
    };
    // Default: one row per sample, with k held per block (10, then 20). --per-block keeps the
    // first sample of each block: (1, 10) and (5, 20). --with-initial puts the constructor values
    // (1, 10) in front, giving 9 or 3 rows.
    const std::vector<Case> cases = {
        {{}, {{1, 10}, {2, 10}, {3, 10}, {4, 10}, {5, 20}, {6, 20}, {7, 20}, {8, 20}}},
        {{"--per-block"}, {{1, 10}, {5, 20}}},
        {{"--with-initial"}, {{1, 10}, {1, 10}, {2, 10}, {3, 10}, {4, 10}, {5, 20}, {6, 20}, {7, 20}, {8, 20}}},
        {{"--per-block", "--with-initial"}, {{1, 10}, {1, 10}, {5, 20}}},
    };
    for (const auto& c : cases) {
        auto rows = csv(patch, c.flags);
        // One header row plus one row per expected pair; ASSERT stops this flag set before
        // indexing rows that are not there.
        ASSERT_EQ(rows.size(), c.rows.size() + 1) << ::testing::PrintToString(c.flags);
        for (size_t i = 0; i < c.rows.size(); ++i)
            EXPECT_EQ((std::vector<float>{cell(rows[i + 1][0]), cell(rows[i + 1][1])}), c.rows[i])
                << ::testing::PrintToString(c.flags) << " row " << i;
    }
}

TEST_F(RenderTest, CsvWritesNonFiniteValuesAndSummaryCountsThem) {
    // Filled by csv so the stderr summary can be checked after the rows.
    Result r;
    auto rows = csv(R"({"blockSize": 4, "units": [
        {"name": "x", "type": "signal", "params": {"data": ["nan", "inf", "-inf", 0.1]}}]})",
                    {}, &r);
    // With no record list the single output is recorded as "x:0", and with no blocks key this
    // patch gives exactly the four data values.
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0][0], "x:0");
    EXPECT_EQ(rows[1][0], "nan");
    EXPECT_EQ(rows[2][0], "inf");
    EXPECT_EQ(rows[3][0], "-inf");
    // 0.1 is not exact as a float; nine significant digits print the float nearest to it so it
    // reads back unchanged.
    EXPECT_EQ(rows[4][0], "0.100000001");  // %.9g reads back as the same float
    // The summary goes only to stderr, leaving stdout empty.
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("x:0"), std::string::npos);
    // min and max are of the finite values, as the README says.
    EXPECT_NE(r.err.find("min 0.1 "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("max 0.1 "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("nan 1"), std::string::npos) << r.err;
    // Both +inf and -inf are counted, hence 2.
    EXPECT_NE(r.err.find("inf 2"), std::string::npos) << r.err;
}

TEST_F(RenderTest, WavIsFloatAtThePatchRateWithOneChannelPerOutput) {
    const char* patch = R"({"sampleRate": 22050, "blockSize": 8, "blocks": 3, "units": [
        {"name": "a", "type": "sine", "params": {"freq": 1000}},
        {"name": "b", "type": "noise", "params": {"amp": 0.25, "seed": 3}}],
      "record": ["a", "b"]})";
    // Two -o outputs in one run, so the WAV can be checked against the CSV written from the same
    // render.
    Result r = run({writePatch(patch), "-o", file("out.wav"), "-o", file("out.csv")});
    ASSERT_EQ(r.code, 0) << r.err;
    SF_INFO info{};
    SNDFILE* f = sf_open(file("out.wav").c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(info.samplerate, 22050);
    EXPECT_EQ(info.channels, 2);
    // Three blocks of eight samples give 24 frames.
    EXPECT_EQ(info.frames, 24);
    // The container must be WAV and the sample format 32-bit float.
    EXPECT_EQ(info.format & SF_FORMAT_TYPEMASK, SF_FORMAT_WAV);  // float: the plain IEEE-float header
    EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, SF_FORMAT_FLOAT);
    // 24 frames times 2 channels, interleaved a then b.
    std::vector<float> frames(48);
    EXPECT_EQ(sf_readf_float(f, frames.data(), 24), 24);
    sf_close(f);
    auto rows = lines(slurp(file("out.csv")));
    ASSERT_EQ(rows.size(), 25u);
    for (size_t i = 0; i < 24; ++i) {
        char want[64];
        // Channel order must match the record order, and each CSV cell must be the %.9g text of
        // the float stored in the WAV.
        std::snprintf(want, sizeof want, "%.9g,%.9g", frames[2 * i], frames[2 * i + 1]);
        EXPECT_EQ(rows[i + 1], want) << i;
    }
}

TEST_F(RenderTest, PlotIsAPngWithAPanelPerOutput) {
    // Reads width and height from the PNG IHDR chunk: after the 8-byte signature come a 4-byte
    // length and the 4-byte type, so width sits at byte 16 and height at 20, both big-endian.
    auto pngSize = [](const std::string& path) {
        const std::string data = slurp(path);
        // Checks the standard PNG signature; the explicit length 8 takes all eight bytes.
        EXPECT_EQ(data.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
        auto be32 = [&](size_t at) {
            return (uint32_t(uint8_t(data[at])) << 24) | (uint32_t(uint8_t(data[at + 1])) << 16) |
                   (uint32_t(uint8_t(data[at + 2])) << 8) | uint32_t(uint8_t(data[at + 3]));
        };
        return std::pair<uint32_t, uint32_t>{be32(16), be32(20)};
    };
    // One output over 20 blocks against three outputs over 2000 blocks, one of them with NaN and
    // inf: the width must not depend on length, and the height must grow with the number of
    // panels.
    const std::string one = R"({"blocks": 20, "units": [{"name": "a", "type": "sine"}]})";
    const std::string three = R"({"blocks": 2000, "units": [{"name": "a", "type": "sine"},
        {"name": "b", "type": "noise"}, {"name": "c", "type": "signal", "params": {"data": [1, "nan", "inf"]}}],
        "record": ["a", "b", "c"]})";
    ASSERT_EQ(run({writePatch(one), "--plot", file("one.png")}).code, 0);
    Result r = run({writePatch(three), "--plot", file("three.png")});
    ASSERT_EQ(r.code, 0) << r.err;
    // Plotting prints nothing to stdout.
    EXPECT_EQ(r.out, "");
    auto [w1, h1] = pngSize(file("one.png"));
    auto [w3, h3] = pngSize(file("three.png"));
    EXPECT_EQ(w1, w3);
    EXPECT_GT(h3, h1);
}

// ---- listing, usage, errors -------------------------------------------------------

TEST_F(RenderTest, ListNamesPowerAndItsUnit) {
    // Loads power here to read RMS's record size, and copies only power.so into the scratch
    // directory so the listing holds exactly one library.
    plugin("power");
    fs::copy_file(UGEN_PLUGIN_DIR "/power.so", dir / "power.so");
    Result r = run({"--list", "--plugins", dir.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    // The renderer must report the same record size as this process's registry.
    const size_t recordSize = host::Registry::instance().find("RMS")->recordSize;
    // The RMS record is larger than the UnitRecord header it starts with.
    EXPECT_GT(recordSize, sizeof(UnitRecord));
    char unitLine[128];
    // A type line: two-space indent, name, record size, destructor flag, flags.
    std::snprintf(unitLine, sizeof unitLine, "  RMS %zu no-destructor 0", recordSize);
    // The library line comes first, then its type lines, and nothing goes to stderr.
    EXPECT_EQ(lines(r.out), (std::vector<std::string>{"power.so api_version 3 server_type 1", unitLine}));
    EXPECT_EQ(r.err, "");
}

TEST_F(RenderTest, ListShowsEveryLibraryWithItsRegistrationTable) {
    // Libraries in file-name order; per type: name, destructor, flags, in
    // registration order (record sizes are the implementation's own).
    const std::vector<std::pair<std::string, std::vector<std::string>>> table = {
        {"accumulate", {"Summer no-destructor 0", "WrapSummer no-destructor 0"}},
        {"cochlea", {"Gammatone no-destructor 0", "Meddis destructor 1", "HairCell destructor 1"}},
        {"dpwosc", {"SawDPW no-destructor 0"}},
        {"drumhead", {"MembraneCircle destructor 0", "MembraneHexagon destructor 0"}},
        {"environ", {"Getenv destructor 0", "Clockmus no-destructor 0"}},
        {"featurelog", {"FeatureSave destructor 0"}},  // finishes a file left open (see decisions)
        {"framediff", {"FrameCompare destructor 0"}},
        {"gatedstats", {"MeanTriggered destructor 0", "MedianTriggered destructor 0"}},
        {"neural", {"Dneuromodule destructor 0"}},
        {"onsetslope", {"AttackSlope destructor 1"}},
        {"pitchclass", {"Chromagram destructor 1"}},
        {"population", {"ArneodoCoulletTresser no-destructor 0", "LotkaVolterra no-destructor 0"}},
        {"power", {"RMS no-destructor 0"}},
        {"resonator", {"ComplexRes no-destructor 0"}},
        {"ringmod", {"DiodeRingMod no-destructor 0"}},
        {"roughness", {"SensoryDissonance destructor 1", "SpectralEntropy destructor 1"}},
        // SmoothDecimator's destructor returns its pool ring (a recorded decision).
        {"shapers", {"CrossoverDistortion no-destructor 0", "SmoothDecimator destructor 0", "Decimator no-destructor 0",
                     "SineShaper no-destructor 0", "Disintegrator no-destructor 0"}},
        {"shiftreg", {"DNoiseRing destructor 0"}},
        {"sparse", {"MatchingP destructor 1", "MatchingPResynth destructor 1"}},
        {"switching", {"SwitchDelay destructor 0", "AverageOutput no-destructor 0"}},
        {"textmeter", {"TextVU destructor 0"}},
        {"wavebend", {"InsideOut no-destructor 0", "WaveLoss no-destructor 0", "Squiz destructor 0"}},
        {"windowsum", {"MovingSum destructor 0", "MovingAverage destructor 0"}},
    };
    // Lists the whole plugin directory, so adding, removing or reordering a library or type
    // changes the expected table.
    Result r = run({"--list", "--plugins", UGEN_PLUGIN_DIR});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> want, got;
    for (const auto& [library, types] : table) {
        // Every library reports the same api_version and server_type.
        want.push_back(library + ".so api_version 3 server_type 1");
        for (const auto& t : types) want.push_back("  " + t);
    }
    // Rebuilds each type line without its record size, since sizes differ between implementations.
    for (const auto& l : lines(r.out)) {
        // Drop the record size (the second field of a type line).
        std::stringstream ss(l);
        std::string name, size, rest;
        // A line starting with two spaces is a type line; rest keeps its leading space, so "  " +
        // name + rest joins back without the size. A type line with nothing after the size fails
        // getline and is compared as it stands.
        if (l.rfind("  ", 0) == 0 && ss >> name >> size && std::getline(ss, rest)) {
            got.push_back("  " + name + rest);
            // stoul throws if the second field is not a number, and the test then fails.
            EXPECT_GE(std::stoul(size), sizeof(UnitRecord)) << name << " registers a record smaller than the header";
        } else {
            got.push_back(l);
        }
    }
    // Compares the full listing in order.
    EXPECT_EQ(got, want);
}

TEST(Registration, SiblingTypesShareOneDestructor) {
    // Each entry is a library followed by two types it registers.
    const std::vector<std::vector<std::string>> siblings = {
        {"cochlea", "Meddis", "HairCell"},
        {"drumhead", "MembraneCircle", "MembraneHexagon"},
        {"windowsum", "MovingSum", "MovingAverage"},
    };
    auto& registry = host::Registry::instance();
    for (const auto& s : siblings) {
        // Loads the library into this process's registry before the lookups.
        plugin(s[0]);
        const auto *a = registry.find(s[1]), *b = registry.find(s[2]);
        ASSERT_TRUE(a && b) << s[0];
        // The first type must have a destructor at all, so the equality below does not pass just
        // because both are null.
        EXPECT_NE(a->dtor, nullptr) << s[1];
        EXPECT_EQ(a->dtor, b->dtor) << s[1] << " and " << s[2];
    }
    // The two outlines are one record; the two window sums differ only in
    // the constructor that picks their calc function.
    EXPECT_EQ(registry.find("MembraneCircle")->recordSize, registry.find("MembraneHexagon")->recordSize);
    // Different constructors are the only difference this checks between the two window sums.
    EXPECT_NE(registry.find("MovingSum")->ctor, registry.find("MovingAverage")->ctor);
}

TEST_F(RenderTest, UnloadablePluginExits3NamingTheFile) {
    // A text file with a .so name, which cannot be loaded as a library.
    std::ofstream(dir / "broken.so") << "not a shared library";
    const std::string patch = writePatch(R"({"units": [{"type": "sine"}]})");
    // Both listing and rendering with that directory must exit 3 and name the bad file.
    for (const auto& args : std::vector<std::vector<std::string>>{{"--list", "--plugins", dir.string()},
                                                                   {patch, "--plugins", dir.string(), "-o", file("o.csv")}}) {
        Result r = run(args);
        EXPECT_EQ(r.code, 3) << r.err;
        EXPECT_NE(r.err.find("broken.so"), std::string::npos) << r.err;
        // The render case must not create its output, so the failure comes before any output file
        // is opened.
        EXPECT_FALSE(fs::exists(file("o.csv")));
    }
}

TEST_F(RenderTest, UsageErrorsExit2) {
    const std::string patch = writePatch(R"({"units": [{"type": "sine"}]})");
    // Each argument list is one usage error: no arguments, an unknown flag, a non-numeric block
    // count, a zero block size, unsupported .txt and .jpg extensions, a missing patch, and an
    // output in a directory that does not exist.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {}, {"--bogus", patch}, {patch, "--blocks", "ten"}, {patch, "--block-size", "0"},
             {patch, "-o", file("out.txt")}, {patch, "--plot", file("out.jpg")}, {file("missing.json")},
             {patch, "-o", file("no/such/dir/out.csv")}}) {
        Result r = run(args);
        EXPECT_EQ(r.code, 2) << ::testing::PrintToString(args) << r.err;
        // One line on stderr, nothing on stdout.
        EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
        EXPECT_EQ(r.out, "");
    }
    // Checked after all cases, so no failing run in the loop may have left a file.
    EXPECT_EQ(filesLeft(), std::vector<std::string>{});
    // --help succeeds and prints to stdout.
    Result help = run({"--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find("--with-initial"), std::string::npos);
}

TEST_F(RenderTest, MalformedPatchesExit2WithOneMessageNamingThePlace) {
    // 400 local buffers of a billion frames each; the test expects the failure to name some
    // localBuffers entry as too large for memory, and which entry depends on the machine, so only
    // the prefix is matched.
    std::string hugeBuffers = R"({"units": [{"name": "a", "type": "sine"}], "localBuffers": [)";
    // A comma goes before every entry except the first.
    for (int i = 0; i < 400; ++i) hugeBuffers += std::string(i ? "," : "") + R"({"frames": 1000000000})";
    hugeBuffers += "]}";
    struct Case {
        std::string patch, message;
    };
    // Each message is a prefix of the one expected line on stderr; it names the place in the patch
    // as a path such as units[3].inputs[1].
    const std::vector<Case> cases = {
        {R"({"units": [{"name": "a", "type": "sine"},)", "patch.json: line 1, column 42: not valid JSON"},
        {R"({"units": [{"name": "a", "type": "sine"}, {"type": "Nope"}]})", "units[1].type: unknown unit type \"Nope\""},
        {R"({"units": [{"name": "a", "type": "sine"}, {"type": "sine"}, {"type": "sine"},
            {"type": "signal", "inputs": [1, "osc"]}]})",
         "units[3].inputs[1]: no unit named \"osc\""},
        {R"({"units": [{"name": "a", "type": "signal", "inputs": ["b"]}, {"name": "b", "type": "sine"}]})",
         "units[0].inputs[0]: \"b\" is listed later and is not demand rate"},
        {R"({"units": [{"name": "a", "type": "sine"}, {"type": "signal", "inputs": ["a:1"]}]})",
         "units[1].inputs[0]: \"a\" has no output 1"},
        {R"({"units": [{"name": "a", "type": "sine"}], "blockSize": "64"})", "blockSize: expected a whole number, got a string"},
        {R"({"units": [{"name": "a", "type": "sine", "params": {"freq": [1]}}]})", "units[0].params.freq: expected a number, got a list"},
        {R"({"units": [{"name": "a", "type": "sine"}], "buffers": [{"channels": 1, "frames": -4}]})",
         "buffers[0].frames: must not be negative"},
        {R"({"units": [{"name": "a", "type": "sine"}], "blocks": -1})", "blocks: must not be negative"},
        {R"({"units": [{"name": "a", "type": "sine"}], "buffers": [{"channels": 0, "frames": 4}]})",
         "buffers[0].channels: must be at least 1"},
        {R"({"units": [{"name": "a", "type": "sine"}], "blockSize": 0})", "blockSize: must be at least 1"},
        {R"({"units": [{"name": "a", "type": "sine", "outputs": -2}]})", "units[0].outputs: must not be negative"},
        {R"({"units": [{"name": "a", "type": "sine"}], "buffers": [{"channels": 1, "frames": 4000000000}]})",
         "buffers[0].frames: too large"},
        {hugeBuffers, "localBuffers["},  // ... too large for memory (which one depends on the machine)
        {R"({"units": [{"name": "a", "type": "sine"}], "record": ["a", "b"]})", "record[1]: no unit named \"b\""},
        {R"({"units": [{"name": "a", "type": "sine"}], "record": ["a:3"]})", "record[0]: \"a\" has no output 3"},
        {R"({"blocks": 3})", "units: missing"},
        {R"({"units": [{"name": "a"}]})", "units[0].type: missing"},
        {R"({"units": [{"name": "a", "type": "sine"}, {"name": "a", "type": "sine"}]})", "units[1].name: duplicate name \"a\""},
        {R"({"units": [{"name": "a", "type": "sine", "rate": "fast"}]})", "units[0].rate: unknown rate \"fast\""},
        {R"({"units": [{"name": "a", "type": "sine"}], "randomState": [1, 2]})", "randomState: expected 3 words"},
        {R"({"units": [{"name": "a", "type": "sine"}], "commands": [{"unit": "zz", "name": "x"}]})",
         "commands[0].unit: no unit named \"zz\""},
        {R"({"units": [{"name": "a", "type": "sine"}], "commands": [{"unit": "a", "name": "x", "args": [true]}]})",
         "commands[0].args[0]: expected a string or a number, got a boolean"},
        {R"({"units": [{"name": "a", "type": "sine"}], "commands": [{"unit": "a", "name": "nothing"}]})",
         "commands[0].name: unit \"a\" (sine) has no command \"nothing\""},
        {R"({"units": [{"name": "d", "type": "demand", "rate": "demand", "inputs": [1, 0, "e"]},
                       {"name": "e", "type": "demand", "rate": "demand", "inputs": [1, 0, "d"]}]})",
         "units[1].inputs[2]: reading \"d\" closes a loop of demand-rate units"},
        {R"({"buffers": [{"frames": 6}], "units": [{"name": "n", "type": "noise"},
            {"type": "fft", "inputs": ["n"], "params": {"buffer": 0, "size": 8}}]})",
         "units[1].params.buffer: world buffer 0 must have 1 channel and 8 frames (it has 1 and 6)"},
        {R"({"units": [{"name": "s", "type": "signal", "params": {"file": "no-such.wav"}}]})", "units[0].params.file: "},
    };
    for (const auto& c : cases) {
        // Asks for all three kinds of output, so every failure must be found before any of them is
        // written.
        Result r = run({writePatch(c.patch), "-o", file("out.csv"), "-o", file("out.wav"), "--plot", file("out.png")});
        EXPECT_EQ(r.code, 2) << c.patch;
        // A message that names the file starts with the full path the renderer was given, so
        // file(...) puts the scratch directory in front.
        const std::string want = c.message.rfind("patch.json", 0) == 0 ? file(c.message) : c.message;
        // rfind(want, 0) == 0 is a prefix test, which lets the buffer and sound-file cases give
        // only the start of the message.
        EXPECT_EQ(r.err.rfind(want, 0), 0u) << "got: " << r.err << "want: " << want;
        if (c.patch == hugeBuffers) {
            EXPECT_NE(r.err.find("too large for memory"), std::string::npos) << r.err;
        }
        EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
        EXPECT_EQ(r.out, "");
        // Nothing may be written for any malformed patch.
        EXPECT_EQ(filesLeft(), std::vector<std::string>{}) << c.patch;
    }
}

// ---- the host's unit types through the renderer ---------------------------------

TEST_F(RenderTest, HostSourceUnitsOnSmallCases) {
    // One unit's JSON and its eight expected samples, two blocks of four.
    struct Case {
        const char* unit;  // one unit, recorded
        std::vector<float> want;
    };
    const std::vector<Case> cases = {
        {R"({"type": "signal", "params": {"data": [1, 2, 3]}})", {1, 2, 3, 0, 0, 0, 0, 0}},
        {R"({"type": "signal", "params": {"data": [1, 2, 3], "loop": true}})", {1, 2, 3, 1, 2, 3, 1, 2}},
        {R"({"type": "signal", "rate": "control", "params": {"data": [7, 8]}})", {7, 7, 7, 7, 8, 8, 8, 8}},
        {R"({"type": "impulse", "params": {"period": 3, "offset": 1}})", {0, 1, 0, 0, 1, 0, 0, 1}},
        {R"({"type": "impulse", "rate": "control", "params": {"period": 2, "offset": 1}})", {0, 0, 0, 0, 1, 1, 1, 1}},
        {R"({"type": "impulse", "params": {"period": -4, "offset": 6}})", {0, 0, 1, 0, 0, 0, 1, 0}},
        {R"({"type": "impulse", "params": {"period": 0, "offset": 2}})", {0, 0, 1, 0, 0, 0, 0, 0}},
        {R"({"type": "sine", "params": {"freq": 6000, "amp": 2, "phase": 0.5}})",
         {static_cast<float>(2 * std::sin(0.5)), static_cast<float>(2 * std::sin(0.5 + 2 * M_PI * 6000 * 1 / 48000.0)),
          static_cast<float>(2 * std::sin(0.5 + 2 * M_PI * 6000 * 2 / 48000.0)),
          static_cast<float>(2 * std::sin(0.5 + 2 * M_PI * 6000 * 3 / 48000.0)),
          static_cast<float>(2 * std::sin(0.5 + 2 * M_PI * 6000 * 4 / 48000.0)),
          static_cast<float>(2 * std::sin(0.5 + 2 * M_PI * 6000 * 5 / 48000.0)),
          static_cast<float>(2 * std::sin(0.5 + 2 * M_PI * 6000 * 6 / 48000.0)),
          static_cast<float>(2 * std::sin(0.5 + 2 * M_PI * 6000 * 7 / 48000.0))}},
    };
    for (const auto& c : cases) {
        const std::string patch = std::string(R"({"blockSize": 4, "blocks": 2, "units": [)") + c.unit + "]}";
        // --with-initial adds the constructor's value as the first of nine rows.
        auto rows = csv(patch, {"--with-initial"});
        auto got = column(rows, 0);
        ASSERT_EQ(got.size(), 9u) << c.unit;
        // The constructor's value must equal the first sample of the first block.
        EXPECT_EQ(got[0], c.want[0]) << c.unit << ": the constructor leaves the first value";
        EXPECT_EQ(std::vector<float>(got.begin() + 1, got.end()), c.want) << c.unit;
    }
}

TEST_F(RenderTest, SourcesWithoutOutputsRunHarmlessly) {
    // Units with zero outputs must construct and run without error; the last sine keeps one
    // recorded output in the file.
    Result r = run({writePatch(R"({"blockSize": 8, "blocks": 2, "units": [
        {"type": "signal", "outputs": 0, "params": {"data": [1]}}, {"type": "sine", "outputs": 0},
        {"type": "noise", "outputs": 0}, {"type": "impulse", "outputs": 0}, {"type": "sine"}]})"),
                    "-o", file("out.csv")});
    EXPECT_EQ(r.code, 0) << r.err;
}

TEST_F(RenderTest, NoiseIsUniformInRangeAndRepeatsPerSeed) {
    // Renders 100 blocks at the default block size with amp 0.5 and returns the single output.
    auto noise = [&](int seed) {
        return column(csv(R"({"blocks": 100, "units": [{"type": "noise", "params": {"amp": 0.5, "seed": )" +
                          std::to_string(seed) + "}}]}"),
                      0);
    };
    auto a = noise(1), b = noise(1), c = noise(2);
    // The same seed repeats the same sequence and a different seed gives a different one.
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    double sum = 0;
    float lo = 1, hi = -1;
    for (float v : a) {
        // Values lie in [-amp, amp): -0.5 is allowed, 0.5 is not.
        ASSERT_GE(v, -0.5f);
        ASSERT_LT(v, 0.5f);
        sum += v;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    // The mean must be near 0 and both ends of the range must be reached, which a uniform spread
    // over that many samples gives.
    EXPECT_NEAR(sum / a.size(), 0.0, 0.02);
    EXPECT_LT(lo, -0.49f);
    EXPECT_GT(hi, 0.49f);
}

TEST_F(RenderTest, DemandPullsSourcesOnTriggersAndRestartsThemOnReset) {
    // Trigger every 3 samples from sample 0; reset rises at sample 7; the
    // second source repeats. Pulls at 0, 3, 6 (1, 2, 3), reset at 7, then
    // pulls at 9, 12, 15 start over (1, 2, 3); without the reset the first
    // source would have run out and the second would go on with 20.
    const char* patch = R"({"blockSize": 4, "blocks": 4, "units": [
        {"name": "trig", "type": "impulse", "params": {"period": 3}},
        {"name": "reset", "type": "impulse", "params": {"offset": 7}},
        {"name": "d", "type": "demand", "inputs": ["trig", "reset", "seqA", "seqB"]},
        {"name": "seqA", "type": "sequence", "params": {"values": [1, 2, 3]}},
        {"name": "seqB", "type": "sequence", "rate": "demand", "params": {"values": [10, 20], "repeat": true}}
      ], "record": ["d:0", "d:1", "seqB"]})";
    // --with-initial gives 17 rows, the constructor's 0 followed by four blocks of four samples.
    auto rows = csv(patch, {"--with-initial"});
    auto a = column(rows, 0), b = column(rows, 1), last = column(rows, 2);
    ASSERT_EQ(a.size(), 17u);
    // Index 0 is the constructor's value; index i is sample i - 1, so the pull at sample 0 shows
    // from index 1 and the reset at sample 7 shows from index 11.
    const std::vector<float> wantA = {0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 1, 1, 1, 2, 2, 2, 3};
    const std::vector<float> wantB = {0, 10, 10, 10, 20, 20, 20, 10, 10, 10, 10, 10, 10, 20, 20, 20, 10};
    EXPECT_EQ(a, wantA);
    EXPECT_EQ(b, wantB);
    // A demand-rate output shows its last pulled value for the whole block.
    EXPECT_EQ(last, (std::vector<float>{0, 20, 20, 20, 20, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10}));

    // Past its end a sequence yields NaN.
    auto rows2 = csv(R"({"blockSize": 2, "blocks": 2, "units": [
        {"name": "t", "type": "signal", "params": {"data": [1, 0, 1, 0]}},
        {"name": "s", "type": "sequence", "params": {"values": [5]}},
        {"name": "d", "type": "demand", "inputs": ["t", 0, "s"]}]})");
    // rows2[1] is sample 0 and rows2[3] is sample 2, the two triggered samples.
    EXPECT_EQ(rows2[1][0], "5");
    EXPECT_EQ(rows2[3][0], "nan");
}

TEST_F(RenderTest, CommandsReachTheUnitBeforeTheirBlockAndUnitOutputStaysOnStdout) {
    const char* patch = R"({"blockSize": 2, "blocks": 3, "units": [
        {"name": "p", "type": "Probe", "inputs": [0.25]}],
      "commands": [{"block": 2, "unit": "p", "name": "show", "args": [-1.5]},
                   {"block": 7, "unit": "p", "name": "show", "args": [9]},
                   {"block": 3, "unit": "p", "name": "show", "args": ["end"]},
                   {"block": 0, "unit": "p", "name": "show", "args": ["text", 7, 1.5, "abcd"]}]})";
    Result r;
    // --plugins points at the directory holding the Probe type.
    auto rows = csv(patch, {"--plugins", kProbeDir}, &r);
    // The recorded value is 1.5 through blocks 0 and 1, and -1.5 from block 2, when the second
    // show command arrives.
    EXPECT_EQ(column(rows, 0), (std::vector<float>{1.5f, 1.5f, 1.5f, 1.5f, -1.5f, -1.5f}));
    // Commands run in order of block, not of listing: block 0's runs before the first calc, block
    // 2's before the third, and blocks 3 and 7, past the three rendered blocks, run after the last
    // calc, block 3's first.
    EXPECT_EQ(r.out,
              "probe show s:text i:7 f:1.5 s:abcd end:1\n"
              "probe calc 1\nprobe calc 2\n"
              "probe show f:-1.5 end:1\n"
              "probe calc 3\n"
              "probe show s:end end:1\n"  // due after the last block: delivered before the destructors
              "probe show i:9 end:1\n");
    // All unit output goes to stdout and none to stderr.
    EXPECT_EQ(r.err.find("probe"), std::string::npos) << r.err;
}

TEST_F(RenderTest, UnitsSeeTheWorldRatesBuffersAndRandomStateThePatchGives) {
    // Probe units at audio, control and scalar rate print their records from
    // a command before block 0; the overrides replace the patch's values.
    const char* patch = R"({"sampleRate": 44100, "blockSize": 10, "blocks": 1, "verbosity": 3,
      "randomState": [5, 6, 4294967295], "randSeed": 42,
      "buffers": [{"channels": 2, "frames": 3, "data": [1, 2, 3, 4, 5, 6], "coord": 2, "noLock": true}, {"frames": 4}],
      "localBuffers": [{"channels": 3, "frames": 2}],
      "units": [
        {"name": "src", "type": "sine"},
        {"name": "k", "type": "signal", "rate": "control", "params": {"data": [1]}},
        {"name": "pa", "type": "Probe", "inputs": ["src", "k", 0.5, "seq"]},
        {"name": "pc", "type": "Probe", "rate": "control", "inputs": ["src"]},
        {"name": "ps", "type": "Probe", "rate": "scalar"},
        {"name": "seq", "type": "sequence", "params": {"values": [1]}}
      ],
      "commands": [{"unit": "pa", "name": "world"}, {"unit": "pc", "name": "world"}, {"unit": "ps", "name": "world"}],
      "record": ["pa"]})";
    struct Case {
        std::vector<std::string> flags;
        double sampleRate;
        int blockSize, verbosity;
    };
    // The first case keeps the patch's values; the second overrides sample rate, block size and
    // verbosity from the command line.
    const std::vector<Case> cases = {{{}, 44100, 10, 3},
                                     {{"--sample-rate", "8000", "--block-size", "5", "--verbosity", "-2"}, 8000, 5, -2}};
    for (const auto& c : cases) {
        // The patch's randSeed is 42, so seeding rand the same way gives the three values the
        // probes are expected to print, one per world command in listed order.
        std::srand(42);
        const int rands[] = {std::rand(), std::rand(), std::rand()};
        auto line = [&](double rate, double slope, int len, int calcRate, int rnd, const char* wires) {
            char text[512];
            std::snprintf(text, sizeof text,
                          "probe world rate %.17g dur %.17g slope %.17g len %d calcRate %d | sr %.17g block %d verb %d |"
                          " buf 2/3/6/2/1/6 buf 1/4/4/0/0/0 local 3/2 | rs 5 6 4294967295 | rand %d | wires%s",
                          rate, 1.0 / rate, slope, len, calcRate, c.sampleRate, c.blockSize, c.verbosity, rnd, wires);
            return std::string(text);
        };
        // For example 44100 / 10 = 4410 per second in the first case and 8000 / 5 = 1600 in the
        // second.
        const double controlRate = c.sampleRate / c.blockSize;
        std::vector<std::string> args = {"--plugins", kProbeDir};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        Result r;
        // Only stdout matters here; the returned rows are not checked.
        csv(patch, args, &r);
        // The audio-rate probe has slope 1/blockSize and length blockSize; the control and scalar
        // probes have length 1 and slope 1, and they differ only in calcRate and their wiring.
        EXPECT_EQ(lines(r.out), (std::vector<std::string>{
                                    line(c.sampleRate, 1.0 / c.blockSize, c.blockSize, 2, rands[0], " 2p 1p 0c 3p"),
                                    line(controlRate, 1.0, 1, 1, rands[1], " 2p"),
                                    line(controlRate, 1.0, 1, 0, rands[2], ""),
                                    "probe calc 1",  // the scalar unit is never run, nor the demand one
                                    "probe calc 1",
                                }))
            << ::testing::PrintToString(c.flags);
    }
}

TEST_F(RenderTest, FailedAllocateThroughPoolBytesLeavesUnitsSilent) {
    // A pool of zero bytes makes every allocation fail, while the patch itself is still valid.
    const char* patch = R"({"blockSize": 4, "blocks": 2, "poolBytes": 0,
      "buffers": [{"frames": 8}],
      "units": [
        {"name": "n", "type": "noise"},
        {"name": "f", "type": "fft", "inputs": ["n"], "params": {"size": 8}},
        {"name": "d", "type": "demand", "inputs": ["n", 0, "s"]},
        {"name": "s", "type": "sequence", "params": {"values": [3]}},
        {"name": "p", "type": "Probe", "inputs": [2]}
      ], "record": ["f", "d", "p"]})";
    Result r;
    auto rows = csv(patch, {"--plugins", kProbeDir}, &r);
    // One block of four samples twice gives 8 data rows plus the header.
    ASSERT_EQ(rows.size(), 9u);
    for (size_t i = 1; i < rows.size(); ++i)
        EXPECT_EQ(rows[i], (std::vector<std::string>{"-1", "0", "0"})) << i;
    // Each unit whose allocation failed prints one line to stdout.
    EXPECT_EQ(r.out, "fft: not enough memory for size 8\nprobe: allocate failed\n");
}

TEST_F(RenderTest, SignalPlaysAChannelOfASoundFile) {
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 2;
    // A float WAV of two channels, whose three frames are written interleaved below.
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(file("in.wav").c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    const float frames[] = {0.1f, -0.1f, 0.2f, -0.2f, 0.3f, -0.3f};
    sf_writef_float(f, frames, 3);
    sf_close(f);
    // The path is relative to the patch, not to the working directory.
    auto rows = csv(R"({"blockSize": 4, "buffers": [{"file": "in.wav"}], "units": [
        {"type": "signal", "params": {"file": "in.wav", "channel": 1}}]})");
    // Channel 1 is the second channel, so -0.1, -0.2, -0.3, then 0 once the file's three frames
    // run out in the four-sample block.
    EXPECT_EQ(column(rows, 0), (std::vector<float>{-0.1f, -0.2f, -0.3f, 0}));
    // No output is requested; the bad channel must still fail during the patch check.
    Result r = run({writePatch(R"({"units": [{"type": "signal", "params": {"file": "in.wav", "channel": 2}}]})")});
    EXPECT_EQ(r.code, 2);
    // With two channels the valid channels run from 0 to 1.
    EXPECT_EQ(r.err.rfind("units[0].params.channel: must be a whole number from 0 to 1", 0), 0u) << r.err;
}

TEST_F(RenderTest, ProfileReportsEveryUnitOnStderr) {
    plugin("power");
    Result r;
    // Ten blocks; tone and meter run every block, while seq is expected to be counted but never
    // run.
    csv(R"({"blocks": 10, "units": [{"name": "tone", "type": "sine"}, {"name": "meter", "type": "RMS", "inputs": ["tone", 5]},
          {"name": "seq", "type": "sequence", "params": {"values": [1]}}]})",
        {"--profile"}, &r);
    EXPECT_EQ(r.out, "");
    const auto errLines = lines(r.err);
    int found = 0;
    for (const auto& l : errLines) {
        // Each profile line begins with name, type, rate and call count; other stderr lines simply
        // do not match either name.
        std::stringstream ss(l);
        std::string name, type, rate;
        long calls = -1;
        ss >> name >> type >> rate >> calls;
        if (name == "tone" || name == "meter") {
            EXPECT_EQ(calls, 10) << l;
            // A percentage appears on each running unit's line.
            EXPECT_NE(l.find('%'), std::string::npos) << l;
            ++found;
        }
        if (name == "seq") {
            EXPECT_EQ(calls, 0) << l;
        }
    }
    // Both running units must appear, so a missing line fails rather than passing by default.
    EXPECT_EQ(found, 2) << r.err;
}

TEST_F(RenderTest, EveryExamplePatchRenders) {
    int count = 0;
    // Renders every .json file in the examples directory; other files there are skipped.
    for (auto& e : fs::directory_iterator(UGEN_SOURCE_DIR "/examples")) {
        if (e.path().extension() != ".json") continue;
        ++count;
        Result r = run({e.path().string(), "-o", file("example.csv")});
        EXPECT_EQ(r.code, 0) << e.path() << "\n" << r.err;
    }
    // Stops the test passing when no example was found.
    EXPECT_GT(count, 0);
}

// ---- fft through the host library ---------------------------------------------------

namespace {

// Reference frame: unnormalised DFT of the windowed newest samples, laid out
// as DC, Nyquist, then re/im of bins 1 .. N/2-1.
std::vector<double> referenceFrame(const std::vector<float>& newest, bool hann) {
    // A direct O(n²) DFT in double precision, with the Hann window 0.5 - 0.5 cos(2πj/n) or none.
    // For real input the DC and Nyquist bins have no imaginary part, so n values hold them: for n
    // = 8, out is X0, X4, Re X1, Im X1, Re X2, Im X2, Re X3, Im X3.
    const size_t n = newest.size();
    std::vector<double> out(n);
    // k runs up to n/2 inclusive so the Nyquist bin is computed.
    for (size_t k = 0; k <= n / 2; ++k) {
        std::complex<double> sum = 0;
        for (size_t j = 0; j < n; ++j) {
            const double w = hann ? 0.5 - 0.5 * std::cos(2 * M_PI * double(j) / double(n)) : 1.0;
            sum += double(newest[j]) * w * std::polar(1.0, -2 * M_PI * double(k * j) / double(n));
        }
        if (k == 0)
            out[0] = sum.real();
        else if (k == n / 2)
            out[1] = sum.real();
        else {
            out[2 * k] = sum.real();
            out[2 * k + 1] = sum.imag();
        }
    }
    return out;
}

}  // namespace

TEST(HostFft, WritesWindowedFramesEveryHopAndReportsTheBuffer) {
    // Block size, FFT size, hop as a fraction of the size, window name, and the expected output
    // after each of six blocks (-1 when no frame was written).
    struct Case {
        int block, size;
        double hop;
        const char* window;
        std::vector<float> outputs;  // per block
    };
    // Hop 0.5 × 8 = 4 samples, one block, so every block writes a frame. Hop 1.0 × 8 = 8 samples,
    // four 2-sample blocks, so only block 3 of 0..5 writes one. Hop 0.25 × 4 = 1 sample within an
    // 8-sample block still gives one frame per block.
    const std::vector<Case> cases = {
        {4, 8, 0.5, "hann", {1, 1, 1, 1, 1, 1}},       // every 4 samples = every block, zeros filling the first
        {2, 8, 1.0, "rect", {-1, -1, -1, 1, -1, -1}},  // every 8 samples = every 4th block
        {8, 4, 0.25, "hann", {1, 1, 1, 1, 1, 1}},      // hop < block: one frame per block
    };
    for (const auto& c : cases) {
        std::vector<double> x;
        // Six blocks of input: sin(0.7 i) + 0.25 (i mod 3).
        for (int i = 0; i < 6 * c.block; ++i) x.push_back(std::sin(i * 0.7) + 0.25 * (i % 3));
        host::Engine e({.blockSize = c.block});
        // A 3-frame buffer 0 next to the target, so a write to the wrong buffer would show as a
        // changed coord at the end.
        e.addBuffer({1, 3, {}, 0, false});  // buffer 0 is not the target
        e.addBuffer({1, c.size, {}, 0, false});
        int s = e.add("signal", Rate::Audio, {}, 1, signalData(x));
        int f = e.add("fft", Rate::Control, {from(s)}, 1,
                      {{"buffer", 1.0}, {"size", double(c.size)}, {"hop", c.hop}, {"window", std::string(c.window)}});
        e.construct();
        // Before any block has run, the unit reports -1.
        EXPECT_EQ(e.output(f)[0], -1.0f);
        std::vector<float> seen;
        for (int b = 0; b < 6; ++b) {
            e.runBlock();
            const float o = e.output(f)[0];
            seen.push_back(o);
            // Only blocks that wrote a frame have a buffer to check.
            if (o < 0) continue;
            const SampleBuffer& buf = e.buffer(1);
            // The target buffer's coord is 1 once a frame has been written.
            EXPECT_EQ(buf.coord, 1);
            // The newest N samples at the end of this block (zeros before the start).
            std::vector<float> newest;
            // Worked example, block 4, size 8, b = 0: end is 4, so i runs from -4 to 3 and the
            // first four values are zeros.
            const int end = (b + 1) * c.block;
            for (int i = end - c.size; i < end; ++i) newest.push_back(i >= 0 ? static_cast<float>(x[i]) : 0.0f);
            auto want = referenceFrame(newest, std::string(c.window) == "hann");
            // Float output against the double reference, so a small tolerance is allowed.
            for (int k = 0; k < c.size; ++k) EXPECT_NEAR(buf.data[k], want[k], 1e-5) << c.size << " block " << b << " k " << k;
        }
        EXPECT_EQ(seen, c.outputs) << c.block << "/" << c.size << "/" << c.hop;
        // The other buffer's coord was never changed.
        EXPECT_EQ(e.buffer(0).coord, 0);
    }
}

TEST(HostFft, BadParamsLeaveItReportingNoFrame) {
    // Wrong buffer size, missing buffer, odd size, zero hop: -1 for ever, one message each.
    const std::vector<host::Params> cases = {
        {{"buffer", 0.0}, {"size", 16.0}},
        {{"buffer", 5.0}, {"size", 8.0}},
        {{"buffer", 0.0}, {"size", 7.0}},
        {{"buffer", 0.0}, {"size", 8.0}, {"hop", 0.0}},
        {{"buffer", 0.0}, {"size", 8.0}, {"hop", NAN}},
    };
    for (const auto& p : cases) {
        host::Engine e({.blockSize = 4});
        e.addBuffer({1, 8, {}, 0, false});
        int s = e.add("sine", Rate::Audio, {});
        int f = e.add("fft", Rate::Control, {from(s)}, 1, p);
        ::testing::internal::CaptureStdout();
        auto out = e.render(f, 4);
        const std::string printed = ::testing::internal::GetCapturedStdout();
        // Each rendered value is -1, so no frame was written in any block.
        for (float v : out) EXPECT_EQ(v, -1.0f);
        // Printed text must begin with the unit's name.
        EXPECT_EQ(printed.rfind("fft: ", 0), 0u) << printed;
        e.destroy();
        // After destroy nothing is left allocated from the pool, even though construction failed.
        EXPECT_EQ(e.pool().liveBlocks(), 0u);
    }
}
