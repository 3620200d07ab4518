// The sparse library: matching-pursuit analysis (MatchingP), its
// resynthesis (MatchingPResynth), the search kernels and the buffer lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>

#include "plugins/sparse/search.h"
#include "tests/support.h"

using namespace testing_support;
using host::from;
using host::Rate;

namespace {

struct SparseTest : ::testing::Test {
    void SetUp() override { plugin("sparse"); }
};

std::vector<float> randomFloats(size_t n, uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(lo, hi);
    std::vector<float> v(n);
    for (auto& x : v) x = u(rng);
    return v;
}

// A dictionary buffer: `channels` atoms of `frames` samples, interleaved.
host::BufferSpec dictionary(int channels, int frames, std::vector<float> data, bool noLock = false) {
    host::BufferSpec b;
    b.channels = channels;
    b.frames = frames;
    b.data = std::move(data);
    b.noLock = noLock;
    return b;
}

std::vector<double> toDouble(const std::vector<float>& v) { return {v.begin(), v.end()}; }

// ---- independent models of the two units -----------------------------------

// Per-atom search with the double sum written out, strict comparison.
void modelDecompose(std::vector<float>& w, size_t off, const std::vector<float>& d, int A, int L, int K,
                    std::vector<float>& pairs) {
    for (int i = 0; i < 2 * K; ++i) pairs[i] = 0.0f;
    for (int i = 0; i < K; ++i) {
        double best = 0.0;
        float bestDot = 0.0f;
        int index = -1;
        for (int j = 0; j < A; ++j) {
            double sum = 0.0;
            for (int t = 0; t < L; ++t) {
                const float p = w[off + t] * d[static_cast<size_t>(t) * A + j];
                sum += static_cast<double>(p);
            }
            const float dot = static_cast<float>(sum);
            if (std::fabs(static_cast<double>(dot)) > best) {
                best = std::fabs(static_cast<double>(dot));
                bestDot = dot;
                index = j;
            }
        }
        if (index == -1) continue;
        for (int t = 0; t < L; ++t) w[off + t] = (-bestDot) * d[static_cast<size_t>(t) * A + index] + w[off + t];
        pairs[2 * i] = static_cast<float>(index);
        pairs[2 * i + 1] = bestDot;
    }
}

// MatchingP over an input stream (the constructor's sample first); returns
// outputs[k][sample].
std::vector<std::vector<float>> modelMatchingP(const std::vector<float>& x, const std::vector<float>& d, int A,
                                               int L, int K, float fraction) {
    const int hop = static_cast<int>(static_cast<float>(L) * std::clamp(fraction, 0.0f, 1.0f));
    std::vector<float> window(hop + L, 0.0f), pairs(2 * K, 0.0f);
    int writePos = hop, readPos = 0;
    std::vector<std::vector<float>> out(2 + 2 * K);
    for (float v : x) {
        float trig = 0.0f;
        if (writePos == hop + L) {
            modelDecompose(window, hop, d, A, L, K, pairs);
            for (int t = 0; t < L; ++t) window[t] = window[hop + t];
            for (int t = L; t < L + hop; ++t) window[t] = 0.0f;
            writePos = L;
            readPos = 0;
            trig = 1.0f;
        }
        out[0].push_back(trig);
        out[1].push_back(window[readPos]);
        window[writePos] += v;
        for (int i = 0; i < 2 * K; ++i) out[2 + i].push_back(pairs[i]);
        ++writePos;
        ++readPos;
    }
    return out;
}

// MatchingPResynth over per-sample inputs: trig[s], residual[s], pairs[p][s].
std::vector<float> modelResynth(const std::vector<float>& d, int A, int L, const std::vector<float>& trig,
                                const std::vector<float>& residual, const std::vector<std::vector<float>>& pairs) {
    std::vector<float> acc(2 * L, 0.0f), out;
    int pos = 0;
    const int M = static_cast<int>(pairs.size() / 2);
    for (size_t s = 0; s < trig.size(); ++s) {
        if (pos == L) {
            for (int t = 0; t < L; ++t) acc[t] = acc[L + t];
            for (int t = L; t < 2 * L; ++t) acc[t] = 0.0f;
            pos = 0;
        }
        if (trig[s] > 0 && M > 0)
            for (int p = 0; p < M; ++p) {
                const float g = pairs[2 * p + 1][s];
                const int j = static_cast<int>(pairs[2 * p][s]);
                for (int t = 0; t < L; ++t) acc[pos + t] += g * d[j + static_cast<size_t>(t) * A];
            }
        out.push_back(acc[pos] + residual[s]);
        ++pos;
    }
    return out;
}

// Every output of a unit, the constructor's sample first, then `blocks` blocks.
std::vector<std::vector<float>> runAll(host::Engine& e, int unit, int blocks) {
    e.construct();
    const int n = e.numOutputs(unit), bs = e.options().blockSize;
    std::vector<std::vector<float>> out(n);
    for (int k = 0; k < n; ++k) out[k].push_back(e.output(unit, k)[0]);
    for (int b = 0; b < blocks; ++b) {
        e.runBlock();
        for (int k = 0; k < n; ++k) out[k].insert(out[k].end(), e.output(unit, k), e.output(unit, k) + bs);
    }
    return out;
}

// The stream of `length` values a unit sees from a "signal" source of `data`.
std::vector<float> asSeen(const std::vector<float>& data, size_t length) {
    return seenBySignalConsumer(data.empty() ? std::vector<double>{0.0} : toDouble(data), static_cast<int>(length) - 1);
}

}  // namespace

