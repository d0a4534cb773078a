// Expected pixels below were worked out from the filter formulas by hand or by a
// small independent calculation, not taken from this implementation's output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "image/image_ops.h"
#include "image/resample_filters.h"
#include "image/test_support.h"
#include "peer_support.h"

namespace brimvale {
namespace {

using test::make24;
using test::makeGrey8;
using test::pixel24;
using test::pixelBytes;

using Grey = std::vector<std::vector<uint8_t>>;

// Parameterised fixture; the instantiation on the next line runs each TEST_P once per pixel
// storage location.
class Resample : public test::EveryLocation {};
INSTANTIATE_TEST_SUITE_P(Stores, Resample, testing::Values(PixelStorage::memory, PixelStorage::tempFile), test::locationName);

/// Picks the row kernels for a scope.
struct KernelScope {
    // Sets the process-wide row kernel choice. The destructor always puts back
    // ResampleKernels::best, not the value found on entry.
    explicit KernelScope(ResampleKernels k) { setResampleKernels(k); }
    ~KernelScope() { setResampleKernels(ResampleKernels::best); }
};

// Copies width() bytes of each row, so it reads one byte per pixel and suits only grey8 results.
Grey greyOfPicture(const Image& bmp)
{
    Grey out(size_t(bmp.height()));
    for (int y = 0; y < bmp.height(); ++y)
        out[size_t(y)].assign(bmp.row(y), bmp.row(y) + bmp.width());
    return out;
}

/// Grey of a PixelFormat::rgb24 picture whose channels must agree.
Grey greyOf24(const Image& bmp)
{
    Grey out(size_t(bmp.height()));
    for (int y = 0; y < bmp.height(); ++y)
        for (int x = 0; x < bmp.width(); ++x) {
            const Rgb c = pixel24(bmp, x, y);
            // A non-fatal check on each pixel: a mismatch is reported, but the green value is
            // still collected.
            EXPECT_TRUE(c.r == c.g && c.g == c.b) << "pixel " << x << ',' << y;
            out[size_t(y)].push_back(c.g);
        }
    return out;
}

/// PixelFormat::bw1 picture from rows of 0 / 1.
void makeBits(Image& bmp, const Grey& rows)
{
    // Width comes from the first row, so rows must be non-empty and of equal length.
    ASSERT_TRUE(bmp.allocate(int(rows[0].size()), int(rows.size()), PixelFormat::bw1));
    for (int y = 0; y < bmp.height(); ++y) {
        uint8_t* p = bmp.row(y);
        // Clears the whole row, padding bits past the width included, because the loop below only
        // sets bits.
        std::fill(p, p + bmp.rowLength(), 0);
        for (int x = 0; x < bmp.width(); ++x)
            if (rows[size_t(y)][size_t(x)])
                p[x >> 3] |= uint8_t(0x80 >> (x & 7));
    }
}

Grey bitsOf(const Image& bmp)
{
    Grey out(size_t(bmp.height()));
    for (int y = 0; y < bmp.height(); ++y)
        for (int x = 0; x < bmp.width(); ++x)
            out[size_t(y)].push_back((bmp.row(y)[x >> 3] >> (7 - (x & 7))) & 1);
    return out;
}

void makeNoise24(Image& bmp, int w, int h, unsigned seed)
{
    // The seeded generator makes the noise repeatable, so two calls with one seed build identical
    // pictures.
    std::mt19937 rng(seed);
    make24(bmp, w, h, [&](int x, int y) {
        // Noise over a gradient, with hard edges to drive negative lobes past 0..255.
        const int base = (x * 7 + y * 3) % 256;
        const int n = int(rng() % 64) - 32;
        const bool edge = (x / 5 + y / 4) % 2 == 0;
        // Rgb fields run blue, green, red. Blue follows the gradient, green flips between 0 and
        // 255 in 5 x 4 blocks, and red follows the reversed gradient.
        return Rgb{clampByte(base + n), uint8_t(edge ? 255 : 0), clampByte(255 - base + n)};
    });
}

void makeNoise8g(Image& bmp, int w, int h, unsigned seed)
{
    std::mt19937 rng(seed);
    Grey rows(static_cast<size_t>(h), std::vector<uint8_t>(static_cast<size_t>(w)));
    for (auto& r : rows)
        for (auto& v : r)
            v = uint8_t(rng() % 2 ? 255 : rng() % 256);
    makeGrey8(bmp, rows);
}

// ---------------------------------------------------------------- kernels and tables

TEST(ResampleKernels, ValuesAtKeyPoints)
{
    struct Case { ResampleFilter f; double x, value; };
    const double pi = 3.14159265358979323846;
    // Two of these worked by hand: Hermite at 0.25 is 2 * 0.25^3 - 3 * 0.25^2 + 1 = 0.84375, and
    // Lanczos3 at 0.5 is (2 / pi) * (3 / pi) = 6 / pi^2.
    const Case cases[] = {
        {ResampleFilter::triangle, 0.5, 0.5}, {ResampleFilter::triangle, -1, 0},
        {ResampleFilter::hermite, 0.5, 0.5}, {ResampleFilter::hermite, 0.25, 0.84375},
        {ResampleFilter::bell, 0, 0.75}, {ResampleFilter::bell, 1, 0.125}, {ResampleFilter::bell, -1.5, 0},
        {ResampleFilter::bspline, 0, 2.0 / 3}, {ResampleFilter::bspline, 1, 1.0 / 6}, {ResampleFilter::bspline, -1.5, 1.0 / 48},
        {ResampleFilter::lanczos3, 0, 1}, {ResampleFilter::lanczos3, 0.5, 6 / (pi * pi)}, {ResampleFilter::lanczos3, 3, 0},
        {ResampleFilter::mitchell, 0, 16.0 / 18}, {ResampleFilter::mitchell, 1, 1.0 / 18}, {ResampleFilter::mitchell, 2, 0},
        // Half-open box: 1 at +0.5, 0 at -0.5.
        {ResampleFilter::nearest, 0.5, 1}, {ResampleFilter::nearest, -0.5, 0},
        {ResampleFilter::linear, -1, 0}, {ResampleFilter::linear, -0.25, 0.75}, {ResampleFilter::linear, 1, 0},
        {ResampleFilter::fastLinear, 0, 0}, {ResampleFilter::none, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "filter " << int(c.f) << " at " << c.x);
        EXPECT_NEAR(filterKernel(c.f, c.x), c.value, 1e-12);
    }
    // radii[f] is the expected radius of the filter whose enum value is f, read for every value up
    // to projectWhiteOnBlack.
    const double radii[] = {0, 1, 1, 1.5, 2, 3, 2, 1, 1, 0, 0, 0, 0, 0};
    for (int f = 0; f <= int(ResampleFilter::projectWhiteOnBlack); ++f)
        EXPECT_EQ(filterRadius(ResampleFilter(f)), radii[f]) << "filter " << f;
}

TEST(ResampleContributors, PinnedLists)
{
    using List = std::vector<Contributor>;
    struct Case {
        const char* name;
        int src, dst;
        ResampleFilter f;
        std::vector<List> lists;
    };
    // Weights are in 1/256 units, and each list pairs a source index with its weight in table
    // order. As the lists show, out-of-range sources fold back: in lanczos 4 to 7, destination 1
    // draws on sources -2..3, with -2 and -1 becoming 2 and 1. Past the end, index j becomes 2 *
    // W0 - j - 1, so index 5 of a 5-pixel source reads pixel 4.
    const Case cases[] = {
        // sx = 2; column 1 has its centre at 0.5, exactly between pixels 0 and 1.
        {"box 3 to 5", 3, 5, ResampleFilter::nearest, {{{0, 256}}, {{0, 256}}, {{1, 256}}, {{1, 256}}, {{2, 256}}}},
        // W0 = 1 gives sx = 3; j = 1 mirrors to 2 * 1 - 1 - 1 = 0.
        {"one pixel to 3", 1, 3, ResampleFilter::triangle, {{{0, 256}}, {{0, 171}, {0, 85}}, {{0, 85}, {0, 171}}}},
        // Shrinking, sx = 0.5: weights K(d / 2) * 128, mirrored at both ends.
        {"triangle 5 to 3", 5, 3, ResampleFilter::triangle,
         {{{1, 64}, {0, 128}, {1, 64}}, {{1, 64}, {2, 128}, {3, 64}}, {{3, 64}, {4, 128}, {4, 64}}}},
        {"lanczos 4 to 7", 4, 7, ResampleFilter::lanczos3,
         {{{0, 256}},
          {{2, 6}, {1, -35}, {0, 156}, {1, 156}, {2, -35}, {3, 6}},
          {{1, 256}},
          {{1, 6}, {0, -35}, {1, 156}, {2, 156}, {3, -35}, {3, 6}},
          {{2, 256}},
          {{0, 6}, {1, -35}, {2, 156}, {3, 156}, {3, -35}, {2, 6}},
          {{3, 256}}}},
        {"lanczos 7 to 4", 7, 4, ResampleFilter::lanczos3,
         {{{5, 3}, {3, -17}, {1, 78}, {0, 128}, {1, 78}, {3, -17}, {5, 3}},
          {{3, 3}, {1, -17}, {1, 78}, {2, 128}, {3, 78}, {5, -17}, {6, 3}},
          {{1, 3}, {1, -17}, {3, 78}, {4, 128}, {5, 78}, {6, -17}, {4, 3}},
          {{1, 3}, {3, -17}, {5, 78}, {6, 128}, {6, 78}, {4, -17}, {2, 3}}}},
        // 256 * sx < 0.5: every weight rounds to 0 and nothing is recorded.
        {"extreme shrink", 2000, 2, ResampleFilter::triangle, {{}, {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ContributorTable t = buildContributors(c.src, c.dst, c.f);
        ASSERT_EQ(t.spans.size(), c.lists.size());
        for (size_t i = 0; i < c.lists.size(); ++i) {
            const ContributorSpan& s = t.spans[i];
            // Each span locates its destination pixel's run inside the shared weights vector, by
            // offset at and length count.
            const List got(t.weights.begin() + s.at, t.weights.begin() + s.at + s.count);
            EXPECT_EQ(got, c.lists[i]) << "destination pixel " << i;
            int sum = 0;
            for (const Contributor& k : c.lists[i])
                sum += k.weight;
            // weightSum must equal the sum of the listed weights, which need not be 256. Lanczos 4
            // to 7 row 1 sums to 6 - 35 + 156 + 156 - 35 + 6 = 254, where 156 is 256 * 6 / pi^2
            // rounded.
            EXPECT_EQ(s.weightSum, sum) << "destination pixel " << i;
        }
    }
}

TEST(ResampleContributors, ScaleMapsCornersOnCorners)
{
    // Corner-to-corner scale is (dst - 1) / (src - 1): 3 to 5 gives 4 / 2 = 2, and 101 to 51 gives
    // 50 / 100. With a side of 1, the expected values are dst / src, that is 3 and 0.25.
    EXPECT_DOUBLE_EQ(twoPassScale(3, 5), 2.0);
    EXPECT_DOUBLE_EQ(twoPassScale(1, 3), 3.0);
    EXPECT_DOUBLE_EQ(twoPassScale(4, 1), 0.25);
    EXPECT_DOUBLE_EQ(twoPassScale(101, 51), 0.5);
}

// ---------------------------------------------------------------- sizes

TEST_P(Resample, SizeRules)
{
    struct Case { int srcW, srcH, w, h, wantW, wantH; };
    // A -1 side keeps the aspect ratio by integer division, and 0 keeps the source size on that
    // axis. So 10 * 7 / 3 = 23.3 gives 23, and 5 * 3 / 7 = 2.1 gives 2.
    const Case cases[] = {
        {100, 50, 200, -1, 200, 100},
        {100, 50, -1, 10, 20, 10},
        {100, 50, -1, -1, 100, 50},   // both negative: nothing
        {100, 50, -5, -7, 100, 50},
        {100, 50, 0, 80, 100, 80},
        {100, 50, 30, 0, 30, 50},
        {100, 50, -30, 20, 30, 20},   // other negatives count as their size
        {100, 50, 1, -1, 1, 1},       // 1 * 50 div 100 = 0, raised to 1
        // Integer products divided, truncating.
        {3, 7, 10, -1, 10, 23},
        {3, 7, -1, 5, 2, 5},
        {7, 3, -1, 2, 4, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.srcW << 'x' << c.srcH << " with " << c.w << ',' << c.h);
        Image bmp;
        make24(bmp, c.srcW, c.srcH, [](int x, int y) { return Rgb{uint8_t(x), uint8_t(y), 7}; });
        ImageOps proc(&bmp);
        // Filter none point-samples, so the 24-bit format is kept in every case.
        proc.resample(c.w, c.h, ResampleFilter::none);
        EXPECT_EQ(bmp.width(), c.wantW);
        EXPECT_EQ(bmp.height(), c.wantH);
        EXPECT_EQ(bmp.pixelFormat(), PixelFormat::rgb24);
    }
}

TEST_P(Resample, EmptyAndUnchangedAreLeftAlone)
{
    Image empty;
    // Resampling an empty picture leaves it empty.
    ImageOps proc(&empty, true);
    proc.resample(10, 10, ResampleFilter::lanczos3);
    EXPECT_TRUE(empty.empty());

    Image bmp;
    make24(bmp, 5, 4, [](int x, int y) { return Rgb{uint8_t(x * 9), uint8_t(y * 9), 1}; });
    const auto before = pixelBytes(bmp);
    ImageOps same(&bmp, true);
    same.resample(5, 4, ResampleFilter::lanczos3);
    // 0, 0 asks for the current size and -1, -1 for nothing. Like the 5 x 4 request, neither
    // records an undo step or changes a byte.
    same.resample(0, 0, ResampleFilter::lanczos3);
    same.resample(-1, -1, ResampleFilter::lanczos3);
    EXPECT_EQ(same.undoCount(), 0);
    EXPECT_EQ(pixelBytes(bmp), before);

    // The copying entry gives a copy when nothing changes.
    Image out;
    resampleInto(bmp, out, 5, 4, ResampleFilter::triangle, 1);
    EXPECT_EQ(pixelBytes(out), before);
}

// ---------------------------------------------------------------- two-pass scheme

TEST_P(Resample, TwoPassPinnedPixels)
{
    // Triangle, 4 x 3 to 7 x 5: r = 40x + 10y, g = 255 - 60x, b = 37xy mod 256.
    Image bmp;
    // Rgb fields run blue, green, red, so red = 40x + 10y, green = 255 - 60x and blue = 37xy mod
    // 256.
    make24(bmp, 4, 3, [](int x, int y) {
        return Rgb{uint8_t(x * y * 37 % 256), uint8_t(255 - 60 * x), uint8_t(40 * x + 10 * y)};
    });
    Image out;
    resampleInto(bmp, out, 7, 5, ResampleFilter::triangle, 1);
    ASSERT_EQ(out.pixelFormat(), PixelFormat::rgb24);
    // Row 3 of 5 sits at source y = 1.5 with scale 0.5, so red is 40 * (x / 2) + 15: 15, 35, 55,
    // ... Green falls by 30 per column.
    const uint8_t wantRow3[7][3] = {{15, 255, 0},   {35, 225, 27},  {55, 195, 55}, {75, 165, 83},
                                    {95, 135, 111}, {115, 105, 138}, {135, 75, 166}};
    for (int x = 0; x < 7; ++x) {
        const Rgb c = pixel24(out, x, 3);
        EXPECT_EQ((std::vector<int>{c.r, c.g, c.b}),
                  (std::vector<int>{wantRow3[x][0], wantRow3[x][1], wantRow3[x][2]}))
            << "x " << x;
    }
    // The bottom-right corner maps onto source (3, 2): blue 37 * 6 = 222, green 255 - 180 = 75,
    // red 120 + 20 = 140.
    EXPECT_EQ(pixel24(out, 6, 4), (Rgb{222, 75, 140}));

    // Lanczos over a step: the negative lobes push past 0 and 255 (clamped),
    // and 127.5 at the centre truncates to 127.
    Image step;
    make24(step, 4, 1, [](int x, int) { const uint8_t v = x < 2 ? 0 : 255; return Rgb{v, v, v}; });
    resampleInto(step, out, 7, 1, ResampleFilter::lanczos3, 1);
    EXPECT_EQ(greyOf24(out), (Grey{{0, 0, 0, 127, 255, 255, 255}}));
    // The same step as an 8-bit grey picture must give the same values while staying grey8.
    makeGrey8(step, {{0, 0, 255, 255}});
    resampleInto(step, out, 7, 1, ResampleFilter::lanczos3, 1);
    ASSERT_EQ(out.pixelFormat(), PixelFormat::grey8);
    EXPECT_EQ(greyOfPicture(out), (Grey{{0, 0, 0, 127, 255, 255, 255}}));

    // One channel, shrinking and enlarging.
    Image grey;
    makeGrey8(grey, {{10, 200, 30, 90, 250, 0, 120}, {50, 60, 70, 80, 90, 100, 110}});
    resampleInto(grey, out, 4, 1, ResampleFilter::mitchell, 1);
    EXPECT_EQ(greyOfPicture(out), (Grey{{78, 79, 108, 97}}));
    resampleInto(grey, out, 3, 3, ResampleFilter::bspline, 1);
    EXPECT_EQ(greyOfPicture(out), (Grey{{89, 99, 100}, {82, 94, 100}, {69, 85, 100}}));
}

TEST_P(Resample, BoxCentreHalfwayTakesLeftPixel)
{
    Image bmp;
    makeGrey8(bmp, {{10, 20, 30}, {40, 50, 60}, {70, 80, 90}});
    Image out;
    // At scale 2, destination columns 1 and 3 land at 0.5 and 1.5, halfway between pixels, and
    // take the left pixel: 10 and 20.
    resampleInto(bmp, out, 5, 5, ResampleFilter::nearest, 1);
    EXPECT_EQ(greyOfPicture(out), (Grey{{10, 10, 20, 20, 30},
                                        {10, 10, 20, 20, 30},
                                        {40, 40, 50, 50, 60},
                                        {40, 40, 50, 50, 60},
                                        {70, 70, 80, 80, 90}}));
}

TEST_P(Resample, OnePixelWideSourceFillsEveryColumn)
{
    Image bmp;
    // With one source pixel every contributor folds back onto it, so each kernel must yield the
    // flat colour.
    make24(bmp, 1, 1, [](int, int) { return Rgb{10, 100, 200}; });
    for (ResampleFilter f : {ResampleFilter::triangle, ResampleFilter::lanczos3, ResampleFilter::bspline}) {
        SCOPED_TRACE(int(f));
        Image out;
        resampleInto(bmp, out, 3, 1, f, 1);
        for (int x = 0; x < 3; ++x)
            EXPECT_EQ(pixel24(out, x, 0), (Rgb{10, 100, 200})) << x;
    }
}

TEST_P(Resample, VectorKernelsMatchScalarReference)
{
    Image rgb, grey;
    makeNoise24(rgb, 97, 61, 1);
    makeNoise8g(grey, 53, 71, 2);
    struct Size { int w, h; };
    const Size sizes[] = {{40, 30}, {150, 90}, {97, 20}, {3, 200}, {1, 1}, {2, 61}, {48, 31}, {33, 7}};
    // Covers filters from triangle to linear, every size, and both source formats, each run with
    // two threads.
    for (int f = int(ResampleFilter::triangle); f <= int(ResampleFilter::linear); ++f)
        for (const Size& s : sizes)
            for (const Image* src : {&rgb, &grey}) {
                SCOPED_TRACE(testing::Message() << "filter " << f << " to " << s.w << 'x' << s.h
                                                << (src == &rgb ? " rgb" : " grey"));
                std::vector<uint8_t> results[3];
                // results[int(k)] relies on scalar, vector128 and best having enum values 0, 1 and
                // 2; the comparisons below treat slot 0, scalar, as the reference.
                for (ResampleKernels k : {ResampleKernels::scalar, ResampleKernels::vector128, ResampleKernels::best}) {
                    KernelScope scope(k);
                    Image out;
                    resampleInto(*src, out, s.w, s.h, ResampleFilter(f), 2);
                    ASSERT_EQ(out.pixelFormat(), src->pixelFormat());
                    results[int(k)] = pixelBytes(out);
                }
                EXPECT_EQ(results[1], results[0]);
                EXPECT_EQ(results[2], results[0]);
            }
}

TEST_P(Resample, ThreadCountDoesNotChangeResult)
{
    Image source;
    makeNoise24(source, 201, 133, 3);
    struct Case { int w, h; ResampleFilter f; };
    const Case cases[] = {{117, 250, ResampleFilter::lanczos3}, {300, 70, ResampleFilter::mitchell}, {50, 41, ResampleFilter::bell}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.f));
        std::vector<std::vector<uint8_t>> results;
        // Each run starts from a fresh copy of the source, so only threadCount differs between
        // runs.
        for (int threads : {1, 2, 3, 7}) {
            Image bmp;
            bmp.assign(source);
            ImageOps proc(&bmp);
            proc.threadCount = threads;
            proc.resample(c.w, c.h, c.f);
            ASSERT_EQ(bmp.width(), c.w);
            results.push_back(pixelBytes(bmp));
        }
        for (size_t i = 1; i < results.size(); ++i)
            EXPECT_EQ(results[i], results[0]) << "run " << i;
    }
}

TEST_P(Resample, BandsGiveTheSameResult)
{
    // A tiny work budget forces one band per destination row or so.
    Image source;
    makeNoise24(source, 80, 90, 7);
    Image grey;
    makeNoise8g(grey, 41, 77, 8);
    struct Case { const Image* src; int w, h; ResampleFilter f; };
    const Case cases[] = {{&source, 50, 200, ResampleFilter::lanczos3}, {&source, 120, 31, ResampleFilter::bell},
                          {&grey, 20, 300, ResampleFilter::mitchell}, {&grey, 60, 9, ResampleFilter::lanczos3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.f) << ' ' << c.w << 'x' << c.h);
        Image whole, banded;
        resampleInto(*c.src, whole, c.w, c.h, c.f, 2);
        const size_t old = resampleWorkBudget();
        // The budget is process-wide, so the old value is restored straight after the banded run
        // and later tests see it unchanged.
        setResampleWorkBudget(1000);
        resampleInto(*c.src, banded, c.w, c.h, c.f, 2);
        setResampleWorkBudget(old);
        // The whole-picture result, made with the default budget, is the reference for the banded
        // one.
        EXPECT_EQ(pixelBytes(banded), pixelBytes(whole));
    }
}

TEST_P(Resample, EveryFormatFilterAndShapeIsSafe)
{
    // Degenerate shapes: single pixels, lines, a shrink so strong every
    // weight rounds to 0, and enlargements from one pixel.
    struct Shape { int w0, h0, w, h; };
    const Shape shapes[] = {{1, 1, 5, 3}, {7, 5, 1, 1}, {600, 2, 1, 3}, {3, 1, 40, 1}, {2, 9, 2, 4}};
    const PixelFormat formats[] = {PixelFormat::bw1, PixelFormat::palette8, PixelFormat::grey8, PixelFormat::grey16, PixelFormat::rgb24, PixelFormat::rgb48, PixelFormat::rgba32};
    for (PixelFormat fmt : formats)
        for (const Shape& s : shapes) {
            Image src;
            ASSERT_TRUE(src.allocate(s.w0, s.h0, fmt));
            for (int y = 0; y < s.h0; ++y)
                for (size_t i = 0; i < src.rowLength(); ++i)
                    src.row(y)[i] = uint8_t(i * 37 + size_t(y) * 11);
            uint8_t* a = nullptr;
            if (fmt == PixelFormat::rgb24) {
                // Only the 24-bit source gets an alpha channel, so each result must report
                // hasAlpha exactly for that format.
                src.alphaChannel();
                a = src.alphaChannel().row(0);
                a[0] = 7;
            }
            // The loop runs one past projectWhiteOnBlack, so a filter value outside the named ones
            // must also yield a picture of the requested size.
            for (int f = int(ResampleFilter::none); f <= int(ResampleFilter::projectWhiteOnBlack) + 1; ++f) {
                SCOPED_TRACE(testing::Message() << "format " << int(fmt) << " filter " << f << ' ' << s.w0 << 'x'
                                                << s.h0 << " to " << s.w << 'x' << s.h);
                Image out;
                resampleInto(src, out, s.w, s.h, ResampleFilter(f), 2);
                ASSERT_FALSE(out.empty());
                EXPECT_EQ(out.width(), s.w);
                EXPECT_EQ(out.height(), s.h);
                EXPECT_EQ(out.hasAlpha(), a != nullptr);
            }
        }
}

// ---------------------------------------------------------------- fast linear

TEST_P(Resample, FastLinearPinnedPixels)
{
    Image bmp, out;
    // Only the height changes: dx = 1 still averages each pixel with its right
    // neighbour; dy = 2 interpolates, the last row repeating the edge row.
    makeGrey8(bmp, {{10, 20, 31, 60}, {100, 0, 255, 1}});
    resampleInto(bmp, out, 4, 4, ResampleFilter::fastLinear, 1);
    // Row 0 is (10 + 20) / 2 = 15, (20 + 31) / 2 = 25, (31 + 60) / 2 = 45, then 60 alone at the
    // edge; the repeated last row shows the edge row copied.
    EXPECT_EQ(greyOfPicture(out), (Grey{{15, 25, 45, 60}, {32, 76, 86, 31}, {50, 127, 128, 1}, {50, 127, 128, 1}}));

    // Enlarging: (b - a) * f / 131072 truncates toward zero (1 + -0.5 stays 1).
    makeGrey8(bmp, {{1, 0, 200, 100}});
    resampleInto(bmp, out, 8, 1, ResampleFilter::fastLinear, 1);
    EXPECT_EQ(greyOfPicture(out), (Grey{{1, 1, 0, 100, 200, 150, 100, 100}}));

    // Shrinking: x0..x1 includes the next run's first pixel; the last column
    // takes pixel 4 alone.
    makeGrey8(bmp, {{10, 20, 30, 41, 50, 90}});
    resampleInto(bmp, out, 3, 1, ResampleFilter::fastLinear, 1);
    // Runs of two pixels: (10 + 20 + 30) / 3 = 20, then (30 + 41 + 50) / 3 = 40.3 gives 40, then
    // 50 alone.
    EXPECT_EQ(greyOfPicture(out), (Grey{{20, 40, 50}}));

    make24(bmp, 5, 4, [](int x, int y) {
        return Rgb{uint8_t(x * y * 53 % 256), uint8_t(200 - 20 * x - 7 * y), uint8_t(30 * x + y)};
    });
    // Width shrinks and height grows in one call, so both fastLinear directions are exercised on
    // 24-bit data.
    resampleInto(bmp, out, 3, 7, ResampleFilter::fastLinear, 1);
    ASSERT_EQ(out.pixelFormat(), PixelFormat::rgb24);
    EXPECT_EQ(pixel24(out, 0, 0), (Rgb{0, 190, 15}));
    EXPECT_EQ(pixel24(out, 1, 2), (Rgb{108, 153, 61}));
    EXPECT_EQ(pixel24(out, 2, 5), (Rgb{198, 121, 92}));
    EXPECT_EQ(pixel24(out, 2, 6), (Rgb{221, 119, 93}));
}

// ---------------------------------------------------------------- area sampling

TEST_P(Resample, AreaSamplingPinnedPixels)
{
    struct Case {
        const char* name;
        Grey src;
        int w, h;
        ResampleFilter f;
        Grey want;
    };
    const Case cases[] = {
        // Pure average: (30 + 0.5 * 101) / 1.5 and (0.5 * 101 + 200) / 1.5.
        {"average", {{30, 101, 200}}, 2, 1, ResampleFilter::bilinear, {{54, 167}}},
        {"both axes linear", {{0, 100}, {200, 50}}, 3, 3, ResampleFilter::bilinear, {{89, 67, 67}, {100, 50, 50}, {100, 50, 50}}},
        {"both axes cubic", {{0, 100}, {200, 50}}, 3, 3, ResampleFilter::bicubic, {{89, 62, 67}, {102, 34, 46}, {100, 39, 50}}},
        {"y only", {{0, 255, 0, 255}, {255, 0, 255, 0}}, 3, 4, ResampleFilter::bilinear,
         {{128, 128, 128}, {191, 127, 64}, {191, 127, 64}, {191, 127, 64}}},
        {"x only linear", {{0, 250}, {40, 90}, {200, 10}}, 5, 2, ResampleFilter::bilinear,
         {{87, 160, 197, 197, 197}, {103, 59, 37, 37, 37}}},
        {"x only cubic", {{0, 250}, {40, 90}, {200, 10}}, 5, 2, ResampleFilter::bicubic,
         {{87, 160, 199, 202, 197}, {103, 59, 34, 32, 37}}},
        {"shrink both",
         {{10, 20, 30, 40, 50, 60, 70}, {0, 0, 0, 255, 255, 255, 255}, {9, 8, 7, 6, 5, 4, 3},
          {100, 90, 80, 70, 60, 50, 40}, {1, 2, 3, 4, 5, 6, 200}},
         3, 2, ResampleFilter::bicubic, {{9, 90, 128}, {39, 31, 55}}},
        // Cubic overshoot clamps at 0 and 255.
        {"cubic clamps", {{0, 0, 255, 255, 0, 0}, {0, 255, 255, 255, 255, 0}}, 13, 5, ResampleFilter::bicubic,
         {{47, 94, 151, 232, 255, 255, 237, 149, 97, 39, 0, 0, 0},
          {94, 188, 220, 247, 255, 255, 249, 220, 194, 78, 0, 0, 0},
          {126, 245, 255, 255, 255, 255, 255, 255, 247, 104, 0, 0, 0},
          {129, 255, 255, 255, 255, 255, 255, 255, 249, 107, 0, 0, 0},
          {118, 235, 255, 255, 255, 255, 255, 255, 242, 98, 0, 0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Image bmp, out;
        makeGrey8(bmp, c.src);
        resampleInto(bmp, out, c.w, c.h, c.f, 1);
        ASSERT_EQ(out.pixelFormat(), PixelFormat::grey8);
        EXPECT_EQ(greyOfPicture(out), c.want);
    }

    Image rgb, out;
    make24(rgb, 3, 2, [](int x, int y) {
        return Rgb{uint8_t(x * y * 53 % 256), uint8_t(200 - 20 * x - 7 * y), uint8_t(30 * x + y)};
    });
    // Pins three pixels of a 24-bit 3 x 2 to 4 x 5 bicubic enlargement; the format stays 24-bit.
    resampleInto(rgb, out, 4, 5, ResampleFilter::bicubic, 1);
    ASSERT_EQ(out.pixelFormat(), PixelFormat::rgb24);
    EXPECT_EQ(pixel24(out, 0, 0), (Rgb{13, 185, 18}));
    EXPECT_EQ(pixel24(out, 2, 1), (Rgb{87, 153, 62}));
    EXPECT_EQ(pixel24(out, 3, 4), (Rgb{106, 153, 61}));
}

TEST_P(Resample, AreaFilterOnOtherFormatsFallsBackToTriangle)
{
    Image pal;
    ASSERT_TRUE(pal.allocate(6, 5, PixelFormat::palette8));
    for (int i = 0; i < 4; ++i)
        pal.writePalette(i, Rgb{uint8_t(60 * i), uint8_t(255 - 60 * i), uint8_t(i * i * 20)});
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 6; ++x)
            pal.row(y)[x] = uint8_t((x + 2 * y) % 4);
    Image as24;
    // A 24-bit copy of the paletted picture. Triangle on this copy is the reference for what
    // bilinear and bicubic produce from the palette source.
    as24.assign(pal);
    as24.setPixelFormat(PixelFormat::rgb24);

    for (ResampleFilter f : {ResampleFilter::bilinear, ResampleFilter::bicubic}) {
        Image out, want;
        resampleInto(pal, out, 9, 3, f, 1);
        resampleInto(as24, want, 9, 3, ResampleFilter::triangle, 1);
        ASSERT_EQ(out.pixelFormat(), PixelFormat::rgb24);
        EXPECT_EQ(pixelBytes(out), pixelBytes(want)) << int(f);
    }

    // 16-bit grey keeps its format under area sampling; a flat picture stays flat.
    Image g16;
    ASSERT_TRUE(g16.allocate(5, 3, PixelFormat::grey16));
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x) {
            // Bytes 0x34, 0x12 in little-endian order make each 16-bit sample 0x1234.
            g16.row(y)[2 * x] = 0x34;
            g16.row(y)[2 * x + 1] = 0x12;
        }
    Image out;
    resampleInto(g16, out, 8, 2, ResampleFilter::bicubic, 1);
    ASSERT_EQ(out.pixelFormat(), PixelFormat::grey16);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 8; ++x)
            EXPECT_EQ(out.row(y)[2 * x] | (out.row(y)[2 * x + 1] << 8), 0x1234);
}

TEST_P(Resample, ResultFormatByFilter)
{
    Image grey, pal;
    makeNoise8g(grey, 9, 7, 4);
    ASSERT_TRUE(pal.allocate(9, 7, PixelFormat::palette8));
    for (int f = int(ResampleFilter::none); f <= int(ResampleFilter::projectWhiteOnBlack); ++f) {
        SCOPED_TRACE(f);
        Image out;
        resampleInto(grey, out, 5, 11, ResampleFilter(f), 1);
        // Grey input stays grey8 for every filter up to bicubic and becomes rgb24 after it.
        // Paletted input keeps palette8 only under point sampling.
        EXPECT_EQ(out.pixelFormat(), f <= int(ResampleFilter::bicubic) ? PixelFormat::grey8 : PixelFormat::rgb24);
        resampleInto(pal, out, 5, 11, ResampleFilter(f), 1);
        EXPECT_EQ(out.pixelFormat(), f == int(ResampleFilter::none) ? PixelFormat::palette8 : PixelFormat::rgb24);
    }
}

// ---------------------------------------------------------------- one-bit sources

TEST_P(Resample, OneBitSourcesBecomeGrey)
{
    Image bits;
    makeBits(bits, {{1, 0, 1, 1, 0}, {0, 0, 1, 1, 1}, {1, 1, 1, 0, 0}, {0, 1, 0, 0, 0}});
    for (int f = int(ResampleFilter::none); f <= int(ResampleFilter::projectWhiteOnBlack); ++f)
        for (auto [w, h] : {std::pair{9, 6}, std::pair{3, 2}, std::pair{2, 7}}) {
            SCOPED_TRACE(testing::Message() << "filter " << f << " to " << w << 'x' << h);
            Image out;
            resampleInto(bits, out, w, h, ResampleFilter(f), 1);
            // Point sampling and the two projection filters keep one bit per pixel; every other
            // filter widens to 24-bit grey.
            const bool staysBits = f == int(ResampleFilter::none) || f == int(ResampleFilter::projectBlackOnWhite) || f == int(ResampleFilter::projectWhiteOnBlack);
            ASSERT_EQ(out.pixelFormat(), staysBits ? PixelFormat::bw1 : PixelFormat::rgb24);
            if (!staysBits)
                greyOf24(out);   // checks r = g = b
        }
}

TEST_P(Resample, OneBitPinnedPixels)
{
    Image bits, out;
    // Linear steps round toward minus infinity: 255 + floor(-255 * 87381 / 2^17) = 85.
    makeBits(bits, {{1, 0}});
    for (ResampleFilter f : {ResampleFilter::fastLinear, ResampleFilter::bilinear, ResampleFilter::bicubic}) {
        resampleInto(bits, out, 3, 1, f, 1);
        EXPECT_EQ(greyOf24(out), (Grey{{255, 85, 0}})) << int(f);
    }
    // Height shrinks, width grows: both directions still interpolate.
    makeBits(bits, {{1, 0, 0, 1}, {0, 1, 1, 1}, {1, 1, 0, 0}});
    resampleInto(bits, out, 7, 2, ResampleFilter::fastLinear, 1);
    EXPECT_EQ(greyOf24(out), (Grey{{255, 109, 0, 0, 72, 218, 255}, {127, 200, 236, 163, 127, 127, 127}}));

    // Both shrink: share of set bits in the box around each pixel.
    makeBits(bits, {{1, 0, 1, 1, 0}, {0, 0, 1, 1, 1}, {1, 1, 1, 0, 0}, {0, 1, 0, 0, 0},
                    {1, 1, 1, 1, 1}, {0, 0, 0, 0, 1}, {1, 0, 0, 1, 0}});
    resampleInto(bits, out, 2, 3, ResampleFilter::bilinear, 1);
    EXPECT_EQ(greyOf24(out), (Grey{{63, 170}, {127, 141}, {127, 113}}));

    // Projection: black (0) or white (1) wins within each 2 x 2 block.
    makeBits(bits, {{1, 1, 0, 1}, {1, 0, 1, 1}});
    resampleInto(bits, out, 2, 1, ResampleFilter::projectBlackOnWhite, 1);
    EXPECT_EQ(bitsOf(out), (Grey{{0, 0}}));
    resampleInto(bits, out, 2, 1, ResampleFilter::projectWhiteOnBlack, 1);
    EXPECT_EQ(bitsOf(out), (Grey{{1, 1}}));
    // A full left block stays white under black-on-white, while the single 0 in the right block
    // turns it black.
    makeBits(bits, {{1, 1, 1, 1}, {1, 1, 1, 0}});
    resampleInto(bits, out, 2, 1, ResampleFilter::projectBlackOnWhite, 1);
    EXPECT_EQ(bitsOf(out), (Grey{{1, 0}}));
}

TEST_P(Resample, OneBitKernelFiltersMatchGreyPath)
{
    const Grey pattern = {{1, 0, 1, 1, 0, 0, 1}, {0, 0, 1, 1, 1, 0, 0}, {1, 1, 1, 0, 0, 1, 1},
                          {0, 1, 0, 0, 0, 1, 0}, {1, 1, 0, 1, 1, 1, 1}};
    // The same pattern with set bits as 255, so the one-bit path must match plain grey resampling
    // byte for byte.
    Grey asGrey = pattern;
    for (auto& r : asGrey)
        for (auto& v : r)
            v = v ? 255 : 0;
    Image bits, grey;
    makeBits(bits, pattern);
    makeGrey8(grey, asGrey);
    for (ResampleFilter f : {ResampleFilter::triangle, ResampleFilter::lanczos3, ResampleFilter::mitchell}) {
        SCOPED_TRACE(int(f));
        Image a, b;
        resampleInto(bits, a, 11, 3, f, 1);
        resampleInto(grey, b, 11, 3, f, 1);
        EXPECT_EQ(greyOf24(a), greyOfPicture(b));
    }
}

// ---------------------------------------------------------------- point sampling

TEST_P(Resample, PointSamplingKeepsFormat)
{
    Image bmp, out;
    makeGrey8(bmp, {{1, 2, 3}, {4, 5, 6}});
    // rx = 1.5, ry = 0.4: columns 0, 1; rows 0, 0, 0, 1, 1.
    resampleInto(bmp, out, 2, 5, ResampleFilter::none, 1);
    EXPECT_EQ(greyOfPicture(out), (Grey{{1, 2}, {1, 2}, {1, 2}, {4, 5}, {4, 5}}));

    makeBits(bmp, {{1, 0, 0, 1, 1, 0, 1, 0, 1}});
    resampleInto(bmp, out, 4, 1, ResampleFilter::none, 1);   // columns 0, 2, 4, 6
    ASSERT_EQ(out.pixelFormat(), PixelFormat::bw1);
    EXPECT_EQ(bitsOf(out), (Grey{{1, 0, 1, 1}}));

    // Pixel 1 uses index 9, which has no palette entry set; point sampling copies indexes, not
    // colours.
    ASSERT_TRUE(bmp.allocate(2, 1, PixelFormat::palette8));
    bmp.writePalette(3, Rgb{1, 2, 3});
    bmp.row(0)[0] = 3;
    bmp.row(0)[1] = 9;
    // Indexes are duplicated across columns and rows, and palette entry 3 is carried into the
    // result.
    resampleInto(bmp, out, 4, 2, ResampleFilter::none, 1);
    ASSERT_EQ(out.pixelFormat(), PixelFormat::palette8);
    Rgb entry;
    out.readPalette(3, entry);
    EXPECT_EQ(entry, (Rgb{1, 2, 3}));
    EXPECT_EQ(greyOfPicture(out), (Grey{{3, 3, 9, 9}, {3, 3, 9, 9}}));

    ASSERT_TRUE(bmp.allocate(2, 1, PixelFormat::rgb48));
    // Two 6-byte pixels numbered 1..12, so whole 6-byte pixels must be copied intact: columns 0,
    // 0, 1.
    for (int i = 0; i < 12; ++i)
        bmp.row(0)[i] = uint8_t(i + 1);
    resampleInto(bmp, out, 3, 1, ResampleFilter::none, 1);   // columns 0, 0, 1
    ASSERT_EQ(out.pixelFormat(), PixelFormat::rgb48);
    EXPECT_EQ(pixelBytes(out), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
}

// Past a ratio of 1/512 the filters' 8-bit weights all round to 0: blocks
// are averaged first, so flat pictures stay flat and halves stay apart, along
// either axis, in every format the filters take.
TEST_P(Resample, ExtremeShrinkKeepsTheColours)
{
    // 40000 to 64 is a ratio of 1/625, past the 1/512 threshold.
    const int n = 40000;
    for (const bool wide : {true, false}) {
        const int w = wide ? n : 4, h = wide ? 4 : n;
        // The first half, left or top, gets one colour and the second half another.
        const auto leftOrTop = [&](int x, int y) { return (wide ? x : y) < n / 2; };
        Image rgb, grey, bits;
        make24(rgb, w, h, [&](int x, int y) { return leftOrTop(x, y) ? Rgb{200, 100, 50} : Rgb{10, 20, 30}; });
        Grey greyRows(static_cast<size_t>(h), std::vector<uint8_t>(static_cast<size_t>(w)));
        Grey bitRows = greyRows;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                greyRows[size_t(y)][size_t(x)] = leftOrTop(x, y) ? 180 : 7;
                bitRows[size_t(y)][size_t(x)] = leftOrTop(x, y) ? 1 : 0;
            }
        makeGrey8(grey, greyRows);
        makeBits(bits, bitRows);
        // The 24-bit source also carries alpha, with 180 on the first half and 7 on the second.
        makeGrey8(rgb.alphaChannel(), greyRows);
        rgb.alphaChannel().setFull(false);
        struct Case {
            const Image* source;
            Rgb first, last;
        };
        const Case cases[] = {{&rgb, {200, 100, 50}, {10, 20, 30}},
                              {&grey, {180, 180, 180}, {7, 7, 7}},
                              {&bits, {255, 255, 255}, {0, 0, 0}}};
        for (const Case& c : cases) {
            for (ResampleFilter f : {ResampleFilter::lanczos3, ResampleFilter::triangle, ResampleFilter::mitchell}) {
                SCOPED_TRACE(testing::Message() << (wide ? "wide " : "tall ") << int(c.source->pixelFormat())
                                                << " filter " << int(f));
                Image out;
                std::vector<int> seen;
                // Records each progress value the call reports.
                resampleInto(*c.source, out, wide ? 64 : 1, wide ? 1 : 64, f, 2, [&](int p) { seen.push_back(p); });
                ASSERT_EQ(out.width() * out.height(), 64);
                const auto at = [&](int i) { return out.pixelRGB(wide ? i : 0, wide ? 0 : i); };
                EXPECT_EQ(at(0), c.first);
                // Indices 27 and 36 are checked instead of 31 and 32, keeping clear of the
                // boundary between the two halves.
                EXPECT_EQ(at(27), c.first);
                EXPECT_EQ(at(36), c.last);
                EXPECT_EQ(at(63), c.last);
                if (c.source == &rgb) {
                    ASSERT_TRUE(out.hasAlpha());
                    // Wide output reads alpha at (1, 0) and tall output at (0, 1); both lie in the
                    // first half, where alpha was 180.
                    EXPECT_EQ(out.alphaIfAny()->row(wide ? 0 : 1)[wide ? 1 : 0], 180);
                }
                ASSERT_FALSE(seen.empty());
                EXPECT_EQ(seen.back(), 100);
                // Progress must end at 100 and never go down.
                EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
            }
        }
    }
}

// Rows handed in one at a time give the bytes of the whole-picture path, and
// what that path would not run as two passes is declined.
TEST_P(Resample, RowsHandedInGiveTheWholePicturesResult)
{
    Image rgb, grey;
    makeNoise24(rgb, 257, 181, 11);
    makeNoise8g(grey, 257, 181, 12);
    struct Case {
        int w, h;
        ResampleFilter f;
    };
    const Case cases[] = {{128, 90, ResampleFilter::lanczos3}, {600, 400, ResampleFilter::mitchell},
                          {40, 300, ResampleFilter::triangle}, {257, 7, ResampleFilter::bspline},
                          {-1, 50, ResampleFilter::bell},      {9, 6, ResampleFilter::hermite}};
    for (const Image* source : {&rgb, &grey}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << int(source->pixelFormat()) << " to " << c.w << " x " << c.h << " filter "
                                            << int(c.f));
            Image whole, streamed;
            // The whole-picture path with one thread gives the reference bytes.
            resampleInto(*source, whole, c.w, c.h, c.f, 1);
            // The sink asks the callback for a target size given the source size. Here the
            // callback ignores the source and returns the case's size, -1 included.
            const auto sink = makeResamplingSink(streamed, [&](int, int) { return std::pair{c.w, c.h}; }, c.f);
            ASSERT_TRUE(sink->begin(source->width(), source->height(), source->pixelFormat()));
            for (int y = 0; y < source->height(); ++y)
                sink->row(y, source->row(y));
            ASSERT_EQ(streamed.pixelFormat(), whole.pixelFormat());
            EXPECT_EQ(pixelBytes(streamed), pixelBytes(whole));
        }
    }
    Image unused;
    const auto keep = [](int w, int h) { return std::pair{w, h}; };
    // Four cases are declined: a size equal to the source, the fastLinear filter, a paletted
    // source, and a 40000-wide shrink to 8. That last one is a ratio of 1/5000, past the 1/512
    // point where block averaging takes over.
    EXPECT_FALSE(makeResamplingSink(unused, keep, ResampleFilter::lanczos3)->begin(50, 40, PixelFormat::rgb24));
    EXPECT_FALSE(makeResamplingSink(unused, [](int, int) { return std::pair{20, 20}; }, ResampleFilter::fastLinear)
                     ->begin(50, 40, PixelFormat::rgb24));
    EXPECT_FALSE(makeResamplingSink(unused, [](int, int) { return std::pair{20, 20}; }, ResampleFilter::lanczos3)
                     ->begin(50, 40, PixelFormat::palette8));
    EXPECT_FALSE(makeResamplingSink(unused, [](int, int) { return std::pair{8, 1}; }, ResampleFilter::lanczos3)
                     ->begin(40000, 40, PixelFormat::rgb24));
}

