// Photoshop document writer: the merged image, every layer with its alpha and
// user mask, and the flattening of a layered picture into the merged image.
#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "formats/byte_order.h"
#include "formats/psd/psd.h"
#include "formats/psd/psd_internal.h"
#include "formats/writer_support.h"
#include "image/image_ops.h"

namespace brimvale {

namespace {

using namespace psd;

// Big-endian writes that remember a failure.
class BeOut {
public:
    // Wraps an OutStream for big-endian output and remembers the first failed write. From then on
    // every call writes nothing, so a caller can emit a whole section and check ok() once.
    explicit BeOut(OutStream& out) : m_out(out) {}
    void bytes(const void* p, size_t n)
    {
        // Zero-length writes never reach the stream. Once m_ok is false, no further bytes are
        // written.
        if (m_ok && n > 0 && !m_out.write(p, n))
            m_ok = false;
    }
    void u8(uint8_t v) { bytes(&v, 1); }
    void u16(uint16_t v)
    {
        // Most significant byte first: 0x1234 goes out as 12 34.
        const uint8_t b[2] = {uint8_t(v >> 8), uint8_t(v)};
        bytes(b, 2);
    }
    void u32(uint32_t v)
    {
        const uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
        bytes(b, 4);
    }
    bool ok() const { return m_ok; }

private:
    OutStream& m_out;
    bool m_ok = true;
};

// Builds big-endian values in memory for the resource block, which must be complete before its
// length can be written. Bits above 16 are dropped by the uint8_t casts.
void put16be(std::vector<uint8_t>& v, uint32_t x)
{
    v.push_back(uint8_t(x >> 8));
    v.push_back(uint8_t(x));
}
void put32be(std::vector<uint8_t>& v, uint32_t x)
{
    // Splits the value into halves: 0x012C0000 becomes 01 2C 00 00.
    put16be(v, x >> 16);
    put16be(v, x & 0xFFFF);
}

// Where one file channel comes from in a picture row.
struct ChannelSource {
    // How a sample is read from the picture row and turned into file bytes for one channel.
    enum Kind : uint8_t {
        invertedBits,   // PixelFormat::bw1 row, inverted (the file's 1 is black)
        byte,           // one byte per sample
        wordLE,         // a little-endian word, written big-endian
        byteTo16,       // an 8-bit sample written as 16 bits (value * 257)
    };
    Kind kind = byte;
    bool fromAlpha = false;   // the picture's alpha channel, not its pixels
    // Byte offset of the sample inside one pixel; with stride 1 and offset 0 the source is a
    // one-byte-per-pixel plane.
    int offset = 0;
    int stride = 1;
};

// Colour channel `c` of a picture of format `f`.
ChannelSource colourSource(PixelFormat f, int c)
{
    // The default source of one byte at offset 0, stride 1 is what palette8, grey8 and any other
    // unlisted format get.
    ChannelSource s;
    switch (f) {
    case PixelFormat::bw1: s.kind = ChannelSource::invertedBits; break;
    case PixelFormat::grey16: s.kind = ChannelSource::wordLE; s.stride = 2; break;
    // File channel 0 is red, which the picture keeps at byte 2. For example, c = 2 (blue) reads
    // byte 0 of each 3-byte pixel.
    case PixelFormat::rgb24: s.offset = 2 - c; s.stride = 3; break;   // blue first in the picture
    case PixelFormat::cmyk: s.offset = c; s.stride = 4; break;
    // Unlike rgb24, the words keep file order, so channel c sits at byte 2c of the 6-byte pixel.
    case PixelFormat::rgb48: s.kind = ChannelSource::wordLE; s.offset = 2 * c; s.stride = 6; break;
    case PixelFormat::lab: s.offset = c; s.stride = 3; break;
    // Colour channels are reversed as in rgb24. Channel 3, when asked for, reads the fourth byte.
    case PixelFormat::rgba32: s.offset = c == 3 ? 3 : 2 - c; s.stride = 4; break;
    default: break;   // PixelFormat::palette8, PixelFormat::grey8: one byte
    }
    return s;
}

// An 8-bit plane (alpha channel or mask) in a document of `depth`.
ChannelSource planeSource(int depth, bool fromAlpha)
{
    ChannelSource s;
    // In 16-bit documents an 8-bit plane is widened by repeating each byte, so 0x80 becomes 0x8080
    // (128 × 257) and 0xFF becomes 0xFFFF.
    s.kind = depth == 16 ? ChannelSource::byteTo16 : ChannelSource::byte;
    s.fromAlpha = fromAlpha;
    return s;
}

// One file row of a channel.
void extractRow(const ChannelSource& s, const uint8_t* src, int width, uint8_t* out)
{
    // Writes exactly rowBytesFor(width, depth) bytes into `out`: width/8 rounded up for bits,
    // width for bytes, and 2 × width for the word kinds.
    const size_t n = size_t(width);
    switch (s.kind) {
    case ChannelSource::invertedBits: {
        const size_t bytes = (n + 7) / 8;
        for (size_t i = 0; i < bytes; ++i)
            out[i] = uint8_t(~src[i]);
        // Example: width 10 gives 2 bytes, and 10 % 8 = 2, so the last byte is ANDed with 0xC0.
        // Only its top two bits survive the inversion.
        if (n % 8)   // padding bits stay clear
            out[bytes - 1] &= uint8_t(0xFF << (8 - n % 8));
        break;
    }
    case ChannelSource::byte: {
        const uint8_t* p = src + s.offset;
        for (size_t x = 0; x < n; ++x, p += s.stride)
            out[x] = *p;
        break;
    }
    // Swaps each little-endian picture word into the big-endian order the file uses.
    case ChannelSource::wordLE: {
        const uint8_t* p = src + s.offset;
        for (size_t x = 0; x < n; ++x, p += s.stride) {
            out[2 * x] = p[1];
            out[2 * x + 1] = p[0];
        }
        break;
    }
    // Ignores offset and stride and reads src[x] directly, so the source must be a
    // one-byte-per-pixel plane.
    case ChannelSource::byteTo16:
        for (size_t x = 0; x < n; ++x)
            out[2 * x] = out[2 * x + 1] = src[x];
        break;
    }
}

// The channels of one picture, PackBits-coded row by row. The coding runs
// twice (once for the byte counts, once for the data) so that no more than a
// row is ever held.
class ChannelCoder {
public:
    // Keeps a reference to `bmp`, so the image must outlive the coder. m_depth picks the file
    // bytes per sample for every kind except invertedBits.
    ChannelCoder(const Image& bmp, int depth) : m_bmp(bmp), m_depth(depth) {}

