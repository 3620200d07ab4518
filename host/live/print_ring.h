// Unit messages in a live run: the host's `print`, called on the audio
// thread, formats into a stack buffer and queues the text in a preallocated
// ring; a normal-priority thread writes the queued messages to standard
// output in order. A message that does not fit is dropped and counted.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <thread>

#include "host/live/ring.h"

namespace live {

class PrintRing {
public:
    static constexpr size_t kMaxMessage = 4096;  // longer text is cut and counted

    explicit PrintRing(size_t bytes = size_t(1) << 20);
    ~PrintRing();  // stops the drain thread, writing what is queued

    // Audio thread: queues one formatted message; returns its length, or -1
    // when it was dropped.
    int push(const char* format, va_list args);

    // Starts the thread that writes queued messages to `out`.
    void start(FILE* out);
    // Writes whatever is queued, then ends the thread.
    void stop();
    // Makes this ring the target of the host's `print` (until unhooked).
    void hook();
    void unhook();

    long dropped() const { return dropped_.load(std::memory_order_relaxed); }
    long truncated() const { return truncated_.load(std::memory_order_relaxed); }

private:
    void drain();
    size_t writeQueued();

    Ring<char> ring_;
    FILE* out_ = stdout;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<long> dropped_{0}, truncated_{0};
};

}  // namespace live
