#pragma once
// Kernels of the resampling filters 1..8 and the integer contributor tables the
// two-pass scheme builds from them, once per operation and axis.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "image/image_ops.h"

namespace brimvale {

/// Kernel value of filter 1..8 at distance `x`: a double in and out, worked
/// out extended in between; 0 for every other filter.
double filterKernel(ResampleFilter filter, double x);
/// Support radius of filter 1..8; 0 for every other filter.
double filterRadius(ResampleFilter filter);

/// Scale of one axis of the two-pass scheme: (dst - 1) / (src - 1), which puts
/// the first and last pixel centres on each other, or dst / src when either
/// size is 1; kept as a double, which decides weights that are exact halves.
double twoPassScale(int srcSize, int dstSize);

/// One recorded weight: source pixel (mirrored at the edges, then clamped) and
/// its weight scaled by 256.
struct Contributor {
    int pixel = 0;
    int32_t weight = 0;
    friend bool operator==(const Contributor&, const Contributor&) = default;
};

/// The contributors of one destination pixel: weights[at .. at + count).
struct ContributorSpan {
    int at = 0;
    int count = 0;
    int32_t weightSum = 0;
};

/// Contributor lists of every destination pixel along one axis. Zero weights
/// are not recorded; a source pixel may appear more than once (mirroring).
struct ContributorTable {
    std::vector<ContributorSpan> spans;   // one per destination pixel
    std::vector<Contributor> weights;
};

/// Builds the lists for `dstSize` pixels from `srcSize` with filter 1..8
/// (anything else gives empty lists). Sizes below 1 give an empty table.
ContributorTable buildContributors(int srcSize, int dstSize, ResampleFilter filter);

/// Row kernels of the two-pass scheme: the plain scalar ones (the reference
/// the others must match bit for bit), the 128-bit ones, or the best the
/// processor has (the default). A test hook.
enum class ResampleKernels { scalar, vector128, best };
void setResampleKernels(ResampleKernels kernels);
ResampleKernels resampleKernels();

/// Bytes of work rows the two-pass scheme holds at once; a larger picture is
/// done in bands of destination rows. A test hook; default 256 MiB.
void setResampleWorkBudget(size_t bytes);
size_t resampleWorkBudget();

}  // namespace brimvale
