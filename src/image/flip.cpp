// Mirrors work row by row through scratch rows, because a temp-file picture
// maps only one row at a time: no row pointer is kept across a row() call.
#include "image/flip.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "image/bit_reversal.h"

namespace brimvale {

namespace {

// Pixels of N bytes reversed from `src` into `dst` (distinct buffers).
template <int N>
void reversePixels(const uint8_t* src, uint8_t* dst, int width)
{
    const uint8_t* s = src + size_t(width - 1) * N;
    for (int x = 0; x < width; ++x, s -= N, dst += N)
        std::memcpy(dst, s, N);
}

// 1-bit: the used bytes reversed bit by bit put the row's last pixel at bit
// `shift` of the first byte; shifting the whole row left by `shift` bits
// brings it to the front and clears the padding bits behind the last pixel.
void reverseBits(const uint8_t* src, uint8_t* dst, int width)
{
    const size_t used = (size_t(width) + 7) / 8;
    const int shift = int(used * 8 - size_t(width));
    for (size_t i = 0; i < used; ++i)
        dst[i] = kBitReversal[src[used - 1 - i]];
    if (shift == 0)
        return;
    for (size_t i = 0; i < used; ++i) {
        const uint8_t next = i + 1 < used ? dst[i + 1] : 0;
        dst[i] = uint8_t((dst[i] << shift) | (next >> (8 - shift)));
    }
}

using RowReverser = void (*)(const uint8_t*, uint8_t*, int);

RowReverser reverserFor(PixelFormat format)
{
    switch (bytesPerPixel(format)) {
    case 0: return format == PixelFormat::bw1 ? reverseBits : nullptr;
    case 1: return reversePixels<1>;
    case 2: return reversePixels<2>;
    case 3: return reversePixels<3>;
    case 4: return reversePixels<4>;
    case 6: return reversePixels<6>;
    default: return nullptr;
    }
}

void mirrorRows(Image& bmp)
{
    if (bmp.empty())
        return;
    const RowReverser reverse = reverserFor(bmp.pixelFormat());
    if (!reverse)
        return;
    const size_t n = bmp.rowLength();
    std::vector<uint8_t> src(n), dst(n);
    for (int y = 0; y < bmp.height(); ++y) {
        uint8_t* p = bmp.row(y);
        if (!p)
            return;
        std::memcpy(src.data(), p, n);
        std::copy(src.begin(), src.end(), dst.begin());   // keeps the padding bytes as they were
        reverse(src.data(), dst.data(), bmp.width());
        std::memcpy(p, dst.data(), n);
    }
}

void swapRows(Image& bmp)
{
    if (bmp.empty())
        return;
    const size_t n = bmp.rowLength();
    std::vector<uint8_t> upper(n), lower(n);
    for (int a = 0, b = bmp.height() - 1; a < b; ++a, --b) {
        const uint8_t* pa = bmp.row(a);
        if (!pa)
            return;
        std::memcpy(upper.data(), pa, n);
        const uint8_t* pb = bmp.row(b);
        if (!pb)
            return;
        std::memcpy(lower.data(), pb, n);
        uint8_t* da = bmp.row(a);
        if (!da)
            return;
        std::memcpy(da, lower.data(), n);
        uint8_t* db = bmp.row(b);
        if (!db)
            return;
        std::memcpy(db, upper.data(), n);
    }
}

Image* alphaOf(Image& bmp)
{
    Image* alpha = bmp.alphaIfAny();
    return alpha && !alpha->empty() ? alpha : nullptr;
}

}  // namespace

void flipHorizontal(Image& bmp)
{
    mirrorRows(bmp);
    if (Image* alpha = alphaOf(bmp))
        mirrorRows(*alpha);
}

void flipVertical(Image& bmp)
{
    swapRows(bmp);
    if (Image* alpha = alphaOf(bmp))
        swapRows(*alpha);
}

}  // namespace brimvale
