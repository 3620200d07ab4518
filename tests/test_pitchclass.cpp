// The pitchclass library: Chromagram against a model of its tables and
// folding, the worked octave-limit example, holding, integration,
// normalisation, and frames or settings it must survive.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "tests/spectral_model.h"
#include "tests/support.h"

using namespace testing_support;
using host::Rate;
using host::from;
namespace sm = spectral_model;

namespace {

struct ChromagramTest : ::testing::Test {
    void SetUp() override { plugin("pitchclass"); }
};

struct Settings {
    float fftSize = 2048, classes = 12, base = 32.703197f, octaves = 8;
    float integrate = 0, coef = 0, ratio = 2, normalise = 0;
};

// Chromagram written directly, without tables: at each frame every class
// position is found again by walking the frequencies up from the base
// (repeated products, as the unit's tables hold them) and the power is
// interpolated there. Bin pairs outside the frame supplied contribute nothing.
struct Model {
    int n = 0, numOctaves = 0;
    float base = 0, ratio = 0, step = 0, binsPerHz = 0, scale = 0;
    std::vector<float> chroma;

    Model(double sr, const Settings& s) : n(static_cast<int>(s.classes)), ratio(s.ratio) {
        const int N = static_cast<int>(s.fftSize);
        const float binWidth = static_cast<float>(sr / N);
        const float top = static_cast<float>(sr * 0.5) - binWidth;
        base = s.base < 0 || s.base > top / ratio ? 32.703197f : s.base;
        numOctaves = octavesBelow(top, std::max(static_cast<int>(s.octaves), 1));
        scale = static_cast<float>(1 / static_cast<double>(static_cast<float>(N) * static_cast<float>(numOctaves)));
        step = static_cast<float>(std::pow(static_cast<double>(ratio), 1.0 / n));
        binsPerHz = 1 / binWidth;
        chroma.assign(static_cast<size_t>(n), 0.0f);
    }
    // The requested octaves, cut to those whose top stays below `top`.
    int octavesBelow(float top, int requested) const {
        const float reached = static_cast<float>(std::pow(static_cast<double>(ratio), requested) * base);
        if (!(reached >= top)) return requested;
        return std::max(static_cast<int>(std::log2(top / base) / std::log2(ratio)), 1);
    }
    // Where class j of octave o falls, in bins.
    float position(int o, int j) const {
        float octaveBase = 1;
        for (int i = 0; i < o; ++i) octaveBase = octaveBase * ratio;
        float f = octaveBase * base;
        for (int i = 0; i < j; ++i) f = f * step;
        return f * binsPerHz;
    }
    // Lower bin and the weights of it and of the bin above.
    struct Interp {
        int bin;
        float lower, upper;
    };
    Interp interp(int o, int j) const {
        const float a = position(o, j);
        const int k = static_cast<int>(a);
        const float frac = a - static_cast<float>(k);
        return {k, static_cast<float>(1 - static_cast<double>(frac)), frac};
    }

