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

// Per panel: the y range of its group (panels of one unit share a scale),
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

void drawPanels(const std::string& path, const std::vector<std::string>& labels, const std::vector<Envelope>& data,
                double sampleRate, const PlotOptions& opts) {
    const int panels = static_cast<int>(data.size());
    const auto ranges = yRanges(data, opts.groups);
    // Short renders in milliseconds.
    const double runSeconds = data.empty() ? 0 : static_cast<double>(data[0].total()) / sampleRate;
    const bool ms = runSeconds < 1;
    const double xScale = ms ? 1000 : 1;
    const int width = 1200;
    const int height = std::min(200 + 220 * panels, 12000);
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
    plssub(1, panels);
    plinit();
    plschr(0, 0.9);
    for (int p = 0; p < panels; ++p) {
        const Envelope& e = data[static_cast<size_t>(p)];
        const auto& cols = e.columns();
        const double seconds = static_cast<double>(e.total()) / sampleRate * xScale;
        const auto [lo, hi] = ranges[static_cast<size_t>(p)];
        pladv(0);
        plvpor(0.1, 0.97, 0.2, 0.85);
        plwind(0, seconds > 0 ? seconds : 1, lo, hi);
        plcol0(2);
        plbox("g", 0, 0, "g", 0, 0);
        plcol0(1);
        plbox("bcnst", 0, 0, "bcnstv", 0, 0);
        std::string title = p == 0 ? opts.title : "";
        if (e.nan || e.inf)
            title += std::string(title.empty() ? "" : "   ") + labels[static_cast<size_t>(p)] + ": " +
                     std::to_string(e.nan) + " NaN, " + std::to_string(e.inf) + " infinite, not drawn";
        pllab(p == panels - 1 ? (ms ? "time (ms)" : "time (s)") : "", labels[static_cast<size_t>(p)].c_str(),
              title.c_str());
        // Each column contributes its low and high point; gaps (no finite
        // value) break the trace.
        const double colSeconds = cols.empty() ? 0 : seconds / static_cast<double>(cols.size());
        const bool oneSamplePerColumn = static_cast<long long>(cols.size()) == e.total();
        std::vector<PLFLT> xs, ys;
        auto flush = [&] {
            if (xs.size() == 1) {
                xs.push_back(xs[0] + colSeconds * 0.5);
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
            const double x = colSeconds * static_cast<double>(c);
            if (oneSamplePerColumn) {
                xs.push_back(x);
                ys.push_back(cols[c].lo);
            } else {
                xs.push_back(x);
                ys.push_back(cols[c].lo);
                xs.push_back(x + colSeconds * 0.5);
                ys.push_back(cols[c].hi);
            }
        }
        flush();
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
