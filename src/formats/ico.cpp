/*
 * Reads and writes Windows icon and cursor files. The reader takes the 6-byte header and the
 * 16-byte directory entries and fills the size and depth lists of CodecParams, peeking at PNG
 * headers when the stream can seek back. It then moves to the chosen entry and decodes it, either
 * through libpng with all state in a PngJob, or as a DIB whose colour rows are followed by 1-bit
 * AND rows that clear alpha. A file starting with "BM" goes to the BMP reader. The writer
 * resamples the picture to every listed size, encodes each image in memory, then writes header,
 * directory and images with offsets computed beforehand.
 */
#include "formats/ico.h"
#include "formats/byte_order.h"

#include <png.h>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "formats/bmp.h"
#include "formats/bmp_internal.h"
#include "formats/writer_support.h"
#include "image/image_ops.h"
#include "image/quantizer.h"

namespace brimvale {

namespace {

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
// Written into the type field of the header; icoDirectoryTest compares that field with the
// caller's type.
constexpr int kIconResource = 1;
constexpr size_t kEntryBytes = 16;
// Past this size the header no longer wins over the directory's size (a corrupt
// header is likelier than such an icon).
constexpr int64_t kHeaderSizeTrusted = 2048;
// deflate cannot shrink data by more than about this factor
constexpr uint64_t kDeflateMaxRatio = 1032;
// 64 MiB: below this many decoded bytes the deflate ratio test is skipped.
constexpr uint64_t kAlwaysPlausibleBytes = uint64_t(64) << 20;


// One 16-byte directory entry as stored in the file, little-endian.
struct IconEntry {
    uint8_t width = 0;        // 0 = 256
    uint8_t height = 0;
    uint8_t colorCount = 0;
    // icoDirectoryTest requires 0 here.
    uint8_t reserved = 0;
    uint16_t planes = 0;      // cursors: hot spot x
    uint16_t bitCount = 0;    // cursors: hot spot y
    uint32_t bytes = 0;
    uint32_t offset = 0;      // from the start of the file
};

// `p` must point at 16 readable bytes.
IconEntry entryAt(const uint8_t* p)
{
    IconEntry e;
    e.width = p[0];
    e.height = p[1];
    e.colorCount = p[2];
    e.reserved = p[3];
    e.planes = le16(p + 4);
    e.bitCount = le16(p + 6);
    e.bytes = le32(p + 8);
    e.offset = le32(p + 12);
    return e;
}

// Bits needed for `colours` palette entries (0 for none).
int bitsForColours(int colours)
{
    if (colours <= 0)
        return 0;
    // Example: 16 colours give 4 bits, 17 give 5, and a single colour gives 1.
    int bits = 1;
    while ((1 << bits) < colours)
        ++bits;
    return bits;
}

// ---- PNG-compressed entries -------------------------------------------------------

std::string sizeText(uint64_t w, uint64_t h)
{
    return std::to_string(w) + " x " + std::to_string(h);
}

/// A resolution read from the file, or the default where it has none.
int dpiOrDefault(int dpi)
{
    return dpi < 1 ? kDefaultDpi : dpi;
}

// Ties one PNG decode together: the stream, the outputs and every buffer the library writes into,
// all reached from the callbacks through the I/O and error pointers.
struct PngJob {
    InStream* in = nullptr;
    Image* bmp = nullptr;
    CodecParams* params = nullptr;
    ProgressRecord* progress = nullptr;
    bool paramsOnly = false;
    // Bytes left in the stream, or -1 when unknown; this feeds the compressed-size plausibility
    // test.
    int64_t available = -1;
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::vector<uint8_t> pixels;     // BGRA rows (all of them for interlaced images)
    std::vector<png_bytep> rowPointers;
    // Why the entry failed: the library's message, where the data ended, or ours.
    char libraryMessage[160] = {};
    // The stream position where pngRead ran short, or -1.
    int64_t endedAt = -1;
    IoError error = IoError::none;
    std::string reason;

