// Photoshop document reader: header, colour mode data, resources, layer records
// with their channel data, and the merged image.
#include "formats/psd/psd.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include "formats/byte_order.h"
#include "formats/psd/psd_internal.h"

namespace brimvale {

namespace psd {

// Reads the fixed big-endian header fields at byte offsets 12, 14, 18, 22 and 24, so `p` must hold
// at least 26 bytes. Bytes 6 to 11 are never looked at. Each field is stored before the checks
// run, so after a false result badHeader can still read them and tell which check failed.
bool Header::parse(const uint8_t* p)
{
    channels = be16(p + 12);
    height = be32(p + 14);
    width = be32(p + 18);
    depth = be16(p + 22);
    mode = be16(p + 24);
    // True only when the signature, version 1, a channel count in 1..kMaxChannels, a depth in
    // 1..16 and a mode below 10 all hold, so depth 32 fails here and badHeader names it apart.
    return std::memcmp(p, "8BPS", 4) == 0 && be16(p + 4) == 1 && channels >= 1 && channels <= kMaxChannels &&
           depth >= 1 && depth <= 16 && mode < 10;
}

// Maps a header's depth and colour mode to the picture format the pixels are decoded into, or none
// when the pair cannot be shown. For example, depth 16 with modeIndexed gives none, and depth 1
// works only with modeBitmap.
PixelFormat formatFor(int depth, int mode)
{
    if (depth == 1)
        return mode == modeBitmap ? PixelFormat::bw1 : PixelFormat::none;
    if (depth != 8 && depth != 16)
        return PixelFormat::none;
    const bool wide = depth == 16;
    switch (mode) {
    case modeGrey:
    case modeDuotone:
    case modeMultichannel:   // its first channel, shown as grey
        return wide ? PixelFormat::grey16 : PixelFormat::grey8;
    case modeIndexed: return wide ? PixelFormat::none : PixelFormat::palette8;
    case modeRgb: return wide ? PixelFormat::rgb48 : PixelFormat::rgb24;
    // CMYK and Lab give the same format at depth 8 and 16; at 16 bits targetFor keeps only each
    // sample's high byte.
    case modeCmyk: return PixelFormat::cmyk;
    case modeLab: return PixelFormat::lab;
    default: return PixelFormat::none;
    }
}

// Says where channel `c` of the document goes in a decoded row: its kind, its byte offset inside a
// pixel and the pixel stride. A channel that no case matches keeps the default target, and callers
// skip any target whose kind is ignore. `c` is a channel index for the merged image and a channel
// id, which may be kAlphaId, for layers.
ChannelTarget targetFor(int depth, int mode, int c)
{
    ChannelTarget t;
    const bool wide = depth == 16;
    // At 16 bits the alpha and the CMYK or Lab samples keep only their high byte.
    const ChannelTarget::Kind alphaKind = wide ? ChannelTarget::alphaHigh : ChannelTarget::alpha8;
    const ChannelTarget::Kind sampleKind = wide ? ChannelTarget::high : ChannelTarget::byte;
    switch (formatFor(depth, mode)) {
    case PixelFormat::bw1:
        if (c == 0)
            t.kind = ChannelTarget::bits;
        break;
    case PixelFormat::grey8:
    case PixelFormat::grey16:
        if (c == 0) {
            t.kind = wide ? ChannelTarget::word : ChannelTarget::byte;
            // Grey16 keeps whole 16-bit samples, two bytes per pixel, rewritten in placeRow's word
            // order.
            t.stride = wide ? 2 : 1;
        } else if (c == 1 || c == kAlphaId) {
            t.kind = alphaKind;
        }
        break;
    case PixelFormat::palette8:
        if (c == 0) {
            t.kind = ChannelTarget::byte;
            t.stride = 1;
        }
        break;
    case PixelFormat::rgb24:
        if (c >= 0 && c <= 2) {
            t.kind = ChannelTarget::byte;
            // Red (c = 0) lands at offset 2 and blue (c = 2) at offset 0 of each 3-byte pixel.
            t.offset = 2 - c;   // the picture keeps blue first
            t.stride = 3;
        } else if (c == 3 || c == kAlphaId) {
            t.kind = alphaKind;
        }
        break;
    case PixelFormat::rgb48:
        if (c >= 0 && c <= 2) {
            t.kind = ChannelTarget::word;
            // Red, green and blue land at byte offsets 0, 2 and 4 of each 6-byte pixel.
            t.offset = 2 * c;
            t.stride = 6;
        } else if (c == 3 || c == kAlphaId) {
            t.kind = alphaKind;
        }
        break;
    case PixelFormat::cmyk:
        if (c >= 0 && c <= 3) {
            t.kind = sampleKind;   // 255 means no ink in both
            t.offset = c;
            t.stride = 4;
        } else if (c == 4 || c == kAlphaId) {
            t.kind = alphaKind;
        }
        break;
    case PixelFormat::lab:
        if (c >= 0 && c <= 2) {
            t.kind = sampleKind;   // a and b keep their +128 bias in both
            t.offset = c;
            t.stride = 3;
        } else if (c == 3 || c == kAlphaId) {
            t.kind = alphaKind;
        }
        break;
    default:
        break;
    }
    return t;
}

// Copies one decoded channel row into the picture. Colour kinds write through `pixels` at offset
// plus x times stride. Alpha kinds write `alpha`. Callers pass nullptr for the destination the
// kind does not use. `src` must hold the row in the file's layout: one bit, one byte or two
// big-endian bytes per sample.
void placeRow(const ChannelTarget& t, const uint8_t* src, int width, uint8_t* pixels, uint8_t* alpha)
{
    const size_t n = size_t(width);
    switch (t.kind) {
    case ChannelTarget::bits:
        // One-bit rows are packed eight pixels to a byte, so a width of 10 copies 2 bytes. Each
        // byte is inverted, so a set bit in the file becomes a clear bit in the picture.
        for (size_t i = 0, bytes = (n + 7) / 8; i < bytes; ++i)
            pixels[i] = uint8_t(~src[i]);
        break;
    case ChannelTarget::byte: {
        uint8_t* d = pixels + t.offset;
        for (size_t x = 0; x < n; ++x, d += t.stride)
            *d = src[x];
        break;
    }
    case ChannelTarget::high: {
        uint8_t* d = pixels + t.offset;
        for (size_t x = 0; x < n; ++x, d += t.stride)
            *d = src[2 * x];
        break;
    }
    case ChannelTarget::word: {
        uint8_t* d = pixels + t.offset;
        for (size_t x = 0; x < n; ++x, d += t.stride) {
            // Swaps each big-endian pair: file bytes 0x12 0x34 become d[0] = 0x34 and d[1] = 0x12.
            d[0] = src[2 * x + 1];
            d[1] = src[2 * x];
        }
        break;
    }
    case ChannelTarget::alpha8:
        std::memcpy(alpha, src, n);
        break;
    case ChannelTarget::alphaHigh:
        for (size_t x = 0; x < n; ++x)
            alpha[x] = src[2 * x];
        break;
    case ChannelTarget::ignore:
        break;
    }
}

// Decodes PackBits. A header of 0..127 copies the next header+1 bytes. A header of -1..-127
// repeats the next byte 1-header times, so 0xFD (-3) gives 4 copies. -128 does nothing. Every copy
// is clipped to the input left and the output left. Input left over once the output is full is
// ignored. The result is true only when exactly `outLen` bytes were written.
bool unpackBits(const uint8_t* src, size_t n, uint8_t* out, size_t outLen)
{
    size_t i = 0, o = 0;
    while (i < n && o < outLen) {
        const int header = int8_t(src[i++]);
        if (header >= 0) {
            // A literal cut short by the end of the input copies what there is, and `i` still
            // stops at `n`.
            const size_t count = std::min<size_t>(size_t(header) + 1, n - i);
            const size_t keep = std::min(count, outLen - o);
            std::memcpy(out + o, src + i, keep);
            i += count;
            o += keep;
        } else if (header != -128) {
            // A run header with no byte after it ends the decoding, so the output stays short and
            // the result is false.
            if (i >= n)
                break;
            const size_t count = std::min<size_t>(size_t(1 - header), outLen - o);
            std::memset(out + o, src[i++], count);
            o += count;
        }
    }
    return o == outLen;
}

// Encodes `src` as PackBits and appends it to `out` without clearing it. Runs of 4 to 128 equal
// bytes become two-byte run packets, and all other bytes gather into literal packets of at most
// 128. Example: "AAAAB" gives 0xFD 'A' then 0x00 'B'.
void packBits(const uint8_t* src, size_t n, std::vector<uint8_t>& out)
{
    size_t literalStart = 0, literals = 0;
    auto flush = [&] {
        if (literals == 0)
            return;
        out.push_back(uint8_t(literals - 1));
        out.insert(out.end(), src + literalStart, src + literalStart + literals);
        literals = 0;
    };
    size_t i = 0;
    while (i < n) {
        size_t run = 1;
        // The run is capped at 128, the most one run header (-127) can repeat.
        while (run < 128 && i + run < n && src[i + run] == src[i])
            ++run;
        // Runs of 2 or 3 equal bytes join the literal instead.
        if (run >= 4) {
            flush();
            out.push_back(uint8_t(1 - int(run)));
            out.push_back(src[i]);
            i += run;
            continue;
        }
        if (literals == 0)
            literalStart = i;
        ++literals;
        ++i;
        // A literal header can count at most 128 bytes (header 127), so a full literal is written
        // out at once.
        if (literals == 128)
            flush();
    }
    flush();
}

// Gives the colour mode, bits per sample and channel count a document needs for pixel format `f`.
// Returns false, leaving `out` untouched, for formats with no case.
bool writeModeFor(PixelFormat f, WriteMode& out)
{
    switch (f) {
    case PixelFormat::bw1: out = {modeBitmap, 1, 1}; return true;
    case PixelFormat::palette8: out = {modeIndexed, 8, 1}; return true;
    case PixelFormat::grey8: out = {modeGrey, 8, 1}; return true;
    case PixelFormat::grey16: out = {modeGrey, 16, 1}; return true;
    case PixelFormat::rgb24: out = {modeRgb, 8, 3}; return true;
    case PixelFormat::cmyk: out = {modeCmyk, 8, 4}; return true;
    case PixelFormat::rgb48: out = {modeRgb, 16, 3}; return true;
    case PixelFormat::lab: out = {modeLab, 8, 3}; return true;
    case PixelFormat::rgba32: out = {modeRgb, 8, 4}; return true;   // red, green, blue, alpha
    default: return false;
    }
}

}  // namespace psd

namespace {

using namespace psd;

// Big-endian reads that remember a short read; a failed read yields zeros.
class BeIn {
public:
    // A stream of unknown size (negative) is treated as INT64_MAX long, so checks against size()
    // and left() never trip. truncated() later reports such a size as -1.
    explicit BeIn(InStream& in) : m_in(in)
    {
        m_size = in.size();
        if (m_size < 0)
            m_size = INT64_MAX;
    }

