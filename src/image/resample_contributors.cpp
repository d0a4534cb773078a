// Contributor tables: the integer filter weights of every destination pixel
// along one axis, built once per operation and axis, and their packed forms
// for the vector kernels.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "image/extended_real.h"
#include "image/resample_filters.h"
#include "image/resample_internal.h"

namespace brimvale {

double twoPassScale(int srcSize, int dstSize)
{
    if (srcSize == 1 || dstSize == 1)
        return double(static_cast<long double>(dstSize) / srcSize);
    return double(static_cast<long double>(dstSize - 1) / (srcSize - 1));
}

ContributorTable buildContributors(int srcSize, int dstSize, ResampleFilter filter)
{
    ContributorTable t;
    const double radius = filterRadius(filter);
    if (srcSize < 1 || dstSize < 1 || radius <= 0)
        return t;
    t.spans.resize(size_t(dstSize));
    // The scale, the support and each centre are kept as doubles; the kernel
    // takes and gives doubles; the rest is extended. A weight whose exact value
    // is a half therefore rounds by the side the double scale lies on.
    const double scale = twoPassScale(srcSize, dstSize);
    const long double scaleX = scale;
    const bool enlarging = scale >= 1;
    const double width = enlarging ? radius : double(radius / scaleX);
    // Every kernel stays within -1..1, so below this scale all weights round
    // to 0 and the (very long) support needs no walk.
    const bool allZero = !enlarging && 256 * scaleX <= 0.5L;
    const int64_t last = srcSize - 1;

    for (int i = 0; i < dstSize; ++i) {
        ContributorSpan& span = t.spans[size_t(i)];
        span.at = int(t.weights.size());
        if (allZero)
            continue;
        const double centre = double(i / scaleX);
        const auto lo = int64_t(std::floor(static_cast<long double>(centre) - width));
        const auto hi = int64_t(std::ceil(static_cast<long double>(centre) + width));
        for (int64_t j = lo; j <= hi; ++j) {
            const long double d = centre - static_cast<long double>(j);
            const long double k = enlarging ? filterKernel(filter, double(d)) * 256.0L
                                            : filterKernel(filter, double(d * scaleX)) * 256.0L * scaleX;
            const auto weight = int32_t(roundEvenX(k));
            if (weight == 0)
                continue;
            int64_t pixel = j < 0 ? -j : (j > last ? 2 * int64_t(srcSize) - 1 - j : j);
            pixel = std::clamp<int64_t>(pixel, 0, last);
            t.weights.push_back(Contributor{int(pixel), weight});
            span.weightSum += weight;
        }
        span.count = int(t.weights.size()) - span.at;
    }
    return t;
}

namespace resampling {

PackedTable packTable(const ContributorTable& t, int pad, bool zeroSumIs256)
{
    PackedTable p;
    p.taps.resize(t.spans.size());
    std::vector<int32_t> dense;
    for (size_t i = 0; i < t.spans.size(); ++i) {
        const ContributorSpan& s = t.spans[i];
        PackedTap& tap = p.taps[i];
        tap.at = int(p.weights.size());
        const int32_t divisor = s.weightSum != 0 ? s.weightSum : (zeroSumIs256 ? 256 : 0);
        if (s.count == 0) {
            tap.divisor = float(divisor);
            tap.vector = divisor != 0;
            continue;
        }
        int lo = INT_MAX, hi = INT_MIN;
        for (int k = 0; k < s.count; ++k) {
            lo = std::min(lo, t.weights[size_t(s.at + k)].pixel);
            hi = std::max(hi, t.weights[size_t(s.at + k)].pixel);
        }
        dense.assign(size_t(hi - lo + 1), 0);
        for (int k = 0; k < s.count; ++k)
            dense[size_t(t.weights[size_t(s.at + k)].pixel - lo)] += t.weights[size_t(s.at + k)].weight;
        bool fits = true;
        int64_t absSum = 0;
        for (int32_t v : dense) {
            fits = fits && v >= INT16_MIN && v <= INT16_MAX;
            absSum += std::abs(int64_t(v));
        }
        // Sums below 2^24 convert to float exactly; a divisor below 2^17 keeps
        // every non-integer quotient farther from an integer than half a float
        // ulp below 256, so truncating the float quotient is exact.
        tap.vector = fits && absSum * 255 < (int64_t(1) << 24) && divisor != 0 && std::abs(divisor) < (1 << 17);
        tap.first = lo;
        tap.used = hi - lo + 1;
        tap.count = (tap.used + pad - 1) / pad * pad;
        tap.divisor = float(divisor);
        for (int k = 0; k < tap.count; ++k)
            p.weights.push_back(k < tap.used && fits ? int16_t(dense[size_t(k)]) : int16_t(0));
        p.maxCount = std::max(p.maxCount, tap.count);
    }
    return p;
}

PairTable pairTable(const PackedTable& p)
{
    PairTable t;
    t.pairs.resize(p.taps.size() / 2);
    t.divisors.resize(t.pairs.size() * 8);
    for (size_t q = 0; q < t.pairs.size(); ++q) {
        const PackedTap& a = p.taps[2 * q];
        const PackedTap& b = p.taps[2 * q + 1];
        PairTable::Pair& pr = t.pairs[q];
        pr.vector = a.vector && b.vector;
        pr.firstA = a.first;
        pr.firstB = b.first;
        pr.groups = (std::max(a.used, b.used) + 3) / 4;
        pr.at = int(t.weights.size());
        t.maxTaps = std::max(t.maxTaps, 4 * pr.groups);
        auto weight = [&](const PackedTap& tap, int k) { return k < tap.count ? p.weights[size_t(tap.at + k)] : int16_t(0); };
        for (int g = 0; g < pr.groups; ++g)
            for (int half = 0; half < 2; ++half)
                for (const PackedTap* tap : {&a, &b})
                    for (int r = 0; r < 4; ++r) {
                        t.weights.push_back(weight(*tap, 4 * g + 2 * half));
                        t.weights.push_back(weight(*tap, 4 * g + 2 * half + 1));
                    }
        for (int r = 0; r < 4; ++r) {
            t.divisors[8 * q + size_t(r)] = a.divisor;
            t.divisors[8 * q + 4 + size_t(r)] = b.divisor;
        }
    }
    return t;
}

}  // namespace resampling

}  // namespace brimvale