// ---- search kernels -----------------------------------------------------------

TEST(SparseSearch, AcrossAtomsIsBitIdenticalToPerAtomLoop) {
    // Atom counts around every chunk width (8, 16, 32, 64 atoms), several
    // lengths, values spread over many magnitudes so that rounding matters.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> mant(-1.0f, 1.0f);
    std::uniform_int_distribution<int> expo(-30, 30);
    auto value = [&] { return std::ldexp(mant(rng), expo(rng)); };
    using Fn = void (*)(const float*, const float*, int32_t, int32_t, float*);
    std::vector<std::pair<const char*, Fn>> kernels{{"selected", sparse::innerProductsAcross}};
#if defined(__x86_64__)
    kernels.push_back({"sse2", sparse::detail::sse2::dots});
    if (__builtin_cpu_supports("avx2")) kernels.push_back({"avx2", sparse::detail::avx2::dots});
    if (__builtin_cpu_supports("avx512f")) kernels.push_back({"avx512", sparse::detail::avx512::dots});
#endif
    for (int A : {1, 3, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 77, 100, 128, 129, 200, 256}) {
        for (int L : {1, 5, 64, 1024}) {
            std::vector<float> d(static_cast<size_t>(A) * L), w(L), want(A), got(A);
            for (auto& x : d) x = value();
            for (auto& x : w) x = value();
            w[0] = 0.0f;
            sparse::innerProductsPlain(w.data(), d.data(), A, L, want.data());
            for (auto [name, fn] : kernels) {
                std::fill(got.begin(), got.end(), NAN);
                fn(w.data(), d.data(), A, L, got.data());
                for (int j = 0; j < A; ++j)
                    ASSERT_EQ(bits(got[j]), bits(want[j])) << name << " A=" << A << " L=" << L << " atom " << j;
            }
        }
    }
}

TEST(SparseSearch, DecompositionIsIdenticalWithEitherSearch) {
    for (int A : {5, 64, 77, 256}) {
        const int L = 256, K = 8;
        auto d = randomFloats(static_cast<size_t>(A) * L, 11 + A);
        auto w = randomFloats(L, 3 + A);
        auto w2 = w;
        std::vector<float> p1(2 * K), p2(2 * K);
        sparse::decompose<sparse::PlainSearch>(w.data(), d.data(), A, L, K, p1.data());
        sparse::decompose<sparse::AcrossSearch>(w2.data(), d.data(), A, L, K, p2.data());
        for (int i = 0; i < 2 * K; ++i) ASSERT_EQ(bits(p1[i]), bits(p2[i])) << "A=" << A << " pair float " << i;
        for (int t = 0; t < L; ++t) ASSERT_EQ(bits(w[t]), bits(w2[t])) << "A=" << A << " t=" << t;
    }
}

