// Reference model of spectral frames for the spectral-library tests: the
// load-time tables and both in-place conversions, written from the frame
// description (same widths and order of operations), plus frame builders.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace spectral_model {

struct Tables {
    std::vector<float> sine, atan, secant;
    double indexScale;
    double pi, halfPi, threeHalfPi;
    Tables() : sine(8193), atan(2049), secant(2049) {
        pi = std::acos(-1.0);
        halfPi = pi * 0.5;
        threeHalfPi = pi * 1.5;
        const double twoPi = pi * 2;
        indexScale = 8192 / twoPi;
        for (int i = 0; i <= 8192; ++i) sine[i] = static_cast<float>(std::sin(i * (twoPi * 0x1p-13)));
        for (int i = 0; i <= 2048; ++i) {
            const double a = std::atan((i - 1024) * 0x1p-10);
            atan[i] = static_cast<float>(a);
            secant[i] = static_cast<float>(1 / std::cos(a));
        }
    }
};

inline const Tables& tables() {
    static const Tables t;
    return t;
}

// Polar -> complex of one bin.
inline void toComplex(float m, float phase, float& re, float& im) {
    const Tables& t = tables();
    const int32_t i = static_cast<int32_t>(static_cast<double>(phase) * t.indexScale) & 8191;
    re = m * t.sine[(i + 2048) % 8192];
    im = m * t.sine[i];
}

// Complex -> polar of one bin.
inline void toPolar(float re, float im, float& mag, float& phase) {
    const Tables& t = tables();
    if (std::fabs(re) > std::fabs(im)) {
        const int i = static_cast<int>(im / re * 1024.0f + 1024.0f);
        mag = std::fabs(re) * t.secant[i];
        phase = re > 0 ? t.atan[i] : static_cast<float>(t.atan[i] + t.pi);
    } else if (std::fabs(im) > 0) {
        const int i = static_cast<int>(re / im * 1024.0f + 1024.0f);
        mag = std::fabs(im) * t.secant[i];
        phase = im > 0 ? static_cast<float>(t.halfPi - t.atan[i]) : static_cast<float>(t.threeHalfPi - t.atan[i]);
    } else {
        mag = 0;
        phase = 0;
    }
}

// Whole-frame conversions (bins 1..(samples-2)>>1); DC and Nyquist untouched.
inline std::vector<float> framePolarToComplex(std::vector<float> d) {
    const int n = (static_cast<int>(d.size()) - 2) >> 1;
    for (int k = 1; k <= n; ++k) toComplex(d[2 * k], d[2 * k + 1], d[2 * k], d[2 * k + 1]);
    return d;
}
inline std::vector<float> frameComplexToPolar(std::vector<float> d) {
    const int n = (static_cast<int>(d.size()) - 2) >> 1;
    for (int k = 1; k <= n; ++k) {
        float m, p;
        toPolar(d[2 * k], d[2 * k + 1], m, p);
        d[2 * k] = m;
        d[2 * k + 1] = p;
    }
    return d;
}

// A complex frame of `size` samples with Gaussian parts (a realistic,
// reproducible spectrum), optionally with a few strong bins.
inline std::vector<float> randomFrame(int size, unsigned seed, float spread = 1.0f) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> g(0.0f, spread);
    std::vector<float> d(static_cast<size_t>(size));
    for (auto& v : d) v = g(gen);
    return d;
}

}  // namespace spectral_model
