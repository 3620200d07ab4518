// MedianTriggered: median of the last N samples taken while the trigger was
// positive, held between takes.
#include "plugins/gatedstats/triggered.h"
#include "plugins/gatedstats/units.h"

using namespace frame;

namespace {

// Selection sort, largest first to the end: the first of equal maxima wins
// and a comparison with NaN never replaces the candidate. Pass k only touches
// entries below k, so entries from `needed` up are final once pass needed + 1
// is done: the passes below it cannot change what the median reads and are
// skipped.
void selectionSort(float* v, int32_t count, int32_t needed) {
    const int32_t lastPass = needed + 1 > 2 ? needed + 1 : 2;
    for (int32_t k = count; k >= lastPass; --k) {
        int32_t largest = 0;
        for (int32_t j = 1; j < k; ++j)
            if (v[j] > v[largest]) largest = j;
        const float t = v[largest];
        v[largest] = v[k - 1];
        v[k - 1] = t;
    }
}

struct MedianTriggered {
    UnitRecord unit;
    float* window;      // kept samples
    int32_t length;     // N
    int32_t writePos;   // next slot to write
    float lastValue;    // statistic last computed
    float* sorted;      // scratch copy of the window
    bool oddLength;     // N is odd
    int32_t midIndex;   // (N - 1) / 2 when odd, else N / 2 - 1

    static float statistic(MedianTriggered* s) {
        const int32_t n = s->length;
        for (int32_t k = 0; k < n; ++k) s->sorted[k] = s->window[k];
        const int32_t mid = s->midIndex;
        selectionSort(s->sorted, n, mid);
        return s->oddLength ? s->sorted[mid] : (s->sorted[mid + 1] + s->sorted[mid]) * 0.5f;
    }
    static void clearExtra(MedianTriggered* s) { s->sorted = nullptr; }
    static bool take(UnitRecord* u, MedianTriggered* s, int32_t length) {
        float** arrays[] = {&s->window, &s->sorted};
        return gatedstats::takeArrays(u, arrays, 2, length);
    }
    static void setup(MedianTriggered* s, int32_t length) {
        s->oddLength = length % 2 == 1;
        s->midIndex = s->oddLength ? (length - 1) / 2 : length / 2 - 1;
    }
};

void destruct(UnitRecord* u) {
    MedianTriggered* s = self<MedianTriggered>(u);
    release(u, s->window);
    release(u, s->sorted);
}

}  // namespace

const frame::UnitType medianTriggeredType = {"MedianTriggered", sizeof(MedianTriggered),
                                             gatedstats::construct<MedianTriggered>, destruct, 0};
