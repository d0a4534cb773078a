// Layered picture and the flattening of two layers (with an optional mask) into one.
#include "image/layers.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "image/extended_real.h"

namespace brimvale {

// ---- layer list ----------------------------------------------------------------------

void Layer::takeFrom(Layer& from)
{
    bitmap.moveFrom(from.bitmap);
    posX = from.posX;
    posY = from.posY;
    displayWidth = from.displayWidth;
    displayHeight = from.displayHeight;
    transparency = from.transparency;
    operation = from.operation;
    mask = from.mask;
    visible = from.visible;
    name = from.name;
}

LayeredPicture::LayeredPicture()
{
    m_layers.push_back(std::make_unique<Layer>());
    m_proc.attachHolder(this);
    m_proc.autoUndoEnabled = true;
}

void LayeredPicture::setCurrentLayer(int index)
{
    m_current = std::clamp(index, 0, layerCount() - 1);
}

int LayeredPicture::addLayer()
{
    m_layers.push_back(std::make_unique<Layer>());
    m_current = layerCount() - 1;
    return m_current;
}

int LayeredPicture::insertLayer(int index, std::unique_ptr<Layer> l)
{
    if (!l)
        l = std::make_unique<Layer>();
    index = std::clamp(index, 0, layerCount());
    m_layers.insert(m_layers.begin() + index, std::move(l));
    m_current = index;
    return index;
}

void LayeredPicture::removeLayer(int index)
{
    if (index < 0 || index >= layerCount())
        return;
    m_layers.erase(m_layers.begin() + index);
    if (m_layers.empty())
        m_layers.push_back(std::make_unique<Layer>());   // the picture layer always exists
    if (m_current > index)
        --m_current;
    m_current = std::clamp(m_current, 0, layerCount() - 1);
}

void LayeredPicture::clearLayers()
{
    m_layers.resize(1);
    Layer& base = *m_layers[0];
    base.bitmap.clear();   // keeps a platform-bitmap store platform
    base.posX = base.posY = 0;
    base.displayWidth = base.displayHeight = 0;
    base.transparency = 255;
    base.operation = 0;
    base.mask = false;
    base.visible = true;
    base.name.clear();
    m_current = 0;
}

// ---- merge -------------------------------------------------------------------------------

namespace {

// A layer's pixels at their effective size: PixelFormat::rgb24 or PixelFormat::bw1, possibly with alpha.
struct LayerPixels {
    const Image* bmp = nullptr;   // the layer's own bitmap or `owned`
    Image owned;
    int width = 0, height = 0;         // 0 x 0 covers nothing
};

int effectiveSide(int display, int own) { return display > 0 ? display : own; }

// Converts to an accepted format and resamples to the display size as needed;
// false when a copy could not be made.
bool prepareLayer(const Layer& layer, ResampleFilter filter, int threads, LayerPixels& out)
{
    if (layer.bitmap.empty())
        return true;
    out.width = effectiveSide(layer.displayWidth, layer.bitmap.width());
    out.height = effectiveSide(layer.displayHeight, layer.bitmap.height());
    out.bmp = &layer.bitmap;
    const PixelFormat f = layer.bitmap.pixelFormat();
    if (f != PixelFormat::rgb24 && f != PixelFormat::bw1) {
        out.owned.assign(layer.bitmap);
        out.owned.setPixelFormat(PixelFormat::rgb24);
        if (out.owned.pixelFormat() != PixelFormat::rgb24)
            return false;
        out.bmp = &out.owned;
    }
    if (out.bmp->width() != out.width || out.bmp->height() != out.height) {
        Image scaled;
        resampleInto(*out.bmp, scaled, out.width, out.height, filter, threads);
        if (scaled.width() != out.width || scaled.height() != out.height)
            return false;
        if (scaled.pixelFormat() != PixelFormat::rgb24 && scaled.pixelFormat() != PixelFormat::bw1)
            scaled.setPixelFormat(PixelFormat::rgb24);
        out.owned.moveFrom(scaled);
        out.bmp = &out.owned;
    }
    return out.bmp->pixelFormat() == PixelFormat::rgb24 || out.bmp->pixelFormat() == PixelFormat::bw1;
}

// The mask as PixelFormat::grey8 at its effective size, point sampled.
bool prepareMask(const Layer& layer, LayerPixels& out)
{
    if (layer.bitmap.empty())
        return true;
    out.width = effectiveSide(layer.displayWidth, layer.bitmap.width());
    out.height = effectiveSide(layer.displayHeight, layer.bitmap.height());
    out.bmp = &layer.bitmap;
    if (layer.bitmap.pixelFormat() != PixelFormat::grey8) {
        out.owned.assign(layer.bitmap);
        out.owned.setPixelFormat(PixelFormat::grey8);
        out.bmp = &out.owned;
    }
    if (out.bmp->width() != out.width || out.bmp->height() != out.height) {
        Image scaled;
        resampleInto(*out.bmp, scaled, out.width, out.height, ResampleFilter::none, 1);
        out.owned.moveFrom(scaled);
        out.bmp = &out.owned;
    }
    return out.bmp->pixelFormat() == PixelFormat::grey8 && out.bmp->width() == out.width && out.bmp->height() == out.height;
}

// One row of a layer as 24-bit colour and alpha capped by the layer's transparency;
// a row outside the layer reads the background with alpha 0.
class LayerLine {
public:
    LayerLine(const LayerPixels& px, uint8_t cap, Rgb bg)
        : m_px(px), m_cap(cap), m_colour(3 * size_t(px.width)), m_alpha(size_t(px.width))
    {
        m_outside.resize(m_colour.size());
        for (size_t i = 0; i < m_outside.size(); i += 3) {
            m_outside[i] = bg.b;
            m_outside[i + 1] = bg.g;
            m_outside[i + 2] = bg.r;
        }
        const Image* a = px.bmp ? px.bmp->alphaIfAny() : nullptr;
        // A full alpha channel means no transparency at all.
        m_alphaBmp = a && !a->empty() && !a->full() ? a : nullptr;
    }

