// No calc function touches the heap: every catalogued unit variant runs blocks
// after construction and warm-up while this program counts every call to the
// C allocator and to operator new (the plug-ins are loaded into this process,
// so their calls land here too).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>

#include "host/live/print_ring.h"
#include "host/live/session_stepper.h"
#include "tests/support.h"
#include "catalog/unit_catalog.h"

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
void* __libc_memalign(size_t, size_t);
}

namespace {
std::atomic<bool> counting{false};
std::atomic<long> heapCalls{0};
inline void count() {
    if (counting.load(std::memory_order_relaxed)) heapCalls.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

extern "C" {
void* malloc(size_t n) {
    count();
    return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
    count();
    return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
    count();
    return __libc_realloc(p, n);
}
void free(void* p) {
    if (p) count();
    __libc_free(p);
}
void* aligned_alloc(size_t alignment, size_t n) {
    count();
    return __libc_memalign(alignment, n);
}
int posix_memalign(void** p, size_t alignment, size_t n) {
    count();
    *p = __libc_memalign(alignment, n);
    return *p ? 0 : ENOMEM;
}
}

void* operator new(size_t n) {
    count();
    if (void* p = __libc_malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t n) {
    count();
    if (void* p = __libc_malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    if (p) count();
    __libc_free(p);
}
void operator delete[](void* p) noexcept {
    if (p) count();
    __libc_free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete[](p); }

namespace {

// Heap calls made by `blocks` calls of the unit's calc function.
long heapCallsWhileRunning(UnitRecord* u, host::Rate rate, int blockSize, int blocks) {
    const int n = rate == host::Rate::Audio ? blockSize : 1;
    heapCalls = 0;
    counting = true;
    for (int b = 0; b < blocks; ++b) {
        if (rate == host::Rate::Demand) {
            for (int i = 1; i <= blockSize; ++i) u->calcFunc(u, i);
        } else {
            u->calcFunc(u, n);
        }
    }
    counting = false;
    return heapCalls.load();
}

}  // namespace

namespace {
// A unit whose calc allocates and frees: what the check must catch.
void allocatingCalc(UnitRecord* u, int32_t n) {
    void* volatile p = std::malloc(static_cast<size_t>(n) * sizeof(float));
    std::free(p);
    u->outBuf[0][0] = 0.0f;
}
void allocatingCtor(UnitRecord* u) { u->calcFunc = allocatingCalc; }
}  // namespace

TEST(NoAllocation, CountingSeesTheHeap) {
    // The interposed allocator sees the calls it should, directly and from a
    // unit's calc function run the way the check below runs the plug-ins.
    heapCalls = 0;
    counting = true;
    int* volatile q = new int(3);
    delete q;
    counting = false;
    EXPECT_GE(heapCalls.load(), 2);

    host::UnitTypeInfo t;
    t.name = "allocating_probe";
    t.recordSize = sizeof(UnitRecord);
    t.ctor = allocatingCtor;
    host::Registry::instance().addBuiltin(t);
    host::Engine e({.sampleRate = 48000, .blockSize = 64});
    const int id = e.add("allocating_probe", host::Rate::Audio, {0.0f});
    e.construct();
    e.run(2);
    EXPECT_EQ(heapCallsWhileRunning(e.record(id), host::Rate::Audio, 64, 4), 8);
}

TEST(NoAllocation, NoUnitTouchesTheHeapInSteadyState) {
    int checked = 0;
    for (const catalog::Entry& entry : catalog::all()) {
        if (!std::filesystem::exists(std::string(UGEN_PLUGIN_DIR) + "/" + entry.library + ".so")) continue;
        testing_support::plugin(entry.library);
        for (int blockSize : {64, 1}) {
            host::Engine e({.sampleRate = 48000, .blockSize = blockSize, .verbosity = 0});
            const int id = catalog::build(e, entry);
            e.run(8);  // warm-up: first blocks, buffered streams opened
            UnitRecord* u = e.record(id);
            EXPECT_EQ(heapCallsWhileRunning(u, entry.rate, blockSize, 64), 0)
                << catalog::label(entry) << ", block size " << blockSize;
        }
        ++checked;
    }
    EXPECT_GT(checked, 0);
}

namespace {
// A unit type with a command, so that commands delivered from the live
// callback are counted too.
int commandsSeen = 0;
void pokeCommand(UnitRecord*, CommandArgs* args) { commandsSeen += args && args->tags ? 1 : 0; }
void quietCalc(UnitRecord*, int32_t) {}
void commandProbeCtor(UnitRecord* u) { u->calcFunc = quietCalc; }
}  // namespace

TEST(NoAllocation, TheLiveCallbackTouchesNoHeap) {
    // A patch with an input, a meter printing every other block and commands
    // with every kind of argument, run through the callback's work in place
    // (period 256) and through the FIFO (period 100).
    testing_support::plugin("power");
    testing_support::plugin("textmeter");
    host::UnitTypeInfo t;
    t.name = "command_probe";
    t.recordSize = sizeof(UnitRecord);
    t.ctor = commandProbeCtor;
    t.commands["poke"] = pokeCommand;
    host::Registry::instance().addBuiltin(t);
    const nlohmann::json doc = {
        {"blockSize", 64},
        {"blocks", 200},
        {"units",
         {{{"name", "mic"}, {"type", "input"}},
          {{"name", "tone"}, {"type", "sine"}, {"params", {{"freq", 220}}}},
          {{"name", "meter"}, {"type", "RMS"}, {"inputs", {"tone", 10}}},
          {{"name", "tick"}, {"type", "impulse"}, {"rate", "control"}, {"params", {{"period", 2}}}},
          {{"name", "vu"}, {"type", "TextVU"}, {"rate", "control"}, {"inputs", {"tick", "meter", 30, 0, 4, 116, 111, 110, 101}}},
          {{"name", "probe"}, {"type", "command_probe"}}}},
        {"commands",
         {{{"block", 3}, {"unit", "probe"}, {"name", "poke"}, {"args", {"some text", 7, 2.5}}},
          {{"block", 120}, {"unit", "probe"}, {"name", "poke"}, {"args", nlohmann::json::array()}}}},
        {"record", {"meter", "mic", "tone"}}};
    for (int period : {256, 100}) {
        SCOPED_TRACE("period " + std::to_string(period));
        const render::Patch patch = render::parsePatch(doc, ".", {});
        render::Session session(patch);
        live::SessionStepper stepper(session);
        live::Ring<float> recording(200 * 64 * 3);
        live::Processor p(stepper, {64, period, 3, 1}, &recording);
        live::PrintRing prints;
        prints.hook();
        std::vector<float> in(static_cast<size_t>(period), 0.25f), a(in.size()), b(in.size()), c(in.size());
        const float* ins[] = {in.data()};
        float* outs[] = {a.data(), b.data(), c.data()};
        commandsSeen = 0;
        p.process(period, ins, outs);  // warm-up
        heapCalls = 0;
        counting = true;
        while (!p.done()) p.process(period, ins, outs);
        counting = false;
        prints.unhook();
        EXPECT_EQ(heapCalls.load(), 0);
        EXPECT_EQ(commandsSeen, 2);
        EXPECT_EQ(prints.dropped(), 0);
        EXPECT_EQ(recording.readable(), 200u * 64 * 3);
        FILE* sink = std::fopen("/dev/null", "w");
        prints.start(sink);
        prints.stop();
        std::fclose(sink);
        session.finish();
    }
}
