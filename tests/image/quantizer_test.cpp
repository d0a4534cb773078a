/*
 * Checks how the colour quantizer picks its method (grey ramp, palette copy, exact colours, box or
 * neural), and the palette and index lookup each method produces, both called directly and through
 * ImageOps::reduceColours. Quantizer::method and Quantizer::neuralQuality are process-wide
 * statics, so tests that pin a method set them through SettingsScope, which puts back the earlier
 * values when it leaves scope. Fixture colours are written red, green, blue as TestRgb and
 * converted with toRgb, because Rgb's fields run blue, green, red. QuantizerOp tests run once for
 * each pixel storage location named at the end of the file.
 */
#include <gtest/gtest.h>

#include <vector>

#include "image/image_ops.h"
#include "image/quantizer.h"
#include "test_support.h"

namespace brimvale {
namespace {

using test::make24;
using test::pixel24;

// Expected colours are written red, green, blue.
struct TestRgb {
    int r, g, b;
};

// Swaps into Rgb's blue, green, red field order and narrows each channel with uint8_t, so callers
// must keep values in 0..255; the fixtures do this with % 256.
Rgb toRgb(TestRgb c) { return Rgb{uint8_t(c.b), uint8_t(c.g), uint8_t(c.r)}; }

// Compares only the first want.size() entries, so a palette with more slots than the pinned list
// passes when its leading entries match. A shorter palette stops the test at the ASSERT before
// anything is indexed.
void expectPalette(const std::vector<Rgb>& got, const std::vector<TestRgb>& want)
{
    ASSERT_GE(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_EQ(got[i], toRgb(want[i])) << "entry " << i;
}

// The process-wide settings, restored after each test.
class SettingsScope {
public:
    // The initialiser list captures the current values before the body overwrites them, so the
    // destructor restores whatever was set before, including a value from an enclosing scope.
    SettingsScope(int method, int quality) : m_method(Quantizer::method), m_quality(Quantizer::neuralQuality)
    {
        Quantizer::method = method;
        Quantizer::neuralQuality = quality;
    }
    ~SettingsScope()
    {
        Quantizer::method = m_method;
        Quantizer::neuralQuality = m_quality;
    }

private:
    int m_method, m_quality;
};

// 6 x 4 picture of 24 distinct colours for the box method.
TestRgb boxFixture(int x, int y) { return {(x * 40 + y * 17) % 256, (x * 23 + y * 61) % 256, (x * 71 + y * 5) % 256}; }
// 499 x 3: 1497 pixels (under 2000, so every pixel is a sample) and a byte
// count divisible by 499, so the walk steps by 491.
TestRgb netFixtureA(int x, int y) { return {(x * 3 + y * 50) % 256, (x * 7 + y * 90) % 256, (x * x / 7 + y * 30) % 256}; }
// 100 x 60: sampling factor 2 automatically, 15 at quality 50.
TestRgb netFixtureB(int x, int y) { return {(x * 5 + y) % 256, (y * 4 + x / 3) % 256, ((x ^ y) * 3) % 256}; }

// Adapts a red-green-blue fixture function to make24, converting each colour with toRgb.
void build(Image& bmp, int w, int h, TestRgb (*f)(int, int))
{
    make24(bmp, w, h, [f](int x, int y) { return toRgb(f(x, y)); });
}

// Parameterised by pixel storage location; the instantiation at the end runs each QuantizerOp test
// with memory and with temporary-file storage.
class QuantizerOp : public test::EveryLocation {};

TEST(QuantizerGrey, RampEntriesAndIndex)
{
    Image grey;
    make24(grey, 3, 2, [](int x, int y) {
        // Row 0 holds 0, 90, 180 and row 1 holds 1, 91, 181, equal in all three channels, so the
        // picture counts as grey.
        const uint8_t v = uint8_t(x * 90 + y);
        return Rgb{v, v, v};
    });
    struct Case { int n; int entry; int value; };
    // Each expected entry is entry * 256 / n truncated: 1 * 256 / 3 = 85.3 gives 85 and 2 * 256 /
    // 3 = 170.7 gives 170.
    const Case cases[] = {
        {16, 1, 16}, {16, 15, 240}, {3, 1, 85}, {3, 2, 170}, {256, 77, 77},
        // 256 / 1000 is a little below 0.256 at extended precision: 125 * it truncates to 31.
        {1000, 125, 31}, {1000, 500, 127}, {1000, 999, 255}, {1000, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.n << " colours, entry " << c.entry);
        std::vector<Rgb> pal(size_t(c.n));
        // The constructor fills pal through the pointer, and entry 0 comes out black for every n.
        const Quantizer q(grey, c.n, pal.data());
        EXPECT_EQ(q.kind(), Quantizer::Kind::grey);
        EXPECT_EQ(pal[0], (Rgb{0, 0, 0}));
        const uint8_t v = uint8_t(c.value);
        EXPECT_EQ(pal[size_t(c.entry)], (Rgb{v, v, v}));
    }

    struct Index { int n; uint8_t red; int index; };
    // Expected indexes follow red * n / 256 truncated: 85 * 3 / 256 = 0.996 gives 0, 86 gives
    // 1.008 and index 1, and 128 * 1000 / 256 = 500.
    const Index indices[] = {{16, 255, 15}, {16, 239, 14}, {16, 16, 1}, {3, 85, 0}, {3, 86, 1}, {3, 255, 2}, {256, 200, 200}, {1000, 128, 500}};
    for (const Index& c : indices) {
        std::vector<Rgb> pal(size_t(c.n));
        const Quantizer q(grey, c.n, pal.data());
        // Only red counts for a grey picture.
        EXPECT_EQ(q.colorIndex(Rgb{0, 0, c.red}), c.index) << c.n << " colours, red " << int(c.red);
    }

    // Formats without colour count as grey.
    Image eight;
    // An 8-bit grey source. With 4 entries the ramp steps by 256 / 4 = 64, so entry 3 is 192.
    test::makeGrey8(eight, {{0, 10}, {200, 255}});
    std::vector<Rgb> pal(4);
    EXPECT_EQ(Quantizer(eight, 4, pal.data()).kind(), Quantizer::Kind::grey);
    EXPECT_EQ(pal[3], (Rgb{192, 192, 192}));
}

TEST(QuantizerPalette, PalettedSourceHandsOutItsFirstEntries)
{
    Image bmp(2, 2, PixelFormat::palette8);
    // Entries 1 and 2 are equal, and entry 4 lies past the four requested, so it must not reach
    // the output palette.
    const Rgb entries[] = {{1, 1, 1}, {5, 6, 7}, {5, 6, 7}, {9, 9, 9}, {10, 20, 30}};
    for (int i = 0; i < 5; ++i)
        bmp.writePalette(i, entries[i]);
    std::vector<Rgb> pal(4);
    const Quantizer q(bmp, 4, pal.data());
    EXPECT_EQ(q.kind(), Quantizer::Kind::palette);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(pal[size_t(i)], entries[i]) << i;
    EXPECT_EQ(q.colorIndex(Rgb{5, 6, 7}), 1);   // the first equal entry
    EXPECT_EQ(q.colorIndex(Rgb{9, 9, 9}), 3);
}

TEST(QuantizerExact, ColoursInOrderOfFirstAppearance)
{
    // Method and quality are both -1. Under this setting fewer than 128 colours fall to the box
    // method, as the method-choice test shows.
    const SettingsScope settings(-1, -1);
    const Rgb colours[] = {{1, 2, 3}, {200, 0, 0}, {0, 200, 0}, {0, 0, 200}, {9, 9, 10}};
    // Row 0 meets colours 3, 1, 4, 2, 0 first.
    const int order[] = {3, 1, 4, 2, 0};
    Image bmp;
    // The colour at (x, y) is order[(x + y) % 5], so the 9 x 3 picture holds exactly the five
    // colours.
    make24(bmp, 9, 3, [&](int x, int y) { return colours[order[(x + y) % 5]]; });

    std::vector<Rgb> pal(5);
    const Quantizer q(bmp, 5, pal.data());
    ASSERT_EQ(q.kind(), Quantizer::Kind::exact);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(pal[size_t(i)], colours[order[i]]) << i;
        EXPECT_EQ(q.colorIndex(colours[order[i]]), i);
    }

    // Fewer colours than asked for is exact too; one colour too many is not.
    std::vector<Rgb> more(8);
    // Eight slots for five colours is still exact.
    EXPECT_EQ(Quantizer(bmp, 8, more.data()).kind(), Quantizer::Kind::exact);
    std::vector<Rgb> fewer(4);
    // Four slots cannot hold five colours, so under method -1 the box method takes over.
    EXPECT_EQ(Quantizer(bmp, 4, fewer.data()).kind(), Quantizer::Kind::box);
}

TEST(QuantizerMethod, ChoiceByColourCountAndSetting)
{
    Image bmp;   // 1200 distinct colours
    build(bmp, 40, 30, netFixtureB);
    struct Case { int method; int n; Quantizer::Kind kind; };
    // With method -1, 127 colours gives box and 128 gives neural. Method 1 forces box even at 200,
    // and method 0 forces neural even at 16.
    const Case cases[] = {
        {-1, 127, Quantizer::Kind::box},
        {-1, 128, Quantizer::Kind::neural},
        {1, 200, Quantizer::Kind::box},
        {0, 16, Quantizer::Kind::neural},
    };
    for (const Case& c : cases) {
        // Each case gets a fresh scope, so its setting is restored before the next case sets its
        // own.
        const SettingsScope settings(c.method, -1);
        std::vector<Rgb> pal(size_t(c.n));
        EXPECT_EQ(Quantizer(bmp, c.n, pal.data()).kind(), c.kind) << c.method << ", " << c.n;
    }
}

TEST(QuantizerBox, PinnedPaletteAndLookup)
{
    const SettingsScope settings(-1, -1);
    Image bmp;
    build(bmp, 6, 4, boxFixture);
    std::vector<Rgb> pal(4);
    const Quantizer q(bmp, 4, pal.data());
    ASSERT_EQ(q.kind(), Quantizer::Kind::box);
    // Pinned palette for the 24-colour fixture. Every entry is a multiple of 8, in step with the
    // 5-bit levels the box method works in.
    expectPalette(pal, {{64, 64, 56}, {136, 168, 192}, {216, 128, 80}, {96, 168, 48}});
    // Expected index for each pixel in row-major order, at y * 6 + x.
    const int index[24] = {0, 0, 0, 1, 0, 2, 0, 0, 0, 1, 3, 2, 0, 3, 1, 1, 2, 2, 3, 3, 1, 1, 2, 2};
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x)
            EXPECT_EQ(q.colorIndex(toRgb(boxFixture(x, y))), index[y * 6 + x]) << x << "," << y;
}

TEST(QuantizerBox, WhiteBoxIs248AndMeansRoundHalfToEven)
{
    // Twelve white pixels and four dark ones in 5-bit levels (0,0,0), (5,0,0),
    // (0,0,5), (5,5,0): the dark box's red mean is 2.5, which rounds to 2.
    const TestRgb dark[4] = {{0, 0, 0}, {40, 0, 0}, {0, 0, 40}, {40, 40, 0}};
    Image bmp;
    make24(bmp, 4, 4, [&](int x, int y) { return y == 3 ? toRgb(dark[x]) : Rgb{255, 255, 255}; });
    std::vector<Rgb> pal(2);
    const Quantizer q(bmp, 2, pal.data());
    ASSERT_EQ(q.kind(), Quantizer::Kind::box);
    // Dark box: red (0 + 5 + 0 + 5) / 4 = 2.5 rounds to 2, green and blue 1.25 round to 1, and
    // times 8 these give 16, 8, 8. White 255 is level 31, and 31 * 8 = 248.
    expectPalette(pal, {{16, 8, 8}, {248, 248, 248}});
    EXPECT_EQ(q.colorIndex(Rgb{255, 255, 255}), 1);
    EXPECT_EQ(q.colorIndex(Rgb{0, 0, 40}), 0);
    // 250 is not in the palette but still maps to the white entry.
    EXPECT_EQ(q.colorIndex(Rgb{250, 250, 250}), 1);
}

TEST_P(QuantizerOp, BoxMethodThroughConvertTo)
{
    const SettingsScope settings(-1, -1);
    Image bmp;
    build(bmp, 6, 4, boxFixture);
    // Alpha is set on one pixel and checked afterwards, to show that reducing colours leaves the
    // alpha channel alone.
    bmp.setAlphaAt(5, 3, 40);
    // Same fixture and setting as the direct box test, so every pixel must come back as its entry
    // from that pinned palette.
    ImageOps(&bmp).reduceColours(4, false);
    const std::vector<TestRgb> pal = {{64, 64, 56}, {136, 168, 192}, {216, 128, 80}, {96, 168, 48}};
    const int index[24] = {0, 0, 0, 1, 0, 2, 0, 0, 0, 1, 3, 2, 0, 3, 1, 1, 2, 2, 3, 3, 1, 1, 2, 2};
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x)
            EXPECT_EQ(pixel24(bmp, x, y), toRgb(pal[size_t(index[y * 6 + x])])) << x << "," << y;
    EXPECT_EQ(bmp.alphaAt(5, 3), 40);
}

