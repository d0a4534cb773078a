/*
 * Checks that a picture stored under each of the eight orientation tag values is turned upright,
 * first on an in-memory picture and then through whole conversions. A 32 x 16 picture of eight
 * coloured 8 x 8 blocks is turned away from upright with turnFromUpright. It is then either turned
 * back with turnUpright, or saved, tagged by exiftool and converted. expectUpright then compares
 * every block centre with the upright colours. The batch tests require exiftool through
 * BRIMVALE_REQUIRE_PEER, and each works inside its own temporary folder.
 */
#include "image/orientation.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "convert/metadata_fixtures.h"
#include "convert/metadata_io.h"

namespace brimvale {
namespace {

using test::TempFolder;

// Eight flat 8 x 8 blocks, 4 across and 2 down, all far apart: no turn or
// mirror of the picture looks like another, and JPEG keeps block centres.
constexpr int kW = 32, kH = 16, kBlock = 8;
const Rgb kColours[8] = {{0, 0, 255},   {0, 255, 0},   {255, 0, 0},     {0, 255, 255},
                         {255, 0, 255}, {255, 255, 0}, {255, 255, 255}, {0, 0, 0}};   // b, g, r

Rgb uprightPixel(int x, int y)
{
    // Blocks are indexed row by row over the 4 x 2 grid: pixel (13, 9) lies in block column 1, row
    // 1, so it gets kColours[1 * 4 + 1] = kColours[5].
    return kColours[(y / kBlock) * 4 + x / kBlock];
}

std::unique_ptr<Image> uprightPicture(bool withAlpha = false)
{
    auto bmp = std::make_unique<Image>();
    test::fillPicture(*bmp, kW, kH, uprightPixel);
    // Alpha is x * 8 + y, wrapped to 8 bits by the cast, so it changes from pixel to pixel and
    // would show a turn that moved the colours but not the alpha.
    if (withAlpha)
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x)
                bmp->setAlphaAt(x, y, uint8_t(x * 8 + y));
    return bmp;
}

/// Compares block centres (JPEG blurs the edges) with the upright picture.
void expectUpright(const Image& bmp, int tolerance, const std::string& what)
{
    ASSERT_EQ(bmp.width(), kW) << what;
    ASSERT_EQ(bmp.height(), kH) << what;
    for (int by = 0; by < kH / kBlock; ++by)
        for (int bx = 0; bx < kW / kBlock; ++bx) {
            // Each sample sits 4 pixels in from its block's corner, so there are 8 samples, one
            // per block.
            const int x = bx * kBlock + kBlock / 2, y = by * kBlock + kBlock / 2;
            const Rgb got = bmp.pixelRGB(x, y), want = uprightPixel(x, y);
            // The tolerance bounds the sum of the three channels' absolute differences, so 0
            // demands exact colours.
            EXPECT_LE(std::abs(got.r - want.r) + std::abs(got.g - want.g) + std::abs(got.b - want.b), tolerance)
                << what << " block " << bx << "," << by;
        }
}

TEST(TurnUpright, UndoesEveryStoredOrientationWithItsAlpha)
{
    for (int o = 1; o <= 8; ++o) {
        SCOPED_TRACE(testing::Message() << "orientation " << o);
        auto bmp = uprightPicture(true);
        // turnUpright must exactly undo turnFromUpright for the same value, including the alpha
        // channel.
        turnFromUpright(*bmp, o);
        // Values 5 to 8 swap the axes, so the stored picture is 16 wide; values 1 to 4 keep it 32
        // wide.
        EXPECT_EQ(bmp->width(), o >= 5 ? kH : kW);
        turnUpright(*bmp, o);
        expectUpright(*bmp, 0, "turned back");
        // Alpha is sampled every 3 columns and every 5 rows; ASSERT stops this orientation at the
        // first wrong value.
        for (int y = 0; y < kH; y += 5)
            for (int x = 0; x < kW; x += 3)
                ASSERT_EQ(bmp->alphaAt(x, y), uint8_t(x * 8 + y)) << x << "," << y;
    }
}

TEST(TurnUpright, StoredCornersMoveAsTheTagSays)
{
    // Where the stored picture's top-left pixel (row 0, column 0) belongs when upright.
    struct Case {
        int orientation;
        int x, y;   // in the upright kW x kH picture
    };
    // Orientation 3, a half turn, puts the upright bottom-right pixel (31, 15) at the stored (0,
    // 0); orientation 5 keeps the top-left there while swapping the axes.
    const Case cases[] = {
        {1, 0, 0},           {2, kW - 1, 0},      {3, kW - 1, kH - 1}, {4, 0, kH - 1},
        {5, 0, 0},           {6, kW - 1, 0},      {7, kW - 1, kH - 1}, {8, 0, kH - 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "orientation " << c.orientation);
        auto bmp = uprightPicture();
        turnFromUpright(*bmp, c.orientation);
        // Since all eight block colours differ, one pixel's colour identifies which upright block
        // it came from.
        EXPECT_EQ(bmp->pixelRGB(0, 0), uprightPixel(c.x, c.y));
    }
}

TEST(TurnUpright, ValuesOutsideTheTagsRangeLeaveThePicture)
{
    // Value 1 is upright already; 0, 9, -3 and 65535 fall outside 1 to 8. In every case the pixels
    // must stay as they are and needsTurn must report false.
    for (int o : {0, 1, 9, -3, 65535}) {
        auto bmp = uprightPicture();
        turnUpright(*bmp, o);
        expectUpright(*bmp, 0, "orientation " + std::to_string(o));
        EXPECT_FALSE(needsTurn(o));
    }
}

class OrientationBatch : public testing::Test {
protected:
    void SetUp() override
    {
        // The batch tests tag their sources with exiftool, so they depend on that program.
        BRIMVALE_REQUIRE_PEER(test::haveProgram("exiftool"), "exiftool");
        // Converted files go to an "out" folder inside the temporary folder, which is created
        // before any conversion runs.
        m_settings.destination = m_dir / "out";
        std::filesystem::create_directories(m_dir / "out");
    }