    // Failure is sticky: after one short read every later read fails and zero-fills its target.
    // Callers can therefore read several fields and test ok() once.
    bool bytes(void* dst, size_t n)
    {
        if (!m_ok || !m_in.readExact(dst, n)) {
            m_ok = false;
            std::memset(dst, 0, n);
        }
        return m_ok;
    }
    /// Up to `n` bytes as they are; a short read still fails the stream.
    size_t some(void* dst, size_t n)
    {
        // Used for the header, so a file shorter than a header can still be checked for its
        // signature. A partial read returns its count but fails the stream.
        const size_t got = m_ok ? m_in.read(dst, n) : 0;
        if (got < n)
            m_ok = false;
        return got;
    }
    uint8_t u8() { uint8_t b = 0; bytes(&b, 1); return b; }
    uint16_t u16() { uint8_t b[2]; bytes(b, 2); return be16(b); }
    uint32_t u32() { uint8_t b[4]; bytes(b, 4); return be32(b); }
    int32_t i32() { return int32_t(u32()); }
    int16_t i16() { return int16_t(u16()); }

    int64_t pos() const { return m_in.position(); }
    int64_t size() const { return m_size; }
    int64_t left() const { return m_size - pos(); }
    // Refuses negative positions and positions past the known size, and a refusal fails the stream
    // like a short read.
    bool seek(int64_t p)
    {
        if (!m_ok || p < 0 || p > m_size || !m_in.seek(p))
            m_ok = false;
        return m_ok;
    }
    bool ok() const { return m_ok; }
    // Fails the stream and returns false, so it can end a boolean expression.
    bool fail() { return m_ok = false; }

private:
    InStream& m_in;
    int64_t m_size = 0;
    bool m_ok = true;
};

// Used to reject ZIP channels that cannot fill their rows: 10 bytes of compressed data can yield
// at most 10320 bytes.
constexpr uint64_t kDeflateMaxRatio = 1032;   // deflate never expands more than this

// A layer channel's id and the byte length of its data, counting the 2-byte compression word.
struct ChannelInfo {
    int16_t id = 0;
    uint32_t length = 0;
};

// One layer record. The pixel width is right minus left and the height is bottom minus top. The
// mask rectangle is kept apart from the layer rectangle.
struct LayerRecord {
    int32_t top = 0, left = 0, bottom = 0, right = 0;
    std::vector<ChannelInfo> channels;
    uint8_t opacity = 255;
    uint8_t clipping = 0;
    uint8_t flags = 0;
    int32_t maskTop = 0, maskLeft = 0, maskBottom = 0, maskRight = 0;
    std::string name;
};

// Decodes the rows of one layer channel, whose data lie in [pos, end).
class LayerChannelDecoder {
public:
    // Keeps a reference to the shared stream. The caller seeks to a channel's compression word,
    // calls begin(), then calls next() once per row. One decoder is reused for every channel, and
    // begin() resets its state.
    LayerChannelDecoder(BeIn& in, int depth) : m_in(in), m_depth(depth) {}