    // Returns false so a caller can record the reason and leave in one statement.
    bool fail(IoError e, std::string why)
    {
        error = e;
        reason = std::move(why);
        return false;
    }
};

void pngRead(png_structp png, png_bytep data, size_t n)
{
    auto* job = static_cast<PngJob*>(png_get_io_ptr(png));
    const size_t got = job->in->read(data, n);
    // A short read records where the data ended and aborts through png_error, which ends in
    // pngError and a jump back to runPng.
    if (got != n) {
        job->endedAt = job->in->position();
        png_error(png, "unexpected end of data");
    }
}

void pngWarning(png_structp, png_const_charp) {}

void pngError(png_structp png, png_const_charp message)
{
    if (auto* job = static_cast<PngJob*>(png_get_error_ptr(png)); job && message)
        std::snprintf(job->libraryMessage, sizeof job->libraryMessage, "%s", message);
    png_longjmp(png, 1);
}

// Everything between setjmp and the library calls lives in `job`, so a long
// jump out of the library skips no destructor.
bool runPng(PngJob& job)
{
    // This is reached a second time after a library error. The result is then false with job.error
    // still none, so readPngEntry reports the end position or the library's message instead.
    if (setjmp(png_jmpbuf(job.png)))
        return false;
    png_structp png = job.png;
    png_infop info = job.info;
    png_set_read_fn(png, &job, pngRead);
    png_read_info(png, info);
    const png_uint_32 w = png_get_image_width(png, info);
    const png_uint_32 h = png_get_image_height(png, info);
    const int depth = png_get_bit_depth(png, info);
    const int colourType = png_get_color_type(png, info);
    const bool interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;

    CodecParams& params = *job.params;
    // Widths and heights beyond INT_MAX are clamped for params.
    params.width = int(std::min<png_uint_32>(w, png_uint_32(std::numeric_limits<int>::max())));
    params.height = int(std::min<png_uint_32>(h, png_uint_32(std::numeric_limits<int>::max())));
    params.bitsPerSample = depth;
    switch (colourType) {
    case PNG_COLOR_TYPE_RGB: params.samplesPerPixel = 3; break;
    case PNG_COLOR_TYPE_GRAY_ALPHA: params.samplesPerPixel = 2; break;
    case PNG_COLOR_TYPE_RGB_ALPHA: params.samplesPerPixel = 4; break;
    default: params.samplesPerPixel = 1; break;
    }
    png_uint_32 resX = 0, resY = 0;
    int unit = 0;
    // Only a metre-based pHYs chunk gives a resolution; a unitless or missing one leaves the
    // default on both axes.
    if (png_get_pHYs(png, info, &resX, &resY, &unit) && unit == PNG_RESOLUTION_METER) {
        params.setDpiX(dpiOrDefault(dpiFromPelsPerMeter(int32_t(std::min<png_uint_32>(resX, 0x7FFFFFFF)))));
        params.setDpiY(dpiOrDefault(dpiFromPelsPerMeter(int32_t(std::min<png_uint_32>(resY, 0x7FFFFFFF)))));
    } else {
        params.setDpiX(kDefaultDpi);
        params.setDpiY(kDefaultDpi);
    }
    png_colorp pal = nullptr;
    int palCount = 0;
    params.colorMap.clear();
    if (png_get_PLTE(png, info, &pal, &palCount))
        for (int i = 0; i < palCount; ++i)
            params.colorMap.push_back(Rgb{pal[i].blue, pal[i].green, pal[i].red});

    const uint64_t pixels = uint64_t(w) * h;
    const int channels = png_get_channels(png, info);
    // Size of the unfiltered rows: 1000 x 1000 RGBA at 8 bits is 4000 bytes per row, 4,000,000 in
    // all.
    const uint64_t rawBytes = (uint64_t(w) * uint64_t(channels) * uint64_t(depth) + 7) / 8 * h;
    if (w == 0 || h == 0)
        return job.fail(IoError::invalid, "invalid PNG size " + sizeText(w, h));
    if (pixels > Image::pixelLimit())
        return job.fail(IoError::tooLarge, "too large: " + Image::pixelLimitText(w, h));
    // Example: 8192 x 8192 RGBA needs 268,435,456 raw bytes. With 100,000 bytes left the limit is
    // 100,000 * 1032 = 103,200,000, so the entry is refused before any allocation.
    if (pixels * 4 > kAlwaysPlausibleBytes && job.available >= 0 &&
        uint64_t(job.available) * kDeflateMaxRatio < rawBytes) {
        // more than the compressed data can hold
        return job.fail(IoError::tooLarge, "too large: " + sizeText(w, h) + " pixels in " +
                                               std::to_string(job.available) + " bytes of PNG data");
    }
    // paramsOnly stops after size, depth, resolution and palette.
    if (job.paramsOnly)
        return true;

    const bool alpha = (colourType & PNG_COLOR_MASK_ALPHA) || png_get_valid(png, info, PNG_INFO_tRNS);
    // These transforms make every row 4 bytes per pixel in blue, green, red, alpha order.
    // Palettes, low depths and tRNS are expanded, 16-bit samples are cut to 8, grey is copied into
    // three channels, and an opaque filler byte is added when there is no alpha.
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_set_bgr(png);
    if (!(colourType & PNG_COLOR_MASK_ALPHA) && !alpha)
        png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    // Any layout the transforms did not bring to 4 bytes per pixel is refused rather than read
    // into a row buffer sized for 4.
    if (png_get_rowbytes(png, info) != size_t(w) * 4)
        return job.fail(IoError::unsupported, "unsupported PNG layout (depth " + std::to_string(depth) +
                                                  ", colour type " + std::to_string(colourType) + ")");

    Image& bmp = *job.bmp;
    if (!bmp.allocate(int(w), int(h), PixelFormat::rgb24))
        return job.fail(IoError::tooLarge, "too large: no memory for " + sizeText(w, h) + " pixels");
    // The alpha channel is created only when the PNG can carry transparency.
    Image* mask = alpha ? &bmp.alphaChannel() : nullptr;
    const int rows = int(h);
    ProgressRecord& progress = *job.progress;
    // Progress advances 100 / rows percent per finished row.
    progress.scale = 100.0 / rows;
    // Copies the three colour bytes of each pixel, then steps `s` back to the row start to take
    // the fourth bytes as alpha.
    auto store = [&](int y, const uint8_t* s) {
        uint8_t* d = bmp.row(y);
        for (png_uint_32 x = 0; x < w; ++x, s += 4, d += 3) {
            d[0] = s[0];
            d[1] = s[1];
            d[2] = s[2];
        }
        if (mask) {
            uint8_t* a = mask->row(y);
            s -= size_t(w) * 4;
            for (png_uint_32 x = 0; x < w; ++x)
                a[x] = s[4 * x + 3];
        }
    };
    // Interlaced rows are revisited by every pass, so the whole image is decoded into one buffer
    // first; this path has no cancellation check.
    if (interlaced && passes > 1) {
        job.pixels.assign(size_t(pixels) * 4, 0);
        job.rowPointers.resize(h);
        for (png_uint_32 y = 0; y < h; ++y)
            job.rowPointers[y] = job.pixels.data() + size_t(y) * w * 4;
        png_read_image(png, job.rowPointers.data());
        for (int y = 0; y < rows; ++y) {
            store(y, job.rowPointers[size_t(y)]);
            progress.rowDone(y);
        }
    } else {
        job.pixels.assign(size_t(w) * 4, 0);
        for (int y = 0; y < rows; ++y) {
            // Cancelling returns success; rows not read yet stay as allocated.
            if (progress.cancelled())
                return true;
            png_read_row(png, job.pixels.data(), nullptr);
            store(y, job.pixels.data());
            progress.rowDone(y);
        }
    }
    // When updateFull marks the channel full, the picture keeps no alpha channel.
    if (mask) {
        mask->updateFull();
        if (mask->full())
            bmp.removeAlpha();
    }
    return true;
}

void readPngEntry(InStream& in, Image& bmp, CodecParams& params, bool paramsOnly, ProgressRecord& progress)
{
    PngJob job;
    job.in = &in;
    job.bmp = &bmp;
    job.params = &params;
    job.progress = &progress;
    job.paramsOnly = paramsOnly;
    // remaining() is negative for a stream of unknown size, which turns the ratio test off.
    job.available = in.remaining();
    // `job` is passed as the error pointer so pngError can store the library's message in it.
    job.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &job, pngError, pngWarning);
    if (!job.png) {
        progress.failTooLarge("no memory for the PNG decoder");
        return;
    }
    job.info = png_create_info_struct(job.png);
    // A failed info struct leaves ok false with no reason recorded, which is reported as lack of
    // memory below.
    const bool ok = job.info && runPng(job);
    png_destroy_read_struct(&job.png, &job.info, nullptr);
    // On failure, the reasons are checked in this order: a check of our own, the end of the data,
    // the library's message, and otherwise memory.
    if (ok)
        return;
    // Rows decoded before a data error stay.
    if (job.error != IoError::none)
        progress.fail(job.error, job.reason);
    else if (job.endedAt >= 0)
        progress.failTruncated(job.endedAt);
    else if (job.libraryMessage[0])
        progress.fail(IoError::invalid, job.libraryMessage);
    else
        progress.failTooLarge("no memory for the PNG decoder");
}

/// Size and bits per pixel of a PNG-compressed entry, from the header chunk at
/// the stream's position; false when the data there is no PNG.
bool measurePngEntry(InStream& in, int& width, int& height, int& bits)
{
    // The 8 signature bytes, the 4-byte length and the 'IHDR' type come first, then 13 header
    // bytes: width at 16, height at 20, depth at 24, colour type at 25.
    uint8_t head[29];
    if (!in.readExact(head, sizeof head) || std::memcmp(head, kPngSignature, sizeof kPngSignature) != 0 ||
        std::memcmp(head + 12, "IHDR", 4) != 0)
        return false;
    const uint32_t w = be32(head + 16), h = be32(head + 20);
    const int depth = head[24];
    int channels = 1;
    switch (head[25]) {
    case 2: channels = 3; break;   // RGB
    case 4: channels = 2; break;   // grey and alpha
    case 6: channels = 4; break;   // RGB and alpha
    default: break;                // grey, palette
    }
    constexpr uint32_t kIntMax = uint32_t(std::numeric_limits<int>::max());
    width = int(std::min(w, kIntMax));
    height = int(std::min(h, kIntMax));
    // Bits per pixel: 8-bit RGBA gives 32, 8-bit palette 8, 16-bit grey 16. The stream is left 29
    // bytes further on, and callers seek back.
    bits = depth * channels;
    return w > 0 && h > 0;
}

// ---- DIB entries ------------------------------------------------------------------

// Applies the AND rows (bit 1 = transparent) to the alpha channel. For 1-bit
// pictures a transparent pixel also takes the background tone when its colour
// bit was 0 and the opposite tone when it was 1.
class AndMask {
public:
    // m_line holds one AND row, padded as a 1-bit DIB row.
    AndMask(Image& bmp, Image& alpha, const DibPixels& d, bool invert, bool whiteBackground)
        : m_bmp(bmp), m_alpha(alpha), m_d(d), m_invert(invert), m_whiteBackground(whiteBackground),
          m_line(size_t(dibRowBytes(d.width, 1)))
    {
    }

