// The host table handed to every plug-in, the registry of unit types it
// fills, and loading plug-in libraries from files and directories.
#include "host/host.h"
#include "host/descriptions.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace fs = std::filesystem;

namespace host {

// ---- the host table -------------------------------------------------------

namespace {

std::atomic<long> errorReports{0};

// The calling thread's share of the error reports, with the first one's text
// (cut to the array, without allocating): reports its units made directly,
// and those of the graph buffers it flushed.
struct ThreadReports {
    long count = 0;
    char first[256] = {};
};
thread_local ThreadReports threadReports;

// Keeps the first report's text, its line only.
void keepFirstReport(const char* text, size_t length) {
    char* first = threadReports.first;
    if (first[0] != '\0') return;
    const size_t n = std::min(length, sizeof threadReports.first - 1);
    std::memcpy(first, text, n);
    first[n] = '\0';
    first[std::strcspn(first, "\n")] = '\0';
}

// Counts a report made on this thread, keeping the first one's text.
void countReport(const char* format, va_list ap) {
    ++threadReports.count;
    if (threadReports.first[0] != '\0') return;
    char text[sizeof threadReports.first];
    va_list again;
    va_copy(again, ap);
    const int n = std::vsnprintf(text, sizeof text, format, again);
    va_end(again);
    if (n > 0) keepFirstReport(text, std::strlen(text));
}

std::atomic<void (*)()> beforePrint{nullptr}, afterPrint{nullptr};
thread_local std::string* captureSink = nullptr;

// Formats into the calling thread's capture string instead of standard output.
int capturePrint(std::string& sink, const char* format, va_list ap) {
    va_list again;
    va_copy(again, ap);
    const int n = std::vsnprintf(nullptr, 0, format, again);
    va_end(again);
    if (n <= 0) return n;
    const size_t at = sink.size();
    sink.resize(at + static_cast<size_t>(n) + 1);
    std::vsnprintf(sink.data() + at, static_cast<size_t>(n) + 1, format, ap);
    sink.resize(at + static_cast<size_t>(n));
    return n;
}

// Set on a thread while it runs one graph of several: its messages wait in
// the graph's buffer until the step is over.
thread_local PrintBuffer* graphBuffer = nullptr;

// Formats into the buffer's free space; what does not fit whole is dropped.
// An error report is counted in the buffer (and where its text starts, for
// the first) and passed on to the flushing thread's count.
int printInto(PrintBuffer& buffer, const char* format, va_list ap, bool report) {
    if (report) ++buffer.reports;
    const size_t room = buffer.text.size() - buffer.used;
    const int n = std::vsnprintf(buffer.text.data() + buffer.used, room, format, ap);
    if (n < 0 || static_cast<size_t>(n) >= room) {
        ++buffer.lost;
        return n;
    }
    if (report && buffer.firstReport == PrintBuffer::kNone) buffer.firstReport = buffer.used;
    buffer.used += static_cast<size_t>(n);
    return n;
}

std::atomic<PrintSink> printSink{nullptr};

// Sends a message where the calling thread's messages go: its capture string,
// else the installed sink or standard output, between the print hooks.
int deliver(const char* format, va_list ap) {
    if (std::string* captured = captureSink) return capturePrint(*captured, format, ap);
    if (auto hook = beforePrint.load(std::memory_order_relaxed)) hook();
    const PrintSink sink = printSink.load(std::memory_order_acquire);
    const int r = sink ? sink(format, ap) : std::vprintf(format, ap);
    if (auto hook = afterPrint.load(std::memory_order_relaxed)) hook();
    return r;
}

int deliverFormatted(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    const int r = deliver(format, ap);
    va_end(ap);
    return r;
}

int hostPrint(const char* format, ...) {
    if (!format) return 0;
    const bool report = std::strncmp(format, "ERROR:", 6) == 0;
    if (report) errorReports.fetch_add(1, std::memory_order_relaxed);
    va_list ap;
    va_start(ap, format);
    PrintBuffer* buffer = graphBuffer;
    if (report && !buffer) countReport(format, ap);
    const int r = buffer ? printInto(*buffer, format, ap, report) : deliver(format, ap);
    va_end(ap);
    return r;
}

bool hostRegisterUnit(const char* name, size_t size, UnitCtorFunc ctor, UnitDtorFunc dtor,
                      uint32_t flags) {
    if (!name || !ctor) return false;
    UnitTypeInfo info;
    info.name = name;
    info.recordSize = size;
    info.ctor = ctor;
    info.dtor = dtor;
    info.flags = flags;
    return Registry::instance().addType(std::move(info));
}

bool hostRegisterCommand(const char* unit, const char* command, CommandFunc f) {
    if (!unit || !command || !f) return false;
    return Registry::instance().addCommand(unit, command, f);
}

void hostClearOutputs(UnitRecord* unit, int32_t n) {
    if (n <= 0) return;
    for (uint32_t k = 0; k < unit->numOutputs; ++k)
        std::memset(unit->outBuf[k], 0, sizeof(float) * static_cast<size_t>(n));
}

void* hostAllocate(HostWorld* world, size_t bytes) {
    if (!world || !world->hostData) return nullptr;
    return static_cast<Pool*>(world->hostData)->allocate(bytes);
}

void hostRelease(HostWorld* world, void* p) {
    if (!world || !world->hostData || !p) return;
    static_cast<Pool*>(world->hostData)->release(p);
}

}  // namespace

long unitErrorReports() { return errorReports.load(); }

ErrorReports takeThreadErrorReports() {
    ErrorReports taken{threadReports.count, threadReports.first};
    threadReports = ThreadReports{};
    return taken;
}

void setPrintSink(PrintSink sink) { printSink.store(sink, std::memory_order_release); }
void capturePrints(std::string* sink) { captureSink = sink; }

void setPrintHooks(void (*before)(), void (*after)()) {
    beforePrint.store(before);
    afterPrint.store(after);
}

void bufferPrints(PrintBuffer* buffer) { graphBuffer = buffer; }

void flushPrints(PrintBuffer& buffer) {
    threadReports.count += buffer.reports;
    if (buffer.firstReport != PrintBuffer::kNone)
        keepFirstReport(buffer.text.data() + buffer.firstReport, buffer.used - buffer.firstReport);
    buffer.reports = 0;
    buffer.firstReport = PrintBuffer::kNone;
    // Line by line, as the units printed them, so that a sink with a bound
    // on one message takes them whole.
    const char* text = buffer.text.data();
    const char* const end = text + buffer.used;
    while (text < end) {
        const void* newline = std::memchr(text, '\n', static_cast<size_t>(end - text));
        const char* next = newline ? static_cast<const char*>(newline) + 1 : end;
        deliverFormatted("%.*s", static_cast<int>(next - text), text);
        text = next;
    }
    buffer.used = 0;
}

Registry& Registry::instance() {
    static Registry r;
    return r;
}

Registry::Registry() {
    table_.print = hostPrint;
    table_.registerUnit = hostRegisterUnit;
    table_.registerUnitCommand = hostRegisterCommand;
    table_.clearOutputs = hostClearOutputs;
    table_.allocate = hostAllocate;
    table_.release = hostRelease;
    registerHostUnits(*this);
}

bool Registry::addType(UnitTypeInfo info) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (auto it = types_.find(info.name); it != types_.end()) {
        if (loading_ && clashes_.empty())
            clashes_ = "unit type \"" + info.name + "\" is already registered by " +
                       (it->second.library.empty() ? std::string("the host") : it->second.library);
        return false;
    }
    if (loading_) {
        info.library = loading_->fileName;
        loading_->unitTypes.push_back(info.name);
    }
    types_.emplace(info.name, std::move(info));
    return true;
}

