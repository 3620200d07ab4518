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

// The calling thread's whole floating-point control word (flush bits and
// rounding), read and written as one value, so that worker threads run
// units exactly as the thread that started the block.
uint64_t floatMode();
void setFloatMode(uint64_t mode);

class FloatModeScope {
public:
    // flush: subnormal results become zero and subnormal operands read as
    // zero; otherwise IEEE gradual underflow.
    explicit FloatModeScope(bool flush) : saved_(floatMode()) {
        setFloatMode(flush ? (saved_ | kFlushBits) : (saved_ & ~kFlushBits));
    }
    ~FloatModeScope() { setFloatMode(saved_); }
    FloatModeScope(const FloatModeScope&) = delete;
    FloatModeScope& operator=(const FloatModeScope&) = delete;

private:
#if defined(__x86_64__) || defined(__i386__)
    static constexpr uint64_t kFlushBits = 0x8040;  // MXCSR flush-to-zero (bit 15), denormals-are-zero (bit 6)
#elif defined(__aarch64__)
    static constexpr uint64_t kFlushBits = uint64_t{1} << 24;  // FPCR.FZ: flushes both inputs and results
#else
    static constexpr uint64_t kFlushBits = 0;
#endif
    uint64_t saved_;
};

#if defined(__x86_64__) || defined(__i386__)
inline uint64_t floatMode() { return _mm_getcsr(); }
inline void setFloatMode(uint64_t mode) {
    if (_mm_getcsr() != mode) _mm_setcsr(static_cast<unsigned>(mode));
}
#elif defined(__aarch64__)
inline uint64_t floatMode() {
    uint64_t v;
    asm volatile("mrs %0, fpcr" : "=r"(v));
    return v;
}
inline void setFloatMode(uint64_t mode) { asm volatile("msr fpcr, %0" : : "r"(mode)); }
#else
inline uint64_t floatMode() { return 0; }
inline void setFloatMode(uint64_t) {}
#endif

}  // namespace host