// ---------------------------------------------------------------- alpha, progress, undo

TEST_P(Resample, AlphaChannelFollows)
{
    Image bmp;
    make24(bmp, 13, 9, [](int x, int y) { return Rgb{uint8_t(x * 19), uint8_t(y * 27), 90}; });
    Grey alphaRows(9, std::vector<uint8_t>(13));
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 13; ++x)
            alphaRows[size_t(y)][size_t(x)] = uint8_t((x * 31 + y * 57) % 256);
    Image alphaAlone;
    makeGrey8(alphaAlone, alphaRows);
    // The alpha channel holds the same rows as alphaAlone, so resampling alphaAlone with the
    // expected filter gives the reference.
    makeGrey8(bmp.alphaChannel(), alphaRows);
    bmp.alphaChannel().setFull(false);

    // Kernel filters resample alpha with the same filter, the others with
    // fast linear, filter 0 by point sampling.
    struct Case { ResampleFilter f, alphaFilter; };
    const Case cases[] = {{ResampleFilter::lanczos3, ResampleFilter::lanczos3}, {ResampleFilter::triangle, ResampleFilter::triangle}, {ResampleFilter::fastLinear, ResampleFilter::fastLinear},
                          {ResampleFilter::bicubic, ResampleFilter::fastLinear}, {ResampleFilter::projectBlackOnWhite, ResampleFilter::fastLinear}, {ResampleFilter::none, ResampleFilter::none}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.f));
        Image out, want;
        resampleInto(bmp, out, 7, 20, c.f, 2);
        // alphaAlone is resampled with one thread while out used two, which also checks that alpha
        // does not depend on the thread count.
        resampleInto(alphaAlone, want, 7, 20, c.alphaFilter, 1);
        ASSERT_TRUE(out.hasAlpha());
        const Image& a = *out.alphaIfAny();
        ASSERT_EQ(a.width(), 7);
        ASSERT_EQ(a.height(), 20);
        // The result's alpha keeps the not-full flag set on the source.
        EXPECT_FALSE(a.full());
        EXPECT_EQ(pixelBytes(a), pixelBytes(want));
    }
}

