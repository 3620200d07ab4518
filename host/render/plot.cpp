// The picture of a render: one panel per recorded output, drawn by PLplot's
// cairo driver in a child process.
#include "host/render/outputs.h"

#include <plplot/plplot.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <filesystem>

namespace fs = std::filesystem;

namespace render {

namespace {

int plotExit(PLCHAR_VECTOR message) {
    std::fprintf(stderr, "ugen-render: plot: %s\n", message ? message : "failed");
    _exit(1);
}

// The finite range of one envelope (lo > hi when it has none).
std::pair<double, double> rangeOf(const Envelope& e) {
    double lo = HUGE_VAL, hi = -HUGE_VAL;
    for (const auto& c : e.columns())
        if (c.any) {
            lo = std::min<double>(lo, c.lo);
            hi = std::max<double>(hi, c.hi);
        }
    return {lo, hi};
}

// A panel: the lines of one output, or the heat-map of a unit's outputs.
struct Panel {
    std::vector<size_t> outputs;
    bool heatmap = false;
};

// Outputs in record order; a unit drawn as a heat-map takes one panel where
// its first output is. Heat-maps: every unit with two or more recorded
// outputs (heatmap), those with more than kHeatmapAbove (auto), none (lines).
std::vector<Panel> panelsOf(size_t outputs, const PlotOptions& opts) {
    auto groupOf = [&](size_t o) { return o < opts.groups.size() ? opts.groups[o] : -1 - static_cast<int>(o); };
    auto members = [&](size_t o) {
        std::vector<size_t> same;
        for (size_t q = 0; q < outputs; ++q)
            if (groupOf(q) == groupOf(o)) same.push_back(q);
        return same;
    };
    const size_t least = opts.style == PlotStyle::Heatmap ? 2 : opts.style == PlotStyle::Auto ? kHeatmapAbove + 1 : SIZE_MAX;
    std::vector<Panel> panels;
    for (size_t o = 0; o < outputs; ++o) {
        std::vector<size_t> same = members(o);
        if (same.size() < least) {
            panels.push_back({{o}, false});
        } else if (same.front() == o) {
            panels.push_back({std::move(same), true});
        }
    }
    return panels;
}

// Per output: the y range of its group (outputs of one unit share a scale),
// padded a little.
std::vector<std::pair<double, double>> yRanges(const std::vector<Envelope>& data, const std::vector<int>& groups) {
    std::vector<std::pair<double, double>> own, out;
    for (const auto& e : data) own.push_back(rangeOf(e));
    for (size_t p = 0; p < data.size(); ++p) {
        auto [lo, hi] = own[p];
        for (size_t q = 0; q < data.size() && p < groups.size(); ++q)
            if (q < groups.size() && groups[q] == groups[p]) {
                lo = std::min(lo, own[q].first);
                hi = std::max(hi, own[q].second);
            }
        if (lo > hi) lo = -1, hi = 1;
        double pad = (hi - lo) * 0.06;
        if (!(pad > 0)) pad = std::max(std::fabs(hi) * 0.1, 1e-3);
        out.emplace_back(lo - pad, hi + pad);
    }
    return out;
}

// The x axis: the drawn window in seconds, or in milliseconds when it is
// shorter than a second.
struct TimeAxis {
    double from, to;
    bool ms;
    const char* label() const { return ms ? "time (ms)" : "time (s)"; }
};

TimeAxis timeAxis(const Envelope& e, double sampleRate) {
    const double seconds = static_cast<double>(e.total()) / sampleRate;
    const bool ms = seconds < 1;
    const double scale = ms ? 1000 : 1;
    const double from = static_cast<double>(e.first()) / sampleRate * scale;
    return {from, seconds > 0 ? from + seconds * scale : from + 1, ms};
}

// A window far from the run's start but narrow (a few samples at 2 s) needs
// more digits on the time axis than the plotting library picks by itself.
void timeDigits(const TimeAxis& t) {
    if (t.from > 0) plsxax(12, 0);
}

std::string nonFiniteNote(const std::string& label, long long nan, long long inf) {
    if (!nan && !inf) return "";
    return label + ": " + std::to_string(nan) + " NaN, " + std::to_string(inf) + " infinite, not drawn";
}

std::string joined(const std::string& a, const std::string& b) { return a.empty() ? b : b.empty() ? a : a + "   " + b; }

// One output's trace: each column contributes its low and high point; gaps
// (no finite value) break the trace.
void drawTrace(const Envelope& e, const TimeAxis& t) {
    const auto& cols = e.columns();
    const double colWidth = cols.empty() ? 0 : (t.to - t.from) / static_cast<double>(cols.size());
    const bool oneSamplePerColumn = static_cast<long long>(cols.size()) == e.total();
    std::vector<PLFLT> xs, ys;
    auto flush = [&] {
        if (xs.size() == 1) {
            xs.push_back(xs[0] + colWidth * 0.5);
            ys.push_back(ys[0]);
        }
        if (!xs.empty()) {
            plcol0(3);
            plline(static_cast<PLINT>(xs.size()), xs.data(), ys.data());
        }
        xs.clear();
        ys.clear();
    };
    for (size_t c = 0; c < cols.size(); ++c) {
        if (!cols[c].any) {
            flush();
            continue;
        }
        const double x = t.from + colWidth * static_cast<double>(c);
        xs.push_back(x);
        ys.push_back(cols[c].lo);
        if (!oneSamplePerColumn) {
            xs.push_back(x + colWidth * 0.5);
            ys.push_back(cols[c].hi);
        }
    }
    flush();
}

void drawLinePanel(const Envelope& e, const std::string& label, std::pair<double, double> y, const TimeAxis& t,
                   double right, const std::string& title, bool last) {
    plvpor(0.1, right, 0.2, 0.85);
    plwind(t.from, t.to, y.first, y.second);
    timeDigits(t);
    plcol0(2);
    plbox("g", 0, 0, "g", 0, 0);
    plcol0(1);
    plbox("bcnst", 0, 0, "bcnstv", 0, 0);
    pllab(last ? t.label() : "", label.c_str(), joined(title, nonFiniteNote(label, e.nan, e.inf)).c_str());
    drawTrace(e, t);
}

// The colour of a heat-map cell: the mean of the finite values in its
// column; cells without one stay background.
struct Cells {
    std::vector<std::vector<PLFLT>> value;  // [column][row]
    double lo = HUGE_VAL, hi = -HUGE_VAL;
};

Cells cellsOf(const std::vector<Envelope>& data, const std::vector<size_t>& rows) {
    Cells cells;
    const size_t ncols = data[rows[0]].columns().size();
    cells.value.assign(ncols, std::vector<PLFLT>(rows.size(), NAN));
    for (size_t r = 0; r < rows.size(); ++r) {
        const auto& cols = data[rows[r]].columns();
        for (size_t c = 0; c < ncols && c < cols.size(); ++c) {
            if (!cols[c].any) continue;
            const double mean = cols[c].sum / static_cast<double>(cols[c].count);
            cells.value[c][r] = mean;
            cells.lo = std::min(cells.lo, mean);
            cells.hi = std::max(cells.hi, mean);
        }
    }
    if (cells.lo > cells.hi) cells.lo = 0, cells.hi = 1;
    if (!(cells.hi > cells.lo)) cells.hi = cells.lo + std::max(std::fabs(cells.lo) * 0.1, 1e-3);
    // Below the colour range: not drawn.
    for (auto& column : cells.value)
        for (auto& v : column)
            if (std::isnan(v)) v = cells.lo - (cells.hi - cells.lo);
    return cells;
}

// The outputs' names beside their rows (every k-th when they would crowd).
void rowLabels(const std::vector<std::string>& labels, const std::vector<size_t>& rows) {
    const size_t every = (rows.size() + 15) / 16;
    for (size_t r = 0; r < rows.size(); r += every)
        plmtex("lv", 0.8, (static_cast<double>(r) + 0.5) / static_cast<double>(rows.size()), 1.0,
               labels[rows[r]].c_str());
}

// Draws nx x ny cells, cell (i, j) covering [x0 + i dx, x0 + (i+1) dx] and
// likewise in y. The plotting library spreads the cells' corners over
// nx - 1 steps between the ends it is given, so the far ends are given one
// cell short; a single column is drawn twice at half width.
void imageCells(PLFLT** data, size_t nx, size_t ny, double x0, double x1, double y0, double y1, double lo,
                double hi) {
    PLFLT* twice[] = {data[0], data[0]};
    if (nx == 1) data = twice, nx = 2;
    if (ny < 2) return;
    const double dx = (x1 - x0) / static_cast<double>(nx), dy = (y1 - y0) / static_cast<double>(ny);
    plimagefr(data, static_cast<PLINT>(nx), static_cast<PLINT>(ny), x0, x1 - dx, y0, y1 - dy, lo, hi, lo, hi,
              nullptr, nullptr);
}

// The colour scale beside a heat-map: a ramp from lo to hi with its values.
void colourBar(double lo, double hi, double left) {
    constexpr int kSteps = 256;
    PLFLT ramp[kSteps];
    for (int i = 0; i < kSteps; ++i) ramp[i] = lo + (hi - lo) * i / (kSteps - 1);
    PLFLT* column[] = {ramp, ramp};
    plvpor(left + 0.015, left + 0.03, 0.2, 0.85);
    plwind(0, 1, lo, hi);
    imageCells(column, 2, kSteps, 0, 1, lo, hi, lo, hi);
    plcol0(1);
    plbox("bc", 0, 0, "bcmstv", 0, 0);
}

void drawHeatmapPanel(const std::vector<Envelope>& data, const std::vector<std::string>& labels,
                      const std::vector<size_t>& rows, const TimeAxis& t, double right, const std::string& title,
                      bool last) {
    Cells cells = cellsOf(data, rows);
    std::vector<PLFLT*> columns;
    for (auto& c : cells.value) columns.push_back(c.data());
    const auto n = static_cast<double>(rows.size());
    plvpor(0.1, right, 0.2, 0.85);
    plwind(t.from, t.to, 0, n);
    timeDigits(t);
    if (!columns.empty()) imageCells(columns.data(), columns.size(), rows.size(), t.from, t.to, 0, n, cells.lo, cells.hi);
    plcol0(1);
    plbox("bcnst", 0, 0, "bc", 0, 0);
    rowLabels(labels, rows);
    std::string notes;
    for (size_t r : rows) notes = joined(notes, nonFiniteNote(labels[r], data[r].nan, data[r].inf));
    pllab(last ? t.label() : "", "", joined(title, notes).c_str());
    colourBar(cells.lo, cells.hi, right);
}

// Colour map 1 for heat-maps: dark blue through green to yellow.
void heatColours() {
    PLFLT at[] = {0, 0.35, 0.7, 1};
    PLFLT r[] = {0.05, 0.13, 0.45, 0.99};
    PLFLT g[] = {0.03, 0.45, 0.78, 0.91};
    PLFLT b[] = {0.33, 0.56, 0.35, 0.15};
    plscmap1n(256);
    plscmap1l(1, 4, at, r, g, b, nullptr);
}

void drawPanels(const std::string& path, const std::vector<std::string>& labels, const std::vector<Envelope>& data,
                double sampleRate, const PlotOptions& opts) {
    const std::vector<Panel> panels = panelsOf(data.size(), opts);
    const auto ranges = yRanges(data, opts.groups);
    const TimeAxis t = timeAxis(data[0], sampleRate);
    bool anyHeatmap = false;
    for (const auto& p : panels) anyHeatmap = anyHeatmap || p.heatmap;
    const double right = anyHeatmap ? 0.9 : 0.97;  // room for the colour bar
    const int count = static_cast<int>(panels.size());
    const int width = 1200;
    const int height = std::min(200 + 220 * count, 12000);
    plsexit(plotExit);
    plsdev(opts.svg ? "svgcairo" : "pngcairo");
    plsfnam(path.c_str());
    const std::string geometry = std::to_string(width) + "x" + std::to_string(height);
    plsetopt("geometry", geometry.c_str());
    // Colour 0 is the background: white; 1 text and axes; 2 grid; 3 trace.
    PLINT r[] = {255, 30, 200, 20, 200};
    PLINT g[] = {255, 30, 200, 80, 40};
    PLINT b[] = {255, 30, 200, 200, 40};
    plscmap0(r, g, b, 5);
    plssub(1, count);
    plinit();
    heatColours();
    plschr(0, 0.9);
    for (int p = 0; p < count; ++p) {
        const Panel& panel = panels[static_cast<size_t>(p)];
        const std::string title = p == 0 ? opts.title : "";
        const bool last = p == count - 1;
        pladv(0);
        if (panel.heatmap) {
            drawHeatmapPanel(data, labels, panel.outputs, t, right, title, last);
        } else {
            const size_t o = panel.outputs[0];
            drawLinePanel(data[o], labels[o], ranges[o], t, right, title, last);
        }
    }
    plend();
}

}  // namespace

namespace {

// A whole PNG file ends with its IEND chunk; a write cut short by a full
// disk leaves a file without it, which the plotting library does not report.
bool endsWithPngTrailer(const std::string& path) {
    static const unsigned char trailer[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    unsigned char tail[12];
    const bool ok = std::fseek(f, -12, SEEK_END) == 0 && std::fread(tail, 1, 12, f) == 12 &&
                    std::memcmp(tail, trailer, 12) == 0;
    std::fclose(f);
    return ok;
}

// A whole SVG file ends with its closing tag (and perhaps white space).
bool endsWithSvgClose(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    char tail[64] = {};
    const long size = std::fseek(f, 0, SEEK_END) == 0 ? std::ftell(f) : -1;
    const long n = std::min<long>(size, 63);
    const bool read = size > 0 && std::fseek(f, -n, SEEK_END) == 0 && std::fread(tail, 1, static_cast<size_t>(n), f) == static_cast<size_t>(n);
    std::fclose(f);
    return read && std::strstr(tail, "</svg>") != nullptr;
}

}  // namespace

bool drawPlot(const std::string& path, const std::vector<std::string>& labels, const std::vector<Envelope>& data,
              double sampleRate, const PlotOptions& opts, std::string& error) {
    if (data.empty()) {
        error = "nothing recorded to draw";
        return false;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t child = fork();
    if (child < 0) {
        error = std::string("cannot start the plotter: ") + std::strerror(errno);
        return false;
    }
    if (child == 0) {
        dup2(STDERR_FILENO, STDOUT_FILENO);  // whatever the library prints is ours, not the units'
        drawPanels(path, labels, data, sampleRate, opts);
        std::fflush(stdout);
        _exit(0);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    std::error_code ec;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || fs::file_size(path, ec) == 0 || ec) {
        error = "the plotter failed";
        return false;
    }
    if (opts.svg ? !endsWithSvgClose(path) : !endsWithPngTrailer(path)) {
        error = "the picture could not be finished (the file is cut short: disk full?)";
        return false;
    }
    return true;
}

}  // namespace render
