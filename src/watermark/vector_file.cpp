// The "Layers and objects" template file: layers block with its layer pictures,
// then the objects block whose records are deflated.
#include "watermark/vector_file.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "formats/codec_params.h"
#include "formats/registry.h"
#include "platform/app_paths.h"
#include "platform/byte_stream.h"
#include "platform/file_replace.h"

namespace brimvale {

namespace {

// The layers block opens with kLayersMagicSize signature bytes, while the objects block uses only
// the first three bytes of its signature.
constexpr const char* kLayersMagic = kLayersSignature;
constexpr size_t kLayersMagicSize = kLayersSignatureSize;
constexpr const char* kObjectsMagic = kObjectsSignature;
// Groups are read by recursion in ObjectReader::read, so nesting deeper than this is rejected to
// keep the stack bounded.
constexpr int kMaxGroupDepth = 32;
// Deflate cannot expand data by more than about 1032 to 1; anything claiming
// more is not a deflate stream we wrote.
constexpr size_t kMaxInflateRatio = 1032;
// Object records of any real template take kilobytes.
constexpr size_t kLargestObjectRecords = size_t(64) << 20;

// Kinds with blocks of their own (only their layout is known here).
constexpr uint8_t kKindLine = 1;
constexpr uint8_t kKindArc = 4;
constexpr uint8_t kKindPicture = 5;
constexpr uint8_t kKindKindSeven = 7;
constexpr uint8_t kKindPolyline = 8;
constexpr uint8_t kKindKindNine = 9;
constexpr uint8_t kKindRuler = 11;
constexpr uint8_t kKindCustom = 12;

// ---- writing ---------------------------------------------------------------------------------

class ByteWriter {
public:
    // Appends little-endian values to the caller's vector, which it does not own. patch32 rewrites
    // bytes already written, for lengths and offsets that are known only after what follows them.
    explicit ByteWriter(std::vector<uint8_t>& out) : m_out(out) {}
    size_t size() const { return m_out.size(); }
    void u8(uint8_t v) { m_out.push_back(v); }
    void u32(uint32_t v)
    {
        // The least significant byte comes first: 0x01020304 is stored as 04 03 02 01.
        for (int i = 0; i < 4; ++i)
            m_out.push_back(uint8_t(v >> (8 * i)));
    }
    void i32(int32_t v) { u32(uint32_t(v)); }
    void f64(double v)
    {
        uint64_t bits;
        // The bit pattern of the double is copied, not converted, so ByteReader::f64 restores
        // exactly the same value.
        std::memcpy(&bits, &v, 8);
        for (int i = 0; i < 8; ++i)
            m_out.push_back(uint8_t(bits >> (8 * i)));
    }
    void bytes(const void* p, size_t n)
    {
        const auto* b = static_cast<const uint8_t*>(p);
        m_out.insert(m_out.end(), b, b + n);
    }
    void string(std::string_view s)
    {
        // The length is written as a signed 32-bit count; ByteReader::string fails the read on a
        // negative one.
        i32(int32_t(s.size()));
        bytes(s.data(), s.size());
    }
    // `at` must point at four bytes that were already written; there is no bounds check.
    void patch32(size_t at, uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            m_out[at + size_t(i)] = uint8_t(v >> (8 * i));
    }

private:
    std::vector<uint8_t>& m_out;
};

// Uses a fixed layout of five 32-bit fields, eight single-byte flags, then the whole faceName
// array including its unused tail, so readFont can take a fixed size.
void writeFont(ByteWriter& w, const LogicalFont& f)
{
    w.i32(f.height);
    w.i32(f.width);
    w.i32(f.escapement);
    w.i32(f.orientation);
    w.i32(f.weight);
    const uint8_t flags[8] = {f.italic,       f.underline,     f.strikeOut, f.charSet,
                              f.outPrecision, f.clipPrecision, f.quality,   f.pitchAndFamily};
    w.bytes(flags, sizeof flags);
    w.bytes(f.faceName, sizeof f.faceName);
}

// One record as version 'R' writes it. Only text objects are ever in a store.
void writeObject(ByteWriter& w, const VectorObject& o, int handle)
{
    // The field order mirrors what ObjectReader::read expects for kObjectsVersion. Every field
    // that older versions lack is written unconditionally here, and the handle is only the index,
    // which the reader discards.
    w.i32(handle);
    w.i32(o.left);
    w.i32(o.top);
    w.i32(o.right);
    w.i32(o.bottom);
    w.u8(o.kind);
    w.u8(o.displayFlag);
    w.u8(o.blendOperation);
    w.u8(o.softShadow.enabled);
    w.f64(o.softShadow.radius);
    w.i32(o.softShadow.offsetX);
    w.i32(o.softShadow.offsetY);
    w.i32(o.softShadow.intensity);
    w.u8(o.softShadow.colour.b);
    w.u8(o.softShadow.colour.g);
    w.u8(o.softShadow.colour.r);
    w.string(o.name);
    w.u32(o.flagWord);
    w.u32(o.penColour);
    w.u8(o.penStyle);
    w.i32(o.penWidth);
    w.u32(o.brushColour);
    w.u8(o.brushStyle);
    w.u8(o.interactionFlags);
    w.i32(o.alpha);
    w.u8(o.specialDrawing);
    w.u8(o.textQuality);
    w.i32(int32_t(o.userData.size()));
    w.bytes(o.userData.data(), o.userData.size());
    // text block
    w.u8(o.textAlignment);
    w.u8(o.autoSize);
    w.string(o.text);
    w.u8(o.hasFont);
    if (o.hasFont)
        writeFont(w, o.font);
    // A zero count writes no points and no curveFlag, and skipTextBlock reads curveFlag only for a
    // positive count.
    w.i32(int32_t(o.curvePoints.size()));
    if (!o.curvePoints.empty()) {
        for (const auto& [x, y] : o.curvePoints) {
            w.f64(x);
            w.f64(y);
        }
        w.i32(o.curveFlag);
    }
    // Comes after the text block, which is where the reader takes the editable byte for versions
    // from 'J' on.
    w.u8(o.editable);
}

bool deflateInto(std::span<const uint8_t> data, ByteWriter& w)
{
    // compressBound gives the worst-case output size, so compress2 cannot run out of room; `size`
    // is then shrunk to the bytes actually produced. Nothing is appended on failure.
    uLongf size = compressBound(uLong(data.size()));
    std::vector<uint8_t> packed(size);
    if (compress2(packed.data(), &size, data.data(), uLong(data.size()), Z_DEFAULT_COMPRESSION) != Z_OK)
        return false;
    w.bytes(packed.data(), size);
    return true;
}

// Raw and deflate pictures are prefixed by their byte count. For any other compression value,
// taken as a file type, the encoded stream is appended with no length, so the reader must find its
// end from whatever starts next.
bool writeLayerPicture(Image& bmp, int compression, ByteWriter& w)
{
    if (compression == kLayersDeflate || compression == kLayersRaw) {
        MemoryOutStream raw;
        if (!bmp.writeRaw(raw))
            return false;
        if (compression == kLayersRaw) {
            w.i32(int32_t(raw.bytes().size()));
            w.bytes(raw.bytes().data(), raw.bytes().size());
            return true;
        }
        // The count is a placeholder patched after compressing, since the deflated size is unknown
        // until then. If the stream takes 1000 bytes, 1000 goes into the four bytes at countAt.
        const size_t countAt = w.size();
        w.i32(0);
        if (!deflateInto(raw.bytes(), w))
            return false;
        w.patch32(countAt, uint32_t(w.size() - countAt - 4));
        return true;
    }
    // TIFF is stored as PNG; the layers-block header and readLayerPicture map it the same way.
    const int fileType = compression == FileType::tiff ? int(FileType::png) : compression;
    const CodecWriteFn writer = builtinWriter(fileType);
    if (!writer)
        return false;
    CodecParams params;
    params.fileType = fileType;
    // The sample layout follows the pixel format: one 1-bit sample, one 8-bit grey sample, or
    // otherwise three 8-bit colour samples.
    if (bmp.pixelFormat() == PixelFormat::bw1) {
        params.bitsPerSample = 1;
        params.samplesPerPixel = 1;
    } else if (bmp.pixelFormat() == PixelFormat::grey8) {
        params.bitsPerSample = 8;
        params.samplesPerPixel = 1;
    } else {
        params.bitsPerSample = 8;
        params.samplesPerPixel = 3;
    }
    MemoryOutStream encoded;
    // The codec reports cancellation through this flag; a flag set after the call returns counts
    // as failure, as does any exception it throws.
    bool aborting = false;
    ProgressRecord progress;
    progress.aborting = &aborting;
    try {
        writer(encoded, bmp, params, progress);
    } catch (const std::exception&) {
        return false;
    }
    if (aborting)
        return false;
    w.bytes(encoded.bytes().data(), encoded.bytes().size());
    return true;
}

// ---- reading ---------------------------------------------------------------------------------

// Bounds-checked little-endian reader over a byte span. Past the end every
// read gives 0 and ok() turns false for good.
class ByteReader {
public:
    // A start position beyond the data fails the reader from the outset, so callers may pass
    // offsets they have not checked.
    explicit ByteReader(std::span<const uint8_t> data, size_t pos = 0) : m_data(data), m_pos(pos)
    {
        if (pos > data.size())
            m_ok = false;
    }
    bool ok() const { return m_ok; }
    size_t pos() const { return m_pos; }
    // Returns 0 once failed, so every count check built on it rejects.
    size_t remaining() const { return m_ok ? m_data.size() - m_pos : 0; }
    bool need(size_t n)
    {
        // Compares n with the bytes left instead of computing m_pos + n, so a huge n cannot
        // overflow the sum.
        if (!m_ok || n > m_data.size() - m_pos)
            m_ok = false;
        return m_ok;
    }
    bool skip(size_t n)
    {
        if (need(n))
            m_pos += n;
        return m_ok;
    }
    const uint8_t* take(size_t n)
    {
        if (!need(n))
            return nullptr;
        const uint8_t* p = m_data.data() + m_pos;
        m_pos += n;
        return p;
    }
    uint8_t u8()
    {
        const uint8_t* p = take(1);
        return p ? p[0] : 0;
    }
    uint32_t u32()
    {
        const uint8_t* p = take(4);
        return p ? uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24 : 0;
    }
    int32_t i32() { return int32_t(u32()); }
    double f64()
    {
        const uint8_t* p = take(8);
        if (!p)
            return 0;
        uint64_t bits = 0;
        // Bytes are gathered from the last to the first, which gives little-endian order whatever
        // the host byte order.
        for (int i = 7; i >= 0; --i)
            bits = bits << 8 | p[i];
        double v;
        std::memcpy(&v, &bits, 8);
        return v;
    }
    /// A 32-bit length, then that many bytes.
    std::string string()
    {
        // A negative length fails the reader. A length longer than what is left fails through
        // take, and an empty string is returned.
        const int32_t n = i32();
        if (n < 0) {
            m_ok = false;
            return {};
        }
        const uint8_t* p = take(size_t(n));
        return p ? std::string(reinterpret_cast<const char*>(p), size_t(n)) : std::string();
    }
    /// A 32-bit length, then that many bytes.
    std::vector<uint8_t> lengthBytes()
    {
        const int32_t n = i32();
        if (n < 0) {
            m_ok = false;
            return {};
        }
        const uint8_t* p = take(size_t(n));
        return p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>();
    }
    void fail() { m_ok = false; }

private:
    std::span<const uint8_t> m_data;
    size_t m_pos = 0;
    bool m_ok = true;
};

// Size a raw container stream can have at most, from its first bytes: 0 while
// they are too few to tell. A stream that is no raw picture, or one larger than
// the pixel limit allows, gets a bound that makes its inflation stop early.
size_t rawStreamBound(std::span<const uint8_t> head)
{
    // Reads the palette count at offset 16, and the width, height and format just after the
    // palette. For example, 2 entries put the palette end at 26 and headerEnd at 81.
    constexpr size_t kFixed = 75;   // header without palette entries
    // Fewer than 20 bytes cannot hold the palette count; returning 0 makes inflateAll ask again
    // after the next chunk.
    if (head.size() < 20)
        return 0;
    ByteReader r(head, 16);
    const int32_t entries = r.i32();
    // An impossible palette count gives a small fixed bound, so inflation stops almost at once.
    if (entries < 0 || entries > 256)
        return kFixed;
    const size_t palette = 20 + 3 * size_t(entries);
    const size_t headerEnd = palette + 55;
    if (head.size() < headerEnd)
        return 0;
    ByteReader h(head, palette);
    const int32_t width = h.i32();
    const int32_t height = h.i32();
    const uint8_t format = h.u8();
    // Skips the fields between the format and the alignment; they take no part in the size.
    h.skip(1 + 4 + 8 + 8 + 21);
    const int32_t align = h.i32();
    // An invalid format or size gives a bound just past the header, so inflation stops instead of
    // expanding the whole stream.
    if (PixelFormat(format) == PixelFormat::none || format >= kPixelFormatCount || width <= 0 || height <= 0)
        return headerEnd + 2;
    if (uint64_t(width) * uint64_t(height) > Image::pixelLimit() || align < 8 || align > 64)
        return headerEnd;
    // The bound is the header plus pixel rows plus an 8-bit grey plane at alignment 64, plus two
    // bytes. It is computed in 64 bits and clamped to SIZE_MAX.
    const uint64_t rows = uint64_t(rowLengthFor(width, PixelFormat(format), align)) * uint64_t(height);
    const uint64_t alphaRows = uint64_t(rowLengthFor(width, PixelFormat::grey8, 64)) * uint64_t(height);
    return size_t(std::min<uint64_t>(headerEnd + rows + alphaRows + 2, SIZE_MAX));
}

// Inflates one zlib stream; false when it is broken, cut short or would grow
// past `limit` bytes. With `bound`, inflation stops (successfully) once the
// content holds as many bytes as the bound derived from its first bytes: what
// follows cannot be part of it.
bool inflateAll(std::span<const uint8_t> in, size_t limit, std::vector<uint8_t>& out,
                size_t (*bound)(std::span<const uint8_t>) = nullptr)
{
    // out is cleared first; after a failure it may still hold partial output from this call.
    out.clear();
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        return false;
    z.next_in = const_cast<Bytef*>(in.data());
    // avail_in is capped at 1 GiB to fit zlib's uInt, so a stream that has not ended within that
    // much input fails.
    z.avail_in = uInt(std::min<size_t>(in.size(), 1u << 30));
    int rc = Z_OK;
    size_t enough = SIZE_MAX;
    uint8_t chunk[16384];
    while (rc == Z_OK) {
        z.next_out = chunk;
        z.avail_out = sizeof chunk;
        rc = inflate(&z, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END)
            break;
        const size_t got = sizeof chunk - z.avail_out;
        // Output is clipped so out never passes the bound. With enough at 1000 and out at 990,
        // only 10 bytes of a 16384-byte chunk are kept; while enough is SIZE_MAX, the whole chunk
        // is kept.
        out.insert(out.end(), chunk, chunk + std::min(got, enough - std::min(enough, out.size())));
        // The bound function is asked after every chunk until it returns non-zero, and once set
        // the bound is never recomputed.
        if (bound && enough == SIZE_MAX)
            if (const size_t b = bound(out))
                enough = b;
        // Reaching the bound counts as a complete stream even if zlib has more, so trailing data
        // is never inflated.
        if (out.size() >= enough) {
            out.resize(enough);
            rc = Z_STREAM_END;
            break;
        }
        // The limit is checked after appending, so out may exceed it by up to one chunk before the
        // call fails.
        if (out.size() > limit) {
            rc = Z_MEM_ERROR;
            break;
        }
        if (rc == Z_OK && got == 0 && z.avail_in == 0) {
            rc = Z_BUF_ERROR;   // cut short
            break;
        }
    }
    inflateEnd(&z);
    return rc == Z_STREAM_END;
}

void readFont(ByteReader& r, LogicalFont& f)
{
    f.height = r.i32();
    f.width = r.i32();
    f.escapement = r.i32();
    f.orientation = r.i32();
    f.weight = r.i32();
    f.italic = r.u8();
    f.underline = r.u8();
    f.strikeOut = r.u8();
    f.charSet = r.u8();
    f.outPrecision = r.u8();
    f.clipPrecision = r.u8();
    f.quality = r.u8();
    f.pitchAndFamily = r.u8();
    // When fewer bytes remain, take fails and returns null, so faceName keeps its prior contents
    // and the reader is marked failed.
    if (const uint8_t* p = r.take(sizeof f.faceName))
        std::memcpy(f.faceName, p, sizeof f.faceName);
    f.faceName[sizeof f.faceName - 1] = 0;   // a face that fills the field is cut by one byte
}

// "font present" byte and, when 1, the record.
bool readOptionalFont(ByteReader& r, LogicalFont& f)
{
    const bool present = r.u8() != 0;
    if (present)
        readFont(r, f);
    return present;
}

// A count of fixed-size items that must fit in what is left.
bool plausibleCount(ByteReader& r, int32_t count, size_t itemSize)
{
    // Divides the bytes left by itemSize rather than multiplying by count, to avoid overflow. With
    // 100 bytes left and itemSize 20, at most 5 items pass; itemSize 0 checks only the sign.
    if (count < 0 || (itemSize && size_t(count) > r.remaining() / itemSize)) {
        r.fail();
        return false;
    }
    return r.ok();
}

// Reads one record per call and recurses into groups, keeping only text objects in m_keep; every
// other kind is parsed only to step over its bytes. Each read must consume exactly what the
// record's version wrote, or every later record is misread.
class ObjectReader {
public:
    ObjectReader(ByteReader& r, uint8_t version, std::vector<VectorObject>& keep)
        : m_r(r), m_v(version), m_keep(keep) {}

