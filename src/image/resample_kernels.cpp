// Scalar row kernels of the two-pass scheme: the fallback, and the reference
// the vector kernels of resample_simd.cpp must match bit for bit.
#include <algorithm>

#include "image/pixel_format.h"
#include "image/resample_internal.h"

namespace brimvale::resampling {

namespace {

uint8_t finishSum(int32_t sum, int32_t weightSum, bool zeroSumIs256)
{
    // A zero weight sum cannot be divided by. With zeroSumIs256, a sum of -256 gives -1, which
    // goes to clampByte; otherwise the unsigned shift turns that negative sum into a huge value,
    // which is capped at 255.
    if (weightSum == 0) {
        if (zeroSumIs256)
            return clampByte(sum / 256);
        return uint8_t(std::min<uint32_t>(uint32_t(sum) >> 8, 255));
    }
    // Weights 64, 128 and 64 on samples 10, 20 and 30 give 5120 / 256 = 20.
    return clampByte(sum / weightSum);
}

}  // namespace

void horizontalPixelRef(const ContributorTable& t, size_t i, const uint8_t* src, uint8_t* dst, int ch,
                        bool zeroSumIs256)
{
    const ContributorSpan& s = t.spans[i];
    const Contributor* c = t.weights.data() + s.at;
    for (int k = 0; k < ch; ++k) {
        int32_t sum = 0;
        for (int n = 0; n < s.count; ++n)
            sum += c[n].weight * src[size_t(c[n].pixel) * size_t(ch) + size_t(k)];
        dst[i * size_t(ch) + size_t(k)] = finishSum(sum, s.weightSum, zeroSumIs256);
    }
}

void verticalRowRef(const ContributorTable& t, size_t y, size_t bytes, uint8_t* out, const WorkRows& rowAt)
{
    const ContributorSpan& s = t.spans[y];
    const Contributor* c = t.weights.data() + s.at;
    for (size_t x = 0; x < bytes; ++x) {
        int32_t sum = 0;
        for (int n = 0; n < s.count; ++n)
            sum += c[n].weight * rowAt(c[n].pixel)[x];
        // The vertical pass always takes the unsigned shift when its weights sum to zero.
        out[x] = finishSum(sum, s.weightSum, false);
    }
}

}  // namespace brimvale::resampling
