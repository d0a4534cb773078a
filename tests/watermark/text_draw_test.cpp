// Text objects into pixels: placement arithmetic, the Gaussian blur and the
// soft shadow exactly; rendered text by what it must do (where the ink is),
// not by one font's pixels.
#include "watermark/text_draw.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "image/test_support.h"

namespace brimvale {
namespace {

// ---- placement ------------------------------------------------------------------------------

TEST(TextPlacement, OffsetsByAlignmentAndAngle)
{
    // Box corners (0, 0) and (99, 49): W = 99, H = 49; text 60 x 20.
    struct Case { int escapement; uint8_t alignment; uint8_t pen; int dx, dy; };
    // Each row is checked by textOffset with box width 99, height 49 and a 60 x 20 text, for
    // example centre dx = (99 - 60) div 2 = 19, right dx = 99 - 60 = 39 and dy = (49 - 20) div 2 =
    // 14. Justified is expected to place like centre and the unknown alignment 9 like left. At 45
    // degrees dy works out as trunc(77.29) div 2 = 38, and at 900 as (49 + 60) div 2 = 54.
    const Case cases[] = {
        {0, kAlignLeft, kPenNone, 0, 14},
        {0, kAlignCentre, kPenNone, 19, 14},
        {0, kAlignJustified, kPenNone, 19, 14},
        {0, kAlignRight, kPenNone, 39, 14},
        {0, 9, kPenNone, 0, 14},            // unknown alignment
        {0, kAlignLeft, kPenSolid, 2, 14},  // + round(pen width + 1)
        {0, kAlignRight, kPenSolid, 37, 14},
        // 45 degrees: dy = trunc(49 - 14.14 + 42.43) div 2; left |trunc(14.14)|.
        {450, kAlignLeft, kPenNone, 14, 38},
        {450, kAlignCentre, kPenNone, 21, 38},
        {450, kAlignRight, kPenNone, 42, 38},   // trunc(99 - 42.43 - 14.14): the turned corner stays inside
        {900, kAlignLeft, kPenNone, 20, 54},
        {900, kAlignCentre, kPenNone, 39, 54},
        {900, kAlignRight, kPenNone, 79, 54},
        {-900, kAlignRight, kPenNone, 99, -5},  // turned down-right: nothing reaches past the start
        {-900, kAlignLeft, kPenNone, 20, -5},   // -11 div 2 truncates toward zero
        {-900, kAlignCentre, kPenNone, 59, -5},
    };
    // Each case starts from a default VectorObject, so only the escapement, alignment and pen
    // style differ between runs.
    for (const Case& c : cases) {
        // Alignment and pen are printed as int because a uint8_t would otherwise stream as a
        // character.
        SCOPED_TRACE(testing::Message() << c.escapement << " align " << int(c.alignment) << " pen " << int(c.pen));
        VectorObject o;
        o.font.escapement = c.escapement;
        o.textAlignment = c.alignment;
        o.penStyle = c.pen;
        // Width and height are passed as corner differences (99 = right - left), followed by the
        // text's measured size; the last argument stays 1 throughout this file.
        const TextOffset off = textOffset(o, 99, 49, 60, 20, 1);
        EXPECT_EQ(off.dx, c.dx);
        EXPECT_EQ(off.dy, c.dy);
    }
}

TEST(TextPlacement, FontFromTheObject)
{
    VectorObject o;
    // The four true flags are expected to come out as weight 700, italic, underline and
    // strike-out.
    o.font = makeLogicalFont("DejaVu Sans", 12, true, true, true, true);
    o.font.escapement = 250;
    platform::FontSpec f = textFontFor(o, 2, 80, true);
    EXPECT_EQ(f.face, "DejaVu Sans");
    EXPECT_EQ(f.height, -32);   // trunc(z * stored height)
    EXPECT_EQ(f.weight, 700);
    EXPECT_TRUE(f.italic && f.underline && f.strikeOut && f.antialias);
    EXPECT_EQ(f.escapement, 250);
    // With a zero stored height the result takes its height from the third argument, 80 here,
    // whatever the scale in the second.
    o.font.height = 0;
    EXPECT_EQ(textFontFor(o, 1, 80, false).height, 80);   // as tall as the box
    EXPECT_FALSE(textFontFor(o, 1, 80, false).antialias);
}

// ---- blur and shadow --------------------------------------------------------------------------

TEST(GaussianBlur, KernelWeightsFromTheRadius)
{
    // exp(-((i - 100) / r)^2 / 2) scaled to 65536 and rounded; h = last non-zero tap.
    EXPECT_EQ(gaussianKernel(3.0), (std::vector<int32_t>{1,    3,    10,   34,   97,   249,  573,  1179, 2173,
                                                         3583, 5286, 6978, 8244, 8715, 8244, 6978, 5286, 3583,
                                                         2173, 1179, 573,  249,  97,   34,   10,   3,    1}));
    // The kernel is symmetric around its middle tap. Each tap is a 16-bit fixed-point weight, so a
    // blurred sample is (sum of weight times value + 32768) >> 16.
    EXPECT_EQ(gaussianKernel(1.0), (std::vector<int32_t>{9, 290, 3538, 15858, 26145, 15858, 3538, 290, 9}));
    // Radius zero leaves one tap of 65536, so blurring with it reproduces every value unchanged.
    EXPECT_EQ(gaussianKernel(0.0), (std::vector<int32_t>{65536}));
    // Even a tiny radius keeps three taps with the outer two rounded to 0, so the kernel stays
    // odd-length and centred.
    EXPECT_EQ(gaussianKernel(0.01), (std::vector<int32_t>{0, 65536, 0}));   // at least one tap each side
}

TEST(GaussianBlur, ImpulseSpreadsRowsThenColumns)
{
    // An impulse in a 21 x 21 plane: the radius-3 kernel has 13 taps each side of the middle, so
    // from the centre it reaches past every edge.
    Plane p{21, 21, std::vector<uint8_t>(21 * 21, 0)};
    p.at(10, 10) = 255;
    // The part's bounds here cover the whole plane; the next test shows the right and bottom
    // bounds are exclusive.
    gaussianBlur(p, 0, 0, 21, 21, 3.0);
    // Worked out independently: rows, then columns, (sum + 32768) >> 16.
    struct Case { int x, y, v; };
    // Centre example: the row pass gives (255 * 8715 + 32768) >> 16 = 34. The column pass then
    // gives (34 * 8715 + 32768) >> 16 = 5. At (17, 10) the row pass gives 2 and the column pass
    // rounds that to 0.
    const Case cases[] = {{10, 10, 5}, {11, 10, 4}, {13, 10, 3}, {12, 12, 3},
                          {16, 10, 1}, {17, 10, 0}, {10, 4, 1},  {10, 3, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(p.at(c.x, c.y), c.v) << c.x << ',' << c.y;
}

TEST(GaussianBlur, EndsRepeatAndOutsideStaysUntouched)
{
    // A row 255 255 255 255 0 0 0 0 inside a wider plane; only that part is blurred.
    Plane p{12, 3, std::vector<uint8_t>(36, 255)};
    // Columns 6 to 11 become 0 on every row, so columns 0 to 5 keep 255.
    for (int y = 0; y < 3; ++y)
        for (int x = 6; x < 12; ++x)
            p.at(x, y) = 0;
    // The copy lets the rows outside the blurred part be compared afterwards.
    const Plane before = p;
    // The part is columns 2 to 9 and row 1 only, with the right and bottom bounds exclusive, so
    // the step from 255 to 0 sits between its fourth and fifth samples.
    gaussianBlur(p, 2, 1, 10, 2, 3.0);
    // Worked out independently; taps past the part repeat its end samples, and
    // a part one row high is unchanged by the column pass.
    const int want[8] = {224, 204, 177, 144, 111, 78, 51, 31};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(p.at(2 + i, 1), want[i]) << i;
    for (int x = 0; x < 12; ++x) {
        EXPECT_EQ(p.at(x, 0), before.at(x, 0));
        EXPECT_EQ(p.at(x, 2), before.at(x, 2));
    }
    // Columns 0 and 11 of row 1 lie outside the part, so they keep their own values even though
    // the end taps repeat neighbours of theirs.
    EXPECT_EQ(p.at(0, 1), 255);
    EXPECT_EQ(p.at(11, 1), 0);
}

// Builds planes for a size x size picture: every colour sample is the pen colour, and coverage is
// 255 on the side x side square whose top-left corner is (x0, y0) and 0 elsewhere. Both planes are
// indexed y * size + x.
ObjectPlanes squarePlanes(int size, int x0, int y0, int side, Rgb pen)
{
    ObjectPlanes planes;
    planes.colour.assign(size_t(size) * size_t(size), pen);
    planes.coverage = Plane{size, size, std::vector<uint8_t>(size_t(size) * size_t(size), 0)};
    for (int y = y0; y < y0 + side; ++y)
        for (int x = x0; x < x0 + side; ++x)
            planes.coverage.at(x, y) = 255;
    return planes;
}

TEST(SoftShadow, ShadowFallsAtTheOffsetInTheShadowColour)
{
    // Brace order puts red last, so {0, 0, 255} is full red, as the pixel checks in the rendered
    // tests also assume.
    const Rgb red{0, 0, 255};
    SoftShadow s;
    s.enabled = true;
    s.offsetX = 6;
    s.offsetY = 4;
    s.colour = Rgb{10, 20, 30};
    ObjectPlanes planes = squarePlanes(60, 20, 20, 10, red);
    // The square covers 20 to 29 inclusive, matching the inclusive corners passed. Shifted by (6,
    // 4), its shadow core covers 26 to 35 across and 24 to 33 down, which is why (33, 31) is
    // checked as shadow.
    applySoftShadow(planes, 20, 20, 29, 29, s);
    auto cov = [&](int x, int y) { return int(planes.coverage.at(x, y)); };
    auto col = [&](int x, int y) { return planes.colour[size_t(y) * 60 + size_t(x)]; };
    EXPECT_EQ(cov(25, 25), 255);          // the text's inside is kept
    EXPECT_EQ(col(25, 25), red);
    EXPECT_GT(cov(33, 31), 100);          // right of and below the square, where the offset moved the shadow
    EXPECT_EQ(col(33, 31), s.colour);
    // (15, 25) lies 5 pixels left of the square and (34, 25) 5 pixels right of it, inside the
    // shifted core.
    EXPECT_LT(cov(15, 25), cov(34, 25)); // the shadow leans toward the offset
    // Far from both square and shadow, coverage stays 0 and the colour plane keeps the pen colour,
    // so the shadow only writes where it lands.
    EXPECT_EQ(cov(2, 2), 0);
    EXPECT_EQ(col(2, 2), red);

    // Intensity 50: divisor 3 - 2 * 0.5 = 2, the shadow's coverage halves (truncated).
    ObjectPlanes half = squarePlanes(60, 20, 20, 10, red);
    // Each sample is compared with the full-intensity run at the same pixel. Columns 31 to 40 lie
    // right of the text square, so only shadow coverage is compared there.
    s.intensity = 50;
    applySoftShadow(half, 20, 20, 29, 29, s);
    for (int x : {31, 33, 36, 40})
        EXPECT_EQ(int(half.coverage.at(x, 31)), cov(x, 31) / 2) << x;
}

TEST(SoftShadow, AntialiasedEdgePixelMixesShadowUnderText)
{
    // One half-covered pixel inside a square of shadow: s = 102, and the
    // shadow coverage a there after blurring; P = trunc(Sf * P + (1 - Sf) * q).
    const Rgb pen{200, 100, 0};
    // The square spans 10 to 21 inclusive, and its pixel (15, 15) is lowered to 102, about 0.4
    // coverage, like an antialiased edge.
    ObjectPlanes planes = squarePlanes(40, 10, 10, 12, pen);
    planes.coverage.at(15, 15) = 102;
    SoftShadow s;
    s.enabled = true;
    s.colour = Rgb{0, 0, 0};
    // The expected shadow coverage a is the whole coverage plane blurred at radius 3 with no
    // shift. The blur is run on a copy so the planes under test are untouched.
    Plane blurred = planes.coverage;
    gaussianBlur(blurred, 0, 0, 40, 40, 3.0);
    const int a = blurred.at(15, 15);
    applySoftShadow(planes, 10, 10, 21, 21, s);
    // long double and trunc follow the formula step by step, so the expected values round exactly
    // as the code under test must.
    const long double A = a / 255.0L, Sf = 102 / 255.0L;
    auto mixed = [&](int p) {
        // With a black shadow, q is the pen channel darkened by the shadow's opacity A.
        const long double q = std::trunc((1 - A) * p);
        return int(std::trunc(Sf * p + (1 - Sf) * q));
    };
    const Rgb got = planes.colour[15 * 40 + 15];
    EXPECT_EQ(got.b, mixed(200));
    EXPECT_EQ(got.g, mixed(100));
    // The pen's red is 0 and the shadow is black, so mixing cannot raise red.
    EXPECT_EQ(got.r, 0);
    // Coverage becomes the text's Sf plus the shadow filling the uncovered rest; for example, A =
    // 1 would give full 255.
    EXPECT_EQ(planes.coverage.at(15, 15), int(std::trunc((Sf + A * (1 - Sf)) * 255)));
}

// ---- rendered text --------------------------------------------------------------------------

constexpr Color kInk = kBlack;

// A summary of every non-paper pixel in a picture.
struct Ink {
    int count = 0;
    // The box starts inverted (1 << 30 against -1) so the first ink pixel sets both ends; with no
    // ink it stays inverted and the centroid stays 0.
    int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;   // inclusive
    double cx = 0, cy = 0;                              // centroid
    bool twoColours = true;                             // only paper and full ink
};

Ink inkOf(const Image& pic, Rgb paper = Rgb{255, 255, 255})
{
    Ink k;
    for (int y = 0; y < pic.height(); ++y)
        for (int x = 0; x < pic.width(); ++x) {
            const Rgb c = pic.pixelRGB(x, y);
            if (c == paper)
                continue;
            ++k.count;
            k.x0 = std::min(k.x0, x), k.x1 = std::max(k.x1, x);
            k.y0 = std::min(k.y0, y), k.y1 = std::max(k.y1, y);
            k.cx += x, k.cy += y;
            // Any ink pixel that is not pure black clears the flag, so it stays true only when all
            // ink is exactly black.
            if (c != Rgb{0, 0, 0})
                k.twoColours = false;
        }
    // Averaging is skipped when there is no ink, avoiding a division by zero.
    if (k.count)
        k.cx /= k.count, k.cy /= k.count;
    return k;
}

class RenderedText : public testing::Test {
protected:
    // Every rendered-text test is skipped rather than failed when the platform cannot render text.
    void SetUp() override
    {
        if (!platform::ensureTextRendering())
            GTEST_SKIP() << "no text renderer";
    }
    // kPenNone keeps pen padding out of the offsets. The stored height defaults to -24 and
    // overrides whatever makeLogicalFont set.
    static VectorObject text(std::string words, int l, int t, int r, int b, int height = -24,
                             const char* face = "DejaVu Sans")
    {
        VectorObject o;
        o.left = l, o.top = t, o.right = r, o.bottom = b;
        o.text = std::move(words);
        o.penStyle = kPenNone;
        o.penColour = kInk;
        o.font = makeLogicalFont(face, 10);
        o.font.height = height;
        return o;
    }
    // Each call repaints m_pic white and returns a reference to it, so the next draw overwrites
    // what an earlier reference shows. Tests that compare two drawings therefore copy the first
    // with assign.
    Image& draw(const std::vector<VectorObject>& objects, int w = 240, int h = 120, bool antialias = true)
    {
        test::make24(m_pic, w, h, [](int, int) { return Rgb{255, 255, 255}; });
        drawObjectsIntoPicture(objects, m_pic, antialias);
        return m_pic;
    }
    static platform::TextExtent extentOf(const VectorObject& o)
    {
        // Measures with scale 1 and the box height, the same height textFontFor falls back to when
        // the stored height is 0.
        return platform::measureText(textFontFor(o, 1, o.bottom - o.top, true), o.text);
    }

    Image m_pic;
};

TEST_F(RenderedText, InkSitsWhereTheAlignmentPutsIt)
{
    for (uint8_t align : {kAlignLeft, kAlignCentre, kAlignRight}) {
        SCOPED_TRACE(int(align));
        // The box 10..209 x 20..79 gives the W = 199 and H = 59 that are passed to textOffset
        // below.
        VectorObject o = text("Brimvale", 10, 20, 209, 79);
        o.textAlignment = align;
        const platform::TextExtent e = extentOf(o);
        // A text wider than 40 pixels makes the left, centre and right positions clearly distinct.
        ASSERT_GT(e.width, 40);
        EXPECT_GE(e.height, 24);
        EXPECT_LE(e.height, 32);
        const TextOffset off = textOffset(o, 199, 59, e.width, e.height, 1);
        const Ink k = inkOf(draw({o}));
        ASSERT_GT(k.count, 100);
        // Glyphs start at the pen position give or take their side bearings.
        EXPECT_NEAR(k.x0, 10 + off.dx, 3);
        EXPECT_NEAR(k.x1, 10 + off.dx + e.width, 4);
        EXPECT_GE(k.y0, 20 + off.dy);
        EXPECT_LE(k.y1, 20 + off.dy + e.height);
    }
}

TEST_F(RenderedText, RightAlignedTurnedTextStaysInItsBox)
{
    for (int escapement : {300, 600, 900}) {
        SCOPED_TRACE(escapement);
        // The box clips: a corner pushed past its edge would lose ink.
        VectorObject o = text("Mark", 10, 0, 209, 119);
        o.font.escapement = escapement;
        o.textAlignment = kAlignLeft;
        const int whole = inkOf(draw({o})).count;
        o.textAlignment = kAlignRight;
        const Ink k = inkOf(draw({o}));
        ASSERT_GT(whole, 50);
        // Right alignment must keep at least 90% of that ink; for example, 500 pixels allow no
        // fewer than 450.
        EXPECT_GE(k.count, whole * 9 / 10);
    }
}

TEST_F(RenderedText, ZeroHeightFillsTheBoxAndTextIsClippedToIt)
{
    // A zero height makes the font as tall as the 59-pixel box.
    VectorObject o = text("Hg", 0, 0, 119, 59, 0);
    const platform::TextExtent e = extentOf(o);
    EXPECT_NEAR(e.height, 59, 2);   // the cell is the box height
    const Ink tall = inkOf(draw({o}));
    EXPECT_GT(tall.y1 - tall.y0, 35);

    // At height -24 this line is wider than the 60-pixel box, so its right end must be cut.
    VectorObject narrow = text("a long line of words", 30, 10, 89, 49);
    const Ink k = inkOf(draw({narrow}));
    ASSERT_GT(k.count, 0);
    EXPECT_GE(k.x0, 30);
    EXPECT_LT(k.x1, 89);   // clipped to (L, T)-(R, B), right edge excluded
}

TEST_F(RenderedText, RotationTurnsTheInkCounterClockwise)
{
    // A heavy first letter followed by light dots: the ink's mass marks where the text starts.
    const Ink flat = inkOf(draw({text("W.......", 0, 0, 199, 199, -30)}, 200, 200));
    EXPECT_GT(flat.x1 - flat.x0, 2 * (flat.y1 - flat.y0));
    // The heavy W sits on the left, pulling the centroid left of the middle.
    EXPECT_LT(flat.cx, 100);

    VectorObject up = text("W.......", 0, 0, 199, 199, -30);
    up.font.escapement = 900;   // reads bottom to top
    const Ink k = inkOf(draw({up}, 200, 200));
    EXPECT_GT(k.y1 - k.y0, 2 * (k.x1 - k.x0));
    EXPECT_GT(k.cy, 100);   // the start is at the bottom
    // For upright text the vertical span must be centred in the box, within 12 pixels.
    EXPECT_NEAR((k.y0 + k.y1) / 2.0, 100, 12);   // centred vertically

    // The copy keeps the text, box and height, so only the direction differs.
    VectorObject down = up;
    down.font.escapement = -900;   // reads top to bottom
    const Ink d = inkOf(draw({down}, 200, 200));
    EXPECT_GT(d.y1 - d.y0, 2 * (d.x1 - d.x0));
    EXPECT_LT(d.cy, 100);
}

TEST_F(RenderedText, UnderlineBelowTheBaselineAndStrikeOutThroughTheLetters)
{
    // No descenders: the plain ink ends at the baseline.
    const VectorObject plainText = text("ocean", 10, 10, 229, 99, -40);
    const Ink plain = inkOf(draw({plainText}));
    Image plainPic;
    // The plain pixels are copied because the next draw reuses m_pic.
    plainPic.assign(m_pic);
    for (bool strike : {false, true}) {
        SCOPED_TRACE(strike ? "strike-out" : "underline");
        // The first pass sets underline and the second sets strike-out on a fresh copy, so the two
        // never combine.
        VectorObject o = plainText;
        (strike ? o.font.strikeOut : o.font.underline) = 1;
        draw({o});
        // Pixels that differ from the plain drawing are exactly what the bar added.
        int extra = 0, x0 = 1 << 30, x1 = -1, y0 = 1 << 30, y1 = -1;
        for (int y = 0; y < m_pic.height(); ++y)
            for (int x = 0; x < m_pic.width(); ++x)
                if (m_pic.pixelRGB(x, y) != plainPic.pixelRGB(x, y)) {
                    ++extra;
                    x0 = std::min(x0, x), x1 = std::max(x1, x);
                    y0 = std::min(y0, y), y1 = std::max(y1, y);
                }
        ASSERT_GT(extra, 0);
        // The bar must span at least 80% of the plain ink's width.
        EXPECT_GE(x1 - x0, (plain.x1 - plain.x0) * 8 / 10);   // runs along the whole text
        EXPECT_LE(y1 - y0, 6);                                  // a bar, not glyphs
        if (strike) {
            EXPECT_GT(y0, plain.y0);
            EXPECT_LT(y1, plain.y1);
        } else {
            // Starting at or below the plain ink's last row puts the bar under the baseline, since
            // "ocean" has no descenders.
            EXPECT_GT(y0, plain.y1 - 1);   // below the baseline
        }
    }
}

TEST_F(RenderedText, ShadowInkAppearsAtTheOffset)
{
    // Large bold red letters give enough fully red pixels to test.
    VectorObject o = text("HI", 20, 20, 219, 99, -48);
    o.penColour = rgbColor(255, 0, 0);
    o.font.weight = 700;
    const Image& flat = draw({o});
    Image noShadow;
    // flat refers to m_pic, so it is copied before the shadowed draw overwrites it.
    noShadow.assign(flat);
    o.softShadow.enabled = true;
    o.softShadow.offsetX = 8;
    o.softShadow.offsetY = 8;
    const Image& shadowed = draw({o});
    int checked = 0, darkened = 0;
    // The loop bounds keep each partner pixel 8 to the right and 8 down inside the 240 x 120
    // picture.
    for (int y = 0; y + 8 < 120; ++y)
        for (int x = 0; x + 8 < 240; ++x) {
            // Only fully red text pixels whose offset partner is white in the unshadowed drawing
            // are used, so any change at the partner comes from the shadow alone.
            if (noShadow.pixelRGB(x, y) != Rgb{0, 0, 255})   // fully red text pixel
                continue;
            const Rgb below = noShadow.pixelRGB(x + 8, y + 8);
            if (below != Rgb{255, 255, 255})
                continue;
            ++checked;
            // A shadow pixel counts as darkened when it is grey: red below 200 and all three
            // channels within 2 of one another.
            const Rgb c = shadowed.pixelRGB(x + 8, y + 8);
            // Grey (shadow colour black over white), not red.
            if (c.r < 200 && std::abs(int(c.r) - int(c.g)) <= 2 && std::abs(int(c.g) - int(c.b)) <= 2)
                ++darkened;
        }
    ASSERT_GT(checked, 50);
    EXPECT_GT(darkened, checked * 9 / 10);
    // (5, 5) lies outside the text box, so it must stay white.
    EXPECT_EQ(shadowed.pixelRGB(5, 5), (Rgb{255, 255, 255}));   // far from the text nothing changes
}

TEST_F(RenderedText, ChineseGlyphsAreRealGlyphs)
{
    auto inkMask = [&](const std::string& words, const char* face) {
        draw({text(words, 0, 0, 119, 119, -64, face)}, 120, 120);
        // Dark pixels are marked by green below 128; black ink has green 0 and paper 255.
        std::vector<uint8_t> mask(120 * 120);
        for (int y = 0; y < 120; ++y)
            for (int x = 0; x < 120; ++x)
                mask[size_t(y) * 120 + size_t(x)] = m_pic.pixelRGB(x, y).g < 128;
        return mask;
    };
    // Counts the cells where two masks disagree; both masks come from 120 x 120 drawings, so their
    // sizes match.
    auto differing = [](const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
        int n = 0;
        for (size_t i = 0; i < a.size(); ++i)
            n += a[i] != b[i];
        return n;
    };
    auto inkCount = [](const std::vector<uint8_t>& m) { return int(std::count(m.begin(), m.end(), 1)); };
    for (const char* face : {"WenQuanYi Micro Hei", "DejaVu Sans"}) {   // the second falls back
        SCOPED_TRACE(face);
        // Each glyph must leave over 200 ink pixels and differ by more than 300 cells from the
        // other glyph and from the unsupported character, so neither is drawn as the same
        // placeholder.
        const auto water = inkMask("水", face);
        const auto print = inkMask("印", face);
        const auto missing = inkMask("\xF4\x8F\xBF\xBD", face);   // U+10FFFD: no font has it
        EXPECT_GT(inkCount(water), 200);
        EXPECT_GT(inkCount(print), 200);
        EXPECT_GT(differing(water, print), 300);
        EXPECT_GT(differing(water, missing), 300);
        EXPECT_GT(differing(print, missing), 300);
    }
}

TEST_F(RenderedText, AntialiasFlagDecidesEdgeSmoothing)
{
    // The aliased drawing may contain only white and pure black; the antialiased one must also
    // contain intermediate shades.
    const VectorObject o = text("Smooth", 5, 5, 234, 114, -40);
    EXPECT_TRUE(inkOf(draw({o}, 240, 120, false)).twoColours);
    EXPECT_FALSE(inkOf(draw({o}, 240, 120, true)).twoColours);
}

TEST_F(RenderedText, OtherFormatsAreDrawnOnAndKept)
{
    Image grey;
    // A grey8 picture filled with 255 is white paper.
    ASSERT_TRUE(grey.allocate(120, 60, PixelFormat::grey8));
    grey.fill(255);
    // Aliased drawing makes text pixels exactly 0, which the count below relies on.
    drawObjectsIntoPicture({text("grey", 0, 0, 119, 59, -30)}, grey, false);
    EXPECT_EQ(grey.pixelFormat(), PixelFormat::grey8);
    int black = 0;
    for (int y = 0; y < 60; ++y)
        for (int x = 0; x < 120; ++x)
            black += grey.row(y)[x] == 0;
    EXPECT_GT(black, 50);
}

TEST_F(RenderedText, TempFilePictureGetsTheSamePixels)
{
    VectorObject plain = text("rows", 4, 4, 200, 100, -36);
    VectorObject shadowed = text("one by one", 10, 40, 230, 110, -30);
    shadowed.softShadow.enabled = true;
    shadowed.softShadow.offsetX = 3;
    const std::vector<VectorObject> objects{plain, shadowed};
    Image inMemory;
    {
        // The storage scope lasts only for this block, so the reference picture is memory-backed;
        // both pictures start from the same x, y, 200 gradient.
        test::LocationScope memory(PixelStorage::memory);
        test::make24(inMemory, 240, 120, [](int x, int y) { return Rgb{uint8_t(x), uint8_t(y), 200}; });
        drawObjectsIntoPicture(objects, inMemory, true);
    }
    test::LocationScope file(PixelStorage::tempFile);
    Image inFile;
    test::make24(inFile, 240, 120, [](int x, int y) { return Rgb{uint8_t(x), uint8_t(y), 200}; });
    // This confirms that the second picture really is file-backed before it is compared.
    ASSERT_EQ(inFile.location(), PixelStorage::tempFile);
    drawObjectsIntoPicture(objects, inFile, true);
    // Each 24-bit row must match the memory picture byte for byte, 240 * 3 bytes.
    for (int y = 0; y < 120; ++y)
        ASSERT_EQ(std::memcmp(inFile.row(y), inMemory.row(y), 240 * 3), 0) << "row " << y;
}

TEST_F(RenderedText, NothingForBlankTextsAndOtherKinds)
{
    // Whitespace-only text must draw nothing, not even its underline.
    VectorObject blank = text("  \t ", 0, 0, 119, 59);
    blank.font.underline = 1;
    VectorObject memo = text("memo", 0, 0, 119, 59);
    // Only the kind differs from an ordinary text object here.
    memo.kind = kObjectMemo;
    // This box lies wholly outside the 240 x 120 picture.
    VectorObject outside = text("far away", 500, 500, 700, 560);
    EXPECT_EQ(inkOf(draw({blank, memo, outside})).count, 0);
}

TEST_F(RenderedText, ObjectAlphaBelowFullBlendsTheText)
{
    // Bold 60-pixel letters have solid interiors, so some pixels carry full ink before blending.
    VectorObject o = text("Half", 0, 0, 239, 119, -60);
    o.font.weight = 700;
    o.alpha = 128;
    const Ink k = inkOf(draw({o}, 240, 120, false));
    ASSERT_GT(k.count, 100);
    // Aliased ink at alpha 128 over white: 255 - round(255 * 128 / 255) = 127.
    int darkest = 255;
    // Green suffices because the ink is black, so every channel blends alike.
    for (int y = 0; y < 120; ++y)
        for (int x = 0; x < 240; ++x)
            darkest = std::min<int>(darkest, m_pic.pixelRGB(x, y).g);
    EXPECT_EQ(darkest, 127);
}

}  // namespace
}  // namespace brimvale