    void frame(const std::vector<float>& d, const Settings& s) {
        auto power = [&](int k) { return d[2 * k] * d[2 * k] + d[2 * k + 1] * d[2 * k + 1]; };
        const bool integrate = static_cast<int>(s.integrate) > 0;
        const float g = std::min(1.0f, s.coef);
        for (auto& c : chroma) c = integrate ? c * g : 0.0f;
        const int bins = (static_cast<int>(d.size()) - 2) >> 1;
        for (int o = 0; o < numOctaves; ++o)
            for (int j = 0; j < n; ++j) {
                const Interp w = interp(o, j);
                if (w.bin + 1 > bins) continue;
                chroma[j] = chroma[j] + (power(w.bin + 1) * w.upper + power(w.bin) * w.lower) * scale;
            }
        if (static_cast<int>(s.normalise) != 0) normalise();
    }
    void normalise() {
        float total = 0;
        for (float c : chroma) total += c;
        if (!(total > 0.0001)) return;
        const float r = 1 / total;
        for (auto& c : chroma) c *= r;
    }
};

std::vector<float> inputs(const Settings& s, float number) {
    return {number, s.fftSize, s.classes, s.base, s.octaves, s.integrate, s.coef, s.ratio, s.normalise};
}

int addUnit(host::Engine& e, const Settings& s, host::Input number, int outputs) {
    std::vector<float> v = inputs(s, 0);
    std::vector<host::Input> in(v.begin(), v.end());
    in[0] = number;
    return e.add("Chromagram", Rate::Control, in, outputs);
}

// Runs the unit over `schedule` (per block: a frame in complex form, or empty
// for "no frame", signalled by -1 on the buffer-number input) and compares
// every output bit for bit with the model.
void compareWithModel(const Settings& s, const std::vector<std::vector<float>>& schedule, int frameSize,
                      double sr = 44100, int outputs = -1) {
    std::vector<double> numbers;
    for (const auto& f : schedule) numbers.push_back(f.empty() ? -1.0 : 0.0);
    host::Engine e({.sampleRate = sr});
    e.addBuffer({1, frameSize, {}, 1});
    int src = e.add("signal", Rate::Control, {}, 1, signalData(numbers));
    Model m(sr, s);
    if (outputs < 0) outputs = m.n;
    int c = addUnit(e, s, from(src), outputs);
    e.construct();
    for (int j = 0; j < outputs; ++j) ASSERT_EQ(e.output(c, j)[0], 0.0f);
    for (size_t b = 0; b < schedule.size(); ++b) {
        if (!schedule[b].empty()) {
            std::copy(schedule[b].begin(), schedule[b].end(), e.buffer(0).data);
            e.buffer(0).coord = 1;
            m.frame(schedule[b], s);
        }
        e.runBlock();
        for (int j = 0; j < outputs; ++j)
            ASSERT_EQ(bits(e.output(c, j)[0]), bits(j < m.n ? m.chroma[j] : 0.0f))
                << "block " << b << " class " << j;
    }
}

}  // namespace

TEST_F(ChromagramTest, WorkedExampleBinWeights) {
    // 44100 Hz, N = 2048, base 32.703197 Hz: class 0 of octave 0 sits at
    // 1.5187335 bins, so bin 1 weighs 0.4812665 and bin 2 0.5187335.
    // Scale is 1 / (2048 x 8), a power of two: the weights show exactly.
    for (int bin : {1, 2}) {
        std::vector<float> frame(2048, 0.0f);
        frame[2 * bin] = 1.0f;
        host::Engine e({.sampleRate = 44100});
        e.addBuffer({1, 2048, frame, 1});
        int c = addUnit(e, Settings{}, 0.0f, 12);
        e.runBlock();
        const float got = e.output(c, 0)[0] * 16384.0f;
        EXPECT_NEAR(got, bin == 1 ? 0.4812665f : 0.5187335f, 1e-7f);
        Model m(44100, Settings{});
        const Model::Interp w = m.interp(0, 0);
        EXPECT_EQ(w.bin, 1);
        EXPECT_EQ(bits(got), bits(bin == 1 ? w.lower : w.upper));
    }
}

TEST_F(ChromagramTest, ClassesBelowOneBinReadDcAndNyquist) {
    // 44100 Hz, N = 2048, base 10 Hz, 8 octaves: every class of octave 0
    // (10 to 19 Hz) and classes 0 and 1 of octave 1 (20, 21.2 Hz) lie below
    // the first bin (21.533203125 Hz), so they weigh bin 0, whose power is
    // DC squared plus Nyquist squared (1 + 4), by 1 - f / binWidth.
    std::vector<float> frame(2048, 0.0f);
    frame[0] = 1.0f;
    frame[1] = 2.0f;
    host::Engine e({.sampleRate = 44100});
    e.addBuffer({1, 2048, frame, 1});
    Settings s;
    s.base = 10;
    int c = addUnit(e, s, 0.0f, 12);
    e.runBlock();
    const double binWidth = 44100.0 / 2048, scale = 1.0 / (2048 * 8);
    for (int j = 0; j < 12; ++j) {
        double weight = 1 - 10 * std::pow(2.0, j / 12.0) / binWidth;
        if (j <= 1) weight += 1 - 20 * std::pow(2.0, j / 12.0) / binWidth;
        EXPECT_NEAR(e.output(c, j)[0], 5 * weight * scale, 1e-8) << "class " << j;
    }
}

