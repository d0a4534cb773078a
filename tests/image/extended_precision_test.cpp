// Positions, weights and factors that land exactly on an integer or a half in
// real arithmetic: there the result depends on the precision. Ratios, scales
// and factors are kept as doubles; the expressions that use them are worked
// out with a 64-bit significand. Expected values follow from that rule, by
// hand (the comments) or by the small long double reference below.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "image/area_sample.h"
#include "image/image_ops.h"
#include "image/resample_filters.h"
#include "image/test_support.h"

namespace brimvale {
namespace {

using test::make24;
using test::pixel24;

void makeColumns8g(Image& bmp, int w, int h, int (*value)(int x))
{
    ASSERT_TRUE(bmp.allocate(w, h, PixelFormat::grey8));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            bmp.row(y)[x] = uint8_t(value(x));
}

void makeRows8g(Image& bmp, int w, int h, int (*value)(int y))
{
    ASSERT_TRUE(bmp.allocate(w, h, PixelFormat::grey8));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            bmp.row(y)[x] = uint8_t(value(y));
}

// ---------------------------------------------------------------- fast linear

TEST(ExtendedPrecision, FastLinearPositionsBelowAnInteger)
{
    // Shrinking 80 to 64: d = 0.8 is held a hair above 0.8, so 4 / d lies just
    // below 5 and destination 4 averages sources 4..6 (trunc(5 / d + 1e-10) = 6)
    // instead of 5..6. Destination 3 ends at trunc(4 / d + 1e-10) = 5 across,
    // but at trunc(4 / d) = 4 down: rows have no small addend.
    // Enlarging 20 to 26: d = 1.3 is held above 1.3, so 13 / d lies just below
    // 10: source 9 with the fraction 131071 / 131072 toward source 10.
    struct Case {
        const char* name;
        int w0, w, x;
        int column, row;   // destination sample across and down
    };
    const Case cases[] = {
        {"shrink, destination 4 covers 12, 15, 18", 80, 64, 4, 15, 15},
        {"shrink, destination 3 covers 9, 12, 15 across, 9, 12 down", 80, 64, 3, 12, 10},
        {"enlarge, 27 + (30 - 27) * 131071 / 131072 truncated", 20, 26, 13, 29, 29},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Source index i holds 3i, along a row and, turned, down a column.
        Image cols, rows, out;
        makeColumns8g(cols, c.w0, 1, [](int x) { return 3 * x; });
        resampleInto(cols, out, c.w, 1, ResampleFilter::fastLinear, 1);
        ASSERT_EQ(out.width(), c.w);
        EXPECT_EQ(out.row(0)[c.x], c.column) << "column " << c.x;

        makeRows8g(rows, 1, c.w0, [](int y) { return 3 * y; });
        resampleInto(rows, out, 1, c.w, ResampleFilter::fastLinear, 1);
        ASSERT_EQ(out.height(), c.w);
        EXPECT_EQ(out.row(c.x)[0], c.row) << "row " << c.x;
    }
}

TEST(ExtendedPrecision, OneBitInterpolationUsesTheSamePositions)
{
    // 20 to 26 columns of a one-bit picture whose columns 0..9 are black and
    // 10..19 white: destination 13 sits at source 9 with the fraction 131071,
    // 0 + (255 * 131071) >> 17 = 254 (a grey, not the white of source 10).
    Image bits, out;
    ASSERT_TRUE(bits.allocate(20, 1, PixelFormat::bw1));
    std::fill(bits.row(0), bits.row(0) + bits.rowLength(), uint8_t(0));
    for (int x = 10; x < 20; ++x)
        bits.row(0)[x >> 3] |= uint8_t(0x80 >> (x & 7));
    resampleInto(bits, out, 26, 1, ResampleFilter::fastLinear, 1);
    ASSERT_EQ(out.pixelFormat(), PixelFormat::rgb24);
    EXPECT_EQ(pixel24(out, 13, 0), (Rgb{254, 254, 254}));
}

// ---------------------------------------------------------------- point sampling

TEST(ExtendedPrecision, PointSamplingTruncatesTheExtendedProduct)
{
    // 14 to 20: r = 0.7 is held below 0.7, so r * 10 lies below 7 (by 2^-51,
    // which the double product rounds away) and destination 10 takes source 6.
    Image cols, rows, out;
    makeColumns8g(cols, 14, 1, [](int x) { return 10 * x; });
    resampleInto(cols, out, 20, 1, ResampleFilter::none, 1);
    EXPECT_EQ(out.row(0)[10], 60);
    EXPECT_EQ(out.row(0)[11], 70);   // 7.7

    makeRows8g(rows, 1, 14, [](int y) { return 10 * y; });
    resampleInto(rows, out, 1, 20, ResampleFilter::none, 1);
    EXPECT_EQ(out.row(10)[0], 60);
}

// ---------------------------------------------------------------- area sampling

TEST(ExtendedPrecision, BilinearAverageOfTwoRowsLandsOnTheHalf)
{
    // One column of two rows, stretched across and halved down: every pixel is
    // the mean of the two samples. gx = 1 / w as a double has 53 bits, so each
    // cut, length, interpolation and product is exact with 64 bits, and an odd
    // sum lands exactly on the half, which rounds to even. Products rounded to
    // 53 bits push some columns off the half.
    struct Case { int a, b, mean; };
    const Case cases[] = {{0, 1, 0}, {1, 2, 2}, {2, 3, 2}, {5, 6, 6}, {100, 101, 100}, {253, 254, 254}};
    for (int w : {3, 5, 7, 10})
        for (const Case& c : cases) {
            Image src, out;
            test::makeGrey8(src, {{uint8_t(c.a)}, {uint8_t(c.b)}});
            resampleInto(src, out, w, 1, ResampleFilter::bilinear, 1);
            ASSERT_EQ(out.width(), w);
            for (int x = 0; x < w; ++x)
                EXPECT_EQ(out.row(0)[x], c.mean) << c.a << " and " << c.b << " to " << w << ", column " << x;
        }
}

TEST(ExtendedPrecision, AreaSamplingDoubleSumsGiveTheExtendedPictures)
{
    // The usual path sums in double and works a sample out again extended when
    // it lands near a half. It must give exactly the pictures of the path that
    // is extended throughout: on ratios whose double sums are exact (2:1, 3:2,
    // 1:2) and on others, in all four modes, for 8- and 16-bit samples.
    struct Restore {
        ~Restore() { setAreaSampleExtendedEverywhere(false); }
    } restore;
    const std::pair<int, int> axes[] = {{12, 6}, {12, 8}, {12, 24}, {12, 17}, {12, 5}, {13, 31}, {7, 3}, {31, 4}};
    std::mt19937 rng(11);
    for (PixelFormat format : {PixelFormat::rgb24, PixelFormat::grey8, PixelFormat::rgb48, PixelFormat::grey16}) {
        const bool wide = format == PixelFormat::rgb48 || format == PixelFormat::grey16;
        for (auto [w0, w] : axes)
            for (auto [h0, h] : {std::pair{12, 6}, std::pair{9, 14}, std::pair{10, 3}, std::pair{5, 8}}) {
                // Small values and extremes, so that many averages are halves.
                Image src;
                ASSERT_TRUE(src.allocate(w0, h0, format));
                const size_t bytes = (size_t(w0) * size_t(src.bitCount()) + 7) / 8;
                for (int y = 0; y < h0; ++y)
                    for (size_t i = 0; i < bytes; i += wide ? 2 : 1) {
                        const int pick = int(rng() % 8);
                        const uint16_t v = uint16_t(pick < 5 ? pick : (pick == 5 ? 0xFFFF : rng()));
                        if (wide)
                            std::memcpy(src.row(y) + i, &v, 2);
                        else
                            src.row(y)[i] = uint8_t(v);
                    }
                for (ResampleFilter f : {ResampleFilter::bilinear, ResampleFilter::bicubic}) {
                    Image fast, exact;
                    setAreaSampleExtendedEverywhere(false);
                    resampleInto(src, fast, w, h, f, 1);
                    setAreaSampleExtendedEverywhere(true);
                    resampleInto(src, exact, w, h, f, 1);
                    ASSERT_EQ(test::pixelBytes(fast), test::pixelBytes(exact))
                        << "format " << int(format) << ", filter " << int(f) << ", " << w0 << 'x' << h0 << " to "
                        << w << 'x' << h;
                }
            }
    }
}

// ---------------------------------------------------------------- two-pass weights

/// The contributors of the two-pass scheme with the triangle kernel, written
/// from the description: the scale, the support and each centre are doubles,
/// the kernel takes and gives a double, everything else is extended.
std::vector<std::vector<Contributor>> referenceTriangle(int src, int dst)
{
    const double s = src == 1 || dst == 1 ? double(static_cast<long double>(dst) / src)
                                          : double(static_cast<long double>(dst - 1) / (src - 1));
    const bool enlarging = s >= 1;
    const double support = enlarging ? 1.0 : double(1 / static_cast<long double>(s));
    auto kernel = [](double x) {
        const long double a = std::fabs(static_cast<long double>(x));
        return double(a < 1 ? 1 - a : 0);
    };
    std::vector<std::vector<Contributor>> lists(static_cast<size_t>(dst));
    for (int i = 0; i < dst; ++i) {
        const double c = double(i / static_cast<long double>(s));
        for (long j = long(std::floor(c - static_cast<long double>(support)));
             j <= long(std::ceil(c + static_cast<long double>(support))); ++j) {
            const long double d = c - static_cast<long double>(j);
            const long double k = enlarging ? kernel(double(d)) * 256.0L : kernel(double(d * s)) * 256.0L * s;
            const long weight = std::lrint(k);
            if (weight == 0)
                continue;
            long p = j < 0 ? -j : (j >= src ? 2L * src - 1 - j : j);
            p = std::clamp(p, 0L, long(src - 1));
            lists[size_t(i)].push_back(Contributor{int(p), int32_t(weight)});
        }
    }
    return lists;
}

/// Both passes of the scheme on one channel of a PixelFormat::rgb24 picture.
std::vector<std::vector<int>> referenceTwoPass(const Image& src, int channel, int w, int h)
{
    const int w0 = src.width(), h0 = src.height();
    const auto cols = referenceTriangle(w0, w), rows = referenceTriangle(h0, h);
    std::vector<std::vector<int>> work(static_cast<size_t>(h0), std::vector<int>(static_cast<size_t>(w)));
    for (int y = 0; y < h0; ++y)
        for (int x = 0; x < w; ++x) {
            long sum = 0, weights = 0;
            for (const Contributor& k : cols[size_t(x)]) {
                sum += long(k.weight) * src.row(y)[3 * k.pixel + channel];
                weights += k.weight;
            }
            work[size_t(y)][size_t(x)] = std::clamp(int(sum / (weights ? weights : 256)), 0, 255);
        }
    std::vector<std::vector<int>> out(static_cast<size_t>(h), std::vector<int>(static_cast<size_t>(w)));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            long sum = 0, weights = 0;
            for (const Contributor& k : rows[size_t(y)]) {
                sum += long(k.weight) * work[size_t(std::clamp(k.pixel, 0, h0 - 1))][size_t(x)];
                weights += k.weight;
            }
            out[size_t(y)][size_t(x)] =
                weights ? std::clamp(int(sum / weights), 0, 255) : std::min(int(uint32_t(sum) >> 8), 255);
        }
    return out;
}

TEST(ExtendedPrecision, TriangleWeightOnAnExactHalf)
{
    // 97 to 48 columns: sx = 47/96, held a hair below. For destination column 3
    // source 6 is 0.0625 away after scaling, so its weight is exactly
    // 0.9375 * 256 * 47/96 = 117.5 in real arithmetic; with the double scale the
    // extended product is just below the half: 117 (5: 56.1, 7: 71.8, 8: 10.4).
    const ContributorTable t = buildContributors(97, 48, ResampleFilter::triangle);
    const ContributorSpan& s = t.spans[3];
    const std::vector<Contributor> got(t.weights.begin() + s.at, t.weights.begin() + s.at + s.count);
    EXPECT_EQ(got, (std::vector<Contributor>{{5, 56}, {6, 117}, {7, 72}, {8, 10}}));
    EXPECT_EQ(s.weightSum, 255);

    // The reference agrees on every list of both axes.
    for (auto [src, dst] : {std::pair{97, 48}, {61, 30}, {5, 3}, {7, 4}, {3, 5}}) {
        const ContributorTable table = buildContributors(src, dst, ResampleFilter::triangle);
        const auto lists = referenceTriangle(src, dst);
        for (int i = 0; i < dst; ++i) {
            const ContributorSpan& span = table.spans[size_t(i)];
            EXPECT_EQ(std::vector<Contributor>(table.weights.begin() + span.at,
                                               table.weights.begin() + span.at + span.count),
                      lists[size_t(i)])
                << src << " to " << dst << ", pixel " << i;
        }
    }
}

TEST(ExtendedPrecision, HalvedTriangleMatchesTheReference)
{
    // A white 97 x 61 picture with a black column 6, halved to 48 x 30: column 3
    // is (56 + 72 + 10) * 255 / 255 = 138 in every row (the rows are alike, so
    // the vertical pass keeps it), where a weight of 118 would give 137.
    Image line, out;
    make24(line, 97, 61, [](int x, int) { return x == 6 ? Rgb{0, 0, 0} : Rgb{255, 255, 255}; });
    resampleInto(line, out, 48, 30, ResampleFilter::triangle, 1);
    ASSERT_EQ(out.width(), 48);
    for (int y : {0, 14, 29})
        EXPECT_EQ(pixel24(out, 3, y), (Rgb{138, 138, 138})) << "row " << y;

    // Noise over a gradient, every sample against the reference.
    std::mt19937 rng(97);
    Image noise;
    make24(noise, 97, 61, [&](int x, int y) {
        return Rgb{uint8_t(rng() % 256), uint8_t((x * 5 + y * 3) % 256), uint8_t(rng() % 2 ? 255 : 0)};
    });
    resampleInto(noise, out, 48, 30, ResampleFilter::triangle, 2);
    for (int c = 0; c < 3; ++c) {
        const auto want = referenceTwoPass(noise, c, 48, 30);
        for (int y = 0; y < 30; ++y)
            for (int x = 0; x < 48; ++x)
                ASSERT_EQ(out.row(y)[3 * x + c], want[size_t(y)][size_t(x)])
                    << "channel " << c << " at " << x << ',' << y;
    }
}

}  // namespace
}  // namespace brimvale
