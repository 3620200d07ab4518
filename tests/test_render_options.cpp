// The renderer's options for people who work with sound files: length in
// seconds, sound files at other rates, inputs and values from the command
// line, the patch on standard input.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "tests/render_support.h"

namespace {

namespace fs = std::filesystem;
using render_support::Result;

// Scratch directory under the system temp directory, named by process id so separate test
// processes get separate paths. It is created on construction and removed with its contents on
// destruction, so each test's Dir starts empty even though every Dir in one process uses the same
// path.
struct Dir {
    fs::path dir = fs::temp_directory_path() / ("ugen-options-" + std::to_string(::getpid()));
    Dir() { fs::create_directories(dir); }
    ~Dir() { fs::remove_all(dir); }
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before any later run reads it.
    void write(const std::string& name, const std::string& text) const { std::ofstream(dir / name) << text; }
    // Runs the renderer with its working directory set to the scratch directory, so relative
    // patch, input and output names resolve there.
    Result run(const std::vector<std::string>& args) const { return render_support::renderIn(dir, args); }
    // One column of a CSV the renderer wrote, as numbers.
    // Renders `patch` with `extra` options into out.csv; its first column.
    std::vector<double> render(const std::string& patch, const std::vector<std::string>& extra) const {
        // The patch comes first and out.csv is always the output, so every call overwrites the
        // previous out.csv. The extra options are appended after it.
        std::vector<std::string> args{patch, "-o", "out.csv"};
        args.insert(args.end(), extra.begin(), extra.end());
        const Result r = run(args);
        // EXPECT rather than ASSERT because the helper returns a value. On failure it reports the
        // patch and stderr, then returns an empty vector so the caller's size check fails instead
        // of reading a stale out.csv.
        EXPECT_EQ(r.code, 0) << patch << " " << r.err;
        return r.code == 0 ? column("out.csv") : std::vector<double>{};
    }
    // Reads a CSV from the scratch directory and returns column `c` of every data row. For each
    // row it reads c+1 comma-separated cells and keeps the last one. For example, with c = 1 the
    // row "0.5,0.25,1" gives 0.25. std::stod throws on a cell that is not a number.
    std::vector<double> column(const std::string& csv, size_t c = 0) const {
        std::istringstream in(render_support::slurp(dir / csv));
        std::string line;
        // The first line is the header row and is discarded.
        std::getline(in, line);
        std::vector<double> v;
        while (std::getline(in, line)) {
            std::istringstream cells(line);
            std::string cell;
            for (size_t i = 0; i <= c; ++i) std::getline(cells, cell, ',');
            v.push_back(std::stod(cell));
        }
        return v;
    }
};

// Indices of samples exactly equal to 1, which are the impulse positions. An exact comparison
// works because an impulse writes exactly 1.
std::vector<size_t> onesAt(const std::vector<double>& v) {
    std::vector<size_t> at;
    for (size_t i = 0; i < v.size(); ++i)
        if (v[i] == 1) at.push_back(i);
    return at;
}

// Upward zero crossings per second.
double frequencyOf(const std::vector<double>& v, double rate) {
    // A crossing counts when the previous sample is negative and the current one is zero or above.
    int crossings = 0;
    for (size_t i = 1; i < v.size(); ++i) crossings += v[i - 1] < 0 && v[i] >= 0;
    // Crossings divided by the length in seconds, v.size() / rate. For example, 176 crossings in
    // 19200 samples at 48000 Hz (0.4 s) give 440 Hz.
    return crossings * rate / static_cast<double>(v.size());
}

}  // namespace

