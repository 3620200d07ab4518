// The picture's time window and style, read from the command line.
#include "host/render/plot_options.h"

#include <cmath>
#include <cstdlib>

namespace render {
namespace {

// A plain decimal number of seconds (no hexadecimal, NaN or infinity).
std::optional<double> seconds(const std::string& text) {
    // Rejects the letters that would let strtod read hexadecimal ("0x1p3"), "nan" or
    // "inf"/"infinity". It rejects any text that contains one of them. An exponent such as "1e-3"
    // still passes, because 'e' is not in the list.
    if (text.empty() || text.find_first_of("xXpPnNiI") != std::string::npos) return std::nullopt;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // The whole text must be consumed. "1.5s" stops at the 's' and fails, and so does trailing
    // space. strtod skips leading space, so " 2" passes. isfinite catches an overflow such as
    // "1e400", which strtod returns as infinity.
    if (end != text.c_str() + text.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

std::string secondsText(double s) {
    char b[32];
    std::snprintf(b, sizeof b, "%.6g s", s);
    return b;
}

}  // namespace

// Exactly one colon is allowed, so "1:2:3" and "12" both fail.
std::optional<PlotRange> parsePlotRange(const std::string& text, std::string& error) {
    const auto colon = text.find(':');
    if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos) {
        error = "expected T0:T1 in seconds (either side may be empty), got \"" + text + "\"";
        return std::nullopt;
    }
    PlotRange range;
    const std::string sides[2] = {text.substr(0, colon), text.substr(colon + 1)};
    std::optional<double>* ends[2] = {&range.from, &range.to};
    for (int i = 0; i < 2; ++i) {
        // An empty side leaves its optional unset, which plotWindow reads as the run's start or
        // end.
        if (sides[i].empty()) continue;
        *ends[i] = seconds(sides[i]);
        if (!*ends[i]) {
            error = "\"" + sides[i] + "\" is not a number of seconds";
            return std::nullopt;
        }
        // "-0" compares equal to 0, so it is accepted as the start of the run.
        if (**ends[i] < 0) {
            error = "times are seconds from the start of the run, not negative (\"" + sides[i] + "\")";
            return std::nullopt;
        }
    }
    // This is checked only when both ends are given. "1:1" fails because the end must be strictly
    // greater than the start.
    if (range.from && range.to && !(*range.to > *range.from)) {
        error = "the end (" + sides[1] + ") must come after the start (" + sides[0] + ")";
        return std::nullopt;
    }
    return range;
}

PlotStyle plotStyleNamed(const std::string& name) {
    if (name == "lines") return PlotStyle::Lines;
    if (name == "heatmap") return PlotStyle::Heatmap;
    return PlotStyle::Auto;
}

std::optional<PlotWindow> plotWindow(const PlotRange& range, double rate, long long total, std::string& warning,
                                     std::string& error) {
    const double runSeconds = static_cast<double>(total) / rate;
    // The first sample at or after T0 and the samples up to T1, at least one.
    const double from = range.from.value_or(0), to = range.to.value_or(runSeconds);
    // Only an explicit start is checked against the run's length, and a start exactly at the end
    // fails. An end beyond the run is not an error; it only sets the warning below.
    if (range.from && !(from < runSeconds)) {
        error = "starts at " + secondsText(from) + ", after the run's end (" + secondsText(runSeconds) + ")";
        return std::nullopt;
    }
    if (to > runSeconds)
        warning = "ends at " + secondsText(to) + ", after the run's end; drawn to the end (" +
                  secondsText(runSeconds) + ")";
    PlotWindow w;
    // At rate 48000, a start of 0.5 s gives first 24000 via floor. An end of 1.00001 s gives
    // ceil(48000.48) = 48001 via ceil. Both results are capped at total.
    w.first = std::min(static_cast<long long>(std::floor(from * rate)), total);
    const long long end = std::min(static_cast<long long>(std::ceil(std::min(to, runSeconds) * rate)), total);
    // Forces at least one sample while one remains. For ":0" with no start, end equals first (0),
    // yet count becomes 1. With total 0, the count stays 0.
    w.count = std::max(end - w.first, std::min(1LL, total - w.first));
    return w;
}

}  // namespace render
