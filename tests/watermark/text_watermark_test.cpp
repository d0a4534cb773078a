// The text watermark: the template's box placed, clipped and blended, its
// texts drawn at the box's place, once per picture of a batch.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "convert/batch_window.h"
#include "convert/temp_folder.h"
#include "formats/image_file.h"
#include "image/test_support.h"
#include "watermark/text_layer.h"
#include "watermark/text_watermark.h"
#include "watermark/watermark_hooks.h"

namespace brimvale {
namespace {

using test::make24;
using test::pixel24;

// Rgb stores its channels blue first. This helper takes them in red, green, blue order so
// expectations read naturally.
Rgb rgb(uint8_t r, uint8_t g, uint8_t b) { return Rgb{b, g, r}; }
const Rgb kGrey = rgb(128, 128, 128);

void solid(Image& bmp, int w, int h, Rgb c)
{
    make24(bmp, w, h, [c](int, int) { return c; });
}

// The template box size is shared by makeTemplate and by every placement check below.
constexpr int kBoxWidth = 60;
constexpr int kBoxHeight = 24;

// A box of `colour` at `transparency` holding one black word.
void makeTemplate(TextLayer& t, Color colour, uint8_t transparency)
{
    // Layer 0's bitmap is the box itself. Its transparency decides how strongly the box covers the
    // picture: 0 hides it and 255 covers fully.
    Image& box = t.layer(0).bitmap;
    ASSERT_TRUE(box.allocate(kBoxWidth, kBoxHeight, PixelFormat::rgb24));
    box.fill(double(colour));
    t.layer(0).transparency = transparency;
    // The text object sits 2 pixels inside the box. Right is 60 - 3 = 57 and bottom is 24 - 3 =
    // 21, so all ink falls within the box.
    VectorObject o;
    o.left = 2;
    o.top = 2;
    o.right = kBoxWidth - 3;
    o.bottom = kBoxHeight - 3;
    o.text = "Mark";
    o.font = makeLogicalFont("DejaVu Sans", 11, true);
    o.penColour = kBlack;
    t.addObject(o);
}

// Pixels that differ from `background`, as (x, y) pairs.
std::vector<std::pair<int, int>> changed(const Image& bmp, Rgb background)
{
    // Pixels are scanned row by row, so the list has a fixed order. Two pictures with the same ink
    // then give equal vectors.
    std::vector<std::pair<int, int>> out;
    for (int y = 0; y < bmp.height(); ++y)
        for (int x = 0; x < bmp.width(); ++x)
            if (!(pixel24(bmp, x, y) == background))
                out.emplace_back(x, y);
    return out;
}

// Moving every point by the box's offset expresses ink relative to the box, which lets pictures of
// different sizes be compared.
std::vector<std::pair<int, int>> shifted(std::vector<std::pair<int, int>> v, int dx, int dy)
{
    for (auto& [x, y] : v) {
        x += dx;
        y += dy;
    }
    return v;
}

TEST(TextWatermark, InvisibleBoxShowsOnlyTheTextAtItsAnchor)
{
    TextLayer t;
    makeTemplate(t, kWhite, 0);
    LayeredPicture work;
    solid(work.layer(0).bitmap, 200, 100, kGrey);
    WatermarkPlacement p;
    p.position = 9;
    p.marginX = 10;
    p.marginY = 5;
    composeTextWatermark(work, t, p);
    ASSERT_EQ(work.layerCount(), 1);
    const Image& out = work.layer(0).bitmap;
    ASSERT_EQ(out.width(), 200);
    ASSERT_EQ(out.height(), 100);

    // Position 9 places the box by the bottom-right corner inside the margins. The box starts at x
    // = 200 - 10 - 60 = 130 and y = 100 - 5 - 24 = 71, so every changed pixel must fall in
    // 130..189 by 71..94.
    const int bx = 200 - 10 - kBoxWidth, by = 100 - 5 - kBoxHeight;
    const auto ink = changed(out, kGrey);
    ASSERT_GT(ink.size(), 20u) << "the word is drawn";
    for (const auto& [x, y] : ink) {
        EXPECT_GE(x, bx);
        EXPECT_LT(x, bx + kBoxWidth);
        EXPECT_GE(y, by);
        EXPECT_LT(y, by + kBoxHeight);
    }
    // The text is opaque: its darkest pixels are black, not blended with the box.
    bool black = false;
    for (const auto& [x, y] : ink)
        black = black || pixel24(out, x, y) == rgb(0, 0, 0);
    EXPECT_TRUE(black);
    // Composition works on the template without consuming it: its object count and coordinates are
    // unchanged afterward.
    EXPECT_EQ(t.objectCount(), 1) << "the template keeps its objects";
    EXPECT_EQ(t.object(0).left, 2);
}

TEST(TextWatermark, OpaqueBoxIsBlendedWithItsTransparency)
{
    TextLayer t;
    // Colour values keep red in the low byte.
    makeTemplate(t, 0x0000FF /* red */, 255);
    LayeredPicture work;
    solid(work.layer(0).bitmap, 100, 80, kGrey);
    WatermarkPlacement p;
    p.position = 1;
    p.marginX = 3;
    p.marginY = 4;
    composeTextWatermark(work, t, p);
    const Image& out = work.layer(0).bitmap;
    // Position 1 puts the box's top-left at the margins, (3, 4). Both corners, (3, 4) and (62,
    // 27), show the full box colour at transparency 255.
    EXPECT_EQ(pixel24(out, 3, 4), rgb(255, 0, 0));                       // box corner, no text there
    EXPECT_EQ(pixel24(out, 3 + kBoxWidth - 1, 4 + kBoxHeight - 1), rgb(255, 0, 0));
    // The pixel just left of the box and the one just past its right edge keep the background.
    // This proves the box is exactly 60 pixels wide.
    EXPECT_EQ(pixel24(out, 2, 4), kGrey);
    EXPECT_EQ(pixel24(out, 3 + kBoxWidth, 4), kGrey);

    // At 128 the box mixes: 255 * 128/255 + 128 * 127/255 = 191.75 -> 192, 128 * 127/255 = 63.75 -> 64.
    TextLayer half;
    makeTemplate(half, 0x0000FF, 128);
    LayeredPicture work2;
    solid(work2.layer(0).bitmap, 100, 80, kGrey);
    composeTextWatermark(work2, half, p);
    // Green and blue take only the background's share: 128 * 127 / 255 = 63.75, which becomes 64.
    EXPECT_EQ(pixel24(work2.layer(0).bitmap, 3, 4), rgb(192, 64, 64));
}

TEST(TextWatermark, BoxPushedOutsideDrawsNothing)
{
    TextLayer t;
    makeTemplate(t, 0x0000FF, 255);
    LayeredPicture work;
    solid(work.layer(0).bitmap, 50, 40, kGrey);
    WatermarkPlacement p;
    p.position = 7;
    p.marginX = 500;
    // A 500-pixel margin puts the 60 × 24 box wholly outside the 50 × 40 picture. Nothing is
    // drawn, and no layer is added.
    composeTextWatermark(work, t, p);
    EXPECT_EQ(work.layerCount(), 1);
    EXPECT_TRUE(changed(work.layer(0).bitmap, kGrey).empty());
}

TEST(TextWatermark, BoxLargerThanThePictureIsCut)
{
    TextLayer t;
    makeTemplate(t, 0x0000FF, 255);
    LayeredPicture work;
    solid(work.layer(0).bitmap, 40, 10, kGrey);
    WatermarkPlacement p;
    // The 60 × 24 box is larger than the 40 × 10 picture both ways. It is clipped, the picture
    // keeps its size, and no alpha channel is left behind.
    p.position = 5;
    composeTextWatermark(work, t, p);
    const Image& out = work.layer(0).bitmap;
    ASSERT_EQ(out.width(), 40);
    ASSERT_EQ(out.height(), 10);
    EXPECT_FALSE(out.hasAlpha());
}

// Quiet counts messages instead of showing them, so a batch can run without interaction.
class Quiet : public ConvertObserver {
public:
    void showMessage(const std::string&, const std::string&, MessageKind) override { ++messages; }
    int messages = 0;
};

TEST(TextWatermarkBatch, EveryPictureShowsTheTextOnceAtItsOwnAnchor)
{
    test::TempFolder dir;
    std::filesystem::create_directories(dir / "out");
    // Three sizes, one of them taller than wide. The right-anchored box then lands at a different
    // x in each picture.
    const std::pair<int, int> sizes[] = {{120, 70}, {200, 90}, {90, 160}};
    BatchJob job;
    for (size_t i = 0; i < 3; ++i) {
        Image src;
        solid(src, sizes[i].first, sizes[i].second, kGrey);
        ImageFile io;
        io.attachBitmap(&src);
        std::string base = "p";   // built step by step: GCC 12 warns wrongly on "p" + to_string(i)
        base += std::to_string(i);
        const std::string name = dir / (base + ".bmp");
        io.saveImage(name);
        job.entries.push_back(sourceEntryOf(name));
    }
    TextLayer t;
    makeTemplate(t, kWhite, 0);
    // The template goes to a file because the hooks read it from disk, not from this object.
    ASSERT_TRUE(t.saveLayersAndObjects(dir / "Wobj.w"));

    job.settings.format = kFormatPng;
    job.settings.destination = dir / "out/";
    job.settings.watermark = true;
    // Kind 1 selects the text watermark. Position 3 anchors the box by the top-right corner inside
    // the margins.
    job.settings.watermarkKind = 1;
    job.settings.watermarkPosition = 3;
    job.settings.watermarkMarginX = 7;
    job.settings.watermarkMarginY = 6;
    job.jobs = 2;
    WatermarkHooks hooks{FrameList{}};
    hooks.setTemplateFile(dir / "Wobj.w");
    Converter converter;
    Quiet observer;
    // All three pictures must convert; a single failure stops the pixel checks below.
    const BatchSummary summary = convertBatch(job, converter, observer, &hooks);
    ASSERT_EQ(summary.converted(), 3);

    std::vector<std::pair<int, int>> first;
    for (size_t i = 0; i < 3; ++i) {
        ImageFile io;
        io.loadImage(dir / ("out/p" + std::to_string(i) + ".png"));
        const Image& out = *io.bitmap();
        ASSERT_EQ(out.width(), sizes[i].first);
        // The box starts at width - 7 - 60 and y = 6. For the 120-wide picture that is x = 53.
        const int bx = sizes[i].first - 7 - kBoxWidth, by = 6;
        // The same ink, relative to the box, in every picture: no text left over
        // from an earlier picture, none missing.
        const auto ink = shifted(changed(out, kGrey), -bx, -by);
        ASSERT_FALSE(ink.empty());
        if (i == 0)
            first = ink;
        else
            EXPECT_EQ(ink, first) << "picture " << i;
    }
}

TEST(TextWatermarkBatch, MissingOrBrokenTemplateMeansNoWatermark)
{
    test::TempFolder dir;
    // A file that exists but does not parse as a template must count as no watermark, just like a
    // file that is absent.
    test::writeFile(dir / "Wobj.w", "not a template");
    ConvertSettings s;
    s.watermark = true;
    s.watermarkKind = 1;
    for (const std::string& file : {dir / "Wobj.w", dir / "none.w"}) {
        WatermarkHooks hooks{FrameList{}};
        hooks.setTemplateFile(file);
        EXPECT_EQ(hooks.prepareWatermark(s), WatermarkKind::none) << file;
    }
    // The settings folder's template when none is named.
    test::EnvScope config("BRIMVALE_CONFIG_DIR", dir.path());
    WatermarkHooks hooks{FrameList{}};
    // No template has been named and the settings folder has none yet, so there is still no
    // watermark.
    EXPECT_EQ(hooks.prepareWatermark(s), WatermarkKind::none);
    TextLayer t;
    makeTemplate(t, kWhite, 0);
    ASSERT_TRUE(t.saveLayersAndObjects(dir / "Wobj.w"));
    // The same hooks object now finds the newly saved template. The file is therefore looked up
    // when preparation runs, not when the hooks are built.
    EXPECT_EQ(hooks.prepareWatermark(s), WatermarkKind::text);
}

}  // namespace
}  // namespace brimvale