TEST_P(Resample, ProgressRisesToHundred)
{
    Image bmp;
    makeNoise24(bmp, 60, 40, 5);
    // Covers a kernel filter, fast linear, area sampling and point sampling, each with two
    // threads.
    for (ResampleFilter f : {ResampleFilter::lanczos3, ResampleFilter::fastLinear, ResampleFilter::bilinear, ResampleFilter::none}) {
        SCOPED_TRACE(int(f));
        std::vector<int> seen;
        Image out;
        resampleInto(bmp, out, 90, 30, f, 2, [&](int p) { seen.push_back(p); });
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back(), 100);
        // Strictly rising, so no percentage is reported twice.
        for (size_t i = 1; i < seen.size(); ++i)
            EXPECT_LT(seen[i - 1], seen[i]);
    }
}

TEST_P(Resample, UndoCaptionNamesRequestedSize)
{
    Image bmp;
    makeNoise24(bmp, 20, 10, 6);
    ImageOps proc(&bmp, true);
    proc.resample(40, -1, ResampleFilter::triangle);
    ASSERT_EQ(proc.undoCount(), 1);
    // The caption repeats the requested arguments, so it shows -1 rather than the computed height
    // 20.
    EXPECT_EQ(proc.undoCaption(0), "Resample 40, -1");
    EXPECT_EQ(bmp.width(), 40);
    // At width 40, the 20 x 10 picture keeps its ratio: 40 * 10 / 20 = 20.
    EXPECT_EQ(bmp.height(), 20);

    // resampleTo leaves the picture alone.
    Image dest;
    // resampleTo writes into dest and adds no undo step.
    proc.resampleTo(dest, 10, 5, ResampleFilter::lanczos3);
    EXPECT_EQ(dest.width(), 10);
    EXPECT_EQ(bmp.width(), 40);
    EXPECT_EQ(proc.undoCount(), 1);
}