    /// Byte counts of every row of `s`; false when a row needs more than 65535.
    bool count(const ChannelSource& s, std::vector<uint16_t>& counts)
    {
        // The file stores each row's packed length as a 16-bit count, which is why a longer row
        // makes the whole document unwritable.
        counts.resize(size_t(m_bmp.height()));
        for (int y = 0; y < m_bmp.height(); ++y) {
            const size_t n = packRow(s, y);
            if (n > 0xFFFF)
                return false;
            counts[size_t(y)] = uint16_t(n);
        }
        return true;
    }

    // Repacks every row, which must produce the same bytes count() measured, because those counts
    // are already in the file. The loop stops early once the stream has failed. rowDone receives
    // the row index just written.
    void write(const ChannelSource& s, BeOut& out, const std::function<void(int)>& rowDone = {})
    {
        for (int y = 0; y < m_bmp.height() && out.ok(); ++y) {
            packRow(s, y);
            out.bytes(m_packed.data(), m_packed.size());
            if (rowDone)
                rowDone(y);
        }
    }

private:
    size_t packRow(const ChannelSource& s, int y)
    {
        // Dereferences the alpha image unconditionally. Callers only ask for fromAlpha when
        // hasAlpha() held for this picture.
        const Image& from = s.fromAlpha ? *m_bmp.alphaIfAny() : m_bmp;
        // 1-bit rows are sized at depth 1 whatever m_depth says. Width 10 packs from 2 bytes at 1
        // bit, 10 at 8 bits, or 20 at 16 bits.
        const size_t rowBytes = rowBytesFor(m_bmp.width(), s.kind == ChannelSource::invertedBits ? 1 : m_depth);
        m_row.resize(rowBytes);
        extractRow(s, from.row(y), m_bmp.width(), m_row.data());
        m_packed.clear();
        packBits(m_row.data(), rowBytes, m_packed);
        return m_packed.size();
    }

