/*
 * Checks the undo list of ImageOps. When undo is on and undoLimit is above zero, each operation
 * that gets past its early exits first saves the picture under a caption, with index 0 the newest.
 * undo(i) restores a state without removing it, and undo(i, true) also adds a redo entry. undoDrop
 * removes the newest state and clearUndo empties both lists. With a LayeredPicture, states return
 * to the layer they came from.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image/layers.h"
#include "image/image_ops.h"
#include "test_support.h"

namespace brimvale {
namespace {

using test::make24;
using test::pixel24;

class UndoOp : public test::EveryLocation {};

Rgb rgb(int r, int g, int b) { return Rgb{uint8_t(b), uint8_t(g), uint8_t(r)}; }

// Green is x and blue is y, so each pixel stays recognisable after a restore while red carries the
// value under test.
void makeRed(Image& bmp, int red, int w = 3, int h = 2)
{
    make24(bmp, w, h, [red](int x, int y) { return rgb(red, x, y); });
}

TEST_P(UndoOp, LimitKeepsTheLastPreOperationStates)
{
    Image bmp;
    makeRed(bmp, 0);
    ImageOps proc(&bmp, true);
    proc.undoLimit = 4;
    for (int i = 1; i <= 5; ++i)
        proc.adjustBrightness(i, 0, 0);   // red before each: 0, 1, 3, 6, 10; after: 15
    // Limit 4 keeps the states before operations 2 to 5; the state before operation 1, red 0, was
    // pushed out.
    ASSERT_EQ(proc.undoCount(), 4);
    EXPECT_EQ(proc.undoCaption(0), "IntensityRGBall 5, 0, 0");
    EXPECT_EQ(proc.undoCaption(3), "IntensityRGBall 2, 0, 0");
    EXPECT_EQ(pixel24(bmp, 2, 1), rgb(15, 2, 1));

    proc.undo(3);   // the picture as it was before the second operation
    EXPECT_EQ(pixel24(bmp, 0, 0), rgb(1, 0, 0));
    EXPECT_EQ(pixel24(bmp, 2, 1), rgb(1, 2, 1));
    EXPECT_EQ(proc.undoCount(), 4);   // undo keeps the state
    // undo(0) restores red 10, the state before operation 5, so the kept list can be walked
    // forward again.
    proc.undo(0);
    EXPECT_EQ(pixel24(bmp, 0, 0), rgb(10, 0, 0));
    proc.undo(4);   // outside the list
    proc.undo(-1);
    EXPECT_EQ(pixel24(bmp, 0, 0), rgb(10, 0, 0));
}

TEST(undo, CaptionsOfTheOperations)
{
    Image bmp;
    makeRed(bmp, 50);
    ImageOps proc(&bmp, true);
    proc.undoLimit = 10;
    proc.adjustBrightness(1, -2, 3);
    proc.adjustContrast(-2.5);
    proc.rotate(90);
    proc.rotate(-12.25);
    proc.setTransparentColors(0, 0, 0);
    proc.clear();
    // Captions run newest first; doubles print with six decimals, brightness offsets as integers.
    const std::vector<std::string> expected = {
        "Clear", "SetTransparentColors", "Rotate -12.250000", "Rotate 90.000000",
        "Contrast -2.500000", "IntensityRGBall 1, -2, 3",
    };
    ASSERT_EQ(proc.undoCount(), int(expected.size()));
    for (int i = 0; i < proc.undoCount(); ++i) {
        EXPECT_EQ(proc.undoCaption(i), expected[size_t(i)]);
        EXPECT_EQ(proc.undoSourceAt(i), UndoSource::image);
    }
    EXPECT_EQ(proc.undoCaption(6), "");
    EXPECT_EQ(proc.undoSourceAt(-1), UndoSource::unknown);
}

TEST(undo, NothingIsSavedForTinyPicturesZeroLimitOrEarlyExits)
{
    struct Case { const char* name; int w, h, limit; };
    const Case cases[] = {{"one column", 1, 5, 1}, {"one row", 5, 1, 1}, {"limit 0", 5, 5, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Image bmp;
        makeRed(bmp, 0, c.w, c.h);
        ImageOps proc(&bmp, true);
        proc.undoLimit = c.limit;
        proc.adjustBrightness(1, 1, 1);
        // A saveUndo called by hand follows the same rules: nothing is kept for a picture one
        // pixel wide or high, or with a limit of 0.
        proc.saveUndo("by hand");
        EXPECT_EQ(proc.undoCount(), 0);
    }
    // Early exits come before the save; past them a state is saved even if no pixel changes.
    Image bmp;
    makeRed(bmp, 0);
    ImageOps proc(&bmp, true);
    proc.undoLimit = 5;
    // Rotating by 0 returns before anything is saved.
    proc.rotate(0);
    EXPECT_EQ(proc.undoCount(), 0);
    proc.adjustBrightness(0, 0, 0);
    EXPECT_EQ(proc.undoCount(), 1);
    Image empty;
    ImageOps emptyProc(&empty, true);
    // An empty picture stops the contrast before its save.
    emptyProc.adjustContrast(5);
    EXPECT_EQ(emptyProc.undoCount(), 0);
}

TEST(undo, OffByDefaultForAComponentOnItsOwn)
{
    Image bmp;
    makeRed(bmp, 0);
    ImageOps proc(&bmp);
    proc.adjustBrightness(1, 1, 1);
    EXPECT_EQ(proc.undoCount(), 0);
}

TEST_P(UndoOp, StatesKeepTheAlphaChannelAndItsAbsence)
{
    Image bmp;
    makeRed(bmp, 7);
    ImageOps proc(&bmp, true);
    proc.undoLimit = 3;
    proc.setTransparentColors(packRGB(7, 1, 0), packRGB(7, 1, 0), 0);   // creates alpha
    // Only matched pixels are written, so (1, 0) keeps alpha 0 from the first keying while (2, 1)
    // takes 9.
    proc.setTransparentColors(packRGB(7, 2, 1), packRGB(7, 2, 1), 9);
    ASSERT_EQ(bmp.alphaAt(1, 0), 0);
    ASSERT_EQ(bmp.alphaAt(2, 1), 9);

    proc.undo(0);   // before the second keying: alpha present, (2, 1) still opaque
    ASSERT_TRUE(bmp.hasAlpha());
    EXPECT_EQ(bmp.alphaAt(1, 0), 0);
    EXPECT_EQ(bmp.alphaAt(2, 1), 255);
    proc.undo(1);   // before the first: no alpha at all
    EXPECT_FALSE(bmp.hasAlpha());
}

TEST_P(UndoOp, RedoListDropAndClear)
{
    Image bmp;
    makeRed(bmp, 0);
    ImageOps proc(&bmp, true);
    proc.undoLimit = 3;
    proc.adjustBrightness(10, 0, 0);
    proc.adjustBrightness(20, 0, 0);
    // With the second argument true, the undo also adds one redo entry; the picture goes back to
    // red 10.
    proc.undo(0, true);
    EXPECT_EQ(proc.redoCount(), 1);
    EXPECT_EQ(pixel24(bmp, 0, 0), rgb(10, 0, 0));
    // A plain undo leaves the redo list as it was.
    proc.undo(1);
    EXPECT_EQ(proc.redoCount(), 1);
    EXPECT_EQ(pixel24(bmp, 0, 0), rgb(0, 0, 0));

    // undoDrop removes the newest state, so the first operation's caption moves to index 0.
    proc.undoDrop();
    ASSERT_EQ(proc.undoCount(), 1);
    EXPECT_EQ(proc.undoCaption(0), "IntensityRGBall 10, 0, 0");
    proc.clearUndo();
    EXPECT_EQ(proc.undoCount(), 0);
    EXPECT_EQ(proc.redoCount(), 0);
    // On an empty list, dropping and undoing do nothing; red stays 0.
    proc.undoDrop();   // on an empty list
    proc.undo(0);
    EXPECT_EQ(pixel24(bmp, 0, 0), rgb(0, 0, 0));
}

TEST(undo, RestoresIntoTheRecordedLayerClampedToTheList)
{
    LayeredPicture pic;
    makeRed(pic.layer(0).bitmap, 1);
    pic.addLayer();
    makeRed(pic.layer(1).bitmap, 2);
    pic.addLayer();
    makeRed(pic.layer(2).bitmap, 3);
    // One ImageOps serves the whole picture and acts on the current layer; it keeps states here
    // without the constructor flag used above.
    ImageOps& proc = pic.proc();
    proc.undoLimit = 2;
    pic.setCurrentLayer(1);
    proc.adjustBrightness(100, 0, 0);   // acts on layer 1, records it
    EXPECT_EQ(pixel24(pic.layer(1).bitmap, 0, 0), rgb(102, 0, 0));
    pic.setCurrentLayer(2);
    proc.adjustBrightness(100, 0, 0);
    EXPECT_EQ(pixel24(pic.layer(2).bitmap, 0, 0), rgb(103, 0, 0));

    pic.setCurrentLayer(0);
    proc.undo(1);   // layer 1 gets its state back although layer 0 is current
    EXPECT_EQ(pixel24(pic.layer(1).bitmap, 0, 0), rgb(2, 0, 0));
    EXPECT_EQ(pixel24(pic.layer(0).bitmap, 0, 0), rgb(1, 0, 0));

    pic.removeLayer(2);
    proc.undo(0);   // layer 2 is gone: the last existing layer takes the state
    EXPECT_EQ(pixel24(pic.layer(1).bitmap, 0, 0), rgb(3, 0, 0));
    EXPECT_EQ(pixel24(pic.layer(0).bitmap, 0, 0), rgb(1, 0, 0));
}

INSTANTIATE_TEST_SUITE_P(Stores, UndoOp, testing::Values(PixelStorage::memory, PixelStorage::tempFile), test::locationName);

}  // namespace
}  // namespace brimvale
