/*
 * Reads and writes GIF pictures. The reader walks the block sequence once, counting frames,
 * collecting comments and the control extension of the selected frame, and decodes only frame
 * params.gifImageIndex into an Image; frame counting and parameter-only reads share that same
 * walk. The writer turns one picture into a palette and an index array (indexFrame), then emits a
 * single-frame file with a global table, a control extension, LZW data and a comment extension.
 * insertGifFrame rebuilds an existing file in memory, copying its blocks, adding a looping block
 * and placing a new frame with its own local table before a chosen frame; the file variant
 * replaces the file only after that rebuild succeeds. LZW coding goes through gifLzwDecompress and
 * gifLzwCompress, which may be absent and are checked before use.
 */
#include "formats/gif.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <sys/mman.h>

#include "formats/gif_lzw.h"
#include "formats/writer_support.h"
#include "image/quantizer.h"
#include "platform/file_replace.h"

namespace brimvale {

namespace {

// Block introducers and extension labels of the GIF block sequence; readGif, blockLength and both
// writers compare against these.
constexpr uint8_t kExtension = 0x21;
constexpr uint8_t kImageDescriptor = 0x2C;
constexpr uint8_t kTrailer = 0x3B;
constexpr uint8_t kControlLabel = 0xF9;
constexpr uint8_t kCommentLabel = 0xFE;
// A frame side above this in a stream with less than kLargeFrameBytes left is a broken header.
constexpr int kLargeFrameSide = 65000;
// Example: a header 65500 pixels wide with 1500 bytes left is refused, while the same header with
// 5000 bytes left goes on to the per-byte test.
constexpr int64_t kLargeFrameBytes = 2000;
// One data byte holds at least four 2-bit codes of at most 4096 pixels each.
constexpr uint64_t kMaxPixelsPerByte = 4 * 4096;

// Little-endian 16-bit value, the byte order of every GIF size and position field.
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

// Reads `entries` RGB triples. Callers pass 2 << n with n in 0..7, so entries is 2..256 and the
// 768-byte buffer always suffices. False when the stream ends before the whole table.
bool readColourTable(InStream& in, int entries, std::vector<Rgb>& table)
{
    uint8_t raw[3 * 256];
    if (!in.readExact(raw, size_t(3 * entries)))
        return false;
    table.resize(size_t(entries));
    for (int i = 0; i < entries; ++i)
        table[size_t(i)] = Rgb{raw[3 * i + 2], raw[3 * i + 1], raw[3 * i]};
    return true;
}

/// Skips data sub-blocks up to and including the empty one; false at the end of the stream.
bool skipSubBlocks(InStream& in)
{
    // A sub-block holds at most 255 bytes, the most its length byte can state.
    uint8_t scratch[255];
    for (;;) {
        // exhausted() is checked after the read, so a missing length byte ends the walk with false
        // instead of passing for the terminator.
        const uint8_t n = in.u8();
        if (in.exhausted())
            return false;
        if (n == 0)
            return true;
        // Short data inside a sub-block also counts as a cut stream.
        if (in.read(scratch, n) < n)
            return false;
    }
}

// Smallest depth from 1 to 8 whose 2^depth entries hold `entries`: 2 gives 1, 5 gives 3, 256 gives
// 8, while 0 or 1 still give 1.
int depthOf(size_t entries)
{
    int depth = 1;
    while ((size_t(1) << depth) < entries && depth < 8)
        ++depth;
    return depth;
}

// The selected frame's graphic control values: packed holds the disposal method in bits 2 to 4 and
// the transparency flag in bit 0; delay is the raw 16-bit field.
struct Control {
    uint8_t packed = 0;
    int delay = 0;
    uint8_t transparentIndex = 0;
};

/// A frame's palette indices, zero where the data does not reach. Pages the
/// decoder never writes are never touched, so a header claiming far more
/// pixels than its data fills costs only the pixels actually decoded.
class IndexBuffer {
public:
    explicit IndexBuffer(size_t bytes) : m_size(bytes)
    {
        // The anonymous private mapping is zero-filled, and the system supplies its pages only
        // when they are first written. A size of 0 or a refused mapping leaves m_data null, which
        // ok() reports.
        void* p = bytes ? mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                        : MAP_FAILED;
        m_data = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
    }
    ~IndexBuffer()
    {
        if (m_data)
            munmap(m_data, m_size);
    }
    // Not copyable: two owners would unmap the same pages twice.
    IndexBuffer(const IndexBuffer&) = delete;
    IndexBuffer& operator=(const IndexBuffer&) = delete;

    bool ok() const { return m_data != nullptr; }
    uint8_t* data() { return m_data; }

