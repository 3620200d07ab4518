// ArneodoCoulletTresser: the three-species generalised Lotka-Volterra system
// dx/dt = x (1.1 - x/2 - y/2 - z/10), dy/dt = y (-0.5 + x/2 + y/10 - z/10),
// dz/dt = z (alpha + 0.2 - alpha x - y/10 - z/10).
#include "plugins/population/integrator.h"
#include "plugins/population/units.h"

using namespace frame;

namespace {

// Generates x, y and z of the system in the header comment: each calc call reads alpha and the
// step size h and passes a derivative lambda to population::run, which takes Runge-Kutta steps at
// the step-rate input and interpolates between them, with x and y halved on output and z unscaled.
enum { kStepRate, kAlpha, kStepSize, kInitX, kInitY, kInitZ, kNumInputs };

constexpr int kInitInputs[3] = {kInitX, kInitY, kInitZ};
constexpr double kOutScale[3] = {0.5, 0.5, 1.0};

struct ArneodoCoulletTresser {
    UnitRecord unit;
    population::Integrator<3> system;
};

void next(UnitRecord* u, int32_t n) {
    ArneodoCoulletTresser* s = self<ArneodoCoulletTresser>(u);
    const double alpha = in0(u, kAlpha);
    const double h = in0(u, kStepSize);
    // Each rate carries the factor h because rungeKutta expects F(s) x h, so one step advances the
    // system by h.
    auto deriv = [=](const population::State<3>& v) {
        const double x = v[0], y = v[1], z = v[2];
        return population::State<3>{
            (1.1 - x * 0.5 - y * 0.5 - z / 10) * x * h,
            (x * 0.5 - 0.5 + y / 10 - z / 10) * y * h,
            ((alpha + 0.2) - x * alpha - y / 10 - z / 10) * z * h,
        };
    };
    population::run(s->system, u, n, kStepRate, kInitInputs, kOutScale, deriv);
}

void construct(UnitRecord* u) {
    population::start(self<ArneodoCoulletTresser>(u)->system, u, kInitInputs);
    u->calcFunc = next;
    next(u, 1);
}

}  // namespace

const frame::UnitType arneodoCoulletTresserType = {
    .name = "ArneodoCoulletTresser",
    .recordSize = sizeof(ArneodoCoulletTresser),
    .construct = construct,
    .minInputs = kNumInputs,
    .minOutputs = 3,
};