    /// Reads the compression word and checks that `rows` rows of `rowBytes`
    /// can come out of the data; false for unknown compression or too little data.
    bool begin(int64_t end, int rows, size_t rowBytes)
    {
        m_rows = rows;
        m_rowBytes = rowBytes;
        m_row = 0;
        m_problem.clear();
        // Two bytes are needed for the compression word itself.
        if (end - m_in.pos() < 2)
            return problem("no compression word");
        m_compression = m_in.u16();
        const uint64_t data = uint64_t(end - m_in.pos());
        const uint64_t need = uint64_t(rows) * rowBytes;
        switch (m_compression) {
        case 0:
            // Raw data must hold every row in full.
            return data >= need || problem("raw data shorter than its rows");
        case 1: {
            // PackBits data start with a 2-byte packed length for each row.
            if (data < 2 * uint64_t(rows))
                return problem("PackBits row lengths missing");
            m_counts.resize(size_t(rows));
            uint64_t sum = 0;
            // A packed row shorter than minPackedBytes(rowBytes) cannot fill `rowBytes`, so it is
            // rejected before any row is decoded.
            const size_t least = minPackedBytes(rowBytes);
            for (uint16_t& c : m_counts) {
                c = m_in.u16();
                sum += c;
                if (c < least)
                    return problem("PackBits row length " + std::to_string(c));
            }
            // The row lengths must add up to no more than the bytes after the length table.
            return (m_in.ok() && sum <= data - 2 * uint64_t(rows)) || problem("PackBits rows longer than the data");
        }
        case 2:
        case 3:
            // Compression 2 is ZIP and 3 is ZIP with prediction. Both inflate the whole channel up
            // front, reading every byte up to `end`.
            if (data * kDeflateMaxRatio < need)
                return problem("ZIP data too short for its rows");
            return inflateAll(size_t(data)) || problem("ZIP data");
        default:
            return problem("compression " + std::to_string(m_compression));
        }
    }

    /// What was wrong with the channel when begin() or next() failed.
    const std::string& problem() const { return m_problem; }

    /// The next row, or nullptr when the data are bad.
    const uint8_t* next()
    {
        // Returns nullptr once `rows` rows have been handed out. The returned row stays valid only
        // until the next call, because the raw and PackBits cases reuse one buffer.
        if (m_row >= m_rows)
            return nullptr;
        const int y = m_row++;
        switch (m_compression) {
        case 0:
            m_rowBuffer.resize(m_rowBytes);
            return m_in.bytes(m_rowBuffer.data(), m_rowBytes) ? m_rowBuffer.data() : nullptr;
        case 1: {
            const size_t n = m_counts[size_t(y)];
            m_packed.resize(n);
            m_rowBuffer.resize(m_rowBytes);
            if (!m_in.bytes(m_packed.data(), n))
                return nullptr;
            if (!unpackBits(m_packed.data(), n, m_rowBuffer.data(), m_rowBytes)) {
                problem("PackBits data in row " + std::to_string(y));
                return nullptr;
            }
            return m_rowBuffer.data();
        }
        default:
            // ZIP rows point straight into the buffer inflated by begin().
            return m_inflated.data() + size_t(y) * m_rowBytes;
        }
    }

private:
    bool problem(const std::string& what)
    {
        m_problem = what;
        return false;
    }

    // Inflates `n` bytes into a zeroed buffer of exactly rows times rowBytes, in one call with
    // Z_FINISH.
    bool inflateAll(size_t n)
    {
        std::vector<uint8_t> packed(n);
        if (!m_in.bytes(packed.data(), n))
            return false;
        m_inflated.assign(size_t(m_rows) * m_rowBytes, 0);
        z_stream z{};
        if (inflateInit(&z) != Z_OK)
            return false;
        z.next_in = packed.data();
        z.avail_in = uInt(n);
        z.next_out = m_inflated.data();
        z.avail_out = uInt(m_inflated.size());
        const int rc = inflate(&z, Z_FINISH);
        // Success means the output buffer was filled. Z_OK and Z_BUF_ERROR are accepted with a
        // full buffer, so compressed data beyond the rows are ignored.
        const bool full = z.avail_out == 0 && (rc == Z_STREAM_END || rc == Z_OK || rc == Z_BUF_ERROR);
        inflateEnd(&z);
        if (!full)
            return false;
        if (m_compression == 3)
            undoPrediction();
        return true;
    }

    // Each sample was stored as its difference from the one to its left.
    void undoPrediction()
    {
        for (int y = 0; y < m_rows; ++y) {
            uint8_t* p = m_inflated.data() + size_t(y) * m_rowBytes;
            if (m_depth == 16) {
                for (size_t x = 2; x + 1 < m_rowBytes; x += 2) {
                    const unsigned v = ((p[x - 2] << 8) | p[x - 1]) + ((p[x] << 8) | p[x + 1]);
                    p[x] = uint8_t(v >> 8);
                    p[x + 1] = uint8_t(v);
                }
            } else {
                for (size_t x = 1; x < m_rowBytes; ++x)
                    p[x] = uint8_t(p[x] + p[x - 1]);
            }
        }
    }