    /// What the decoder reached: `written` pixels in the frame's row order.
    void setReached(uint64_t written, int width, int height, bool interlaced)
    {
        m_width = size_t(width);
        // Rows started, rounded up: with width 10, 25 written pixels mark 3 rows, the last one
        // partly decoded and zero beyond the data.
        const uint64_t rows = (written + uint64_t(width) - 1) / uint64_t(width);
        m_reached.assign(size_t(height), false);
        // The first `rows` entries of the order are the rows the decoder wrote first, so with
        // interlacing the reached rows come from the early passes rather than the top of the
        // picture.
        const std::vector<int> order = gifRowOrder(height, interlaced);
        for (size_t i = 0; i < order.size() && i < rows; ++i)
            m_reached[size_t(order[i])] = true;
        // One shared row of zeros, as wide as the frame, stands in for every unreached row.
        m_zeros.assign(m_width, 0);
    }
    /// Row y's indices; a row the data never reached reads as zeros without
    /// its pages being touched.
    const uint8_t* row(int y) const
    {
        // setReached must run first; before it m_reached is empty and any y is out of range.
        return m_reached[size_t(y)] ? m_data + size_t(y) * m_width : m_zeros.data();
    }
    // True when every row was at least started; applyTransparency takes false to mean that zero
    // indices exist.
    bool allReached() const { return std::find(m_reached.begin(), m_reached.end(), false) == m_reached.end(); }

private:
    uint8_t* m_data = nullptr;
    size_t m_size = 0;
    size_t m_width = 0;
    // One flag per frame row, set by setReached.
    std::vector<bool> m_reached;
    std::vector<uint8_t> m_zeros;
};

/// Fills `bmp` from the frame's indices in the format the palette asks for.
bool fillFrame(Image& bmp, const IndexBuffer& indices, int w, int h,
               const std::vector<Rgb>& palette, bool native, ProgressRecord& progress)
{
    // Only a two-entry table of exactly black then white becomes a 1-bit picture; otherwise
    // params.nativePixelFormat picks palette8 over rgb24.
    const bool blackWhite = palette.size() == 2 && palette[0] == Rgb{0, 0, 0} &&
                            palette[1] == Rgb{255, 255, 255};
    const PixelFormat format = blackWhite ? PixelFormat::bw1 : native ? PixelFormat::palette8 : PixelFormat::rgb24;
    // readGif reports a false return from allocate as lack of memory.
    if (!bmp.allocate(w, h, format))
        return false;
    // Indices outside the palette are black.
    std::array<Rgb, 256> colours{};
    // The palette has at most 256 entries here (a colour table or the 256-step grey ramp), so the
    // copy fits.
    std::copy(palette.begin(), palette.end(), colours.begin());
    // All 256 entries are written, so every stored index has a colour, even one past the file's
    // table.
    if (format == PixelFormat::palette8)
        for (int i = 0; i < 256; ++i)
            bmp.writePalette(i, colours[size_t(i)]);
    // Scaled so that the h rows span 0 to 100.
    progress.scale = 100.0 / h;
    for (int y = 0; y < h; ++y) {
        // A cancel leaves the remaining rows as allocate left them and still returns true, so
        // readGif does not report it as a memory failure.
        if (progress.cancelled())
            return true;
        const uint8_t* src = indices.row(y);
        uint8_t* dst = bmp.row(y);
        if (format == PixelFormat::bw1) {
            std::memset(dst, 0, (size_t(w) + 7) / 8);
            // Bit 7 of each byte is the leftmost pixel; only index 1 sets a bit, and with this
            // palette index 1 is white.
            for (int x = 0; x < w; ++x)
                if (src[x] == 1)
                    dst[x >> 3] |= uint8_t(0x80 >> (x & 7));
        } else if (format == PixelFormat::palette8) {
            std::memcpy(dst, src, size_t(w));
        } else {
            // The three bytes take the colour's b, g and r members in that order.
            for (int x = 0; x < w; ++x) {
                const Rgb c = colours[src[x]];
                dst[3 * x] = c.b;
                dst[3 * x + 1] = c.g;
                dst[3 * x + 2] = c.r;
            }
        }
        progress.rowDone(y);
    }
    return true;
}

// Adds an alpha channel, 0 where a pixel has the transparent index and 255 elsewhere, but only
// when at least one such pixel exists.
void applyTransparency(Image& bmp, const IndexBuffer& indices, int w, int h,
                       uint8_t transparentIndex)
{
    // Unreached rows read as index 0, so with transparent index 0 a partly decoded frame is known
    // to need a mask without scanning.
    bool any = transparentIndex == 0 && !indices.allReached();
    // The scan stops at the first row that holds the index.
    for (int y = 0; y < h && !any; ++y) {
        const uint8_t* src = indices.row(y);
        any = std::find(src, src + w, transparentIndex) != src + w;
    }
    if (!any)
        return;   // the mask would be fully opaque
    Image& alpha = bmp.alphaChannel();
    for (int y = 0; y < h; ++y) {
        const uint8_t* src = indices.row(y);
        uint8_t* dst = alpha.row(y);
        for (int x = 0; x < w; ++x)
            dst[x] = src[x] == transparentIndex ? 0 : 255;
    }
}

std::string sizeText(int w, int h)
{
    return std::to_string(w) + " x " + std::to_string(h);
}

/// The reader proper. `bmp` null: count frames only. A file that ends inside a
/// block fails a frame read wherever the cut is: the stream is read to its end
/// anyway, and a damaged animation must not pass as converted. Counting and
/// parameter reads give the frames found so far.
void readGif(InStream& in, Image* bmp, CodecParams& params, bool paramsOnly, ProgressRecord& progress)
{
    progress.report(0);
    uint8_t head[13];
    const size_t got = in.read(head, sizeof head);
    // With fewer than 3 bytes read only those are compared, so an empty stream, or one cut inside
    // the signature, is reported below as truncated rather than as a foreign format.
    if (std::memcmp(head, "GIF", std::min<size_t>(got, 3)) != 0) {
        progress.fail(IoError::invalid, "no GIF signature");
        return;
    }
    if (got < sizeof head) {
        progress.failTruncated(in.position());
        return;
    }
    // The signature and version are kept so that writeGifStream can repeat them.
    params.gifVersion.assign(reinterpret_cast<const char*>(head), 6);
    // Logical screen size and pixel aspect byte; byte 10 holds the global table flag and size,
    // byte 11 the background index.
    params.gifWinWidth = le16(head + 6);
    params.gifWinHeight = le16(head + 8);
    params.gifRatio = head[12];
    params.setDpi(kDefaultDpi);
    params.samplesPerPixel = 1;
    params.gifComments.clear();

    std::vector<Rgb> global;
    // Bit 7 flags a global table of 2 << (bits 0-2) entries: size bits 7 give 256.
    if ((head[10] & 0x80) && !readColourTable(in, 2 << (head[10] & 7), global)) {
        progress.failTruncated(in.position());
        return;
    }
    // A background index past the table leaves params.gifBackground as it was.
    if (head[11] < global.size())
        params.gifBackground = global[head[11]];
    // A header with nothing after it is a cut file; a negative remaining(), which later checks
    // treat as an unknown length, passes.
    if (in.remaining() == 0) {
        progress.failTruncated(in.position());
        return;
    }

    // gifImageCount passes -1, so no frame matches. count is the number of image descriptors seen
    // so far, so count == wanted while the blocks before frame `wanted` are read.
    const int wanted = params.gifImageIndex;
    int count = 0;
    Control control;
    bool failed = false;
    bool cut = false;   // the data ends inside a block
    for (;;) {
        const uint8_t tag = in.u8();
        if (in.exhausted() || tag == kTrailer)
            break;   // a missing trailer alone is tolerated
        // Every exit through break below leaves cut set, and that becomes a truncation report when
        // a picture was asked for.
        cut = true;  // until the block is complete
        if (tag == kExtension) {
            const uint8_t label = in.u8();
            if (in.exhausted())
                break;
            if (label == kControlLabel) {
                const uint8_t n = in.u8();
                uint8_t body[255] = {};
                if (in.exhausted() || in.read(body, n) < n)
                    break;
                // Only a control extension before the selected frame is kept. One with fewer than
                // 4 body bytes leaves the values unchanged, and of several such extensions the
                // last one wins.
                if (count == wanted && n >= 4)
                    control = Control{body[0], le16(body + 1), body[3]};
                // Any sub-blocks after the body, up to the terminator, are skipped.
                if (!skipSubBlocks(in))
                    break;
            } else if (label == kCommentLabel) {
                uint8_t text[255];
                bool ended = false;
                // Each non-empty sub-block becomes its own entry in gifComments, taken from every
                // frame's comments in file order.
                for (;;) {
                    const uint8_t n = in.u8();
                    if (in.exhausted() || in.read(text, n) < n)
                        break;
                    if (n == 0) {
                        ended = true;
                        break;
                    }
                    params.gifComments.emplace_back(reinterpret_cast<const char*>(text), n);
                }
                // A comment cut off before its terminator ends the walk as a cut.
                if (!ended)
                    break;
            } else if (!skipSubBlocks(in)) {
                break;
            }
            cut = false;
            continue;
        }
        if (tag != kImageDescriptor) {
            cut = false;
            continue;   // stray byte between blocks: skipped, as other decoders do
        }
        uint8_t desc[9];
        if (!in.readExact(desc, sizeof desc))
            break;
        std::vector<Rgb> local;
        if ((desc[8] & 0x80) && !readColourTable(in, 2 << (desc[8] & 7), local))
            break;
        // Frames other than the selected one, and every frame when counting, are passed over
        // without decoding.
        if (count != wanted || !bmp) {
            ++count;
            // The code size byte, then the data.
            in.u8();
            if (in.exhausted() || !skipSubBlocks(in))
                break;
            cut = false;
            continue;
        }
        ++count;

        progress.report(30);
        // A local table replaces the global one for this frame only.
        const std::vector<Rgb>& palette = !local.empty() ? local : global;
        const bool transparent = control.packed & 1;
        const int w = le16(desc + 4);
        const int h = le16(desc + 6);
        const bool interlaced = desc[8] & 0x40;
        // params.gifTransparentColor keeps its earlier value when the index lies past the palette.
        if (control.transparentIndex < palette.size())
            params.gifTransparentColor = palette[control.transparentIndex];
        params.gifXPos = le16(desc);
        params.gifYPos = le16(desc + 2);
        params.width = w;
        params.height = h;
        params.gifDelayTime = control.delay;
        params.gifTransparent = transparent;
        params.gifInterlaced = interlaced;
        // Disposal method from bits 2 to 4 of the control's packed byte: packed 0x09 gives
        // disposal 2 with transparency on.
        params.gifDisposal = (control.packed / 4) % 8;
        if (palette.empty()) {
            // No colour table at all: a grey ramp.
            params.colorMap.resize(256);
            for (int i = 0; i < 256; ++i)
                params.colorMap[size_t(i)] = Rgb{uint8_t(i), uint8_t(i), uint8_t(i)};
        } else {
            params.colorMap = palette;
        }
        // A 256-entry ramp or table gives 8 bits, a 4-entry table 2.
        params.bitsPerSample = depthOf(params.colorMap.size());
        // A parameter read skips the data but keeps walking, so count still reaches the number of
        // frames in the file.
        if (paramsOnly) {
            in.u8();
            if (in.exhausted() || !skipSubBlocks(in))
                break;
            cut = false;
            continue;
        }

        // A negative remaining() means the length is unknown, which turns off both data-size
        // checks below.
        const int64_t left = in.remaining();
        const uint64_t pixels = uint64_t(w) * uint64_t(h);
        if (w == 0 || h == 0) {
            progress.failInvalid("frame size " + sizeText(w, h));
            failed = true;
            break;
        }
        if (pixels > Image::pixelLimit()) {
            progress.failTooLarge(Image::pixelLimitText(w, h));
            failed = true;
            break;
        }
        // Example: 100 bytes left allow at most 101 * 16384 = 1654784 pixels, so a 2000 x 1000
        // frame is refused before any memory is mapped.
        if (((w > kLargeFrameSide || h > kLargeFrameSide) && left >= 0 && left < kLargeFrameBytes) ||
            (left >= 0 && pixels > uint64_t(left + 1) * kMaxPixelsPerByte)) {
            progress.failTooLarge(left >= 0 ? sizeText(w, h) + " frame from " + std::to_string(left) + " bytes of data"
                                            : sizeText(w, h) + " frame");
            failed = true;
            break;
        }
        // One byte per pixel, mapped lazily, so a size that passed the checks still costs only the
        // pages that decoding writes.
        IndexBuffer indices(pixels);
        if (!indices.ok()) {
            progress.failTooLarge("no memory for " + sizeText(w, h) + " pixels");
            failed = true;
            break;
        }
        if (!gifLzwDecompress) {
            progress.failUnsupported("GIF compression: no LZW decoder in this build");
            failed = true;
            break;
        }
        const int64_t dataStart = in.position();
        uint64_t written = 0;
        // `written` is the number of pixels the decoder stored, possibly fewer than w * h;
        // setReached turns it into the rows that row() may read from the mapping.
        const size_t used = gifLzwDecompress(in, h, w, indices.data(), interlaced, &written);
        indices.setReached(written, w, h, interlaced);
        if (in.exhausted())
            break;   // cut inside the frame's data
        if (used == 0) {
            // One byte read: the code size was refused; two: no data at all.
            uint8_t codeSize = 0;
            // The code size byte is read again from dataStart so the message can name it; this
            // needs a stream that can seek back, and otherwise the generic message is given.
            if (dataStart >= 0 && in.position() == dataStart + 1 && in.seek(dataStart)
                && in.readExact(&codeSize, 1))
                progress.failInvalid("LZW code size " + std::to_string(codeSize) + " in frame " + std::to_string(count - 1));
            else
                progress.fail(IoError::invalid, "frame " + std::to_string(count - 1) + " has no image data");
            failed = true;
            break;
        }
        progress.report(70);
        // The frame is drawn through params.colorMap, so a frame without any table shows the grey
        // ramp.
        if (!fillFrame(*bmp, indices, w, h, params.colorMap, params.nativePixelFormat, progress)) {
            progress.failTooLarge("no memory for " + sizeText(w, h) + " pixels");
            failed = true;
            break;
        }
        // A mask needs the control's transparency flag; the index alone is ignored.
        if (transparent)
            applyTransparency(*bmp, indices, w, h, control.transparentIndex);
        cut = false;
    }
    // The count covers every frame walked, also when the walk stopped on a failure or a cut.
    params.setImageCount(count);
    if (failed) {
        progress.report(100);
        return;
    }
    // A cut or frameless file is an error only for a picture read; counting and parameter reads
    // keep what they found.
    if (bmp && !paramsOnly) {
        if (cut)
            progress.failTruncated(in.position());
        else if (count == 0)   // a file without any frame holds no picture to give
            progress.fail(IoError::invalid, "no frame in the GIF file");
    }
    progress.report(100);
}

// ---- writing ----

/// Nearest entry by squared RGB distance.
int nearestIndex(const std::vector<Rgb>& palette, int entries, Rgb c)
{
    // Ties keep the lower index; `entries` may be below palette.size(), which limits the search to
    // the filled slots.
    int best = 0;
    int bestDistance = 1 << 30;
    for (int i = 0; i < entries; ++i) {
        const int dr = int(palette[size_t(i)].r) - c.r, dg = int(palette[size_t(i)].g) - c.g,
                  db = int(palette[size_t(i)].b) - c.b;
        const int d = dr * dr + dg * dg + db * db;
        if (d < bestDistance) {
            best = i;
            bestDistance = d;
        }
    }
    return best;
}

// One picture in GIF terms: a palette of 2^depth entries, one index per pixel in rows of the
// picture's width, and the indices that the control extension and the screen descriptor need.
struct IndexedFrame {
    int depth = 8;
    int colours = 256;             // entries from the picture, without the transparent slot
    std::vector<Rgb> palette;     // 2^depth entries
    std::vector<uint8_t> indices;  // width * height
    bool alpha = false;
    int transparentIndex = 0;
    int backgroundIndex = 0;
};

/// Depth, palette and one index per pixel, as the writer and frame inserter need them.
/// `keepColours`: a 1-bit request for a picture of more than two colours gives depth 8.
void indexFrame(const Image& source, const CodecParams& params, bool keepColours, IndexedFrame& f)
{
    const int w = source.width(), h = source.height();
    const Image* alpha = source.alphaIfAny();
    f.alpha = alpha != nullptr;
    // Requested depth from params.bitsPerSample, clamped to 1..8, so 0 becomes 1 and 12 becomes 8.
    f.depth = std::clamp(params.bitsPerSample, 1, 8);
    f.indices.assign(size_t(w) * size_t(h), 0);

    Image copy;
    const Image* pic = &source;
    const PixelFormat format = source.pixelFormat();
    bool bilevel = false;   // indices 0 black, 1 white
    std::vector<Rgb> two;
    // For a 1-bit request, rgb24 pictures of at most two colours keep those colours; the others
    // either rise to depth 8 (keepColours) or are reduced to black and white by copyAs.
    if (f.depth == 1) {
        if (format != PixelFormat::bw1 && format != PixelFormat::rgb24) {
            copyAs(source, PixelFormat::rgb24, copy);
            pic = &copy;
        }
        if (pic->pixelFormat() == PixelFormat::rgb24 && !atMostTwoColours(*pic, two)) {
            two.clear();
            if (keepColours) {
                f.depth = 8;
            } else {
                // Converted from source, not from the rgb24 copy, which this replaces.
                copyAs(source, PixelFormat::bw1, copy);
                pic = &copy;
            }
        }
        bilevel = pic->pixelFormat() == PixelFormat::bw1;
    } else if (format != PixelFormat::rgb24 && format != PixelFormat::palette8 && format != PixelFormat::grey8) {
        copyAs(source, PixelFormat::rgb24, copy);
        pic = &copy;
    }
    // A transparent slot needs a second entry beside the colours of a 1-bit frame.
    if (f.depth == 1 && f.alpha)
        f.depth = 2;
    // With alpha the last slot is kept for transparency: depth 8 leaves 255 colours, depth 2
    // leaves three.
    f.colours = (1 << f.depth) - (f.alpha ? 1 : 0);
    f.palette.assign(size_t(1) << f.depth, Rgb{});

    std::unique_ptr<Quantizer> quantizer;
    if (bilevel) {
        f.palette[0] = Rgb{0, 0, 0};
        f.palette[1] = Rgb{255, 255, 255};
    } else if (!two.empty()) {
        f.palette[0] = two[0];
        // A one-colour picture fills both slots with that colour.
        f.palette[1] = two.size() > 1 ? two[1] : two[0];
    } else {
        // The quantizer receives the picture, the number of colour slots and the palette storage;
        // indices then come from its colorIndex and mapRow.
        quantizer = std::make_unique<Quantizer>(*pic, f.colours, f.palette.data());
    }
    auto indexOf = [&](Rgb c) {
        // Without a quantizer the search covers only the filled slots: 2 for black and white, or
        // the one or two colours found.
        return quantizer ? quantizer->colorIndex(c) : nearestIndex(f.palette, bilevel ? 2 : int(two.size()), c);
    };

    // 8-bit pictures map through a table of their 256 values.
    std::array<uint8_t, 256> table{};
    // Each of the 256 values is mapped once instead of once per pixel; grey8 values stand for grey
    // colours, palette8 values for their palette entries.
    if (pic->pixelFormat() == PixelFormat::palette8 || pic->pixelFormat() == PixelFormat::grey8)
        for (int v = 0; v < 256; ++v) {
            Rgb c{uint8_t(v), uint8_t(v), uint8_t(v)};
            if (pic->pixelFormat() == PixelFormat::palette8)
                pic->readPalette(v, c);
            table[size_t(v)] = uint8_t(indexOf(c));
        }

    for (int y = 0; y < h; ++y) {
        const uint8_t* p = pic->row(y);
        uint8_t* dst = f.indices.data() + size_t(y) * size_t(w);
        switch (pic->pixelFormat()) {
        case PixelFormat::bw1:
            for (int x = 0; x < w; ++x)
                dst[x] = (p[x >> 3] >> (7 - (x & 7))) & 1;
            break;
        case PixelFormat::palette8:
        case PixelFormat::grey8:
            for (int x = 0; x < w; ++x)
                dst[x] = table[p[x]];
            break;
        default:
            if (quantizer) {
                quantizer->mapRow(p, dst, w);
                break;
            }
            // A nearest search per pixel among the one or two colours found.
            for (int x = 0; x < w; ++x)
                dst[x] = uint8_t(indexOf(Rgb{p[3 * x], p[3 * x + 1], p[3 * x + 2]}));
            break;
        }
    }
    // Any alpha below 255 counts as transparent and replaces the colour index with the reserved
    // slot, whose colour is params.gifTransparentColor.
    if (f.alpha) {
        f.transparentIndex = f.colours;
        f.palette[size_t(f.colours)] = params.gifTransparentColor;
        for (int y = 0; y < h; ++y) {
            const uint8_t* a = alpha->row(y);
            uint8_t* dst = f.indices.data() + size_t(y) * size_t(w);
            for (int x = 0; x < w; ++x)
                if (a[x] != 255)
                    dst[x] = uint8_t(f.transparentIndex);
        }
    } else {
        // Without alpha, the transparent index is the slot nearest to params.gifTransparentColor;
        // it takes effect only when params.gifTransparent is set.
        f.transparentIndex = indexOf(params.gifTransparentColor);
    }
    // The background index for the screen descriptor is the slot nearest to params.gifBackground.
    f.backgroundIndex = indexOf(params.gifBackground);
}

// Low byte first, as GIF's little-endian fields need.
void put16(std::vector<uint8_t>& v, int x)
{
    v.push_back(uint8_t(x));
    v.push_back(uint8_t(x >> 8));
}


/// Length of the extension or image block at `pos` (through its closing empty
/// sub-block); 0 when the data ends inside it.
size_t blockLength(const std::vector<uint8_t>& data, size_t pos)
{
    size_t p = pos;
    // An extension's sub-blocks follow directly after its two bytes, introducer and label.
    if (data[p] == kExtension) {
        p += 2;
    } else {
        // An image block has 10 descriptor bytes, then a local table of 3 * 2^(bits+1) bytes when
        // bit 7 is set, then the code size byte.
        if (p + 10 > data.size())
            return 0;
        const uint8_t packed = data[p + 9];
        p += 10;
        if (packed & 0x80)
            p += size_t(3) << ((packed & 7) + 1);
        p += 1;   // minimum code size
    }
    // Example: 21 F9 04, four body bytes and 00 give a length of 8. A length byte that runs past
    // the data gives 0.
    while (p < data.size()) {
        const size_t n = data[p];
        p += 1 + n;
        if (n == 0)
            return p <= data.size() ? p - pos : 0;
    }
    return 0;
}

/// Graphic control extension and image descriptor; `packed` is the
/// descriptor's last byte (local table flag, interlace, table size).
void appendControlAndDescriptor(std::vector<uint8_t>& dst, const CodecParams& params, int transparentIndex, int w,
                                int h, uint8_t packed)
{
    // Control extension of 8 bytes: introducer, label, body length 4, the body, and the empty
    // terminator. The 10-byte descriptor follows.
    dst.insert(dst.end(), {kExtension, kControlLabel, 4});
    // Disposal 2 with transparency gives 2 * 4 + 1 = 9.
    dst.push_back(uint8_t((params.gifDisposal & 7) * 4 + (params.gifTransparent ? 1 : 0)));
    put16(dst, uint32_t(params.gifDelayTime));
    dst.push_back(uint8_t(transparentIndex));
    dst.push_back(0);
    dst.push_back(kImageDescriptor);
    put16(dst, uint32_t(params.gifXPos));
    put16(dst, uint32_t(params.gifYPos));
    put16(dst, uint32_t(w));
    put16(dst, uint32_t(h));
    dst.push_back(packed);
}

/// Graphic control extension, image descriptor with its local table, and image data.
bool appendFrame(std::vector<uint8_t>& dst, const IndexedFrame& f, const CodecParams& params, int w, int h)
{
    // 0x80 flags the local table and depth - 1 gives its size, so depth 3 gives 0x82 and 8
    // entries, matching f.palette.
    appendControlAndDescriptor(dst, params, f.transparentIndex, w, h,
                               uint8_t(0x80 + (params.gifInterlaced ? 0x40 : 0) + (f.depth - 1)));
    for (const Rgb& c : f.palette)
        dst.insert(dst.end(), {c.r, c.g, c.b});
    MemoryOutStream data;
    // On failure dst already holds the control, the descriptor and the table; insertGifFrame then
    // discards its whole output.
    if (!gifLzwCompress || !gifLzwCompress(data, h, w, f.depth, f.indices.data(), params.gifInterlaced))
        return false;
    dst.insert(dst.end(), data.bytes().begin(), data.bytes().end());
    return true;
}

// NETSCAPE2.0 application extension with one 3-byte sub-block: 1, then a loop count of 0, which
// viewers take as endless looping, then the terminator.
const uint8_t kLoopBlock[19] = {0x21, 0xFF, 0x0B, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0',
                                0x03, 0x01, 0x00, 0x00, 0x00};

}  // namespace

void readGifStream(InStream& in, Image& bmp, CodecParams& params, bool paramsOnly,
                   ProgressRecord& progress)
{
    readGif(in, &bmp, params, paramsOnly, progress);
}

int gifImageCount(InStream& in)
{
    CodecParams params;
    params.gifImageIndex = -1;   // no frame is selected
    bool aborting = false;
    ProgressRecord progress;
    progress.aborting = &aborting;
    // A parameter-only walk without a picture: nothing is decoded, and a cut file still yields the
    // frames found before the cut.
    readGif(in, nullptr, params, true, progress);
    // When a failure set the abort flag the answer is 0; otherwise it is params.gifImageCount as
    // readGif left it.
    return aborting ? 0 : params.gifImageCount;
}

void writeGifStream(OutStream& out, Image& bmp, CodecParams& params, ProgressRecord& progress)
{
    progress.report(0);
    if (bmp.empty()) {
        progress.fail(IoError::invalid, "no picture to write");
        return;
    }
    // Sizes are 16-bit fields in the screen and image descriptors.
    if (bmp.width() > 0xFFFF || bmp.height() > 0xFFFF) {
        progress.failTooLarge(sizeText(bmp.width(), bmp.height()) + ", GIF allows at most 65535 pixels a side");
        return;
    }
    IndexedFrame f;
    // With keepColours false, a 1-bit request for a many-coloured picture is reduced to black and
    // white.
    indexFrame(bmp, params, false, f);
    // A picture with alpha marks the caller's params as transparent, so the control extension
    // flags the reserved slot.
    if (f.alpha)
        params.gifTransparent = true;
    progress.report(30);

    const int w = bmp.width(), h = bmp.height();
    std::vector<uint8_t> head;
    std::string version = params.gifVersion;
    // The version is cut or padded with spaces to the six signature bytes.
    version.resize(6, ' ');
    head.insert(head.end(), version.begin(), version.end());
    // The logical screen is the picture's own size; the frame sits at params.gifXPos and gifYPos
    // on it.
    put16(head, w);
    put16(head, h);
    // Global table flag, colour resolution and table size all come from the depth: depth 8 gives
    // 0x80 + 0x70 + 7 = 0xF7.
    head.push_back(uint8_t(0x80 + (f.depth - 1) * 16 + (f.depth - 1)));
    head.push_back(uint8_t(f.backgroundIndex));
    // Pixel aspect byte 0: no aspect information.
    head.push_back(0);
    for (const Rgb& c : f.palette) {
        head.push_back(c.r);
        head.push_back(c.g);
        head.push_back(c.b);
    }
    // The image descriptor has no local table, only the interlace flag, so the frame uses the
    // global table written above.
    appendControlAndDescriptor(head, params, f.transparentIndex, w, h, params.gifInterlaced ? 0x40 : 0);
    if (!out.write(head.data(), head.size())) {
        progress.fail(IoError::io, "write failed");
        return;
    }
    progress.report(70);
    if (!gifLzwCompress) {
        progress.failUnsupported("GIF compression: no LZW encoder in this build");
        return;
    }
    // The encoder writes the code size and the data sub-blocks straight to out.
    if (!gifLzwCompress(out, h, w, f.depth, f.indices.data(), params.gifInterlaced)) {
        progress.fail(IoError::io, "write failed");
        return;
    }

    // Comments go into one comment extension, each line as one sub-block of at most 255 bytes,
    // with longer lines cut. With no comments the extension is still written, empty.
    std::vector<uint8_t> tail{kExtension, kCommentLabel};
    for (const std::string& line : params.gifComments) {
        // An empty sub-block would end the extension early.
        const size_t n = std::min<size_t>(line.size(), 255);
        if (n == 0)
            continue;
        tail.push_back(uint8_t(n));
        tail.insert(tail.end(), line.begin(), line.begin() + ptrdiff_t(n));
    }
    // The 0 ends the comment's sub-blocks, and the trailer then ends the file.
    tail.push_back(0);
    tail.push_back(kTrailer);
    if (!out.write(tail.data(), tail.size()))
        progress.fail(IoError::io, "write failed");
    progress.report(100);
}

}  // namespace brimvale