    const Image& m_bmp;
    int m_depth;
    std::vector<uint8_t> m_row;
    std::vector<uint8_t> m_packed;
};

// Layer pixels are kept in this format for a document written from `f`.
PixelFormat layerFormatFor(PixelFormat f)
{
    // Layers of an rgba32 document have their pixels kept as rgb24. Every other format is used for
    // layers unchanged.
    return f == PixelFormat::rgba32 ? PixelFormat::rgb24 : f;
}

// Maps every colour of a picture to the nearest entry of `palette`, remembering
// answers by 15-bit colour.
void mapToPalette(Image& bmp, const std::vector<Rgb>& palette)
{
    // Works on an rgb24 copy so any source format can be mapped. If the conversion or the palette8
    // allocation fails it returns early, and preparePixels catches this through its format check.
    Image rgb;
    copyAs(bmp, PixelFormat::rgb24, rgb);
    if (rgb.pixelFormat() != PixelFormat::rgb24 || !bmp.allocate(rgb.width(), rgb.height(), PixelFormat::palette8))
        return;
    for (size_t i = 0; i < palette.size(); ++i)
        bmp.writePalette(int(i), palette[i]);
    // Transparency survives the remapping; only the colour bytes become indices.
    if (const Image* a = rgb.alphaIfAny())
        bmp.alphaChannel().assign(*a);
    // One entry per 15-bit colour, with -1 meaning not yet searched. For r = 200, g = 100, b = 50
    // the key is (25 << 10) | (12 << 5) | 6 = 25990. All colours sharing a key get the answer
    // found for the first of them.
    std::vector<int16_t> cache(1 << 15, -1);
    for (int y = 0; y < rgb.height(); ++y) {
        const uint8_t* src = rgb.row(y);
        const std::vector<uint8_t> line(src, src + 3 * size_t(rgb.width()));
        uint8_t* d = bmp.row(y);
        for (int x = 0; x < rgb.width(); ++x) {
            // Picture pixels are stored blue, green, red.
            const int b = line[3 * size_t(x)], g = line[3 * size_t(x) + 1], r = line[3 * size_t(x) + 2];
            const int key = ((r >> 3) << 10) | ((g >> 3) << 5) | (b >> 3);
            if (cache[size_t(key)] < 0) {
                // A full search by squared RGB distance. The strict `<` keeps the lower index on
                // ties.
                int best = 0, bestDistance = INT_MAX;
                for (size_t i = 0; i < palette.size(); ++i) {
                    const int dr = palette[i].r - r, dg = palette[i].g - g, db = palette[i].b - b;
                    const int distance = dr * dr + dg * dg + db * db;
                    if (distance < bestDistance) {
                        bestDistance = distance;
                        best = int(i);
                    }
                }
                // The index fits int16_t because the palette has at most 256 entries here.
                cache[size_t(key)] = int16_t(best);
            }
            d[x] = uint8_t(cache[size_t(key)]);
        }
    }
}

// A layer ready to be written: pixels in the document's format at display size.
struct PreparedLayer {
    // The layer this entry was made from, used for its name, opacity and visibility in the record.
    const Layer* layer = nullptr;
    Image ownPixels;
    // Points either at the layer's own bitmap or at ownPixels, depending on whether conversion was
    // needed. `mask` works the same way with ownMask.
    const Image* pixels = nullptr;
    Image ownMask;
    const Image* mask = nullptr;
    // Positions relative to the composite's corner. They are kept in 64 bits until prepareLayers
    // has checked that they fit int32.
    int64_t top = 0, left = 0;
    int64_t maskTop = 0, maskLeft = 0;
    // Channel ids in file order: alpha (-1) first if any, then the colour channels, then the user
    // mask (-2). counts and lengths are parallel to it.
    std::vector<int> ids;
    std::vector<std::vector<uint16_t>> counts;
    std::vector<uint64_t> lengths;
};

// Everything that can fail for size reasons is worked out before the first byte is written: layer
// conversion and every PackBits row count. Only then are header, colour mode data, resources,
// layer section and merged image written, in that order.
class DocumentWriter {
public:
    DocumentWriter(OutStream& out, CodecParams& params, ProgressRecord& progress, const Image& composite)
        : m_out(out), m_params(params), m_progress(progress), m_composite(composite)
    {
    }

    bool write(const std::vector<const Layer*>& layers, int originX, int originY)
    {
        if (m_composite.empty())
            return fail(IoError::invalid, "no picture to write");
        if (!writeModeFor(m_composite.pixelFormat(), m_mode))
            return fail(IoError::unsupported, "unsupported PSD output of floating-point pixels");
        if (m_composite.width() > kMaxSide || m_composite.height() > kMaxSide)
            return tooLarge(std::to_string(m_composite.width()) + " x " + std::to_string(m_composite.height())
                            + ", PSD allows at most " + std::to_string(kMaxSide) + " pixels a side");
        // Both steps run before writeHeader, so a too-large layer or a row over 65535 bytes leaves
        // the stream with no partial document.
        if (!prepareLayers(layers, originX, originY) || !countComposite())
            return false;

        writeHeader();
        writeColourModeData();
        writeResources();
        if (!writeLayerSection())
            return false;
        writeMergedImage();
        if (!m_out.ok())
            return fail(IoError::io, "write failed");
        // A cancelled write returns false without calling fail(), so reported() stays false and
        // writePsd adds no message of its own.
        return !m_progress.cancelled();
    }

    /// Whether a failure already gave its reason.
    bool reported() const { return m_reported; }

private:
    // Records the error on the progress record and marks it reported, so writePsd does not
    // overwrite the reason.
    bool fail(IoError error, const std::string& why)
    {
        m_progress.fail(error, why);
        m_reported = true;
        return false;
    }
    bool tooLarge(const std::string& what) { return fail(IoError::tooLarge, "too large: " + what); }
    static constexpr char kLongRow[] = "a PSD row that packs to more than 65535 bytes";