const std::vector<TestRgb> kNetA16 = {
    {68, 179, 34}, {50, 190, 212}, {166, 29, 50}, {33, 185, 109}, {43, 64, 37}, {180, 110, 48},
    {136, 162, 200}, {222, 54, 151}, {212, 177, 114}, {186, 204, 40}, {192, 113, 198}, {111, 223, 101},
    {43, 54, 195}, {198, 214, 202}, {148, 37, 196}, {95, 71, 126},
};

TEST(QuantizerNeural, PinnedPaletteAndIndexSearch)
{
    // Method 0 forces the neural method whatever the colour count.
    const SettingsScope settings(0, -1);
    Image bmp;
    build(bmp, 499, 3, netFixtureA);
    std::vector<Rgb> pal(16);
    const Quantizer q(bmp, 16, pal.data());
    ASSERT_EQ(q.kind(), Quantizer::Kind::neural);
    expectPalette(pal, kNetA16);

    struct Probe { TestRgb colour; int index; };
    // The probes include colours outside the picture's range, such as pure black, white and the
    // primaries; each must map to its pinned index.
    const Probe probes[] = {
        {{0, 0, 0}, 4}, {{255, 255, 255}, 13}, {{128, 128, 128}, 15}, {{200, 30, 60}, 2}, {{10, 220, 90}, 3},
        {{60, 60, 200}, 12}, {{255, 0, 0}, 2}, {{0, 255, 0}, 0}, {{0, 0, 255}, 12}, {{90, 140, 10}, 0},
    };
    for (const Probe& p : probes)
        EXPECT_EQ(q.colorIndex(toRgb(p.colour)), p.index) << p.colour.r << "," << p.colour.g << "," << p.colour.b;

    // The same palette on a second run: nothing depends on state left behind.
    std::vector<Rgb> again(16);
    const Quantizer q2(bmp, 16, again.data());
    EXPECT_EQ(again, pal);
}