namespace brimvale {

// Rebuilds `gif` with bmp as a new frame and returns the number of frames in the result, or 0 with
// `gif` unchanged. Data that does not start with the signature gives 0 without a failure report.
int insertGifFrame(std::vector<uint8_t>& gif, Image& bmp, CodecParams& params, ProgressRecord& progress)
{
    if (bmp.empty() || bmp.width() > 0xFFFF || bmp.height() > 0xFFFF) {
        progress.failTooLarge("a GIF frame is at most 65535 x 65535");
        return 0;
    }
    const int w = bmp.width(), h = bmp.height();
    // The screen grows to hold the frame at its position, and params keep the grown size.
    params.gifWinWidth = std::max(params.gifWinWidth, w + params.gifXPos);
    params.gifWinHeight = std::max(params.gifWinHeight, h + params.gifYPos);

    const std::vector<uint8_t>& old = gif;
    if (old.size() < 3 || std::memcmp(old.data(), "GIF", 3) != 0)
        return 0;   // not ours to change
    if (old.size() < 13) {
        progress.failTruncated(int64_t(old.size()));
        return 0;
    }
    // Global table length from byte 10: size bits 7 give 768 bytes.
    const size_t globalBytes = (old[10] & 0x80) ? size_t(3) << ((old[10] & 7) + 1) : 0;
    const size_t start = 13 + globalBytes;
    if (old.size() < start) {
        progress.failTruncated(int64_t(old.size()));
        return 0;
    }

    IndexedFrame frame;
    // With keepColours true, a 1-bit request for a picture of more colours rises to depth 8 rather
    // than losing colours.
    indexFrame(bmp, params, true, frame);
    if (frame.alpha)
        params.gifTransparent = true;
    progress.report(30);

    // Header with the version raised, the screen grown, the global table, and
    // the looping block in place of any earlier one.
    std::vector<uint8_t> out(old.begin(), old.begin() + ptrdiff_t(start));
    // Raised to 89a, the version that defines the control and application extensions written here.
    std::memcpy(out.data() + 3, "89a", 3);
    // The screen is the larger of the old size and the params window, clamped to 65535.
    const int screenW = std::min(std::max<int>(le16(old.data() + 6), params.gifWinWidth), 0xFFFF);
    const int screenH = std::min(std::max<int>(le16(old.data() + 8), params.gifWinHeight), 0xFFFF);
    out[6] = uint8_t(screenW);
    out[7] = uint8_t(screenW >> 8);
    out[8] = uint8_t(screenH);
    out[9] = uint8_t(screenH >> 8);
    // The looping block goes right after the global table. An existing one in that place is
    // skipped so it is not doubled; one found elsewhere is copied unchanged.
    out.insert(out.end(), std::begin(kLoopBlock), std::end(kLoopBlock));
    size_t pos = start;
    if (old.size() >= pos + 19 && old[pos] == kExtension && old[pos + 1] == 0xFF && old[pos + 2] == 0x0B &&
        std::memcmp(old.data() + pos + 3, "NETSCAPE2.0", 11) == 0)
        pos += 19;

    // Copy the blocks, counting frames; the new frame goes in before frame
    // gifImageIndex (its control extension included), or last.
    const int wanted = std::max(params.gifImageIndex, 0);
    int count = 0;
    bool inserted = false;
    // Marks the insertion and counts the new frame before appending it.
    auto insert = [&] {
        inserted = true;
        ++count;
        return appendFrame(out, frame, params, w, h);
    };
    for (;;) {
        // The end of the data reads as a trailer, so a file without one still gets the frame and a
        // trailer.
        const uint8_t tag = pos < old.size() ? old[pos] : kTrailer;
        const bool block = tag == kExtension || tag == kImageDescriptor;
        const size_t n = block && pos + 1 < old.size() ? blockLength(old, pos) : 0;
        // n is 0 for the trailer, for any other byte, and for a block cut short; everything from
        // there on is dropped.
        if (n == 0) {
            // The trailer, anything unknown, or the end of the data.
            if (!inserted && !insert()) {
                progress.failUnsupported("GIF compression: no LZW encoder in this build");
                return 0;
            }
            out.push_back(kTrailer);
            break;
        }
        // A control extension also opens a frame, so the new frame never lands between a control
        // and its image. Example: with wanted 1 and frames A and B each led by a control, it goes
        // right before B's control, and the result counts 3.
        const bool startsFrame = tag == kImageDescriptor || old[pos + 1] == kControlLabel;
        if (startsFrame && !inserted && count == wanted && !insert()) {
            progress.failUnsupported("GIF compression: no LZW encoder in this build");
            return 0;
        }
        // Comments, application and other extensions are copied as they are.
        out.insert(out.end(), old.begin() + ptrdiff_t(pos), old.begin() + ptrdiff_t(pos + n));
        if (tag == kImageDescriptor)
            ++count;
        pos += n;
    }
    progress.report(70);
    // A cancel returns 0 and leaves `gif` as it was.
    if (progress.cancelled())
        return 0;
    gif = std::move(out);
    progress.report(100);
    return count;
}

// The buffer form applied to a whole file; 0 when the file cannot be read, when the rebuild fails
// or is cancelled, or when the replacement fails.
int insertGifFrame(const std::string& fileName, Image& bmp, CodecParams& params, ProgressRecord& progress)
{
    std::vector<uint8_t> gif;
    {
        // One read of the whole file: an animation is rewritten once per frame.
        std::ifstream file(fileName, std::ios::binary | std::ios::ate);
        if (!file) {
            progress.fail(IoError::io, "cannot open \"" + fileName + "\"");
            return 0;
        }
        // Opened at its end, so tellg gives the file size; an empty file gives an empty buffer,
        // which the buffer form refuses.
        gif.resize(size_t(file.tellg()));
        file.seekg(0);
        if (!file.read(reinterpret_cast<char*>(gif.data()), std::streamsize(gif.size()))) {
            progress.fail(IoError::io, "cannot read \"" + fileName + "\"");
            return 0;
        }
    }
    const int count = insertGifFrame(gif, bmp, params, progress);
    if (count == 0 || progress.cancelled())
        return 0;
    // The file is replaced only once the new content is complete.
    if (!platform::replaceFile(fileName, gif)) {
        progress.fail(IoError::io, "cannot replace \"" + fileName + "\"");
        return 0;
    }
    return count;
}

}  // namespace brimvale
