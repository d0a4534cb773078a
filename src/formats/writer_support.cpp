/*
 * Wraps libdeflate zlib compression and a few pixel helpers for the writers. Each compression call
 * allocates its own compressor, which the unique_ptr frees when the call returns, so no coder is
 * shared between calls. atMostTwoColours and bilevelFromBlackWhite are used as a pair: the first
 * confirms a picture has only two colours, and the second packs it into one bit per pixel.
 * anyTransparent and packBgra handle the alpha plane, which has one byte per pixel.
 */
#include "formats/writer_support.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace brimvale {

namespace {

using Compressor = std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor*)>;

Compressor compressor(int level)
{
    // The allocator can return null. The callers test for that and fail instead of compressing.
    return Compressor(libdeflate_alloc_compressor(level), libdeflate_free_compressor);
}

}  // namespace

size_t deflateWhole(const uint8_t* data, size_t size, int level, uint8_t* out, size_t room)
{
    const Compressor coder = compressor(level);
    return coder ? libdeflate_zlib_compress(coder.get(), data, size, out, room) : 0;
}

bool appendDeflated(const uint8_t* data, size_t size, int level, std::vector<uint8_t>& out)
{
    const Compressor coder = compressor(level);
    if (!coder)
        return false;
    // The vector is grown to libdeflate's worst-case bound, so the compressed stream always fits.
    // Running out of memory is caught and reported as false.
    const size_t at = out.size();
    try {
        out.resize(at + libdeflate_zlib_compress_bound(coder.get(), size));
    } catch (const std::bad_alloc&) {
        return false;
    }
    const size_t n = libdeflate_zlib_compress(coder.get(), data, size, out.data() + at, out.size() - at);
    // This shrinks the vector back from the bound to the bytes actually written.
    out.resize(at + n);
    return n != 0;
}

bool copyAs(const Image& source, PixelFormat format, Image& copy)
{
    // A copy into itself is skipped, so converting in place only changes the format.
    if (&source != &copy)
        copy.assign(source);
    copy.setPixelFormat(format);
    // Success means the copy really ended in `format` and still holds pixels.
    return copy.pixelFormat() == format && !copy.empty();
}

bool atMostTwoColours(const Image& rgb24, std::vector<Rgb>& colours)
{
    colours.clear();
    for (int y = 0; y < rgb24.height(); ++y) {
        const uint8_t* p = rgb24.row(y);
        for (int x = 0; x < rgb24.width(); ++x, p += 3) {
            const Rgb c{p[0], p[1], p[2]};
            // The list never holds more than two entries, so this search stays short. For pixels
            // black, white, red, the red one returns false with the list [black, white].
            if (std::find(colours.begin(), colours.end(), c) != colours.end())
                continue;
            if (colours.size() == 2)
                return false;
            colours.push_back(c);
        }
    }
    return true;
}

bool bilevelFromBlackWhite(const Image& rgb24, Image& bw)
{
    if (!bw.allocate(rgb24.width(), rgb24.height(), PixelFormat::bw1))
        return false;
    for (int y = 0; y < bw.height(); ++y) {
        const uint8_t* s = rgb24.row(y);
        uint8_t* d = bw.row(y);
        // Clearing the whole row also zeroes the padding bits past the last pixel.
        std::memset(d, 0, bw.rowLength());
        for (int x = 0; x < bw.width(); ++x)
            if (s[3 * x])
                d[x >> 3] |= uint8_t(0x80 >> (x & 7));
    }
    return true;
}

bool anyTransparent(const Image* alpha)
{
    if (!alpha || alpha->empty())
        return false;
    const size_t w = size_t(alpha->width());
    for (int y = 0; y < alpha->height(); ++y) {
        const uint8_t* a = alpha->row(y);
        if (std::any_of(a, a + w, [](uint8_t v) { return v != 255; }))
            return true;
    }
    return false;
}

void packBgra(const uint8_t* bgr, const uint8_t* alpha, uint8_t* bgra, int width)
{
    for (int x = 0; x < width; ++x, bgr += 3, bgra += 4) {
        bgra[0] = bgr[0];
        bgra[1] = bgr[1];
        bgra[2] = bgr[2];
        bgra[3] = alpha ? alpha[x] : 255;
    }
}

}  // namespace brimvale
