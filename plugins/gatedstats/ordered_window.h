// MedianTriggered's window kept in ascending order as samples come and go,
// so a take costs O(N) instead of a full selection sort, while the median
// stays exactly the entry the selection sort below leaves in the middle.
//
// The selection sort (for k = N .. 2 the first strictly largest of the first
// k entries swaps with entry k - 1) puts every value where the ordered window
// has it; only the arrangement of entries that compare equal but differ in
// their bits (-0 and +0, and subnormals against zeros when denormals are
// treated as zero) depends on where they sat. When the median falls on such a
// mixed run, the sort's own passes are replayed with a tournament tree in
// O(N log N). A NaN makes every comparison with it false, so while one is in
// the window the sort itself runs.
#pragma once

#include <cstdint>
#include <cstring>

namespace gatedstats {

inline uint32_t bitsOf(float v) {
    uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// Selection sort, largest first to the end: the first of equal maxima wins
// and a comparison with NaN never replaces the candidate. Pass k only touches
// entries below k, so entries from `needed` up are final once pass needed + 1
// is done: the passes below it cannot change what the median reads and are
// skipped.
inline int32_t lastPassFor(int32_t needed) { return needed + 1 > 2 ? needed + 1 : 2; }

inline void selectionSort(float* v, int32_t count, int32_t needed) {
    for (int32_t k = count; k >= lastPassFor(needed); --k) {
        int32_t largest = 0;
        for (int32_t j = 1; j < k; ++j)
            if (v[j] > v[largest]) largest = j;
        const float t = v[largest];
        v[largest] = v[k - 1];
        v[k - 1] = t;
    }
}

// Tournament tree over the positions of `v`: node i holds the position of the
// first largest entry below it (-1 for none), leaves from `size` on. Without
// NaN its root is exactly the entry the sort's scan would pick.
struct Tournament {
    int32_t* node;  // 2 * size entries
    int32_t size;   // a power of two, at least the entry count
    const float* v;

    int32_t winner(int32_t left, int32_t right) const {
        if (left < 0) return right;
        if (right < 0) return left;
        return v[right] > v[left] ? right : left;
    }
    void build(int32_t count) {
        for (int32_t i = 0; i < size; ++i) node[size + i] = i < count ? i : -1;
        for (int32_t i = size - 1; i >= 1; --i) node[i] = winner(node[2 * i], node[2 * i + 1]);
    }
    void refresh(int32_t position, int32_t leaf) {
        int32_t i = size + position;
        node[i] = leaf;
        for (i >>= 1; i >= 1; i >>= 1) node[i] = winner(node[2 * i], node[2 * i + 1]);
    }
};

// The selection sort's passes from `count` down to the last one the median
// needs, each pick taken from the tree: the same swaps in O(N log N).
// Requires a window without NaN.
inline void replaySort(float* v, int32_t count, int32_t needed, Tournament& t) {
    t.v = v;
    t.build(count);
    for (int32_t k = count; k >= lastPassFor(needed); --k) {
        const int32_t largest = t.node[1];
        const float moved = v[largest];
        v[largest] = v[k - 1];
        v[k - 1] = moved;
        t.refresh(k - 1, -1);
        if (largest != k - 1) t.refresh(largest, largest);
    }
}

// Ascending by value, entries that compare equal ordered by their bits: a
// strict total order on the non-NaN floats.
inline bool ordersBefore(float a, float b) {
    if (a < b) return true;
    if (b < a) return false;
    return bitsOf(a) < bitsOf(b);
}

// The non-NaN entries of the window in that order, and how many NaN there are.
struct OrderedWindow {
    float* entry;  // `count` entries
    int32_t count;
    int32_t nanCount;

    int32_t lowerBound(float x) const {
        int32_t lo = 0, hi = count;
        while (lo < hi) {
            const int32_t mid = lo + (hi - lo) / 2;
            if (ordersBefore(entry[mid], x)) lo = mid + 1;
            else hi = mid;
        }
        return lo;
    }
    // Where `x` sits: found by search, or by a scan should the order ever
    // disagree with the one the entries were placed in.
    int32_t find(float x) const {
        const int32_t at = lowerBound(x);
        if (at < count && bitsOf(entry[at]) == bitsOf(x)) return at;
        for (int32_t i = 0; i < count; ++i)
            if (bitsOf(entry[i]) == bitsOf(x)) return i;
        return count - 1;
    }
    void insert(float x) {
        const int32_t at = lowerBound(x);
        std::memmove(entry + at + 1, entry + at, sizeof(float) * static_cast<size_t>(count - at));
        entry[at] = x;
        ++count;
    }
    void remove(float x) {
        const int32_t at = find(x);
        std::memmove(entry + at, entry + at + 1, sizeof(float) * static_cast<size_t>(count - at - 1));
        --count;
    }
    // One window slot changes from `leaving` to `entering`: the entries in
    // between move by one place.
    void replace(float leaving, float entering) {
        const bool leavingNaN = leaving != leaving, enteringNaN = entering != entering;
        if (leavingNaN || enteringNaN) {
            if (leavingNaN) --nanCount;
            else remove(leaving);
            if (enteringNaN) ++nanCount;
            else insert(entering);
            return;
        }
        const int32_t from = find(leaving);
        const int32_t to = lowerBound(entering);
        if (to > from) {
            std::memmove(entry + from, entry + from + 1, sizeof(float) * static_cast<size_t>(to - 1 - from));
            entry[to - 1] = entering;
        } else {
            std::memmove(entry + to + 1, entry + to, sizeof(float) * static_cast<size_t>(from - to));
            entry[to] = entering;
        }
    }
    // True when the entries comparing equal to entry `i` differ in their bits,
    // so which of them the sort leaves at `i` depends on their places.
    bool mixedAt(int32_t i) const {
        const float x = entry[i];
        int32_t lo = 0, hi = i;
        while (lo < hi) {  // first entry not below x
            const int32_t mid = lo + (hi - lo) / 2;
            if (entry[mid] < x) lo = mid + 1;
            else hi = mid;
        }
        const int32_t first = lo;
        lo = i;
        hi = count;
        while (lo < hi) {  // first entry above x
            const int32_t mid = lo + (hi - lo) / 2;
            if (x < entry[mid]) hi = mid;
            else lo = mid + 1;
        }
        return bitsOf(entry[first]) != bitsOf(entry[lo - 1]);
    }
};

}  // namespace gatedstats