// ---- MatchingP ------------------------------------------------------------------

TEST_F(SparseTest, MatchingPMatchesModelSampleForSample) {
    struct Case {
        float fraction;
        int blockSize, A, L, K, blocks;
    };
    // Hop fraction 1 (hop = L) and 0.5 (hop = L / 2), an odd hop, analyses
    // falling inside and on the edges of blocks.
    const Case cases[] = {
        {1.0f, 64, 6, 32, 3, 8}, {0.5f, 64, 6, 32, 3, 8}, {0.5f, 16, 9, 20, 2, 12},
        {0.3f, 7, 17, 24, 4, 30}, {1.0f, 1, 3, 5, 2, 40}, {2.5f, 32, 64, 64, 5, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("fraction " + std::to_string(c.fraction) + " block " + std::to_string(c.blockSize));
        auto dict = randomFloats(static_cast<size_t>(c.A) * c.L, 100 + c.A);
        auto sig = randomFloats(static_cast<size_t>(c.blockSize) * c.blocks, 200 + c.L);
        host::Engine e({.blockSize = c.blockSize});
        e.addBuffer(dictionary(c.A, c.L, dict));
        int s = e.add("signal", Rate::Audio, {}, 1, signalData(toDouble(sig)));
        int mp = e.add("MatchingP", Rate::Audio, {0, from(s), c.A, c.K, c.fraction}, 2 + 2 * c.K);
        auto got = runAll(e, mp, c.blocks);
        auto want = modelMatchingP(asSeen(sig, got[0].size()), dict, c.A, c.L, c.K, c.fraction);
        int analyses = 0;
        for (size_t k = 0; k < got.size(); ++k)
            for (size_t i = 0; i < got[k].size(); ++i)
                ASSERT_EQ(bits(got[k][i]), bits(want[k][i])) << "output " << k << " sample " << i;
        for (float t : got[0]) analyses += t == 1.0f;
        EXPECT_GE(analyses, 2);
        // The first analysis runs once L samples have been added.
        EXPECT_EQ(got[0][c.L], 1.0f);
    }
}

TEST_F(SparseTest, HopFractionSetsAnalysisSpacingAndPairsStayZeroBeforeTheFirst) {
    for (auto [fraction, hop] : std::vector<std::pair<float, int>>{{1.0f, 16}, {0.5f, 8}, {0.33f, 5}}) {
        host::Engine e({.blockSize = 16});
        auto dict = randomFloats(4 * 16, 1);
        e.addBuffer(dictionary(4, 16, dict));
        int s = e.add("signal", Rate::Audio, {}, 1, signalData(toDouble(randomFloats(200, 2)), true));
        int mp = e.add("MatchingP", Rate::Audio, {0, from(s), 4, 2, fraction}, 6);
        auto out = runAll(e, mp, 6);
        std::vector<int> at;
        for (size_t i = 0; i < out[0].size(); ++i)
            if (out[0][i] == 1.0f) at.push_back(static_cast<int>(i));
        ASSERT_GE(at.size(), 3u);
        EXPECT_EQ(at[0], 16);
        for (size_t i = 1; i < at.size(); ++i) EXPECT_EQ(at[i] - at[i - 1], hop);
        for (int k = 2; k < 6; ++k)
            for (int i = 0; i < at[0]; ++i) EXPECT_EQ(out[k][i], 0.0f);
        EXPECT_NE(out[2][at[0]] + out[3][at[0]], 0.0f);
    }
}

TEST_F(SparseTest, SilentWindowGivesZeroPairsAndLeavesResidual) {
    // Silence, then a burst: the analyses of silent windows give (0, 0) pairs
    // even after a non-silent one, and do not touch the residual.
    std::vector<double> sig(64, 0.0);
    for (int i = 24; i < 28; ++i) sig[i] = 0.5;
    host::Engine e({.blockSize = 8});
    e.addBuffer(dictionary(2, 8, randomFloats(16, 5)));
    int s = e.add("signal", Rate::Audio, {}, 1, signalData(sig));
    int mp = e.add("MatchingP", Rate::Audio, {0, from(s), 2, 3, 1.0f}, 8);
    auto out = runAll(e, mp, 10);
    for (int trigAt : {8, 16}) {  // windows holding only silence
        EXPECT_EQ(out[0][trigAt], 1.0f);
        for (int k = 2; k < 8; ++k) EXPECT_EQ(out[k][trigAt], 0.0f) << trigAt;
    }
    EXPECT_NE(out[3][32], 0.0f);  // the burst is analysed at sample 32
    for (int k = 2; k < 8; ++k) EXPECT_EQ(out[k][48], 0.0f);  // silence again
    for (int i = 40; i < 72; ++i) EXPECT_EQ(out[1][i], 0.0f) << i;
}

TEST_F(SparseTest, TiesPickTheLowerIndexAndAnAtomCanRepeat) {
    // Atom 2 is the negation of atom 1 (equal |inner product|, so atom 1
    // wins); atom 0 is orthogonal to both. Atom 1 has energy 0.75, so each
    // subtraction leaves a quarter of the window along it and it is chosen
    // in every iteration. All values are exact in float.
    const int L = 4;
    const float a[L] = {0.5f, -0.5f, 0.5f, 0.0f};
    const float z[L] = {0.0f, 0.0f, 0.0f, 0.5f};
    std::vector<float> dict;
    for (int t = 0; t < L; ++t) dict.insert(dict.end(), {z[t], a[t], -a[t]});
    // The first window (the constructor's sample and 3 more) is silent; the
    // second holds {1, -1, 1, 0}.
    std::vector<double> sig{0, 0, 0, 1, -1, 1, 0};
    host::Engine e({.blockSize = 4});
    e.addBuffer(dictionary(3, L, dict));
    int s = e.add("signal", Rate::Audio, {}, 1, signalData(sig));
    int mp = e.add("MatchingP", Rate::Audio, {0, from(s), 3, 3, 1.0f}, 8);
    e.construct();
    e.runBlock();
    ASSERT_EQ(e.output(mp, 0)[3], 1.0f);
    for (int k = 2; k < 8; ++k) EXPECT_EQ(e.output(mp, k)[3], 0.0f);
    e.runBlock();
    ASSERT_EQ(e.output(mp, 0)[3], 1.0f);
    const float want[] = {1.0f, 1.5f, 1.0f, 0.375f, 1.0f, 0.09375f};
    for (int k = 0; k < 6; ++k) EXPECT_EQ(e.output(mp, 2 + k)[3], want[k]) << "pair float " << k;
    // The residual {1, -1, 1, 0} - (1.5 + 0.375 + 0.09375) a comes out over
    // the next L samples, from the analysis sample on.
    EXPECT_EQ(e.output(mp, 1)[3], 0.015625f);
    e.runBlock();
    EXPECT_EQ(e.output(mp, 1)[0], -0.015625f);
    EXPECT_EQ(e.output(mp, 1)[1], 0.015625f);
    EXPECT_EQ(e.output(mp, 1)[2], 0.0f);
}

TEST_F(SparseTest, SizeMismatchPrintsOnceAndStaysSilent) {
    host::Engine e({.blockSize = 8});
    e.addBuffer(dictionary(3, 8, randomFloats(24, 9)));
    int s = e.add("signal", Rate::Audio, {}, 1, signalData({1, 2, 3}, true));
    int mp = e.add("MatchingP", Rate::Audio, {0, from(s), 4, 2, 1.0f}, 6);
    ::testing::internal::CaptureStdout();
    e.construct();
    e.run(4);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "ERROR: (unit->m_dictsize != bufChannels)\n");
    for (int k = 0; k < 6; ++k)
        for (int i = 0; i < 8; ++i) EXPECT_EQ(e.output(mp, k)[i], 0.0f);
    EXPECT_EQ(e.pool().calls(), 0u);
}