    BeIn& m_in;
    int m_depth;
    int m_rows = 0;
    size_t m_rowBytes = 0;
    int m_row = 0;
    uint16_t m_compression = 0;
    std::vector<uint16_t> m_counts;
    std::vector<uint8_t> m_packed;
    std::vector<uint8_t> m_rowBuffer;
    std::vector<uint8_t> m_inflated;
    std::string m_problem;
};

std::string sizeText(int64_t w, int64_t h)
{
    return std::to_string(w) + " x " + std::to_string(h);
}

// Reads a document in file order: header, colour mode data, image resources, layer section, then
// merged image. Each step leaves the stream at the next section, so the steps must run in this
// order. m_reported tells readPsd whether a failure already gave its reason.
class DocumentReader {
public:
    DocumentReader(InStream& in, CodecParams& params, ProgressRecord& progress)
        : m_in(in), m_params(params), m_progress(progress)
    {
    }

    /// Whether a failure already gave its reason.
    bool reported() const { return m_reported; }

    bool read(Image& bmp, PsdLayerList* layers, bool loadLayers, bool paramsOnly)
    {
        uint8_t head[kHeaderSize];
        // Reading with some() rather than bytes() lets a file of 4 or more bytes but shorter than
        // a header be told apart: a wrong signature is reported as not a PSD, and a right one as
        // truncated.
        const size_t got = m_in.some(head, kHeaderSize);
        if (got >= 4 && std::memcmp(head, "8BPS", 4) != 0) {
            // Reported directly: after a short read fail() would turn this into "truncated".
            m_progress.fail(IoError::invalid, "no PSD signature");
            m_reported = true;
            return false;
        }
        if (got < kHeaderSize)
            return truncated();
        if (!m_header.parse(head))
            return badHeader(head);
        // The sizes are clamped for the parameters only. Sizes over INT_MAX are rejected further
        // on, unless only the parameters are wanted.
        m_params.width = int(std::min<uint32_t>(m_header.width, INT_MAX));
        m_params.height = int(std::min<uint32_t>(m_header.height, INT_MAX));
        m_params.bitsPerSample = m_header.depth;
        m_params.samplesPerPixel = m_header.channels;
        // 96 dpi holds unless a resolution resource sets it.
        m_params.setDpi(96);
        m_params.imageCount = 1;
        m_params.colorMap.clear();
        m_format = formatFor(m_header.depth, m_header.mode);

        if (!readColourModeData() || !readResources())
            return false;
        // Parameters come back even for depth and mode pairs the reader cannot decode, because the
        // format checks come after this point.
        if (paramsOnly)
            return true;
        if (m_format == PixelFormat::none)
            return fail(IoError::unsupported, "unsupported PSD depth " + std::to_string(m_header.depth)
                                                  + " in colour mode " + std::to_string(m_header.mode));
        if (m_header.width < 1 || m_header.height < 1)
            return invalid("PSD size " + sizeText(m_header.width, m_header.height));
        if (m_header.width > INT_MAX || m_header.height > INT_MAX)
            return fail(IoError::tooLarge, "too large: PSD size " + sizeText(m_header.width, m_header.height));
        if (Image::overPixelLimit(m_header.width, m_header.height))
            return fail(IoError::tooLarge, "too large: " + Image::pixelLimitText(m_header.width, m_header.height));

        PsdLayerList read;
        // Without a caller list the layer section is skipped, not read.
        if (!readLayerSection(layers ? &read : nullptr, loadLayers))
            return false;
        // When layers were asked for and found, the merged image is not decoded.
        const bool layersInstead = loadLayers && !read.empty();
        if (!layersInstead && !readMergedImage(bmp))
            return false;

        // Layer masks are list entries of their own, marked by `mask`, so they are left out of the
        // count.
        const auto isLayer = [](const std::unique_ptr<Layer>& l) { return !l->mask; };
        // When exactly one real layer was read, the merged picture takes its transparency.
        if (!bmp.empty() && std::count_if(read.begin(), read.end(), isLayer) == 1)
            lendAlpha(**std::find_if(read.begin(), read.end(), isLayer), bmp);
        // Unless the native format is asked for, everything except 1-bit pictures is converted to
        // rgb24. Masks stay grey8.
        if (!m_params.nativePixelFormat) {
            if (!bmp.empty() && bmp.pixelFormat() != PixelFormat::bw1)
                bmp.setPixelFormat(PixelFormat::rgb24);
            for (auto& l : read)
                if (!l->mask && !l->bitmap.empty() && l->bitmap.pixelFormat() != PixelFormat::bw1)
                    l->bitmap.setPixelFormat(PixelFormat::rgb24);
        }
        if (layers)
            for (auto& l : read)
                layers->push_back(std::move(l));
        // A cancel during reading turns an otherwise complete read into a failure.
        return !m_progress.cancelled();
    }

private:
    // Each records why the document cannot be read and returns false; a short
    // read or a seek past the end before it makes the reason "truncated".
    bool fail(IoError error, const std::string& why)
    {
        if (!m_in.ok())
            return truncated();
        m_progress.fail(error, why);
        m_reported = true;
        return false;
    }
    bool invalid(const std::string& what) { return fail(IoError::invalid, "invalid " + what); }
    bool truncated()
    {
        // INT64_MAX means the stream size is unknown and is reported as -1.
        m_progress.failTruncated(m_in.size() == INT64_MAX ? -1 : m_in.size());
        m_reported = true;
        return false;
    }

    // Runs only after Header::parse failed, and repeats its checks in order to pick a reason. When
    // no other check applies, the mode was 10 or more.
    bool badHeader(const uint8_t* head)
    {
        if (std::memcmp(head, "8BPS", 4) != 0)
            return fail(IoError::invalid, "no PSD signature");
        const unsigned version = be16(head + 4);
        if (version == 2)
            return fail(IoError::unsupported, "unsupported large document format (PSB)");
        if (version != 1)
            return invalid("PSD version " + std::to_string(version));
        if (m_header.channels < 1 || m_header.channels > kMaxChannels)
            return invalid("PSD channel count " + std::to_string(m_header.channels));
        if (m_header.depth == 32)
            return fail(IoError::unsupported, "unsupported PSD depth 32");
        if (m_header.depth < 1 || m_header.depth > 16)
            return invalid("PSD depth " + std::to_string(m_header.depth));
        return invalid("PSD colour mode " + std::to_string(m_header.mode));
    }

