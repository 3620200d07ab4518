// Construction of a membrane's junction graph on a triangular lattice: a
// depth-first walk from the centre that numbers junctions in the order it
// discovers them, links each pair of neighbours once and marks the junctions
// on the rim. Runs on the general heap, in the constructor only.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace drumhead {

// Entries per construction list; a list holds at most one fewer.
constexpr int32_t kListCapacity = 16384;

// The lattice size: the membrane spans this many lattice steps across.
constexpr int32_t kLatticeSize = 1 * 4 + 8;

enum Outline : int32_t { kCircle = 0, kHexagon = 1 };

struct MeshJunction {
    int32_t index;     // position in discovery order
    int32_t x, y;      // lattice coordinates, x + y even
    int32_t boundary;  // 1 when a neighbour position lies outside the outline
};

struct MeshConnection {
    int32_t a;  // junction being explored
    int32_t b;  // its neighbour
};

struct MeshGraph {
    MeshConnection* connections = nullptr;
    int32_t connectionCount = 0;
    MeshJunction* junctions = nullptr;  // indexed by junction index
    int32_t junctionCount = 0;
    int32_t boundaryCount = 0;
};

enum class BuildResult { ok, outOfMemory, listFull };

// Neighbour offsets in the order the walk tries them; the first three link.
constexpr int32_t kOffsets[6][2] = {{1, 1}, {2, 0}, {1, -1}, {-1, -1}, {-2, 0}, {-1, 1}};

inline bool inside(int32_t outline, int32_t x, int32_t y, int32_t size) {
    const int32_t h = size / 2;
    const int32_t q = size / 4;
    const int32_t ax = std::abs(x), ay = std::abs(y);
    if (outline % 2 == 0) {
        const double dy = static_cast<double>(ay) * std::sqrt(3.0);
        const double dx = static_cast<double>(ax);
        return static_cast<double>(h) > std::sqrt(dy * dy + dx * dx);
    }
    return ax < h && ay < q && (ax < q || ax < h - ay);
}

inline void freeMesh(MeshGraph& g) {
    std::free(g.connections);
    std::free(g.junctions);
    g = MeshGraph{};
}

// Builds the graph of the given outline. On failure nothing stays allocated.
// `capacity` is the size of each construction list (one entry stays unused).
inline BuildResult buildMesh(int32_t outline, MeshGraph& g, int32_t capacity = kListCapacity,
                             int32_t size = kLatticeSize) {
    g = MeshGraph{};
    if (capacity < 2) return BuildResult::listFull;
    const size_t cap = static_cast<size_t>(capacity);
    g.connections = static_cast<MeshConnection*>(std::calloc(cap, sizeof(MeshConnection)));
    g.junctions = static_cast<MeshJunction*>(std::calloc(cap, sizeof(MeshJunction)));
    int32_t* pending = static_cast<int32_t*>(std::calloc(cap, sizeof(int32_t)));
    auto fail = [&](BuildResult r) {
        std::free(pending);
        freeMesh(g);
        return r;
    };
    if (!g.connections || !g.junctions || !pending) return fail(BuildResult::outOfMemory);
    const int32_t limit = capacity - 1;

    g.junctions[0] = MeshJunction{0, 0, 0, 0};
    g.junctionCount = 1;
    int32_t pendingCount = 0;
    int32_t current = 0;
    for (;;) {
        MeshJunction& c = g.junctions[current];
        for (int k = 0; k < 6; ++k) {
            const int32_t nx = c.x + kOffsets[k][0];
            const int32_t ny = c.y + kOffsets[k][1];
            if (!inside(outline, nx, ny, size)) {
                if (!c.boundary) {
                    c.boundary = 1;
                    ++g.boundaryCount;
                }
                continue;
            }
            int32_t found = -1;
            for (int32_t j = 0; j < g.junctionCount; ++j)
                if (g.junctions[j].x == nx && g.junctions[j].y == ny) {
                    found = j;
                    break;
                }
            if (found < 0) {
                if (pendingCount >= limit || g.junctionCount >= limit) return fail(BuildResult::listFull);
                found = g.junctionCount;
                g.junctions[found] = MeshJunction{found, nx, ny, 0};
                pending[pendingCount++] = found;
                ++g.junctionCount;
            }
            if (k < 3) {
                if (g.connectionCount >= limit) return fail(BuildResult::listFull);
                g.connections[g.connectionCount++] = MeshConnection{current, found};
            }
        }
        if (pendingCount == 0) break;
        current = pending[--pendingCount];
    }
    std::free(pending);
    return BuildResult::ok;
}

}  // namespace drumhead
