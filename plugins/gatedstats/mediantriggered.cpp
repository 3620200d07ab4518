// MedianTriggered: median of the last N samples taken while the trigger was
// positive, held between takes.
#include "plugins/gatedstats/ordered_window.h"
#include "plugins/gatedstats/triggered.h"
#include "plugins/gatedstats/units.h"

using namespace frame;

namespace {

struct MedianTriggered {
    UnitRecord unit;
    float* window;      // kept samples
    int32_t length;     // N
    int32_t writePos;   // next slot to write
    float lastValue;    // statistic last computed
    float* sorted;      // scratch copy of the window for the sort
    bool oddLength;     // N is odd
    int32_t midIndex;   // (N - 1) / 2 when odd, else N / 2 - 1
    gatedstats::OrderedWindow ordered;  // the window's non-NaN entries in order
    gatedstats::Tournament tournament;  // picks for replaying the sort

    // The median as the sort over a copy of the window leaves it.
    static float sortedMedian(MedianTriggered* s) {
        const int32_t n = s->length;
        for (int32_t k = 0; k < n; ++k) s->sorted[k] = s->window[k];
        if (s->ordered.nanCount > 0) gatedstats::selectionSort(s->sorted, n, s->midIndex);
        else gatedstats::replaySort(s->sorted, n, s->midIndex, s->tournament);
        return middle(s, s->sorted);
    }
    static float middle(const MedianTriggered* s, const float* v) {
        const int32_t mid = s->midIndex;
        return s->oddLength ? v[mid] : (v[mid + 1] + v[mid]) * 0.5f;
    }
    static float statistic(MedianTriggered* s, float leaving, float entering) {
        gatedstats::OrderedWindow& w = s->ordered;
        w.replace(leaving, entering);
        if (w.nanCount > 0) return sortedMedian(s);
        const int32_t mid = s->midIndex;
        if (w.mixedAt(mid) || (!s->oddLength && w.mixedAt(mid + 1))) return sortedMedian(s);
        return middle(s, w.entry);
    }
    // The window, the sort's scratch copy, the ordered copy and the tree,
    // all zeroed: the window and its order start as N zeros.
    static bool take(UnitRecord* u, MedianTriggered* s, int32_t length) {
        int64_t size = 1;
        while (size < length) size *= 2;
        if (size > (int64_t{1} << 29)) {  // more than the pool could ever hold
            runSilent(u);
            return false;
        }
        const size_t n = static_cast<size_t>(length);
        s->tournament.size = static_cast<int32_t>(size);
        return allocateOrRunSilent(u, poolArray(s->window, n), poolArray(s->sorted, n), poolArray(s->ordered.entry, n),
                                   poolArray(s->tournament.node, 2 * static_cast<size_t>(size)));
    }
    static void setup(MedianTriggered* s, int32_t length) {
        s->oddLength = length % 2 == 1;
        s->midIndex = s->oddLength ? (length - 1) / 2 : length / 2 - 1;
        s->ordered.count = length;
        s->ordered.nanCount = 0;
    }
};

void destruct(UnitRecord* u) {
    MedianTriggered* s = self<MedianTriggered>(u);
    release(u, s->window, s->sorted, s->ordered.entry, s->tournament.node);
}

}  // namespace

const frame::UnitType medianTriggeredType = {
    .name = "MedianTriggered",
    .recordSize = sizeof(MedianTriggered),
    .construct = gatedstats::construct<MedianTriggered>,
    .destruct = destruct,
    .minInputs = gatedstats::kNumInputs,
    .minOutputs = 1,
};