// ---- MatchingPResynth -------------------------------------------------------------

TEST_F(SparseTest, ResynthMatchesModelAcrossRotations) {
    // Random triggers and pairs (index inputs fractional, truncated) over
    // several accumulator rotations; block size not a divisor of L.
    const int A = 5, L = 12, M = 2, bs = 7, blocks = 9;
    const size_t n = 1 + static_cast<size_t>(bs) * blocks;
    auto dict = randomFloats(A * L, 31);
    std::mt19937 rng(4);
    std::vector<double> trig, res, idx0, c0, idx1, c1;
    for (size_t i = 0; i < n; ++i) {
        trig.push_back(rng() % 5 == 0 ? 1.0 : 0.0);
        res.push_back((rng() % 100) / 100.0 - 0.5);
        idx0.push_back((rng() % (A * 10)) / 10.0);
        c0.push_back((rng() % 200) / 100.0 - 1.0);
        idx1.push_back((rng() % (A * 10)) / 10.0);
        c1.push_back((rng() % 200) / 100.0 - 1.0);
    }
    host::Engine e({.blockSize = bs});
    e.addBuffer(dictionary(A, L, dict));
    std::vector<int> src;
    for (auto* v : {&trig, &res, &idx0, &c0, &idx1, &c1}) src.push_back(e.add("signal", Rate::Audio, {}, 1, signalData(*v)));
    int r = e.add("MatchingPResynth", Rate::Audio,
                  {0, 0, M, from(src[0]), from(src[1]), from(src[2]), from(src[3]), from(src[4]), from(src[5])});
    auto got = runAll(e, r, blocks)[0];
    // What the unit sees: each source's first value twice, then the rest.
    std::vector<std::vector<float>> pairs;
    auto stream = [&](const std::vector<double>& v) {
        std::vector<float> s{static_cast<float>(v[0]), static_cast<float>(v[0])};
        for (size_t i = 1; s.size() < got.size(); ++i) s.push_back(static_cast<float>(v[i]));
        return s;
    };
    for (auto* v : {&idx0, &c0, &idx1, &c1}) pairs.push_back(stream(*v));
    auto want = modelResynth(dict, A, L, stream(trig), stream(res), pairs);
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(bits(got[i]), bits(want[i])) << "sample " << i;
}

