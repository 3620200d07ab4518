// Meddis: inner hair-cell transmitter model; turns a band-limited signal into
// the transmitter content of the synaptic cleft (times 100).
#include "plugins/cochlea/units.h"

using namespace frame;

namespace {

enum { kSignal };

// Model constants (the integer ones are converted to float at each use) and
// the transmitter state, all in one pool block.
struct MeddisState {
    int32_t permeabilityOffset;  // A
    int32_t permeabilityScale;   // B
    int32_t permeabilityRate;    // g
    float replenishRate;         // y
    int32_t lossRate;            // l
    float reprocessRate;         // x
    int32_t reuptakeRate;        // r
    float maxTransmitter;        // M
    float freeTransmitter;       // q
    float cleft;                 // c
    float reprocessStore;        // w
    float samplePeriod;          // dt
};

// Per-block products of the rates and the sample period.
struct Rates {
    float A, B, gdt, dty, M, dtx, ldt, rdt;
};

// One sample: every increment comes from the values held before the sample.
inline float step(float in, const Rates& k, float& q, float& c, float& w) {
    // 446.68359215096 is 10^(53/20), the level reference: amplitude 1 stands for 53 dB.
    const float s = static_cast<float>(static_cast<double>(in) * 446.68359215096) + k.A;
    const float permeability = s > 0.0f ? k.gdt * s / (k.B + s) : 0.0f;
    const float replenish = k.M >= q ? k.dty * (k.M - q) : 0.0f;
    const float ejection = q * permeability;
    const float reprocess = k.dtx * w;
    const float loss = k.ldt * c;
    const float reuptake = k.rdt * c;
    q = ((q + replenish) - ejection) + reprocess;
    w = (w + reuptake) - reprocess;
    c = ((c + ejection) - loss) - reuptake;
    return c * 100.0f;
}

void next(UnitRecord* u, int32_t n) {
    MeddisState* m = stateBlock<MeddisState>(u);
    const float* x = in(u, kSignal);
    float* y = out(u, 0);
    const float dt = m->samplePeriod;
    const Rates k = {static_cast<float>(m->permeabilityOffset),
                     static_cast<float>(m->permeabilityScale),
                     static_cast<float>(m->permeabilityRate) * dt,
                     dt * m->replenishRate,
                     m->maxTransmitter,
                     dt * m->reprocessRate,
                     static_cast<float>(m->lossRate) * dt,
                     static_cast<float>(m->reuptakeRate) * dt};
    float q = m->freeTransmitter, c = m->cleft, w = m->reprocessStore;
    unrolledByFour(n, [&](int32_t i) { y[i] = step(x[i], k, q, c, w); });
    m->freeTransmitter = q;
    m->cleft = c;
    m->reprocessStore = w;
}

void construct(UnitRecord* u) {
    MeddisState* m = takeStateBlock<MeddisState>(u);
    if (!m) return;
    m->permeabilityOffset = 10;
    m->permeabilityScale = 3000;
    m->permeabilityRate = 1000;
    m->replenishRate = 5.05f;
    m->lossRate = 2500;
    m->reprocessRate = 66.31f;
    m->reuptakeRate = 6580;
    m->maxTransmitter = 1.0f;
    m->freeTransmitter = 0.859429538f;
    m->cleft = 0.000283952482f;
    m->reprocessStore = 0.0281768572f;
    const float sr = static_cast<float>(sampleRate(u));
    m->samplePeriod = 1.0f / sr;
    u->calcFunc = next;
}

}  // namespace

const frame::UnitType meddisType = {
    .name = "Meddis",
    .recordSize = sizeof(StateBlockUnit),
    .construct = construct,
    .destruct = releaseStateBlock,
    .flags = 1,
    .minInputs = 1,
    .minOutputs = 1,
};
