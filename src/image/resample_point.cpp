// Filter none: point sampling for every pixel format.
#include <algorithm>
#include <cstring>
#include <vector>

#include "image/resample_internal.h"

namespace brimvale::resampling {

namespace {

template <size_t Bytes>
void pointRow(const uint8_t* src, uint8_t* dst, const std::vector<int>& xs)
{
    // Bytes is a compile-time size, so each memcpy copies one fixed pixel width.
    for (size_t x = 0; x < xs.size(); ++x, dst += Bytes)
        std::memcpy(dst, src + size_t(xs[x]) * Bytes, Bytes);
}

}  // namespace

void pointSample(const Image& src, Image& dst, Progress& progress)
{
    const int w0 = src.width(), h0 = src.height(), w = dst.width(), h = dst.height();
    // The ratios are doubles, their products with the index extended.
    const double rx = double(static_cast<long double>(w0) / w), ry = double(static_cast<long double>(h0) / h);
    std::vector<int> xs(static_cast<size_t>(w));
    // Each column index is int(rx * x), truncated and clamped to the last source column. Shrinking
    // 5 columns to 3 (rx = 1.666...) picks columns 0, 1 and 3.
    for (int x = 0; x < w; ++x)
        xs[size_t(x)] = std::clamp(int(static_cast<long double>(rx) * x), 0, w0 - 1);
    const int bytes = bytesPerPixel(src.pixelFormat());
    const bool bits = src.pixelFormat() == PixelFormat::bw1;
    std::vector<uint8_t> units(bits ? size_t(w0) : 0), picked(bits ? size_t(w) : 0);
    for (int y = 0; y < h; ++y) {
        // Rows follow the same rule with ry, so each destination row reads exactly one source row.
        const uint8_t* s = src.row(std::clamp(int(static_cast<long double>(ry) * y), 0, h0 - 1));
        uint8_t* d = dst.row(y);
        if (bits) {
            // One-bit pixels share bytes, so the row is expanded to a byte per pixel, picked, and
            // then packed again.
            expandBits(s, w0, units.data(), 1);
            for (int x = 0; x < w; ++x)
                picked[size_t(x)] = units[size_t(xs[size_t(x)])];
            packBits(picked.data(), w, d);
        } else {
            // Common pixel sizes get the fixed-size copy; any other size copies bytesPerPixel
            // bytes per pixel.
            switch (bytes) {
            case 1: pointRow<1>(s, d, xs); break;
            case 2: pointRow<2>(s, d, xs); break;
            case 3: pointRow<3>(s, d, xs); break;
            case 4: pointRow<4>(s, d, xs); break;
            case 6: pointRow<6>(s, d, xs); break;
            default:
                for (int x = 0; x < w; ++x)
                    std::memcpy(d + size_t(x) * bytes, s + size_t(xs[size_t(x)]) * bytes, size_t(bytes));
            }
        }
        progress.rows(int64_t(y + 1) * progress.total() / h);
    }
}

}  // namespace brimvale::resampling
