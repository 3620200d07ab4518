// Subnormal floats while units run: flushed to zero by default on the thread
// running the graph (constructors, calc functions, commands, destructors),
// kept with the keepDenormals option, and the caller's own setting back
// whenever the engine returns.
#include <gtest/gtest.h>

#include <xmmintrin.h>

#include <string>

#include "host/host.h"

namespace {

// What the probe unit saw in each phase: whether a subnormal result and a
// subnormal operand survived.
struct Seen {
    bool resultKept = false;
    bool operandKept = false;
};
Seen seenInCtor, seenInCalc, seenInCommand, seenInDtor;

Seen look(float operand) {
    volatile float tiny = 1e-30f;
    volatile float scale = 1e-10f;
    volatile float x = operand;
    return {tiny * scale != 0.0f, x * 1.0f != 0.0f};
}

void probeCalc(UnitRecord* u, int32_t n) {
    seenInCalc = look(u->inBuf[0][0]);
    volatile float one = 1.0f;
    for (int32_t i = 0; i < n; ++i) u->outBuf[0][i] = u->inBuf[0][i] * one;
}
void probeCtor(UnitRecord* u) {
    seenInCtor = look(u->inBuf[0][0]);
    u->calcFunc = probeCalc;
}
void probeDtor(UnitRecord* u) { seenInDtor = look(u->inBuf[0][0]); }
void probeCommand(UnitRecord* u, CommandArgs*) { seenInCommand = look(u->inBuf[0][0]); }

void registerProbe() {
    static bool done = false;
    if (done) return;
    done = true;
    host::UnitTypeInfo t;
    t.name = "float-mode-probe";
    t.recordSize = sizeof(UnitRecord);
    t.ctor = probeCtor;
    t.dtor = probeDtor;
    t.commands["look"] = probeCommand;
    host::Registry::instance().addBuiltin(t);
}

constexpr unsigned kFlushBits = 0x8040;

}  // namespace

TEST(FloatMode, FlushedByDefaultKeptOnRequestCallerSettingRestored) {
    registerProbe();
    const float subnormal = 1e-40f;
    for (bool keep : {false, true}) {
        for (unsigned callerBits : {0u, kFlushBits}) {
            SCOPED_TRACE(std::string(keep ? "keepDenormals" : "default") + (callerBits ? ", caller flushes" : ""));
            const unsigned saved = _mm_getcsr();
            _mm_setcsr((saved & ~kFlushBits) | callerBits);
            {
                host::Engine e({.blockSize = 4, .keepDenormals = keep});
                int u = e.add("float-mode-probe", host::Rate::Audio, {subnormal});
                e.construct();
                EXPECT_EQ(_mm_getcsr() & kFlushBits, callerBits);
                e.runBlock();
                EXPECT_EQ(_mm_getcsr() & kFlushBits, callerBits);
                EXPECT_EQ(e.output(u)[0], keep ? subnormal : 0.0f);
                e.command(u, "look", {});
                e.destroy();
                EXPECT_EQ(_mm_getcsr() & kFlushBits, callerBits);
            }
            _mm_setcsr(saved);
            for (const Seen* s : {&seenInCtor, &seenInCalc, &seenInCommand, &seenInDtor}) {
                EXPECT_EQ(s->resultKept, keep);
                EXPECT_EQ(s->operandKept, keep);
            }
        }
    }
}