    // ---- preparation ----

    bool prepareLayers(const std::vector<const Layer*>& layers, int originX, int originY)
    {
        const PixelFormat format = layerFormatFor(m_composite.pixelFormat());
        for (size_t i = 0; i < layers.size(); ++i) {
            const Layer* l = layers[i];
            // Mask layers are never written on their own. One is used only as the user mask of the
            // non-mask layer just before it, and a layer with an empty bitmap drops its following
            // mask too.
            if (!l || l->mask)
                continue;
            const Layer* maskLayer = i + 1 < layers.size() && layers[i + 1] && layers[i + 1]->mask ? layers[i + 1] : nullptr;
            if (l->bitmap.empty())
                continue;
            // Held by unique_ptr so the object never moves: `pixels` and `mask` may point into its
            // own members.
            auto p = std::make_unique<PreparedLayer>();
            p->layer = l;
            // preparePixels fails only when resampling or conversion does not give the wanted size
            // and format, which is reported as lack of memory.
            if (!preparePixels(*l, format, *p))
                return tooLarge("no memory for layer " + std::to_string(i));
            p->left = int64_t(l->posX) - originX;
            p->top = int64_t(l->posY) - originY;
            // In 1-bit documents a layer gets no alpha channel and no user mask, even when they
            // exist.
            const bool bits = m_mode.depth == 1;   // no alpha or masks beside 1-bit pixels
            if (p->pixels->hasAlpha() && !bits)
                p->ids.push_back(kAlphaId);
            for (int c = 0; c < channelsOf(format); ++c)
                p->ids.push_back(c);
            if (maskLayer && !maskLayer->bitmap.empty() && !bits) {
                if (!prepareMask(*maskLayer, *p))
                    return tooLarge("no memory for the mask of layer " + std::to_string(i));
                p->maskLeft = int64_t(maskLayer->posX) - originX;
                p->maskTop = int64_t(maskLayer->posY) - originY;
                p->ids.push_back(kUserMaskId);
            }
            // This guarantees that the int32 casts of the layer bounds in writeRecord hold. For
            // example, posX = 2000000000 with originX = -2000000000 gives left = 4e9 and fails
            // here.
            if (p->left < INT_MIN || p->top < INT_MIN || p->left + p->pixels->width() > INT_MAX ||
                p->top + p->pixels->height() > INT_MAX)
                return fail(IoError::invalid, "invalid position of layer " + std::to_string(i));
            for (int id : p->ids) {
                std::vector<uint16_t> counts;
                const Image& bmp = id == kUserMaskId ? *p->mask : *p->pixels;
                ChannelCoder coder(bmp, m_mode.depth);
                if (!coder.count(sourceFor(id, format), counts))
                    return tooLarge(kLongRow);
                // A channel's file length is the 2-byte compression code, 2 bytes per row count
                // and the packed data. For example, 100 rows packing to 3000 bytes in total give 2
                // + 200 + 3000 = 3202.
                uint64_t length = 2 + 2 * uint64_t(counts.size());
                for (uint16_t c : counts)
                    length += c;
                p->counts.push_back(std::move(counts));
                p->lengths.push_back(length);
            }
            m_layers.push_back(std::move(p));
        }
        return true;
    }

    ChannelSource sourceFor(int id, PixelFormat format) const
    {
        if (id == kAlphaId)
            return planeSource(m_mode.depth, true);
        if (id == kUserMaskId)
            return planeSource(m_mode.depth, false);
        return colourSource(format, id);
    }

    // The layer's bitmap is used directly when it already has its display size and the layer
    // format, and for palette8 the composite's exact palette. Otherwise a resampled or copied
    // version is converted into ownPixels.
    bool preparePixels(const Layer& l, PixelFormat format, PreparedLayer& p)
    {
        const int w = l.effectiveWidth(), h = l.effectiveHeight();
        const Image& own = l.bitmap;
        if (own.width() == w && own.height() == h && own.pixelFormat() == format &&
            (format != PixelFormat::palette8 || samePalette(own))) {
            p.pixels = &own;
            return true;
        }
        if (own.width() != w || own.height() != h) {
            // ResampleFilter::none. A failed resample is detected by the size check below rather
            // than by a return value.
            resampleInto(own, p.ownPixels, w, h, ResampleFilter::none, 1);
            if (p.ownPixels.width() != w || p.ownPixels.height() != h)
                return false;
        } else {
            p.ownPixels.assign(own);
        }
        // The document has a single colour table, the composite's, so layer colours are remapped
        // to its nearest entries instead of keeping their own indices.
        if (format == PixelFormat::palette8) {
            std::vector<Rgb> palette(256);
            for (int i = 0; i < 256; ++i)
                m_composite.readPalette(i, palette[size_t(i)]);
            mapToPalette(p.ownPixels, palette);
        } else {
            p.ownPixels.setPixelFormat(format);
        }
        // Covers a failed setPixelFormat conversion as well as an early return from mapToPalette.
        if (p.ownPixels.pixelFormat() != format)
            return false;
        p.pixels = &p.ownPixels;
        return true;
    }