    // The byte count of every AND row, used to decide whether the rows are present at all.
    size_t bytes() const { return m_line.size() * size_t(m_d.height); }

    /// Reads the rows the stream holds.
    void read(InStream& in)
    {
        const int w = m_d.width;
        const int h = m_d.height;
        for (int i = 0; i < h; ++i) {
            // Stops at the first short row; rows read before it stay applied.
            if (in.read(m_line.data(), m_line.size()) != m_line.size())
                return;
            // Rows run bottom-up unless the header marked the picture top-down.
            const int y = m_d.topDown ? i : h - 1 - i;
            const uint8_t* m = m_line.data();
            uint8_t* a = m_alpha.row(y);
            bool any = false;
            // Only set bits change alpha; clear bits leave the value the colour rows gave.
            for (int x = 0; x < w; ++x)
                if (m[x >> 3] & (0x80 >> (x & 7))) {
                    a[x] = 0;
                    any = true;
                }
            // Tones are changed only for 1-bit colour data.
            if (any && m_d.bitCount == 1)
                toneRow(y, m);
        }
    }

private:
    void toneRow(int y, const uint8_t* m)
    {
        const int w = m_d.width;
        uint8_t* p = m_bmp.row(y);
        const bool background = m_whiteBackground;
        if (m_bmp.pixelFormat() == PixelFormat::bw1) {
            for (int x = 0; x < w; ++x) {
                const uint8_t bit = uint8_t(0x80 >> (x & 7));
                if (!(m[x >> 3] & bit))
                    continue;
                // colourBit is the stored bit with the inversion chosen by dibPixelFormat undone.
                // With a white background, a transparent pixel whose bit was 0 becomes white and
                // one whose bit was 1 becomes black.
                const bool colourBit = bool(p[x >> 3] & bit) != m_invert;
                const bool white = colourBit ? !background : background;
                p[x >> 3] = white ? uint8_t(p[x >> 3] | bit) : uint8_t(p[x >> 3] & ~bit);
            }
        } else if (m_bmp.pixelFormat() == PixelFormat::rgb24) {
            const Rgb one = m_d.palette[1];
            const bool distinct = !(m_d.palette[0] == one);
            for (int x = 0; x < w; ++x, p += 3) {
                if (!(m[x >> 3] & (0x80 >> (x & 7))))
                    continue;
                // In colour form the bit is recovered by comparing with palette entry 1; when both
                // entries are equal it counts as 0.
                const bool colourBit = distinct && Rgb{p[0], p[1], p[2]} == one;
                const uint8_t v = (colourBit ? !background : background) ? 255 : 0;
                p[0] = p[1] = p[2] = v;
            }
        }
    }

