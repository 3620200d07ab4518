// The drumhead library: the membranes' mesh construction, the wiring and
// per-sample update against a reference, tension and loss rules, messages
// and allocation failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <utility>

#include "plugins/drumhead/mesh.h"
#include "tests/support.h"

using namespace testing_support;
using host::Rate;
using host::from;

namespace {

// Each test loads the drumhead plugin first, so the engine can create the membrane units by name.
struct DrumheadTest : ::testing::Test {
    void SetUp() override { plugin("drumhead"); }
};

using Pos = std::pair<int, int>;

// Reference membrane, written directly from the description with its own
// graph walk and pointer lists.
struct MembraneModel {
    // A junction is marked boundary as soon as any of its six neighbours falls outside the
    // outline.
    struct Junction {
        Pos p;
        bool boundary = false;
    };
    // A one-sample delay: in is written during the junction pass and becomes out in the shift that
    // follows. A boundary delay instead outputs the average of its inverted current and previous
    // inputs, with refl keeping the previous inverted input.
    struct Delay {
        float in = 0, out = 0, refl = 0;
        bool boundary = false;
    };
    // ins[k] and outs[k] are paired so that they link the same neighbour; the scattering step
    // depends on this when it writes v minus ins[k] to outs[k]. A boundary junction's rim delay is
    // both its last in and its last out, so the pairing also holds there.
    struct Node {
        std::vector<Delay*> ins, outs;
        Delay* self = nullptr;
    };
    std::vector<Junction> junctions;
    std::vector<std::pair<int, int>> connections;
    // Counts junctions rather than open sides, because each boundary junction gets exactly one rim
    // delay however many neighbours it is missing.
    int boundaryCount = 0;
    std::vector<Delay> delays;
    std::vector<Node> nodes;

    // The lattice has neighbours at (±2, 0) and (±1, ±1), so scaling y by √3 gives true distances.
    // The circle keeps points strictly within radius 6: (6, 0) lies exactly on it and is outside,
    // which makes (4, 0) a boundary junction. The hexagon keeps |x| < 6 and |y| < 3, and cuts the
    // corners with |x| < 3 or |x| < 6 - |y|.
    static bool inside(bool hexagon, int x, int y) {
        const int h = 6, q = 3;
        int ax = std::abs(x), ay = std::abs(y);
        if (!hexagon) return h > std::sqrt(std::pow(ay * std::sqrt(3.0), 2) + std::pow(double(ax), 2));
        return ax < h && ay < q && (ax < q || ax < h - ay);
    }

    // A depth-first walk from (0, 0) with pending as a stack, so indices follow discovery order.
    // Offsets k and k + 3 are opposite, so each neighbouring pair is seen once from each side, and
    // only the side whose offset is among the first three records the connection.
    explicit MembraneModel(bool hexagon) {
        const int off[6][2] = {{1, 1}, {2, 0}, {1, -1}, {-1, -1}, {-2, 0}, {-1, 1}};
        junctions.push_back({{0, 0}});
        std::vector<int> pending;
        int cur = 0;
        for (;;) {
            for (int k = 0; k < 6; ++k) {
                Pos p{junctions[cur].p.first + off[k][0], junctions[cur].p.second + off[k][1]};
                if (!inside(hexagon, p.first, p.second)) {
                    if (!junctions[cur].boundary) ++boundaryCount;
                    junctions[cur].boundary = true;
                    continue;
                }
                // Linear search over every junction found so far; a position already present
                // reuses its index rather than adding a duplicate.
                auto it = std::find_if(junctions.begin(), junctions.end(), [&](const Junction& j) { return j.p == p; });
                int nb = int(it - junctions.begin());
                if (it == junctions.end()) {
                    junctions.push_back({p});
                    pending.push_back(nb);
                }
                if (k < 3) connections.push_back({cur, nb});
            }
            if (pending.empty()) break;
            cur = pending.back();
            pending.pop_back();
        }
        // Two delays per connection, one self delay per junction and one rim delay per boundary
        // junction: the circle has 144 + 31 + 18 = 193, the hexagon 84 + 19 + 12 = 115.
        delays.resize(boundaryCount + 2 * connections.size() + junctions.size());
        nodes.resize(junctions.size());
        size_t next = 0;
        // Delays are laid out with all connection pairs first, then each junction's self delay
        // followed by its rim delay when it has one.
        for (auto [a, b] : connections) {
            Delay* d0 = &delays[next++];
            Delay* d1 = &delays[next++];
            nodes[a].outs.push_back(d0), nodes[b].ins.push_back(d0);
            nodes[a].ins.push_back(d1), nodes[b].outs.push_back(d1);
        }
        for (size_t j = 0; j < junctions.size(); ++j) {
            nodes[j].self = &delays[next++];
            if (junctions[j].boundary) {
                Delay* d = &delays[next++];
                d->boundary = true;
                nodes[j].outs.push_back(d), nodes[j].ins.push_back(d);
            }
        }
    }

