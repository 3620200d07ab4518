// SensoryDissonance: picks the power peaks of the lower quarter of each new
// spectral frame, refines them by parabolic interpolation and sums a
// roughness term over pairs of nearby peaks.
#include <cmath>

#include "plugins/roughness/units.h"
#include "spectral/spectral.h"

using namespace frame;

namespace {

enum { kBuffer, kMaxPeaks, kThreshold, kNorm, kClamp, kNumInputs };

struct SensoryDissonance {
    UnitRecord unit;
    int32_t frameParamsSet;  // scanBins and binHz taken from the first frame
    int32_t scanBins;        // bins 1..scanBins are scanned
    int32_t binHz;           // whole hertz per bin
    int32_t maxPeaks;        // peak slots, at least 1
    float threshold;         // minimum power of a peak
    float* peakFreqs;        // this frame's peaks, Hz
    float* peakAmps;         // this frame's peak amplitudes
    float norm;              // factor applied to the sum
    int32_t clampValue;      // upper limit of the output
    float held;              // last output value
};

// Parabolic peak search over bins 1..last; returns the number of peaks found.
int32_t findPeaks(SensoryDissonance* s, const float* data, int32_t last) {
    const float threshold = s->threshold;
    const float hz = static_cast<float>(s->binHz);
    int32_t count = 0;
    float prev2 = 0.0f, prev = 0.0f;
    for (int32_t j = 1; j <= last; ++j) {
        const float p = data[2 * j + 1] * data[2 * j + 1] + data[2 * j] * data[2 * j];
        if (j >= 3 && prev > threshold && prev > prev2 && prev > p) {
            const float o = (p + prev2) - (prev + prev);
            float t, peak;
            if (std::fabs(static_cast<double>(o)) > 0.00001) {
                t = (prev2 - p) / (o + o);
                peak = static_cast<float>(static_cast<double>(t * t) * (static_cast<double>(o) * 0.5) +
                                          static_cast<double>(p - prev2) * 0.5 * static_cast<double>(t) +
                                          static_cast<double>(prev));
            } else {
                t = 0.0f;
                peak = prev;
            }
            s->peakFreqs[count] = (static_cast<float>(j - 1) + t) * hz;
            s->peakAmps[count] = std::sqrt(peak);
            ++count;
        }
        if (j >= 3 && count == s->maxPeaks) break;
        prev2 = prev;
        prev = p;
    }
    return count;
}

// Each peak pairs with at most the next 19 peaks, up to twice its frequency.
float roughness(const float* freqs, const float* amps, int32_t count) {
    float sum = 0.0f;
    for (int32_t i = 0; i < count - 1; ++i) {
        const float fi = freqs[i];
        const float s = 0.24f / (0.21f * fi + 19.0f);
        const int32_t end = i + 20 < count ? i + 20 : count;
        for (int32_t j = i + 1; j < end; ++j) {
            if (freqs[j] > 2.0f * fi) break;
            const float d = freqs[j] - fi;
            sum = sum + (std::exp(d * (s * -3.5f)) - std::exp(d * (s * -5.75f))) * (amps[i] * amps[j]);
        }
    }
    return sum;
}

void next(UnitRecord* u, int32_t) {
    SensoryDissonance* s = self<SensoryDissonance>(u);
    const float bufferInput = in0(u, kBuffer);
    SampleBuffer* buf = spectral::frameOrNull(u, bufferInput);
    if (buf) {
        if (!s->frameParamsSet) {
            const int32_t frames = buf->frames;
            s->frameParamsSet = 1;
            s->scanBins = static_cast<int32_t>(static_cast<double>(frames) * 0.25);
            const double hz = u->world->sampleRate / static_cast<double>(frames);
            s->binHz = (hz >= 0.0 && hz < 2147483648.0) ? static_cast<int32_t>(hz) : 0;
        }
        const float* data = spectral::frameToComplex(buf);
        // Scan no further than the bins the frame actually holds.
        const int32_t bins = spectral::binCount(buf);
        const int32_t last = s->scanBins < bins ? s->scanBins : bins;
        const int32_t count = findPeaks(s, data, last);
        const float d = roughness(s->peakFreqs, s->peakAmps, count) * s->norm;
        const float limit = static_cast<float>(s->clampValue);
        s->held = d < limit ? d : limit;
    }
    out(u, 0)[0] = s->held;
}

void destruct(UnitRecord* u) {
    SensoryDissonance* s = self<SensoryDissonance>(u);
    release(u, s->peakFreqs, s->peakAmps);
}

void construct(UnitRecord* u) {
    SensoryDissonance* s = self<SensoryDissonance>(u);
    s->frameParamsSet = 0;
    s->scanBins = 0;
    s->binHz = 0;
    // At least one slot: the stop test follows the recording of a peak.
    const int32_t maxPeaks = frame::truncToInt(in0(u, kMaxPeaks));
    s->maxPeaks = maxPeaks > 1 ? maxPeaks : 1;
    s->threshold = in0(u, kThreshold);
    const size_t peaks = static_cast<size_t>(s->maxPeaks);
    if (!allocateOrRunSilent(u, poolArray(s->peakFreqs, peaks), poolArray(s->peakAmps, peaks))) return;
    s->norm = in0(u, kNorm);
    s->clampValue = frame::truncToInt(in0(u, kClamp));
    s->held = 0.0f;
    u->calcFunc = next;
}

}  // namespace

const frame::UnitType sensoryDissonanceType = {
    .name = "SensoryDissonance",
    .recordSize = sizeof(SensoryDissonance),
    .construct = construct,
    .destruct = destruct,
    .flags = 1,
    .minInputs = kNumInputs,
    .minOutputs = 1,
};
