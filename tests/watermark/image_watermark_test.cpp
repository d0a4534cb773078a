// Placement of a watermark by the nine anchors, its clipping to the picture,
// the per-pixel blend of opaque, capped and alpha-carrying watermarks, and the
// preview's placement of its watermark layer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "convert/temp_folder.h"
#include "formats/format_test_support.h"
#include "formats/image_file.h"
#include "image/test_support.h"
#include "platform/app_paths.h"
#include "watermark/image_watermark.h"
#include "watermark/watermark_hooks.h"

namespace brimvale {
namespace {

using test::make24;
using test::pixel24;

// Rgb keeps its channels in blue, green, red order; this helper takes them as red, green, blue.
Rgb rgb(uint8_t r, uint8_t g, uint8_t b) { return Rgb{b, g, r}; }

// A picture whose every pixel is (r, g, b).
void solid(Image& bmp, int w, int h, Rgb c)
{
    make24(bmp, w, h, [c](int, int) { return c; });
}

// Tells pixels apart: every watermark pixel differs from its neighbours.
Rgb pattern(int x, int y) { return rgb(uint8_t(x), uint8_t(y), uint8_t(x * 7 + y * 13)); }

// Sets the displayed size and top-left corner, the values that placement reads and writes.
void setSize(Layer& l, int w, int h, int x = 0, int y = 0)
{
    l.displayWidth = w;
    l.displayHeight = h;
    l.posX = x;
    l.posY = y;
}

struct PlacementCase {
    int position;
    int w, h;            // watermark
    // Horizontal and vertical margins.
    int mh, mv;
    int x, y;            // expected top-left corner
};

// Anchors are numbered row by row: 1 to 3 along the top, 4 to 6 through the middle, 7 to 9 along
// the bottom. Edge anchors step in by the margin; for 3, x = 400 - 10 - 100 = 290. Centres ignore
// the margin: (400 - 100) / 2 = 150 and (300 - 50) / 2 = 125.
TEST(placeWatermarkLayer, NineAnchorsOnPicture400x300)
{
    Layer picture;
    setSize(picture, 400, 300);
    // Centred 501 wide gives (400 - 501) / 2 = -50.5, truncated to -50, and 301 high gives -0.5,
    // truncated to 0. For 503 x 305 the values -51.5 and -2.5 become -51 and -2.
    const PlacementCase cases[] = {
        {1, 100, 50, 10, 20, 10, 20},
        {2, 100, 50, 10, 20, 150, 20},
        {3, 100, 50, 10, 20, 290, 20},
        {4, 100, 50, 10, 20, 10, 125},
        {5, 100, 50, 10, 20, 150, 125},
        {6, 100, 50, 10, 20, 290, 125},
        {7, 100, 50, 10, 20, 10, 230},
        {8, 100, 50, 10, 20, 150, 230},
        {9, 100, 50, 10, 20, 290, 230},
        {5, 100, 50, 10, 10, 150, 125},      // margins have no effect in the centre
        // Larger than the picture: negative corners, halves truncated toward zero.
        {5, 501, 301, 0, 0, -50, 0},
        {5, 503, 305, 7, 7, -51, -2},
        {1, 500, 500, 0, 0, 0, 0},
        {3, 501, 100, 10, 0, -111, 0},
        {9, 500, 400, 0, 0, -100, -100},
        {7, 20, 400, 5, 5, 5, -105},
        // A margin larger than the picture pushes the watermark out.
        {3, 100, 50, 1000, 0, -700, 0},
    };
    for (const PlacementCase& c : cases) {
        Layer wm;
        setSize(wm, c.w, c.h);
        // The picture serves here as both the centre reference and the edge reference.
        placeWatermarkLayer(wm, picture, picture, c.position, c.mh, c.mv);
        EXPECT_EQ(wm.posX, c.x) << "position " << c.position << ", " << c.w << " x " << c.h;
        EXPECT_EQ(wm.posY, c.y) << "position " << c.position << ", " << c.w << " x " << c.h;
    }
}

TEST(placeWatermarkLayer, EdgesMeasureFromTheBaseLayerCentreFromThePicture)
{
    // The preview: the picture fills layer 0, the output box (layer 2) sits inside it.
    Layer picture;
    setSize(picture, 400, 300);
    Layer box;
    setSize(box, 200, 100, 20, 30);
    // Position 1 lands at the box corner plus margins: 20 + 5, 30 + 6. Position 3 is 20 + 200 - 5
    // - 50 = 165 across. Position 2 takes its x from the picture, (400 - 50) / 2 = 175, but its y
    // from the box top. Position 5 is centred on the picture, (300 - 40) / 2 = 130. Position 9 is
    // 30 + 100 - 6 - 40 = 84 down.
    const PlacementCase cases[] = {
        {1, 50, 40, 5, 6, 25, 36},
        {2, 50, 40, 5, 6, 175, 36},
        {3, 50, 40, 5, 6, 165, 36},
        {5, 50, 40, 5, 6, 175, 130},
        {9, 50, 40, 5, 6, 165, 84},
    };
    for (const PlacementCase& c : cases) {
        Layer wm;
        setSize(wm, c.w, c.h);
        placeWatermarkLayer(wm, picture, box, c.position, c.mh, c.mv);
        EXPECT_EQ(wm.posX, c.x) << "position " << c.position;
        EXPECT_EQ(wm.posY, c.y) << "position " << c.position;
    }
}

TEST(placeWatermarkLayer, OtherPositionsLeaveTheLayerWhereItIs)
{
    Layer picture;
    setSize(picture, 400, 300);
    // Anything outside 1 to 9 leaves posX and posY untouched.
    for (int position : {-1, 0, 10}) {
        Layer wm;
        setSize(wm, 10, 10, 7, 8);
        placeWatermarkLayer(wm, picture, picture, position, 3, 3);
        EXPECT_EQ(wm.posX, 7);
        EXPECT_EQ(wm.posY, 8);
    }
    ConvertSettings s;
    s.watermarkPosition = 0;
    // A stored position of 0 comes back as -1, a position the placement ignores; 9 passes through
    // unchanged.
    EXPECT_EQ(selectedWatermarkPosition(s), -1);
    s.watermarkPosition = 9;
    EXPECT_EQ(selectedWatermarkPosition(s), 9);
}

TEST(ImageWatermark, ScaledSizeRoundsHalvesToEven)
{
    struct Case {
        int w, h, scale, dw, dh;
    } cases[] = {
        {201, 101, 50, 100, 50},   // 100.5 and 50.5
        {203, 103, 50, 102, 52},   // 101.5 and 51.5
        {100, 50, 100, 100, 50},
        {3, 7, 150, 4, 10},        // 4.5 and 10.5
        {10, 10, 10000, 1000, 1000},
        // 10 % of 4 is 0.4: kept at 1, as 0 would mean the watermark's own size.
        {4, 4, 10, 1, 1},
    };
    for (const Case& c : cases) {
        LayeredPicture work;
        solid(work.layer(0).bitmap, 50, 50, rgb(0, 0, 0));
        Image wm;
        solid(wm, c.w, c.h, rgb(255, 255, 255));
        WatermarkPlacement p;
        p.scale = c.scale;
        // Without merge the watermark stays as layer 1, whose effective size can then be read.
        composeImageWatermark(work, wm, false, p);
        ASSERT_EQ(work.layerCount(), 2);
        EXPECT_EQ(work.layer(1).effectiveWidth(), c.dw) << c.w << " at " << c.scale << " %";
        EXPECT_EQ(work.layer(1).effectiveHeight(), c.dh) << c.h << " at " << c.scale << " %";
    }
}

// ---- the blend ----

struct BlendCase {
    const char* what;
    Rgb base;
    Rgb mark;
    int markAlpha;      // -1: no alpha channel
    // Caps the watermark's alpha, from 0 to 255.
    int transparency;
    Rgb expected;
};

TEST(ImageWatermark, MergedPixelsFollowTheBlend)
{
    // c = c2 * a + c1 * (1 - a), a = min(alpha, transparency) / 255, halves to even.
    const BlendCase cases[] = {
        {"opaque", rgb(0, 0, 255), rgb(255, 0, 0), -1, 255, rgb(255, 0, 0)},
        {"opacity 128", rgb(0, 0, 255), rgb(255, 0, 0), -1, 128, rgb(128, 0, 127)},
        {"opacity 0", rgb(10, 20, 30), rgb(255, 0, 0), -1, 0, rgb(10, 20, 30)},
        {"alpha 64", rgb(10, 20, 30), rgb(200, 100, 50), 64, 255, rgb(58, 40, 35)},
        {"alpha 64 under cap 128", rgb(10, 20, 30), rgb(200, 100, 50), 64, 128, rgb(58, 40, 35)},
        {"cap 32 under alpha 64", rgb(10, 20, 30), rgb(200, 100, 50), 64, 32, rgb(34, 30, 33)},
        {"alpha 0", rgb(10, 20, 30), rgb(200, 100, 50), 0, 255, rgb(10, 20, 30)},
    };
    for (const BlendCase& c : cases) {
        LayeredPicture work;
        solid(work.layer(0).bitmap, 6, 4, c.base);
        Image wm;
        solid(wm, 2, 2, c.mark);
        // Gives every watermark pixel the same alpha.
        if (c.markAlpha >= 0) {
            Image& a = wm.alphaChannel();
            a.fill(c.markAlpha);
            a.setFull(false);
        }
        WatermarkPlacement p;
        // With the placement otherwise at its defaults, the watermark covers pixel (1, 1) and
        // stops short of (2, 0), as the checks below assume.
        p.position = 1;
        p.transparency = c.transparency;
        composeImageWatermark(work, wm, true, p);
        // Merging folds the watermark into layer 0, leaving a single layer.
        ASSERT_EQ(work.layerCount(), 1) << c.what;
        const Image& out = work.layer(0).bitmap;
        ASSERT_EQ(out.width(), 6);
        ASSERT_EQ(out.height(), 4);
        EXPECT_FALSE(out.hasAlpha()) << c.what << ": an opaque picture stays opaque";
        EXPECT_EQ(pixel24(out, 1, 1), c.expected) << c.what;
        EXPECT_EQ(pixel24(out, 2, 0), c.base) << c.what << ": outside the watermark";
    }
}

// ---- clipping ----

// The picture after laying a `w` x `h` pattern watermark at `position` on a
// black `pw` x `ph` picture with merge.
Image& merged(LayeredPicture& work, int pw, int ph, int w, int h, WatermarkPlacement p)
{
    solid(work.layer(0).bitmap, pw, ph, rgb(0, 0, 0));
    Image wm;
    make24(wm, w, h, pattern);
    composeImageWatermark(work, wm, true, p);
    return work.layer(0).bitmap;
}

TEST(ImageWatermark, LargerWatermarkIsCutSoThePictureKeepsItsSize)
{
    struct Case {
        const char* what;
        int position, w, h, scale, mh, mv;
        int px, py;     // a picture pixel
        int wx, wy;     // the watermark pixel expected there (own size)
    } cases[] = {
        // Top left: the top-left part remains.
        {"1, top-left corner", 1, 500, 500, 100, 0, 0, 0, 0, 0, 0},
        {"1, bottom-right corner", 1, 500, 500, 100, 0, 0, 399, 299, 399, 299},
        {"1 with margins", 1, 500, 500, 100, 10, 5, 10, 5, 0, 0},
        // Top right, wider than the picture: the right part remains.
        {"3, left edge", 3, 500, 100, 100, 0, 0, 0, 0, 100, 0},
        {"3, right edge", 3, 500, 100, 100, 0, 0, 399, 99, 499, 99},
        // Centre: the middle remains (x = -50, y = 0 for 501 x 301).
        {"5, left edge", 5, 501, 301, 100, 0, 0, 0, 0, 50, 0},
        {"5, bottom-right", 5, 501, 301, 100, 0, 0, 399, 299, 449, 299},
        // Bottom right, scaled 300 %: 30 x 30 composited at (-10, -10) on 20 x 20,
        // point sampled from the 10 x 10 watermark (10 * 10 / 30 = 3.33 -> 3).
        {"9 scaled, top-left", 9, 10, 10, 300, 0, 0, 0, 0, 3, 3},
        {"9 scaled, bottom-right", 9, 10, 10, 300, 0, 0, 19, 19, 9, 9},
        // 10 / 30 is held below 1/3, so 12 * r lies just below 4: column 3 (a
        // product rounded to a double would be exactly 4).
        {"9 scaled, a product just below 4", 9, 10, 10, 300, 0, 0, 2, 2, 3, 3},
    };
    for (const Case& c : cases) {
        // Scaled cases use a 20 x 20 picture, the rest 400 x 300.
        const bool small = c.scale != 100;
        const int pw = small ? 20 : 400, ph = small ? 20 : 300;
        WatermarkPlacement p;
        p.position = c.position;
        p.scale = c.scale;
        p.marginX = c.mh;
        p.marginY = c.mv;
        LayeredPicture work;
        const Image& out = merged(work, pw, ph, c.w, c.h, p);
        ASSERT_EQ(work.layerCount(), 1) << c.what;
        ASSERT_EQ(out.width(), pw) << c.what;
        ASSERT_EQ(out.height(), ph) << c.what;
        EXPECT_EQ(pixel24(out, c.px, c.py), pattern(c.wx, c.wy)) << c.what;
    }
}

// Runs once for each pixel storage, in memory and in a temp file.
class ClippedWatermark : public test::EveryLocation {};

TEST_P(ClippedWatermark, MergeMatchesTheUnclippedComposite)
{
    // Scaled 170 % at the bottom right with margins, sticking out on the top and
    // left: the visible part must be what the merge draws for a layer wholly
    // inside, pixel for pixel.
    Image wm;
    make24(wm, 37, 23, pattern);
    Layer l;
    l.bitmap.assign(wm);
    l.displayWidth = 63;   // 37 * 1.7 = 62.9
    l.displayHeight = 39;  // 23 * 1.7 = 39.1
    // This is where position 9 with margins 4 and 2 puts a 63 x 39 layer on a 30 x 25 picture: x =
    // 30 - 4 - 63 = -37 and y = 25 - 2 - 39 = -16, so it sticks out on the left and top.
    l.posX = 30 - 4 - 63;
    l.posY = 25 - 2 - 39;

    // Reference: the same layer on a canvas large enough to hold it whole.
    LayeredPicture big;
    solid(big.layer(0).bitmap, 100, 100, rgb(0, 0, 0));
    const int idx = big.addLayer();
    big.layer(idx).bitmap.assign(wm);
    big.layer(idx).displayWidth = 63;
    big.layer(idx).displayHeight = 39;
    // Shifted by 50, the layer spans columns 13 to 75 and rows 34 to 72, wholly inside the 100 x
    // 100 canvas.
    big.layer(idx).posX = l.posX + 50;
    big.layer(idx).posY = l.posY + 50;
    big.mergeLayers(0, idx, true);

    WatermarkPlacement p;
    p.position = 9;
    p.scale = 170;
    p.marginX = 4;
    p.marginY = 2;
    LayeredPicture work;
    const Image& out = merged(work, 30, 25, 37, 23, p);
    ASSERT_EQ(out.width(), 30);
    ASSERT_EQ(out.height(), 25);
    // Picture pixel (x, y) must equal canvas pixel (x + 50, y + 50).
    for (int y = 0; y < 25; ++y)
        for (int x = 0; x < 30; ++x)
            ASSERT_EQ(pixel24(out, x, y), pixel24(big.layer(0).bitmap, x + 50, y + 50)) << x << ", " << y;
}

// locationName names each instance after its storage.
INSTANTIATE_TEST_SUITE_P(Stores, ClippedWatermark, testing::Values(PixelStorage::memory, PixelStorage::tempFile), test::locationName);

TEST(ImageWatermark, WatermarkPushedOutsideLeavesThePicture)
{
    WatermarkPlacement p;
    p.position = 1;
    // At position 1 a margin of 1000 starts the 10 x 10 watermark at x = 1000, past the 40-wide
    // picture.
    p.marginX = 1000;
    LayeredPicture work;
    const Image& out = merged(work, 40, 30, 10, 10, p);
    // Nothing is merged: one layer remains, layer 0 is current, and every pixel is still black.
    EXPECT_EQ(work.layerCount(), 1);
    EXPECT_EQ(work.currentLayer(), 0);
    ASSERT_EQ(out.width(), 40);
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x)
            ASSERT_EQ(pixel24(out, x, y), rgb(0, 0, 0));
}

TEST(ImageWatermark, WithoutMergeTheLayerStaysAboveThePicture)
{
    LayeredPicture work;
    solid(work.layer(0).bitmap, 40, 30, rgb(0, 0, 0));
    Image wm;
    make24(wm, 100, 20, pattern);
    WatermarkPlacement p;
    p.position = 3;
    p.marginX = 5;
    // Scale 50 turns 100 x 20 into 50 x 10, and position 3 puts it at 40 - 5 - 50 = -15.
    p.scale = 50;
    p.transparency = 77;
    composeImageWatermark(work, wm, false, p);
    ASSERT_EQ(work.layerCount(), 2);
    const Layer& l = work.layer(1);
    EXPECT_EQ(l.effectiveWidth(), 50);
    EXPECT_EQ(l.effectiveHeight(), 10);
    EXPECT_EQ(l.posX, 40 - 5 - 50);   // not clipped: PSD keeps the layer whole
    EXPECT_EQ(l.posY, 0);
    // The transparency is kept on the layer, and the picture below stays untouched.
    EXPECT_EQ(l.transparency, 77);
    EXPECT_EQ(pixel24(work.layer(0).bitmap, 0, 0), rgb(0, 0, 0));
}

// ---- files ----

TEST(ImageWatermark, AlphaOfAPngWatermarkBlends)
{
    // Needs python3 with Pillow to write a PNG that has a real alpha channel.
    BRIMVALE_REQUIRE_PEER(formattest::haveProgram(formattest::kPython), "no /usr/bin/python3");
    test::TempFolder dir;
    const std::string file = dir / "mark.png";
    // A 3 x 2 RGBA picture, all (200, 100, 50) at alpha 64 except an opaque red pixel at (0, 0).
    const std::string cmd = std::string(formattest::kPython) +
                            " -c \"from PIL import Image; im = Image.new('RGBA', (3, 2), (200, 100, 50, 64)); "
                            "im.putpixel((0, 0), (255, 0, 0, 255)); im.save('" + file + "')\" 2>/dev/null";
    BRIMVALE_REQUIRE_PEER(std::system(cmd.c_str()) == 0, "no Pillow");
    LayeredPicture work;
    solid(work.layer(0).bitmap, 8, 8, rgb(10, 20, 30));
    WatermarkPlacement p;
    // Position 9 on 8 x 8 puts the 3 x 2 watermark at (5, 6). So (5, 6) is the red pixel, (6, 6)
    // and (7, 7) get the alpha-64 blend from the table above, and (4, 7) lies just left of the
    // watermark.
    p.position = 9;
    composeImageWatermark(work, file, true, p);
    const Image& out = work.layer(0).bitmap;
    ASSERT_EQ(out.width(), 8);
    EXPECT_EQ(pixel24(out, 5, 6), rgb(255, 0, 0));
    EXPECT_EQ(pixel24(out, 6, 6), rgb(58, 40, 35));
    EXPECT_EQ(pixel24(out, 7, 7), rgb(58, 40, 35));
    EXPECT_EQ(pixel24(out, 4, 7), rgb(10, 20, 30));
    EXPECT_FALSE(out.hasAlpha());
}

TEST(ImageWatermark, RenderedBoxIsReadAsPngWhateverItsName)
{
    test::TempFolder dir;
    // Points the settings folder at the temp folder, so the rendered box path resolves there.
    test::EnvScope config("BRIMVALE_CONFIG_DIR", dir.path());
    Image box;
    make24(box, 5, 4, pattern);
    ImageFile io;
    io.attachBitmap(&box);
    io.saveImage(dir / "box.png");
    ASSERT_FALSE(io.aborting);
    // Wpng.w is the file the rendered-watermark path resolves to, as the read of rendered below
    // shows; Other.w holds the same PNG under another name.
    std::filesystem::copy_file(dir / "box.png", dir / "Wpng.w");
    std::filesystem::copy_file(dir / "box.png", dir / "Other.w");

    const std::string rendered = platform::settingsFilePath(kRenderedWatermarkFile);
    EXPECT_TRUE(isRenderedWatermarkFile(rendered));
    Image read;
    ASSERT_TRUE(readWatermarkPicture(rendered, read));
    EXPECT_EQ(read.width(), 5);
    EXPECT_EQ(pixel24(read, 4, 3), pattern(4, 3));
    // Any other ".w" file has a name no reader claims, so its content decides.
    Image other;
    ASSERT_TRUE(readWatermarkPicture(dir / "Other.w", other));
    EXPECT_EQ(pixel24(other, 4, 3), pattern(4, 3));
    test::writeFile(dir / "Text.w", "not a picture");
    EXPECT_FALSE(readWatermarkPicture(dir / "Text.w", other));
}

TEST(ImageWatermark, UnreadableFileLeavesThePicture)
{
    test::TempFolder dir;
    test::writeFile(dir / "broken.png", "not a picture at all");
    // A broken file and a missing one both leave the picture as it was, with no layer added.
    for (const std::string& file : {dir / "broken.png", dir / "missing.png"}) {
        LayeredPicture work;
        solid(work.layer(0).bitmap, 4, 4, rgb(1, 2, 3));
        composeImageWatermark(work, file, true, WatermarkPlacement{});
        EXPECT_EQ(work.layerCount(), 1);
        EXPECT_EQ(pixel24(work.layer(0).bitmap, 2, 2), rgb(1, 2, 3));
    }
}

// prepareWatermark reports an image watermark only when it is switched on and its file reads as a
// picture. An empty name, a missing file or a broken file each give none.
TEST(ImageWatermark, BatchUsesTheWatermarkOnlyWhenItsFileReads)
{
    test::TempFolder dir;
    test::writeFile(dir / "broken.png", "not a picture at all");
    Image pic;
    solid(pic, 3, 3, rgb(9, 9, 9));
    ImageFile io;
    io.attachBitmap(&pic);
    io.saveImage(dir / "good.png");
    struct Case {
        std::string file;
        bool on;
        WatermarkKind kind;
    } cases[] = {
        {dir / "good.png", true, WatermarkKind::image},
        {dir / "good.png", false, WatermarkKind::none},
        {dir / "missing.png", true, WatermarkKind::none},
        {dir / "broken.png", true, WatermarkKind::none},
        {"", true, WatermarkKind::none},
    };
    for (const Case& c : cases) {
        ConvertSettings s;
        s.watermark = c.on;
        s.watermarkFile = c.file;
        // An empty frame list; only the watermark matters here.
        WatermarkHooks hooks{FrameList{}};
        EXPECT_EQ(hooks.prepareWatermark(s), c.kind) << c.file;
    }
}

// ---- preview ----

TEST(PreviewWatermark, SizedPlacedAndCappedInPreviewPixels)
{
    // Layer 0 is the 200 x 150 picture, layer 1 the watermark and layer 2 the 180 x 120 output box
    // at (10, 15). Position 9 measures from the box, so x = 10 + 180 - margin - width.
    struct Case {
        const char* what;
        bool resize;
        ResizeMode mode;
        int percent, width, height;
        int kind;
        int dw, dh, x, y, transparency;
    } cases[] = {
        // p = 0.5: 80 x 40 read at 150 % -> 60 x 30; margins 10, 21 -> 5, 10 (10.5 to even).
        {"no resize", false, ResizeMode::scale, 100, 0, 480, 0, 60, 30, 10 + 180 - 5 - 60, 15 + 120 - 10 - 30, 99},
        // p = 0.5 * 100 / 50 = 1: 120 x 60; margins 10, 21.
        {"scale 50 %", true, ResizeMode::scale, 50, 0, 480, 0, 120, 60, 10 + 180 - 10 - 120, 15 + 120 - 21 - 60, 99},
        // p = 180 / 360 = 0.5.
        {"to a size", true, ResizeMode::fixedSize, 100, 360, 480, 0, 60, 30, 125, 95, 99},
        // Fitting 180 x 120 into 360 x 120 is limited by the height: p = 120 / 120 = 1.
        {"height limits", true, ResizeMode::fixedSize, 100, 360, 120, 0, 120, 60, 10 + 180 - 10 - 120, 15 + 120 - 21 - 60, 99},
        // Text: 100 % and opaque; 40 x 20.
        {"text", false, ResizeMode::scale, 100, 0, 480, 1, 40, 20, 10 + 180 - 5 - 40, 15 + 120 - 10 - 20, 255},
    };
    for (const Case& c : cases) {
        LayeredPicture preview;
        solid(preview.layer(0).bitmap, 200, 150, rgb(0, 0, 0));
        preview.addLayer();
        solid(preview.layer(1).bitmap, 8, 4, rgb(255, 255, 255));
        preview.addLayer();
        solid(preview.layer(2).bitmap, 180, 120, rgb(0, 0, 0));
        preview.layer(2).posX = 10;
        preview.layer(2).posY = 15;
        // Layer 1 is made current; each case checks that placing leaves layer 2 current.
        preview.setCurrentLayer(1);
        ConvertSettings s;
        s.resize = c.resize;
        s.resizeMode = c.mode;
        s.scalePercent = c.percent;
        s.width = c.width;
        s.height = c.height;
        s.watermarkKind = c.kind;
        s.watermarkScale = 150;
        s.watermarkMarginX = 10;
        s.watermarkMarginY = 21;
        s.watermarkTransparency = 99;
        s.watermarkPosition = 9;
        // 0.5 is the preview ratio and 80 x 40 the watermark's own size; layer 1's 8 x 4 bitmap
        // plays no part in the size, since 80 x 1.5 x 0.5 = 60.
        placePreviewWatermark(preview, s, 0.5, 80, 40);
        const Layer& l = preview.layer(1);
        EXPECT_EQ(l.effectiveWidth(), c.dw) << c.what;
        EXPECT_EQ(l.effectiveHeight(), c.dh) << c.what;
        EXPECT_EQ(l.posX, c.x) << c.what;
        EXPECT_EQ(l.posY, c.y) << c.what;
        EXPECT_EQ(l.transparency, c.transparency) << c.what;
        EXPECT_EQ(preview.currentLayer(), 2) << c.what;
    }
}

TEST(PreviewWatermark, NothingWithoutRatioPositionOrLayer)
{
    ConvertSettings s;
    s.watermarkPosition = 1;
    LayeredPicture one;
    solid(one.layer(0).bitmap, 10, 10, rgb(0, 0, 0));
    // With only one layer there is no watermark layer, and none is added.
    placePreviewWatermark(one, s, 1.0, 5, 5);
    EXPECT_EQ(one.layerCount(), 1);

    LayeredPicture two;
    solid(two.layer(0).bitmap, 10, 10, rgb(0, 0, 0));
    two.addLayer();
    two.layer(1).posX = 3;
    // A ratio of 0, and then a position of -1, each leave layer 1 unplaced: posX stays 3 and the
    // display width 0.
    placePreviewWatermark(two, s, 0.0, 5, 5);
    s.watermarkPosition = -1;
    placePreviewWatermark(two, s, 1.0, 5, 5);
    EXPECT_EQ(two.layer(1).posX, 3);
    EXPECT_EQ(two.layer(1).displayWidth, 0);
}

TEST(PreviewWatermark, LoadsTheFileOrTheRenderedBox)
{
    test::TempFolder dir;
    test::EnvScope config("BRIMVALE_CONFIG_DIR", dir.path());
    Image pic;
    make24(pic, 9, 5, pattern);
    ImageFile io;
    io.attachBitmap(&pic);
    io.saveImage(dir / "mark.png");
    std::filesystem::copy_file(dir / "mark.png", dir / "Wpng.w");

    ConvertSettings s;
    s.watermarkFile = dir / "mark.png";
    Layer layer;
    int w = 0, h = 0;
    // Reads the file into the layer and reports its size through w and h.
    ASSERT_TRUE(loadPreviewWatermark(layer, s, w, h));
    EXPECT_EQ(w, 9);
    EXPECT_EQ(h, 5);
    EXPECT_EQ(pixel24(layer.bitmap, 8, 4), pattern(8, 4));

    s.watermarkKind = 1;   // text: the rendered box of the settings folder
    s.watermarkFile.clear();
    // The rendered box is the copy of mark.png, so the width is again 9.
    ASSERT_TRUE(loadPreviewWatermark(layer, s, w, h));
    EXPECT_EQ(w, 9);

    std::filesystem::remove(dir / "Wpng.w");
    // With the rendered box gone, loading fails and leaves the layer as one fully transparent
    // pixel.
    EXPECT_FALSE(loadPreviewWatermark(layer, s, w, h));
    EXPECT_EQ(layer.bitmap.width(), 1);
    EXPECT_EQ(layer.bitmap.height(), 1);
    EXPECT_EQ(layer.bitmap.alphaAt(0, 0), 0);
}

}  // namespace
}  // namespace brimvale