    // 72 / 64t² is 1.125 / t²: tension 0.5 gives 4.5, and tension 0, replaced by 0.0001, gives
    // about 112500000.
    static float admittance(float t) {
        if (t == 0) t = 0.0001f;
        return 72.0f / (((t * t) * 8.0f) * 8.0f);
    }

    // Loss at or above 1 is clamped, and r is the reciprocal admittance, used in place of a
    // division. H is half the junction count, rounded down: 15 for the circle, 9 for the hexagon.
    std::vector<float> block(const float* e, int n, float tension, float loss) {
        const float yj = admittance(tension);
        if (loss >= 1) loss = 0.99999f;
        const float r = 1.0f / yj;
        const int H = int(junctions.size()) / 2;
        std::vector<float> y;
        for (int i = 0; i < n; ++i) {
            float o = 0;
            for (size_t j = 0; j < nodes.size(); ++j) {
                Node& nd = nodes[j];
                float S = 0;
                for (Delay* d : nd.ins) S += d->out;
                // The grouping is kept exactly as written, because the comparison is bit for bit
                // and a different float order would change results.
                float v = (((yj - float(nd.ins.size())) * nd.self->out + S) * 2.0f) * r;
                if (int(j) < H) v = v + e[i] / float(H);
                v = v * loss;
                // Each outgoing delay receives the junction value minus the paired incoming wave,
                // and the self delay does the same with its own output.
                for (size_t k = 0; k < nd.outs.size(); ++k) nd.outs[k]->in = v - nd.ins[k]->out;
                nd.self->in = v - nd.self->out;
                if (j == 0) o = v;
            }
            // The shift comes only after every junction has updated, so within a sample all
            // junctions read the previous sample's outputs whatever their order.
            for (Delay& d : delays) {
                if (!d.boundary) {
                    d.out = d.in;
                } else {
                    float neg = 0 - d.in;
                    d.out = (d.refl + neg) * 0.5f;
                    d.refl = neg;
                }
            }
            y.push_back(o);
        }
        return y;
    }
};

// Maps the outline flag to the unit name registered by the plugin.
std::string typeName(bool hexagon) { return hexagon ? "MembraneHexagon" : "MembraneCircle"; }

// Runs a membrane with the given excitation (audio) and per-block tension and
// loss (control); returns the priming sample followed by every block.
std::vector<float> runMembrane(bool hexagon, const std::vector<double>& excitation, const std::vector<double>& tension,
                               const std::vector<double>& loss, int block, Rate unitRate = Rate::Audio) {
    // The excitation runs at audio rate while tension and loss run at control rate, one value per
    // block.
    host::Engine e({.blockSize = block});
    int x = e.add("signal", Rate::Audio, {}, 1, signalData(excitation));
    int t = e.add("signal", Rate::Control, {}, 1, signalData(tension));
    int l = e.add("signal", Rate::Control, {}, 1, signalData(loss));
    int m = e.add(typeName(hexagon), unitRate, {from(x), from(t), from(l)});
    e.construct();
    // The first value is the sample the unit produces during construct; after that, an audio-rate
    // unit gives block samples per block and a control-rate unit gives one.
    std::vector<float> out{e.output(m)[0]};
    const int n = unitRate == Rate::Audio ? block : 1;
    for (size_t b = 0; b < tension.size(); ++b) {
        e.runBlock();
        out.insert(out.end(), e.output(m), e.output(m) + n);
    }
    return out;
}

}  // namespace