    // Palettes must match in all 256 entries, unused ones included, before a layer's indices can
    // be written as they are.
    bool samePalette(const Image& bmp) const
    {
        for (int i = 0; i < 256; ++i) {
            Rgb a{}, b{};
            bmp.readPalette(i, a);
            m_composite.readPalette(i, b);
            if (!(a == b))
                return false;
        }
        return true;
    }

    // A mask is written as grey8 at its layer's display size. The bitmap is reused only when it
    // already is exactly that.
    bool prepareMask(const Layer& m, PreparedLayer& p)
    {
        const int w = m.effectiveWidth(), h = m.effectiveHeight();
        if (m.bitmap.width() == w && m.bitmap.height() == h && m.bitmap.pixelFormat() == PixelFormat::grey8) {
            p.mask = &m.bitmap;
            return true;
        }
        Image grey;
        copyAs(m.bitmap, PixelFormat::grey8, grey);
        if (grey.width() != w || grey.height() != h)
            resampleInto(grey, p.ownMask, w, h, ResampleFilter::none, 1);
        else
            p.ownMask.moveFrom(grey);
        p.ownMask.setPixelFormat(PixelFormat::grey8);
        // A single check catches both a failed grey conversion and a failed resample.
        if (p.ownMask.pixelFormat() != PixelFormat::grey8 || p.ownMask.width() != w || p.ownMask.height() != h)
            return false;
        p.mask = &p.ownMask;
        return true;
    }

    // The merged image stores every channel's row counts before any data, so the counts of all
    // channels are concatenated in channel order: channels × height entries.
    bool countComposite()
    {
        ChannelCoder coder(m_composite, m_mode.depth);
        for (int c = 0; c < m_mode.channels; ++c) {
            std::vector<uint16_t> counts;
            if (!coder.count(colourSource(m_composite.pixelFormat(), c), counts))
                return tooLarge(kLongRow);
            m_compositeCounts.insert(m_compositeCounts.end(), counts.begin(), counts.end());
        }
        return true;
    }

    // ---- sections ----

    void writeHeader()
    {
        // 4 + 2 + 6 + 2 + 4 + 4 + 2 + 2 = 26 bytes, matching kHeaderSize. Note that height comes
        // before width.
        m_out.bytes("8BPS", 4);
        m_out.u16(1);
        const uint8_t reserved[6] = {};
        m_out.bytes(reserved, sizeof reserved);
        m_out.u16(m_mode.channels);
        m_out.u32(uint32_t(m_composite.height()));
        m_out.u32(uint32_t(m_composite.width()));
        m_out.u16(m_mode.depth);
        m_out.u16(m_mode.mode);
    }

    void writeColourModeData()
    {
        // Every format except palette8 writes a zero-length colour mode section.
        if (m_composite.pixelFormat() != PixelFormat::palette8) {
            m_out.u32(0);
            return;
        }
        // The table is planar: 256 reds, then 256 greens, then 256 blues.
        uint8_t table[768];
        for (int i = 0; i < 256; ++i) {
            Rgb c{};
            m_composite.readPalette(i, c);
            table[i] = c.r;
            table[256 + i] = c.g;
            table[512 + i] = c.b;
        }
        m_out.u32(768);
        m_out.bytes(table, sizeof table);
    }

    // Each resource starts at an even offset: the previous resource's odd-sized data is padded
    // here, before the next signature, not after itself.
    static void addResource(std::vector<uint8_t>& v, uint16_t id, const uint8_t* data, size_t size)
    {
        if (v.size() & 1)
            v.push_back(0);
        v.insert(v.end(), {'8', 'B', 'I', 'M'});
        put16be(v, id);
        // The name is a Pascal string of length 0 plus its pad byte, hence two zero bytes.
        put16be(v, 0);   // empty name, padded to two bytes
        put32be(v, uint32_t(size));
        v.insert(v.end(), data, data + size);
    }

