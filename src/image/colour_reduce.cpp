/*
 * Converts pictures to black and white, grey, a reduced palette, and from 1-bit back to 24-bit.
 * The two black-and-white kernels read only a few formats; any other is first turned into a 24-bit
 * copy and the kernel runs again on that copy. Results are written into a fresh Image, which
 * prepareLike sets to the same kind of storage as the picture. takePixels then swaps the fresh
 * pixels in and keeps the picture's alpha channel. The ImageOps methods return early when there is
 * no bitmap or it is empty, and otherwise set up the undo step before they change anything.
 */
#include "image/colour_reduce.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "image/image_ops.h"
#include "image/quantizer.h"

namespace brimvale {

// A pixel becomes white when its entry here is below its level (0 to 64), so level 0 never gives a
// white pixel and level 64 always does. The table is read as [x & 7][y & 7].
const uint8_t kOrderedDither[8][8] = {
    {0, 32, 8, 40, 2, 34, 10, 42},
    {48, 16, 56, 24, 50, 18, 58, 26},
    {12, 44, 4, 36, 14, 46, 6, 38},
    {60, 28, 52, 20, 62, 30, 54, 22},
    {3, 35, 11, 43, 1, 33, 9, 41},
    {51, 19, 59, 27, 49, 17, 57, 25},
    {15, 47, 7, 39, 13, 45, 5, 37},
    {63, 31, 55, 23, 61, 29, 53, 21},
};

namespace {

// Packs eight "white" decisions per byte, leftmost pixel in the high bit; the
// padding bits of the row are cleared.
template <typename IsWhite>
void packBits(uint8_t* dst, size_t rowLength, int width, IsWhite isWhite)
{
    // Clearing the whole row first means only the white bits need setting, and the padding bits
    // past `width` stay zero.
    std::memset(dst, 0, rowLength);
    for (int x = 0; x < width; ++x)
        if (isWhite(x))
            dst[x >> 3] |= uint8_t(0x80u >> (x & 7));
}

void copyRows(const Image& source, Image& dest)
{
    // Only the shorter of the two row lengths is copied, so rows with different alignment never
    // overrun. Rows whose pointer is null are skipped.
    const size_t n = std::min(source.rowLength(), dest.rowLength());
    std::vector<uint8_t> scratch(n);
    for (int y = 0; y < dest.height(); ++y) {
        const uint8_t* s = source.row(y);
        if (!s)
            continue;
        std::memcpy(scratch.data(), s, n);
        if (uint8_t* d = dest.row(y))
            std::memcpy(d, scratch.data(), n);
    }
}

// A 24-bit copy of a picture in a format the black-and-white kernels do not read.
bool to24(const Image& source, Image& copy)
{
    // The copy takes the source's memory threshold before assign, and its alpha is dropped before
    // the format change. A false return means the conversion did not end in a non-empty
    // PixelFormat::rgb24 picture.
    copy.memoryThreshold = source.memoryThreshold;
    copy.assign(source);
    copy.removeAlpha();
    copy.setPixelFormat(PixelFormat::rgb24);
    return copy.pixelFormat() == PixelFormat::rgb24 && !copy.empty();
}

// Makes `fresh` live in the same kind of store as `like` (platform bitmap or
// the same memory/temp-file threshold).
void prepareLike(const Image& like, Image& fresh)
{
    // Must run before `fresh` is allocated, because the settings shape the storage that allocate
    // creates.
    fresh.memoryThreshold = like.memoryThreshold;
    fresh.rowAlignment = like.rowAlignment;
    fresh.setPlatformBitmap(like.location() == PixelStorage::platformBitmap);
}

// Replaces the pixels of `bmp` by those of `fresh`, keeping bmp's alpha channel.
void takePixels(Image& bmp, Image& fresh)
{
    // The alpha is copied into `fresh` before moveFrom, because moveFrom replaces what `bmp`
    // holds.
    if (const Image* alpha = bmp.alphaIfAny())
        fresh.alphaChannel().assign(*alpha);
    bmp.moveFrom(fresh);
}

}  // namespace

AverageColour averageColour(const Image& bmp24)
{
    AverageColour avg;
    // The default of 128 per channel is also returned whole when a row pointer is missing partway
    // through.
    if (bmp24.pixelFormat() != PixelFormat::rgb24 || bmp24.empty())
        return avg;
    const int w = bmp24.width();
    const int h = bmp24.height();
    int64_t sumR = 0, sumG = 0, sumB = 0;
    for (int y = 0; y < h; ++y) {
        const uint8_t* p = bmp24.row(y);
        if (!p)
            return AverageColour{};
        int64_t r = 0, g = 0, b = 0;
        for (int x = 0; x < w; ++x, p += 3) {
            b += p[0];
            g += p[1];
            r += p[2];
        }
        // Each row's average is truncated before the rows are averaged.
        sumR += r / w;
        sumG += g / w;
        sumB += b / w;
    }
    avg.r = int(sumR / h);
    avg.g = int(sumG / h);
    avg.b = int(sumB / h);
    return avg;
}

int autoThreshold(const Image& bmp24)
{
    const AverageColour a = averageColour(bmp24);
    return greyOf(a.r, a.g, a.b);
}

// Grey levels below t form one class and t and above the other, matching the `>= t` white test in
// thresholdToBW. The score is the sum of the two classes' entropies, each normalised by the class
// probability. Ties keep the lowest t. A split that leaves one class empty is skipped. A picture
// that is not PixelFormat::rgb24, or that is missing a row, gets 128.
int maxEntropyThreshold(const Image& bmp24)
{
    if (bmp24.pixelFormat() != PixelFormat::rgb24 || bmp24.empty())
        return 128;
    std::vector<uint64_t> hist(256, 0);
    for (int y = 0; y < bmp24.height(); ++y) {
        const uint8_t* p = bmp24.row(y);
        if (!p)
            return 128;
        for (int x = 0; x < bmp24.width(); ++x, p += 3)
            ++hist[greyOf(p[2], p[1], p[0])];
    }
    const double total = double(uint64_t(bmp24.width()) * uint64_t(bmp24.height()));
    std::vector<double> prob(256);
    double entropyTotal = 0;
    for (int i = 0; i < 256; ++i) {
        prob[i] = double(hist[i]) / total;
        if (prob[i] > 0)
            entropyTotal -= prob[i] * std::log(prob[i]);
    }
    double cumulative = 0, entropyBelow = 0, best = 0;
    int bestT = -1;
    for (int t = 1; t < 256; ++t) {
        const double p = prob[t - 1];
        cumulative += p;
        if (p > 0)
            entropyBelow -= p * std::log(p);
        if (cumulative <= 0 || cumulative >= 1)
            continue;
        const double score = std::log(cumulative * (1 - cumulative)) + entropyBelow / cumulative +
                             (entropyTotal - entropyBelow) / (1 - cumulative);
        if (bestT < 0 || score > best) {
            best = score;
            bestT = t;
        }
    }
    // One grey level only: nothing to separate, fall back to the average.
    return bestT < 0 ? autoThreshold(bmp24) : bestT;
}

// A 1-bit source is copied unchanged. Other non-24-bit formats are thresholded through a 24-bit
// copy, and `dest` is cleared if that copy fails. If allocating `dest` fails, the function returns
// without writing any rows.
void thresholdToBW(const Image& source, Image& dest, int threshold)
{
    if (source.empty()) {
        dest.clear();
        return;
    }
    if (source.pixelFormat() == PixelFormat::bw1) {
        if (dest.allocate(source.width(), source.height(), PixelFormat::bw1))
            copyRows(source, dest);
        return;
    }
    if (source.pixelFormat() != PixelFormat::rgb24) {
        Image copy;
        if (to24(source, copy))
            thresholdToBW(copy, dest, threshold);
        else
            dest.clear();
        return;
    }
    int t = threshold;
    if (t == -1)
        t = autoThreshold(source);
    else if (t == -2)
        t = maxEntropyThreshold(source);
    if (!dest.allocate(source.width(), source.height(), PixelFormat::bw1))
        return;
    // White where grey >= t: a 256-entry decision table keeps the loop integer-only.
    // Grey 0 stays black even when the threshold is 0 (an all-black picture
    // would otherwise turn all white).
    uint8_t white[256];
    // Example: with t = 128, grey 127 maps to black and grey 128 to white. With t = 0 the test
    // becomes g >= 1. With t above 255 every pixel is black.
    for (int g = 0; g < 256; ++g)
        white[g] = g >= std::max(t, 1);
    const int w = source.width();
    const size_t len = dest.rowLength();
    for (int y = 0; y < source.height(); ++y) {
        const uint8_t* s = source.row(y);
        uint8_t* d = dest.row(y);
        if (!s || !d)
            continue;
        packBits(d, len, w, [&](int x) {
            const uint8_t* p = s + 3 * x;
            return white[greyOf(p[2], p[1], p[0])] != 0;
        });
    }
}

void orderedToBW(const Image& source, Image& dest)
{
    if (source.empty()) {
        dest.clear();
        return;
    }
    const PixelFormat f = source.pixelFormat();
    if (f == PixelFormat::bw1) {
        if (dest.allocate(source.width(), source.height(), PixelFormat::bw1))
            copyRows(source, dest);
        return;
    }
    if (f != PixelFormat::rgb24 && f != PixelFormat::grey8 && f != PixelFormat::grey16) {
        Image copy;
        if (to24(source, copy))
            orderedToBW(copy, dest);
        else
            dest.clear();
        return;
    }
    if (!dest.allocate(source.width(), source.height(), PixelFormat::bw1))
        return;
    const int w = source.width();
    const size_t len = dest.rowLength();
    for (int y = 0; y < source.height(); ++y) {
        const uint8_t* s = source.row(y);
        uint8_t* d = dest.row(y);
        if (!s || !d)
            continue;
        // The level has the same 0 to 63 range in all three formats: for 24-bit it is grey / 4,
        // for 8-bit grey it is the sample / 4, and for 16-bit it is the little-endian sample /
        // 1024. Example: grey 128 gives level 32, so the pixel is white wherever the table entry
        // is below 32.
        const int my = y & 7;
        if (f == PixelFormat::rgb24) {
            packBits(d, len, w, [&](int x) {
                const uint8_t* p = s + 3 * x;
                // Near-white pixels are lifted to 64 so they never get a black dot.
                const int level = (p[0] >= 251 && p[1] >= 251 && p[2] >= 251) ? 64 : greyOf(p[2], p[1], p[0]) / 4;
                return kOrderedDither[x & 7][my] < level;
            });
        } else if (f == PixelFormat::grey8) {
            packBits(d, len, w, [&](int x) { return kOrderedDither[x & 7][my] < s[x] / 4; });
        } else {
            packBits(d, len, w, [&](int x) {
                const int v = s[2 * x] | (s[2 * x + 1] << 8);
                return kOrderedDither[x & 7][my] < v / 1024;
            });
        }
    }
}

// ---- ImageOps operations ----------------------------------------------------------

namespace {

enum class BWKind { ordered, threshold };

// When the conversion leaves `fresh` empty, for example after a failed allocation, the picture is
// left unchanged.
void toBW(Image& bmp, BWKind kind, int threshold)
{
    Image fresh;
    prepareLike(bmp, fresh);
    if (kind == BWKind::ordered)
        orderedToBW(bmp, fresh);
    else
        thresholdToBW(bmp, fresh, threshold);
    if (!fresh.empty())
        takePixels(bmp, fresh);
}

}  // namespace

void ImageOps::toBlackWhiteOrdered()
{
    Image* bmp = bitmap();
    if (!bmp || bmp->empty())
        return;
    if (!startOperation("ConvertToBWOrdered", {PixelFormat::rgb24}))
        return;
    toBW(*bmp, BWKind::ordered, 0);
}

void ImageOps::toBlackWhiteThreshold(int threshold)
{
    Image* bmp = bitmap();
    if (!bmp || bmp->empty())
        return;
    autoUndo("ConvertToBW");
    // A 1-bit picture is already black and white; going through 24 bits and the
    // average would turn an all-black picture white.
    if (!adapt({PixelFormat::rgb24, PixelFormat::bw1}) || bmp->pixelFormat() == PixelFormat::bw1)
        return;
    toBW(*bmp, BWKind::threshold, threshold);
}

void ImageOps::toGrey()
{
    Image* bmp = bitmap();
    if (!bmp || bmp->empty())
        return;
    if (!startOperation("ConvertToGray", {PixelFormat::rgb24}))
        return;
    const int w = bmp->width();
    const int h = bmp->height();
    for (int y = 0; y < h; ++y) {
        uint8_t* p = bmp->row(y);
        if (!p)
            continue;
        for (int x = 0; x < w; ++x, p += 3)
            p[0] = p[1] = p[2] = greyOf(p[2], p[1], p[0]);
        // The product is taken in 64 bits so large heights cannot overflow it, and the last row
        // reports exactly 100.
        progress(int(int64_t(y + 1) * 100 / h));
    }
}

void ImageOps::reduceColours(int colours, bool thresholdForTwo)
{
    Image* bmp = bitmap();
    if (!bmp || bmp->empty())
        return;
    // Requests above 1024 colours are ignored. Counts below 3, including zero and negatives, go to
    // black and white with the automatic threshold or the ordered dither.
    if (colours > 1024)
        return;
    char caption[32];
    std::snprintf(caption, sizeof caption, "ConvertTo %d", colours);
    if (!startOperation(caption, {PixelFormat::rgb24}))
        return;
    if (colours < 3) {
        toBW(*bmp, thresholdForTwo ? BWKind::threshold : BWKind::ordered, -1);
        return;
    }

    std::vector<Rgb> palette(static_cast<size_t>(colours));
    // The quantizer fills `palette` with `colours` entries from the picture, and mapRow then gives
    // each pixel of a row its palette index.
    const Quantizer quantizer(*bmp, colours, palette.data());

    const int w = bmp->width();
    const int h = bmp->height();
    // Up to 1024 colours: indices need 16 bits.
    std::vector<uint16_t> indices(static_cast<size_t>(w));
    for (int y = 0; y < h; ++y) {
        uint8_t* p = bmp->row(y);
        if (!p)
            continue;
        quantizer.mapRow(p, indices.data(), w);
        for (int x = 0; x < w; ++x, p += 3) {
            const Rgb out = palette[indices[size_t(x)]];
            p[0] = out.b;
            p[1] = out.g;
            p[2] = out.r;
        }
        progress(int(int64_t(y + 1) * 100 / h));
    }
}

void ImageOps::toTrueColour()
{
    Image* bmp = bitmap();
    // Only 1-bit pictures are converted. A set bit becomes white (255 in every channel) and a
    // clear bit becomes black.
    if (!bmp || bmp->empty() || bmp->pixelFormat() != PixelFormat::bw1)
        return;
    autoUndo("ConvertTo24Bit");
    Image fresh;
    prepareLike(*bmp, fresh);
    const int w = bmp->width();
    const int h = bmp->height();
    // If allocation fails, the undo step is already recorded but the picture is unchanged.
    if (!fresh.allocate(w, h, PixelFormat::rgb24))
        return;
    for (int y = 0; y < h; ++y) {
        const uint8_t* s = bmp->row(y);
        uint8_t* d = fresh.row(y);
        if (!s || !d)
            continue;
        for (int x = 0; x < w; ++x, d += 3)
            d[0] = d[1] = d[2] = (s[x >> 3] & (0x80u >> (x & 7))) ? 255 : 0;
    }
    takePixels(*bmp, fresh);
}

}  // namespace brimvale