    // The section is a 32-bit length and its bytes. Exactly 768 bytes are taken as a 256-entry
    // palette stored as planes: 256 reds, 256 greens, then 256 blues. Other lengths are skipped,
    // which leaves m_palette empty.
    bool readColourModeData()
    {
        const uint32_t length = m_in.u32();
        if (!m_in.ok() || length > uint64_t(m_in.left()))
            return truncated();
        if (length == 768) {
            uint8_t table[768];
            if (!m_in.bytes(table, sizeof table))
                return truncated();
            m_palette.resize(256);
            for (int i = 0; i < 256; ++i)
                m_palette[size_t(i)] = Rgb{table[512 + i], table[256 + i], table[i]};
            m_params.colorMap = m_palette;
            return true;
        }
        return m_in.seek(m_in.pos() + length) || truncated();
    }

    // Each block holds "8BIM", a 16-bit id, a Pascal name padded to an even length, a 32-bit size
    // and the data. Blocks begin on even offsets. The first block that does not fit stops the
    // loop, and the reader then seeks to the section's end.
    bool readResources()
    {
        const uint32_t length = m_in.u32();
        if (!m_in.ok() || length > uint64_t(m_in.left()))
            return truncated();
        const int64_t end = m_in.pos() + length;
        for (;;) {
            int64_t p = m_in.pos();
            // Blocks start on even offsets, so an odd position means a pad byte.
            if (p & 1)
                ++p;
            if (p + 4 > end || !m_in.seek(p))
                break;
            char signature[4];
            m_in.bytes(signature, 4);
            if (std::memcmp(signature, "8BIM", 4) != 0)
                break;
            const uint16_t id = m_in.u16();
            const uint8_t nameLength = m_in.u8();
            // The length byte and the name together are padded to an even length: a name of 0
            // bytes takes one pad byte, and a name of 3 bytes takes none.
            const int64_t afterName = m_in.pos() + nameLength + ((nameLength + 1) & 1);
            if (afterName + 4 > end || !m_in.seek(afterName))
                break;
            const uint32_t size = m_in.u32();
            // A zero size, or a size reaching past the section or the file, ends the resource
            // list.
            if (!m_in.ok() || size == 0 || size > uint64_t(m_in.size()) || m_in.pos() + int64_t(size) > end)
                break;
            const int64_t dataEnd = m_in.pos() + size;
            readResource(id, size);
            // Seeking to the block's end, whatever readResource consumed, keeps unknown or partly
            // read blocks from shifting the next one.
            if (!m_in.ok() || !m_in.seek(dataEnd))
                break;
        }
        // A damaged block ends the resources, not the document.
        return m_in.seek(end) || truncated();
    }

    // Only the resolution, IPTC, ICC, transparency index and XMP blocks are used. All but the
    // first and the index are copied whole into the parameters.
    void readResource(uint16_t id, uint32_t size)
    {
        switch (id) {
        case kResResolution:
            if (size >= 16) {
                uint8_t d[16];
                m_in.bytes(d, sizeof d);
                // Resolutions are 16.16 fixed point at offsets 0 and 8, and only the integer part
                // is kept: 0x00480000 gives 72.
                m_params.setDpiX(int(be32(d) >> 16));
                m_params.setDpiY(int(be32(d + 8) >> 16));
            }
            break;
        case kResIptc:
            m_params.iptcData.resize(size);
            m_in.bytes(m_params.iptcData.data(), size);
            break;
        case kResIcc:
            m_params.inputIcc.resize(size);
            m_in.bytes(m_params.inputIcc.data(), size);
            break;
        case kResTransparencyIndex:
            if (size >= 2)
                m_transparentIndex = m_in.u16();
            break;
        case kResXmp:
            m_params.xmpText.resize(size);
            m_in.bytes(m_params.xmpText.data(), size);
            break;
        default:
            break;
        }
    }

    // The section is a 32-bit length holding the layer info, whose own length precedes a signed
    // 16-bit layer count. Its sign is dropped. Layers are read only when a list is wanted and the
    // count is 1 or layers were asked for. The reader always seeks to the section's end, where the
    // merged image begins.
    bool readLayerSection(PsdLayerList* layers, bool loadLayers)
    {
        const uint32_t length = m_in.u32();
        if (!m_in.ok() || length > uint64_t(m_in.left()))
            return truncated();
        const int64_t sectionEnd = m_in.pos() + length;
        if (length >= 4) {
            const uint32_t infoLength = m_in.u32();
            const int64_t infoEnd = m_in.pos() + infoLength;
            if (infoEnd > sectionEnd)
                return invalid("PSD layer info length " + std::to_string(infoLength));
            if (infoLength >= 2) {
                const int count = std::abs(int(m_in.i16()));
                if (layers && (count == 1 || loadLayers) && !readLayers(count, infoEnd, *layers))
                    return false;
            }
        }
        return m_in.seek(sectionEnd) || truncated();
    }

    bool readLayers(int count, int64_t infoEnd, PsdLayerList& layers)
    {
        // A record takes at least 34 bytes: no use reserving for more than fit.
        if (int64_t(count) * 34 > infoEnd - m_in.pos())
            return invalid("PSD layer count " + std::to_string(count));
        std::vector<LayerRecord> records(static_cast<size_t>(count));
        for (size_t i = 0; i < records.size(); ++i)
            if (!readRecord(records[i], infoEnd))
                return invalid("PSD layer record " + std::to_string(i));
        // All records come first. The channel data of every layer follow in record order, and
        // `data` walks through them.
        int64_t data = m_in.pos();
        for (int i = 0; i < count; ++i) {
            if (m_progress.cancelled())
                return false;
            m_layerIndex = i;
            if (!readLayerData(records[size_t(i)], data, infoEnd, layers))
                return false;
            // Percent done after each layer: with 3 layers this reports 33, 66 and 100.
            m_progress.report(int(int64_t(i + 1) * 100 / count));
        }
        // Layers without pixels go, with a mask that belongs to them.
        for (size_t i = 0; i < layers.size();) {
            if (!layers[i]->mask && layers[i]->bitmap.empty()) {
                // readLayerData pushes a layer's mask right after the layer, so only the next
                // entry can be its mask.
                const bool maskFollows = i + 1 < layers.size() && layers[i + 1]->mask;
                layers.erase(layers.begin() + ptrdiff_t(i), layers.begin() + ptrdiff_t(i + (maskFollows ? 2 : 1)));
            } else {
                ++i;
            }
        }
        return true;
    }

