// Text objects into pixels. Plain text goes straight onto the picture; text
// with a shadow, an opacity below 255, a blend operation or the special-drawing
// flag is drawn into a colour and a coverage plane first and composited.
#include "watermark/text_draw.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <string_view>

namespace brimvale {

namespace {

using Ext = long double;   // the extended precision the offsets are computed in

// Text quality byte -> platform font quality: antialiased, ClearType,
// ClearType natural, default.
constexpr uint8_t kFontQuality[4] = {4, 5, 6, 0};
// With kDraftQuality, a platform quality that textFontFor turns antialiasing off for.
constexpr uint8_t kNonAntialiasedQuality = 3;
constexpr uint8_t kDraftQuality = 1;
// Longest text drawn, in bytes: keeps the pixel advance of any text within int.
constexpr size_t kLongestDrawnText = 65536;
// The shadow extent is clamped: the planes are clipped to the picture anyway.
constexpr int kLargestShadowExtent = 1 << 20;

// Half-open bounds in 64-bit, so box arithmetic on int coordinates with margins cannot overflow.
struct Rect {   // [x0, x1) x [y0, y1)
    int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool empty() const { return x1 <= x0 || y1 <= y0; }
    Rect grown(int64_t by) const { return {x0 - by, y0 - by, x1 + by, y1 + by}; }
    Rect operator&(const Rect& o) const
    {
        return {std::max(x0, o.x0), std::max(y0, o.y0), std::min(x1, o.x1), std::min(y1, o.y1)};
    }
};

bool isBlankText(std::string_view s)
{
    // Bytes up to the space count as blank; bytes of 0x80 and above (UTF-8 lead and continuation
    // bytes) are signed negative as char, hence the uint8_t cast.
    return std::all_of(s.begin(), s.end(), [](char c) { return uint8_t(c) <= ' '; });
}

std::string_view drawnText(std::string_view s)
{
    if (s.size() <= kLongestDrawnText)
        return s;
    size_t n = kLongestDrawnText;
    // s[n] is the first byte cut off; while it is a UTF-8 continuation byte (10xxxxxx) the cut
    // moves back, so the character it belongs to is dropped whole rather than split.
    while (n > 0 && (uint8_t(s[n]) & 0xC0) == 0x80)
        --n;
    return s.substr(0, n);
}

int64_t truncTo64(Ext v)
{
    // NaN fails v == v and gives 0; other values are truncated toward zero and held within plus or
    // minus 2^62.
    if (!(v == v))
        return 0;
    constexpr Ext kLimit = Ext(int64_t(1) << 62);
    return int64_t(std::clamp(std::trunc(v), -kLimit, kLimit));
}

int shadowExtent(const SoftShadow& s)
{
    // Example: offsets 3 and -4 with radius 2.5 give 2 * 4 + trunc(12.5) = 20; a NaN radius counts
    // as 0 and the result is at least 1.
    const Ext off = std::max(std::fabs(Ext(s.offsetX)), std::fabs(Ext(s.offsetY)));
    const Ext r = s.radius == s.radius ? Ext(s.radius) : 0;
    const Ext e = 2 * off + std::trunc(5 * r);
    return int(std::clamp<Ext>(e, 1, kLargestShadowExtent));
}

uint8_t blendChannel(int upper, int lower, int a)
{
    return uint8_t((upper * a + lower * (255 - a) + 127) / 255);   // never a tie: 255 is odd
}

// The upper colour combined with the lower one by a layer operation.
uint8_t combine(uint8_t op, int upper, int lower)
{
    switch (op) {
    // Operation 1 adds through clampByte, 2 takes the absolute difference, 3 divides the lower by
    // the upper with the upper held at 1 or more; any other value keeps the upper colour.
    case 1: return clampByte(upper + lower);
    case 2: return uint8_t(upper > lower ? upper - lower : lower - upper);
    case 3: return clampByte(lower / std::max(upper, 1));
    default: return uint8_t(upper);
    }
}

// The text of `o`, rendered and clipped to its box and to `limit`; (x, y) is
// where the raster's corner lies in picture coordinates.
struct TextInk {
    int64_t x = 0, y = 0;
    platform::Coverage coverage;
};

TextInk renderObjectText(const VectorObject& o, const Rect& limit, bool antialias)
{
    TextInk ink;
    const std::string_view text = drawnText(o.text);
    const int64_t L = o.left, T = o.top, R = o.right, B = o.bottom;
    // The text is clipped to its object box as well as to the limit, so nothing of it is drawn
    // outside the box.
    const Rect clip = Rect{L, T, R, B} & limit;
    if (clip.empty())
        return ink;
    // Zoom 1: the object coordinates are picture pixels here.
    const platform::FontSpec font = textFontFor(o, 1, B - T, antialias);
    const platform::TextExtent ext = platform::measureText(font, text);
    const TextOffset off = textOffset(o, R - L, B - T, ext.width, ext.height, 1);
    const int64_t ax = L + off.dx, ay = T + off.dy;
    // Ink lies within the turned text rectangle; a margin covers overhangs and bars.
    const Ext theta = Ext(font.escapement) / 10 * std::numbers::pi_v<Ext> / 180;
    const Ext c = std::cos(theta), s = std::sin(theta);
    const Ext xs[4] = {0, ext.width * c, ext.height * s, ext.width * c + ext.height * s};
    const Ext ys[4] = {0, -ext.width * s, ext.height * c, -ext.width * s + ext.height * c};
    // The pad adds half the text height plus two pixels around the turned rectangle, and the extra
    // 1 makes the right and bottom edges inclusive.
    const int64_t pad = 2 + ext.height / 2;
    const Rect bounds{ax + truncTo64(*std::min_element(xs, xs + 4)) - pad,
                      ay + truncTo64(*std::min_element(ys, ys + 4)) - pad,
                      ax + truncTo64(*std::max_element(xs, xs + 4)) + pad + 1,
                      ay + truncTo64(*std::max_element(ys, ys + 4)) + pad + 1};
    const Rect area = clip & bounds;
    if (area.empty())
        return ink;
    ink.x = area.x0;
    ink.y = area.y0;
    // The anchor is passed relative to the raster corner, so the coverage lines up with area.x0,
    // area.y0 in the picture.
    ink.coverage = platform::renderTextCoverage(font, text, int(ax - area.x0), int(ay - area.y0),
                                                int(area.x1 - area.x0), int(area.y1 - area.y0));
    return ink;
}

// Pen outline and brush fill of the object's box, as a paint callback per pixel.
template <typename Paint>
void paintBox(const VectorObject& o, const Rect& limit, Paint paint)
{
    // Right and bottom are inclusive, hence the +1.
    const Rect box = Rect{o.left, o.top, int64_t(o.right) + 1, int64_t(o.bottom) + 1};
    // The brush fills the box first, and the pen band painted after it covers the brush along the
    // edges.
    if (o.brushStyle != kBrushNone) {
        const Rect r = box & limit;
        for (int64_t y = r.y0; y < r.y1; ++y)
            for (int64_t x = r.x0; x < r.x1; ++x)
                paint(x, y, o.brushColour);
    }
    if (o.penStyle != kPenNone && o.penWidth > 0) {
        const int64_t w = o.penWidth;
        const Rect r = box & limit;
        for (int64_t y = r.y0; y < r.y1; ++y)
            for (int64_t x = r.x0; x < r.x1; ++x)
                if (x < box.x0 + w || x >= box.x1 - w || y < box.y0 + w || y >= box.y1 - w)
                    paint(x, y, o.penColour);
    }
}

void drawDirect(const VectorObject& o, Image& pic, bool antialias)
{
    // Using the picture as limit keeps every row and column written within the bitmap.
    const Rect picture{0, 0, pic.width(), pic.height()};
    paintBox(o, picture, [&pic](int64_t x, int64_t y, Color c) {
        const Rgb rgb = toRGB(c);
        uint8_t* p = pic.row(int(y)) + 3 * x;
        // Rows are blue, green, red.
        p[0] = rgb.b, p[1] = rgb.g, p[2] = rgb.r;
    });
    const TextInk ink = renderObjectText(o, picture, antialias);
    const Rgb pen = toRGB(o.penColour);
    for (int y = 0; y < ink.coverage.height; ++y) {
        const uint8_t* cov = ink.coverage.samples.data() + size_t(y) * size_t(ink.coverage.width);
        uint8_t* p = pic.row(int(ink.y) + y) + 3 * ink.x;
        for (int x = 0; x < ink.coverage.width; ++x, p += 3) {
            // Each coverage sample mixes the pen colour over the pixel; zero coverage leaves it
            // untouched.
            if (const int a = cov[x]) {
                p[0] = blendChannel(pen.b, p[0], a);
                p[1] = blendChannel(pen.g, p[1], a);
                p[2] = blendChannel(pen.r, p[2], a);
            }
        }
    }
}

void drawOffScreen(const VectorObject& o, Image& pic, bool antialias)
{
    const Rect picture{0, 0, pic.width(), pic.height()};
    // Half the pen width, rounded up, reaches beyond the box on each side.
    const int64_t margin = o.penStyle != kPenNone ? std::clamp<int64_t>((int64_t(o.penWidth) + 1) / 2, 0, 1 << 20) : 0;
    const Rect box = Rect{o.left, o.top, int64_t(o.right) + 1, int64_t(o.bottom) + 1}.grown(margin);
    const int e = o.softShadow.enabled ? shadowExtent(o.softShadow) : 0;
    // The planes cover the box plus the shadow extent, cut to the picture.
    const Rect region = box.grown(e) & picture;
    if (region.empty() || box.empty())
        return;

    ObjectPlanes planes;
    planes.left = int(region.x0);
    planes.top = int(region.y0);
    const int w = int(region.x1 - region.x0), h = int(region.y1 - region.y0);
    // Colour starts as the pen colour everywhere and coverage as 0, so only painted or inked
    // pixels show.
    planes.colour.assign(size_t(w) * size_t(h), toRGB(o.penColour));
    planes.coverage.width = w;
    planes.coverage.height = h;
    planes.coverage.samples.assign(size_t(w) * size_t(h), 0);
    auto index = [&](int64_t x, int64_t y) { return size_t(y - region.y0) * size_t(w) + size_t(x - region.x0); };

    paintBox(o, region, [&](int64_t x, int64_t y, Color c) {
        planes.colour[index(x, y)] = toRGB(c);
        // Box paint is fully opaque in the coverage plane.
        planes.coverage.samples[index(x, y)] = 255;
    });
    const TextInk ink = renderObjectText(o, region, antialias);
    const Rgb pen = toRGB(o.penColour);
    for (int y = 0; y < ink.coverage.height; ++y)
        for (int x = 0; x < ink.coverage.width; ++x) {
            const int a = ink.coverage.at(x, y);
            if (!a)
                continue;
            const size_t i = index(ink.x + x, ink.y + y);
            Rgb& c = planes.colour[i];
            c = Rgb{blendChannel(pen.b, c.b, a), blendChannel(pen.g, c.g, a), blendChannel(pen.r, c.r, a)};
            // Text coverage only raises the plane's coverage, so text over a filled box stays at
            // 255.
            planes.coverage.samples[i] = std::max<uint8_t>(planes.coverage.samples[i], uint8_t(a));
        }

    if (o.softShadow.enabled) {
        // Box corners in plane coordinates, held within reach of the planes.
        auto local = [&](int64_t v, int64_t origin, int size) {
            // Box corners may lie outside the clipped region; they are held a little beyond the
            // planes so the shadow windows stay sensible.
            return int(std::clamp<int64_t>(v - origin, -int64_t(e) - 2, int64_t(size) + e + 2));
        };
        applySoftShadow(planes, local(box.x0, region.x0, w), local(box.y0, region.y0, h),
                        local(box.x1 - 1, region.x0, w), local(box.y1 - 1, region.y0, h), o.softShadow);
    }

    const int alpha = std::clamp(o.alpha, 0, 255);
    for (int y = 0; y < h; ++y) {
        uint8_t* p = pic.row(planes.top + y) + 3 * size_t(planes.left);
        const Rgb* c = planes.colour.data() + size_t(y) * size_t(w);
        const uint8_t* cov = planes.coverage.samples.data() + size_t(y) * size_t(w);
        for (int x = 0; x < w; ++x, p += 3) {
            // The object's opacity scales coverage, rounded: 128 coverage at alpha 128 gives 64.
            const int a = alpha == 255 ? cov[x] : (cov[x] * alpha + 127) / 255;
            if (!a)
                continue;
            // The colour plane is first combined with the pixel under it by the blend operation,
            // then mixed over it by the scaled coverage.
            p[0] = blendChannel(combine(o.blendOperation, c[x].b, p[0]), p[0], a);
            p[1] = blendChannel(combine(o.blendOperation, c[x].g, p[1]), p[1], a);
            p[2] = blendChannel(combine(o.blendOperation, c[x].r, p[2]), p[2], a);
        }
    }
}

void drawTextObject(const VectorObject& o, Image& pic, bool antialias)
{
    if (o.kind != kObjectText || isBlankText(o.text))
        return;
    // The plane path is taken for a shadow, opacity below 255, a blend operation or the
    // special-drawing flag; only plain text draws straight onto the picture.
    const bool direct = !o.softShadow.enabled && o.alpha == 255 && o.blendOperation == 0 && o.specialDrawing == 0;
    if (direct)
        drawDirect(o, pic, antialias);
    else
        drawOffScreen(o, pic, antialias);
}

}  // namespace

platform::FontSpec textFontFor(const VectorObject& o, int z, int64_t boxHeight, bool antialias)
{
    platform::FontSpec f;
    // An object without a font uses a default LogicalFont.
    const LogicalFont lf = o.hasFont ? o.font : LogicalFont{};
    f.face = lf.face();
    // A font height of 0 takes the box height; otherwise the font height times zoom z, held within
    // plus or minus 2^30.
    const int64_t h = lf.height != 0 ? int64_t(z) * lf.height : boxHeight;
    f.height = int(std::clamp<int64_t>(h, -(int64_t(1) << 30), int64_t(1) << 30));
    f.weight = lf.weight;
    f.italic = lf.italic != 0;
    f.underline = lf.underline != 0;
    f.strikeOut = lf.strikeOut != 0;
    f.escapement = lf.escapement;
    // A quality byte of 4 or more falls back to entry 0.
    const uint8_t quality = kFontQuality[o.textQuality < 4 ? o.textQuality : 0];
    f.antialias = antialias && quality != kNonAntialiasedQuality && quality != kDraftQuality;
    return f;
}

TextOffset textOffset(const VectorObject& o, int64_t boxW, int64_t boxH, int tw, int th, int z)
{
    const Ext theta = Ext(o.hasFont ? o.font.escapement : 0) / 10 * std::numbers::pi_v<Ext> / 180;
    const Ext c = std::cos(theta), s = std::sin(theta);
    const Ext W = Ext(boxW), H = Ext(boxH), TW = Ext(tw), TH = Ext(th);
    // With a pen, the text stays z * (penWidth + 1) pixels off the box edge, rounded by roundEven.
    const int64_t penMargin = o.penStyle != kPenNone ? roundEven(double(z) * (double(o.penWidth) + 1)) : 0;
    TextOffset off;
    // Vertical centring of the turned text: unturned, a 100-high box and 20-high text give dy 40.
    off.dy = truncTo64(H - TH * c + TW * s) / 2;
    switch (o.textAlignment) {
    // A text turned upward starts TH sin below its top left, so that distance is added to keep it
    // inside on the left.
    case kAlignLeft: off.dx = std::llabs(truncTo64(TH * s)) + penMargin; break;
    // A text turned up-left reaches right of its start by TH sin: right
    // alignment keeps that corner inside the box instead of cutting it off.
    case kAlignRight: off.dx = truncTo64(W - TW * c - std::max(TH * s, Ext(0))) - penMargin; break;
    case kAlignCentre:
    // Justified text is placed as centred.
    case kAlignJustified: off.dx = truncTo64(W - TW * c - TH * s) / 2; break;
    // Any other alignment value puts the text at the box's left edge.
    default: off.dx = 0; break;
    }
    return off;
}

std::vector<int32_t> gaussianKernel(double radius)
{
    // A non-positive or NaN radius gives the one-tap identity kernel.
    if (!(radius > 0))
        return {65536};
    Ext w[201];
    Ext sum = 0;
    for (int i = 0; i <= 200; ++i) {
        // 201 taps at distances -100..100 from the centre, in units of the radius.
        const Ext x = (i - 100) / Ext(radius);
        w[i] = std::exp(-(x * x) / 2);
        sum += w[i];
    }
    int32_t scaled[201];
    for (int i = 0; i <= 200; ++i)
        scaled[i] = int32_t(std::lrint(w[i] * 65536 / sum));
    int h = 1;
    // Trims to the outermost tap still nonzero after rounding, keeping at least 3 taps: the result
    // has 2h + 1 entries.
    for (int k = 100; k >= 1; --k)
        if (scaled[100 - k] || scaled[100 + k]) {
            h = k;
            break;
        }
    return std::vector<int32_t>(scaled + 100 - h, scaled + 100 + h + 1);
}

void gaussianBlur(Plane& plane, int x0, int y0, int x1, int y1, double radius)
{
    x0 = std::max(x0, 0);
    y0 = std::max(y0, 0);
    x1 = std::min(x1, plane.width);
    y1 = std::min(y1, plane.height);
    if (x1 <= x0 || y1 <= y0 || !(radius > 0))
        return;
    const std::vector<int32_t> k = gaussianKernel(radius);
    const int h = int(k.size() / 2);
    // One buffer for a whole row or column, copied before convolving, so the pass can write back
    // in place.
    std::vector<uint8_t> line(size_t(std::max(x1 - x0, y1 - y0)));
    auto convolve = [&](int n, auto sample, auto store) {
        for (int i = 0; i < n; ++i)
            line[size_t(i)] = sample(i);
        for (int i = 0; i < n; ++i) {
            int64_t sum = 0;
            for (int t = -h; t <= h; ++t)
                sum += int64_t(k[size_t(t + h)]) * line[size_t(std::clamp(i + t, 0, n - 1))];
            // Rounds the 16.16 sum to a byte and caps it at 255.
            store(i, uint8_t(std::min<int64_t>((sum + 32768) >> 16, 255)));
        }
    };
    // Separable blur: every row of the window first, then every column.
    for (int y = y0; y < y1; ++y)
        convolve(x1 - x0, [&](int i) { return plane.at(x0 + i, y); },
                 [&](int i, uint8_t v) { plane.at(x0 + i, y) = v; });
    for (int x = x0; x < x1; ++x)
        convolve(y1 - y0, [&](int i) { return plane.at(x, y0 + i); },
                 [&](int i, uint8_t v) { plane.at(x, y0 + i) = v; });
}

void applySoftShadow(ObjectPlanes& planes, int bx0, int by0, int bx1, int by1, const SoftShadow& shadow)
{
    Plane& C = planes.coverage;
    const int W = C.width, H = C.height;
    const int e = shadowExtent(shadow);
    const int half = e / 2;
    // The blur window is the box grown by half the extent, cut to the plane.
    const int wx0 = std::max(bx0 - half, 0), wy0 = std::max(by0 - half, 0);
    const int wx1 = std::min(bx1 + half + 1, W), wy1 = std::min(by1 + half + 1, H);
    // The unblurred coverage, kept to tell object pixels from the shadow around them.
    const Plane S = C;
    gaussianBlur(C, wx0, wy0, wx1, wy1, shadow.radius);

    const int64_t ox = shadow.offsetX, oy = shadow.offsetY;
    // The blurred window is shifted by the offset: each pixel takes the value from (x - ox, y -
    // oy) inside the window, and 0 where that lies outside.
    if ((ox || oy) && wx1 > wx0 && wy1 > wy0) {
        const int ww = wx1 - wx0, wh = wy1 - wy0;
        std::vector<uint8_t> blurred(size_t(ww) * size_t(wh));
        for (int y = 0; y < wh; ++y)
            std::memcpy(&blurred[size_t(y) * size_t(ww)], &C.at(wx0, wy0 + y), size_t(ww));
        for (int y = 0; y < wh; ++y)
            for (int x = 0; x < ww; ++x) {
                const int64_t sx = x - ox, sy = y - oy;
                C.at(wx0 + x, wy0 + y) =
                    sx >= 0 && sx < ww && sy >= 0 && sy < wh ? blurred[size_t(sy) * size_t(ww) + size_t(sx)] : 0;
            }
    }

    // Intensity 100 gives divisor 1 (the shadow as blurred), 0 gives 3 (a third as strong), 150 or
    // more gives 0 or less (full strength).
    const Ext divisor = 3 - 2 * Ext(shadow.intensity) / 100;
    const Rgb sc = shadow.colour;
    const int gx0 = std::max(bx0 - e, 0), gy0 = std::max(by0 - e, 0);
    const int gx1 = std::min(bx1 + e + 1, W), gy1 = std::min(by1 + e + 1, H);
    for (int y = gy0; y < gy1; ++y)
        for (int x = gx0; x < gx1; ++x) {
            const int s = S.samples[size_t(y) * size_t(W) + size_t(x)];
            uint8_t& c = C.at(x, y);
            const int a = c;
            Rgb& P = planes.colour[size_t(y) * size_t(W) + size_t(x)];
            // Outside the object the pixel becomes pure shadow colour with the divided coverage.
            if (s == 0 && a > 0) {
                P = sc;
                if (divisor != 1)   // a divisor of 0 or less asks for more than full strength
                    c = divisor > 0 ? uint8_t(std::min<Ext>(std::trunc(a / divisor), 255)) : uint8_t(255);
            } else if (s > 0 && s < 255) {
                const Ext A = Ext(a) / 255, Sf = Ext(s) / 255;
                auto mix = [&](uint8_t shadowC, uint8_t& p) {
                    const Ext q = std::trunc(A * shadowC + (1 - A) * p);
                    p = uint8_t(std::trunc(Sf * p + (1 - Sf) * q));
                };
                mix(sc.b, P.b);
                mix(sc.g, P.g);
                mix(sc.r, P.r);
                c = uint8_t(std::trunc((Sf + A * (1 - Sf)) * 255));
            } else {
                // Fully covered object pixels, and pixels neither object nor shadow, get their
                // original coverage back.
                c = uint8_t(s);
            }
        }
}

void drawObjectsIntoPicture(const std::vector<VectorObject>& objects, Image& picture, bool antialias)
{
    if (picture.empty())
        return;
    const bool anyText = std::any_of(objects.begin(), objects.end(), [](const VectorObject& o) {
        return o.kind == kObjectText && !isBlankText(o.text);
    });
    // Nothing is drawn when no object has non-blank text or text rendering cannot be set up.
    if (!anyText || !platform::ensureTextRendering())
        return;
    // An rgb24 picture is drawn on in place, object by object in list order, so later objects
    // cover earlier ones.
    if (picture.pixelFormat() == PixelFormat::rgb24) {
        for (const VectorObject& o : objects)
            drawTextObject(o, picture, antialias);
        return;
    }
    // Drawn on a 24-bit copy, then changed back to the former format.
    const PixelFormat former = picture.pixelFormat();
    Image work;
    work.assign(picture);
    work.setPixelFormat(PixelFormat::rgb24);
    for (const VectorObject& o : objects)
        drawTextObject(o, work, antialias);
    // Converted back to the former format before being copied into the picture.
    work.setPixelFormat(former);
    picture.assign(work);
}

}  // namespace brimvale
