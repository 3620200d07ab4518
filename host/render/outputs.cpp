// Output files of a render: temporary files renamed into place, CSV, WAV
// (libsndfile) and the PNG picture (PLplot, cairo driver).
#include "host/render/outputs.h"

#include <plplot/plplot.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace fs = std::filesystem;

namespace render {

// ---- temporary files ----------------------------------------------------------------

namespace {

constexpr int kSlots = 16;
char pendingPaths[kSlots][4096];
std::atomic<bool> pendingUsed[kSlots];

void removePending() {
    for (int i = 0; i < kSlots; ++i)
        if (pendingUsed[i].load()) unlink(pendingPaths[i]);
}

void cleanupAndReraise(int sig) {
    removePending();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

}  // namespace

void installCleanupHandlers() {
    // A unit may end the process itself (exit); its partial files go too.
    std::atexit(removePending);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) std::signal(sig, cleanupAndReraise);
}

TempFile::TempFile(std::string target) : target_(std::move(target)) {
    static int counter = 0;
    fs::path t(target_);
    fs::path dir = t.parent_path();
    temp_ = (dir / ("." + t.filename().string() + ".tmp-" + std::to_string(getpid()) + "-" +
                    std::to_string(counter++)))
                .string();
    for (int i = 0; i < kSlots; ++i) {
        if (!pendingUsed[i].load() && temp_.size() < sizeof pendingPaths[i]) {
            std::memcpy(pendingPaths[i], temp_.c_str(), temp_.size() + 1);
            pendingUsed[i].store(true);
            slot_ = i;
            break;
        }
    }
}

TempFile::~TempFile() { discard(); }

void TempFile::discard() {
    if (slot_ >= 0) pendingUsed[slot_].store(false);
    slot_ = -1;
    if (!done_) std::remove(temp_.c_str());
    done_ = true;
}

bool TempFile::commit(std::string& error) {
    if (done_) return true;
    std::error_code ec;
    if (fs::is_directory(target_, ec)) {
        error = target_ + ": is a directory";
        discard();
        return false;
    }
    if (std::rename(temp_.c_str(), target_.c_str()) != 0) {
        error = target_ + ": cannot write: " + std::strerror(errno);
        discard();
        return false;
    }
    // A fresh temporary file is private (mode 0600 from some writers): give
    // the result the usual permissions.
    const mode_t mask = umask(0);
    umask(mask);
    chmod(target_.c_str(), 0666 & ~mask);
    done_ = true;
    if (slot_ >= 0) pendingUsed[slot_].store(false);
    slot_ = -1;
    return true;
}

// ---- CSV --------------------------------------------------------------------------------

int formatValue(char* out, size_t size, float v) {
    if (std::isnan(v)) return std::snprintf(out, size, "nan");
    if (std::isinf(v)) return std::snprintf(out, size, v > 0 ? "inf" : "-inf");
    return std::snprintf(out, size, "%.9g", static_cast<double>(v));
}

namespace {
std::string csvField(const std::string& s) {
    if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
    std::string q = "\"";
    for (char c : s) {
        if (c == '"') q += '"';
        q += c;
    }
    return q + "\"";
}
}  // namespace

CsvWriter::CsvWriter(const std::string& path, const std::vector<std::string>& labels) {
    f_ = std::fopen(path.c_str(), "wb");
    if (!f_) throw std::runtime_error(std::strerror(errno));
    std::string header;
    for (size_t i = 0; i < labels.size(); ++i) header += (i ? "," : "") + csvField(labels[i]);
    header += "\n";
    std::fputs(header.c_str(), f_);
}

CsvWriter::~CsvWriter() {
    if (f_) std::fclose(f_);
}

void CsvWriter::row(const float* values, size_t count) {
    line_.clear();
    char cell[48];
    for (size_t i = 0; i < count; ++i) {
        if (i) line_ += ',';
        const int n = formatValue(cell, sizeof cell, values[i]);
        line_.append(cell, static_cast<size_t>(n));
    }
    line_ += '\n';
    std::fwrite(line_.data(), 1, line_.size(), f_);
}

bool CsvWriter::close(std::string& error) {
    const bool bad = std::ferror(f_) != 0;
    const bool closed = std::fclose(f_) == 0;
    f_ = nullptr;
    if (bad || !closed) {
        error = std::strerror(errno);
        return false;
    }
    return true;
}

// ---- WAV ----------------------------------------------------------------------------------

WavWriter::WavWriter(const std::string& path, int channels, int sampleRate, long long frames) {
    SF_INFO info{};
    info.samplerate = sampleRate;
    info.channels = channels;
    // Plain WAV holds at most 4 GiB of data; longer renders use RF64.
    const double bytes = static_cast<double>(frames) * channels * 4;
    info.format = (bytes < 4294967295.0 - 65536 ? SF_FORMAT_WAV : SF_FORMAT_RF64) | SF_FORMAT_FLOAT;
    f_ = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f_) throw std::runtime_error(sf_strerror(nullptr));
}