    /// Loads layer row `r` (any value; outside rows read as background).
    void load(int64_t r)
    {
        const int w = m_px.width;
        if (r < 0 || r >= m_px.height || !m_px.bmp) {
            std::memcpy(m_colour.data(), m_outside.data(), m_colour.size());
            std::fill(m_alpha.begin(), m_alpha.end(), uint8_t(0));
            return;
        }
        const int y = int(r);
        const uint8_t* p = m_px.bmp->row(y);
        if (m_px.bmp->pixelFormat() == PixelFormat::bw1) {
            for (int x = 0; x < w; ++x)
                std::memset(&m_colour[3 * size_t(x)], (p[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0, 3);
        } else {
            std::memcpy(m_colour.data(), p, m_colour.size());
        }
        if (m_alphaBmp) {
            const uint8_t* a = m_alphaBmp->row(y);
            for (int x = 0; x < w; ++x)
                m_alpha[size_t(x)] = std::min(a[x], m_cap);
        } else {
            std::fill(m_alpha.begin(), m_alpha.end(), m_cap);
        }
    }

    const uint8_t* colour() const { return m_colour.data(); }
    uint8_t* alpha() { return m_alpha.data(); }

private:
    const LayerPixels& m_px;
    uint8_t m_cap;
    std::vector<uint8_t> m_colour;
    std::vector<uint8_t> m_alpha;
    std::vector<uint8_t> m_outside;
    const Image* m_alphaBmp = nullptr;
};

// How the upper colour combines with the lower one before blending.
template <int Op>
inline uint8_t combine(int upper, int lower)
{
    if constexpr (Op == 1)
        return clampByte(upper + lower);
    else if constexpr (Op == 2)
        return uint8_t(upper > lower ? upper - lower : lower - upper);
    else if constexpr (Op == 3)
        return clampByte(lower / std::max(upper, 1));
    else
        return uint8_t(upper);
}

// round((c2 * A2 + c1 * k) / A) as worked out extended, with no factor kept in a
// double. In real numbers the quotient is a ratio of integers with a
// denominator below 2^16, so unless it is exactly a half it lies at least 2^-17
// from one and the double value `q` rounds the same way; only a (near) half is
// worked out again extended, where it decides the side. The alpha, (255 a2 +
// (255 - a2) a1) / 255, is never a half.
long roundBlend(double q, int c1, int c2, int v1, int v2)
{
    const long r = roundEven(q);
    if (std::fabs(std::fabs(q - double(r)) - 0.5) > 1e-9)
        return r;
    const long double a1 = v1 / 255.0L;
    const long double a2 = v2 / 255.0L;
    const long double k = (1 - a2) * a1;
    return roundEvenX((c2 * a2 + c1 * k) / (a2 + k));
}

// Blends `n` pixels of the upper line over the lower one. v1, v2: alpha already
// capped by transparency (and mask). Returns the smallest alpha written.
template <int Op>
uint8_t blendSpan(const uint8_t* c1, const uint8_t* v1, const uint8_t* c2raw, const uint8_t* v2,
                  uint8_t* out, uint8_t* outAlpha, int n)
{
    uint8_t least = 255;
    for (int i = 0; i < n; ++i, c1 += 3, c2raw += 3, out += 3) {
        const uint8_t c2[3] = {combine<Op>(c2raw[0], c1[0]), combine<Op>(c2raw[1], c1[1]),
                               combine<Op>(c2raw[2], c1[2])};
        uint8_t a;
        // An opaque or a transparent upper pixel needs no arithmetic: the general
        // formula gives exactly these values there.
        if (v2[i] == 255) {
            std::memcpy(out, c2, 3);
            a = 255;
        } else if (v2[i] == 0) {
            std::memcpy(out, v1[i] ? c1 : c2, 3);
            a = v1[i];
        } else {
            const double a1 = v1[i] / 255.0;
            const double a2 = v2[i] / 255.0;
            const double k = (1 - a2) * a1;
            const double total = a2 + k;
            for (int c = 0; c < 3; ++c) {
                const double q = (c2[c] * a2 + c1[c] * k) / total;
                out[c] = clampByte(int(roundBlend(q, c1[c], c2[c], v1[i], v2[i])));
            }
            a = clampByte(int(roundEven(total * 255)));
        }
        outAlpha[i] = a;
        least = std::min(least, a);
    }
    return least;
}

using BlendFn = uint8_t (*)(const uint8_t*, const uint8_t*, const uint8_t*, const uint8_t*, uint8_t*, uint8_t*, int);

BlendFn blendFor(uint8_t operation)
{
    switch (operation) {
    case 1: return blendSpan<1>;
    case 2: return blendSpan<2>;
    case 3: return blendSpan<3>;
    default: return blendSpan<0>;   // unknown operations draw normally
    }
}

// A run of result columns [from, to) and which layers cover it horizontally.
struct Span {
    int from, to;
    bool in1, in2;
};

std::vector<Span> columnSpans(int64_t left, int64_t width, int64_t x1, int64_t w1, int64_t x2, int64_t w2)
{
    std::vector<int64_t> cuts = {0, width, x1 - left, x1 + w1 - left, x2 - left, x2 + w2 - left};
    for (int64_t& c : cuts)
        c = std::clamp<int64_t>(c, 0, width);
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    std::vector<Span> spans;
    for (size_t i = 0; i + 1 < cuts.size(); ++i) {
        const int64_t x = left + cuts[i];
        spans.push_back({int(cuts[i]), int(cuts[i + 1]), x >= x1 && x < x1 + w1, x >= x2 && x < x2 + w2});
    }
    return spans;
}

}  // namespace

void LayeredPicture::mergeLayers(int first, int second, bool remove)
{
    if (first == second || first < 0 || second < 0 || first >= layerCount() || second >= layerCount())
        return;
    const int lower = std::min(first, second);
    const int upper = std::max(first, second);
    const Layer& l1 = layer(lower);
    const Layer& l2 = layer(upper);
    const Layer* maskLayer = upper + 1 < layerCount() && layer(upper + 1).mask ? &layer(upper + 1) : nullptr;

    LayerPixels px1, px2, pxm;
    if (!prepareLayer(l1, zoomFilter, m_proc.resampleThreads(l1.bitmap), px1) ||
        !prepareLayer(l2, zoomFilter, m_proc.resampleThreads(l2.bitmap), px2) ||
        (maskLayer && !prepareMask(*maskLayer, pxm)))
        return;   // no memory for a scaled copy: leave the layers as they are

    // Positions, made non-negative in this order.
    int64_t x1 = l1.posX, y1 = l1.posY, x2 = l2.posX, y2 = l2.posY;
    int64_t xm = maskLayer ? maskLayer->posX : 0, ym = maskLayer ? maskLayer->posY : 0;
    if (x1 < 0) { x2 -= x1; xm -= x1; x1 = 0; }
    if (y1 < 0) { y2 -= y1; ym -= y1; y1 = 0; }
    if (x2 < 0) { x1 -= x2; xm -= x2; x2 = 0; }
    if (y2 < 0) { y1 -= y2; ym -= y2; y2 = 0; }
    const int64_t w1 = px1.width, h1 = px1.height, w2 = px2.width, h2 = px2.height;
    const int64_t right = std::max(x1 + w1, x2 + w2);
    const int64_t bottom = std::max(y1 + h1, y2 + h2);
    const int64_t left = lower > 0 ? std::min(x1, x2) : 0;
    const int64_t top = lower > 0 ? std::min(y1, y2) : 0;
    const int64_t width = right - left;
    const int64_t height = bottom - top;

    // When the result is exactly the bottom layer's extent, its rows are
    // written over that layer's (each row is read before it is written): one
    // full-size picture less while a frame or a watermark is laid on.
    Image& base = m_layers[size_t(lower)]->bitmap;
    const bool inPlace = lower == 0 && px1.bmp == &base && base.pixelFormat() == PixelFormat::rgb24 && x1 == 0 &&
                         y1 == 0 && width == w1 && height == h1;
    Image separate, separateAlpha;
    Image& result = inPlace ? base : separate;
    if (width > 0 && height > 0) {
        if (width > INT_MAX || height > INT_MAX ||
            (!inPlace && !result.allocate(int(width), int(height), PixelFormat::rgb24)))
            return;
        // In place, the result's transparency is only made once a row has
        // some: a frame laid on an opaque photo needs none.
        Image& resultAlpha = inPlace ? separateAlpha : result.alphaChannel();
        std::vector<uint8_t> alphaLine(inPlace ? size_t(width) : 0);
        const auto makeAlpha = [&](int rowsOpaque) {
            resultAlpha.memoryThreshold = base.memoryThreshold;
            if (!resultAlpha.allocate(int(width), int(height), PixelFormat::grey8))
                return false;
            for (int r = 0; r < rowsOpaque; ++r)
                std::memset(resultAlpha.row(r), 255, size_t(width));
            resultAlpha.setFull(false);
            return true;
        };
        if (!inPlace && resultAlpha.empty())
            return;
        resultAlpha.setFull(false);

        const Rgb bg = toRGB(background);
        LayerLine line1(px1, l1.transparency, bg);
        LayerLine line2(px2, l2.transparency, bg);
        // Columns of the upper layer's line that the mask covers.
        const int64_t maskFrom = std::clamp<int64_t>(xm - x2, 0, w2);
        const int64_t maskTo = std::clamp<int64_t>(xm + pxm.width - x2, 0, w2);
        const std::vector<Span> spans = columnSpans(left, width, x1, w1, x2, w2);
        const BlendFn blend = blendFor(l2.operation);
        std::vector<uint8_t> bgLine(3 * size_t(width));
        for (size_t i = 0; i < bgLine.size(); i += 3) {
            bgLine[i] = bg.b;
            bgLine[i + 1] = bg.g;
            bgLine[i + 2] = bg.r;
        }
        uint8_t least = 255;
        for (int r = 0; r < int(height); ++r) {
            const int64_t y = top + r;
            line1.load(y - y1);
            line2.load(y - y2);
            if (maskLayer) {
                // Outside the mask the upper layer is fully transparent.
                uint8_t* a2 = line2.alpha();
                const int64_t my = y - ym;
                const bool rowInside = pxm.bmp && my >= 0 && my < pxm.height;
                const uint8_t* m = rowInside ? pxm.bmp->row(int(my)) : nullptr;
                for (int64_t x = 0; x < w2; ++x) {
                    const uint8_t mv = m && x >= maskFrom && x < maskTo ? m[x + x2 - xm] : 0;
                    a2[x] = std::min(a2[x], mv);
                }
            }
            // The result and its alpha are two stores: both rows stay mapped.
            uint8_t* out = result.row(r);
            uint8_t* outAlpha = inPlace ? alphaLine.data() : resultAlpha.row(r);
            if (!out || !outAlpha)
                return;
            const uint8_t* c1 = line1.colour();
            const uint8_t* c2 = line2.colour();
            const uint8_t* a1 = line1.alpha();
            const uint8_t* a2 = line2.alpha();
            for (const Span& s : spans) {
                const int n = s.to - s.from;
                const int64_t j1 = left + s.from - x1;   // index into the lower line
                const int64_t j2 = left + s.from - x2;   // index into the upper line
                uint8_t* o = out + 3 * size_t(s.from);
                uint8_t* oa = outAlpha + s.from;
                if (s.in1 && s.in2) {
                    least = std::min(least, blend(c1 + 3 * j1, a1 + j1, c2 + 3 * j2, a2 + j2, o, oa, n));
                } else if (s.in1 || s.in2) {
                    const uint8_t* c = s.in1 ? c1 + 3 * j1 : c2 + 3 * j2;
                    const uint8_t* a = s.in1 ? a1 + j1 : a2 + j2;
                    std::memcpy(o, c, 3 * size_t(n));
                    std::memcpy(oa, a, size_t(n));
                    least = std::min(least, *std::min_element(a, a + n));
                } else {
                    std::memcpy(o, bgLine.data(), 3 * size_t(n));
                    std::memset(oa, 0, size_t(n));
                    least = 0;
                }
            }
            if (inPlace && (!resultAlpha.empty() || least < 255)) {
                if (resultAlpha.empty() && !makeAlpha(r))
                    return;
                std::memcpy(resultAlpha.row(r), alphaLine.data(), size_t(width));
            }
        }
        if (inPlace)
            result.setFull(false);   // as a freshly made result
        // Everything opaque: a plain 24-bit picture.
        if (least == 255) {
            result.removeAlpha(false);
        } else {
            if (inPlace)
                result.alphaChannel().moveFrom(resultAlpha);
            result.alphaChannel().setFull(false);
        }
    }

    auto merged = std::make_unique<Layer>();
    merged->bitmap.moveFrom(result);
    merged->posX = lower > 0 ? std::min(l1.posX, l2.posX) : 0;
    merged->posY = lower > 0 ? std::min(l1.posY, l2.posY) : 0;
    merged->operation = l1.operation;
    merged->mask = l1.mask;
    merged->visible = l1.visible;
    merged->name = l1.name;

    if (remove) {
        if (maskLayer)
            m_layers.erase(m_layers.begin() + upper + 1);
        m_layers.erase(m_layers.begin() + upper);
    }
    m_layers.erase(m_layers.begin() + lower);
    m_layers.insert(m_layers.begin() + lower, std::move(merged));
    m_current = lower;
}

}  // namespace brimvale
