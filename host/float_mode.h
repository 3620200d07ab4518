// The processor's treatment of subnormal floats while the host runs unit
// code. Real-time hosts flush them: a unit whose state decays into the
// subnormal range would otherwise run many times slower for as long as the
// decay lasts. A scope sets the mode for the calling thread and gives the
// caller's own setting back when it ends, so the library behaves when
// embedded.
#pragma once

#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace host {

class FloatModeScope {
public:
    // flush: subnormal results become zero and subnormal operands read as
    // zero; otherwise IEEE gradual underflow.
    explicit FloatModeScope(bool flush) : saved_(read()) { write(flush ? (saved_ | kFlushBits) : (saved_ & ~kFlushBits)); }
    ~FloatModeScope() { write(saved_); }
    FloatModeScope(const FloatModeScope&) = delete;
    FloatModeScope& operator=(const FloatModeScope&) = delete;

private:
#if defined(__x86_64__) || defined(__i386__)
    static constexpr uint64_t kFlushBits = 0x8040;  // MXCSR flush-to-zero (bit 15), denormals-are-zero (bit 6)
    static uint64_t read() { return _mm_getcsr(); }
    static void write(uint64_t v) { _mm_setcsr(static_cast<unsigned>(v)); }
#elif defined(__aarch64__)
    static constexpr uint64_t kFlushBits = uint64_t{1} << 24;  // FPCR.FZ: flushes both inputs and results
    static uint64_t read() {
        uint64_t v;
        asm volatile("mrs %0, fpcr" : "=r"(v));
        return v;
    }
    static void write(uint64_t v) { asm volatile("msr fpcr, %0" : : "r"(v)); }
#else
    static constexpr uint64_t kFlushBits = 0;
    static uint64_t read() { return 0; }
    static void write(uint64_t) {}
#endif
    uint64_t saved_;
};

}  // namespace host
