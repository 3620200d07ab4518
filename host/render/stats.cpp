// Figures kept while a render runs: the summary of each recorded output and
// the min/max envelope the picture is drawn from.
#include "host/render/outputs.h"

#include <algorithm>
#include <cmath>

namespace render {
namespace {

// Counts a NaN or infinite value and says so; finite values count elsewhere.
bool countedAsNonFinite(float v, long long& nan, long long& inf) {
    if (std::isnan(v)) return ++nan, true;
    if (std::isinf(v)) return ++inf, true;
    return false;
}

}  // namespace

void Stats::add(float v) {
    ++seen;
    if (countedAsNonFinite(v, nan, inf)) return;
    sumSquares += static_cast<double>(v) * static_cast<double>(v);
    ++finite;
    if (finite == 1) {
        min = max = v;
    } else {
        min = std::min<double>(min, v);
        max = std::max<double>(max, v);
    }
}

double Stats::rms() const { return finite ? std::sqrt(sumSquares / static_cast<double>(finite)) : 0.0; }

Envelope::Envelope(long long totalSamples, int columns, long long first) : total_(totalSamples), first_(first) {
    const long long n = std::min<long long>(totalSamples, columns);
    cols_.assign(static_cast<size_t>(std::max<long long>(n, 0)), Column{0, 0, 0, 0, false});
}

void Envelope::add(float v) {
    const long long at = index_++ - first_;
    if (at < 0 || at >= total_ || cols_.empty()) return;
    const auto c = static_cast<size_t>(static_cast<__int128>(at) * static_cast<__int128>(cols_.size()) / total_);
    if (countedAsNonFinite(v, nan, inf)) return;
    Column& col = cols_[c];
    if (!col.any) {
        col.lo = col.hi = v;
        col.any = true;
    } else {
        col.lo = std::min(col.lo, v);
        col.hi = std::max(col.hi, v);
    }
    col.sum += v;
    ++col.count;
}

}  // namespace render
