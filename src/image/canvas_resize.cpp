// Canvas resize: crops or extends the picture without scaling, placing the old
// content by a horizontal and a vertical alignment.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "image/image_ops.h"

namespace brimvale {

namespace {

/// Row pixels as units of whole bytes: PixelFormat::bw1 rows are unpacked to one byte (0 or
/// 1) per pixel, so moves and fills need no bit arithmetic.
class RowUnits {
public:
    // The buffer is sized from the width at construction, so a RowUnits must be built after any
    // setWidth. imageResize does this by creating a new one inside each fill or move. It keeps a
    // reference to `bmp` and must not outlive it.
    explicit RowUnits(Image& bmp)
        : m_bmp(bmp), m_bits(bmp.pixelFormat() == PixelFormat::bw1),
          m_unit(m_bits ? 1 : size_t(bytesPerPixel(bmp.pixelFormat()))),
          m_units(size_t(bmp.width()) * m_unit)
    {
    }

    size_t unit() const { return m_unit; }
    int width() const { return m_bmp.width(); }
    uint8_t* at(int x) { return m_units.data() + size_t(x) * m_unit; }

    // For PixelFormat::bw1, pixel x lives in byte x >> 3, leftmost pixel in the high bit. Example:
    // x = 10 is bit 7 - 2 = 5 of byte 1.
    void load(int y)
    {
        const uint8_t* p = m_bmp.row(y);
        if (!m_bits) {
            std::memcpy(m_units.data(), p, m_units.size());
            return;
        }
        for (int x = 0; x < m_bmp.width(); ++x)
            m_units[size_t(x)] = (p[x >> 3] >> (7 - (x & 7))) & 1;
    }

    void store(int y)
    {
        uint8_t* p = m_bmp.row(y);
        if (!m_bits) {
            std::memcpy(p, m_units.data(), m_units.size());
            return;
        }
        // Each bit is set or cleared on its own, so the padding bits past the width keep whatever
        // they held before.
        for (int x = 0; x < m_bmp.width(); ++x) {
            const auto mask = uint8_t(0x80 >> (x & 7));
            p[x >> 3] = m_units[size_t(x)] ? uint8_t(p[x >> 3] | mask) : uint8_t(p[x >> 3] & ~mask);
        }
    }