TEST_F(SparseTest, ResynthWithoutTriggerOrPairsPassesResidual) {
    // Trigger 0, and M = 0 with the trigger on: the output is input 4 unchanged.
    for (auto [trigger, m] : std::vector<std::pair<float, int>>{{0.0f, 1}, {1.0f, 0}}) {
        host::Engine e({.blockSize = 16});
        e.addBuffer(dictionary(2, 8, randomFloats(16, 3)));
        auto res = randomFloats(64, 8);
        int s = e.add("signal", Rate::Audio, {}, 1, signalData(toDouble(res)));
        int r = e.add("MatchingPResynth", Rate::Audio, {0, 0, m, trigger, from(s), 1, 0.7f});
        auto out = runAll(e, r, 3)[0];
        auto want = asSeen(res, out.size());
        for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], want[i]) << i;
    }
}

TEST_F(SparseTest, ResynthesisOfTheDecompositionRebuildsTheInput) {
    // MatchingP -> MatchingPResynth with the residual added back: from the
    // first analysis on the output is the input delayed by L (up to float
    // rounding of the subtraction and the re-addition).
    for (float fraction : {1.0f, 0.5f}) {
        const int A = 8, L = 32, K = 3;
        host::Engine e({.blockSize = 64});
        // Unit-energy atoms, as a dictionary for this analysis would have.
        auto dict = randomFloats(A * L, 77);
        for (int j = 0; j < A; ++j) {
            double energy = 0;
            for (int t = 0; t < L; ++t) energy += dict[t * A + j] * dict[t * A + j];
            for (int t = 0; t < L; ++t) dict[t * A + j] = static_cast<float>(dict[t * A + j] / std::sqrt(energy));
        }
        e.addBuffer(dictionary(A, L, dict));
        auto sig = randomFloats(64 * 8, 78);
        int s = e.add("signal", Rate::Audio, {}, 1, signalData(toDouble(sig)));
        int mp = e.add("MatchingP", Rate::Audio, {0, from(s), A, K, fraction}, 2 + 2 * K);
        std::vector<host::Input> rin{0, 0, K, from(mp, 0), from(mp, 1)};
        for (int k = 0; k < 2 * K; ++k) rin.push_back(from(mp, 2 + k));
        int r = e.add("MatchingPResynth", Rate::Audio, rin);
        auto out = runAll(e, r, 8)[0];
        auto x = asSeen(sig, out.size());
        for (size_t i = L; i < out.size(); ++i)
            ASSERT_NEAR(out[i], x[i - L], 2e-6) << "fraction " << fraction << " sample " << i;
        EXPECT_NE(e.output(mp, 3)[63], 0.0f);  // atoms were found and removed
    }
}

