// SmoothDecimator: sample-rate reduction whose captures are joined by a
// four-point cubic, cross-faded with the oldest of the four points.
#include <cmath>

#include "plugins/shapers/units.h"

using namespace frame;

namespace {

enum { kSignal, kRate, kSmoothing };

constexpr int kHistory = 8;  // ring of captures, indexed with AND 7

struct SmoothDecimator {
    UnitRecord unit;
    float phase;     // sample clock, in [0, 1) after each step
    float* history;  // the last eight captured input samples
    int writeIndex;  // ring position of the newest capture
};

void next(UnitRecord* u, int32_t n) {
    SmoothDecimator* s = self<SmoothDecimator>(u);
    const float* x = in(u, kSignal);
    float* y = out(u, 0);
    const float rate = static_cast<float>(sampleRate(u));
    const float raw = in0(u, kRate) / rate;
    // Clip to [0, 1]: the sum in float, the halving in double.
    const float inc =
        static_cast<float>(static_cast<double>(std::fabs(raw - 0.0f) + 0.0f + 1.0f - std::fabs(raw - 1.0f)) * 0.5);
    const float mix = in0(u, kSmoothing);
    const float* h = s->history;
    float phase = s->phase;
    int j = s->writeIndex;
    for (int32_t i = 0; i < n; ++i) {
        phase += inc;
        if (phase >= 1.0f) {
            phase += -1.0f;
            j = (j + 1) & 7;
            s->history[j] = x[i];
        }
        const float t = phase;
        const float y3 = h[j];
        const float y2 = h[(j - 1) & 7];
        const float y1 = h[(j - 2) & 7];
        const float y0 = h[(j - 3) & 7];
        const float t1 = ((y0 + y0) + y2 * 4.0f - y1 * 5.0f) - y3;
        const float t2 = ((y1 - y2) * 3.0f - y0) + y3;
        const float p = (t1 + t2 * t) * t + (y2 - y0);
        const float v = p * (t * 0.5f) + y1;
        y[i] = (v - y0) * mix + y0;
    }
    s->phase = phase;
    s->writeIndex = j;
}

void construct(UnitRecord* u) {
    SmoothDecimator* s = self<SmoothDecimator>(u);
    s->phase = 0.0f;
    s->writeIndex = 0;
    // The first outputs read the ring before eight captures exist: it starts silent.
    if (!allocateOrRunSilent(u, poolArray(s->history, kHistory))) return;
    u->calcFunc = next;
    next(u, 1);
}

void destruct(UnitRecord* u) { release(u, self<SmoothDecimator>(u)->history); }

}  // namespace

const frame::UnitType smoothDecimatorType = {
    .name = "SmoothDecimator",
    .recordSize = sizeof(SmoothDecimator),
    .construct = construct,
    .destruct = destruct,
    .minInputs = 3,
    .minOutputs = 1,
};