    // Reads one layer record and leaves the stream at the end of its extra data. It returns false
    // when a length points past the layer info or the stream fails.
    bool readRecord(LayerRecord& r, int64_t infoEnd)
    {
        r.top = m_in.i32();
        r.left = m_in.i32();
        r.bottom = m_in.i32();
        r.right = m_in.i32();
        const int channels = m_in.u16();
        // Each channel entry takes 6 bytes, and the blend fields and extra length take 16. The
        // check bounds the allocation before the entries are read.
        if (!m_in.ok() || channels > kMaxLayerChannels || m_in.pos() + 6 * channels + 16 > infoEnd)
            return false;
        r.channels.resize(size_t(channels));
        for (ChannelInfo& c : r.channels) {
            c.id = m_in.i16();
            c.length = m_in.u32();
        }
        uint8_t blend[8];   // signature and blend key
        m_in.bytes(blend, sizeof blend);
        r.opacity = m_in.u8();
        r.clipping = m_in.u8();
        r.flags = m_in.u8();
        m_in.u8();   // filler
        const uint32_t extraLength = m_in.u32();
        const int64_t extraStart = m_in.pos();
        const int64_t extraEnd = extraStart + extraLength;
        if (!m_in.ok() || extraEnd > infoEnd)
            return false;
        // The extra data hold the mask data, the blending ranges and then the layer name.
        if (extraLength >= 4) {
            const uint32_t maskLength = m_in.u32();
            const int64_t maskEnd = m_in.pos() + maskLength;
            if (maskEnd > extraEnd)
                return false;
            // Only the mask rectangle, the first 16 bytes, is used.
            if (maskLength >= 16) {
                r.maskTop = m_in.i32();
                r.maskLeft = m_in.i32();
                r.maskBottom = m_in.i32();
                r.maskRight = m_in.i32();
            }
            if (!m_in.seek(maskEnd))
                return false;
            // With no room left for the blending ranges, the rest is skipped and the name stays
            // empty.
            if (m_in.pos() + 4 > extraEnd)
                return m_in.seek(extraEnd);
            const uint32_t rangesLength = m_in.u32();
            const int64_t rangesEnd = m_in.pos() + rangesLength;
            if (rangesEnd + 1 > extraEnd)
                return m_in.seek(extraEnd);
            m_in.seek(rangesEnd);
            const uint8_t nameLength = m_in.u8();
            // The name must end inside the extra data.
            if (m_in.pos() + nameLength > extraEnd)
                return false;
            r.name.resize(nameLength);
            m_in.bytes(r.name.data(), nameLength);
        }
        // The name's padding and the tagged blocks after it are not used.
        return m_in.seek(extraEnd);
    }

    // Turns one record and its channel data at `data` into a layer, followed by a mask layer when
    // there is one. It advances `data` past the channels. The first pass over the channels checks
    // them all before any memory is given. The second pass decodes them.
    bool readLayerData(const LayerRecord& r, int64_t& data, int64_t infoEnd, PsdLayerList& layers)
    {
        auto layer = std::make_unique<Layer>();
        layer->posX = r.left;
        layer->posY = r.top;
        layer->transparency = r.opacity;
        // A set bit of value 2 marks a hidden layer.
        layer->visible = (r.flags & 2) == 0;
        layer->name = r.name;
        std::unique_ptr<Layer> mask;

        const int64_t width = int64_t(r.right) - r.left;
        const int64_t height = int64_t(r.bottom) - r.top;
        const int64_t maskWidth = int64_t(r.maskRight) - r.maskLeft;
        const int64_t maskHeight = int64_t(r.maskBottom) - r.maskTop;
        // An empty or inverted rectangle means no pixels: left 10 and right 10 give width 0 and no
        // bitmap.
        const bool hasPixels = width > 0 && height > 0 && width <= INT_MAX && height <= INT_MAX;
        const bool hasMask = maskWidth > 0 && maskHeight > 0 && maskWidth <= INT_MAX && maskHeight <= INT_MAX;

        // Where each channel's data lie; checked against the section before use.
        std::vector<int64_t> starts;
        // Channel data lie end to end in record order.
        int64_t p = data;
        for (const ChannelInfo& c : r.channels) {
            starts.push_back(p);
            p += c.length;
        }
        if (p > infoEnd)
            return invalid("PSD channel lengths of layer " + std::to_string(m_layerIndex));
        const int64_t dataEnd = p;

        // Every channel must be able to fill its rows before anything is allocated.
        bool anyPixels = false, anyAlpha = false, allColour = true;
        // One flag per colour channel index below channelsOf(m_format), with at least one flag.
        std::vector<bool> present(size_t(std::max(channelsOf(m_format), 1)), false);
        for (size_t i = 0; i < r.channels.size(); ++i) {
            const ChannelInfo& c = r.channels[i];
            // A length under 2 cannot hold the compression word, and such channels are skipped in
            // both passes.
            if (c.length < 2)
                continue;
            const bool isMask = c.id == kUserMaskId;
            const ChannelTarget t = targetFor(m_header.depth, m_header.mode, c.id);
            if (isMask ? !hasMask : (t.kind == ChannelTarget::ignore || !hasPixels))
                continue;
            const int64_t w = isMask ? maskWidth : width;
            const int64_t h = isMask ? maskHeight : height;
            if (!plausible(starts[i], starts[i] + c.length, h, rowBytesFor(w, m_header.depth)))
                return false;   // said why
            if (isMask)
                continue;
            if (t.kind == ChannelTarget::alpha8 || t.kind == ChannelTarget::alphaHigh)
                anyAlpha = true;
            else {
                anyPixels = true;
                if (c.id >= 0 && size_t(c.id) < present.size())
                    present[size_t(c.id)] = true;
            }
        }
        // For bw1 and palette8 allColour stays true.
        for (size_t i = 0; i < present.size() && m_format != PixelFormat::bw1 && m_format != PixelFormat::palette8; ++i)
            allColour = allColour && present[i];

        if (hasPixels && (anyPixels || anyAlpha)) {
            if (Image::overPixelLimit(width, height))
                return fail(IoError::tooLarge, "too large: a layer of " + Image::pixelLimitText(width, height));
            if (!layer->bitmap.allocate(int(width), int(height), m_format))
                return fail(IoError::tooLarge, "too large: no memory for a " + sizeText(width, height) + " layer");
            // The bitmap is cleared when some colour channel will not be written or only alpha is
            // present.
            if (!allColour || !anyPixels)
                layer->bitmap.fill(0);
            if (m_format == PixelFormat::palette8)
                copyPalette(layer->bitmap);
            // Alpha starts fully opaque before the alpha channel is placed.
            if (anyAlpha)
                layer->bitmap.alphaChannel().fill(255);
        }

        LayerChannelDecoder decoder(m_in, m_header.depth);
        for (size_t i = 0; i < r.channels.size(); ++i) {
            const ChannelInfo& c = r.channels[i];
            const int64_t end = starts[i] + c.length;
            // Seeking to each channel's start puts the decoder at its compression word.
            if (c.length < 2 || !m_in.seek(starts[i]))
                continue;
            if (c.id == kUserMaskId) {
                if (!hasMask)
                    continue;
                mask = std::make_unique<Layer>();
                mask->mask = true;
                mask->visible = false;
                mask->posX = r.maskLeft;
                mask->posY = r.maskTop;
                if (!mask->bitmap.allocate(int(maskWidth), int(maskHeight), PixelFormat::grey8))
                    return fail(IoError::tooLarge, "too large: no memory for a " + sizeText(maskWidth, maskHeight)
                                                       + " layer mask");
                ChannelTarget t;
                // A 16-bit mask keeps its high byte in the grey8 bitmap.
                t.kind = m_header.depth == 16 ? ChannelTarget::high : ChannelTarget::byte;
                t.stride = 1;
                if (!decodeChannel(decoder, end, t, mask->bitmap))
                    return false;
                continue;
            }
            const ChannelTarget t = targetFor(m_header.depth, m_header.mode, c.id);
            // The bitmap is empty when the layer has no pixels or no usable channel.
            if (t.kind == ChannelTarget::ignore || layer->bitmap.empty())
                continue;
            if (!decodeChannel(decoder, end, t, layer->bitmap))
                return false;
        }
        if (layer->bitmap.hasAlpha())
            layer->bitmap.alphaChannel().updateFull();
        // The next layer's data start after this layer's lengths, however much decoding read.
        data = dataEnd;
        layers.push_back(std::move(layer));
        // The mask goes right after its layer, as readLayers expects.
        if (mask)
            layers.push_back(std::move(mask));
        return m_in.seek(dataEnd) || truncated();
    }