    void writeResources()
    {
        std::vector<uint8_t> v;
        std::vector<uint8_t> res;
        // Resolution is 16.16 fixed point: 300 dpi becomes 300 << 16 = 0x012C0000. Negative values
        // clamp to 0 and values above 65535 to 65535.
        const auto fixed = [](int dpi) { return uint32_t(std::clamp(dpi, 0, 0xFFFF)) << 16; };
        put32be(res, fixed(m_params.dpiX));
        put16be(res, 1);   // pixels per inch
        put16be(res, 1);   // width shown in inches
        put32be(res, fixed(m_params.dpiY));
        put16be(res, 1);
        put16be(res, 1);
        addResource(v, kResResolution, res.data(), res.size());
        // Declares index 255 as the transparent entry only when no pixel of the composite draws
        // with it.
        if (m_composite.pixelFormat() == PixelFormat::palette8 && !usesLastIndex()) {
            const uint8_t index[2] = {0, 255};
            addResource(v, kResTransparencyIndex, index, 2);
        }
        if (!m_params.iptcData.empty())
            addResource(v, kResIptc, m_params.iptcData.data(), m_params.iptcData.size());
        if (!m_params.inputIcc.empty())
            addResource(v, kResIcc, m_params.inputIcc.data(), m_params.inputIcc.size());
        if (!m_params.xmpText.empty())
            addResource(v, kResXmp, reinterpret_cast<const uint8_t*>(m_params.xmpText.data()), m_params.xmpText.size());
        // The whole block's length is kept even, including a final odd-sized resource.
        if (v.size() & 1)
            v.push_back(0);
        m_out.u32(uint32_t(v.size()));
        m_out.bytes(v.data(), v.size());
    }

    // Index 255 marks transparency; a picture drawing with it must not claim so.
    bool usesLastIndex() const
    {
        // The composite is palette8 here, so each row holds width bytes, one index per pixel.
        for (int y = 0; y < m_composite.height(); ++y) {
            const uint8_t* p = m_composite.row(y);
            if (std::memchr(p, 255, size_t(m_composite.width())))
                return true;
        }
        return false;
    }

    // The record's extra data: a 4-byte mask length, 20 mask bytes when there is a mask, a 4-byte
    // blending-ranges length and the Pascal name, rounded up to a multiple of 4. Name "ab" without
    // a mask gives 4 + 4 + 3 = 11, rounded to 12.
    static size_t extraLength(const PreparedLayer& p)
    {
        const size_t name = 1 + std::min<size_t>(p.layer->name.size(), 255);
        const size_t before = 4 + (p.mask ? 20 : 0) + 4 + name;
        return (before + 3) / 4 * 4;
    }

    bool writeLayerSection()
    {
        // Without layers the section is written as a zero length and nothing else.
        if (m_layers.empty()) {
            m_out.u32(0);
            return true;
        }
        // Starts with the 2-byte layer count. Each record adds 16 bytes of bounds, a 2-byte
        // channel count, 6 bytes per channel, 12 bytes of blend signature, key, opacity, clipping,
        // flags and filler, the 4-byte extra length and the extra data, plus every channel's data
        // length.
        uint64_t info = 2;
        for (const auto& p : m_layers) {
            info += 16 + 2 + 6 * p->ids.size() + 12 + 4 + extraLength(*p);
            for (uint64_t n : p->lengths)
                info += n;
        }
        // The layer info is padded to an even length with one zero byte, written after the channel
        // data.
        const bool pad = info & 1;
        info += pad;
        // The section length covers the layer info length field, the info itself and the 4-byte
        // global mask length.
        const uint64_t section = 4 + info + 4;
        if (section > UINT32_MAX)
            return tooLarge("PSD layer section past 4 GiB");
        m_out.u32(uint32_t(section));
        m_out.u32(uint32_t(info));
        m_out.u16(uint16_t(m_layers.size()));
        // All records come first and then all channel data in the same layer order, which is how
        // records and data are paired.
        for (const auto& p : m_layers)
            writeRecord(*p);
        for (size_t i = 0; i < m_layers.size() && m_out.ok(); ++i) {
            if (m_progress.cancelled())
                return false;
            writeLayerChannels(*m_layers[i]);
            m_progress.report(int((i + 1) * 100 / m_layers.size()));
        }
        if (pad)
            m_out.u8(0);
        m_out.u32(0);   // no global layer mask
        return true;
    }