    // Both ends are clipped to the row. A range that lies wholly outside the row writes nothing.
    void fill(int x1, int x2, const std::vector<uint8_t>& pixel)
    {
        x1 = std::max(x1, 0);
        x2 = std::min(x2, width() - 1);
        for (int x = x1; x <= x2; ++x)
            std::memcpy(at(x), pixel.data(), m_unit);
    }

private:
    Image& m_bmp;
    bool m_bits;
    size_t m_unit;
    std::vector<uint8_t> m_units;
};

/// One pixel of `bmp`'s format showing platform colour `bg`, as RowUnits keeps it.
std::vector<uint8_t> fillPixel(const Image& bmp, Color bg)
{
    const Rgb c = toRGB(bg);
    const uint8_t grey = greyOf(c.r, c.g, c.b);
    switch (bmp.pixelFormat()) {
    case PixelFormat::bw1:
        // A 1-bit pixel is white when the grey of the colour is 128 or more.
        return {uint8_t(grey >= 128 ? 1 : 0)};
    case PixelFormat::grey8:
        return {grey};
    case PixelFormat::rgb24:
        return {c.b, c.g, c.r};
    case PixelFormat::palette8: {
        // The nearest palette entry; the palette itself is left alone.
        int best = 0;
        long bestDistance = -1;
        for (int i = 0; i < bmp.paletteCount(); ++i) {
            Rgb e;
            bmp.readPalette(i, e);
            const long d = long(e.r - c.r) * (e.r - c.r) + long(e.g - c.g) * (e.g - c.g) +
                           long(e.b - c.b) * (e.b - c.b);
            // Compares squared RGB distance. On a tie the lower index wins, and an empty palette
            // gives index 0.
            if (bestDistance < 0 || d < bestDistance) {
                bestDistance = d;
                best = i;
            }
        }
        return {uint8_t(best)};
    }
    default: {
        // Whatever the container's own conversion makes of the colour.
        Image one;
        one.memoryThreshold = int64_t(1) << 40;
        if (!one.allocate(1, 1, PixelFormat::rgb24))
            return std::vector<uint8_t>(size_t(bytesPerPixel(bmp.pixelFormat())), 0);
        uint8_t* p = one.row(0);
        p[0] = c.b;
        p[1] = c.g;
        p[2] = c.r;
        one.setPixelFormat(bmp.pixelFormat());
        std::vector<uint8_t> out(size_t(bytesPerPixel(bmp.pixelFormat())), 0);
        // If the container's conversion did not produce the requested format, the pixel stays all
        // zero bytes.
        if (one.pixelFormat() == bmp.pixelFormat())
            std::memcpy(out.data(), one.row(0), out.size());
        return out;
    }
    }
}

void fillColumns(Image& bmp, int x1, int x2, int y1, int y2, const std::vector<uint8_t>& pixel)
{
    RowUnits units(bmp);
    // Rows are clipped to the picture. Each row is unpacked, filled and packed again.
    for (int y = std::max(y1, 0); y <= std::min(y2, bmp.height() - 1); ++y) {
        units.load(y);
        units.fill(x1, x2, pixel);
        units.store(y);
    }
}

/// Moves columns sx .. sx + w - 1 of rows 0 .. rows - 1 to start at dx: the block
/// is lifted out, its old place filled, then it is laid down again (clipped).
void moveColumns(Image& bmp, int sx, int w, int dx, int rows, const std::vector<uint8_t>& pixel)
{
    RowUnits units(bmp);
    const int first = std::max(sx, 0);
    const int last = std::min(sx + w, bmp.width()) - 1;
    if (first > last)
        return;
    // The block is saved before its old place is filled, so overlapping source and destination
    // ranges still move correctly. Example: sx = 3, w = 4 and dx = 0 moves columns 3 to 6 into 0
    // to 3, and columns 4 to 6 are left in the fill colour.
    std::vector<uint8_t> block(size_t(last - first + 1) * units.unit());
    for (int y = 0; y < std::min(rows, bmp.height()); ++y) {
        units.load(y);
        std::memcpy(block.data(), units.at(first), block.size());
        units.fill(first, last, pixel);
        for (int x = first; x <= last; ++x) {
            const int to = dx + (x - sx);
            if (to >= 0 && to < units.width())
                std::memcpy(units.at(to), block.data() + size_t(x - first) * units.unit(), units.unit());
        }
        units.store(y);
    }
}

/// Moves rows sy .. sy + h - 1 to start at dy, filling the rows they leave.
void moveRows(Image& bmp, int sy, int h, int dy, const std::vector<uint8_t>& pixel)
{
    const int height = bmp.height();
    const int first = std::max(sy, 0);
    const int last = std::min(sy + h, height) - 1;
    if (first > last || dy == sy)
        return;
    const size_t n = bmp.rowLength();
    std::vector<uint8_t> scratch(n);
    auto copyRow = [&](int from, int to) {
        if (to < 0 || to >= height)
            return;
        std::memcpy(scratch.data(), bmp.row(from), n);
        std::memcpy(bmp.row(to), scratch.data(), n);
    };
    const int shift = dy - sy;
    // A downward move copies from the bottom up, so no row is overwritten before it has been read.
    // Only the vacated leading rows are then filled. Example: sy = 2, h = 3 and dy = 0 copies rows
    // 2 to 4 into 0 to 2 and fills rows 3 and 4.
    if (shift > 0) {
        for (int y = last; y >= first; --y)
            copyRow(y, y + shift);
        fillColumns(bmp, 0, bmp.width() - 1, first, std::min(last, first + shift - 1), pixel);
    } else {
        for (int y = first; y <= last; ++y)
            copyRow(y, y + shift);
        fillColumns(bmp, 0, bmp.width() - 1, std::max(first, last + shift + 1), last, pixel);
    }
}

int alignedOffset(int spare, int align)
{
    // Align 1 centres the content, rounding the offset down, align 2 puts it at the far end, and
    // any other value puts it at 0. Example: spare 5 with align 1 gives 2.
    return align == 1 ? spare / 2 : (align == 2 ? spare : 0);
}

}  // namespace

void imageResize(Image& bmp, int newWidth, int newHeight, int hAlign, int vAlign, int alphaFill, Color bg)
{
    if (bmp.empty() || newWidth < 1 || newHeight < 1)
        return;
    const int w0 = bmp.width(), h0 = bmp.height();
    if (newWidth == w0 && newHeight == h0)
        return;
    const std::vector<uint8_t> pixel = fillPixel(bmp, bg);
    const std::vector<uint8_t> alphaPixel{clampByte(alphaFill)};
    // A picture of a single pixel is first painted in the fill colour, so its old content is not
    // kept.
    if (w0 < 2 && h0 < 2)
        fillColumns(bmp, 0, w0 - 1, 0, h0 - 1, pixel);
    // A fill that is not fully opaque makes the alpha channel exist first, so the new area
    // receives alphaFill in it.
    if (alphaFill < 255)
        bmp.alphaChannel();

    // The picture and its alpha channel get the same fills and moves.
    auto both = [&](auto&& op) {
        op(bmp, pixel);
        if (Image* alpha = bmp.alphaIfAny())
            op(*alpha, alphaPixel);
    };

    // When shrinking, the part that is kept is moved to the origin before setWidth and setHeight
    // cut off the rest. Width is handled before height.
    if (newWidth < w0) {
        const int from = alignedOffset(w0 - newWidth, hAlign);
        if (from > 0)
            both([&](Image& b, const std::vector<uint8_t>& p) { moveColumns(b, from, newWidth, 0, h0, p); });
    }
    if (newHeight < h0) {
        const int from = alignedOffset(h0 - newHeight, vAlign);
        if (from > 0)
            both([&](Image& b, const std::vector<uint8_t>& p) { moveRows(b, from, newHeight, 0, p); });
    }

    bmp.setWidth(newWidth);
    bmp.setHeight(newHeight);

    // When growing, the size is set first, the new strip is filled, and then the old block is
    // moved to its aligned offset. The move is clipped to the current height.
    if (newWidth > w0) {
        both([&](Image& b, const std::vector<uint8_t>& p) { fillColumns(b, w0, newWidth - 1, 0, newHeight - 1, p); });
        const int to = alignedOffset(newWidth - w0, hAlign);
        if (to > 0)
            both([&](Image& b, const std::vector<uint8_t>& p) { moveColumns(b, 0, w0, to, h0, p); });
    }
    if (newHeight > h0) {
        both([&](Image& b, const std::vector<uint8_t>& p) { fillColumns(b, 0, newWidth - 1, h0, newHeight - 1, p); });
        const int to = alignedOffset(newHeight - h0, vAlign);
        if (to > 0)
            both([&](Image& b, const std::vector<uint8_t>& p) { moveRows(b, 0, h0, to, p); });
    }
}

void ImageOps::resizeCanvas(int newWidth, int newHeight, int hAlign, int vAlign, int alphaFill)
{
    Image* bmp = bitmap();
    if (!bmp || bmp->empty())
        return;
    // A call that would change nothing returns before autoUndo, so no empty undo step is recorded.
    if (newWidth < 1 || newHeight < 1 || (newWidth == bmp->width() && newHeight == bmp->height()))
        return;
    autoUndo("ImageResize " + std::to_string(newWidth) + "," + std::to_string(newHeight));
    imageResize(*bmp, newWidth, newHeight, hAlign, vAlign, alphaFill, fillColor);
}

}  // namespace brimvale
