// Shared machinery of the population generators: step timing, the
// fourth-order Runge-Kutta step and the run loop that interpolates between
// integration points.
#pragma once

#include <array>
#include <cstdint>

#include "frame/frame.h"

namespace population {

// Integration steps per sample, derived once per calc call from the step rate.
struct StepTiming {
    float samplesPerStep;
    double increment;  // interpolation advance per sample
};

inline StepTiming stepTiming(double sampleRate, float stepRate) {
    if (sampleRate > static_cast<double>(stepRate)) {
        const float f = stepRate > 0.001f ? stepRate : 0.001f;
        const float samplesPerStep = static_cast<float>(sampleRate / static_cast<double>(f));
        return {samplesPerStep, static_cast<double>(1.0f / samplesPerStep)};
    }
    return {1.0f, 1.0};
}

// A float counter stops counting at 2^24 (adding 1 no longer changes it);
// with a slower step rate than that the counter would never reach
// samplesPerStep, so the step is taken once the counter is stuck there.
constexpr float kCounterLimit = 16777216.0f;

template <size_t N>
using State = std::array<double, N>;

// One classical Runge-Kutta step of s' = F(s) / h, where `deriv` returns
// F(s) x h for the given state.
template <size_t N, class Deriv>
inline State<N> rungeKutta(const State<N>& s, Deriv deriv) {
    const State<N> k1 = deriv(s);
    State<N> s2, s3, s4, next;
    for (size_t v = 0; v < N; ++v) s2[v] = k1[v] * 0.5 + s[v];
    const State<N> k2 = deriv(s2);
    for (size_t v = 0; v < N; ++v) s3[v] = k2[v] * 0.5 + s[v];
    const State<N> k3 = deriv(s3);
    for (size_t v = 0; v < N; ++v) s4[v] = k3[v] + s[v];
    const State<N> k4 = deriv(s4);
    for (size_t v = 0; v < N; ++v) next[v] = s[v] + (k4[v] + ((k3[v] + k2[v]) * 2.0 + k1[v])) * 0.1666666666666667;
    return next;
}

// The integrator state shared by both generators, N variables.
template <size_t N>
struct Integrator {
    State<N> init;     // initial values last seen on the inputs
    State<N> current;  // newest integration point
    State<N> prev;     // the point before the newest
    float stepCounter;  // samples counted since the last step
    double interp;      // position between prev and current, 0 at a step
};

// Initial values from the inputs at construction.
template <size_t N>
inline void start(Integrator<N>& g, UnitRecord* u, const int (&initInputs)[N]) {
    for (size_t v = 0; v < N; ++v) {
        const double x = frame::in0(u, initInputs[v]);
        g.init[v] = x;
        g.current[v] = x;
        g.prev[v] = x;
    }
    g.stepCounter = 0.0f;
    g.interp = 0.0;
}

// Restarts from the initial-value inputs when any of them changed (NaN on
// either side counts as a change). Counter and interpolation run on, so the
// outputs glide to the new values over the rest of the step interval.
template <size_t N>
inline void restartIfChanged(Integrator<N>& g, UnitRecord* u, const int (&initInputs)[N]) {
    State<N> in;
    bool changed = false;
    for (size_t v = 0; v < N; ++v) {
        in[v] = frame::in0(u, initInputs[v]);
        if (!(in[v] == g.init[v])) changed = true;
    }
    if (!changed) return;
    for (size_t v = 0; v < N; ++v) {
        g.prev[v] = g.current[v];
        g.current[v] = in[v];
        g.init[v] = in[v];
    }
}

// Runs n samples: a step whenever the counter has reached samplesPerStep,
// outputs interpolated between prev and current and scaled per output.
template <size_t N, class Deriv>
inline void run(Integrator<N>& g, UnitRecord* u, int32_t n, int stepRateInput, const int (&initInputs)[N],
                const double (&outScale)[N], Deriv deriv) {
    const StepTiming t = stepTiming(frame::sampleRate(u), frame::in0(u, stepRateInput));
    restartIfChanged(g, u, initInputs);
    float* outs[N];
    for (size_t v = 0; v < N; ++v) outs[v] = frame::out(u, static_cast<int>(v));
    State<N> cur = g.current, prev = g.prev;
    float counter = g.stepCounter;
    double interp = g.interp;
    for (int32_t i = 0; i < n; ++i) {
        if (counter >= t.samplesPerStep || counter >= kCounterLimit) {
            counter -= t.samplesPerStep;
            if (counter < 0.0f) counter = 0.0f;
            prev = cur;
            cur = rungeKutta<N>(cur, deriv);
            interp = 0.0;
        }
        counter += 1.0f;
        for (size_t v = 0; v < N; ++v)
            outs[v][i] = static_cast<float>((prev[v] + (cur[v] - prev[v]) * interp) * outScale[v]);
        interp += t.increment;
    }
    g.current = cur;
    g.prev = prev;
    g.stepCounter = counter;
    g.interp = interp;
}

}  // namespace population
