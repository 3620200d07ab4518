// MembraneCircle and MembraneHexagon: a struck membrane simulated by a
// two-dimensional waveguide mesh on a triangular lattice. The excitation is
// fed into the first half of the junctions (in discovery order), waves travel
// through one-sample delay elements between neighbours, the rim reflects them
// inverted and averaged over two samples, and the output is the pressure at
// the centre junction. The two types differ only in the outline.
#include <cstdio>
#include <cstring>

#include "plugins/drumhead/mesh.h"
#include "plugins/drumhead/units.h"

using namespace frame;

namespace {

enum { kExcitation, kTension, kLoss, kNumInputs };

constexpr int kMaxLinks = 6;

// A one-sample delay between two junctions, a junction's self-loop, or a rim
// reflection.
struct DelayElement {
    float in;               // value written this sample
    float out;              // value readable this sample
    float reflectionState;  // negated `in` of the previous sample (rim only)
    int32_t isBoundary;
};

// A junction's wiring, as indexes into the delay array. Entry k of both lists
// belongs to the same neighbour (or to the same rim element).
struct JunctionRecord {
    int32_t inCount;
    int32_t outCount;
    int32_t inDelays[kMaxLinks];
    int32_t outDelays[kMaxLinks];
    int32_t selfDelay;
};

struct Membrane {
    UnitRecord unit;
    float junctionAdmittance;  // Yj, from the tension of the current block
    int32_t junctionCount;
    JunctionRecord* junctions;
    DelayElement* delays;
    float loss;  // per-junction damping of the current block
    int32_t delayCount;
    int32_t rimStart;  // the rim elements occupy the delay array from here on
};

void next(UnitRecord* u, int32_t n) {
    Membrane* s = self<Membrane>(u);
    float tension = in0(u, kTension);
    if (tension == 0.0f) tension = 0.0001f;
    s->junctionAdmittance = 72.0f / (((tension * tension) * 8.0f) * 8.0f);
    float loss = in0(u, kLoss);
    if (loss >= 1.0f) loss = 0.99999f;
    s->loss = loss;

    const float yj = s->junctionAdmittance;
    const float recipYj = 1.0f / yj;
    const int32_t count = s->junctionCount;
    const int32_t excited = count / 2;
    const float excitedF = static_cast<float>(excited);
    const JunctionRecord* junctions = s->junctions;
    DelayElement* delays = s->delays;
    DelayElement* const rim = delays + s->rimStart;
    DelayElement* const delaysEnd = delays + s->delayCount;
    const float* x = in(u, kExcitation);
    float* y = out(u, 0);

    for (int32_t i = 0; i < n; ++i) {
        const float share = x[i] / excitedF;
        float centre = 0.0f;
        for (int32_t j = 0; j < count; ++j) {
            const JunctionRecord& jr = junctions[j];
            DelayElement& loop = delays[jr.selfDelay];
            float sum = 0.0f;
            for (int32_t k = 0; k < jr.inCount; ++k) sum = sum + delays[jr.inDelays[k]].out;
            float v = (((yj - static_cast<float>(jr.inCount)) * loop.out + sum) * 2.0f) * recipYj;
            if (j < excited) v = v + share;
            v = v * loss;
            for (int32_t k = 0; k < jr.outCount; ++k) delays[jr.outDelays[k]].in = v - delays[jr.inDelays[k]].out;
            loop.in = v - loop.out;
            if (j == 0) centre = v;
        }
        // Every element advances on its own, so the plain delays and the rim
        // reflections can be walked as two runs.
        for (DelayElement* d = delays; d != rim; ++d) d->out = d->in;
        for (DelayElement* d = rim; d != delaysEnd; ++d) {
            const float negated = 0.0f - d->in;
            d->out = (d->reflectionState + negated) * 0.5f;
            d->reflectionState = negated;
        }
        y[i] = centre;
    }
}

// Appends one element to a junction's out list and one to its in list, at
// the same position.
inline bool link(JunctionRecord& j, int32_t outDelay, int32_t inDelay) {
    if (j.outCount >= kMaxLinks || j.inCount >= kMaxLinks) return false;
    j.outDelays[j.outCount++] = outDelay;
    j.inDelays[j.inCount++] = inDelay;
    return true;
}

// Wires the runtime network from the construction graph: one delay element
// per direction of every connection, then per junction its self-loop and,
// on the rim, its reflection element. The rim elements are placed after all
// the others, in the same order among themselves.
bool wire(Membrane* s, const drumhead::MeshGraph& g) {
    int32_t next = 0;
    int32_t nextRim = s->rimStart;
    for (int32_t c = 0; c < g.connectionCount; ++c) {
        const drumhead::MeshConnection& con = g.connections[c];
        const int32_t d0 = next++;
        const int32_t d1 = next++;
        if (!link(s->junctions[con.a], d0, d1) || !link(s->junctions[con.b], d1, d0)) return false;
    }
    for (int32_t j = 0; j < g.junctionCount; ++j) {
        s->junctions[j].selfDelay = next++;
        if (g.junctions[j].boundary) {
            const int32_t rim = nextRim++;
            s->delays[rim].isBoundary = 1;
            if (!link(s->junctions[j], rim, rim)) return false;
        }
    }
    return next == s->rimStart && nextRim == s->delayCount;
}

void construct(UnitRecord* u, int32_t outline) {
    Membrane* s = self<Membrane>(u);
    s->junctions = nullptr;
    s->delays = nullptr;
    s->junctionCount = 0;
    s->delayCount = 0;

    drumhead::MeshGraph graph;
    const drumhead::BuildResult built = drumhead::buildMesh(outline, graph);
    if (built == drumhead::BuildResult::listFull) {
        std::printf("add reached maximum items (%d)\n", drumhead::kListCapacity);
        std::fflush(stdout);
    }
    if (built != drumhead::BuildResult::ok) {
        runSilent(u);
        return;
    }

    const int32_t delayCount = graph.boundaryCount + 2 * graph.connectionCount + graph.junctionCount;
    const size_t delayBytes = sizeof(DelayElement) * static_cast<size_t>(delayCount);
    const size_t junctionBytes = sizeof(JunctionRecord) * static_cast<size_t>(graph.junctionCount);
    s->delays = static_cast<DelayElement*>(allocate(u, delayBytes));
    s->junctions = static_cast<JunctionRecord*>(allocate(u, junctionBytes));
    bool ok = s->delays && s->junctions;
    if (ok) {
        std::memset(s->delays, 0, delayBytes);
        std::memset(s->junctions, 0, junctionBytes);
        s->delayCount = delayCount;
        s->rimStart = delayCount - graph.boundaryCount;
        s->junctionCount = graph.junctionCount;
        ok = wire(s, graph);
    }
    drumhead::freeMesh(graph);
    if (!ok) {
        release(u, s->delays);
        release(u, s->junctions);
        s->delays = nullptr;
        s->junctions = nullptr;
        s->junctionCount = 0;
        s->delayCount = 0;
        s->rimStart = 0;
        runSilent(u);
        return;
    }

    if (verbosity(u) > 0) {
        std::printf("%d delays initialised.\n", delayCount);
        std::fflush(stdout);
    }
    u->calcFunc = next;
    next(u, 1);
}

void constructCircle(UnitRecord* u) { construct(u, drumhead::kCircle); }
void constructHexagon(UnitRecord* u) { construct(u, drumhead::kHexagon); }

// Shared by both outlines: returns the delay array, then the junction array.
void destruct(UnitRecord* u) {
    Membrane* s = self<Membrane>(u);
    release(u, s->delays);
    release(u, s->junctions);
    s->delays = nullptr;
    s->junctions = nullptr;
}

}  // namespace

const frame::UnitType membraneCircleType = {"MembraneCircle", sizeof(Membrane), constructCircle, destruct, 0,
                                                kNumInputs, 1};
const frame::UnitType membraneHexagonType = {"MembraneHexagon", sizeof(Membrane), constructHexagon, destruct, 0,
                                                 kNumInputs, 1};