void Registry::addBuiltin(UnitTypeInfo info) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    info.library.clear();
    types_[info.name] = std::move(info);
}

bool Registry::addCommand(const std::string& unit, const std::string& command, CommandFunc f) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = types_.find(unit);
    if (it == types_.end()) return false;
    // A library being loaded adds commands to its own types only.
    if (loading_ && it->second.library != loading_->fileName) return false;
    it->second.commands[command] = f;
    return true;
}

const UnitTypeInfo* Registry::find(const std::string& name) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = types_.find(name);
    return it == types_.end() ? nullptr : &it->second;
}

std::vector<const LibraryInfo*> Registry::libraries() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::vector<const LibraryInfo*> out;
    for (auto& l : libraries_) out.push_back(l.get());
    return out;
}

const LibraryInfo& Registry::loadLibrary(const std::string& path) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::error_code ec;
    std::string key = fs::weakly_canonical(path, ec).string();
    if (ec) key = path;
    for (auto& l : libraries_)
        if (l->path == key) return *l;

    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        throw LoadError(path + ": " + (why ? why : "cannot be loaded"));
    }
    using IntFn = int32_t (*)();
    using LoadFn = void (*)(HostInterface*);
    auto apiVersion = reinterpret_cast<IntFn>(dlsym(handle, "api_version"));
    auto serverType = reinterpret_cast<IntFn>(dlsym(handle, "server_type"));
    auto loadFn = reinterpret_cast<LoadFn>(dlsym(handle, "load"));
    if (!apiVersion || !serverType || !loadFn) {
        dlclose(handle);
        throw LoadError(path + ": missing entry point (api_version, server_type and load are required)");
    }
    auto lib = std::make_unique<LibraryInfo>();
    lib->path = key;
    lib->fileName = fs::path(path).filename().string();
    lib->apiVersion = apiVersion();
    lib->serverType = serverType();
    if (lib->apiVersion != 3 || lib->serverType != 1) {
        dlclose(handle);
        throw LoadError(path + ": unsupported interface (api_version " +
                        std::to_string(lib->apiVersion) + ", server_type " +
                        std::to_string(lib->serverType) + "; expected 3 and 1)");
    }
    loading_ = lib.get();
    clashes_.clear();
    loadFn(&table_);
    loading_ = nullptr;
    if (!clashes_.empty()) {
        // A second copy of a library (or two libraries sharing a type name):
        // its own registrations are withdrawn; the library stays mapped, as
        // the types it shares are not its own.
        for (const auto& name : lib->unitTypes) types_.erase(name);
        throw LoadError(path + ": " + clashes_);
    }
    libraries_.push_back(std::move(lib));
    try {
        readDescriptionsBeside(path);
    } catch (const DescriptionError& e) {
        throw LoadError(std::string("unit descriptions: ") + e.what());
    }
    return *libraries_.back();
}

