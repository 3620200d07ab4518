// Chromagram: folds each new spectral frame's power onto n pitch classes per
// octave (linear interpolation between neighbouring bins), optionally
// leaky-integrated over frames and normalised to sum 1.
#include <cmath>

#include "plugins/pitchclass/units.h"
#include "spectral/spectral.h"

using namespace frame;

namespace {

enum { kBuffer, kFftSize, kClasses, kBase, kOctaves, kIntegrate, kCoef, kRatio, kNormalise, kNumInputs };

constexpr float kDefaultBase = 32.703197f;

struct Chromagram {
    UnitRecord unit;
    float scale;          // 1 / (N x numOctaves)
    int32_t numClasses;   // n, pitch classes per octave
    int32_t numOctaves;   // octaves analysed, at least 1
    int32_t tableLength;  // numOctaves x n x 2
    int32_t* binIndex;    // per (octave, class): lower bin k, or -1 when unusable
    float* binWeight;     // per (octave, class): weights of bins k and k + 1
    float* chroma;        // current values, also the held outputs
};

// Power of bin k in complex form (bin 0 pairs DC with Nyquist).
inline float power(const float* data, int32_t k) {
    return data[2 * k] * data[2 * k] + data[2 * k + 1] * data[2 * k + 1];
}

void fold(Chromagram* s, const float* data, int32_t bins) {
    const int32_t n = s->numClasses;
    const float scale = s->scale;
    float* chroma = s->chroma;
    for (int32_t o = 0; o < s->numOctaves; ++o) {
        for (int32_t j = 0; j < n; ++j) {
            const int32_t e = o * n + j;
            const int32_t k = s->binIndex[e];
            // Both bins of the pair must lie in the frame supplied.
            if (k < 0 || k >= bins) continue;
            const float lower = power(data, k);
            const float upper = power(data, k + 1);
            chroma[j] = chroma[j] + (upper * s->binWeight[2 * e + 1] + lower * s->binWeight[2 * e]) * scale;
        }
    }
}

void next(UnitRecord* u, int32_t) {
    Chromagram* s = self<Chromagram>(u);
    const int32_t normalise = frame::truncToInt(in0(u, kNormalise));
    const float bufferInput = in0(u, kBuffer);
    const int32_t n = s->numClasses;
    float* chroma = s->chroma;
    SampleBuffer* buf = spectral::frameOrNull(u, bufferInput);
    if (buf) {
        const float* data = spectral::frameToComplex(buf);
        if (frame::truncToInt(in0(u, kIntegrate)) > 0) {
            // min(1, coef); a NaN coefficient counts as 1 so one bad value
            // cannot turn the leaky sum into NaN for the unit's whole life.
            const float coef = in0(u, kCoef);
            const float g = coef < 1.0f ? coef : 1.0f;
            for (int32_t j = 0; j < n; ++j) chroma[j] *= g;
        } else {
            for (int32_t j = 0; j < n; ++j) chroma[j] = 0.0f;
        }
        fold(s, data, spectral::binCount(buf));
        if (normalise != 0) {
            float total = 0.0f;
            for (int32_t j = 0; j < n; ++j) total += chroma[j];
            if (total > 0.0001f) {
                const float recip = 1.0f / total;
                for (int32_t j = 0; j < n; ++j) chroma[j] *= recip;
            }
        }
    }
    const int32_t outputs = static_cast<int32_t>(numOutputs(u));
    for (int32_t j = 0; j < outputs; ++j) out(u, j)[0] = j < n ? chroma[j] : 0.0f;
}

// Lower bin of a class position, or -1 when the position is not a usable
// bin number (NaN, infinite, negative beyond bin 0, past the int range).
inline int32_t lowerBin(float a) {
    if (!(a > -1.0f && a < 2147483648.0f)) return -1;
    return static_cast<int32_t>(a);
}

void destruct(UnitRecord* u) {
    Chromagram* s = self<Chromagram>(u);
    release(u, s->binIndex, s->binWeight, s->chroma);
}

void construct(UnitRecord* u) {
    Chromagram* s = self<Chromagram>(u);
    const double sr = u->world->sampleRate;
    const float nyquist = static_cast<float>(sr * 0.5);
    const int32_t fftSize = frame::truncToInt(in0(u, kFftSize));
    const int32_t n = frame::truncToInt(in0(u, kClasses));
    float base = in0(u, kBase);
    int32_t octaves = frame::truncToInt(in0(u, kOctaves));
    const float ratio = in0(u, kRatio);
    if (fftSize < 1 || n < 1) return runSilent(u);

    const float binWidth = static_cast<float>(sr / fftSize);
    octaves = octaves > 1 ? octaves : 1;
    const float top = nyquist - binWidth;
    // A base that is not a number is replaced like an out-of-range one.
    if (base < 0.0f || base > top / ratio || base != base) base = kDefaultBase;
    if (static_cast<float>(std::pow(static_cast<double>(ratio), octaves) * base) >= top)
        octaves = frame::truncToInt(std::log2(top / base) / std::log2(ratio));
    const int32_t numOctaves = octaves > 1 ? octaves : 1;

    // Table sizes in 64 bits: a huge n or octave count fails like a failed allocation.
    const int64_t entries = static_cast<int64_t>(numOctaves) * n;
    if (entries > INT32_MAX / 2) return runSilent(u);
    s->numClasses = n;
    s->numOctaves = numOctaves;
    s->scale = static_cast<float>(1.0 / static_cast<double>(static_cast<float>(fftSize) *
                                                            static_cast<float>(numOctaves)));
    s->tableLength = static_cast<int32_t>(entries * 2);
    if (!allocateOrRunSilent(u, poolArray(s->binIndex, static_cast<size_t>(entries)),
                             poolArray(s->binWeight, static_cast<size_t>(s->tableLength)),
                             poolArray(s->chroma, static_cast<size_t>(n))))
        return;

    const float step = static_cast<float>(std::pow(static_cast<double>(ratio), 1.0 / n));
    const float invBin = 1.0f / binWidth;
    float v = 1.0f;
    for (int32_t o = 0; o < numOctaves; ++o) {
        float f = v * base;
        for (int32_t j = 0; j < n; ++j) {
            const float a = f * invBin;
            f = f * step;
            const int32_t k = lowerBin(a);
            const float frac = a - static_cast<float>(k);
            const int32_t e = o * n + j;
            s->binIndex[e] = k;
            s->binWeight[2 * e] = static_cast<float>(1.0 - static_cast<double>(frac));
            s->binWeight[2 * e + 1] = frac;
        }
        v = v * ratio;
    }
    u->calcFunc = next;
    const int32_t outputs = static_cast<int32_t>(numOutputs(u));
    for (int32_t j = 0; j < outputs; ++j) out(u, j)[0] = 0.0f;
}

}  // namespace

const frame::UnitType chromagramType = {
    .name = "Chromagram",
    .recordSize = sizeof(Chromagram),
    .construct = construct,
    .destruct = destruct,
    .flags = 1,
    .minInputs = kNumInputs,
};
