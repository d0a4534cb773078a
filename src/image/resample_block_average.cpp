// Block averaging ahead of the two-pass filters for extreme shrinks.
//
// The filters' weights are 8-bit fractions scaled by the ratio: past about
// 1/128 they round to almost nothing, and past 1/512 to nothing at all, which
// leaves a black picture (a 40000-pixel panorama made a 64-pixel thumbnail).
// Such a shrink first averages whole blocks of pixels, one source row at a
// time (temporary-file pictures map one row at a time), and leaves the filter
// a ratio of about 1/16.
#include <vector>

#include "image/resample_filters.h"
#include "image/resample_internal.h"

namespace brimvale::resampling {

int blockFactor(int srcSize, int dstSize)
{
    if (dstSize <= 0 || dstSize >= srcSize || twoPassScale(srcSize, dstSize) * 256 >= 2)
        return 1;
    return std::max(1, srcSize / (16 * dstSize));
}

bool blockAverage(const Image& src, RowKind kind, int channels, int fx, int fy, Image& blocks,
                  const std::function<void(int rowsDone)>& rowDone)
{
    const int w = src.width(), h = src.height();
    const int bw = (w + fx - 1) / fx, bh = (h + fy - 1) / fy;
    blocks.memoryThreshold = src.memoryThreshold;
    if (!blocks.allocate(bw, bh, channels == 3 ? PixelFormat::rgb24 : PixelFormat::grey8))
        return false;
    const size_t samples = size_t(bw) * size_t(channels);
    std::vector<uint64_t> sums(samples);
    std::vector<uint8_t> units(kind == RowKind::bits ? size_t(w) : 0);
    for (int by = 0; by < bh; ++by) {
        std::fill(sums.begin(), sums.end(), 0);
        const int y0 = by * fy, y1 = std::min(h, y0 + fy);
        for (int y = y0; y < y1; ++y) {
            const uint8_t* row = src.row(y);
            if (kind == RowKind::bits) {
                expandBits(row, w, units.data(), 255);
                row = units.data();
            }
            for (int x = 0; x < w; ++x) {
                uint64_t* sum = &sums[size_t(x / fx) * size_t(channels)];
                for (int c = 0; c < channels; ++c)
                    sum[c] += row[size_t(x) * size_t(channels) + size_t(c)];
            }
            if (rowDone)
                rowDone(y + 1);
        }
        uint8_t* out = blocks.row(by);
        const uint64_t rows = uint64_t(y1 - y0);
        for (int bx = 0; bx < bw; ++bx) {
            const uint64_t n = rows * uint64_t(std::min(w, (bx + 1) * fx) - bx * fx);
            for (int c = 0; c < channels; ++c) {
                const size_t i = size_t(bx) * size_t(channels) + size_t(c);
                out[i] = uint8_t((sums[i] + n / 2) / n);
            }
        }
    }
    return true;
}

}  // namespace brimvale::resampling