    // Whether `rows` rows of `rowBytes` can come out of the channel data in
    // [start, end) whatever their compression.
    bool plausible(int64_t start, int64_t end, int64_t rows, size_t rowBytes)
    {
        // Reads the compression word itself and applies the thresholds LayerChannelDecoder::begin
        // uses. For raw data, 50 rows of 100 bytes need 5000 bytes.
        if (!m_in.seek(start))
            return truncated();
        const uint16_t compression = m_in.u16();
        // The caller has already skipped lengths under 2, so this does not go below zero.
        const uint64_t data = uint64_t(end - start - 2);
        const uint64_t need = uint64_t(rows) * rowBytes;
        if (!m_in.ok())
            return truncated();
        bool enough;
        switch (compression) {
        case 0: enough = data >= need; break;
        case 1: enough = data >= uint64_t(rows) * (2 + minPackedBytes(rowBytes)); break;
        case 2:
        case 3: enough = data * kDeflateMaxRatio >= need; break;
        default:
            return invalid("PSD compression " + std::to_string(compression) + " in layer " + std::to_string(m_layerIndex));
        }
        return enough || invalid("PSD channel length " + std::to_string(end - start) + " in layer "
                                 + std::to_string(m_layerIndex) + " for " + std::to_string(rows) + " rows");
    }

    // Decodes one channel into `bmp`, taking the row count and row width from the bitmap. The
    // stream must already sit on the channel's compression word.
    bool decodeChannel(LayerChannelDecoder& decoder, int64_t end, const ChannelTarget& t, Image& bmp)
    {
        const int w = bmp.width(), h = bmp.height();
        if (!decoder.begin(end, h, rowBytesFor(w, m_header.depth)))
            return invalid("PSD channel data of layer " + std::to_string(m_layerIndex) + ": " + decoder.problem());
        const bool toAlpha = t.kind == ChannelTarget::alpha8 || t.kind == ChannelTarget::alphaHigh;
        Image* alpha = toAlpha ? &bmp.alphaChannel() : nullptr;
        for (int y = 0; y < h; ++y) {
            const uint8_t* row = decoder.next();
            if (!row)
                return invalid("PSD channel data of layer " + std::to_string(m_layerIndex) + ": " + decoder.problem());
            placeRow(t, row, w, toAlpha ? nullptr : bmp.row(y), alpha ? alpha->row(y) : nullptr);
        }
        return true;
    }

