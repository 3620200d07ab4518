// Hostile input for every unit type: failed allocations, absurd parameter
// values, missing inputs. A unit must neither crash nor leak, and keeps
// producing output (or silence). Outcome under the sanitizer build as well.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "tests/support.h"
#include "catalog/unit_catalog.h"

namespace {

bool available(const catalog::Entry& e) {
    return std::filesystem::exists(std::string(UGEN_PLUGIN_DIR) + "/" + e.library + ".so");
}

std::vector<catalog::Entry> entries() {
    std::vector<catalog::Entry> out;
    for (auto& e : catalog::all())
        if (available(e)) out.push_back(e);
    return out;
}

struct Outcome {
    size_t allocateCalls = 0;
    size_t liveAfterDestroy = 0;
    bool finite = true;  // every output sample of every block
};

bool allFinite(host::Engine& e, int id, const catalog::Entry& entry) {
    const int n = entry.rate == host::Rate::Audio ? e.options().blockSize : 1;
    for (int k = 0; k < e.numOutputs(id); ++k)
        for (int i = 0; i < n; ++i)
            if (!std::isfinite(e.output(id, k)[i])) return false;
    return true;
}

// Builds the entry, optionally failing one allocate call counted from the
// first call the unit under test makes; runs a few blocks, pulls a demand
// unit a few times, destroys.
Outcome runEntry(const catalog::Entry& entry, long failAt = -1, int blocks = 4, size_t poolBytes = size_t(64) << 20) {
    host::loadPlugin(entry.library, UGEN_PLUGIN_DIR);
    host::Engine e({.blockSize = 16, .poolBytes = poolBytes});
    const int id = catalog::build(e, entry);
    // Everything the sources take is allocated before the unit under test.
    const size_t before = e.pool().calls();
    if (failAt >= 0) e.pool().failCall(static_cast<long>(before) + failAt);
    e.construct();
    Outcome r;
    r.allocateCalls = e.pool().calls() - before;
    UnitRecord* u = e.record(id);
    for (int b = 0; b < blocks; ++b) {
        e.runBlock();
        if (entry.rate == host::Rate::Demand) {
            for (int i = 1; i <= 3; ++i) u->calcFunc(u, i);
            u->calcFunc(u, 0);
        }
        r.finite = r.finite && allFinite(e, id, entry);
    }
    e.destroy();
    r.liveAfterDestroy = e.pool().liveBlocks();
    return r;
}

}  // namespace

TEST(Hostile, EveryAllocateCallOfEveryConstructorMayFail) {
    for (const auto& entry : entries()) {
        SCOPED_TRACE(catalog::label(entry));
        Outcome clean = runEntry(entry);
        EXPECT_EQ(clean.liveAfterDestroy, 0u) << "leak without failure";
        EXPECT_TRUE(clean.finite);
        for (size_t i = 0; i < clean.allocateCalls; ++i) {
            SCOPED_TRACE("failing allocate call " + std::to_string(i));
            Outcome failed = runEntry(entry, static_cast<long>(i));
            EXPECT_EQ(failed.liveAfterDestroy, 0u);
            // Silent or still working, never garbage from memory it did not get.
            EXPECT_TRUE(failed.finite);
        }
        // An empty pool: every allocation fails.
        Outcome starved = runEntry(entry, -1, 4, 0);
        EXPECT_EQ(starved.liveAfterDestroy, 0u);
        EXPECT_TRUE(starved.finite);
    }
}

TEST(Hostile, AbsurdValuesOnEveryInput) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<float> values = {nan, inf, -inf, 0.0f, -1.0f, 1e30f, -1e30f, 1e-40f, 2147483648.0f, 4.0e9f,
                                       1000.0f, 0.5f};
    for (const auto& base : entries()) {
        SCOPED_TRACE(catalog::label(base));
        for (size_t k = 0; k < base.inputs.size(); ++k) {
            for (float v : values) {
                SCOPED_TRACE("input " + std::to_string(k) + " = " + std::to_string(v));
                catalog::Entry entry = base;
                entry.inputs[k] = catalog::k(v);
                Outcome r = runEntry(entry, -1, 3);
                EXPECT_EQ(r.liveAfterDestroy, 0u);
            }
        }
        // Every input at once.
        for (float v : values) {
            catalog::Entry entry = base;
            for (auto& in : entry.inputs) in = catalog::k(v);
            Outcome r = runEntry(entry, -1, 3);
            EXPECT_EQ(r.liveAfterDestroy, 0u);
        }
    }
}

TEST(Hostile, FewerInputsAndOutputsThanExpected) {
    for (const auto& base : entries()) {
        SCOPED_TRACE(catalog::label(base));
        for (size_t count = 0; count < base.inputs.size(); ++count) {
            catalog::Entry entry = base;
            entry.inputs.resize(count);
            Outcome r = runEntry(entry, -1, 2);
            EXPECT_EQ(r.liveAfterDestroy, 0u);
        }
        if (base.outputs > 1) {
            catalog::Entry entry = base;
            entry.outputs = 1;
            runEntry(entry, -1, 2);
        }
    }
}
