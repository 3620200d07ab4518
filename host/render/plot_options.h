// The picture's options from the command line: the time window it shows
// (--plot-range T0:T1) and how units with many outputs are drawn
// (--plot-style).
#pragma once

#include <optional>
#include <string>

#include "host/render/outputs.h"

namespace render {

// Seconds from the start of the run; a side left empty is the run's start
// or end.
struct PlotRange {
    std::optional<double> from, to;
};

// "T0:T1", ":T1", "T0:" or ":"; nullopt with the reason in `error`.
std::optional<PlotRange> parsePlotRange(const std::string& text, std::string& error);

// "auto", "lines" or "heatmap" (the option checks the word).
PlotStyle plotStyleNamed(const std::string& name);

// The samples the picture covers.
struct PlotWindow {
    long long first = 0, count = 0;
};

// The window of a run of `total` samples at `rate`: a range that starts at
// or after the end of the run is an error; one that ends after it is cut
// at the end, with a warning.
std::optional<PlotWindow> plotWindow(const PlotRange& range, double rate, long long total, std::string& warning,
                                     std::string& error);

}  // namespace render
