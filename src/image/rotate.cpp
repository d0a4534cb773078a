// Rotation: lossless quarter and half turns in every pixel format, and a
// nearest-pixel (or, on request, bilinear) turn by any other angle.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <vector>

#include "image/extended_real.h"
#include "image/image_ops.h"

namespace brimvale {

namespace {

constexpr long double kPi = std::numbers::pi_v<long double>;
// Rows of a temp-file source are copied into scratch bands of about this size.
constexpr size_t kBandBytes = size_t(16) << 20;
// Tile edge of the in-memory quarter turn; a tile of source rows stays in cache.
constexpr int kTile = 64;

// Whole pixels of 1 to 6 bytes.
template <int N>
struct BytePixel {
    static void copy(const uint8_t* s, int sx, uint8_t* d, int dx)
    {
        std::memcpy(d + size_t(N) * size_t(dx), s + size_t(N) * size_t(sx), N);
    }
};

// PixelFormat::bw1: the destination starts cleared, so only set bits are written.
struct BitPixel {
    static void copy(const uint8_t* s, int sx, uint8_t* d, int dx)
    {
        if (s[sx >> 3] & (0x80 >> (sx & 7)))
            d[dx >> 3] |= uint8_t(0x80 >> (dx & 7));
    }
};

// Calls fn with the pixel copier of `format`, chosen once per picture.
template <class Fn>
void withPixel(PixelFormat format, Fn&& fn)
{
    switch (bytesPerPixel(format)) {
    case 0: fn(BitPixel{}); break;
    case 1: fn(BytePixel<1>{}); break;
    case 2: fn(BytePixel<2>{}); break;
    case 3: fn(BytePixel<3>{}); break;
    case 4: fn(BytePixel<4>{}); break;
    case 6: fn(BytePixel<6>{}); break;
    default: break;
    }
}

// Source rows reachable by pointer: every row of a memory picture, or a band
// of a temp-file picture copied into scratch (its rows are mapped one at a time).
class SourceRows {
public:
    explicit SourceRows(const Image& src) : m_src(src), m_stable(src.rowsStable())
    {
        const size_t fit = kBandBytes / std::max<size_t>(src.rowLength(), 1);
        m_bandRows = m_stable ? src.height() : int(std::min(std::max<size_t>(fit, 1), size_t(src.height())));
    }

    /// Rows loaded by one load() call (the last band may be shorter).
    int bandRows() const { return m_bandRows; }

    /// Makes rows [first, end) reachable; `end - first` is at most bandRows() + 1.
    bool load(int first, int end)
    {
        first = std::max(first, 0);
        end = std::min(end, m_src.height());
        m_first = first;
        m_rows.assign(size_t(std::max(end - first, 0)), nullptr);
        if (!m_stable)
            m_scratch.resize(m_src.rowLength() * m_rows.size());
        for (int y = first; y < end; ++y) {
            const uint8_t* p = m_src.row(y);
            if (!p)
                return false;
            if (m_stable) {
                m_rows[size_t(y - first)] = p;
            } else {
                uint8_t* copy = m_scratch.data() + m_src.rowLength() * size_t(y - first);
                std::memcpy(copy, p, m_src.rowLength());
                m_rows[size_t(y - first)] = copy;
            }
        }
        return true;
    }