// A patch in seconds keeps its length and timing under rate and block-size
// overrides; --duration and --blocks replace the patch's own length.
TEST(RenderOptions, LengthAndImpulseTimesInSeconds) {
    // The expected rows imply a default rate of 48000 Hz and a default block of 64 samples. With
    // those, 0.01 s is 480 samples, rounded up to 8 blocks, which is 512 rows.
    Dir d;
    // Impulses every 1 ms, starting at 0.5 ms. At 48000 Hz they fall on samples 24, 72 and 120; at
    // 96000 Hz on 48, 144 and 240. The times stay put whatever the block size.
    d.write("clk.json", R"({"duration": 0.01, "units": [{"name": "clk", "type": "impulse",
        "params": {"periodSeconds": 0.001, "offsetSeconds": 0.0005}}]})");
    // A patch measured in blocks: 3 blocks of 64 samples give 192 rows. A --duration of 0 gives no
    // rows, and 0.0021 s gives 100.8 samples, rounded up to 2 blocks.
    d.write("blocks.json", R"({"blocks": 3, "units": [{"type": "sine"}]})");
    // Each case gives the patch, the extra options, the expected row count and the first impulse
    // indices. For example, --block-size 100 turns 480 samples into 5 blocks, which is 500 rows.
    const struct {
        std::string patch;
        std::vector<std::string> args;
        size_t rows;
        std::vector<size_t> firstOnes;  // first three impulses, when checked
    } cases[] = {
        {"clk.json", {}, 512, {24, 72, 120}},                                   // ceil(480 / 64) blocks
        {"clk.json", {"--sample-rate", "96000", "--block-size", "1"}, 960, {48, 144, 240}},
        {"clk.json", {"--block-size", "100"}, 500, {24, 72, 120}},
        {"clk.json", {"--duration", "0.002"}, 128, {24, 72}},
        {"clk.json", {"--blocks", "2"}, 128, {24, 72}},
        {"blocks.json", {}, 192, {}},
        {"blocks.json", {"--duration", "0"}, 0, {}},
        {"blocks.json", {"--duration", "0.0021"}, 128, {}},  // 100.8 samples: two blocks
    };
    for (const auto& c : cases) {
        const auto v = d.render(c.patch, c.args);
        // The failure message names the patch and only the first extra option.
        EXPECT_EQ(v.size(), c.rows) << c.patch << " " << (c.args.empty() ? "" : c.args[0]);
        if (!c.firstOnes.empty()) {
            auto ones = onesAt(v);
            // Cuts the found impulses to the expected count so later impulses are ignored. If
            // fewer were found, the vectors differ in length and the check fails.
            ones.resize(std::min(ones.size(), c.firstOnes.size()));
            EXPECT_EQ(ones, c.firstOnes) << c.patch << " " << (c.args.empty() ? "" : c.args[0]);
        }
    }
}

// A signal's values held for holdSeconds keep their times under rate and
// block-size overrides (rounded to whole samples, or blocks at control rate).
TEST(RenderOptions, SignalValuesHeldInSeconds) {
    // The same held sequence 0, 1, 2, 3 at 5 ms per value, written once as an audio-rate signal
    // and once as a control-rate signal.
    Dir d;
    // At audio rate, 5 ms at 48000 Hz is 240 samples, so value 2 starts at sample 480. At control
    // rate with 64-sample blocks, 240 samples is 3.75 blocks, held as 4, so value 2 starts at
    // block 8, which is sample 512.
    for (const char* rate : {"audio", "control"})
        d.write(std::string(rate) + ".json", std::string(R"({"duration": 0.02, "units": [{"type": "signal", "rate": ")") +
                                                 rate + R"(", "params": {"data": [0, 1, 2, 3], "holdSeconds": 0.005}}]})");
    // With --block-size 16, 240 samples is exactly 15 blocks, so value 2 starts at block 30,
    // sample 480. At 96000 Hz, 480 samples is 7.5 blocks of 64, held as 8, so value 2 starts at
    // block 16, sample 1024.
    const struct {
        std::string patch;
        std::vector<std::string> args;
        size_t firstTwo;  // the sample where the third value starts
    } cases[] = {
        {"audio.json", {}, 480},
        {"audio.json", {"--sample-rate", "96000", "--block-size", "1"}, 960},
        {"control.json", {}, 512},                        // 3.75 blocks held 4: block 8
        {"control.json", {"--block-size", "16"}, 480},    // 15 blocks: block 30
        {"control.json", {"--sample-rate", "96000"}, 1024},  // 7.5 blocks held 8: block 16
    };
    for (const auto& c : cases) {
        const auto v = d.render(c.patch, c.args);
        // If 2.0 never appears, find returns the end iterator and `at` equals v.size(), which
        // fails the comparison.
        const size_t at = static_cast<size_t>(std::find(v.begin(), v.end(), 2.0) - v.begin());
        EXPECT_EQ(at, c.firstTwo) << c.patch << " " << (c.args.empty() ? "" : c.args[0]);
    }
}