TEST_F(ChromagramTest, WorkedExampleOctaveLimit) {
    // Power only from bin 380 up: the 8 requested octaves end near bin 368;
    // 10 requested are cut to int(log2(22028.467 / 32.703197)) = 9, whose
    // last octave reaches into that power and whose scale is 1 / (2048 x 9).
    std::vector<float> frame(2048, 0.0f);
    for (int k = 380; k < 1024; ++k) frame[2 * k] = 1.0f;
    for (float octaves : {8.0f, 10.0f}) {
        Settings s;
        s.octaves = octaves;
        Model m(44100, s);
        EXPECT_EQ(m.numOctaves, octaves == 8 ? 8 : 9);
        host::Engine e({.sampleRate = 44100});
        e.addBuffer({1, 2048, frame, 1});
        int c = addUnit(e, s, 0.0f, 12);
        e.runBlock();
        for (int j = 0; j < 12; ++j) {
            if (octaves == 8)
                EXPECT_EQ(e.output(c, j)[0], 0.0f) << j;
            else
                EXPECT_NEAR(e.output(c, j)[0], 1.0 / (2048 * 9), 1e-9) << j;
        }
    }
}

TEST_F(ChromagramTest, MatchesModelOverFramesAndGaps) {
    // Frames arrive in blocks 1, 3, 4 and 6; the other blocks carry none and
    // must repeat the outputs without applying the integration decay.
    auto schedule = [](int size, unsigned seed) {
        std::vector<std::vector<float>> s(7);
        for (int b : {1, 3, 4, 6}) s[b] = sm::randomFrame(size, seed + b);
        return s;
    };
    struct Case {
        const char* what;
        Settings s;
        double sr;
    } cases[] = {
        {"plain", {}, 44100},
        {"leaky integration", {.integrate = 1, .coef = 0.5f}, 44100},
        {"coefficient above 1 acts as 1", {.integrate = 1, .coef = 3}, 44100},
        {"negative coefficient used as is", {.integrate = 1, .coef = -0.5f}, 44100},
        {"NaN coefficient acts as 1", {.integrate = 1, .coef = std::numeric_limits<float>::quiet_NaN()}, 44100},
        {"normalised", {.normalise = 1}, 44100},
        {"integrated and normalised", {.integrate = 2, .coef = 0.9f, .normalise = -1}, 48000},
        {"base below one bin reads DC and Nyquist", {.base = 10}, 44100},
        {"negative base replaced", {.base = -5}, 44100},
        {"base above top / ratio replaced", {.base = 15000}, 44100},
        {"zero octaves act as one", {.octaves = 0}, 44100},
        {"negative octaves act as one", {.octaves = -3}, 44100},
        {"other ratio and class count", {.classes = 7, .base = 55, .octaves = 5, .ratio = 1.5f}, 48000},
        {"24 classes, many octaves", {.fftSize = 4096, .classes = 24, .base = 20, .octaves = 12}, 48000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int size = static_cast<int>(c.s.fftSize);
        compareWithModel(c.s, schedule(size, 17), size, c.sr);
    }
}

TEST_F(ChromagramTest, NormalisationSumsToOneButLeavesSilenceAlone) {
    Settings s;
    s.normalise = 1;
    std::vector<float> loud = sm::randomFrame(2048, 3);
    std::vector<float> quiet(2048, 0.0f);
    quiet[40] = 0.001f;  // total power far below 0.0001 after scaling
    for (const auto* frame : {&loud, &quiet}) {
        host::Engine e({.sampleRate = 44100});
        e.addBuffer({1, 2048, *frame, 1});
        int c = addUnit(e, s, 0.0f, 12);
        e.runBlock();
        float sum = 0;
        for (int j = 0; j < 12; ++j) sum += e.output(c, j)[0];
        if (frame == &loud)
            EXPECT_NEAR(sum, 1.0f, 1e-5f);
        else
            EXPECT_LT(sum, 1e-6f);
    }
}

TEST_F(ChromagramTest, SurvivesFramesAndSettingsOutsideItsRange) {
    // A frame smaller than the size given at construction: class positions
    // past its end contribute nothing.
    {
        SCOPED_TRACE("frame smaller than N");
        std::vector<std::vector<float>> schedule = {sm::randomFrame(64, 5), {}, sm::randomFrame(64, 6)};
        compareWithModel(Settings{}, schedule, 64);
    }
    {
        SCOPED_TRACE("fewer outputs than classes, and more");
        std::vector<std::vector<float>> schedule = {sm::randomFrame(2048, 7)};
        compareWithModel(Settings{}, schedule, 2048, 44100, 3);
        compareWithModel(Settings{}, schedule, 2048, 44100, 14);
    }
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Settings the unit cannot work with run silent; absurd ones must not crash.
    struct Case {
        const char* what;
        Settings s;
        bool silent;
    } cases[] = {
        {"N = 0", {.fftSize = 0}, true},
        {"N negative", {.fftSize = -2048}, true},
        {"n = 0", {.classes = 0}, true},
        {"n negative", {.classes = -4}, true},
        {"n NaN", {.classes = nan}, true},
        {"huge n", {.classes = 1e9f}, true},
        {"NaN base", {.base = nan}, false},
        {"NaN ratio", {.ratio = nan}, false},
        {"ratio 1", {.ratio = 1}, false},
        {"ratio below 1", {.octaves = 1e6f, .ratio = 0.5f}, false},
        {"negative ratio", {.ratio = -2}, false},
        {"infinite octaves", {.octaves = inf}, false},
        {"N = 1", {.fftSize = 1}, false},
        {"NaN switches", {.integrate = nan, .coef = nan, .normalise = nan}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        host::Engine e({.sampleRate = 44100});
        e.addBuffer({1, 2048, sm::randomFrame(2048, 9), 1});
        int u = addUnit(e, c.s, 0.0f, 12);
        e.run(3);
        if (c.silent) {
            for (int j = 0; j < 12; ++j) EXPECT_EQ(e.output(u, j)[0], 0.0f);
        }
        e.destroy();
        EXPECT_EQ(e.pool().liveBlocks(), 0u);
    }
    {
        SCOPED_TRACE("NaN base is replaced like an out-of-range one");
        Settings s;
        s.base = nan;
        Settings d;
        std::vector<float> frame = sm::randomFrame(2048, 11);
        std::vector<float> got[2];
        for (int i = 0; i < 2; ++i) {
            host::Engine e({.sampleRate = 44100});
            e.addBuffer({1, 2048, frame, 1});
            int u = addUnit(e, i == 0 ? s : d, 0.0f, 12);
            e.runBlock();
            for (int j = 0; j < 12; ++j) got[i].push_back(e.output(u, j)[0]);
        }
        EXPECT_EQ(got[0], got[1]);
    }
}

TEST_F(ChromagramTest, NoBuffersAndFailedAllocations) {
    {
        host::Engine e;  // the world has no buffers at all
        int u = addUnit(e, Settings{}, 0.0f, 12);
        e.run(2);
        for (int j = 0; j < 12; ++j) EXPECT_EQ(e.output(u, j)[0], 0.0f);
    }
    for (long fail : {0, 1, 2}) {
        host::Engine e({.sampleRate = 44100});
        e.addBuffer({1, 2048, sm::randomFrame(2048, 2), 1});
        int u = addUnit(e, Settings{}, 0.0f, 12);
        e.pool().failCall(fail);
        e.run(2);
        for (int j = 0; j < 12; ++j) EXPECT_EQ(e.output(u, j)[0], 0.0f) << "fail " << fail;
        EXPECT_EQ(e.record(u)->calcFunc, host::Registry::instance().table()->clearOutputs);
        e.destroy();
        EXPECT_EQ(e.pool().liveBlocks(), 0u) << "fail " << fail;
    }
}

TEST_F(ChromagramTest, PolarFramesAreConvertedFirst) {
    // A frame in polar form is folded after its in-place conversion, and a
    // second unit on the same buffer in the same block reads the converted
    // frame without converting again.
    std::vector<float> polar = sm::randomFrame(2048, 21);
    for (size_t i = 3; i < polar.size(); i += 2) polar[i] *= 3.0f;  // phases over about +-3 rad
    Settings s;
    s.normalise = 1;
    Model m(48000, s);
    m.frame(sm::framePolarToComplex(polar), s);
    host::Engine e({.sampleRate = 48000});
    e.addBuffer({1, 2048, polar, 2});
    int first = addUnit(e, s, 0.0f, 12);
    int second = addUnit(e, s, 0.0f, 12);
    e.runBlock();
    EXPECT_EQ(e.buffer(0).coord, 1);
    for (int j = 0; j < 12; ++j) {
        EXPECT_EQ(bits(e.output(first, j)[0]), bits(m.chroma[j])) << j;
        EXPECT_EQ(bits(e.output(second, j)[0]), bits(m.chroma[j])) << j;
    }
}
