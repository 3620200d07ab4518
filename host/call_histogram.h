// Per-call times of one unit in logarithmic buckets, sixteen to an octave
// (each about 4 % wide), held inline so that recording a call never
// allocates or locks.
#pragma once

#include <array>
#include <cstdint>

namespace host {

class CallHistogram {
public:
    static constexpr int kBuckets = 16 + 60 * 16;

    void add(uint64_t ns) {
        ++count_[static_cast<size_t>(bucketOf(ns))];
        ++total_;
    }
    uint64_t total() const { return total_; }

    // The upper edge of the bucket holding the call of rank ceil(q x total)
    // in ascending order (q in (0, 1]); 0 when nothing was recorded.
    uint64_t quantile(double q) const {
        if (total_ == 0) return 0;
        uint64_t rank = static_cast<uint64_t>(q * static_cast<double>(total_));
        if (static_cast<double>(rank) < q * static_cast<double>(total_)) ++rank;
        if (rank < 1) rank = 1;
        uint64_t seen = 0;
        for (int b = 0; b < kBuckets; ++b) {
            seen += count_[static_cast<size_t>(b)];
            if (seen >= rank) return upperEdge(b);
        }
        return upperEdge(kBuckets - 1);
    }

    // Times below 16 ns have a bucket each; above, the top five bits choose.
    static int bucketOf(uint64_t ns) {
        if (ns < 16) return static_cast<int>(ns);
        const int e = 63 - __builtin_clzll(ns);
        return 16 + (e - 4) * 16 + static_cast<int>((ns >> (e - 4)) & 15);
    }
    static uint64_t upperEdge(int b) {
        if (b < 16) return static_cast<uint64_t>(b);
        const int shift = (b - 16) / 16;
        const uint64_t top = 16 + static_cast<uint64_t>((b - 16) % 16) + 1;
        return (top << shift) - 1;
    }

private:
    std::array<uint32_t, kBuckets> count_{};
    uint64_t total_ = 0;
};

}  // namespace host
