// The print ring and its drain thread.
#include "host/live/print_ring.h"

#include <chrono>
#include <cstring>
#include <vector>

#include "host/host.h"

namespace live {
namespace {

using Length = uint32_t;
// The ring that the host's print calls reach. When it is null, printing goes straight to standard
// output through vprintf.
std::atomic<PrintRing*> hooked{nullptr};

// Installed as the host's print sink. The acquire load pairs with the release store in hook(), so
// a ring seen here is one that hook() published.
int printToRing(const char* format, va_list args) {
    PrintRing* r = hooked.load(std::memory_order_acquire);
    return r ? r->push(format, args) : std::vprintf(format, args);
}

}  // namespace

PrintRing::PrintRing(size_t bytes) : ring_(bytes) {}

// Unhooks first, so no further print can reach this ring while its drain thread is stopped and the
// last messages are written.
PrintRing::~PrintRing() {
    unhook();
    stop();
}

int PrintRing::push(const char* format, va_list args) {
    // One record: the text's length, then the text, written in one piece so
    // that the reader never sees half a message.
    char record[sizeof(Length) + kMaxMessage];
    const int wanted = std::vsnprintf(record + sizeof(Length), kMaxMessage, format ? format : "", args);
    if (wanted < 0) return -1;
    Length n = static_cast<Length>(wanted);
    // vsnprintf returns the full length even when it cut the text. For a 5000-character message,
    // wanted is 5000 and n becomes 4095, the characters the buffer holds before its terminator.
    if (n >= kMaxMessage) {
        n = kMaxMessage - 1;
        truncated_.fetch_add(1, std::memory_order_relaxed);
    }
    std::memcpy(record, &n, sizeof n);
    // The length and the text go in one write, so the ring takes both or refuses both. The reader
    // never finds a length without its text.
    if (!ring_.write(record, sizeof(Length) + n)) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return -1;
    }
    return static_cast<int>(n);
}

void PrintRing::start(FILE* out) {
    out_ = out;
    running_ = true;
    thread_ = std::thread([this] { drain(); });
}

void PrintRing::stop() {
    if (thread_.joinable()) {
        running_ = false;
        thread_.join();
    }
    // Runs even when no thread was started, so messages queued before start() still reach out_.
    writeQueued();
}

void PrintRing::hook() {
    hooked.store(this, std::memory_order_release);
    host::setPrintSink(printToRing);
}

void PrintRing::unhook() {
    PrintRing* self = this;
    // Clears the sink only if this ring is still the hooked one, so a ring that was replaced
    // cannot remove the newer hook.
    if (hooked.compare_exchange_strong(self, nullptr)) host::setPrintSink(nullptr);
}

void PrintRing::drain() {
    while (running_.load(std::memory_order_acquire)) {
        // Sleeps only when nothing was written, so a busy stream is drained without pauses.
        if (writeQueued() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Writes every complete message queued now; returns how many.
size_t PrintRing::writeQueued() {
    size_t count = 0;
    char text[kMaxMessage];
    // A queued length always has its text behind it, because push() writes both together.
    while (ring_.readable() >= sizeof(Length)) {
        Length n = 0;
        ring_.read(reinterpret_cast<char*>(&n), sizeof n);
        ring_.read(text, n);
        std::fwrite(text, 1, n, out_);
        ++count;
    }
    if (count) std::fflush(out_);
    return count;
}

}  // namespace live