std::string defaultPluginDir() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        fs::path candidate = exe.parent_path().parent_path() / "plugins";
        if (fs::is_directory(candidate, ec)) return candidate.string();
    }
#ifdef HOST_DEFAULT_PLUGIN_DIR
    return HOST_DEFAULT_PLUGIN_DIR;
#else
    return "build/plugins";
#endif
}

const LibraryInfo& loadPlugin(const std::string& name, const std::string& dir) {
    std::string path = name.find('/') != std::string::npos ? name : dir + "/" + name + ".so";
    return Registry::instance().loadLibrary(path);
}

std::vector<const LibraryInfo*> loadAllPlugins(const std::string& dir,
                                               const LoadFailure& onError) {
    std::vector<std::string> files;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir, ec))
        if (e.path().extension() == ".so") files.push_back(e.path().string());
    if (ec) throw LoadError(dir + ": " + ec.message());
    std::sort(files.begin(), files.end(), [](const std::string& a, const std::string& b) {
        return fs::path(a).filename() < fs::path(b).filename();
    });
    std::vector<const LibraryInfo*> out;
    for (auto& f : files) {
        try {
            const LibraryInfo* lib = &Registry::instance().loadLibrary(f);
            // A link to a library already loaded would register its types twice.
            if (std::find(out.begin(), out.end(), lib) != out.end())
                throw LoadError(f + ": the same library as " + lib->fileName + ", whose unit types are already registered");
            out.push_back(lib);
        } catch (const LoadError& e) {
            if (!onError) throw;
            onError(f, e);
        }
    }
    return out;
}

}  // namespace host