// Bad values end in exit 2 with the option or field named, and no output.
TEST(RenderOptions, BadValuesNameTheOptionOrField) {
    // Every case in this test must exit with code 2, print the quoted text somewhere in stderr,
    // and leave no output file.
    Dir d;
    // Renders a readable sound file, tone.wav, that the -i cases can point at.
    d.write("tone.json", R"({"sampleRate": 8000, "blocks": 2, "units": [{"name": "osc", "type": "sine"}]})");
    // The targets for -i and --set: a signal "src", an impulse "clk", and an RMS "m" whose two
    // inputs are the unit src and the constant 10. That is why one message says "m has 2 inputs".
    d.write("p.json", R"({"blocks": 2, "units": [
        {"name": "src", "type": "signal", "params": {"data": [1, 2]}},
        {"name": "clk", "type": "impulse", "params": {"period": 10}},
        {"name": "m", "type": "RMS", "inputs": ["src", 10]}]})");
    // Patches that break a field rule on their own: both blocks and duration, a negative duration,
    // and both period and periodSeconds.
    d.write("both.json", R"({"blocks": 2, "duration": 1, "units": [{"type": "sine"}]})");
    d.write("neg.json", R"({"duration": -1, "units": [{"type": "sine"}]})");
    d.write("twice.json", R"({"units": [{"type": "impulse", "params": {"period": 4, "periodSeconds": 1}}]})");
    // ASSERT so that a missing tone.wav stops the test, rather than making the -i cases fail for
    // another reason.
    ASSERT_EQ(d.run({"tone.json", "-o", "tone.wav"}).code, 0);
    const struct {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {{"p.json", "--duration", "-1"}, "--duration: must be a number of seconds"},
        {{"p.json", "--duration", "nan"}, "--duration"},
        {{"p.json", "--duration", "soon"}, "--duration"},
        {{"p.json", "--duration", "1", "--blocks", "2"}, "--duration: give either --blocks or --duration"},
        {{"both.json"}, "duration: give either blocks or duration"},
        {{"neg.json"}, "duration: must be a number of seconds"},
        {{"twice.json"}, "units[0].params.periodSeconds: give either period or periodSeconds"},
        {{"p.json", "-i", "nosuch=tone.wav"}, "-i nosuch=tone.wav: no unit named \"nosuch\""},
        {{"p.json", "-i", "clk=tone.wav"}, "-i clk=tone.wav: \"clk\" is a impulse unit"},
        {{"p.json", "-i", "src"}, "-i src: expected NAME=FILE"},
        {{"p.json", "-i", "src=missing.wav"}, "units[0].params.file: cannot read sound file"},
        {{"p.json", "--set", "clk.bogus=1"}, "--set clk.bogus=1: impulse has no param \"bogus\""},
        {{"p.json", "--set", "clk.period=soon"}, "units[1].params.period: expected a number"},
        {{"p.json", "--set", "m.7=3"}, "--set m.7=3: m has 2 inputs, no input 7"},
        {{"p.json", "--set", "m.1=loud"}, "--set m.1=loud: a constant input takes a number"},
        {{"p.json", "--set", "m.nosuch=1"}, "--set m.nosuch=1: m (RMS) has no input named \"nosuch\""},
        {{"p.json", "--set", "m=1"}, "--set m=1: expected NAME.PARAM=VALUE"},
        {{"p.json", "--set", "zz.freq=1"}, "--set zz.freq=1: no unit named \"zz\""},
        {{"p.json", "--set", "src.hold=0"}, "units[0].params.hold: must be 1 or more"},
        {{"p.json", "--set", "src.holdSeconds=-1"}, "units[0].params.holdSeconds: must be a positive number of seconds"},
        {{"p.json", "--set", "src.holdSeconds=1", "--set", "src.hold=2"}, "give either hold or holdSeconds"},
        {{"p.json", "--plot-range", "0.001"}, "--plot-range 0.001: expected T0:T1"},
        {{"p.json", "--plot-range", "soon:1"}, "--plot-range soon:1: \"soon\" is not a number of seconds"},
        {{"p.json", "--plot-range", "nan:"}, "--plot-range nan:: \"nan\" is not a number"},
        {{"p.json", "--plot-range", ":0x1"}, "--plot-range :0x1: \"0x1\" is not a number"},
        {{"p.json", "--plot-range", "-0.001:"}, "--plot-range -0.001:: times are seconds from the start"},
        {{"p.json", "--plot-range", "0.002:0.001"}, "--plot-range 0.002:0.001: the end (0.001) must come after"},
        {{"p.json", "--plot-range", "0.001:0.001"}, "--plot-range 0.001:0.001: the end"},
        {{"p.json", "--plot-range", "0.003:"}, "--plot-range 0.003:: starts at 0.003 s, after the run's end"},
        {{"p.json", "--plot-style", "heat"}, "--plot-style: heat not in"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-o", "bad.csv"});
        const Result r = d.run(args);
        EXPECT_EQ(r.code, 2) << c.says;
        // A substring match, so some cases check only the option name or the start of the message.
        EXPECT_NE(r.err.find(c.says), std::string::npos) << "expected \"" << c.says << "\" in: " << r.err;
        EXPECT_FALSE(fs::exists(d.dir / "bad.csv")) << c.says;
    }
}

