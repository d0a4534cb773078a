#pragma once
// Interleaved 8-bit pixels in red, green, blue order, top row first: what the
// WebP, AVIF, HEIF and JPEG XL libraries hand over and take. Shared by those
// modules only; each compiles its own copy.
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "formats/codec_params.h"
#include "formats/writer_support.h"
#include "image/image.h"
#include "platform/byte_stream.h"

namespace brimvale::packed {

/// Samples per pixel of the layouts used here: 1 grey, 2 grey and alpha,
/// 3 colour, 4 colour and alpha.
inline bool hasAlpha(int channels) { return channels == 2 || channels == 4; }

inline std::string sizeText(int64_t w, int64_t h) { return std::to_string(w) + " x " + std::to_string(h); }

/// Refuses a picture over the pixel limit or with a side outside 1..`maxSide`
/// before anything is allocated; true when it may be decoded.
inline bool sizeAllowed(int64_t w, int64_t h, int64_t maxSide, const char* what, ProgressRecord& progress)
{
    if (w <= 0 || h <= 0) {
        progress.failInvalid(std::string(what) + " size " + sizeText(w, h));
        return false;
    }
    if (w > maxSide || h > maxSide || Image::overPixelLimit(uint64_t(w), uint64_t(h))) {
        progress.failTooLarge(Image::pixelLimitText(uint64_t(w), uint64_t(h)));
        return false;
    }
    return true;
}

/// Fills `bmp` from `pixels` (`channels` samples per pixel, rows `stride`
/// bytes apart): grey as PixelFormat::grey8 when `keepGrey`, else colour as
/// PixelFormat::rgb24; alpha becomes the picture's alpha channel unless every
/// pixel is opaque. False (reason given) when memory runs out.
inline bool store(const uint8_t* pixels, size_t stride, int width, int height, int channels, bool keepGrey,
                  Image& bmp, ProgressRecord& progress)
{
    const bool grey = channels <= 2;
    const PixelFormat format = grey && keepGrey ? PixelFormat::grey8 : PixelFormat::rgb24;
    bool transparent = false;
    if (hasAlpha(channels))
        for (int y = 0; y < height && !transparent; ++y) {
            const uint8_t* s = pixels + size_t(y) * stride + size_t(channels - 1);
            for (int x = 0; x < width; ++x)
                if (s[size_t(x) * size_t(channels)] != 255) {
                    transparent = true;
                    break;
                }
        }
    if (!bmp.allocate(width, height, format)) {
        progress.failTooLarge("no memory for " + sizeText(width, height) + " pixels");
        return false;
    }
    Image* alpha = transparent ? &bmp.alphaChannel() : nullptr;
    if (transparent && alpha->empty()) {
        progress.failTooLarge("no memory for the alpha channel");
        return false;
    }
    const size_t n = size_t(channels);
    for (int y = 0; y < height; ++y) {
        const uint8_t* s = pixels + size_t(y) * stride;
        uint8_t* d = bmp.row(y);
        if (format == PixelFormat::grey8) {
            for (int x = 0; x < width; ++x)
                d[x] = s[size_t(x) * n];
        } else if (grey) {
            for (int x = 0; x < width; ++x)
                d[3 * x] = d[3 * x + 1] = d[3 * x + 2] = s[size_t(x) * n];
        } else {
            for (int x = 0; x < width; ++x) {
                const uint8_t* p = s + size_t(x) * n;
                d[3 * x] = p[2];
                d[3 * x + 1] = p[1];
                d[3 * x + 2] = p[0];
            }
        }
        if (alpha) {
            uint8_t* a = alpha->row(y);
            for (int x = 0; x < width; ++x)
                a[x] = s[size_t(x) * n + n - 1];
        }
        progress.rowDone(y);
    }
    return true;
}

/// A picture packed for an encoder.
struct Pixels {
    std::vector<uint8_t> bytes;
    int width = 0, height = 0;
    int channels = 3;
    size_t stride() const { return size_t(width) * size_t(channels); }
};

/// Packs any picture: colour as 3 samples, with alpha as 4 when the picture
/// has an alpha channel (or 32-bit pixels) that is not fully opaque; grey and
/// 1-bit pictures as 1 (or 2) samples when `allowGrey`. False (reason given)
/// for an empty picture or when memory runs out.
inline bool pack(const Image& bmp, bool allowGrey, Pixels& out, ProgressRecord& progress)
{
    if (bmp.empty()) {
        progress.failInvalid("picture (empty)");
        return false;
    }
    const int w = bmp.width(), h = bmp.height();
    const PixelFormat source = bmp.pixelFormat();
    bool packedAlpha = false;
    if (source == PixelFormat::rgba32)
        for (int y = 0; y < h && !packedAlpha; ++y) {
            const uint8_t* p = bmp.row(y);
            for (int x = 0; x < w; ++x)
                if (p[4 * x + 3] != 255) {
                    packedAlpha = true;
                    break;
                }
        }
    const Image* alpha = anyTransparent(bmp.alphaIfAny()) ? bmp.alphaIfAny() : nullptr;
    const bool grey = allowGrey && (source == PixelFormat::grey8 || source == PixelFormat::bw1);
    const bool withAlpha = packedAlpha || alpha;
    out.width = w;
    out.height = h;
    out.channels = (grey ? 1 : 3) + (withAlpha ? 1 : 0);
    const PixelFormat wanted = packedAlpha ? PixelFormat::rgba32 : grey ? PixelFormat::grey8 : PixelFormat::rgb24;
    Image copy;
    const Image* src = &bmp;
    try {
        if (source != wanted) {
            if (!copyAs(bmp, wanted, copy)) {
                progress.failTooLarge("no memory for a " + sizeText(w, h) + " copy");
                return false;
            }
            src = &copy;
        }
        out.bytes.resize(out.stride() * size_t(h));
    } catch (const std::bad_alloc&) {
        progress.failTooLarge("no memory for " + sizeText(w, h) + " pixels");
        return false;
    }
    const size_t n = size_t(out.channels);
    for (int y = 0; y < h; ++y) {
        const uint8_t* s = src->row(y);
        const uint8_t* a = alpha ? alpha->row(y) : nullptr;
        uint8_t* d = out.bytes.data() + size_t(y) * out.stride();
        for (int x = 0; x < w; ++x, d += n) {
            if (wanted == PixelFormat::grey8) {
                d[0] = s[x];
            } else {
                const uint8_t* p = s + (wanted == PixelFormat::rgba32 ? 4 : 3) * x;
                d[0] = p[2];
                d[1] = p[1];
                d[2] = p[0];
                if (packedAlpha)
                    d[3] = p[3];
            }
            if (a)
                d[n - 1] = a[x];
        }
    }
    return true;
}

/// Hands a whole encoded file to `out`: done (100 %) when every byte is
/// written, "write failed" otherwise.
inline void writeEncoded(OutStream& out, std::span<const uint8_t> file, ProgressRecord& progress)
{
    if (!out.write(file.data(), file.size())) {
        progress.fail(IoError::io, "write failed");
        return;
    }
    progress.report(100);
}

/// An EXIF block from the TIFF header on: containers put a 4-byte offset to
/// that header (ISOBMFF "Exif" items and boxes) or the JPEG "Exif\0\0" prefix
/// before it. Empty when no TIFF header is found.
inline std::vector<uint8_t> exifFromTiffHeader(const uint8_t* data, size_t size)
{
    const auto tiffAt = [&](size_t at) {
        return at + 8 <= size && (std::memcmp(data + at, "II*\0", 4) == 0 || std::memcmp(data + at, "MM\0*", 4) == 0);
    };
    size_t at = 0;
    if (tiffAt(0))
        at = 0;
    else if (size >= 4 && tiffAt(4 + (size_t(data[0]) << 24 | size_t(data[1]) << 16 | size_t(data[2]) << 8 | data[3])))
        at = 4 + (size_t(data[0]) << 24 | size_t(data[1]) << 16 | size_t(data[2]) << 8 | data[3]);
    else if (size >= 6 && std::memcmp(data, "Exif\0\0", 6) == 0 && tiffAt(6))
        at = 6;
    else if (size >= 10 && std::memcmp(data + 4, "Exif\0\0", 6) == 0 && tiffAt(10))
        at = 10;
    else
        return {};
    return std::vector<uint8_t>(data + at, data + size);
}

}  // namespace brimvale::packed