// ---------------------------------------------------------------- peer check

TEST(ResamplePeer, CloseToImageMagickTriangle)
{
    // Skips the test unless the convert tool is on the path.
    BRIMVALE_REQUIRE_PEER(std::system("command -v convert >/dev/null 2>&1") == 0, "ImageMagick convert not installed");
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("brimvale_resample_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::filesystem::path in = dir / "in.ppm", outPath = dir / "out.ppm";
    const int w = 64, h = 48;
    Image bmp;
    make24(bmp, w, h, [](int x, int y) { return Rgb{uint8_t(x + y), uint8_t(2 * y), uint8_t(3 * x)}; });
    {
        std::ofstream f(in, std::ios::binary);
        // Binary PPM header: magic P6, the size, the maximum value, then three bytes per pixel in
        // red, green, blue order.
        f << "P6\n" << w << ' ' << h << "\n255\n";
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const Rgb c = pixel24(bmp, x, y);
                f.put(char(c.r)).put(char(c.g)).put(char(c.b));
            }
    }
    // Resizes to 50%, which for 64 x 48 is 32 x 24, matching the size checks below.
    const std::string cmd = "convert '" + in.string() + "' -filter Triangle -resize 50% '" + outPath.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream f(outPath, std::ios::binary);
    std::string magic;
    int ow = 0, oh = 0, maxval = 0;
    f >> magic >> ow >> oh >> maxval;
    // Consumes the single whitespace byte after the maximum value, so the next read starts at the
    // raster.
    f.get();
    ASSERT_EQ(magic, "P6");
    ASSERT_EQ(ow, w / 2);
    ASSERT_EQ(oh, h / 2);
    ASSERT_EQ(maxval, 255);

    Image ours;
    resampleInto(bmp, ours, ow, oh, ResampleFilter::triangle, 1);
    int maxDiff = 0, differing = 0;
    for (int y = 0; y < oh; ++y)
        for (int x = 0; x < ow; ++x) {
            const Rgb c = pixel24(ours, x, y);
            // Reads their red, green and blue bytes; a braced initialiser evaluates its elements
            // left to right.
            const int theirs[3] = {f.get(), f.get(), f.get()};
            const int mine[3] = {c.r, c.g, c.b};
            for (int k = 0; k < 3; ++k) {
                maxDiff = std::max(maxDiff, std::abs(theirs[k] - mine[k]));
                differing += theirs[k] != mine[k];
            }
        }
    std::filesystem::remove_all(dir);
    // Ours maps corner pixel centres onto each other and truncates, so the two
    // agree closely but not exactly.
    EXPECT_LE(maxDiff, 4);
    EXPECT_GT(differing, 0);
}

}  // namespace
}  // namespace brimvale