TEST_P(QuantizerOp, NeuralNetworkThroughConvertTo)
{
    const SettingsScope settings(0, -1);
    Image bmp;
    build(bmp, 499, 3, netFixtureA);
    ImageOps(&bmp).reduceColours(16, false);
    // Row 0 at x = 0, 37, 74, ...
    const int index[] = {4, 14, 2, 12, 2, 4, 14, 12, 14, 7, 15, 7, 4, 2};
    for (int i = 0; i < 14; ++i)
        EXPECT_EQ(pixel24(bmp, 37 * i, 0), toRgb(kNetA16[size_t(index[i])])) << 37 * i;
}

TEST_P(QuantizerOp, NeuralSamplingFactorFromSizeAndQuality)
{
    // 100 x 60 = 6000 pixels, shared by both blocks below; only the quality setting differs
    // between them.
    Image bmp;
    build(bmp, 100, 60, netFixtureB);
    {
        const SettingsScope settings(0, -1);   // 6000 pixels: factor 2
        std::vector<Rgb> pal(32);
        const Quantizer q(bmp, 32, pal.data());
        expectPalette(pal, {
            {224, 86, 165}, {212, 129, 202}, {203, 39, 117}, {130, 90, 16}, {38, 29, 25}, {124, 35, 69},
            {59, 94, 75}, {162, 184, 60}, {97, 202, 54}, {70, 237, 20}, {18, 183, 21}, {136, 222, 103},
            {176, 236, 115}, {202, 201, 122}, {244, 222, 83}, {218, 230, 52}, {227, 170, 24}, {194, 62, 23},
            {237, 134, 104}, {170, 164, 171}, {130, 173, 166}, {193, 91, 228}, {108, 50, 216}, {123, 114, 245},
            {33, 51, 168}, {29, 118, 116}, {79, 148, 117}, {56, 174, 82}, {128, 131, 28}, {13, 226, 76},
            {85, 217, 164}, {18, 206, 226},
        });
        struct Probe { TestRgb colour; int index; };
        const Probe probes[] = {{{0, 0, 0}, 4}, {{255, 255, 255}, 14}, {{128, 128, 128}, 26}, {{200, 30, 60}, 2},
                                {{10, 220, 90}, 29}, {{255, 0, 0}, 17}, {{90, 140, 10}, 28}};
        for (const Probe& p : probes)
            EXPECT_EQ(q.colorIndex(toRgb(p.colour)), p.index) << p.colour.r << "," << p.colour.g << "," << p.colour.b;
    }
    {
        const SettingsScope settings(0, 50);   // trunc(0.5 * 29) + 1 = 15
        std::vector<Rgb> pal(32);
        const Quantizer q(bmp, 32, pal.data());
        // With a sampling factor of 15 instead of 2, the same picture and palette size give a
        // different set of entries.
        expectPalette(pal, {
            {15, 9, 18}, {24, 90, 142}, {61, 35, 27}, {99, 67, 13}, {185, 69, 31}, {111, 65, 227},
            {221, 128, 192}, {201, 95, 183}, {207, 43, 99}, {99, 54, 73}, {76, 164, 75}, {77, 106, 64},
            {163, 134, 19}, {149, 184, 55}, {138, 237, 97}, {147, 237, 124}, {141, 212, 102}, {211, 187, 105},
            {219, 209, 44}, {187, 239, 108}, {195, 239, 118}, {195, 231, 124}, {175, 197, 155}, {163, 155, 195},
            {93, 159, 135}, {86, 219, 167}, {17, 200, 211}, {18, 227, 72}, {19, 177, 36}, {70, 229, 27},
            {236, 244, 72}, {242, 232, 80},
        });
    }
}