    void writeRecord(const PreparedLayer& p)
    {
        const Layer& l = *p.layer;
        // Bounds go top, left, bottom, right; the int32 casts were made safe by the check in
        // prepareLayers.
        m_out.u32(uint32_t(int32_t(p.top)));
        m_out.u32(uint32_t(int32_t(p.left)));
        m_out.u32(uint32_t(int32_t(p.top + p.pixels->height())));
        m_out.u32(uint32_t(int32_t(p.left + p.pixels->width())));
        m_out.u16(uint16_t(p.ids.size()));
        for (size_t i = 0; i < p.ids.size(); ++i) {
            // Negative ids go out as two's complement: -1 becomes 0xFFFF and -2 becomes 0xFFFE.
            m_out.u16(uint16_t(int16_t(p.ids[i])));
            m_out.u32(uint32_t(p.lengths[i]));
        }
        m_out.bytes("8BIMnorm", 8);
        // The layer's transparency byte is stored as the record's opacity.
        m_out.u8(l.transparency);
        m_out.u8(0);                     // clipping: base
        m_out.u8(l.visible ? 0 : 2);     // flags: bit 1 hides the layer
        m_out.u8(0);
        const size_t extra = extraLength(p);
        m_out.u32(uint32_t(extra));
        size_t written = 0;
        // The 20 mask bytes are 16 of bounds, default colour, flags and 2 padding. The 24 counted
        // includes the 4-byte length field.
        if (p.mask) {
            m_out.u32(20);
            m_out.u32(uint32_t(int32_t(p.maskTop)));
            m_out.u32(uint32_t(int32_t(p.maskLeft)));
            m_out.u32(uint32_t(int32_t(p.maskTop + p.mask->height())));
            m_out.u32(uint32_t(int32_t(p.maskLeft + p.mask->width())));
            const uint8_t rest[4] = {0, 0, 0, 0};   // default colour, flags, padding
            m_out.bytes(rest, 4);
            written += 24;
        } else {
            m_out.u32(0);
            written += 4;
        }
        m_out.u32(0);   // no blending ranges
        written += 4;
        const size_t nameLength = std::min<size_t>(l.name.size(), 255);
        m_out.u8(uint8_t(nameLength));
        m_out.bytes(l.name.data(), nameLength);
        written += 1 + nameLength;
        // Fills the gap up to the multiple of four chosen by extraLength, so the bytes written
        // equal the declared extra length.
        for (; written < extra; ++written)
            m_out.u8(1);
    }

    // Each channel gets compression code 1 (PackBits), its row counts from prepareLayers, then the
    // rows packed again with the same source and depth, so data and counts agree.
    void writeLayerChannels(const PreparedLayer& p)
    {
        const PixelFormat format = layerFormatFor(m_composite.pixelFormat());
        for (size_t i = 0; i < p.ids.size(); ++i) {
            const int id = p.ids[i];
            const Image& bmp = id == kUserMaskId ? *p.mask : *p.pixels;
            m_out.u16(1);
            for (uint16_t c : p.counts[i])
                m_out.u16(c);
            ChannelCoder coder(bmp, m_mode.depth);
            coder.write(sourceFor(id, format), m_out);
        }
    }

    // Uses one compression code for the whole merged image, followed by all row counts and then
    // each channel's rows.
    void writeMergedImage()
    {
        m_out.u16(1);
        for (uint16_t c : m_compositeCounts)
            m_out.u16(c);
        const int height = m_composite.height();
        // rowDone receives a row number running across all channels. With 3 channels of 100 rows,
        // scale is 1/3 and the row at c = 1, y = 50 (number 150) reports 50%.
        m_progress.scale = 100.0 / (double(m_mode.channels) * height);
        ChannelCoder coder(m_composite, m_mode.depth);
        for (int c = 0; c < m_mode.channels && m_out.ok() && !m_progress.cancelled(); ++c)
            coder.write(colourSource(m_composite.pixelFormat(), c), m_out,
                        [&](int y) { m_progress.rowDone(c * height + y); });
    }

