// SpectralEntropy: splits the lower half of each new spectral frame into
// bands of equal width and outputs, per band, the entropy of its bin powers
// normalised by the band's largest power.
#include <cmath>

#include "plugins/roughness/units.h"
#include "spectral/spectral.h"

using namespace frame;

namespace {

enum { kBuffer, kFftSize, kBands, kNumInputs };

struct SpectralEntropy {
    UnitRecord unit;
    int32_t fftSize;     // frames a frame must have to be analysed
    int32_t numBands;    // bands after adjustment
    int32_t* bandStart;  // first bin of each band; the last entry is fftSize / 2
    float* binPower;     // power of each bin of the current frame
    float* entropy;      // held band entropies
};

float bandEntropy(float* power, const float* data, int32_t start, int32_t end) {
    float largest = 0.0f;
    for (int32_t k = start; k < end; ++k) {
        power[k] = data[2 * k] * data[2 * k] + data[2 * k + 1] * data[2 * k + 1];
        if (power[k] > largest) largest = power[k];
    }
    if (!(largest > 0.0f)) return 0.0f;
    const float recip = 1.0f / largest;
    float h = 0.0f;
    for (int32_t k = start; k < end; ++k) {
        const float p = recip * power[k];
        if (p > 0.0f) h = h - std::log2(p) * p;
    }
    return h;
}

void next(UnitRecord* u, int32_t) {
    SpectralEntropy* s = self<SpectralEntropy>(u);
    const float bufferInput = in0(u, kBuffer);
    SampleBuffer* buf = spectral::frameOrNull(u, bufferInput);
    if (buf && buf->frames == s->fftSize && buf->samples >= s->fftSize) {
        float* data = spectral::frameToComplex(buf);
        data[1] = 0.0f;  // bin 0's power is the DC value squared, for later readers too
        for (int32_t b = 0; b < s->numBands; ++b)
            s->entropy[b] = bandEntropy(s->binPower, data, s->bandStart[b], s->bandStart[b + 1]);
    }
    const int32_t outputs = static_cast<int32_t>(numOutputs(u));
    for (int32_t b = 0; b < outputs; ++b) out(u, b)[0] = b < s->numBands ? s->entropy[b] : 0.0f;
}

void destruct(UnitRecord* u) {
    SpectralEntropy* s = self<SpectralEntropy>(u);
    release(u, s->bandStart, s->entropy, s->binPower);
}

void construct(UnitRecord* u) {
    SpectralEntropy* s = self<SpectralEntropy>(u);
    const int32_t fftSize = frame::truncToInt(in0(u, kFftSize));
    int32_t bands = frame::truncToInt(in0(u, kBands));
    const int32_t half = fftSize / 2;
    // Below two bins per frame there is nothing to analyse.
    if (half < 1) return runSilent(u);
    // A band count of 0 (like a negative one) gives less than one bin per
    // band: one bin per band, half bands.
    int32_t per = bands != 0 ? half / bands : 0;
    if (per < 1) {
        per = 1;
        bands = half;
    }
    if (!allocateOrRunSilent(u, poolArray(s->bandStart, static_cast<size_t>(bands) + 1),
                             poolArray(s->entropy, static_cast<size_t>(bands)),
                             poolArray(s->binPower, static_cast<size_t>(half))))
        return;
    s->fftSize = fftSize;
    s->numBands = bands;
    for (int32_t b = 0; b < bands; ++b) s->bandStart[b] = b * per;
    s->bandStart[bands] = half;
    u->calcFunc = next;
}

}  // namespace

const frame::UnitType spectralEntropyType = {
    .name = "SpectralEntropy",
    .recordSize = sizeof(SpectralEntropy),
    .construct = construct,
    .destruct = destruct,
    .flags = 1,
    .minInputs = kNumInputs,
};
