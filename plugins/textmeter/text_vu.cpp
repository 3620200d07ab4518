// TextVU: on each rising trigger, prints "label: bar" where the bar fills
// cells on a -60 dB .. 0 dB scale and marks the peak seen since the last
// reset with "|".
#include <cmath>
#include <cstdint>

#include "plugins/textmeter/units.h"

using namespace frame;

namespace {

enum { kTrigger, kLevel, kWidth, kReset, kLabelLength, kFirstChar };

struct TextVU {
    UnitRecord unit;
    float prevTrigger;     // trigger value seen by the previous calc call
    float labelLength;     // L as read at construction
    char* label;           // zero-terminated label (pool)
    bool printEnabled;     // verbosity was >= 0 at construction
    uint64_t cellCount;    // cells in the bar
    float* thresholds;     // linear level at which each cell fills (pool)
    char* meterText;       // the bar, zero-terminated (pool)
    uint64_t peakIndex;    // highest filled cell since the last reset
};

// Widths from 2^24 cells on are refused: the bar is a console line.
constexpr float kMaxCells = 16777216.0f;

void next(UnitRecord* u, int32_t) {
    TextVU* s = self<TextVU>(u);
    const float t = in0(u, kTrigger);
    const float v = in0(u, kLevel);
    const float reset = in0(u, kReset);
    if (reset != 0.0f) s->peakIndex = 0;
    if (s->prevTrigger <= 0.0f && t > 0.0f && s->printEnabled) {
        const uint64_t cells = s->cellCount;
        const uint64_t peak = s->peakIndex;
        const float* th = s->thresholds;
        char* text = s->meterText;
        uint64_t highest = 0;
        for (uint64_t i = 0; i < cells; ++i) {
            if (th[i] > v) {
                text[i] = i == peak ? '|' : '-';
            } else {
                text[i] = 'X';
                highest = i;
            }
        }
        host->print("%s: %s\n", s->label, text);
        if (highest > s->peakIndex) s->peakIndex = highest;
    }
    s->prevTrigger = t;
}

void destruct(UnitRecord* u) {
    TextVU* s = self<TextVU>(u);
    release(u, s->label, s->thresholds, s->meterText);
}

void construct(UnitRecord* u) {
    TextVU* s = self<TextVU>(u);
    u->calcFunc = next;
    s->prevTrigger = in0(u, kTrigger);
    s->labelLength = in0(u, kLabelLength);
    host->print("TextVU: string length %g\n", static_cast<double>(s->labelLength));
    float w = in0(u, kWidth);
    if (w < 2.0f || std::isnan(w)) w = 2.0f;
    if (!(w < kMaxCells)) return runSilent(u);
    s->cellCount = static_cast<uint64_t>(w);
    const uint64_t cells = s->cellCount;
    // Only the character inputs actually wired are read. The label and the
    // bar are zero-terminated by the zero fill.
    const uint32_t length = countOf(s->labelLength, numInputs(u) - kFirstChar);
    if (!allocateOrRunSilent(u, poolArray(s->label, static_cast<size_t>(length) + 1), poolArray(s->thresholds, cells),
                             poolArray(s->meterText, cells + 1)))
        return;
    for (uint32_t i = 0; i < length; ++i) s->label[i] = charOf(in0(u, static_cast<int>(kFirstChar + i)));
    const float step = 60.0f / static_cast<float>(cells - 1);
    float h = -60.0f;
    for (uint64_t i = 0; i < cells; ++i) {
        s->thresholds[i] = powf(10.0f, h * 0.05f);
        h = h + step;
    }
    s->peakIndex = 0;
    s->printEnabled = verbosity(u) >= 0;
    next(u, 1);
}

}  // namespace

const frame::UnitType textVUType = {
    .name = "TextVU",
    .recordSize = sizeof(TextVU),
    .construct = construct,
    .destruct = destruct,
    .minInputs = kFirstChar,
};