    // One compression word covers every channel. PackBits then brings a table of row lengths for
    // every row of every channel, channels times height in all. The channel planes follow in
    // channel order.
    bool readMergedImage(Image& bmp)
    {
        const int width = int(m_header.width), height = int(m_header.height);
        const int channels = m_header.channels;
        // CMYK needs 4 channels, RGB and Lab need 3, the others 1.
        const int needed = m_format == PixelFormat::cmyk ? 4 : (m_format == PixelFormat::rgb24 || m_format == PixelFormat::rgb48 || m_format == PixelFormat::lab) ? 3 : 1;
        if (channels < needed)
            return invalid("PSD channel count " + std::to_string(channels) + " for colour mode "
                           + std::to_string(m_header.mode));
        const size_t rowBytes = rowBytesFor(width, m_header.depth);
        const uint64_t rows = uint64_t(channels) * uint64_t(height);
        const uint16_t compression = m_in.u16();
        if (!m_in.ok())
            return truncated();
        std::vector<uint16_t> counts;
        if (compression == 1) {
            if (uint64_t(m_in.left()) < 2 * rows)
                return truncated();
            counts.resize(size_t(rows));
            uint64_t sum = 0;
            const size_t least = minPackedBytes(rowBytes);
            for (uint16_t& c : counts) {
                c = m_in.u16();
                sum += c;
                if (c < least)
                    return invalid("PSD PackBits row length " + std::to_string(c));
            }
            if (!m_in.ok() || sum > uint64_t(m_in.left()))
                return truncated();
        } else if (compression == 0) {
            // Dividing rather than multiplying keeps channels times height times rowBytes from
            // overflowing.
            if (uint64_t(m_in.left()) / rowBytes < rows)
                return truncated();
        } else if (compression == 2 || compression == 3) {
            // ZIP coding belongs to layer channels
            return fail(IoError::unsupported, "unsupported PSD compression " + std::to_string(compression)
                                                  + " in the merged image");
        } else {
            return invalid("PSD compression " + std::to_string(compression));
        }

        if (!bmp.allocate(width, height, m_format))
            return fail(IoError::tooLarge, "too large: no memory for " + sizeText(width, height) + " pixels");
        if (m_format == PixelFormat::palette8)
            copyPalette(bmp);
        std::vector<uint8_t> row(rowBytes), packed;
        // rowDone receives the overall row index, so this scale maps it onto 0..100.
        m_progress.scale = 100.0 / double(rows);
        for (int c = 0; c < channels; ++c) {
            const ChannelTarget t = targetFor(m_header.depth, m_header.mode, c);
            const bool toAlpha = t.kind == ChannelTarget::alpha8 || t.kind == ChannelTarget::alphaHigh;
            Image* alpha = toAlpha ? &bmp.alphaChannel() : nullptr;
            for (int y = 0; y < height; ++y) {
                if (m_progress.cancelled())
                    return false;
                // The row's index across all channels: channel 1, row 5, with a height of 100
                // gives 105.
                const size_t k = size_t(c) * size_t(height) + size_t(y);
                if (compression == 1) {
                    packed.resize(counts[k]);
                    if (!m_in.bytes(packed.data(), packed.size()))
                        return truncated();
                    if (!unpackBits(packed.data(), packed.size(), row.data(), rowBytes))
                        return invalid("PSD PackBits data in channel " + std::to_string(c) + " row " + std::to_string(y));
                } else if (!m_in.bytes(row.data(), rowBytes)) {
                    return truncated();
                }
                // Rows of channels with no target are still read, so the stream stays in step.
                if (t.kind != ChannelTarget::ignore)
                    placeRow(t, row.data(), width, toAlpha ? nullptr : bmp.row(y), alpha ? alpha->row(y) : nullptr);
                m_progress.rowDone(int(k));
            }
        }
        if (bmp.hasAlpha())
            bmp.alphaChannel().updateFull();
        // The transparency index from the resources keys one palette entry to transparent.
        if (m_format == PixelFormat::palette8 && m_transparentIndex >= 0 && m_transparentIndex < 256)
            keyTransparentIndex(bmp);
        return true;
    }

    // Overwrites any alpha: 0 where a pixel's index equals the key, 255 everywhere else.
    void keyTransparentIndex(Image& bmp)
    {
        Image& alpha = bmp.alphaChannel();
        const uint8_t key = uint8_t(m_transparentIndex);
        for (int y = 0; y < bmp.height(); ++y) {
            const uint8_t* p = bmp.row(y);
            uint8_t* a = alpha.row(y);
            for (int x = 0; x < bmp.width(); ++x)
                a[x] = p[x] == key ? 0 : 255;
        }
        alpha.updateFull();
    }

    void copyPalette(Image& bmp) const
    {
        // Writes nothing when no 768-byte palette was read.
        for (size_t i = 0; i < m_palette.size(); ++i)
            bmp.writePalette(int(i), m_palette[i]);
    }

    // The one layer's transparency, placed at its position; alpha 0 outside it.
    static void lendAlpha(Layer& layer, Image& bmp)
    {
        Image* source = layer.bitmap.alphaIfAny();
        if (!source || source->empty())
            return;
        Image& alpha = bmp.alphaChannel();
        alpha.fill(0);
        const int64_t x = layer.posX, y = layer.posY;
        // The layer's alpha is copied only when the layer's rectangle overlaps the picture;
        // otherwise all alpha stays 0.
        if (x < bmp.width() && y < bmp.height() && x + source->width() > 0 && y + source->height() > 0)
            source->copyRect(alpha, 0, 0, source->width(), source->height(), int(x), int(y));
        alpha.updateFull();
    }

    BeIn m_in;
    CodecParams& m_params;
    ProgressRecord& m_progress;
    Header m_header;
    PixelFormat m_format = PixelFormat::none;
    std::vector<Rgb> m_palette;
    // -1 means no transparency index resource was read.
    int m_transparentIndex = -1;
    // Index of the layer being decoded, used only in failure messages.
    int m_layerIndex = 0;
    bool m_reported = false;
};

}  // namespace

// Checks the header and seeks back to where the stream was, whether or not the read succeeded. A
// PSB or a 32-bit document gives false.
bool isPsd(InStream& in)
{
    const int64_t start = in.position();
    uint8_t head[kHeaderSize];
    const bool ok = in.readExact(head, sizeof head);
    in.seek(start);
    Header h;
    return ok && h.parse(head);
}

void readPsd(InStream& in, Image& bmp, CodecParams& params, PsdLayerList* layers, bool loadLayers,
             ProgressRecord& progress, bool paramsOnly)
{
    progress.report(0);
    DocumentReader reader(in, params, progress);
    // The generic message is given only when nothing more precise was reported and the user did
    // not cancel.
    if (!reader.read(bmp, layers, loadLayers, paramsOnly) && !reader.reported() && !progress.cancelled())
        progress.fail(IoError::invalid, "damaged PSD data");
}

void readPsdStream(InStream& in, Image& bmp, CodecParams& params, bool paramsOnly, ProgressRecord& progress)
{
    // A one-layer document lends its layer's transparency: read its layer too.
    PsdLayerList layers;
    // With loadLayers false the layers are read only when the document has exactly one. They serve
    // lendAlpha and are dropped with this local list.
    readPsd(in, bmp, params, &layers, false, progress, paramsOnly);
}

}  // namespace brimvale