// A 44.1 kHz file in a 48 kHz patch keeps its pitch (resampled, with a note);
// "resample": false keeps the raw samples with a warning; at the patch's own
// rate the samples pass through bit for bit. Buffers are never resampled.
TEST(RenderOptions, SoundFilesAtAnotherRateAreResampled) {
    Dir d;
    // A 441 Hz tone written at 44100 Hz, while play.json runs at the default 48000 Hz.
    d.write("tone.json", R"({"sampleRate": 44100, "duration": 0.5, "units": [
        {"type": "sine", "params": {"freq": 441, "amp": 0.5}}]})");
    // Noise at the default rate, so it needs no resampling. The seed fixes its samples.
    d.write("noise.json", R"({"duration": 0.1, "units": [{"type": "noise", "params": {"seed": 7}}]})");
    ASSERT_EQ(d.run({"tone.json", "-o", "tone.wav"}).code, 0);
    // A single render writes both files, so noise.wav and noise.csv hold the same samples.
    ASSERT_EQ(d.run({"noise.json", "-o", "noise.wav", "-o", "noise.csv"}).code, 0);
    // The signal's data [0] is replaced by whatever file -i gives.
    d.write("play.json", R"({"duration": 0.4, "units": [{"name": "src", "type": "signal", "params": {"data": [0]}}]})");

    Result r = d.run({"play.json", "-i", "src=tone.wav", "-o", "played.csv"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("is at 44100 Hz, the patch at 48000 Hz: resampled to 48000 Hz"), std::string::npos) << r.err;
    // Resampled, the tone keeps its pitch within 5 Hz.
    EXPECT_NEAR(frequencyOf(d.column("played.csv"), 48000), 441, 5);

    // Without resampling, the raw 44100 Hz samples play at 48000 Hz. The pitch rises to 441 ×
    // 48000 / 44100 = 480 Hz, as checked below.
    r = d.run({"play.json", "-i", "src=tone.wav", "--set", "src.resample=false", "-o", "raw.csv"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("warning: units[0].params.file"), std::string::npos) << r.err;
    EXPECT_NEAR(frequencyOf(d.column("raw.csv"), 48000), 480, 5);

    // The run lasts the file's 0.1 s, so the parsed columns must be equal value for value.
    r = d.run({"play.json", "-i", "src=noise.wav", "--duration", "0.1", "-o", "same.csv"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err.find("resampled"), std::string::npos) << r.err;
    EXPECT_TRUE(d.column("same.csv") == d.column("noise.csv")) << "samples changed on the way";

    // tone.wav loaded as a buffer at 44100 Hz into a 48000 Hz patch must not produce a resampling
    // note.
    d.write("buf.json", R"({"buffers": [{"file": "tone.wav"}], "units": [{"type": "sine"}]})");
    r = d.run({"buf.json"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err.find("resampled"), std::string::npos) << r.err;
}

// One patch analyses many files from a loop; the patch may come on
// standard input; a signal file longer than the run is named in a warning.
TEST(RenderOptions, InputsAndValuesFromTheCommandLine) {
    Dir d;
    // Two 8000 Hz sines with amplitudes 0.25 and 0.5, so the second's RMS should be twice the
    // first's.
    d.write("a.json", R"({"sampleRate": 8000, "duration": 0.1, "units": [{"type": "sine", "params": {"amp": 0.25}}]})");
    d.write("b.json", R"({"sampleRate": 8000, "duration": 0.1, "units": [{"type": "sine", "params": {"amp": 0.5}}]})");
    ASSERT_EQ(d.run({"a.json", "-o", "a.wav"}).code, 0);
    ASSERT_EQ(d.run({"b.json", "-o", "b.wav"}).code, 0);
    // A placeholder file name and an RMS with named inputs. No length is given, so the run
    // defaults to a single block; only m is recorded.
    d.write("meter.json", R"({"sampleRate": 8000, "units": [
        {"name": "src", "type": "signal", "params": {"file": "none.wav"}},
        {"name": "m", "type": "RMS", "inputs": {"in": "src", "freq": 1000}}], "record": ["m"]})");
    std::vector<double> last;
    // The same patch analyses each file in turn. --set replaces the freq input of 1000 with 5, and
    // --duration sets the length.
    for (const char* f : {"a", "b"}) {
        const Result r = d.run({"meter.json", "-i", std::string("src=") + f + ".wav", "--set", "m.freq=5",
                                "--duration", "0.1", "-o", std::string(f) + ".csv"});
        ASSERT_EQ(r.code, 0) << r.err;
        last.push_back(d.column(std::string(f) + ".csv").back());
    }
    // RMS scales linearly with amplitude: 0.5 / 0.25 = 2, so the last values differ by that
    // factor.
    EXPECT_NEAR(last[1], 2 * last[0], 1e-3);

    // The default single block cuts the file short: a warning names it.
    Result r = d.run({"meter.json", "-i", "src=a.wav", "-o", "short.csv"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("\"src\" plays"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("the run is 1 block"), std::string::npos) << r.err;

    // The same patch through standard input; relative files from the working directory.
    const std::string cmd = "cd '" + d.dir.string() + "' && '" + render_support::kRenderer +
                            "' - -i src=b.wav --set m.1=5 --duration 0.1 -o stdin.csv < meter.json 2>/dev/null";
    // std::system returns 0 only if the shell command exits with status 0. The renderer's stderr
    // is discarded.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(render_support::slurp(d.dir / "stdin.csv"), render_support::slurp(d.dir / "b.csv"));
}

// Sound files by extension and --bits, the extensible WAV header where the
// format calls for it, the outputs each file takes, and what a format could
// not hold reported per output.
TEST(RenderOptions, SoundFileFormatsSelectionsAndClipCounts) {
    Dir d;
    // tom's amplitude of 1.5 exceeds full scale, so integer and Vorbis outputs report clipping.
    // ctl carries a NaN and an infinity. Three recorded outputs give three channels.
    d.write("d.json", R"({"duration": 0.05, "units": [
        {"name": "tom", "type": "sine", "params": {"freq": 100, "amp": 1.5}},
        {"name": "perc", "type": "noise", "params": {"amp": 0.3}},
        {"name": "ctl", "type": "signal", "params": {"data": ["nan", "inf", 0.1]}}],
      "record": ["tom", "perc", "ctl"]})");
    // `out` may carry @names to select outputs. `major` and `subtype` are the expected libsndfile
    // container and encoding; `says` lists substrings expected in stderr.
    const struct {
        std::string out;
        std::vector<std::string> args;
        int major, subtype, channels;
        std::vector<std::string> says;
    } cases[] = {
        {"a.wav", {}, SF_FORMAT_WAV, SF_FORMAT_FLOAT, 3, {"a.wav: 1 NaN value in ctl written as NaN"}},
        {"b.wav@perc,tom", {"--bits", "16"}, SF_FORMAT_WAV, SF_FORMAT_PCM_16, 2, {"b.wav: clipped 1290 samples in tom"}},
        {"c.wav", {"--bits", "24"}, SF_FORMAT_WAVEX, SF_FORMAT_PCM_24, 3,
         {"c.wav: 1 infinite value in ctl written as full scale", "c.wav: 1 NaN value in ctl written as 0"}},
        {"d.flac", {}, SF_FORMAT_FLAC, SF_FORMAT_PCM_24, 3, {"d.flac: clipped"}},
        {"e.aiff@perc", {}, SF_FORMAT_AIFF, SF_FORMAT_PCM_24, 1, {}},
        {"f.ogg@tom", {}, SF_FORMAT_OGG, SF_FORMAT_VORBIS, 1, {"f.ogg: clipped 1290 samples in tom"}},
        {"g.w64@ctl:0", {"--bits", "32"}, SF_FORMAT_W64, SF_FORMAT_PCM_32, 1, {}},
        {"h.caf", {"--bits", "float"}, SF_FORMAT_CAF, SF_FORMAT_FLOAT, 3, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"d.json", "-o", c.out};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result r = d.run(args);
        ASSERT_EQ(r.code, 0) << c.out << " " << r.err;
        for (const auto& s : c.says) EXPECT_NE(r.err.find(s), std::string::npos) << c.out << " " << r.err;
        // Drops the @selection. With no '@', find returns npos and substr keeps the whole name.
        const std::string file = c.out.substr(0, c.out.find('@'));
        // Zero-initialised because libsndfile reads the format from the file when format is 0 in
        // read mode.
        SF_INFO info{};
        SNDFILE* f = sf_open((d.dir / file).c_str(), SFM_READ, &info);
        ASSERT_NE(f, nullptr) << file;
        // The type mask gives the container, e.g. WAV or WAVEX; the sub mask gives the encoding,
        // e.g. PCM_24.
        EXPECT_EQ(info.format & SF_FORMAT_TYPEMASK, c.major) << file;
        EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, c.subtype) << file;
        EXPECT_EQ(info.channels, c.channels) << file;
        // None of the patches sets a rate, so every file must carry the default 48000 Hz.
        EXPECT_EQ(info.samplerate, 48000) << file;
        sf_close(f);
    }
    // The selection's order is the file's channel order: b.wav holds perc, then tom.
    ASSERT_EQ(d.run({"d.json", "-o", "sel.csv@perc,tom", "-o", "all.csv"}).code, 0);
    // Column 0 of sel.csv is perc, which is column 1 of all.csv.
    EXPECT_TRUE(d.column("sel.csv", 0) == d.column("all.csv", 1));
    EXPECT_TRUE(d.column("sel.csv", 1) == d.column("all.csv", 0));
    // Dither is the same on every render; --no-dither gives plain rounding.
    ASSERT_EQ(d.run({"d.json", "-o", "r1.wav", "--bits", "16"}).code, 0);
    ASSERT_EQ(d.run({"d.json", "-o", "r2.wav", "--bits", "16"}).code, 0);
    ASSERT_EQ(d.run({"d.json", "-o", "r3.wav", "--bits", "16", "--no-dither"}).code, 0);
    EXPECT_EQ(render_support::slurp(d.dir / "r1.wav"), render_support::slurp(d.dir / "r2.wav"));
    EXPECT_NE(render_support::slurp(d.dir / "r1.wav"), render_support::slurp(d.dir / "r3.wav"));
    // Refusals name the option.
    const struct {
        std::vector<std::string> args;
        std::string says;
    } bad[] = {
        {{"-o", "x.flac", "--bits", "32"}, "-o x.flac: cannot create: FLAC takes --bits 16, 24"},
        {{"-o", "x.wav", "--bits", "12"}, "--bits"},
        {{"-o", "x.wav@nosuch"}, "-o x.wav@nosuch: \"nosuch\" is not a recorded output (recorded: tom, perc, ctl)"},
        {{"-o", "x.mp9"}, "-o x.mp9: unknown format"},
    };
    // Each refusal exits with 2 and names the option.
    for (const auto& c : bad) {
        std::vector<std::string> args{"d.json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result r = d.run(args);
        EXPECT_EQ(r.code, 2) << c.says;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        // The refusals with .flac and .wav names must leave no such file behind.
        EXPECT_FALSE(fs::exists(d.dir / "x.flac") || fs::exists(d.dir / "x.wav")) << c.says;
    }
}

// The files open in a common sound tool without a word about their headers
// (float WAV files used to draw "header missing extended part of fmt
// chunk"), and hold what the CSV holds.
TEST(RenderOptions, SoundFilesOpenInACommonToolWithoutWarnings) {
    // `command -v` fails when sox is not on the PATH, and the test is then skipped.
    if (std::system("command -v sox >/dev/null 2>&1") != 0) GTEST_SKIP() << "sox is not installed (scripts/setup.sh installs it)";
    Dir d;
    // All amplitudes are within full scale, so no clipping messages are expected.
    d.write("d.json", R"({"duration": 0.05, "units": [
        {"name": "tom", "type": "sine", "params": {"freq": 100, "amp": 0.5}},
        {"name": "perc", "type": "noise", "params": {"amp": 0.3}},
        {"name": "low", "type": "sine", "params": {"freq": 50, "amp": 0.25}}],
      "record": ["tom", "perc", "low"]})");
    // The cases cover float WAV with 1, 2 and 3 channels, 16-, 24- and 32-bit WAV, and FLAC.
    const struct {
        std::string out;
        std::vector<std::string> args;
    } cases[] = {
        {"f1.wav@tom", {}}, {"f2.wav@tom,perc", {}}, {"f3.wav", {}}, {"i16.wav@tom,perc", {"--bits", "16"}},
        {"i16x.wav", {"--bits", "16"}}, {"i24.wav", {"--bits", "24"}}, {"i32.wav@tom", {"--bits", "32"}},
        {"c16.flac", {"--bits", "16"}}, {"c24.flac@perc", {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"d.json", "-o", c.out};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ASSERT_EQ(d.run(args).code, 0) << c.out;
        const std::string file = c.out.substr(0, c.out.find('@'));
        // sox decodes the file to the null output, writing its stderr over sox.txt. soxi then
        // appends its own stderr. Both must succeed, and sox.txt must stay empty.
        const std::string cmd = "cd '" + d.dir.string() + "' && sox " + file + " -n 2>sox.txt && soxi " + file +
                                " >/dev/null 2>>sox.txt";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << file;
        EXPECT_EQ(render_support::slurp(d.dir / "sox.txt"), "") << file;
    }
    // The float file's samples are the CSV's, read back by the sound library.
    ASSERT_EQ(d.run({"d.json", "-o", "all.csv"}).code, 0);
    SF_INFO info{};
    // f3.wav came from the loop above: a float WAV holding all three outputs.
    SNDFILE* f = sf_open((d.dir / "f3.wav").c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    // libsndfile returns interleaved frames, so the buffer needs frames × channels floats.
    std::vector<float> frames(static_cast<size_t>(info.frames * info.channels));
    EXPECT_EQ(sf_readf_float(f, frames.data(), info.frames), info.frames);
    sf_close(f);
    // Channel c of frame i sits at index i × 3 + c. It must equal the CSV value converted to float
    // exactly.
    for (int c = 0; c < 3; ++c) {
        const auto csv = d.column("all.csv", static_cast<size_t>(c));
        ASSERT_EQ(csv.size(), static_cast<size_t>(info.frames));
        for (size_t i = 0; i < csv.size(); ++i)
            ASSERT_EQ(frames[i * 3 + static_cast<size_t>(c)], static_cast<float>(csv[i])) << c << " " << i;
    }
}

// --version, -q (warnings and errors only) and -v (plug-ins, graph, timings).
TEST(RenderOptions, TheUsualSwitches) {
    Dir d;
    d.write("ok.json", R"({"units": [{"type": "sine"}]})");
    // --version needs no patch. Its report must start with the program name and mention
    // libsndfile.
    Result r = d.run({"--version"});
    EXPECT_EQ(r.code, 0);
    // rfind with position 0 returns 0 only when the text starts with the prefix.
    EXPECT_EQ(r.out.rfind("ugen-render ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("libsndfile"), std::string::npos) << r.out;

    // Under -q a successful run prints nothing on stderr.
    r = d.run({"ok.json", "-q", "-o", "q.csv"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    // Errors still print under -q; the run exits with 2 before producing any output.
    r = d.run({"ok.json", "-q", "--set", "nosuch.freq=1"});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("--set nosuch.freq=1"), std::string::npos) << r.err;

    r = d.run({"ok.json", "-v"});
    EXPECT_EQ(r.code, 0);
    for (const char* s : {"plug-ins from ", "graph: 1 units", "MiB", "timings: ", "rendered 1 blocks"})
        EXPECT_NE(r.err.find(s), std::string::npos) << s << " in " << r.err;
    // -q and -v together are refused with exit code 2.
    EXPECT_EQ(d.run({"ok.json", "-q", "-v"}).code, 2);
}

// An SVG picture when the name ends in .svg, complete and naming its panels.
TEST(RenderOptions, PictureAsSvg) {
    Dir d;
    d.write("two.json", R"({"duration": 0.05, "units": [{"name": "a", "type": "sine", "params": {"freq": 100}},
        {"name": "b", "type": "noise", "params": {"amp": 0.01}}], "record": ["a", "b"]})");
    // The .svg extension chooses the SVG format.
    const Result r = d.run({"two.json", "--plot", "two.svg"});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string svg = render_support::slurp(d.dir / "two.svg");
    // The file must start with an XML declaration and contain the closing svg tag, which shows it
    // was written in full.
    EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
    EXPECT_NE(svg.find("</svg>"), std::string::npos);
}

// The picture's height is 200 pixels and 220 per panel, which shows how the
// outputs were drawn: a unit with many outputs as one heat-map panel (auto
// above 8, heatmap from 2), or a panel per output (lines). --plot-range
// draws a window of the run; one past the run's end is cut, with a warning.
TEST(RenderOptions, PictureStylesAndTimeWindow) {
    Dir d;
    // 0.2 s at 48000 Hz is 9600 samples. The patch has no "record" field; each case inserts one.
    d.write("chroma.json", R"({"duration": 0.2, "buffers": [{"channels": 1, "frames": 1024}], "units": [
        {"name": "tone", "type": "sine", "params": {"freq": 440, "amp": 0.5}},
        {"name": "fft", "type": "fft", "rate": "control", "inputs": ["tone"], "params": {"buffer": 0, "size": 1024}},
        {"name": "chroma", "type": "Chromagram", "rate": "control", "outputs": 12,
         "inputs": ["fft", 1024, 12, 32.703197, 8, 0, 0.9, 2, 1]}]})");
    // Records tone plus the first `classes` chroma outputs. For example, 2 gives "tone",
    // "chroma:0", "chroma:1".
    auto record = [&](int classes) {
        std::string r = "\"tone\"";
        for (int k = 0; k < classes; ++k) r += ", \"chroma:" + std::to_string(k) + "\"";
        return r;
    };
    // Under the default auto style, 12 outputs (above 8) are drawn as one heat map, giving 2
    // panels. The lines style gives 13 panels. With 4 outputs, auto gives 5 panels and forced
    // heatmap gives 2.
    const struct {
        int classes;
        std::vector<std::string> args;
        int panels;
        std::string says;  // in -v's output, when given
    } cases[] = {
        {12, {}, 2, "picture: 0 s to 0.2 s (samples 0 to 9600)"},
        {12, {"--plot-style", "lines"}, 13, ""},
        {4, {}, 5, ""},
        {4, {"--plot-style", "heatmap"}, 2, ""},
        {4, {"--plot-style", "heatmap", "--plot-range", "0.05:0.1"}, 2, "picture: 0.05 s to 0.1 s (samples 2400 to 4800)"},
        {12, {"--plot-range", ":0.5"}, 2, "drawn to the end (0.2 s)"},
        {12, {"--plot-range", "0.15:"}, 2, "picture: 0.15 s to 0.2 s (samples 7200 to 9600)"},
        {1, {"--plot-range", "0.00001:0.00002", "--plot-style", "heatmap"}, 2, "(samples 0 to 1)"},
    };
    for (const auto& c : cases) {
        // Rereads the base patch each time so records don't pile up. The last '}' closes the
        // top-level object, so the record field lands inside it.
        std::string patch = render_support::slurp(d.dir / "chroma.json");
        patch.insert(patch.rfind('}'), ", \"record\": [" + record(c.classes) + "]");
        d.write("p.json", patch);
        std::vector<std::string> args{"p.json", "--plot", "p.png", "-v"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result r = d.run(args);
        ASSERT_EQ(r.code, 0) << r.err;
        // An empty `says` is found at position 0, so that check always passes.
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.says << " in " << r.err;
        const std::string png = render_support::slurp(d.dir / "p.png");
        // A PNG starts with an 8-byte signature, then the IHDR chunk's length and type; the
        // big-endian height occupies bytes 20 to 23.
        ASSERT_GT(png.size(), 24u);
        const auto byte = [&](size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(png[i])); };
        // The expected height is 200 + 220 per panel. For example, 2 panels give 640 pixels.
        EXPECT_EQ(byte(20) << 24 | byte(21) << 16 | byte(22) << 8 | byte(23), 200u + 220u * c.panels)
            << c.classes << " outputs " << (c.args.empty() ? "" : c.args.back());
    }
    // Picture options without a picture are a warning.
    const Result r = d.run({"p.json", "--plot-range", "0:0.1"});
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.err.find("warning: --plot-range and --plot-style shape the picture only"), std::string::npos) << r.err;
}