    // depth is the group nesting level, and top-level records pass 0.
    bool read(int depth);

private:
    void skipTextBlock(VectorObject& o);

    ByteReader& m_r;
    // This is the version byte from the block header; many fields exist only from a given version
    // character onward, compared by character code.
    uint8_t m_v;
    std::vector<VectorObject>& m_keep;
};

bool ObjectReader::read(int depth)
{
    ByteReader& r = m_r;
    const uint8_t v = m_v;
    VectorObject o;
    o.hasFont = false;
    // Starting with no font keeps a record without one from carrying stale data.
    o.font = LogicalFont{};
    if (v >= '<')
        r.i32();   // the handle when saved; handles are given anew in file order
    o.left = r.i32();
    o.top = r.i32();
    o.right = r.i32();
    o.bottom = r.i32();
    o.kind = r.u8();
    if (v > 'L')
        o.displayFlag = r.u8();
    if (v > 'Q')
        o.blendOperation = r.u8();
    if (v > '<') {
        o.softShadow.enabled = r.u8() != 0;
        o.softShadow.radius = r.f64();
        o.softShadow.offsetX = r.i32();
        o.softShadow.offsetY = r.i32();
    } else {
        // Records older than the shadow fields get an offset of 2 in both directions.
        o.softShadow.offsetX = o.softShadow.offsetY = 2;
    }
    if (v >= 'O') {
        o.softShadow.intensity = r.i32();
        o.softShadow.colour.b = r.u8();
        o.softShadow.colour.g = r.u8();
        o.softShadow.colour.r = r.u8();
    }
    o.name = r.string();
    o.flagWord = r.u32();
    o.penColour = r.u32();
    o.penStyle = r.u8();
    o.penWidth = r.i32();
    o.brushColour = r.u32();
    o.brushStyle = r.u8();
    o.interactionFlags = r.u8();
    if (v > '<')
        o.alpha = r.i32();
    if (v >= 0x40)
        o.specialDrawing = r.u8();
    if (v > 'P')
        o.textQuality = r.u8();
    if (v > 'H')
        o.userData = r.lengthBytes();
    // Stops before the group and kind blocks if the common part already ran past the end.
    if (!r.ok())
        return false;

    if (o.kind == kObjectGroup) {
        // Nested records follow the count; the group's own editable byte comes after them.
        const int32_t nested = r.i32();
        // The nested count is checked against the bytes left at 20 per record before recursing.
        // Text objects inside a group are kept flat in file order, and the group record itself is
        // never kept.
        if (depth >= kMaxGroupDepth || !plausibleCount(r, nested, 20))
            return false;
        for (int32_t i = 0; i < nested; ++i)
            if (!read(depth + 1))
                return false;
    }

    // Kind-specific blocks, in the order written.
    if (o.kind == kKindRuler)
        r.skip(v >= 'P' ? 7 : 6);
    if (o.kind == kKindLine || o.kind == kKindRuler)
        r.skip(1 + 1 + 4 + 4);
    if (o.kind == kKindArc)
        r.skip(16);
    if (o.kind == kKindPicture) {
        r.i32();
        if (v >= 'B')
            r.u8();
        if (v >= 'F')
            r.string();
    }
    // Texts, rulers and custom kinds carry the text block, but the result is kept only for text.
    if (o.kind == kObjectText || o.kind == kKindRuler || o.kind == kKindCustom)
        skipTextBlock(o);
    // A memo's text and font are read into o, but the memo itself is not kept. Four bytes per
    // character follow before 'C' or when the flag byte is set, so a 10-byte text skips 40.
    if (o.kind == kObjectMemo) {
        o.text = r.string();
        o.hasFont = readOptionalFont(r, o.font);
        if (v < 'C' || r.u8() != 0)
            r.skip(4 * o.text.size());
        const int32_t formats = r.i32();
        // An implausible count fails the reader and the skip is not tried; every later read then
        // returns 0.
        if (plausibleCount(r, formats, 280))
            r.skip(size_t(formats) * 280);
        r.skip(1 + 1 + 4 + 4 + 1 + 1 + 4);
        if (v > 'H' && r.u8() != 0)
            r.skip(4 + 1);
        if (v > 'G')
            r.skip(4 * 8);
        if (v > 'K')
            r.skip(1);
    }
    // Before 'J' there is no editable byte, and objects default to editable.
    o.editable = v >= 'J' ? r.u8() : 1;

    // Trailing blocks after the editable byte.
    LogicalFont unused;
    switch (o.kind) {
    case kKindKindSeven:
        r.skip(2);
        readOptionalFont(r, unused);
        break;
    case kKindPolyline: {
        const int32_t points = r.i32();
        if (plausibleCount(r, points, 8))
            r.skip(size_t(points) * 8);
        r.skip(4 * 4 + 1);
        break;
    }
    case kKindKindNine:
        r.skip(24);
        readOptionalFont(r, unused);
        break;
    case kKindCustom:
        if (r.u8() != 0)
            return false;   // a class's own data: its length is not known here
        break;
    default:
        break;
    }
    // A record that ran past the end fails the whole block, even when its kind would be discarded.
    if (!r.ok())
        return false;
    // Children of a group were pushed during the recursive reads, so m_keep follows file order.
    if (o.kind == kObjectText)
        m_keep.push_back(std::move(o));
    return true;
}

// Alignment, auto-size, text, font and curve of kinds 6, 11 and 12.
void ObjectReader::skipTextBlock(VectorObject& o)
{
    // Values land in o, but read keeps o only when it is a text object.
    ByteReader& r = m_r;
    if (m_v > '3')
        o.textAlignment = r.u8();
    if (m_v > '8')
        o.autoSize = r.u8();
    o.text = r.string();
    o.hasFont = readOptionalFont(r, o.font);
    if (m_v >= '?') {
        const int32_t points = r.i32();
        // A zero count reads nothing more, which matches writeObject writing no curveFlag for an
        // empty curve; each point takes 16 bytes, two doubles.
        if (points > 0 && plausibleCount(r, points, 16)) {
            o.curvePoints.resize(size_t(points));
            for (auto& [x, y] : o.curvePoints) {
                x = r.f64();
                y = r.f64();
            }
            o.curveFlag = r.i32();
        } else if (points < 0) {
            r.fail();
        }
    }
}

// Holds one parsed layer apart from the view until the whole file has been read, so a failure
// leaves the view unchanged. picturePos is the absolute offset of its picture in the file.
struct ParsedLayer {
    std::unique_ptr<Layer> layer;
    LayerViewSettings settings;
    uint64_t picturePos = 0;
};

// pos is an absolute file offset. end matters only for file-type codecs, since raw and deflate
// pictures carry their own length.
bool readLayerPicture(std::span<const uint8_t> file, uint64_t pos, uint64_t end, int32_t compression,
                      Image& bmp)
{
    if (pos >= file.size())
        return false;
    // end is clamped into the range from pos to the file size, so a bad following offset cannot
    // make the span run backwards or past the file.
    end = std::min<uint64_t>(std::max(end, pos), file.size());
    if (compression == kLayersDeflate || compression == kLayersRaw) {
        ByteReader r(file, size_t(pos));
        const int32_t n = r.i32();
        const uint8_t* data = (n >= 0) ? r.take(size_t(n)) : nullptr;
        if (!data)
            return false;
        std::vector<uint8_t> inflated;
        std::span<const uint8_t> raw(data, size_t(n));
        if (compression == kLayersDeflate) {
            // The limit is 1032 times the packed size plus 1024, so 1000 packed bytes may inflate
            // to at most 1,033,024; rawStreamBound may stop inflation sooner.
            if (!inflateAll(raw, raw.size() * kMaxInflateRatio + 1024, inflated, rawStreamBound))
                return false;
            raw = inflated;
        }
        MemoryInStream in(raw.data(), raw.size());
        return bmp.readRaw(in);
    }
    const int fileType = compression == FileType::tiff ? int(FileType::png) : compression;
    const CodecReadFn reader = builtinReader(fileType);
    if (!reader || end <= pos)
        return false;
    MemoryInStream in(file.data() + pos, size_t(end - pos));
    CodecParams params;
    params.fileType = fileType;
    bool aborting = false;
    ProgressRecord progress;
    progress.aborting = &aborting;
    try {
        reader(in, bmp, params, false, progress);
    } catch (const std::exception&) {
        return false;
    }
    // A codec that cancels or produces no pixels counts as failure.
    return !aborting && !bmp.empty();
}

// The layers block starting at `start`; `objectsAt` is where what follows it begins.
bool readLayersBlock(std::span<const uint8_t> file, size_t start, size_t objectsAt, std::vector<ParsedLayer>& layers)
{
    // Parses every layer header first and then every picture; nothing here touches the view.
    ByteReader r(file, start);
    const uint8_t* magic = r.take(kLayersMagicSize);
    if (!magic || std::memcmp(magic, kLayersMagic, kLayersMagicSize) != 0)
        return false;
    const int32_t version = r.i32();
    const int32_t compression = r.i32();
    const int32_t count = r.i32();
    // The layer count is checked against the bytes left before any layer is allocated.
    if (!r.ok() || version < 1 || count <= 0 || !plausibleCount(r, count, 31))
        return false;
    // The compression must be raw, deflate, or a file type with a built-in reader; this is checked
    // once, before any picture is decoded.
    if (compression != kLayersDeflate && compression != kLayersRaw &&
        !builtinReader(compression == FileType::tiff ? int(FileType::png) : compression))
        return false;
    for (int32_t i = 0; i < count; ++i) {
        ParsedLayer p;
        p.layer = std::make_unique<Layer>();
        Layer& l = *p.layer;
        LayerViewSettings& s = p.settings;
        s.flag1 = r.u8();
        s.flag2 = r.u8();
        // Clamped before narrowing, so a stored 300 becomes 255 and -5 becomes 0.
        l.transparency = uint8_t(std::clamp(r.i32(), 0, 255));
        l.posX = r.i32();
        l.posY = r.i32();
        s.flag3 = r.u8();
        s.flag4 = r.u8();
        s.setting1 = r.u8();
        s.setting2 = r.f64();
        s.setting3 = r.u8();
        // The version-gated fields must match writeLayersBlock, which always writes every field
        // for kLayersVersion.
        if (version >= 3)
            s.setting4 = r.u8();
        l.operation = r.u8();
        l.displayWidth = r.i32();
        l.displayHeight = r.i32();
        if (version >= 3) {
            s.flag5 = r.u8();
            s.flag6 = r.u8();
            l.name = r.string();
            s.userData = r.lengthBytes();
            l.mask = r.u8() != 0;
        }
        if (version >= 4)
            s.interaction = r.u8();
        if (version >= 6)
            s.flag7 = r.u8();
        const uint32_t low = r.u32();
        const uint32_t high = r.u32();
        // The picture offset is stored as two 32-bit halves, low half first.
        p.picturePos = uint64_t(high) << 32 | low;
        if (!r.ok() || l.displayWidth < 0 || l.displayHeight < 0)
            return false;
        layers.push_back(std::move(p));
    }
    // A picture written by a file type's writer runs to the next thing that follows it.
    std::vector<uint64_t> starts{objectsAt, file.size()};
    // A codec picture ends at the nearest start that follows it. With pictures at 100 and 5000 and
    // objects at 9000, the first reads 100 to 5000 and the second 5000 to 9000.
    for (const ParsedLayer& p : layers)
        starts.push_back(p.picturePos);
    std::sort(starts.begin(), starts.end());
    for (ParsedLayer& p : layers) {
        // upper_bound finds the first start strictly greater, so the layer's own entry, and any
        // duplicate of it, is passed over.
        const auto next = std::upper_bound(starts.begin(), starts.end(), p.picturePos);
        const uint64_t end = next == starts.end() ? file.size() : *next;
        if (!readLayerPicture(file, p.picturePos, end, compression, p.layer->bitmap))
            return false;
    }
    return true;
}

}  // namespace

// ---- objects block ---------------------------------------------------------------------------

void writeObjectsBlock(const std::vector<VectorObject>& objects, double measureScale, std::vector<uint8_t>& out)
{
    // Writes three signature bytes, the version, the block length (patched last), the scale as a
    // double and an empty picture table. Then come the deflated records: a count followed by each
    // object.
    ByteWriter w(out);
    const size_t start = w.size();
    w.bytes(kObjectsMagic, 3);
    w.u8(kObjectsVersion);
    const size_t lengthAt = w.size();
    w.u32(0);
    w.f64(measureScale);
    w.i32(0);   // picture table: text objects share no pictures
    std::vector<uint8_t> records;
    ByteWriter rw(records);
    rw.i32(int32_t(objects.size()));
    for (size_t i = 0; i < objects.size(); ++i)
        writeObject(rw, objects[i], int(i));
    deflateInto(records, w);
    // The length runs from the signature to the end of the deflated data; the reader skips it.
    w.patch32(lengthAt, uint32_t(w.size() - start));
}

bool readObjectsBlock(std::span<const uint8_t> block, std::vector<VectorObject>& objects, double& measureScale)
{
    // Everything is read into locals, so objects and measureScale change only on success.
    ByteReader r(block);
    const uint8_t* magic = r.take(3);
    if (!magic || std::memcmp(magic, kObjectsMagic, 3) != 0)
        return false;
    const uint8_t version = r.u8();
    if (version < kObjectsOldestVersion || version > kObjectsVersion)
        return false;
    r.u32();   // block length; the deflate stream ends by itself
    // Version '1' stores the scale as an integer; later versions store a double.
    const double scale = version == '1' ? double(r.i32()) : r.f64();
    const int32_t pictures = r.i32();
    if (!plausibleCount(r, pictures, 4))
        return false;
    for (int32_t i = 0; i < pictures; ++i)
        if (r.i32() > 0)
            return false;   // a shared picture: not part of a text template
    if (!r.ok())
        return false;
    std::vector<uint8_t> records;
    // Records may inflate to 1032 times the bytes left plus 1024, but never above the 64 MiB cap.
    const size_t limit = std::min(r.remaining() * kMaxInflateRatio + 1024, kLargestObjectRecords);
    if (!inflateAll(block.subspan(r.pos()), limit, records))
        return false;
    ByteReader rr(records);
    const int32_t count = rr.i32();
    if (!plausibleCount(rr, count, 20))
        return false;
    std::vector<VectorObject> kept;
    ObjectReader reader(rr, version, kept);
    for (int32_t i = 0; i < count; ++i)
        if (!reader.read(0))
            return false;
    objects = std::move(kept);
    measureScale = scale;
    return true;
}

// ---- whole file --------------------------------------------------------------------------------

namespace {

// Appends the layers block; picture positions are offsets in `file`.
bool writeLayersBlock(TextLayer& view, std::vector<uint8_t>& file, int compression)
{
    // Always writes the full layout for kLayersVersion. Picture offsets start as zeros and are
    // patched, in two halves, once each picture's position is known.
    ByteWriter w(file);
    w.bytes(kLayersMagic, kLayersMagicSize);
    w.i32(kLayersVersion);
    w.i32(compression == FileType::tiff ? int32_t(FileType::png) : compression);
    const int count = view.layerCount();
    w.i32(count);
    std::vector<size_t> positionAt(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        const Layer& l = view.layer(i);
        // Layers beyond the end of layerSettings get default settings.
        const LayerViewSettings s =
            size_t(i) < view.layerSettings.size() ? view.layerSettings[size_t(i)] : LayerViewSettings{};
        w.u8(s.flag1);
        w.u8(s.flag2);
        w.i32(l.transparency);
        w.i32(l.posX);
        w.i32(l.posY);
        w.u8(s.flag3);
        w.u8(s.flag4);
        w.u8(s.setting1);
        w.f64(s.setting2);
        w.u8(s.setting3);
        w.u8(s.setting4);
        w.u8(l.operation);
        w.i32(l.displayWidth);
        w.i32(l.displayHeight);
        w.u8(s.flag5);
        w.u8(s.flag6);
        w.string(l.name);
        w.i32(int32_t(s.userData.size()));
        w.bytes(s.userData.data(), s.userData.size());
        w.u8(l.mask);
        w.u8(s.interaction);
        w.u8(s.flag7);
        positionAt[size_t(i)] = w.size();
        w.u32(0);
        w.u32(0);
    }
    for (int i = 0; i < count; ++i) {
        // pos is the absolute offset in file, including anything the caller wrote before the
        // block, such as the leading 4-byte offset of writeLayersAndObjects.
        const uint64_t pos = w.size();
        w.patch32(positionAt[size_t(i)], uint32_t(pos));
        w.patch32(positionAt[size_t(i)] + 4, uint32_t(pos >> 32));
        if (!writeLayerPicture(view.layer(i).bitmap, compression, w))
            return false;
    }
    return true;
}

// Replaces the view's layers with `layers`.
void takeLayers(TextLayer& view, std::vector<ParsedLayer>& layers)
{
    // layers must not be empty, which readLayersBlock ensures by rejecting a zero count. Layer 0
    // stays and takes the first parsed layer's content, the others are inserted after it, and
    // layerSettings stays parallel to the layers.
    while (view.layerCount() > 1)
        view.removeLayer(view.layerCount() - 1);
    view.layer(0).takeFrom(*layers[0].layer);
    view.layerSettings.clear();
    view.layerSettings.push_back(layers[0].settings);
    for (size_t i = 1; i < layers.size(); ++i) {
        view.insertLayer(int(i), std::move(layers[i].layer));
        view.layerSettings.push_back(layers[i].settings);
    }
    view.setCurrentLayer(0);
}

}  // namespace

bool writeLayersAndObjects(TextLayer& view, std::vector<uint8_t>& file, int compression)
{
    // The file holds a 4-byte offset to the objects block, then the layers block, then the objects
    // block.
    file.clear();
    ByteWriter w(file);
    w.i32(0);   // objects block offset, patched below
    if (!writeLayersBlock(view, file, compression))
        return false;
    // The offset must fit the signed 32 bits that readLayersAndObjects reads it as.
    if (w.size() > size_t(INT32_MAX))
        return false;
    w.patch32(0, uint32_t(w.size()));
    writeObjectsBlock(view.objectsInDrawingOrder(), view.measureScale, file);
    return true;
}

// Writes only the layers block, with no leading offset; readLayersFile reads it from byte 0 with
// the file end as the only following start.
bool writeLayersFile(TextLayer& view, std::vector<uint8_t>& file, int compression)
{
    file.clear();
    return writeLayersBlock(view, file, compression);
}

bool readLayersFile(TextLayer& view, std::span<const uint8_t> file)
{
    std::vector<ParsedLayer> layers;
    if (!readLayersBlock(file, 0, file.size(), layers))
        return false;
    takeLayers(view, layers);
    return true;
}

bool readLayersAndObjects(TextLayer& view, std::span<const uint8_t> file)
{
    ByteReader head(file);
    const int32_t objectsAt = head.i32();
    // The objects block must start after the 4-byte offset and inside the file.
    if (!head.ok() || objectsAt < 4 || size_t(objectsAt) >= file.size())
        return false;
    std::vector<ParsedLayer> layers;
    // objectsAt also bounds the last codec picture of the layers block.
    if (!readLayersBlock(file, 4, size_t(objectsAt), layers))
        return false;
    std::vector<VectorObject> objects;
    double scale = 1.0;
    if (!readObjectsBlock(file.subspan(size_t(objectsAt)), objects, scale))
        return false;

    // Everything read: replace the view's layers and objects.
    view.removeAllObjects();
    view.clearSelection();
    takeLayers(view, layers);
    // Objects are added in file order, which is the order writeObjectsBlock took from
    // objectsInDrawingOrder.
    for (const VectorObject& o : objects)
        view.addObject(o);
    view.measureScale = scale;
    return true;
}

// ---- TextLayer file members ------------------------------------------------------------------------

bool TextLayer::saveLayersAndObjects(OutStream& out, int compression)
{
    endEditing();
    std::vector<uint8_t> file;
    return writeLayersAndObjects(*this, file, compression) && out.write(file.data(), file.size());
}

bool TextLayer::saveLayersAndObjects(const std::string& fileName, int compression)
{
    endEditing();
    std::vector<uint8_t> file;
    if (!writeLayersAndObjects(*this, file, compression))
        return false;
    // The file is built fully in memory first, so a failed serialization never calls replaceFile.
    return platform::replaceFile(fileName,
                                 std::string_view(reinterpret_cast<const char*>(file.data()), file.size()));
}

bool TextLayer::loadLayersAndObjects(InStream& in)
{
    std::vector<uint8_t> file;
    // A negative remaining() takes the chunked path; both paths cap the total at
    // kLargestTemplateFile.
    const int64_t size = in.remaining();
    if (size > int64_t(kLargestTemplateFile))
        return false;
    if (size >= 0) {
        file.resize(size_t(size));
        if (!in.readExact(file.data(), file.size()))
            return false;
    } else {
        uint8_t chunk[65536];
        for (size_t got; (got = in.read(chunk, sizeof chunk)) > 0;) {
            // The cap is checked before appending, so the buffer never grows past it.
            if (file.size() + got > kLargestTemplateFile)
                return false;
            file.insert(file.end(), chunk, chunk + got);
        }
    }
    return readLayersAndObjects(*this, file);
}

bool TextLayer::loadLayersAndObjects(const std::string& fileName)
{
    FileInStream in(fileName);
    // A file that cannot be opened fails without touching the view.
    return in.isOpen() && loadLayersAndObjects(in);
}

}  // namespace brimvale