    /// The upright picture stored turned as `orientation` says, tagged with it by exiftool.
    std::string taggedSource(int orientation, const std::string& extension)
    {
        auto bmp = uprightPicture();
        turnFromUpright(*bmp, orientation);
        const std::string path = m_dir / ("src/o" + std::to_string(orientation) + "." + extension);
        test::savePicture(*bmp, path);
        // The # suffix makes exiftool write the number itself rather than a tag name, and
        // -overwrite_original leaves no backup copy beside the source.
        EXPECT_TRUE(test::runShell("exiftool -q -overwrite_original -Orientation#=" + std::to_string(orientation) +
                                   " " + test::shellQuoted(path)));
        return path;
    }

    std::string outputOf(const FileResult& r) const { return r.output; }

    TempFolder m_dir;
    ConvertSettings m_settings;
};

TEST_F(OrientationBatch, EveryOrientationGivesTheUprightPictureInEveryFormat)
{
    struct Target {
        int format;
        int tolerance;   // sum of the three channels' differences
    };
    // Every source here is a JPEG, so even lossless outputs carry its compression error; a JPEG
    // output is compressed a second time and gets the wider tolerance.
    const Target targets[] = {{kFormatJpeg, 40}, {kFormatPng, 24}, {kFormatTif, 24}, {kFormatBmp, 24},
                              {kFormatPsd, 24}};
    for (int o = 1; o <= 8; ++o) {
        const std::string source = taggedSource(o, "jpg");
        for (const Target& t : targets) {
            SCOPED_TRACE(testing::Message() << "orientation " << o << ", format " << t.format);
            m_settings.format = t.format;
            const FileResult r = test::convertOne(source, m_settings);
            ASSERT_TRUE(r.ok) << r.reason;
            expectUpright(*test::loadPicture(r.output), t.tolerance, r.output);
            std::vector<std::string> warnings;
            // The output's own tag must be 0 or 1; a larger value would make a viewer turn the
            // already upright pixels a second time.
            EXPECT_LE(readFileMetadata(r.output, warnings).orientation, 1) << "stale orientation in " << r.output;
            std::filesystem::remove(r.output);
        }
    }
}

TEST_F(OrientationBatch, LosslessSourcesComeOutExactlyUpright)
{
    // PNG carries its orientation in an eXIf chunk; TIFF in its own directory.
    for (const char* extension : {"png", "tif"}) {
        // Lossless source and BMP output allow no colour error at all, so tolerance 0 is used.
        for (int o : {2, 5, 6, 7, 8}) {
            SCOPED_TRACE(testing::Message() << extension << " orientation " << o);
            const std::string source = taggedSource(o, extension);
            m_settings.format = kFormatBmp;
            const FileResult r = test::convertOne(source, m_settings);
            ASSERT_TRUE(r.ok) << r.reason;
            expectUpright(*test::loadPicture(r.output), 0, r.output);
            std::filesystem::remove(r.output);
        }
    }
}

TEST_F(OrientationBatch, NoAutoOrientKeepsThePixelsAsStored)
{
    const std::string source = taggedSource(6, "png");
    m_settings.format = kFormatBmp;
    // With autoOrient off, the tag is ignored and the output must equal the stored pixels exactly.
    m_settings.autoOrient = false;
    const FileResult r = test::convertOne(source, m_settings);
    ASSERT_TRUE(r.ok) << r.reason;
    auto got = test::loadPicture(r.output);
    auto stored = uprightPicture();
    turnFromUpright(*stored, 6);
    // Orientation 6 swaps the axes, so the stored picture and the output are both 16 x 32.
    ASSERT_EQ(got->width(), stored->width());
    ASSERT_EQ(got->height(), stored->height());
    for (int y = 0; y < got->height(); ++y)
        for (int x = 0; x < got->width(); ++x)
            ASSERT_EQ(got->pixelRGB(x, y), stored->pixelRGB(x, y)) << x << "," << y;
}

TEST_F(OrientationBatch, TurnComesBeforeTheStepsThatMayTakeRowsWhileRead)
{
    // Rotation and resize may run on rows as they are decoded: with a tag to
    // honour first they must see the upright picture.
    const std::string source = taggedSource(6, "png");
    m_settings.format = kFormatBmp;
    m_settings.resize = true;
    m_settings.resizeMode = ResizeMode::scale;
    // Halving the upright 32 x 16 picture gives 16 x 8. Had the resize seen the stored 16 x 32
    // picture first, the result would be 8 x 16.
    m_settings.scalePercent = 50;
    m_settings.filter = 1;
    FileResult r = test::convertOne(source, m_settings);
    ASSERT_TRUE(r.ok) << r.reason;
    auto half = test::loadPicture(r.output);
    EXPECT_EQ(half->width(), kW / 2);
    EXPECT_EQ(half->height(), kH / 2);
    // Upright pixel (31, 0) lies in block 3; at half scale that block's top-right pixel is (15,
    // 0).
    EXPECT_EQ(half->pixelRGB(kW / 2 - 1, 0), uprightPixel(kW - 1, 0));
    std::filesystem::remove(r.output);

    m_settings.resize = false;
    m_settings.rotate = true;
    m_settings.rotation = 2;   // 180 degrees, after the upright turn
    r = test::convertOne(source, m_settings);
    ASSERT_TRUE(r.ok) << r.reason;
    auto turned = test::loadPicture(r.output);
    ASSERT_EQ(turned->width(), kW);
    // A half turn of the upright picture brings its bottom-right block, kColours[7], to (0, 0) and
    // keeps the 32-pixel width.
    EXPECT_EQ(turned->pixelRGB(0, 0), uprightPixel(kW - 1, kH - 1));
}

}  // namespace
}  // namespace brimvale