    BeOut m_out;
    CodecParams& m_params;
    ProgressRecord& m_progress;
    const Image& m_composite;
    WriteMode m_mode;
    std::vector<std::unique_ptr<PreparedLayer>> m_layers;
    std::vector<uint16_t> m_compositeCounts;
    bool m_reported = false;
};

// A copy of `l` moved by (dx, dy).
std::unique_ptr<Layer> shiftedCopy(const Layer& l, int64_t dx, int64_t dy)
{
    // Copies the bitmap and every attribute the writer and the merge use, moving the position by
    // (dx, dy). The sum is taken in 64 bits before narrowing to int.
    auto c = std::make_unique<Layer>();
    c->bitmap.assign(l.bitmap);
    c->posX = int(l.posX + dx);
    c->posY = int(l.posY + dy);
    c->displayWidth = l.displayWidth;
    c->displayHeight = l.displayHeight;
    c->transparency = l.transparency;
    c->operation = l.operation;
    c->mask = l.mask;
    c->visible = l.visible;
    c->name = l.name;
    return c;
}

}  // namespace

void writePsd(OutStream& out, CodecParams& params, ProgressRecord& progress,
              const std::vector<const Layer*>& layers, const Image& composite, int originX, int originY)
{
    progress.report(0);
    DocumentWriter writer(out, params, progress, composite);
    // A generic reason is added only when the writer failed silently and the user did not cancel.
    if (!writer.write(layers, originX, originY) && !writer.reported() && !progress.cancelled())
        progress.fail(IoError::invalid, "the picture cannot be written as PSD");
}

void writeLayeredPsd(OutStream& out, const LayeredPicture& picture, CodecParams& params, ProgressRecord& progress)
{
    std::vector<const Layer*> all;
    // Layers that show: visible, with pixels, each with the mask that follows it.
    std::vector<int> shown;
    for (int i = 0; i < picture.layerCount(); ++i) {
        const Layer& l = picture.layer(i);
        // `all` holds every layer, hidden ones included, and becomes the document's layer list.
        // `shown` only decides what goes into the merged image.
        all.push_back(&l);
        if (!l.mask && l.visible && !l.bitmap.empty() && l.effectiveWidth() > 0 && l.effectiveHeight() > 0)
            shown.push_back(i);
    }
    if (shown.empty()) {
        progress.fail(IoError::invalid, "no visible layer with pixels to write");
        return;
    }
    // True when layer i is followed by a non-empty mask layer, which then travels with it into the
    // composite.
    const auto maskAfter = [&](int i) {
        return i + 1 < picture.layerCount() && picture.layer(i + 1).mask && !picture.layer(i + 1).bitmap.empty();
    };

    // One layer without a mask is its own merged image, in its own pixel format.
    if (shown.size() == 1 && !maskAfter(shown[0])) {
        // A single shown layer at its bitmap's own size is written directly as the merged image.
        // Using its position as the origin puts its own record at (0, 0).
        const Layer& only = picture.layer(shown[0]);
        if (only.effectiveWidth() == only.bitmap.width() && only.effectiveHeight() == only.bitmap.height()) {
            writePsd(out, params, progress, all, only.bitmap, only.posX, only.posY);
            return;
        }
    }

    // The canvas covers every shown layer and starts at the picture's corner,
    // or further up and left where a layer reaches there.
    int64_t left = 0, top = 0, right = 0, bottom = 0;
    // The bounds start at (0, 0), so the picture's corner is always inside. Layers at (-10, 5) of
    // 50×20 and at (30, 40) of 100×100 give left -10, top 0, right 130, bottom 140: a 140×140
    // canvas.
    for (int i : shown) {
        const Layer& l = picture.layer(i);
        left = std::min<int64_t>(left, l.posX);
        top = std::min<int64_t>(top, l.posY);
        right = std::max<int64_t>(right, int64_t(l.posX) + l.effectiveWidth());
        bottom = std::max<int64_t>(bottom, int64_t(l.posY) + l.effectiveHeight());
        // A mask can move the canvas up and left only; its right and bottom edges are not taken
        // into account.
        if (maskAfter(i)) {
            left = std::min<int64_t>(left, picture.layer(i + 1).posX);
            top = std::min<int64_t>(top, picture.layer(i + 1).posY);
        }
    }
    if (right - left > kMaxSide || bottom - top > kMaxSide) {
        progress.failTooLarge("layers cover " + std::to_string(right - left) + " x " + std::to_string(bottom - top)
                              + ", PSD allows at most " + std::to_string(kMaxSide) + " pixels a side");
        return;
    }

    // Every shown layer drawn over an opaque canvas of the background colour,
    // on copies: the caller's layers stay as they are.
    LayeredPicture flat;
    flat.background = picture.background;
    flat.zoomFilter = picture.zoomFilter;
    // The first layer of `flat` is the canvas that every shown layer is merged into.
    Image& canvas = flat.layer(0).bitmap;
    if (!canvas.allocate(int(right - left), int(bottom - top), PixelFormat::rgb24)) {
        progress.failTooLarge("no memory for a " + std::to_string(right - left) + " x " + std::to_string(bottom - top)
                              + " canvas");
        return;
    }
    canvas.fill(double(picture.background));
    for (int i : shown) {
        // Each shown layer, with its mask at index 2, is inserted just above the canvas and merged
        // into it at once, so layers are applied in the order of `shown`.
        flat.insertLayer(1, shiftedCopy(picture.layer(i), -left, -top));
        if (maskAfter(i))
            flat.insertLayer(2, shiftedCopy(picture.layer(i + 1), -left, -top));
        const int before = flat.layerCount();
        flat.mergeLayers(0, 1, true);
        // A successful merge reduces the layer count. An unchanged count is treated as running out
        // of memory.
        if (flat.layerCount() >= before) {
            progress.failTooLarge("no memory to merge the layers");
            return;
        }
    }
    Image& composite = flat.layer(0).bitmap;
    // The merged image is written without alpha.
    composite.removeAlpha();
    // The canvas's corner is at (left, top), so every layer record is written relative to it.
    writePsd(out, params, progress, all, composite, int(left), int(top));
}

void writePsdStream(OutStream& out, Image& bmp, CodecParams& params, ProgressRecord& progress)
{
    // No layers are written, and the picture's corner is the origin.
    writePsd(out, params, progress, {}, bmp);
}

}  // namespace brimvale
