// Output files of a render: temporary files renamed into place when the whole
// run succeeded, and the CSV writer.
#include "host/render/outputs.h"

#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace render
