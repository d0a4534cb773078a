#include "image/resample_filters.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numbers>

#include "image/pixel_format.h"

namespace brimvale {

namespace {

// A double in and out, like the kernels that use it.
double sinc(double x)
{
    if (x == 0)
        return 1;
    const long double px = std::numbers::pi_v<long double> * x;
    return double(std::sin(px) / px);
}

std::atomic<ResampleKernels> g_kernels{ResampleKernels::best};
// Work rows of the horizontal pass held at once; larger pictures go in bands
// (rows two bands share are computed twice, a few per cent at this size).
std::atomic<size_t> g_workBudget{size_t(4) << 20};

}  // namespace

double filterKernel(ResampleFilter filter, double x)
{
    // Evaluated extended; the value is handed back as a double.
    const long double v = x;
    const long double ax = std::fabs(v);
    switch (filter) {
    case ResampleFilter::triangle:
        return double(ax < 1 ? 1 - ax : 0);
    case ResampleFilter::hermite:
        return double(ax < 1 ? 2 * ax * ax * ax - 3 * ax * ax + 1 : 0);
    case ResampleFilter::bell:
        if (ax < 0.5L)
            return double(0.75L - v * v);
        if (ax < 1.5L)
            return double(0.5L * (ax - 1.5L) * (ax - 1.5L));
        return 0;
    case ResampleFilter::bspline:
        if (ax < 1)
            return double(0.5L * ax * ax * ax - v * v + 2.0L / 3.0L);
        if (ax < 2)
            return double((2 - ax) * (2 - ax) * (2 - ax) / 6);
        return 0;
    case ResampleFilter::lanczos3:
        return double(ax < 3 ? static_cast<long double>(sinc(x)) * sinc(double(v / 3)) : 0);
    case ResampleFilter::mitchell:
        if (ax < 1)
            return double((7 * ax * ax * ax - 12 * v * v + 16.0L / 3.0L) / 6);
        if (ax < 2)
            return double((-7.0L / 3.0L * ax * ax * ax + 12 * v * v - 20 * ax + 32.0L / 3.0L) / 6);
        return 0;
    case ResampleFilter::nearest:
        // Half-open box: a centre exactly between two pixels takes the left one.
        return (x > -0.5 && x <= 0.5) ? 1 : 0;
    case ResampleFilter::linear:
        if (x >= -1 && x < 0)
            return double(v + 1);
        if (x >= 0 && x < 1)
            return double(1 - v);
        return 0;
    default:
        return 0;
    }
}

double filterRadius(ResampleFilter filter)
{
    switch (filter) {
    case ResampleFilter::triangle: case ResampleFilter::hermite: case ResampleFilter::nearest: case ResampleFilter::linear:
        return 1.0;
    case ResampleFilter::bell:
        return 1.5;
    case ResampleFilter::bspline: case ResampleFilter::mitchell:
        return 2.0;
    case ResampleFilter::lanczos3:
        return 3.0;
    default:
        return 0;
    }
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