TEST(QuantizerFormats, ThirtyTwoBitSourceQuantizesLikeItsColours)
{
    const SettingsScope settings(-1, -1);
    Image rgba(6, 4, PixelFormat::rgba32);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x) {
            const TestRgb c = boxFixture(x, y);
            // Bytes run blue, green, red, alpha, and the alpha byte varies with x.
            uint8_t* p = rgba.row(y) + 4 * x;
            p[0] = uint8_t(c.b);
            p[1] = uint8_t(c.g);
            p[2] = uint8_t(c.r);
            p[3] = uint8_t(x * 40);
        }
    std::vector<Rgb> pal(4);
    const Quantizer q(rgba, 4, pal.data());
    EXPECT_EQ(q.kind(), Quantizer::Kind::box);
    // Same palette as the 24-bit box test, so the alpha byte has no effect on the colours chosen.
    expectPalette(pal, {{64, 64, 56}, {136, 168, 192}, {216, 128, 80}, {96, 168, 48}});
}

// Runs every QuantizerOp test once with pixels in memory and once in a temporary file.
INSTANTIATE_TEST_SUITE_P(Stores, QuantizerOp, testing::Values(PixelStorage::memory, PixelStorage::tempFile), test::locationName);

}  // namespace
}  // namespace brimvale