// ---- the buffer lock ----------------------------------------------------------------

TEST_F(SparseTest, BlockWaitsForAHeldLockAndReleasesIt) {
    for (const char* type : {"MatchingP", "MatchingPResynth"}) {
        for (bool noLock : {false, true}) {
            SCOPED_TRACE(std::string(type) + (noLock ? " noLock" : " locked"));
            host::Engine e({.blockSize = 16});
            e.addBuffer(dictionary(2, 8, randomFloats(16, 1), noLock));
            e.add(type, Rate::Audio, {0, 0.5f, 2, 1, 1.0f, 0.0f, 0.0f}, 4);
            e.construct();
            std::atomic_ref<uint32_t> word(e.buffer(0).lockWord);
            EXPECT_EQ(word.load(), 0u);
            word.store(0x80000000u);  // another thread holds the dictionary
            std::atomic<bool> finished{false};
            std::thread t([&] {
                e.runBlock();
                finished = true;
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            EXPECT_EQ(finished.load(), noLock);  // spins while the lock is held
            if (!noLock) word.store(0);
            t.join();
            EXPECT_TRUE(finished.load());
            EXPECT_EQ(word.load(), noLock ? 0x80000000u : 0u);
        }
    }
}

TEST_F(SparseTest, LockIsHeldDuringTheBlock) {
    // A large search in every block; another thread watching the lock word
    // sees the top bit set while a block runs.
    const int A = 128, L = 1024;
    host::Engine e({.blockSize = 64});
    e.addBuffer(dictionary(A, L, randomFloats(static_cast<size_t>(A) * L, 2)));
    int s = e.add("noise", Rate::Audio, {}, 1, {{"amp", 1.0}, {"seed", 3.0}});
    e.add("MatchingP", Rate::Audio, {0, from(s), A, 4, 1.0f / 16}, 10);
    e.construct();
    std::atomic_ref<uint32_t> word(e.buffer(0).lockWord);
    std::atomic<bool> seen{false}, stop{false};
    std::thread worker([&] {
        for (int b = 0; b < 2000 && !seen.load(); ++b) e.runBlock();
        stop = true;
    });
    while (!stop.load() && !seen.load())
        if (word.load() == 0x80000000u) seen = true;
    worker.join();
    EXPECT_TRUE(seen.load());
    EXPECT_EQ(word.load(), 0u);
}

// ---- guarded cases -------------------------------------------------------------------

TEST_F(SparseTest, TinyOrInvalidHopAnalysesEverySample) {
    for (float fraction : {0.0f, 0.01f, -3.0f, NAN}) {
        host::Engine e({.blockSize = 16});
        e.addBuffer(dictionary(2, 8, randomFloats(16, 4)));
        int s = e.add("signal", Rate::Audio, {}, 1, signalData(toDouble(randomFloats(64, 5))));
        int mp = e.add("MatchingP", Rate::Audio, {0, from(s), 2, 1, fraction}, 4);
        auto out = runAll(e, mp, 3);
        for (size_t i = 0; i < out[0].size(); ++i) EXPECT_EQ(out[0][i], i >= 8 ? 1.0f : 0.0f) << fraction << " " << i;
    }
}

TEST_F(SparseTest, AtomCountPerBlockIsBoundedByConstructionAndOutputs) {
    // K rises from 2 to 50 after construction, with outputs for 3 pairs: the
    // analysis finds at most the constructed 2 pairs; the third pair output
    // is never written. With K = 4 at construction but outputs for only 1
    // pair, all 4 atoms are removed from the residual and one pair is shown.
    const int A = 6, L = 16;
    auto dict = randomFloats(A * L, 6);
    auto sig = randomFloats(256, 7);
    {
        host::Engine e({.blockSize = 16});
        e.addBuffer(dictionary(A, L, dict));
        int s = e.add("signal", Rate::Audio, {}, 1, signalData(toDouble(sig)));
        int k = e.add("signal", Rate::Control, {}, 1, signalData({2, 50}, true));
        int mp = e.add("MatchingP", Rate::Audio, {0, from(s), A, from(k), 1.0f}, 8);
        auto got = runAll(e, mp, 8);
        auto want = modelMatchingP(asSeen(sig, got[0].size()), dict, A, L, 2, 1.0f);
        for (int o = 0; o < 6; ++o)
            for (size_t i = 0; i < got[o].size(); ++i) ASSERT_EQ(bits(got[o][i]), bits(want[o][i])) << o << " " << i;
        for (float v : got[6]) EXPECT_EQ(v, 0.0f);
    }
    {
        host::Engine e({.blockSize = 16});
        e.addBuffer(dictionary(A, L, dict));
        int s = e.add("signal", Rate::Audio, {}, 1, signalData(toDouble(sig)));
        int mp = e.add("MatchingP", Rate::Audio, {0, from(s), A, 4, 1.0f}, 4);
        auto got = runAll(e, mp, 8);
        auto want = modelMatchingP(asSeen(sig, got[0].size()), dict, A, L, 4, 1.0f);
        for (int o = 0; o < 4; ++o)
            for (size_t i = 0; i < got[o].size(); ++i) ASSERT_EQ(bits(got[o][i]), bits(want[o][i])) << o << " " << i;
    }
}

TEST_F(SparseTest, SwitchingToALongerDictionaryStaysInBounds) {
    // Buffer 0 has 8 frames, buffer 1 has 64: both units keep to the sizes
    // they were built for and use the first 8 frames of the longer atoms.
    host::Engine e({.blockSize = 16});
    auto shortDict = randomFloats(2 * 8, 1);
    auto longDict = randomFloats(2 * 64, 2);
    for (int t = 0; t < 8; ++t)
        for (int j = 0; j < 2; ++j) longDict[t * 2 + j] = shortDict[t * 2 + j];
    e.addBuffer(dictionary(2, 8, shortDict));
    e.addBuffer(dictionary(2, 64, longDict));
    int s = e.add("signal", Rate::Audio, {}, 1, signalData(toDouble(randomFloats(256, 3))));
    int b = e.add("signal", Rate::Control, {}, 1, signalData({0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}));
    int mp = e.add("MatchingP", Rate::Audio, {from(b), from(s), 2, 2, 0.5f}, 6);
    int r = e.add("MatchingPResynth", Rate::Audio,
                  {from(b), 0, 2, from(mp, 0), from(mp, 1), from(mp, 2), from(mp, 3), from(mp, 4), from(mp, 5)});
    e.construct();
    std::vector<float> out;
    for (int i = 0; i < 12; ++i) {
        e.runBlock();
        out.insert(out.end(), e.output(r), e.output(r) + 16);
    }
    // Same atoms in the first 8 frames: the reconstruction still holds.
    auto x = asSeen(randomFloats(256, 3), out.size() + 1);
    for (size_t i = 8; i < out.size(); ++i) EXPECT_NEAR(out[i], x[i + 1 - 8], 2e-6) << i;
}

TEST_F(SparseTest, ResynthIgnoresIndicesOutsideTheDictionary) {
    for (float index : {-1.0f, -0.5f, 3.0f, 1e9f, -1e9f, NAN, INFINITY}) {
        host::Engine e({.blockSize = 8});
        std::vector<float> dict(3 * 4, 1.0f);
        e.addBuffer(dictionary(3, 4, dict));
        int r = e.add("MatchingPResynth", Rate::Audio, {0, 0, 1, 1.0f, 0.25f, index, 2.0f});
        e.construct();
        e.runBlock();
        // -0.5 truncates to atom 0 (inside): every triggered sample adds 2 at pos..pos+3.
        const bool inside = index == -0.5f;
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(e.output(r)[i], inside ? 0.25f + 2.0f * std::min(4, i + 2) : 0.25f) << index << " " << i;
    }
}

TEST_F(SparseTest, UnusableSetupsRunSilentWithoutLeaks) {
    struct Case {
        const char* what;
        const char* type;
        long failCall;  // -1: none
        bool buffers;
        int inputs;
    };
    const Case cases[] = {
        {"window allocation fails", "MatchingP", 0, true, 5},
        {"pair allocation fails", "MatchingP", 1, true, 5},
        {"accumulator allocation fails", "MatchingPResynth", 0, true, 7},
        {"no buffers in the world", "MatchingP", -1, false, 5},
        {"no buffers in the world", "MatchingPResynth", -1, false, 7},
        {"too few inputs", "MatchingP", -1, true, 3},
        {"too few inputs", "MatchingPResynth", -1, true, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + ": " + c.what);
        host::Engine e({.blockSize = 8});
        if (c.buffers) e.addBuffer(dictionary(2, 8, randomFloats(16, 1)));
        std::vector<host::Input> in{0, 0.5f, 2, 1, 1.0f, 0.0f, 1.0f};
        in.resize(c.inputs, 0.0f);
        if (std::string(c.type) == "MatchingPResynth" && c.inputs == 7) in = {0, 0, 1, 1.0f, 0.5f, 0.0f, 1.0f};
        int u = e.add(c.type, Rate::Audio, in, 4);
        e.pool().failCall(c.failCall);
        e.construct();
        e.run(3);
        for (int k = 0; k < 4; ++k)
            for (int i = 0; i < 8; ++i) EXPECT_EQ(e.output(u, k)[i], 0.0f);
        e.destroy();
        EXPECT_EQ(e.pool().liveBlocks(), 0u);
    }
}

TEST_F(SparseTest, HostileBufferNumbersAddressBufferZero) {
    // Negative, NaN, infinite and huge numbers all reach buffer 0.
    for (float number : {-5.0f, NAN, INFINITY, 1e20f, 7.0f}) {
        host::Engine e({.blockSize = 8});
        e.addBuffer(dictionary(1, 4, {1, 1, 1, 1}));
        int r = e.add("MatchingPResynth", Rate::Audio, {number, 0, 1, 1.0f, 0.0f, 0.0f, 1.0f});
        e.construct();
        e.runBlock();
        EXPECT_EQ(e.output(r)[7], 4.0f) << number;  // four overlapping unit atoms
    }
}

TEST_F(SparseTest, OddPairOutputCountShowsTheLastIndex) {
    // K = 2 with outputs for one and a half pairs: the second pair's index
    // still reaches output 4, which exists; its coefficient has no output.
    const int A = 5, L = 12, K = 2;
    auto dict = randomFloats(A * L, 12);
    auto sig = randomFloats(16 * 6, 13);
    host::Engine e({.blockSize = 16});
    e.addBuffer(dictionary(A, L, dict));
    int s = e.add("signal", Rate::Audio, {}, 1, signalData(toDouble(sig)));
    int mp = e.add("MatchingP", Rate::Audio, {0, from(s), A, K, 0.5f}, 5);
    auto got = runAll(e, mp, 6);
    auto want = modelMatchingP(asSeen(sig, got[0].size()), dict, A, L, K, 0.5f);
    bool shown = false;
    for (int o = 0; o < 5; ++o)
        for (size_t i = 0; i < got[o].size(); ++i) ASSERT_EQ(bits(got[o][i]), bits(want[o][i])) << o << " " << i;
    for (float v : got[4]) shown = shown || v != 0.0f;
    EXPECT_TRUE(shown);
}
