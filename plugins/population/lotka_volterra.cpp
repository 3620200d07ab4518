// LotkaVolterra: the two-species predator-prey system
// dx/dt = x (a - b y), dy/dt = y (c x - d), played as prey and predator.
#include "plugins/population/integrator.h"
#include "plugins/population/units.h"

using namespace frame;

namespace {

// Generates prey x and predator y, both halved: each calc call reads a, b, c, d and the step size
// h and passes a derivative lambda to population::run, which steps by Runge-Kutta at the step-rate
// input and interpolates between steps.
enum { kStepRate, kPreyGrowth, kPredation, kPredatorGrowth, kPredatorDeath, kStepSize, kInitX, kInitY, kNumInputs };

constexpr int kInitInputs[2] = {kInitX, kInitY};
constexpr double kOutScale[2] = {0.5, 0.5};

struct LotkaVolterra {
    UnitRecord unit;
    population::Integrator<2> system;
};

void next(UnitRecord* u, int32_t n) {
    LotkaVolterra* s = self<LotkaVolterra>(u);
    const double a = in0(u, kPreyGrowth);
    const double b = in0(u, kPredation);
    const double c = in0(u, kPredatorGrowth);
    const double d = in0(u, kPredatorDeath);
    const double h = in0(u, kStepSize);
    auto deriv = [=](const population::State<2>& v) {
        const double x = v[0], y = v[1];
        return population::State<2>{((a - y * b) * x) * h, ((x * c - d) * y) * h};
    };
    population::run(s->system, u, n, kStepRate, kInitInputs, kOutScale, deriv);
}

// start fills current and prev from the initial-value inputs first, so next(u, 1) writes those
// values halved, as no step is due at counter 0.
void construct(UnitRecord* u) {
    population::start(self<LotkaVolterra>(u)->system, u, kInitInputs);
    u->calcFunc = next;
    next(u, 1);
}

}  // namespace

const frame::UnitType lotkaVolterraType = {
    .name = "LotkaVolterra",
    .recordSize = sizeof(LotkaVolterra),
    .construct = construct,
    .minInputs = kNumInputs,
    .minOutputs = 2,
};