// The first ten junctions are the same for both outlines, because the walk starts identically;
// only the tails of the discovery order differ.
TEST_F(DrumheadTest, MeshShapesCountsAndDiscoveryOrder) {
    const std::vector<Pos> common{{0, 0}, {1, 1}, {2, 0}, {1, -1}, {-1, -1}, {-2, 0}, {-1, 1}, {0, 2}, {-3, 1}, {-2, 2}};
    struct Case {
        drumhead::Outline outline;
        int junctions, connections, boundary;
        std::vector<int> rows;  // junctions per row, top (largest y) first
        std::vector<Pos> orderTail;
    } cases[] = {
        {drumhead::kCircle, 31, 72, 18, {2, 5, 6, 5, 6, 5, 2}, {{-1, 3}, {-4, 2}, {-5, 1}, {-4, 0}, {-3, -1}}},
        {drumhead::kHexagon, 19, 42, 12, {3, 4, 5, 4, 3}, {{-4, 0}, {-3, -1}, {-2, -2}, {0, -2}, {2, -2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.outline);
        drumhead::MeshGraph g;
        ASSERT_EQ(drumhead::buildMesh(c.outline, g), drumhead::BuildResult::ok);
        EXPECT_EQ(g.junctionCount, c.junctions);
        EXPECT_EQ(g.connectionCount, c.connections);
        EXPECT_EQ(g.boundaryCount, c.boundary);
        std::vector<Pos> order = common;
        order.insert(order.end(), c.orderTail.begin(), c.orderTail.end());
        // Sorted by descending y, so row counts come out top row first.
        std::map<int, int, std::greater<int>> rows;
        int boundaryFlags = 0;
        for (int j = 0; j < g.junctionCount; ++j) {
            EXPECT_EQ(g.junctions[j].index, j);
            if (j < int(order.size())) {
                EXPECT_EQ(Pos(g.junctions[j].x, g.junctions[j].y), order[j]) << "junction " << j;
            }
            ++rows[g.junctions[j].y];
            boundaryFlags += g.junctions[j].boundary;
        }
        EXPECT_EQ(boundaryFlags, c.boundary);
        std::vector<int> rowCounts;
        for (auto [y, n] : rows) rowCounts.push_back(n);
        EXPECT_EQ(rowCounts, c.rows);
        // Each neighbouring pair is linked once.
        std::set<std::pair<int, int>> pairs;
        // minmax makes (a, b) and (b, a) the same key, so any pair linked twice shrinks the set
        // below connectionCount.
        for (int k = 0; k < g.connectionCount; ++k)
            pairs.insert(std::minmax(g.connections[k].a, g.connections[k].b));
        EXPECT_EQ(int(pairs.size()), g.connectionCount);
        drumhead::freeMesh(g);
    }
    // Rim: the hexagon's is all but the centre and its six neighbours; the
    // circle's includes (4, 0) and (-4, 0), whose outer neighbours lie at
    // distance exactly 6.
    drumhead::MeshGraph hex, circle;
    ASSERT_EQ(drumhead::buildMesh(drumhead::kHexagon, hex), drumhead::BuildResult::ok);
    // The centre and its six neighbours are the first seven junctions found, so index 7 onward is
    // exactly the hexagon's rim.
    for (int j = 0; j < hex.junctionCount; ++j) EXPECT_EQ(hex.junctions[j].boundary, j >= 7 ? 1 : 0) << j;
    ASSERT_EQ(drumhead::buildMesh(drumhead::kCircle, circle), drumhead::BuildResult::ok);
    for (int j = 0; j < circle.junctionCount; ++j)
        if (std::abs(circle.junctions[j].x) == 4 && circle.junctions[j].y == 0) {
            EXPECT_EQ(circle.junctions[j].boundary, 1);
        }
    drumhead::freeMesh(hex);
    drumhead::freeMesh(circle);
}

TEST_F(DrumheadTest, FullConstructionListFailsWithoutLeaving) {
    // A list of capacity c holds c - 1 entries: the circle needs 72
    // connections, the hexagon 42.
    struct Case {
        drumhead::Outline outline;
        int capacity;
        drumhead::BuildResult want;
    } cases[] = {
        {drumhead::kCircle, 73, drumhead::BuildResult::ok},
        {drumhead::kCircle, 72, drumhead::BuildResult::listFull},
        {drumhead::kCircle, 20, drumhead::BuildResult::listFull},
        {drumhead::kHexagon, 43, drumhead::BuildResult::ok},
        {drumhead::kHexagon, 42, drumhead::BuildResult::listFull},
        {drumhead::kHexagon, 0, drumhead::BuildResult::listFull},
    };
    for (const Case& c : cases) {
        drumhead::MeshGraph g;
        EXPECT_EQ(drumhead::buildMesh(c.outline, g, c.capacity), c.want) << c.outline << " " << c.capacity;
        // After a failure, both arrays must be null; freeMesh is then called anyway and must
        // accept that state.
        if (c.want != drumhead::BuildResult::ok) {
            EXPECT_EQ(g.junctions, nullptr);
            EXPECT_EQ(g.connections, nullptr);
        }
        drumhead::freeMesh(g);
    }
}

// Verbosity 1 or more prints the delay count, matching the 193 and 115 worked out for the
// reference; 0 and negative levels print nothing.
TEST_F(DrumheadTest, DelayCountMessageOnStandardOutput) {
    struct Case {
        bool hexagon;
        int verbosity;
        std::string want;
    } cases[] = {
        {false, 1, "193 delays initialised.\n"},
        {true, 2, "115 delays initialised.\n"},
        {false, 0, ""},
        {true, -1, ""},
    };
    for (const Case& c : cases) {
        host::Engine e({.verbosity = c.verbosity});
        e.add(typeName(c.hexagon), Rate::Audio, {0.0f, 0.1f, 0.9f});
        ::testing::internal::CaptureStdout();
        e.construct();
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.want);
    }
}

TEST_F(DrumheadTest, MatchesReferenceBitForBit) {
    // Struck and rubbed membranes with tension and loss changing per block,
    // including tension 0, tension ±0.5 (the stability limit, where the
    // described update still holds) and loss at or above 1.
    const int block = 16;
    // One priming sample plus fourteen blocks; the impulses at 0 and 40 and the rubbed stretch at
    // 100 to 129 fall in different blocks.
    std::vector<double> x(block * 14 + 1, 0.0);
    x[0] = 1.0;
    x[40] = -0.7;
    for (int i = 100; i < 130; ++i) x[i] = std::sin(i * 0.9) * 0.3;
    const std::vector<double> tension{0.05, 0.05, 0.1, 0.1, 0.02, 0, 0.3, 0.4, -0.08, 0.5, -0.5, 0.05, 0.05, 0.05};
    const std::vector<double> loss{0.999, 0.999, 0.99, 1.0, 1.7, 0.999, 0.9, 0.999, 0.999, 0.5, 0.999, 0.999, 0.999, 0.999};
    for (bool hexagon : {false, true}) {
        for (Rate rate : {Rate::Audio, Rate::Control}) {
            SCOPED_TRACE(typeName(hexagon) + " " + host::rateName(rate));
            auto got = runMembrane(hexagon, x, tension, loss, block, rate);
            MembraneModel m(hexagon);
            ASSERT_EQ(m.delays.size(), hexagon ? 115u : 193u);
            std::vector<float> xf(x.begin(), x.end());
            const int n = rate == Rate::Audio ? block : 1;
            // The priming sample uses x[0] with the first block's tension and loss, and the
            // reference state then carries on into block 0.
            auto want = m.block(xf.data(), 1, float(tension[0]), float(loss[0]));
            // Audio rate: block 0 replays the excitation from sample 0.
            // Control rate: the excitation source is audio, its buffer's first
            // sample is read once per block.
            for (size_t b = 0; b < tension.size(); ++b) {
                std::vector<float> ex(n);
                for (int i = 0; i < n; ++i) ex[i] = xf[b * block + i];
                auto part = m.block(ex.data(), n, float(tension[b]), float(loss[b]));
                want.insert(want.end(), part.begin(), part.end());
            }
            ASSERT_EQ(got.size(), want.size());
            // moved guards against a pass where both sides are simply all zero.
            bool moved = false;
            for (size_t i = 0; i < got.size(); ++i) {
                ASSERT_EQ(bits(got[i]), bits(want[i])) << "sample " << i;
                moved = moved || got[i] != 0.0f;
            }
            EXPECT_TRUE(moved);
            EXPECT_TRUE(std::isfinite(got.back()));
        }
    }
}

TEST_F(DrumheadTest, TensionAndLossRules) {
    // Tension 0 acts as 0.0001 (Yj = 112500000); loss 1 or more acts as
    // 0.99999; loss 0 silences every junction.
    // In single precision the quotient lands one step above 112500000.
    EXPECT_FLOAT_EQ(MembraneModel::admittance(0.0f), 112500000.0f);
    std::vector<double> x(64 * 4 + 1, 0.0);
    x[0] = 1;
    x[70] = 0.5;
    // Runs both outlines under two settings and requires bit-identical output, showing that the
    // unit treats the first setting as the second.
    auto same = [&](double t1, double l1, double t2, double l2) {
        for (bool hexagon : {false, true}) {
            auto a = runMembrane(hexagon, x, std::vector<double>(4, t1), std::vector<double>(4, l1), 64);
            auto b = runMembrane(hexagon, x, std::vector<double>(4, t2), std::vector<double>(4, l2), 64);
            for (size_t i = 0; i < a.size(); ++i) ASSERT_EQ(bits(a[i]), bits(b[i])) << i;
        }
    };
    same(0.0, 0.99, 0.0001, 0.99);
    same(0.05, 1.0, 0.05, 0.99999);
    same(0.05, 12.0, 0.05, 0.99999);
    // With loss 0, every junction value is multiplied by 0 each sample, so every wave stays
    // exactly zero.
    for (bool hexagon : {false, true})
        for (float v : runMembrane(hexagon, x, std::vector<double>(4, 0.05), std::vector<double>(4, 0.0), 64))
            ASSERT_EQ(v, 0.0f);
}

TEST_F(DrumheadTest, FirstSampleCarriesExcitationShareAndSilenceStaysSilent) {
    // Only the first H junctions (15 of 31, 9 of 19) take e / H; with an
    // empty mesh the first output is the centre's share times the loss.
    struct Case {
        bool hexagon;
        float share;
    } cases[] = {{false, 1.0f / 15.0f}, {true, 1.0f / 9.0f}};
    for (const Case& c : cases) {
        auto y = runMembrane(c.hexagon, {1.0}, {0.1, 0.1}, {0.9, 0.9}, 32);
        // With every delay empty, junction 0 holds only its excitation share: 1 / 15 × 0.9 for the
        // circle and 1 / 9 × 0.9 for the hexagon.
        EXPECT_EQ(y[0], c.share * 0.9f);
        // Zero excitation into an empty mesh must stay exactly zero through 20 blocks, even with
        // loss near 1.
        for (float v : runMembrane(c.hexagon, {0.0}, std::vector<double>(20, 0.07), std::vector<double>(20, 0.999), 64))
            ASSERT_EQ(v, 0.0f);
    }
}

TEST_F(DrumheadTest, AllocationFailureRunsSilentAndNothingLeaks) {
    // Call 0 is the delay array, call 1 the junction array; -1 lets both pass.
    for (bool hexagon : {false, true}) {
        // Each failed allocation leaves the unit silent, with no message printed; every case must
        // leave no live pool blocks after destroy.
        for (long fail : {-1L, 0L, 1L}) {
            host::Engine e({.verbosity = 1});
            int x = e.add("signal", Rate::Audio, {}, 1, signalData({1.0, 0.5, -0.25}));
            int m = e.add(typeName(hexagon), Rate::Audio, {from(x), 0.1f, 0.99f});
            e.pool().failCall(fail);
            ::testing::internal::CaptureStdout();
            e.construct();
            std::string printed = ::testing::internal::GetCapturedStdout();
            auto y = e.render(m, 3);
            bool silent = std::all_of(y.begin(), y.end(), [](float v) { return v == 0.0f; });
            EXPECT_EQ(silent, fail >= 0) << fail;
            EXPECT_EQ(printed.empty(), fail >= 0) << fail;
            e.destroy();
            EXPECT_EQ(e.pool().liveBlocks(), 0u) << fail;
        }
    }
}

TEST_F(DrumheadTest, MissingInputsRunSilent) {
    host::Engine e;
    // Only two inputs are given, so the unit has no loss input and must still render zeros and
    // free its memory.
    int m = e.add("MembraneCircle", Rate::Audio, {1.0f, 0.1f});
    for (float v : e.render(m, 2)) ASSERT_EQ(v, 0.0f);
    e.destroy();
    EXPECT_EQ(e.pool().liveBlocks(), 0u);
}

TEST_F(DrumheadTest, ParametersTakeTheFirstSampleOfEachBlockAtAnyBlockSize) {
    // Tension and loss come from audio-rate sources that change every sample;
    // the unit must use only each block's first value. Odd and one-sample
    // blocks, both unit rates (a control-rate unit reads one excitation
    // sample per block: the first of its source's block).
    const int total = 37 * 12;
    std::vector<double> x(total), tension(total), loss(total);
    for (int i = 0; i < total; ++i) {
        x[i] = (i % 53 == 0) ? 0.8 : std::sin(i * 0.37) * 0.05;
        // Sample 111 opens block 3 when blocks are 37 long, so that whole block runs at tension 0;
        // with one-sample blocks it is a single sample.
        tension[i] = i == 37 * 3 ? 0.0 : 0.03 + 0.02 * std::sin(i * 0.11);  // one block at tension 0
        loss[i] = 0.995 + 0.01 * std::cos(i * 0.05);  // crosses 1 now and then
    }
    for (int block : {1, 37}) {
        for (bool hexagon : {false, true}) {
            for (Rate rate : {Rate::Audio, Rate::Control}) {
                SCOPED_TRACE(typeName(hexagon) + " " + host::rateName(rate) + " block " + std::to_string(block));
                // 12 blocks of 37 samples or 444 of one sample, both covering all 444 samples.
                const int blocks = total / block;
                host::Engine e({.blockSize = block});
                int xs = e.add("signal", Rate::Audio, {}, 1, signalData(x));
                int ts = e.add("signal", Rate::Audio, {}, 1, signalData(tension));
                int ls = e.add("signal", Rate::Audio, {}, 1, signalData(loss));
                int m = e.add(typeName(hexagon), rate, {from(xs), from(ts), from(ls)});
                e.construct();
                MembraneModel model(hexagon);
                const float x0 = float(x[0]);
                auto want = model.block(&x0, 1, float(tension[0]), float(loss[0]));
                ASSERT_EQ(bits(e.output(m)[0]), bits(want[0])) << "priming sample";
                const int n = rate == Rate::Audio ? block : 1;
                for (int b = 0; b < blocks; ++b) {
                    e.runBlock();
                    std::vector<float> ex(n);
                    for (int i = 0; i < n; ++i) ex[i] = float(x[b * block + i]);
                    // The reference takes tension and loss from each block's first sample only,
                    // matching what the unit must read.
                    auto part = model.block(ex.data(), n, float(tension[b * block]), float(loss[b * block]));
                    for (int i = 0; i < n; ++i)
                        ASSERT_EQ(bits(e.output(m)[i]), bits(part[i])) << "block " << b << " sample " << i;
                }
            }
        }
    }
}

TEST_F(DrumheadTest, StaysFiniteAndSmallAtAnyTensionAndLoss) {
    // Above tension 0.5 (admittance below 4.5) the lattice would grow without
    // limit; the unit holds the admittance there. Ten seconds of strikes
    // through tensions up to 10 and losses from 0 to 1 stay finite and small;
    // so do a negative and a NaN loss, which count as 0.
    const std::vector<double> tensions{0.5, -0.5, 0.52, 0.6, 1, 3, 10, -10};
    const int block = 64;
    // 7500 blocks of 64 samples; each of the eight tensions is held for about 937 blocks, since b
    // × 8 / 7500 is rounded down.
    const size_t blocks = 48000 * 10 / block;
    std::vector<double> tension(blocks), strike(blocks * block, 0.0);
    for (size_t b = 0; b < blocks; ++b) tension[b] = tensions[b * tensions.size() / blocks];
    // One strike every 12000 samples, starting after the first block, keeps exciting the mesh
    // while the tension changes.
    for (size_t i = 64; i < strike.size(); i += 12000) strike[i] = 1.0;
    for (bool hexagon : {false, true}) {
        for (double loss : {-0.5, double(NAN), 0.0, 0.5, 0.9, 0.99, 1.0}) {
            auto got = runMembrane(hexagon, strike, tension, std::vector<double>(blocks, loss), block);
            float peak = 0;
            size_t bad = 0;
            for (float v : got) {
                if (!std::isfinite(v)) ++bad;
                else peak = std::max(peak, std::fabs(v));
            }
            EXPECT_EQ(bad, 0u) << typeName(hexagon) << " loss " << loss;
            EXPECT_LT(peak, 2.0f) << typeName(hexagon) << " loss " << loss;
        }
    }
}
