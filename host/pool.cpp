// The real-time pool behind the host table's allocate and release: a byte
// budget over aligned, zero-filled blocks, with one call that can be made to
// fail.
#include "host/host.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace host {

namespace {
constexpr size_t kPoolAlign = 64;  // header size too, so blocks stay aligned
thread_local long* tally = nullptr;
}  // namespace

void Pool::setTally(long* t) { tally = t; }

Pool::~Pool() = default;

void* Pool::allocate(size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    const long call = static_cast<long>(calls_++);
    const auto refuse = [this]() -> void* {
        if (tally) ++*tally;
        return nullptr;
    };
    if (call == failCall_) return refuse();
    if (bytes > capacity_ || used_ > capacity_ - bytes) return refuse();
    if (bytes > SIZE_MAX - 2 * kPoolAlign) return refuse();
    const size_t total = (bytes + kPoolAlign - 1) / kPoolAlign * kPoolAlign + kPoolAlign;
    void* raw = std::aligned_alloc(kPoolAlign, total);
    if (!raw) return refuse();
    std::memset(raw, 0, total);
    *static_cast<size_t*>(raw) = bytes;
    used_ += bytes;
    ++live_;
    return static_cast<char*>(raw) + kPoolAlign;
}

void Pool::release(void* p) {
    if (!p) return;
    std::lock_guard<std::mutex> lock(mutex_);
    char* raw = static_cast<char*>(p) - kPoolAlign;
    used_ -= *reinterpret_cast<size_t*>(raw);
    --live_;
    std::free(raw);
}

}  // namespace host
