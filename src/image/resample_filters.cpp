#include "image/resample_filters.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numbers>

#include "image/pixel_format.h"

namespace brimvale {

namespace {

double sinc(double x)
{
    if (x == 0)
        return 1;
    const double px = std::numbers::pi * x;
    return std::sin(px) / px;
}

std::atomic<ResampleKernels> g_kernels{ResampleKernels::best};
// Work rows of the horizontal pass held at once; larger pictures go in bands
// (rows two bands share are computed twice, a few per cent at this size).
std::atomic<size_t> g_workBudget{size_t(4) << 20};

}  // namespace

double filterKernel(TResampleFilter filter, double x)
{
    const double ax = std::fabs(x);
    switch (filter) {
    case rfTriangle:
        return ax < 1 ? 1 - ax : 0;
    case rfHermite:
        return ax < 1 ? 2 * ax * ax * ax - 3 * ax * ax + 1 : 0;
    case rfBell:
        if (ax < 0.5)
            return 0.75 - x * x;
        if (ax < 1.5)
            return 0.5 * (ax - 1.5) * (ax - 1.5);
        return 0;
    case rfBSpline:
        if (ax < 1)
            return 0.5 * ax * ax * ax - x * x + 2.0 / 3.0;
        if (ax < 2)
            return (2 - ax) * (2 - ax) * (2 - ax) / 6;
        return 0;
    case rfLanczos3:
        return ax < 3 ? sinc(x) * sinc(x / 3) : 0;
    case rfMitchell:
        if (ax < 1)
            return (7 * ax * ax * ax - 12 * x * x + 16.0 / 3.0) / 6;
        if (ax < 2)
            return (-7.0 / 3.0 * ax * ax * ax + 12 * x * x - 20 * ax + 32.0 / 3.0) / 6;
        return 0;
    case rfNearest:
        // Half-open box: a centre exactly between two pixels takes the left one.
        return (x > -0.5 && x <= 0.5) ? 1 : 0;
    case rfLinear:
        if (x >= -1 && x < 0)
            return x + 1;
        if (x >= 0 && x < 1)
            return 1 - x;
        return 0;
    default:
        return 0;
    }
}

double filterRadius(TResampleFilter filter)
{
    switch (filter) {
    case rfTriangle: case rfHermite: case rfNearest: case rfLinear:
        return 1.0;
    case rfBell:
        return 1.5;
    case rfBSpline: case rfMitchell:
        return 2.0;
    case rfLanczos3:
        return 3.0;
    default:
        return 0;
    }
}

double twoPassScale(int srcSize, int dstSize)
{
    if (srcSize == 1 || dstSize == 1)
        return double(dstSize) / double(srcSize);
    return double(dstSize - 1) / double(srcSize - 1);
}

ContributorTable buildContributors(int srcSize, int dstSize, TResampleFilter filter)
{
    ContributorTable t;
    const double radius = filterRadius(filter);
    if (srcSize < 1 || dstSize < 1 || radius <= 0)
        return t;
    t.spans.resize(size_t(dstSize));
    const double scale = twoPassScale(srcSize, dstSize);
    const bool enlarging = scale >= 1;
    const double width = enlarging ? radius : radius / scale;
    // Every kernel stays within -1..1, so below this scale all weights round
    // to 0 and the (very long) support needs no walk.
    const bool allZero = !enlarging && 256 * scale <= 0.5;
    const int64_t last = srcSize - 1;

    for (int i = 0; i < dstSize; ++i) {
        ContributorSpan& span = t.spans[size_t(i)];
        span.at = int(t.weights.size());
        if (allZero)
            continue;
        const double centre = i / scale;
        const auto lo = int64_t(std::floor(centre - width));
        const auto hi = int64_t(std::ceil(centre + width));
        for (int64_t j = lo; j <= hi; ++j) {
            const double d = centre - double(j);
            const double k = enlarging ? filterKernel(filter, d) * 256
                                       : filterKernel(filter, d * scale) * 256 * scale;
            const auto weight = int32_t(roundEven(k));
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

void setResampleKernels(ResampleKernels kernels)
{
    g_kernels.store(kernels);
}

ResampleKernels resampleKernels()
{
    return g_kernels.load();
}

void setResampleWorkBudget(size_t bytes)
{
    g_workBudget.store(bytes);
}

size_t resampleWorkBudget()
{
    return g_workBudget.load();
}

}  // namespace brimvale