    Image& m_bmp;
    Image& m_alpha;
    const DibPixels& m_d;
    bool m_invert;
    bool m_whiteBackground;
    std::vector<uint8_t> m_line;
};

void readIconFile(InStream& in, Image& bmp, CodecParams& params, bool paramsOnly, ProgressRecord& progress,
                  bool cursor)
{
    // Directory offsets count from here; an unknown position counts as 0.
    const int64_t start = std::max<int64_t>(in.position(), 0);
    // Without the file header the stream starts at the image itself, preceded by two hot spot
    // values for cursors.
    const bool bare = params.bmpMissingFileHeader;
    IconEntry entry;
    bool haveEntry = false;
    if (!bare) {
        uint8_t head[6];
        if (!in.readExact(head, sizeof head)) {
            progress.failTruncated(in.position());
            return;
        }
        // A plain bitmap file is handed to the BMP reader from its first byte.
        if (head[0] == 'B' && head[1] == 'M') {
            if (!dibMoveTo(in, start)) {
                progress.fail(IoError::io, "cannot go back to the start of the bitmap");
                return;
            }
            readBmpStream(in, bmp, params, paramsOnly, progress);
            return;
        }
        const int count = le16(head + 4);
        const int index = cursor ? params.curImageIndex : params.icoImageIndex;
        // An out-of-range index returns with no picture and no failure.
        if (index < 0 || index >= count)
            return;   // nothing to read; not a failure
        // Entries are read through the chosen one, and as many as the slots hold. Example: count 3
        // and index 1 read all 3 entries when kIcoSlots is 3 or more.
        const int listed = std::max(index + 1, std::min(count, CodecParams::kIcoSlots));
        std::vector<uint8_t> dir(size_t(listed) * kEntryBytes);
        if (!in.readExact(dir.data(), dir.size())) {
            progress.failTruncated(in.position());
            return;
        }
        for (auto& s : params.icoSizes)
            s = {0, 0};
        params.icoBitCounts.fill(0);
        // PNG entries are measured from their own header, which needs a stream
        // that can go back to the chosen entry afterwards.
        const bool measure = in.position() >= 0 && in.seek(in.position());
        for (int i = 0; i < std::min(count, CodecParams::kIcoSlots); ++i) {
            const IconEntry e = entryAt(dir.data() + size_t(i) * kEntryBytes);
            int w = e.width ? e.width : 256;   // a size byte 0 stands for 256
            int h = e.height ? e.height : 256;
            // For cursors the bit-count field holds the hot spot, so only the colour count or the
            // 24-bit default apply.
            int bits = cursor ? 0 : e.bitCount;
            if (!bits)
                bits = bitsForColours(e.colorCount);
            if (!bits)
                bits = 24;
            // A PNG header overrides the directory's size and depth; the position is reset when
            // moving to the chosen entry.
            if (measure && in.seek(start + int64_t(e.offset))) {
                int pw = 0, ph = 0, pbits = 0;
                if (measurePngEntry(in, pw, ph, pbits)) {
                    w = pw;
                    h = ph;
                    bits = pbits;
                }
            }
            params.icoSizes[size_t(i)] = {w, h};
            params.icoBitCounts[size_t(i)] = bits;
        }
        entry = entryAt(dir.data() + size_t(index) * kEntryBytes);
        haveEntry = true;
        // Cursor entries keep the hot spot in the planes and bit-count fields.
        if (cursor) {
            params.curXHotSpot = entry.planes;
            params.curYHotSpot = entry.bitCount;
        }
        if (!dibMoveTo(in, start + int64_t(entry.offset))) {
            progress.failInvalid("offset " + std::to_string(entry.offset) + " of image " + std::to_string(index) +
                                 " (the data ends first)");
            return;
        }
    } else if (cursor) {
        params.curXHotSpot = in.u16le();
        params.curYHotSpot = in.u16le();
    }

    // A PNG stream or an info header.
    const int64_t at = in.position();
    uint8_t sig[8] = {};
    const size_t got = in.read(sig, sizeof sig);
    if (!dibMoveTo(in, at)) {
        progress.fail(IoError::io, "cannot go back to the start of the image");
        return;
    }
    if (got == sizeof sig && std::memcmp(sig, kPngSignature, sizeof sig) == 0) {
        readPngEntry(in, bmp, params, paramsOnly, progress);
        return;
    }
    DibHeader h;
    if (!readDibHeader(in, h)) {
        progress.failTruncated(in.position());
        return;
    }
    if (h.core()) {
        progress.failUnsupported("12-byte bitmap header in an icon");
        return;
    }
    // A 32 x 32 icon stores height 64 in its header, which is read here as 32.
    const int64_t headerWidth = h.width;
    const int64_t headerHeight = h.height / 2;   // colour rows plus mask rows
    if (bare) {
        // Without a directory there is one image, at slot 0.
        params.setImageIndex(0);
        params.icoSizes[0] = {h.width, int(std::min<int64_t>(headerHeight, std::numeric_limits<int>::max()))};
    }
    const int dpiX = dpiFromPelsPerMeter(h.xPelsPerMeter);
    const int dpiY = dpiFromPelsPerMeter(h.yPelsPerMeter);
    params.setDpiX(dpiOrDefault(dpiX));
    params.setDpiY(dpiOrDefault(dpiY));

    // Depth comes from the header, then from the directory's bit count (icons only), then from its
    // colour count.
    int bits = h.bitCount;
    if (!bits && haveEntry && !cursor)
        bits = entry.bitCount;
    if (!bits && haveEntry)
        bits = bitsForColours(entry.colorCount);
    if (!bits) {
        progress.failInvalid("bit count 0");
        return;
    }
    params.bitsPerSample = std::min(bits, 8);
    // 16- and 24-bit data both count as three samples; only 32-bit has four.
    params.samplesPerPixel = bits <= 8 ? 1 : bits == 32 ? 4 : 3;

    int64_t width = headerWidth;
    int64_t height = headerHeight;
    // The directory size wins only when the header's is 2048 or more. Directory 48 with header 32
    // gives 32, while a header of 5000 against directory 48 keeps 48. A directory value of 0 takes
    // the header's.
    if (haveEntry) {
        width = entry.width ? entry.width : headerWidth;
        height = entry.height ? entry.height : headerHeight;
        if ((width != headerWidth || height != headerHeight) && headerWidth < kHeaderSizeTrusted &&
            headerHeight < kHeaderSizeTrusted) {
            width = headerWidth;
            height = headerHeight;
        }
    }
    // Only clamped here; non-positive sizes are refused once the pixels are about to be read.
    params.width = int(std::clamp<int64_t>(width, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
    params.height = int(std::min<int64_t>(height, std::numeric_limits<int>::max()));

    DibPixels d;
    d.bitCount = bits;
    d.compression = h.compression;
    d.topDown = h.topDown;
    // Bit field masks come from the header or from three values right after it.
    if (h.compression == 3) {
        if (h.masksInHeader) {
            std::copy(h.masks.begin(), h.masks.end(), d.masks.begin());
        } else {
            d.masks[0] = in.u32le();
            d.masks[1] = in.u32le();
            d.masks[2] = in.u32le();
        }
    }
    params.colorMap.clear();
    if (bits <= 8) {
        // The colours-used field, when it names fewer entries than the depth
        // allows, says how many the table holds: pixel rows follow it directly.
        const int full = 1 << bits;
        // Example: 8 bits with colours-used 16 reads 16 entries (64 bytes); a value of 0, or 256
        // and above, reads 256.
        const int entries = h.colorsUsed > 0 && h.colorsUsed < uint32_t(full) ? int(h.colorsUsed) : full;
        std::vector<uint8_t> raw(size_t(entries) * 4);
        // A short read keeps only whole 4-byte entries.
        const size_t n = in.read(raw.data(), raw.size()) / 4;
        params.colorMap.resize(n);
        for (size_t i = 0; i < n; ++i) {
            const Rgb c{raw[4 * i], raw[4 * i + 1], raw[4 * i + 2]};
            params.colorMap[i] = c;
            d.palette[i] = c;
        }
    }
    // paramsOnly ends after size, depth, resolution and palette.
    if (paramsOnly)
        return;

    PixelFormat format;
    bool invert = false;
    // The native path throws for depths it has no format for, instead of reporting through
    // progress.
    if (params.nativePixelFormat) {
        if (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32)
            throw std::runtime_error("Unsupported pixel format");
        format = dibPixelFormat(d, true, invert);
    } else {
        format = dibPixelFormat(d, false, invert);
    }
    // Only uncompressed data, or bit fields at 16 or 32 bits, is read from an icon.
    const bool compressionOk = h.compression == 0 || (h.compression == 3 && (bits == 16 || bits == 32));
    if (width <= 0 || height <= 0) {
        progress.failInvalid("size " + std::to_string(width) + " x " + std::to_string(height));
        return;
    }
    if (width > std::numeric_limits<int>::max() || height > std::numeric_limits<int>::max()) {
        progress.failTooLarge(sizeText(uint64_t(width), uint64_t(height)) + " pixels");
        return;
    }
    if (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) {
        progress.failInvalid("bit count " + std::to_string(bits));
        return;
    }
    if (!compressionOk || !dibLayoutSupported(bits, h.compression)) {
        if (h.compression == 0)
            progress.failUnsupported(std::to_string(bits) + " bits per pixel");
        else
            progress.failUnsupported("compression " + std::to_string(h.compression) + " with " + std::to_string(bits) +
                                     " bits per pixel in an icon");
        return;
    }
    d.width = int(width);
    d.height = int(height);
    const uint64_t pixels = uint64_t(d.width) * uint64_t(d.height);
    // Decoded rows plus one byte per pixel for the alpha channel.
    const uint64_t pictureBytes = rowLengthFor(d.width, format) * uint64_t(d.height) + pixels;
    if (pixels > Image::pixelLimit()) {
        progress.failTooLarge(Image::pixelLimitText(uint64_t(width), uint64_t(height)));
        return;
    }
    // Refuses sizes the remaining data cannot plausibly describe.
    if (!dibDataPlausible(pictureBytes, pixels, false, dibRowBytes(d.width, bits) * uint64_t(d.height),
                          in.remaining())) {
        progress.failTooLarge(sizeText(uint64_t(width), uint64_t(height)) + " pixels in " +
                              std::to_string(in.remaining()) + " bytes of data");
        return;
    }
    if (!allocateDibPicture(bmp, d, format)) {
        progress.failTooLarge("no memory for " + sizeText(uint64_t(width), uint64_t(height)) + " pixels");
        return;
    }
    // Every DIB entry gets an alpha channel; it is dropped at the end if full.
    Image& alpha = bmp.alphaChannel();

    bool fourthAllZero = true;
    // Only 32-bit data writes alpha from its fourth bytes; fourthAllZero reports whether each of
    // them was 0.
    const DibResult r = decodeDibRows(in, -1, d, invert, bmp, bits == 32 ? &alpha : nullptr, fourthAllZero, progress);
    // A cancelled decode skips the AND rows.
    if (r == DibResult::cancelled)
        return;

    // 1-bit transparent pixels use a white background only when icoBackground is exactly white;
    // any other colour counts as black.
    AndMask andMask(bmp, alpha, d, invert, params.icoBackground == Rgb{255, 255, 255});
    const int64_t left = in.remaining();
    // The AND rows count as present when decoding ended normally and the remaining bytes cover all
    // of them, or when the remaining size is unknown.
    const bool rowsPresent = r == DibResult::ok && (left < 0 || uint64_t(left) >= andMask.bytes());
    if (bits == 32) {
        // The fourth bytes are the alpha, unless every one was 0: then the AND
        // rows decide, and without them the picture is opaque.
        if (fourthAllZero) {
            alpha.fill(255);
            if (rowsPresent)
                andMask.read(in);
        }
    } else if (bits == 24 || bits == 16) {
        // For 16 and 24 bits, incomplete AND data is not read at all.
        if (rowsPresent)
            andMask.read(in);
    } else if (r == DibResult::ok) {
        // Paletted data reads the AND rows whenever decoding succeeded; reading stops at the first
        // short row.
        andMask.read(in);
    }
    alpha.updateFull();
    if (alpha.full())
        bmp.removeAlpha();
}

// ---- writer -----------------------------------------------------------------------

// True when every pixel of a PixelFormat::rgb24 picture has red = green = blue.
bool isGrey(const Image& pic)
{
    for (int y = 0; y < pic.height(); ++y) {
        const uint8_t* p = pic.row(y);
        for (int x = 0; x < pic.width(); ++x, p += 3)
            if (p[0] != p[1] || p[1] != p[2])
                return false;
    }
    return true;
}

// One image of the icon: info header, palette, colour rows, AND rows.
std::vector<uint8_t> encodeIconImage(const Image& pic, int bits, const CodecParams& params,
                                     std::vector<Rgb>* colorMap)
{
    const int w = pic.width();
    const int h = pic.height();
    const Image* alpha = pic.alphaIfAny();
    const size_t colourRow = size_t(dibRowBytes(w, bits));
    const size_t maskRow = size_t(dibRowBytes(w, 1));
    const bool paletted = bits <= 8;
    // Only paletted images state a size: colour rows plus w * h / 8 mask bytes (128 for 32 x 32).
    // True colour leaves 0.
    const uint32_t sizeImage =
        paletted ? uint32_t(uint64_t(h) * colourRow + uint64_t(w) * uint64_t(h) / 8) : 0;

    MemoryOutStream out;
    out.reserveMore(40 + 1024 + (colourRow + maskRow) * size_t(h));
    // The header height is doubled to cover colour rows and AND rows; compression is 0.
    writeDibInfoHeader(out, 40, w, 2 * h, bits, 0, sizeImage, pelsPerMeterFromDpi(params.dpiX),
                       pelsPerMeterFromDpi(params.dpiY), 0, 0);
    std::vector<uint8_t> line(colourRow, 0), indices(static_cast<size_t>(w));

    std::vector<Rgb> palette;
    std::unique_ptr<Quantizer> quantizer;
    int first = 1;   // palette index of the quantizer's first colour
    if (bits == 1) {
        palette = {Rgb{0, 0, 0}, Rgb{255, 255, 255}};
    } else if (bits == 4 || bits == 8) {
        // Entry 0 is black and kept for transparent pixels. A grey picture
        // gets every grey level instead, as in the other formats (16 greys are
        // 0, 16 .. 240): its palette starts with black, which transparent
        // pixels share.
        const int colours = (1 << bits) - (isGrey(pic) ? 0 : 1);
        // Example, 4-bit colour: the quantizer's 15 colours fill entries 1 to 15, while a 4-bit
        // grey picture gets all 16 with first 0.
        first = (1 << bits) - colours;
        palette.assign(size_t(1) << bits, Rgb{});
        quantizer = std::make_unique<Quantizer>(pic, colours, palette.data() + first);
    }
    if (paletted) {
        std::vector<uint8_t> raw;
        // Each entry is written as blue, green, red and a zero byte.
        for (const Rgb& c : palette) {
            raw.push_back(c.b);
            raw.push_back(c.g);
            raw.push_back(c.r);
            raw.push_back(0);
        }
        out.write(raw.data(), raw.size());
        // The caller's colour map receives this image's palette.
        if (colorMap)
            *colorMap = palette;
    }

    // DIB rows go bottom-up.
    for (int y = h - 1; y >= 0; --y) {
        const uint8_t* s = pic.row(y);
        const uint8_t* a = alpha ? alpha->row(y) : nullptr;
        uint8_t* d = line.data();
        switch (bits) {
        case 1: {
            // Only the picture's own bits: the padding of its rows is not defined.
            const size_t used = size_t(w + 7) / 8;
            std::fill(line.begin(), line.end(), uint8_t(0));
            std::memcpy(d, s, used);
            if (w % 8)
                d[used - 1] &= uint8_t(0xFF00 >> (w % 8));
            break;
        }
        case 4:
            std::fill(line.begin(), line.end(), uint8_t(0));
            quantizer->mapRow(s, indices.data(), w);
            for (int x = 0; x < w; ++x) {
                // Any pixel not fully opaque becomes index 0; even x goes in the high nibble.
                const int idx = (a && a[x] < 255) ? 0 : indices[size_t(x)] + first;
                d[x >> 1] |= (x & 1) ? uint8_t(idx) : uint8_t(idx << 4);
            }
            break;
        case 8:
            quantizer->mapRow(s, indices.data(), w);
            for (int x = 0; x < w; ++x)
                d[x] = (a && a[x] < 255) ? 0 : uint8_t(indices[size_t(x)] + first);
            break;
        case 24:
            std::memcpy(d, s, size_t(w) * 3);
            break;
        default:   // 32
            packBgra(s, a, d, w);
            break;
        }
        out.write(line.data(), colourRow);
    }

    // An AND bit is set wherever alpha is below 255; without alpha every row is zero.
    std::vector<uint8_t> mask(maskRow, 0);
    for (int y = h - 1; y >= 0; --y) {
        std::fill(mask.begin(), mask.end(), uint8_t(0));
        if (alpha) {
            const uint8_t* a = alpha->row(y);
            for (int x = 0; x < w; ++x)
                if (a[x] < 255)
                    mask[size_t(x >> 3)] |= uint8_t(0x80 >> (x & 7));
        }
        out.write(mask.data(), maskRow);
    }
    return std::move(out.bytes());
}

int iconDepth(int requested, const CodecParams& params)
{
    // Depths 1, 4, 8 and 32 are kept as asked. A depth of 0 is derived from params, and anything
    // else, 24 included, gives 24.
    switch (requested) {
    case 1:
    case 4:
    case 8:
    case 32:
        return requested;
    case 0: {
        const int b = params.bitsPerSample, s = params.samplesPerPixel;
        // Example: 8 bits with 4 samples gives 32, and 8 bits with 3 samples gives 24.
        if (s == 1 && (b == 1 || b == 4 || b == 8))
            return b;
        if (b == 8 && s == 4)
            return 32;
        return 24;
    }
    default:
        return 24;
    }
}

}  // namespace

void readIcoStream(InStream& in, Image& bmp, CodecParams& params, bool paramsOnly,
                   ProgressRecord& progress)
{
    readIconFile(in, bmp, params, paramsOnly, progress, false);
}

void readCurStream(InStream& in, Image& bmp, CodecParams& params, bool paramsOnly,
                   ProgressRecord& progress)
{
    readIconFile(in, bmp, params, paramsOnly, progress, true);
}

void writeIcoStream(OutStream& out, Image& bmp, CodecParams& params, ProgressRecord& progress)
{
    if (bmp.empty()) {
        progress.fail(IoError::invalid, "empty picture");
        return;
    }
    // Other formats are converted to 24-bit colour. A bw1 picture marks params as 1 bit and 1
    // sample, so a requested depth of 0 resolves to 1.
    if (bmp.pixelFormat() != PixelFormat::rgb24 && bmp.pixelFormat() != PixelFormat::bw1)
        bmp.setPixelFormat(PixelFormat::rgb24);
    if (bmp.pixelFormat() != PixelFormat::rgb24) {
        params.bitsPerSample = 1;
        params.samplesPerPixel = 1;
    }
    int n = 0;
    // Slots are used in order up to the first without a positive width; with none, the file has a
    // header and 0 entries.
    while (n < CodecParams::kIcoSlots && params.icoSizes[size_t(n)][0] > 0)
        ++n;

    std::vector<std::vector<uint8_t>> images;
    std::vector<uint8_t> directory;
    // The first image starts after 6 header bytes plus 16 per entry: 54 for three entries.
    uint32_t offset = uint32_t(6 + kEntryBytes * size_t(n));
    for (int i = 0; i < n; ++i) {
        if (progress.cancelled())
            return;
        progress.report(i * 100 / n);
        const int w = params.icoSizes[size_t(i)][0];
        // Height 0 means a square image.
        const int h = params.icoSizes[size_t(i)][1] > 0 ? params.icoSizes[size_t(i)][1] : w;
        Image copy;
        resampleInto(bmp, copy, w, h, bmp.pixelFormat() == PixelFormat::bw1 ? ResampleFilter::none : ResampleFilter::fastLinear, 1);
        if (copy.empty()) {
            progress.failTooLarge("no memory for the " + sizeText(uint64_t(w), uint64_t(h)) + " icon image");
            return;
        }
        const int bits = iconDepth(params.icoBitCounts[size_t(i)], params);
        if (bits == 1 && copy.pixelFormat() != PixelFormat::bw1)
            copy.setPixelFormat(PixelFormat::bw1);
        else if (bits != 1 && copy.pixelFormat() != PixelFormat::rgb24)
            copy.setPixelFormat(PixelFormat::rgb24);
        // Each paletted image overwrites params.colorMap, so the last one's palette remains.
        images.push_back(encodeIconImage(copy, bits, params, bits <= 8 ? &params.colorMap : nullptr));

        const bool paletted = bits <= 8;
        const uint32_t bytes = uint32_t(images.back().size());
        // 256 wraps to 0 in the byte, the value readers take as 256.
        directory.push_back(uint8_t(w));
        directory.push_back(uint8_t(h));
        // The colour count is 1 << bits in one byte, so 8-bit images store 255 here.
        directory.push_back(paletted ? uint8_t(std::min(1 << bits, 255)) : 0);
        directory.push_back(0);
        // Paletted entries leave planes and bit count at 0; true colour ones state 1 plane and
        // their depth.
        put16(directory, paletted ? 0 : 1);
        put16(directory, paletted ? 0 : uint32_t(bits));
        put32(directory, bytes);
        put32(directory, offset);
        // Tested before anything is written, so a too-large icon leaves the output untouched.
        if (uint64_t(offset) + bytes > 0xFFFFFFFFull) {   // offsets are 32-bit
            progress.failTooLarge("icon data beyond 4 GiB");
            return;
        }
        offset += bytes;
    }

    std::vector<uint8_t> head;
    put16(head, 0);
    put16(head, kIconResource);
    put16(head, uint32_t(n));
    // Everything is written at the end; the first failed write skips the rest.
    bool ok = out.write(head.data(), head.size()) && (directory.empty() || out.write(directory.data(), directory.size()));
    for (const auto& image : images)
        ok = ok && out.write(image.data(), image.size());
    if (!ok)
        progress.fail(IoError::io, "write failed");
}

bool icoDirectoryTest(InStream& in, int resourceType)
{
    const int64_t start = in.position();
    const int64_t size = in.size();
    // 23 bytes: the 6-byte header, one 16-byte entry and at least one data byte.
    if (start < 0 || size < 0 || size - start < 23)
        return false;
    bool ok = false;
    uint8_t head[6];
    if (in.readExact(head, sizeof head) && le16(head) == 0 && le16(head + 2) == resourceType && le16(head + 4) != 0) {
        const int count = le16(head + 4);
        ok = true;
        uint8_t e[kEntryBytes];
        for (int i = 0; i < count && ok; ++i) {
            if (!in.readExact(e, sizeof e)) {
                ok = false;
                break;
            }
            const IconEntry entry = entryAt(e);
            const int64_t after = 6 + int64_t(kEntryBytes) * (i + 1);
            // Each entry needs reserved 0, a non-zero size, and data starting after the header and
            // the entries read so far.
            ok = entry.reserved == 0 && entry.bytes != 0 && int64_t(entry.offset) >= after;
        }
    }
    // The position is restored whatever the outcome.
    in.seek(start);
    return ok;
}

int icoImageCount(InStream& in)
{
    const int64_t start = in.position();
    uint8_t head[6];
    // The count is taken without checking the rest of the header; a short read gives 0.
    const int count = in.readExact(head, sizeof head) ? le16(head + 4) : 0;
    in.seek(start);
    return count;
}

}  // namespace brimvale
