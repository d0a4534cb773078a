/*
 * Tests LayeredPicture: merging two layers, with opaque replacement, transparency and alpha
 * blending, negative positions that grow the canvas, mask layers, resampling to a display size,
 * two upper layers merged into a positioned result, per-layer operations and 1-bit layers. It also
 * covers invalid indices and the layer list itself. Helpers build uniform 24-bit layers through
 * test::make24, and the MergeOp tests run once per storage location.
 */
#include <gtest/gtest.h>

#include <memory>

#include "image/layers.h"
#include "test_support.h"

namespace brimvale {
namespace {

using test::make24;
using test::pixel24;

class MergeOp : public test::EveryLocation {};

// Takes red, green and blue and returns Rgb with blue first, the byte order pixel24 reads back
// from a 24-bit pixel.
Rgb rgb(int r, int g, int b) { return Rgb{uint8_t(b), uint8_t(g), uint8_t(r)}; }

void makeUniform(Image& bmp, int w, int h, Rgb c)
{
    make24(bmp, w, h, [c](int, int) { return c; });
}

// Appends a uniform layer at (x, y) and returns it.
Layer& addUniform(LayeredPicture& pic, int w, int h, Rgb c, int x, int y)
{
    // addLayer returns the index of the new layer.
    Layer& l = pic.layer(pic.addLayer());
    makeUniform(l.bitmap, w, h, c);
    l.posX = x;
    l.posY = y;
    return l;
}

TEST_P(MergeOp, OpaqueWatermarkReplacesPixelsAndLeavesNoAlpha)
{
    LayeredPicture pic;
    makeUniform(pic.layer(0).bitmap, 10, 8, rgb(10, 20, 30));
    addUniform(pic, 4, 3, rgb(200, 150, 100), 2, 3);
    // Merging 1 into 0 leaves one layer with the lower layer's size and format. The opaque upper
    // layer overwrites the 4 x 3 block at (2, 3), and no alpha channel is added.
    pic.mergeLayers(0, 1);
    ASSERT_EQ(pic.layerCount(), 1);
    EXPECT_EQ(pic.currentLayer(), 0);
    const Image& out = pic.layer(0).bitmap;
    ASSERT_EQ(out.width(), 10);
    ASSERT_EQ(out.height(), 8);
    EXPECT_EQ(out.pixelFormat(), PixelFormat::rgb24);
    EXPECT_FALSE(out.hasAlpha());
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 10; ++x) {
            const bool covered = x >= 2 && x < 6 && y >= 3 && y < 6;
            EXPECT_EQ(pixel24(out, x, y), covered ? rgb(200, 150, 100) : rgb(10, 20, 30)) << x << ',' << y;
        }
}

TEST_P(MergeOp, TransparencyBlendsWithRoundedWeights)
{
    // A2 = 128/255 over an opaque picture: round(c2 * 128/255 + c1 * 127/255),
    // (99.61, 74.90, 128.0) -> (100, 75, 128).
    LayeredPicture pic;
    makeUniform(pic.layer(0).bitmap, 4, 4, rgb(200, 100, 0));
    // transparency 128 acts as an alpha of 128/255 over the whole layer.
    addUniform(pic, 2, 2, rgb(0, 50, 255), 1, 1).transparency = 128;
    pic.mergeLayers(1, 0);   // order of the indices does not matter
    const Image& out = pic.layer(0).bitmap;
    EXPECT_EQ(pixel24(out, 1, 1), rgb(100, 75, 128));
    EXPECT_EQ(pixel24(out, 2, 2), rgb(100, 75, 128));
    EXPECT_EQ(pixel24(out, 0, 0), rgb(200, 100, 0));
    EXPECT_FALSE(out.hasAlpha());   // A = 1 everywhere
}

TEST(Merge, BothAlphasPartial)
{
    struct Case { const char* name; uint8_t a1, a2; Rgb colour; uint8_t alpha; };
    // Expected values follow alpha = A2 + A1 (1 - A2) and colour = (c2 A2 + c1 A1 (1 - A2)) /
    // alpha. For 100 and 60, red is (10 * 60/255 + 200 * 100/255 * 195/255) / (136.47/255) =
    // 116.47, which rounds to 116.
    const Case cases[] = {
        // A1 = 100/255, A2 = 60/255: (116.47, 78.02, 112.11), alpha 136.47.
        {"partial over partial", 100, 60, rgb(116, 78, 112), 136},
        // A1 = 40/255, A2 = 120/255: (38.5, 57.5, 216.75) in real numbers. The
        // extended quotients come out 38.5 + 3.5e-18 and exactly 57.5, so 39 and
        // 58 (halves to even); factors rounded to doubles would give 38 and 57.
        {"halves decided at extended precision", 40, 120, rgb(39, 58, 217), 141},
        // Nothing below: the upper colour with its own alpha.
        {"over transparent", 0, 128, rgb(10, 50, 255), 128},
        // Nothing above: the lower pixel unchanged.
        {"transparent above", 100, 0, rgb(200, 100, 0), 100},
        {"both transparent", 0, 0, rgb(10, 50, 255), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LayeredPicture pic;
        makeUniform(pic.layer(0).bitmap, 2, 2, rgb(200, 100, 0));
        // The lower and upper alphas are filled uniformly, so every pixel blends the same way.
        pic.layer(0).bitmap.alphaChannel().fill(c.a1);
        Layer& top = addUniform(pic, 2, 2, rgb(10, 50, 255), 0, 0);
        top.bitmap.alphaChannel().fill(c.a2);
        pic.mergeLayers(0, 1);
        const Image& out = pic.layer(0).bitmap;
        ASSERT_TRUE(out.hasAlpha());
        EXPECT_EQ(pixel24(out, 1, 1), c.colour);
        EXPECT_EQ(out.alphaAt(1, 1), c.alpha);
    }
}

TEST_P(MergeOp, NegativePositionShiftsThePictureAndLeavesTransparentCorners)
{
    LayeredPicture pic;
    pic.background = rgbColor(1, 2, 3);
    make24(pic.layer(0).bitmap, 100, 100, [](int x, int y) { return rgb(x, y, 9); });
    // The layer spans -10..9 and the picture 0..99, so the result covers -10..99, 110 pixels each
    // way. Everything moves 10 right and down: picture (40, 40) lands at (50, 50). Corners that
    // neither covers take the background colour with alpha 0.
    addUniform(pic, 20, 20, rgb(250, 0, 0), -10, -10);
    pic.mergeLayers(0, 1);
    const Image& out = pic.layer(0).bitmap;
    ASSERT_EQ(out.width(), 110);
    ASSERT_EQ(out.height(), 110);
    ASSERT_TRUE(out.hasAlpha());
    EXPECT_FALSE(out.alphaIfAny()->full());
    // The merged layer is placed at the origin of the grown canvas.
    EXPECT_EQ(pic.layer(0).posX, 0);
    EXPECT_EQ(pic.layer(0).posY, 0);
    struct Probe { int x, y; Rgb colour; uint8_t alpha; };
    const Probe probes[] = {
        {0, 0, rgb(250, 0, 0), 255},     // watermark
        {15, 15, rgb(250, 0, 0), 255},   // watermark over the picture
        {50, 50, rgb(40, 40, 9), 255},   // picture pixel (40, 40)
        {109, 109, rgb(99, 99, 9), 255},
        {20, 10, rgb(10, 0, 9), 255},
        {5, 50, rgb(1, 2, 3), 0},        // below the watermark, left of the picture
        {50, 5, rgb(1, 2, 3), 0},        // right of the watermark, above the picture
        {109, 0, rgb(1, 2, 3), 0},
    };
    for (const Probe& p : probes) {
        EXPECT_EQ(pixel24(out, p.x, p.y), p.colour) << p.x << ',' << p.y;
        EXPECT_EQ(out.alphaAt(p.x, p.y), p.alpha) << p.x << ',' << p.y;
    }
}

TEST_P(MergeOp, MaskLimitsTheUpperLayer)
{
    LayeredPicture pic;
    makeUniform(pic.layer(0).bitmap, 6, 2, rgb(200, 100, 0));
    addUniform(pic, 5, 2, rgb(0, 50, 255), 0, 0);
    Layer& mask = pic.layer(pic.addLayer());
    // The mask layer follows the upper layer. Its grey values scale that layer where the mask lies
    // and hide it outside, as column 0 keeps the lower colour.
    mask.mask = true;
    test::makeGrey8(mask.bitmap, {{0, 255, 128, 200}, {255, 255, 255, 255}});
    mask.posX = 1;   // covers columns 1..4 of the picture
    // Layers are now 0..3; the merge removes 1 and 2 and leaves the merged layer and this one.
    pic.addLayer();  // an ordinary layer after the mask stays
    pic.mergeLayers(0, 1);
    ASSERT_EQ(pic.layerCount(), 2);   // watermark and mask removed
    const Image& out = pic.layer(0).bitmap;
    EXPECT_EQ(pixel24(out, 0, 0), rgb(200, 100, 0));   // outside the mask
    EXPECT_EQ(pixel24(out, 1, 0), rgb(200, 100, 0));   // mask 0
    EXPECT_EQ(pixel24(out, 2, 0), rgb(0, 50, 255));    // mask 255
    EXPECT_EQ(pixel24(out, 3, 0), rgb(100, 75, 128));  // mask 128: like transparency 128
    EXPECT_EQ(pixel24(out, 5, 0), rgb(200, 100, 0));   // beyond the watermark
    // Row 1 of the mask is all 255, so the upper colour shows unchanged.
    EXPECT_EQ(pixel24(out, 4, 1), rgb(0, 50, 255));
    EXPECT_FALSE(out.hasAlpha());
}

TEST_P(MergeOp, DisplaySizeResamplesTheLayer)
{
    LayeredPicture pic;
    makeUniform(pic.layer(0).bitmap, 10, 10, rgb(0, 0, 0));
    Layer& top = pic.layer(pic.addLayer());
    make24(top.bitmap, 2, 2, [](int x, int y) { return rgb(10 + x, 20 + y, 0); });
    top.displayWidth = 4;
    top.displayHeight = 8;
    top.posX = 2;
    top.posY = 1;
    pic.zoomFilter = ResampleFilter::none;   // point sampling: every source pixel repeated
    // The 2 x 2 layer is stretched to 4 x 8 at (2, 1), so each source pixel covers 2 columns and 4
    // rows. out (5, 8) reads source ((5 - 2) / 2, (8 - 1) / 4) = (1, 1), which is rgb(11, 21, 0).
    pic.mergeLayers(0, 1);
    const Image& out = pic.layer(0).bitmap;
    ASSERT_EQ(out.width(), 10);
    ASSERT_EQ(out.height(), 10);
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 10; ++x) {
            const bool covered = x >= 2 && x < 6 && y >= 1 && y < 9;
            const Rgb want = covered ? rgb(10 + (x - 2) / 2, 20 + (y - 1) / 4, 0) : rgb(0, 0, 0);
            EXPECT_EQ(pixel24(out, x, y), want) << x << ',' << y;
        }
}

TEST(Merge, UpperLayersGiveAPositionedResultAndRemoveFlagKeepsTheUpperLayer)
{
    LayeredPicture pic;
    makeUniform(pic.layer(0).bitmap, 20, 20, rgb(1, 1, 1));
    addUniform(pic, 4, 4, rgb(100, 0, 0), 5, 6);
    addUniform(pic, 2, 2, rgb(0, 100, 0), 3, 10);
    pic.addLayer();
    // Layers 1 (4 x 4 at 5, 6) and 2 (2 x 2 at 3, 10) merge into their bounding box at (3, 6). The
    // false argument keeps layer 2, so four layers remain and the merged one becomes current.
    pic.mergeLayers(1, 2, false);
    ASSERT_EQ(pic.layerCount(), 4);   // the lower layer replaced, the upper kept
    EXPECT_EQ(pic.currentLayer(), 1);
    const Layer& merged = pic.layer(1);
    EXPECT_EQ(merged.posX, 3);
    EXPECT_EQ(merged.posY, 6);
    ASSERT_EQ(merged.bitmap.width(), 6);    // x 3..8
    ASSERT_EQ(merged.bitmap.height(), 6);   // y 6..11
    // Merged (2, 0) is absolute (5, 6), inside the red layer; (0, 4) is (3, 10), inside the green
    // one.
    EXPECT_EQ(pixel24(merged.bitmap, 2, 0), rgb(100, 0, 0));
    EXPECT_EQ(pixel24(merged.bitmap, 0, 4), rgb(0, 100, 0));
    EXPECT_EQ(merged.bitmap.alphaAt(0, 0), 0);   // neither layer covers (3, 6)
    EXPECT_EQ(pixel24(pic.layer(2).bitmap, 0, 0), rgb(0, 100, 0));
}

TEST(Merge, OneBitLayersAndOperations)
{
    struct Case { const char* name; uint8_t op; Rgb lower, upper, result; };
    // The upper pixel sits only at x 1. Add gives 200 + 100 clamped to 255 and 7 + 3 = 10;
    // difference gives |200 - 100| = 100 and |7 - 3| = 4; divide splits lower by upper, 200 / 100
    // = 2 and 7 / 3 = 2, while green uses 100 / max(0, 1) = 100.
    const Case cases[] = {
        {"normal", 0, rgb(200, 100, 7), rgb(100, 200, 3), rgb(100, 200, 3)},
        {"add clamps", 1, rgb(200, 100, 7), rgb(100, 200, 3), rgb(255, 255, 10)},
        {"difference", 2, rgb(200, 100, 7), rgb(100, 200, 3), rgb(100, 100, 4)},
        {"divide, divisor at least 1", 3, rgb(200, 100, 7), rgb(100, 0, 3), rgb(2, 100, 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LayeredPicture pic;
        makeUniform(pic.layer(0).bitmap, 2, 1, c.lower);
        addUniform(pic, 1, 1, c.upper, 1, 0).operation = c.op;
        pic.mergeLayers(0, 1);
        EXPECT_EQ(pixel24(pic.layer(0).bitmap, 1, 0), c.result);
        EXPECT_EQ(pixel24(pic.layer(0).bitmap, 0, 0), c.lower);
    }

    // A black-and-white layer reads as black and white 24-bit pixels.
    LayeredPicture pic;
    makeUniform(pic.layer(0).bitmap, 10, 1, rgb(9, 9, 9));
    Layer& bw = pic.layer(pic.addLayer());
    // Nine 1-bit pixels over a 10-pixel picture: pixel 0 is black, pixel 8 white, and pixel 9
    // stays as the lower picture.
    ASSERT_TRUE(bw.bitmap.allocate(9, 1, PixelFormat::bw1));
    bw.bitmap.fill(0);
    bw.bitmap.row(0)[1] = 0x80;   // pixel 8 white
    pic.mergeLayers(0, 1);
    EXPECT_EQ(pixel24(pic.layer(0).bitmap, 0, 0), rgb(0, 0, 0));
    EXPECT_EQ(pixel24(pic.layer(0).bitmap, 8, 0), rgb(255, 255, 255));
    EXPECT_EQ(pixel24(pic.layer(0).bitmap, 9, 0), rgb(9, 9, 9));
}

TEST(Merge, InvalidIndicesChangeNothing)
{
    LayeredPicture pic;
    makeUniform(pic.layer(0).bitmap, 2, 2, rgb(1, 2, 3));
    pic.addLayer();
    // A layer merged with itself, an index equal to layerCount and a negative index are each
    // refused.
    for (const auto& [a, b] : {std::pair{0, 0}, std::pair{0, 2}, std::pair{-1, 1}}) {
        pic.mergeLayers(a, b);
        EXPECT_EQ(pic.layerCount(), 2);
    }
}

TEST(LayerList, InsertRemoveAndCurrentLayer)
{
    LayeredPicture pic;
    EXPECT_EQ(pic.layerCount(), 1);
    EXPECT_TRUE(pic.proc().autoUndoEnabled);
    // A new picture starts with one layer and auto-undo on, so the first added layer gets index 1.
    EXPECT_EQ(pic.addLayer(), 1);
    auto named = std::make_unique<Layer>();
    named->name = "inserted";
    // The inserted layer also becomes current.
    EXPECT_EQ(pic.insertLayer(99, std::move(named)), 2);   // clamped to the end
    EXPECT_EQ(pic.currentLayer(), 2);
    pic.setCurrentLayer(-5);
    EXPECT_EQ(pic.currentLayer(), 0);
    pic.setCurrentLayer(2);
    // Removing layer 1, below the current one, moves current from 2 to 1, still on the inserted
    // layer.
    pic.removeLayer(1);
    EXPECT_EQ(pic.currentLayer(), 1);
    EXPECT_EQ(pic.layer(1).name, "inserted");
    pic.removeLayer(0);
    pic.removeLayer(0);
    EXPECT_EQ(pic.layerCount(), 1);   // the picture layer always exists
    pic.addLayer();
    // clearLayers drops the added layers and leaves the one picture layer empty.
    pic.clearLayers();
    EXPECT_EQ(pic.layerCount(), 1);
    EXPECT_TRUE(pic.bitmap().empty());
}

// MergeOp runs once with memory storage and once with a temp file.
INSTANTIATE_TEST_SUITE_P(Stores, MergeOp, testing::Values(PixelStorage::memory, PixelStorage::tempFile), test::locationName);

}  // namespace
}  // namespace brimvale