    /// Row `y` when loaded, else nullptr.
    const uint8_t* at(int y) const
    {
        const unsigned i = unsigned(y - m_first);
        return i < m_rows.size() ? m_rows[i] : nullptr;
    }

private:
    const Image& m_src;
    bool m_stable;
    int m_bandRows = 1;
    int m_first = 0;
    std::vector<const uint8_t*> m_rows;
    std::vector<uint8_t> m_scratch;
};

// Progress as the share of `total` destination rows written.
struct Progress {
    const ProgressFn& fn;
    int64_t total = 1;
    int64_t done = 0;
    void advance(int64_t rows)
    {
        done += rows;
        if (fn)
            fn(int(std::min<int64_t>(done * 100 / std::max<int64_t>(total, 1), 100)));
    }
};

// The fresh result: same format, settings and kind of store as `like`.
bool allocateLike(const Image& like, Image& dst, int w, int h)
{
    dst.memoryThreshold = like.memoryThreshold;
    dst.rowAlignment = like.rowAlignment;
    dst.setPlatformBitmap(like.location() == PixelStorage::platformBitmap);
    if (!dst.allocate(w, h, like.pixelFormat()))
        return false;
    if (const Rgb* pal = like.palette())
        for (int i = 0; i < like.paletteCount(); ++i)
            dst.writePalette(i, pal[i]);
    return true;
}

int bands(const SourceRows& rows, int height) { return (height + rows.bandRows() - 1) / rows.bandRows(); }

// Quarter turn into `dst` (H0 x W0, cleared for PixelFormat::bw1). Counter-clockwise: source
// (x, y) goes to (y, W0 - 1 - x); clockwise: to (H0 - 1 - y, x).
template <class Pixel>
void quarterTurn(const Image& src, Image& dst, bool counterClockwise, Progress& progress)
{
    const int w0 = src.width();
    const int h0 = src.height();
    SourceRows rows(src);
    progress.total = int64_t(bands(rows, h0)) * w0;
    // Memory destinations are walked in square tiles so that the source rows of a
    // tile stay in cache; a temp-file destination row is written whole, once per band.
    const bool tiled = dst.rowsStable();
    for (int b0 = 0; b0 < h0; b0 += rows.bandRows()) {
        const int b1 = std::min(b0 + rows.bandRows(), h0);
        if (!rows.load(b0, b1))
            return;
        // Destination columns this band of source rows lands in.
        const int xFirst = counterClockwise ? b0 : h0 - b1;
        const int xEnd = counterClockwise ? b1 : h0 - b0;
        const int tileW = tiled ? kTile : xEnd - xFirst;
        const int tileH = tiled ? kTile : 1;
        for (int y0 = 0; y0 < w0; y0 += tileH) {
            const int y1 = std::min(y0 + tileH, w0);
            for (int x0 = xFirst; x0 < xEnd; x0 += tileW) {
                const int x1 = std::min(x0 + tileW, xEnd);
                for (int y = y0; y < y1; ++y) {
                    uint8_t* d = dst.row(y);
                    if (!d)
                        return;
                    if (counterClockwise) {
                        const int sx = w0 - 1 - y;
                        for (int x = x0; x < x1; ++x)
                            Pixel::copy(rows.at(x), sx, d, x);
                    } else {
                        for (int x = x0; x < x1; ++x)
                            Pixel::copy(rows.at(h0 - 1 - x), y, d, x);
                    }
                }
            }
            progress.advance(y1 - y0);
        }
    }
}

// Half turn: source (x, y) goes to (W0 - 1 - x, H0 - 1 - y).
template <class Pixel>
void halfTurn(const Image& src, Image& dst, Progress& progress)
{
    const int w0 = src.width();
    const int h0 = src.height();
    progress.total = h0;
    for (int y = 0; y < h0; ++y) {
        const uint8_t* s = src.row(h0 - 1 - y);   // two pictures: both rows stay mapped
        uint8_t* d = dst.row(y);
        if (!s || !d)
            return;
        for (int x = 0; x < w0; ++x)
            Pixel::copy(s, w0 - 1 - x, d, x);
        progress.advance(1);
    }
}

// Half turn of a picture whose rows stay mapped, in its own rows: a second
// picture of the same size is not needed. Rows are swapped in pairs from both
// ends, each reversed on the way through scratch rows.
template <class Pixel>
void halfTurnInPlace(Image& bmp, const ProgressFn& fn)
{
    const int w = bmp.width();
    const int h = bmp.height();
    const size_t used = bytesPerPixel(bmp.pixelFormat()) ? size_t(w) * size_t(bytesPerPixel(bmp.pixelFormat()))
                                                         : bmp.rowLength();   // 1-bit: padding bits cleared
    std::vector<uint8_t> top(bmp.rowLength()), bottom(bmp.rowLength());
    Progress progress{fn};
    progress.total = (h + 1) / 2;
    for (int y = 0; y < (h + 1) / 2; ++y) {
        uint8_t* a = bmp.row(y);
        uint8_t* b = bmp.row(h - 1 - y);
        std::fill(top.begin(), top.end(), uint8_t(0));
        std::fill(bottom.begin(), bottom.end(), uint8_t(0));
        for (int x = 0; x < w; ++x) {
            Pixel::copy(b, w - 1 - x, top.data(), x);
            Pixel::copy(a, w - 1 - x, bottom.data(), x);
        }
        std::memcpy(a, top.data(), used);
        if (b != a)
            std::memcpy(b, bottom.data(), used);
        progress.advance(1);
    }
}

// Size and inverse mapping of a turn by an arbitrary angle. The nearest-pixel
// source of destination (x, y) is column t1[x] - t2[y] and row t3[x] + t4[y],
// each term rounded on its own (halves to even).
struct Geometry {
    int width = 0, height = 0;
    long double cosA = 1, sinA = 0;   // extended: the sizes and terms round them once
    double scx = 0, scy = 0, dcx = 0, dcy = 0;
    std::vector<long> t1, t3;   // per destination column
    std::vector<long> t2, t4;   // per destination row
};

bool makeGeometry(int w0, int h0, double angle, Geometry& g)
{
    const long double radians = angle * (kPi / 180);
    g.cosA = std::cos(radians);
    g.sinA = std::sin(radians);
    const long double w = std::fabs(g.cosA) * w0 + std::fabs(g.sinA) * h0;
    const long double h = std::fabs(g.sinA) * w0 + std::fabs(g.cosA) * h0;
    if (!(w < 1e9L && h < 1e9L))
        return false;
    g.width = std::max(int(roundEvenX(w)), 1);
    g.height = std::max(int(roundEvenX(h)), 1);
    g.scx = (w0 - 1) / 2.0;
    g.scy = (h0 - 1) / 2.0;
    g.dcx = (g.width - 1) / 2.0;
    g.dcy = (g.height - 1) / 2.0;
    g.t1.resize(size_t(g.width));
    g.t3.resize(size_t(g.width));
    for (int x = 0; x < g.width; ++x) {
        g.t1[size_t(x)] = roundEvenX((x - g.dcx) * g.cosA + g.scx);
        g.t3[size_t(x)] = roundEvenX((x - g.dcx) * g.sinA + g.scy);
    }
    g.t2.resize(size_t(g.height));
    g.t4.resize(size_t(g.height));
    for (int y = 0; y < g.height; ++y) {
        g.t2[size_t(y)] = roundEvenX((y - g.dcy) * g.sinA);
        g.t4[size_t(y)] = roundEvenX((y - g.dcy) * g.cosA);
    }
    return true;
}

// Nearest-pixel turn into `dst`, already filled with the background.
template <class Pixel>
void turnNearest(const Image& src, Image& dst, const Geometry& g, Progress& progress)
{
    const long w0 = src.width();
    const int h0 = src.height();
    SourceRows rows(src);
    progress.total = int64_t(bands(rows, h0)) * g.height;
    for (int b0 = 0; b0 < h0; b0 += rows.bandRows()) {
        const int b1 = std::min(b0 + rows.bandRows(), h0);
        if (!rows.load(b0, b1))
            return;
        for (int y = 0; y < g.height; ++y) {
            uint8_t* d = dst.row(y);
            if (!d)
                return;
            const long t2 = g.t2[size_t(y)];
            const long t4 = g.t4[size_t(y)];
            for (int x = 0; x < g.width; ++x) {
                const long sy = g.t3[size_t(x)] + t4;
                const long sx = g.t1[size_t(x)] - t2;
                if (sy < b0 || sy >= b1 || sx < 0 || sx >= w0)
                    continue;
                Pixel::copy(rows.at(int(sy)), int(sx), d, x);
            }
            progress.advance(1);
        }
    }
}

// Bilinear turn of a PixelFormat::rgb24 (C = 3) or PixelFormat::grey8 (C = 1) picture into `dst`, already
// filled with the background; neighbours outside the source count as background,
// which smooths the edges. Weights are 8-bit fractions.
template <int C>
void turnBilinear(const Image& src, Image& dst, const Geometry& g, const uint8_t* bg,
                  Progress& progress)
{
    const int w0 = src.width();
    const int h0 = src.height();
    std::vector<double> fxCol(size_t(g.width)), fyCol(size_t(g.width));
    for (int x = 0; x < g.width; ++x) {
        fxCol[size_t(x)] = double((x - g.dcx) * g.cosA + g.scx);
        fyCol[size_t(x)] = double((x - g.dcx) * g.sinA + g.scy);
    }
    SourceRows rows(src);
    progress.total = int64_t(bands(rows, h0)) * g.height;
    for (int b0 = 0; b0 < h0; b0 += rows.bandRows()) {
        const int b1 = std::min(b0 + rows.bandRows(), h0);
        // A pixel belongs to the band holding its upper neighbour row; the row
        // below that is loaded too.
        if (!rows.load(b0, b1 + 1))
            return;
        const int ownFirst = b0 == 0 ? -1 : b0;
        for (int y = 0; y < g.height; ++y) {
            uint8_t* d = dst.row(y);
            if (!d)
                return;
            const double dy = y - g.dcy;
            const double sx = double(dy * g.sinA);
            const double sy = double(dy * g.cosA);
            for (int x = 0; x < g.width; ++x) {
                const double fx = fxCol[size_t(x)] - sx;
                const double fy = fyCol[size_t(x)] + sy;
                if (!(fx >= -1 && fx < w0 && fy >= -1 && fy < h0))
                    continue;
                const int ix = int(std::floor(fx));
                const int iy = int(std::floor(fy));
                if (iy < ownFirst || iy >= b1)
                    continue;
                const int ux = int((fx - ix) * 256 + 0.5);
                const int uy = int((fy - iy) * 256 + 0.5);
                const uint8_t* r0 = rows.at(iy);
                const uint8_t* r1 = rows.at(iy + 1);
                const bool left = ix >= 0;
                const bool right = ix + 1 < w0;
                for (int c = 0; c < C; ++c) {
                    const int p00 = r0 && left ? r0[C * ix + c] : bg[c];
                    const int p10 = r0 && right ? r0[C * (ix + 1) + c] : bg[c];
                    const int p01 = r1 && left ? r1[C * ix + c] : bg[c];
                    const int p11 = r1 && right ? r1[C * (ix + 1) + c] : bg[c];
                    const int top = p00 * (256 - ux) + p10 * ux;
                    const int bottom = p01 * (256 - ux) + p11 * ux;
                    d[C * x + c] = uint8_t((top * (256 - uy) + bottom * uy + 32768) >> 16);
                }
            }
            progress.advance(1);
        }
    }
}

// 0, 90 (counter-clockwise), 180 or 270 (clockwise) for whole multiples of 90
// degrees; -1 for any other angle.
int exactTurn(double angle)
{
    if (angle != std::trunc(angle))
        return -1;
    const double m = std::fmod(angle, 360.0);   // keeps the sign of the angle
    if (std::fmod(m, 90.0) != 0)
        return -1;
    const int q = int(m);
    return q < 0 ? q + 360 : q;
}

// Builds the turned copy of `src` in `dst`; false when it could not be made.
bool rotateInto(const Image& src, Image& dst, double angle, int turn, Color bg,
                bool bilinear, const ProgressFn& fn)
{
    Progress progress{fn};
    const PixelFormat format = src.pixelFormat();
    if (turn >= 0) {
        const bool half = turn == 180;
        if (!allocateLike(src, dst, half ? src.width() : src.height(), half ? src.height() : src.width()))
            return false;
        if (format == PixelFormat::bw1)
            dst.fill(0);
        withPixel(format, [&](auto pixel) {
            using Pixel = decltype(pixel);
            if (half)
                halfTurn<Pixel>(src, dst, progress);
            else
                quarterTurn<Pixel>(src, dst, turn == 90, progress);
        });
        dst.setFull(src.full());
        return true;
    }
    Geometry g;
    if (!makeGeometry(src.width(), src.height(), angle, g) || !allocateLike(src, dst, g.width, g.height))
        return false;
    dst.fill(format == PixelFormat::bw1 ? 0.0 : double(bg));
    const bool bgFull = dst.full();
    if (bilinear && format == PixelFormat::rgb24) {
        const Rgb c = toRGB(bg);
        const uint8_t fill[3] = {c.b, c.g, c.r};
        turnBilinear<3>(src, dst, g, fill, progress);
    } else if (bilinear && format == PixelFormat::grey8) {
        const uint8_t fill[1] = {uint8_t(bg)};
        turnBilinear<1>(src, dst, g, fill, progress);
    } else {
        withPixel(format, [&](auto pixel) { turnNearest<decltype(pixel)>(src, dst, g, progress); });
    }
    dst.setFull(bgFull && src.full());
    return true;
}

// Turns `bmp` and its alpha channel (whose new area becomes transparent).
void rotateBitmap(Image& bmp, double angle, Color bg, bool bilinear, const ProgressFn& fn)
{
    if (bmp.empty() || angle == 0 || !std::isfinite(angle))
        return;
    const int turn = exactTurn(angle);
    if (turn == 0)
        return;   // a whole number of turns leaves every pixel where it was
    bilinear = bilinear && turn < 0 && bmp.pixelFormat() == PixelFormat::rgb24;
    if (turn == 180 && bmp.rowsStable()) {
        Image* alpha = bmp.alphaIfAny();
        if (alpha && alpha->empty())
            alpha = nullptr;
        if (!alpha || alpha->rowsStable()) {
            withPixel(bmp.pixelFormat(), [&](auto pixel) { halfTurnInPlace<decltype(pixel)>(bmp, fn); });
            if (alpha)
                withPixel(alpha->pixelFormat(), [&](auto pixel) { halfTurnInPlace<decltype(pixel)>(*alpha, {}); });
            return;
        }
    }
    Image result;
    if (!rotateInto(bmp, result, angle, turn, bg & 0xFFFFFF, bilinear, fn))
        return;
    const Image* alpha = bmp.alphaIfAny();
    if (alpha && !alpha->empty()) {
        Image& turned = result.alphaChannel();
        if (!rotateInto(*alpha, turned, angle, turn, 0, bilinear, {}) || turned.empty())
            return;
        if (turn < 0)
            turned.updateFull();
    }
    bmp.moveFrom(result);
}

}  // namespace

void rotatePicture(Image& bmp, double angle, Color bg)
{
    rotateBitmap(bmp, angle, bg, false, {});
}

void ImageOps::rotate(double angle, bool antialias, int antialiasMode, int64_t background)
{
    Image* bmp = bitmap();
    if (!bmp || bmp->empty() || angle == 0 || !std::isfinite(angle))
        return;
    char caption[400];
    std::snprintf(caption, sizeof caption, "Rotate %f", angle);
    autoUndo(caption);
    const Color bg = background == -1 ? fillColor : Color(uint64_t(background));
    // Interpolation only for 24-bit pictures; one-bit pictures keep the exact path.
    rotateBitmap(*bmp, angle, bg, antialias, [this](int p) { progress(p); });
}

}  // namespace brimvale
