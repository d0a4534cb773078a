// The frame list file and the frame step: alpha from red, the stretch to the
// picture's size undone afterwards, and the batch skipping a missing frame.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "convert/batch_window.h"
#include "convert/temp_folder.h"
#include "formats/image_file.h"
#include "image/test_support.h"
#include "platform/app_paths.h"
#include "watermark/frame.h"
#include "watermark/frame_list.h"
#include "watermark/watermark_hooks.h"

namespace brimvale {
namespace {

using test::make24;
using test::pixel24;

Rgb rgb(uint8_t r, uint8_t g, uint8_t b) { return Rgb{b, g, r}; }

void solid(Image& bmp, int w, int h, Rgb c)
{
    make24(bmp, w, h, [c](int, int) { return c; });
}

// ---- frame list ----

TEST(FrameList, ReadsEntriesWhosePicturesExist)
{
    test::TempFolder dir;
    std::filesystem::create_directories(dir / "a/Frame");
    std::filesystem::create_directories(dir / "b/Frame");
    test::writeFile(dir / "b/Frame/plain.png", "x");
    test::writeFile(dir / "a/Frame/film.png", "x");
    test::writeFile(dir / "b/Frame/film.png", "x");
    test::writeFile(dir / "Frames.lis",
                    "Plain|plain.png\r\n"
                    "Gone|missing.png\r\n"
                    "a line without a bar\r\n"
                    "Custom|/nowhere/mine.png\n"
                    "custom|mine.png\r\n"      // not the custom entry: letter case counts
                    "Film|film.png");           // last line without a line end
    const FrameList list = loadFrameList(dir / "Frames.lis", {dir / "a/Frame/", dir / "b/Frame/"});
    ASSERT_EQ(list.size(), 3);
    EXPECT_EQ(list.entries[0].name, "Plain");
    EXPECT_EQ(list.entries[0].path, dir / "b/Frame/plain.png");
    EXPECT_EQ(list.entries[1].name, "Custom");
    EXPECT_EQ(list.entries[1].path, "/nowhere/mine.png");   // kept although missing
    EXPECT_EQ(list.entries[2].path, dir / "a/Frame/film.png");   // the first folder wins
    EXPECT_FALSE(list.modified);
    EXPECT_EQ(list.find("Film"), 2);
    EXPECT_EQ(list.find("film"), -1);
    EXPECT_EQ(list.pathOf(5), "");

    EXPECT_EQ(frameListText(list), "Plain|plain.png\r\nCustom|/nowhere/mine.png\r\nFilm|film.png\r\n");
}

TEST(FrameList, MissingFileGivesAnEmptyList)
{
    test::TempFolder dir;
    EXPECT_EQ(loadFrameList(dir / "Frames.lis", {dir.path()}).size(), 0);
}

TEST(FrameList, CustomFileIsWrittenToTheSettingsFolderOnlyWhenChosen)
{
    test::TempFolder dir;
    test::EnvScope config("BRIMVALE_CONFIG_DIR", dir / "config/");
    std::filesystem::create_directories(dir / "Frame");
    test::writeFile(dir / "Frame/plain.png", "x");
    test::writeFile(dir / "Frames.lis", "Plain|plain.png\r\nCustom|\r\n");
    FrameList list = loadFrameList(dir / "Frames.lis", {dir / "Frame/"});
    ASSERT_EQ(list.size(), 2);

    EXPECT_TRUE(saveFrameList(list));
    EXPECT_FALSE(platform::fileExists(dir / "config/Frames.lis"));

    EXPECT_FALSE(list.setCustomPath(0, "/x.png"));   // only the custom entry takes a path
    ASSERT_TRUE(list.setCustomPath(1, "/pictures/ornate border.png"));
    EXPECT_TRUE(list.modified);
    ASSERT_TRUE(saveFrameList(list));
    EXPECT_EQ(test::readFile(dir / "config/Frames.lis"), "Plain|plain.png\r\nCustom|/pictures/ornate border.png\r\n");
}

// ---- the frame step ----

TEST(composeFrame, AlphaComesFromRed)
{
    // Same size as the picture: no stretch, so every frame pixel lands as is.
    Image frame;
    const Rgb colours[4] = {rgb(0, 255, 0), rgb(255, 0, 0), rgb(128, 0, 0), rgb(255, 255, 255)};
    make24(frame, 4, 1, [&](int x, int) { return colours[x]; });
    LayeredPicture work;
    solid(work.layer(0).bitmap, 4, 1, rgb(40, 80, 120));
    composeFrame(work, frame, true);
    ASSERT_EQ(work.layerCount(), 1);
    const Image& out = work.layer(0).bitmap;
    EXPECT_EQ(pixel24(out, 0, 0), rgb(40, 80, 120));    // green: red 0, transparent
    EXPECT_EQ(pixel24(out, 1, 0), rgb(255, 0, 0));      // red: opaque
    EXPECT_EQ(pixel24(out, 2, 0), rgb(84, 40, 60));     // red 128: alpha 128/255
    EXPECT_EQ(pixel24(out, 3, 0), rgb(255, 255, 255));  // white: opaque
    EXPECT_FALSE(out.hasAlpha());
}

class FrameStores : public test::EveryLocation {};

TEST_P(FrameStores, StretchedToThePictureAndRestored)
{
    // Left half black, right half white: after a 2x stretch the far columns
    // keep their colour whatever the filter does at the edge.
    Image frame;
    make24(frame, 8, 6, [](int x, int) { return x < 4 ? rgb(0, 0, 0) : rgb(255, 255, 255); });
    const std::vector<uint8_t> before = test::pixelBytes(frame);
    LayeredPicture work;
    solid(work.layer(0).bitmap, 16, 12, rgb(40, 80, 120));
    composeFrame(work, frame, true);

    const Image& out = work.layer(0).bitmap;
    ASSERT_EQ(out.width(), 16);
    ASSERT_EQ(out.height(), 12);
    for (int y = 0; y < 12; ++y) {
        EXPECT_EQ(pixel24(out, 0, y), rgb(40, 80, 120));
        EXPECT_EQ(pixel24(out, 5, y), rgb(40, 80, 120));
        EXPECT_EQ(pixel24(out, 10, y), rgb(255, 255, 255));
        EXPECT_EQ(pixel24(out, 15, y), rgb(255, 255, 255));
    }
    // The frame is back at the size it was read at, pixel for pixel.
    ASSERT_EQ(frame.width(), 8);
    ASSERT_EQ(frame.height(), 6);
    EXPECT_EQ(test::pixelBytes(frame), before);

    // The next, differently sized picture is stretched from the original frame.
    LayeredPicture next;
    solid(next.layer(0).bitmap, 4, 3, rgb(1, 2, 3));
    composeFrame(next, frame, true);
    EXPECT_EQ(next.layer(0).bitmap.width(), 4);
    EXPECT_EQ(pixel24(next.layer(0).bitmap, 3, 1), rgb(255, 255, 255));
    EXPECT_EQ(pixel24(next.layer(0).bitmap, 0, 1), rgb(1, 2, 3));
    EXPECT_EQ(frame.width(), 8);
}

INSTANTIATE_TEST_SUITE_P(composeFrame, FrameStores, testing::Values(PixelStorage::memory, PixelStorage::tempFile), test::locationName);

TEST(composeFrame, UniformFrameBlendsEverywhere)
{
    Image frame;
    solid(frame, 5, 7, rgb(200, 10, 10));
    LayeredPicture work;
    solid(work.layer(0).bitmap, 13, 9, rgb(40, 80, 120));
    composeFrame(work, frame, true);
    const Image& out = work.layer(0).bitmap;
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 13; ++x)
            ASSERT_EQ(pixel24(out, x, y), rgb(165, 25, 34)) << x << ", " << y;
}

TEST(composeFrame, ShrunkFrameKeepsItsColumns)
{
    // 80 columns onto 64: d = 64 / 80 is held a hair above 0.8, so 4 / d lies
    // just below 5 and picture column 4 averages frame columns 4..6; column 3
    // averages 3..5. A red frame column 4 gives both red 255 / 3 = 85, alpha 85:
    // over white, (85 * 85 + 255 * 170) / 255 = 198.3 and 170.
    Image frame;
    make24(frame, 80, 2, [](int x, int) { return x == 4 ? rgb(255, 0, 0) : rgb(0, 0, 0); });
    LayeredPicture work;
    solid(work.layer(0).bitmap, 64, 2, rgb(255, 255, 255));
    composeFrame(work, frame, true);
    const Image& out = work.layer(0).bitmap;
    ASSERT_EQ(out.width(), 64);
    for (int y = 0; y < 2; ++y)
        for (int x = 1; x <= 6; ++x)
            EXPECT_EQ(pixel24(out, x, y), x == 3 || x == 4 ? rgb(198, 170, 170) : rgb(255, 255, 255))
                << x << ", " << y;
}

TEST(composeFrame, OnePixelFrameIsStretchedWithoutLosingIt)
{
    // Too small for an undo state: the frame must still come back unchanged.
    Image frame;
    solid(frame, 1, 1, rgb(255, 0, 0));
    for (int size : {6, 3}) {
        LayeredPicture work;
        solid(work.layer(0).bitmap, size, size, rgb(0, 0, 255));
        composeFrame(work, frame, true);
        EXPECT_EQ(pixel24(work.layer(0).bitmap, size - 1, size - 1), rgb(255, 0, 0));
        EXPECT_EQ(frame.width(), 1);
        EXPECT_EQ(frame.height(), 1);
    }
}

TEST(composeFrame, GreyFrameTakesItsGreyAsRed)
{
    Image frame;
    test::makeGrey8(frame, {{0, 128, 255}});
    LayeredPicture work;
    solid(work.layer(0).bitmap, 3, 1, rgb(40, 80, 120));
    composeFrame(work, frame, true);
    const Image& out = work.layer(0).bitmap;
    EXPECT_EQ(pixel24(out, 0, 0), rgb(40, 80, 120));
    // 128 * 128/255 + c * 127/255
    EXPECT_EQ(pixel24(out, 1, 0), rgb(84, 104, 124));
    EXPECT_EQ(pixel24(out, 2, 0), rgb(255, 255, 255));
    EXPECT_EQ(frame.pixelFormat(), PixelFormat::grey8);
}

TEST(composeFrame, WithoutMergeTheFrameIsALayerOfThePictureSize)
{
    Image frame;
    make24(frame, 4, 4, [](int x, int) { return rgb(uint8_t(x * 80), 7, 9); });
    LayeredPicture work;
    solid(work.layer(0).bitmap, 4, 4, rgb(1, 2, 3));
    composeFrame(work, frame, false);
    ASSERT_EQ(work.layerCount(), 2);
    const Layer& l = work.layer(1);
    EXPECT_EQ(l.posX, 0);
    EXPECT_EQ(l.posY, 0);
    EXPECT_EQ(l.transparency, 255);
    ASSERT_TRUE(l.bitmap.hasAlpha());
    for (int x = 0; x < 4; ++x)
        EXPECT_EQ(l.bitmap.alphaAt(x, 2), x * 80);
    EXPECT_EQ(pixel24(work.layer(0).bitmap, 0, 0), rgb(1, 2, 3));
}

// ---- in the batch ----

class Silent : public ConvertObserver {
public:
    void showMessage(const std::string&, const std::string& text, MessageKind kind) override
    {
        messages.push_back(text);
    }
    std::vector<std::string> messages;
};

TEST(FrameHooks, FrameReadOncePerBatchAndMissingOneSkipped)
{
    test::TempFolder dir;
    std::filesystem::create_directories(dir / "Frame");
    std::filesystem::create_directories(dir / "out");
    {
        Image frame;
        make24(frame, 10, 10, [](int x, int y) {
            return x < 3 || y < 3 || x > 6 || y > 6 ? rgb(255, 255, 255) : rgb(0, 0, 0);
        });
        ImageFile io;
        io.attachBitmap(&frame);
        io.saveImage(dir / "Frame/border.png");
        Image src;
        solid(src, 20, 20, rgb(0, 0, 200));
        io.attachBitmap(&src);
        io.saveImage(dir / "src.png");
    }
    test::writeFile(dir / "Frames.lis",
                    "Border|border.png\r\nGone|gone.png\r\nCustom|" + (dir / "nothing.png") + "\r\n");
    const FrameList list = loadFrameList(dir / "Frames.lis", {dir / "Frame/"});
    ASSERT_EQ(list.size(), 2);

    for (int index : {0, 1, 7}) {
        WatermarkHooks hooks(list);
        BatchJob job;
        job.entries.push_back(sourceEntryOf(dir / "src.png"));
        job.settings.format = kFormatPng;
        job.settings.destination = dir / "out/";
        job.settings.collision = CollisionRule::replace;
        job.settings.frame = true;
        job.settings.frameIndex = index;
        Converter converter;
        Silent observer;
        const BatchSummary summary = convertBatch(job, converter, observer, &hooks);
        ASSERT_EQ(summary.converted(), 1);
        EXPECT_EQ(observer.messages.size(), 1u) << "only the summary";

        ImageFile io;
        io.loadImage(dir / "out/src.png");
        const Image& out = *io.bitmap();
        ASSERT_EQ(out.width(), 20);
        EXPECT_EQ(pixel24(out, 10, 10), rgb(0, 0, 200)) << "inside the border";
        // Entry 0 has the frame; the missing custom file and an index past the list have none.
        EXPECT_EQ(pixel24(out, 0, 10), index == 0 ? rgb(255, 255, 255) : rgb(0, 0, 200)) << "entry " << index;
    }
}

}  // namespace
}  // namespace brimvale
