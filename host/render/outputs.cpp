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
#include <memory>
#include <stdexcept>

namespace fs = std::filesystem;

namespace render {

// ---- temporary files ----------------------------------------------------------------

namespace {

// Every pending temporary file, in a list a signal handler can walk: nodes
// are only ever added (at the head) and marked done, never freed.
struct Pending {
    char* path;
    std::atomic<bool> live;
    Pending* next;
};
std::atomic<Pending*> pendingHead{nullptr};
volatile sig_atomic_t stopRequested = 0;

Pending* addPending(const std::string& path) {
    auto* node = new Pending{new char[path.size() + 1], {true}, nullptr};
    std::memcpy(node->path, path.c_str(), path.size() + 1);
    node->next = pendingHead.load();
    while (!pendingHead.compare_exchange_weak(node->next, node)) {
    }
    return node;
}

void removePending() {
    for (Pending* p = pendingHead.load(); p; p = p->next)
        if (p->live.load()) unlink(p->path);
}

void cleanupAndReraise(int sig) {
    removePending();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// The first stop request ends the run after the current block; a second
// one ends the process at once.
void requestStop(int sig) {
    if (stopRequested) cleanupAndReraise(sig);
    stopRequested = sig;
}

// Installs a handler unless the signal was ignored when we started (a
// program run under nohup, or with SIGXFSZ ignored, keeps it so).
void handle(int sig, void (*handler)(int)) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) return;
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_ONSTACK;
    sigaction(sig, &sa, nullptr);
}

// Name of the file a target really is: a symbolic link is written through.
std::string realTarget(const std::string& target) {
    std::error_code ec;
    if (!fs::is_symlink(target, ec)) return target;
    const fs::path real = fs::weakly_canonical(target, ec);
    return ec ? target : real.string();
}

}  // namespace

void installCleanupHandlers() {
    // A unit may end the process itself (exit); its partial files go too.
    std::atexit(removePending);
    // The crash handlers run on their own stack: a stack overflow must
    // still remove the temporary files.
    static std::vector<char> altStack(1 << 16);
    stack_t st{};
    st.ss_sp = altStack.data();
    st.ss_size = altStack.size();
    sigaltstack(&st, nullptr);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) handle(sig, requestStop);
    for (int sig : {SIGPIPE, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGSEGV, SIGBUS,
                    SIGFPE, SIGILL, SIGABRT, SIGSYS, SIGTRAP})
        handle(sig, cleanupAndReraise);
}

int stopSignal() { return stopRequested; }

TempFile::TempFile(std::string target) : target_(std::move(target)) {
    static int counter = 0;
    real_ = realTarget(target_);
    // Short, so that any valid target name leaves room for it.
    const fs::path dir = fs::path(real_).parent_path();
    temp_ = (dir / (".ugen-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + ".tmp")).string();
    pending_ = addPending(temp_);
}

TempFile::~TempFile() { discard(); }

void TempFile::discard() {
    if (!done_) std::remove(temp_.c_str());
    if (pending_) static_cast<Pending*>(pending_)->live.store(false);
    done_ = true;
}

std::string TempFile::check() const {
    std::error_code ec;
    if (fs::is_directory(real_, ec)) return "is a directory";
    return "";
}

bool TempFile::commit(std::string& error) {
    if (done_) return true;
    if (const std::string why = check(); !why.empty()) {
        error = target_ + ": " + why;
        discard();
        return false;
    }
    // A replaced file keeps its permissions; a new one gets the usual ones
    // (a fresh temporary file is private, mode 0600 from some writers).
    struct stat st {};
    if (stat(real_.c_str(), &st) == 0) {
        chmod(temp_.c_str(), st.st_mode & 07777);
    } else {
        const mode_t mask = umask(0);
        umask(mask);
        chmod(temp_.c_str(), 0666 & ~mask);
    }
    if (std::rename(temp_.c_str(), real_.c_str()) != 0) {
        error = target_ + ": cannot write: " + std::strerror(errno);
        discard();
        return false;
    }
    done_ = true;
    if (pending_) static_cast<Pending*>(pending_)->live.store(false);
    return true;
}

bool commitAll(std::vector<std::unique_ptr<TempFile>>& files, std::string& error) {
    // Every target is checked before any is replaced.
    for (auto& f : files)
        if (const std::string why = f->check(); !why.empty()) {
            error = f->target() + ": " + why;
            return false;
        }
    // The old contents are kept under a second name until every file is in
    // place, so a failure part-way leaves every target as it was.
    std::vector<std::string> backups(files.size());
    std::vector<Pending*> backupNodes;
    static int counter = 0;
    for (size_t i = 0; i < files.size(); ++i) {
        const std::string& real = files[i]->realPath();
        const std::string b = (fs::path(real).parent_path() /
                               (".ugen-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + ".old"))
                                  .string();
        if (link(real.c_str(), b.c_str()) == 0) {
            backups[i] = b;
            backupNodes.push_back(addPending(b));
        }
    }
    bool ok = true;
    size_t done = 0;
    for (; done < files.size() && ok; ++done) ok = files[done]->commit(error);
    if (!ok)
        for (size_t i = 0; i + 1 < done; ++i) {
            const std::string& real = files[i]->realPath();
            if (!backups[i].empty())
                std::rename(backups[i].c_str(), real.c_str());
            else
                unlink(real.c_str());
        }
    for (auto& b : backups)
        if (!b.empty()) unlink(b.c_str());
    for (Pending* n : backupNodes) n->live.store(false);
    return ok;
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
    if (!endsWithPngTrailer(path)) {
        error = "the picture could not be finished (the file is cut short: disk full?)";
        return false;
    }
    return true;
}

}  // namespace render
