// The raw container stream: "PICBITMAPRAW", settings, rows top first, alpha.
#include <cstring>
#include <vector>

#include "image/image.h"
#include "platform/byte_stream.h"

namespace brimvale {

namespace {

// Twelve bytes with no terminating zero; they are written and compared by length.
constexpr char kMagic[12] = {'P', 'I', 'C', 'B', 'I', 'T', 'M', 'A', 'P', 'R', 'A', 'W'};

}  // namespace

// Writes the header in the exact order readRaw reads it: magic, version 0, the palette count with
// blue-green-red triples, the sizes, the format and full flags, paletteSize, the grey range, 21
// zero bytes and the row alignment. Then come the rows, top first, and the alpha part. Each write
// is chained on ok, so nothing more is written after the first failure.
bool Image::writeRaw(OutStream& out) const
{
    bool ok = out.write(kMagic, sizeof kMagic);
    ok = ok && out.i32le(0);   // version
    const int count = paletteCount();
    ok = ok && out.i32le(count);
    for (int i = 0; i < count && ok; ++i) {
        const Rgb& c = m_palette[size_t(i)];
        const uint8_t e[3] = {c.b, c.g, c.r};
        ok = out.write(e, 3);
    }
    ok = ok && out.i32le(m_width) && out.i32le(m_height) && out.u8(uint8_t(m_format)) && out.u8(m_full ? 1 : 0);
    ok = ok && out.i32le(paletteSize) && out.f64le(greyRangeMin) && out.f64le(greyRangeMax);
    const uint8_t reserved[16 + 1 + 4] = {};   // four floats, one byte, one integer: zero here
    ok = ok && out.write(reserved, sizeof reserved);
    ok = ok && out.i32le(rowAlignment);
    if (!ok)
        return false;
    // Each row is written as rowLength bytes, alignment padding included, so readRaw must rebuild
    // rows of the same length. An empty picture writes no rows.
    auto writeRows = [&out](const Image& b) {
        if (b.empty())
            return true;
        out.reserveMore(b.rowLength() * size_t(b.height()));
        std::vector<uint8_t> scratch(b.rowLength());
        for (int y = 0; y < b.height(); ++y) {
            std::memcpy(scratch.data(), b.row(y), b.rowLength());
            if (!out.write(scratch.data(), scratch.size()))
                return false;
        }
        return true;
    };
    if (!writeRows(*this))
        return false;
    const bool alpha = m_alpha && !m_alpha->empty();
    // One flag byte is always written; alpha rows and their full flag follow only for a non-empty
    // alpha channel.
    if (!out.u8(alpha ? 1 : 0))
        return false;
    if (alpha)
        return writeRows(*m_alpha) && out.u8(m_alpha->m_full ? 1 : 0);
    return true;
}

// Builds the whole picture in fresh and moves it into this object only after every read has
// succeeded, so any failure returns false with this picture unchanged.
bool Image::readRaw(InStream& in)
{
    char magic[sizeof kMagic];
    if (!in.readExact(magic, sizeof magic) || std::memcmp(magic, kMagic, sizeof magic) != 0)
        return false;
    // Any non-negative version is accepted.
    if (in.i32le() < 0)
        return false;
    const int32_t count = in.i32le();
    if (in.exhausted() || count < 0 || count > 256)
        return false;
    std::vector<Rgb> pal(static_cast<size_t>(count));
    for (Rgb& c : pal) {
        uint8_t e[3];
        if (!in.readExact(e, 3))
            return false;
        c = Rgb{e[0], e[1], e[2]};
    }
    const int32_t w = in.i32le();
    const int32_t h = in.i32le();
    const uint8_t format = in.u8();
    const bool full = in.u8() != 0;
    const int32_t palSize = in.i32le();
    const double gmin = in.f64le();
    const double gmax = in.f64le();
    uint8_t reserved[16 + 1 + 4];
    // The 21 reserved bytes are read and ignored; exhausted is checked after the reads that follow
    // them.
    in.readExact(reserved, sizeof reserved);
    const int32_t align = in.i32le();
    if (in.exhausted() || format >= kPixelFormatCount || (align != 8 && align != 16 && align != 32 && align != 64))
        return false;

    Image fresh;
    fresh.memoryThreshold = memoryThreshold;
    // fresh takes the current picture's kind of store, and the memory threshold it already has.
    fresh.setPlatformBitmap(m_location == PixelStorage::platformBitmap);
    fresh.rowAlignment = align;
    if (PixelFormat(format) != PixelFormat::none) {
        // A lying size must not reserve memory the stream cannot fill.
        const uint64_t need = uint64_t(rowLengthFor(w, PixelFormat(format), align)) * uint64_t(h > 0 ? h : 0);
        // A negative remaining() means the stream length is unknown, and then the check is
        // skipped.
        if (in.remaining() >= 0 && uint64_t(in.remaining()) < need)
            return false;
        if (!fresh.allocate(w, h, PixelFormat(format)))
            return false;
    }
    fresh.paletteSize = palSize;
    fresh.greyRangeMin = gmin;
    fresh.greyRangeMax = gmax;
    for (int i = 0; i < count; ++i)
        fresh.writePalette(i, pal[size_t(i)]);
    auto readRows = [&in](Image& b) {
        for (int y = 0; y < b.height(); ++y)
            if (!in.readExact(b.row(y), b.rowLength()))
                return false;
        return true;
    };
    if (!readRows(fresh))
        return false;
    fresh.m_full = full;
    const bool hasAlphaRows = in.u8() != 0;
    if (in.exhausted())
        return false;
    // Alpha rows are read only for a non-empty picture, and into an alpha channel sized from it.
    if (hasAlphaRows && !fresh.empty()) {
        Image& a = fresh.alphaChannel();
        if (!readRows(a))
            return false;
        a.m_full = in.u8() != 0;
        if (in.exhausted())
            return false;
    }
    // The platform and alpha-role flags are kept across moveFrom, and the header values are set
    // again afterwards. A picture that is itself an alpha channel drops any alpha it has just
    // read.
    const bool platform = m_platform;
    const bool wasAlpha = m_isAlpha;
    moveFrom(fresh);
    m_platform = platform;
    m_isAlpha = wasAlpha;
    paletteSize = palSize;
    greyRangeMin = gmin;
    greyRangeMax = gmax;
    rowAlignment = align;
    if (wasAlpha)
        m_alpha.reset();
    return true;
}

}  // namespace brimvale
