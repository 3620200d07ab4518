// A single-producer, single-consumer ring of trivially copyable items. The
// producer (the audio callback) and the consumer (a normal-priority thread)
// never wait for each other: a write that does not fit is refused whole and
// the caller counts it. Storage is allocated once, at construction.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <type_traits>

namespace live {

template <class T>
class Ring {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    // Holds at least `capacity` items (rounded up to a power of two).
    explicit Ring(size_t capacity) : size_(roundUp(std::max<size_t>(capacity, 2))), mask_(size_ - 1),
                                     data_(new T[size_]) {}
    Ring(const Ring&) = delete;
    Ring& operator=(const Ring&) = delete;

    size_t capacity() const { return size_; }
    // Items the consumer can read now.
    size_t readable() const {
        return head_.load(std::memory_order_acquire) - tail_.load(std::memory_order_relaxed);
    }
    // Room the producer has now.
    size_t writable() const {
        return size_ - (head_.load(std::memory_order_relaxed) - tail_.load(std::memory_order_acquire));
    }

    // Producer: appends all `n` items, or nothing when they do not fit.
    bool write(const T* items, size_t n) {
        const size_t head = head_.load(std::memory_order_relaxed);
        if (size_ - (head - tail_.load(std::memory_order_acquire)) < n) return false;
        copyIn(head, items, n);
        head_.store(head + n, std::memory_order_release);
        return true;
    }

    // Consumer: takes up to `n` items; returns how many it took.
    size_t read(T* items, size_t n) {
        const size_t tail = tail_.load(std::memory_order_relaxed);
        n = std::min(n, head_.load(std::memory_order_acquire) - tail);
        copyOut(tail, items, n);
        tail_.store(tail + n, std::memory_order_release);
        return n;
    }

private:
    static size_t roundUp(size_t n) {
        size_t p = 1;
        while (p < n) p <<= 1;
        return p;
    }
    void copyIn(size_t at, const T* items, size_t n) {
        const size_t start = at & mask_, first = std::min(n, size_ - start);
        std::memcpy(data_.get() + start, items, first * sizeof(T));
        std::memcpy(data_.get(), items + first, (n - first) * sizeof(T));
    }
    void copyOut(size_t at, T* items, size_t n) const {
        const size_t start = at & mask_, first = std::min(n, size_ - start);
        std::memcpy(items, data_.get() + start, first * sizeof(T));
        std::memcpy(items + first, data_.get(), (n - first) * sizeof(T));
    }

    const size_t size_, mask_;
    std::unique_ptr<T[]> data_;
    // Counters run freely; their difference is the fill.
    alignas(64) std::atomic<size_t> head_{0};
    alignas(64) std::atomic<size_t> tail_{0};
};

}  // namespace live
