// MembraneCircle and MembraneHexagon: a struck membrane simulated by a
// two-dimensional waveguide mesh on a triangular lattice. The excitation is
// fed into the first half of the junctions (in discovery order), waves travel
// through one-sample delay elements between neighbours, the rim reflects them
// inverted and averaged over two samples, and the output is the pressure at
// the centre junction. The two types differ only in the outline.
#include <cstdio>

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
    int32_t junctionCount;
    JunctionRecord* junctions;
    DelayElement* delays;
    int32_t delayCount;
    int32_t rimStart;  // the rim elements occupy the delay array from here on
};

// The smallest junction admittance at which the mesh cannot grow. Without
// loss an interior junction (six neighbours, a self-loop of admittance
// Yj - 6) updates as v[n+1] = (2 / Yj) (sum of the neighbours' v[n] +
// (Yj - 6) v[n]) - v[n-1]; a plane wave whose six neighbours average c times
// its own value (c between -1/2 and 1 on a triangular lattice) then steps as
// v[n+1] = 2 b v[n] - v[n-1] with b = 1 - 6 (1 - c) / Yj, bounded only while
// b >= -1, that is Yj >= 3 (1 - c): at worst 4.5, tension 0.5. A loss in
// [0, 1) scales every junction value down and moves no mode outwards; on
// both outlines the update's eigenvalues stay on or inside the unit circle
// at 4.5 for every loss.
constexpr float kStableAdmittance = 4.5f;

// Yj from the tension: 0 counts as 0.0001; a tension above 0.5 in size (or
// NaN) is held at the stable limit.
inline float junctionAdmittance(float tension) {
    if (tension == 0.0f) tension = 0.0001f;
    const float yj = 72.0f / (((tension * tension) * 8.0f) * 8.0f);
    return yj >= kStableAdmittance ? yj : kStableAdmittance;
}

// The damping of the block: 1 or more counts as 0.99999; below 0 (or NaN),
// where every junction would amplify, it counts as 0.
inline float junctionLoss(float loss) {
    if (loss >= 1.0f) return 0.99999f;
    return loss >= 0.0f ? loss : 0.0f;
}

void next(UnitRecord* u, int32_t n) {
    Membrane* s = self<Membrane>(u);
    const float yj = junctionAdmittance(in0(u, kTension));
    const float loss = junctionLoss(in0(u, kLoss));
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
            if (!link(s->junctions[j], rim, rim)) return false;
        }
    }
    return next == s->rimStart && nextRim == s->delayCount;
}

// Builds the construction graph of the outline; a full construction list is
// reported on standard output. False when there is no graph.
bool buildGraph(int32_t outline, drumhead::MeshGraph& graph) {
    const drumhead::BuildResult built = drumhead::buildMesh(outline, graph);
    if (built == drumhead::BuildResult::listFull) {
        std::printf("add reached maximum items (%d)\n", drumhead::kListCapacity);
        std::fflush(stdout);
    }
    return built == drumhead::BuildResult::ok;
}

// Takes the zeroed delay and junction arrays from the pool and wires them from
// the graph. On failure whatever was taken is given back and the unit runs
// silent.
bool takeNetwork(UnitRecord* u, Membrane* s, const drumhead::MeshGraph& g) {
    const int32_t delayCount = g.boundaryCount + 2 * g.connectionCount + g.junctionCount;
    if (!allocateOrRunSilent(u, poolArray(s->delays, static_cast<size_t>(delayCount)),
                             poolArray(s->junctions, static_cast<size_t>(g.junctionCount))))
        return false;
    s->delayCount = delayCount;
    s->rimStart = delayCount - g.boundaryCount;
    s->junctionCount = g.junctionCount;
    if (wire(s, g)) return true;
    release(u, s->delays, s->junctions);
    s->delays = nullptr;
    s->junctions = nullptr;
    s->junctionCount = s->delayCount = s->rimStart = 0;
    runSilent(u);
    return false;
}

void construct(UnitRecord* u, int32_t outline) {
    Membrane* s = self<Membrane>(u);
    drumhead::MeshGraph graph;
    if (!buildGraph(outline, graph)) {
        runSilent(u);
        return;
    }
    const bool wired = takeNetwork(u, s, graph);
    drumhead::freeMesh(graph);
    if (!wired) return;
    if (verbosity(u) > 0) {
        std::printf("%d delays initialised.\n", s->delayCount);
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
    release(u, s->delays, s->junctions);
}

}  // namespace

const frame::UnitType membraneCircleType = {
    .name = "MembraneCircle",
    .recordSize = sizeof(Membrane),
    .construct = constructCircle,
    .destruct = destruct,
    .minInputs = kNumInputs,
    .minOutputs = 1,
};
const frame::UnitType membraneHexagonType = {
    .name = "MembraneHexagon",
    .recordSize = sizeof(Membrane),
    .construct = constructHexagon,
    .destruct = destruct,
    .minInputs = kNumInputs,
    .minOutputs = 1,
};
