// Getenv: the number held by a process environment variable, read once at
// construction (the default value when the variable is not set).
#include <cstdint>
#include <cstdlib>

#include "plugins/environ/units.h"

using namespace frame;

namespace {

enum { kKeyLength, kDefault, kFirstChar };

struct Getenv {
    UnitRecord unit;
    int32_t keyLength;  // L
    char* key;          // the variable name, zero-terminated (pool)
    float value;        // the number that is output
};

void next(UnitRecord* u, int32_t) { out(u, 0)[0] = self<Getenv>(u)->value; }

void construct(UnitRecord* u) {
    Getenv* s = self<Getenv>(u);
    u->calcFunc = next;
    // Only the character inputs actually wired are read.
    const int32_t length = static_cast<int32_t>(countOf(in0(u, kKeyLength), numInputs(u) - kFirstChar));
    s->keyLength = length;
    s->key = static_cast<char*>(allocate(u, static_cast<size_t>(length) + 1));
    if (!s->key) {
        // No room for the name: the unit outputs its default value.
        s->value = in0(u, kDefault);
        next(u, 1);
        return;
    }
    for (int32_t i = 0; i < length; ++i) s->key[i] = charOf(in0(u, kFirstChar + i));
    s->key[length] = 0;
    const int32_t v = verbosity(u);
    if (v >= 1) host->print("Getenv: key is %s\n", s->key);
    const char* text = std::getenv(s->key);
    if (!text) {
        if (v >= 0) host->print("Getenv warning: string is NULL (env var %s not set)\n", s->key);
        s->value = in0(u, kDefault);
    } else {
        s->value = static_cast<float>(std::atof(text));
        if (v >= 1) host->print("Getenv: string value is %s\n", text);
    }
    next(u, 1);
}

void destruct(UnitRecord* u) { release(u, self<Getenv>(u)->key); }

}  // namespace

const frame::UnitType getenvType = {
    .name = "Getenv",
    .recordSize = sizeof(Getenv),
    .construct = construct,
    .destruct = destruct,
    .minInputs = kFirstChar,
    .minOutputs = 1,
};