WavWriter::~WavWriter() {
    if (f_) sf_close(f_);
}

void WavWriter::write(const float* frames, long long count) {
    if (failed_ || count <= 0) return;
    if (sf_writef_float(f_, frames, count) != count) failed_ = true;
}

bool WavWriter::close(std::string& error) {
    if (failed_) error = sf_strerror(f_);
    const int r = sf_close(f_);
    f_ = nullptr;
    if (!failed_ && r != 0) {
        error = sf_error_number(r);
        failed_ = true;
    }
    return !failed_;
}

// ---- summary figures ------------------------------------------------------------------------

void Stats::add(float v) {
    ++seen;
    if (std::isnan(v)) {
        ++nan;
        return;
    }
    if (std::isinf(v))
        ++inf;
    else {
        sumSquares += static_cast<double>(v) * static_cast<double>(v);
        ++finite;
    }
    if (seen - nan == 1) {
        min = max = v;
    } else {
        min = std::min<double>(min, v);
        max = std::max<double>(max, v);
    }
}

double Stats::rms() const { return finite ? std::sqrt(sumSquares / static_cast<double>(finite)) : 0.0; }

// ---- the picture ------------------------------------------------------------------------------

Envelope::Envelope(long long totalSamples, int columns) : total_(totalSamples) {
    const long long n = std::min<long long>(totalSamples, columns);
    cols_.assign(static_cast<size_t>(std::max<long long>(n, 0)), Column{0, 0, false});
}

void Envelope::add(float v) {
    if (index_ >= total_ || cols_.empty()) return;
    const auto c = static_cast<size_t>(static_cast<__int128>(index_) * static_cast<__int128>(cols_.size()) / total_);
    ++index_;
    if (std::isnan(v)) {
        ++nan;
        return;
    }
    if (std::isinf(v)) {
        ++inf;
        return;
    }
    Column& col = cols_[c];
    if (!col.any) {
        col.lo = col.hi = v;
        col.any = true;
    } else {
        col.lo = std::min(col.lo, v);
        col.hi = std::max(col.hi, v);
    }
}

namespace {

int plotExit(PLCHAR_VECTOR message) {
    std::fprintf(stderr, "ugen-render: plot: %s\n", message ? message : "failed");
    _exit(1);
}

void drawPanels(const std::string& path, const std::vector<std::string>& labels, const std::vector<Envelope>& data,
                double sampleRate) {
    const int panels = static_cast<int>(data.size());
    const int width = 1200;
    const int height = std::min(200 + 220 * panels, 12000);
    plsexit(plotExit);
    plsdev("pngcairo");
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
        const double seconds = static_cast<double>(e.total()) / sampleRate;
        double lo = HUGE_VAL, hi = -HUGE_VAL;
        for (const auto& c : cols)
            if (c.any) {
                lo = std::min<double>(lo, c.lo);
                hi = std::max<double>(hi, c.hi);
            }
        if (lo > hi) lo = -1, hi = 1;
        double pad = (hi - lo) * 0.06;
        if (!(pad > 0)) pad = std::max(std::fabs(hi) * 0.1, 1e-3);
        lo -= pad;
        hi += pad;
        pladv(0);
        plvpor(0.08, 0.97, 0.2, 0.85);
        plwind(0, seconds > 0 ? seconds : 1, lo, hi);
        plcol0(2);
        plbox("g", 0, 0, "g", 0, 0);
        plcol0(1);
        plbox("bcnst", 0, 0, "bcnstv", 0, 0);
        std::string title = labels[static_cast<size_t>(p)];
        if (e.nan || e.inf)
            title += "   (" + std::to_string(e.nan) + " NaN, " + std::to_string(e.inf) + " infinite, not drawn)";
        pllab(p == panels - 1 ? "time (s)" : "", "", title.c_str());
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

bool drawPlot(const std::string& path, const std::vector<std::string>& labels, const std::vector<Envelope>& data,
              double sampleRate, std::string& error) {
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
        drawPanels(path, labels, data, sampleRate);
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
    return true;
}

}  // namespace render
