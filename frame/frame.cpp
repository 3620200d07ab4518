// Entry points, shared constants and helpers compiled into every library.
#include "frame/frame.h"

#include <cmath>
#include <array>
#include <cstring>
#include <utility>

namespace frame {

HostInterface* host = nullptr;

double pi, halfPi, threeHalfPi, twoPi, recipTwoPi;
double logOneThousandth, logOneHundredth, logOneTenth, recipLog2;
double sqrt2, recipSqrt2;
float piF, halfPiF, threeHalfPiF, twoPiF, sqrt2F, recipSqrt2F, roundMagicF;
double roundMagic;
float sqrt2MinusOneF;
double sqrt2MinusOne;

// Runs when the library is loaded, before any other initialiser of the
// library (priority 101), so load-time tables built later can use the values.
__attribute__((constructor(101))) static void computeConstants() {
    pi = std::acos(-1.0);
    halfPi = pi * 0.5;
    threeHalfPi = pi * 1.5;
    twoPi = pi * 2;
    recipTwoPi = 1 / twoPi;
    logOneThousandth = std::log(0.001);
    logOneHundredth = std::log(0.01);
    logOneTenth = std::log(0.1);
    recipLog2 = 1 / std::log(2.0);
    sqrt2 = std::sqrt(2.0);
    recipSqrt2 = 1 / sqrt2;
    piF = std::acos(-1.0f);
    halfPiF = piF * 0.5f;
    threeHalfPiF = piF * 1.5f;
    twoPiF = piF * 2.0f;
    sqrt2F = std::sqrt(2.0f);
    recipSqrt2F = 1.0f / std::sqrt(2.0f);
    roundMagicF = static_cast<float>(3.0 * std::pow(2.0, 22));
    roundMagic = 3.0 * std::pow(2.0, 51);
    sqrt2MinusOneF = static_cast<float>(std::sqrt(2.0) - 1.0);
    sqrt2MinusOne = std::sqrt(2.0) - 1.0;
}

void clearDemandOutputs(UnitRecord* unit, int32_t index) {
    if (index <= 0) return;  // a reset writes nothing
    for (uint32_t k = 0; k < unit->numOutputs; ++k) unit->outBuf[k][0] = 0.0f;
}

}  // namespace frame

namespace {

// The constructor the host sees: clears the unit's own fields (so a
// destructor never meets stale pointers), refuses an instance wired with
// fewer inputs or outputs than the type reads, then runs the unit's own
// constructor.
template <int I>
void guardedConstruct(UnitRecord* unit) {
    const frame::UnitType* type = frame::libraryUnits[I];
    if (type->recordSize > sizeof(UnitRecord))
        std::memset(reinterpret_cast<char*>(unit) + sizeof(UnitRecord), 0, type->recordSize - sizeof(UnitRecord));
    if (unit->numInputs < type->minInputs || unit->numOutputs < type->minOutputs) {
        frame::runSilent(unit);
        return;
    }
    type->construct(unit);
}

template <int... I>
constexpr auto makeConstructors(std::integer_sequence<int, I...>) {
    return std::array<UnitCtorFunc, sizeof...(I)>{guardedConstruct<I>...};
}
constexpr auto kConstructors = makeConstructors(std::make_integer_sequence<int, frame::kMaxUnitTypes>{});

}  // namespace

extern "C" {
int32_t api_version() { return 3; }
int32_t server_type() { return 1; }
void load(HostInterface* table) {
    frame::host = table;
    int count = 0;
    while (frame::libraryUnits[count]) ++count;
    if (count > frame::kMaxUnitTypes) {
        // Registering the first few would leave the rest missing without a word.
        table->print("load: this library lists %d unit types, more than the %d the frame can register; "
                     "none registered\n",
                     count, frame::kMaxUnitTypes);
        return;
    }
    for (int i = 0; i < count; ++i) {
        const frame::UnitType* t = frame::libraryUnits[i];
        table->registerUnit(t->name, t->recordSize, kConstructors[i], t->destruct, t->flags);
    }
}
}
