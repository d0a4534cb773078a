#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image/layers.h"
#include "image/pic_proc.h"
#include "test_support.h"

namespace brimvale {
namespace {

using test::make24;
using test::pixel24;

class UndoOp : public test::EveryLocation {};

TRGB rgb(int r, int g, int b) { return TRGB{uint8_t(b), uint8_t(g), uint8_t(r)}; }

void makeRed(TPicBitmap& bmp, int red, int w = 3, int h = 2)
{
    make24(bmp, w, h, [red](int x, int y) { return rgb(red, x, y); });
}

TEST_P(UndoOp, LimitKeepsTheLastPreOperationStates)
{
    TPicBitmap bmp;
    makeRed(bmp, 0);
    TPicProc proc(&bmp, true);
    proc.UndoLimit = 4;
    for (int i = 1; i <= 5; ++i)
        proc.IntensityRGBall(i, 0, 0);   // red before each: 0, 1, 3, 6, 10; after: 15
    ASSERT_EQ(proc.UndoCount(), 4);
    EXPECT_EQ(proc.UndoCaption(0), "IntensityRGBall 5, 0, 0");
    EXPECT_EQ(proc.UndoCaption(3), "IntensityRGBall 2, 0, 0");
    EXPECT_EQ(pixel24(bmp, 2, 1), rgb(15, 2, 1));

    proc.Undo(3);   // the picture as it was before the second operation
    EXPECT_EQ(pixel24(bmp, 0, 0), rgb(1, 0, 0));
    EXPECT_EQ(pixel24(bmp, 2, 1), rgb(1, 2, 1));
    EXPECT_EQ(proc.UndoCount(), 4);   // undo keeps the state
    proc.Undo(0);
    EXPECT_EQ(pixel24(bmp, 0, 0), rgb(10, 0, 0));
    proc.Undo(4);   // outside the list
    proc.Undo(-1);
    EXPECT_EQ(pixel24(bmp, 0, 0), rgb(10, 0, 0));
}

TEST(Undo, CaptionsOfTheOperations)
{
    TPicBitmap bmp;
    makeRed(bmp, 50);
    TPicProc proc(&bmp, true);
    proc.UndoLimit = 10;
    proc.IntensityRGBall(1, -2, 3);
    proc.Contrast(-2.5);
    proc.Rotate(90);
    proc.Rotate(-12.25);
    proc.SetTransparentColors(0, 0, 0);
    proc.Clear();
    const std::vector<std::string> expected = {
        "Clear", "SetTransparentColors", "Rotate -12.250000", "Rotate 90.000000",
        "Contrast -2.500000", "IntensityRGBall 1, -2, 3",
    };
    ASSERT_EQ(proc.UndoCount(), int(expected.size()));
    for (int i = 0; i < proc.UndoCount(); ++i) {
        EXPECT_EQ(proc.UndoCaption(i), expected[size_t(i)]);
        EXPECT_EQ(proc.UndoSourceAt(i), puImage);
    }
    EXPECT_EQ(proc.UndoCaption(6), "");
    EXPECT_EQ(proc.UndoSourceAt(-1), puUnknown);
}

TEST(Undo, NothingIsSavedForTinyPicturesZeroLimitOrEarlyExits)
{
    struct Case { const char* name; int w, h, limit; };
    const Case cases[] = {{"one column", 1, 5, 1}, {"one row", 5, 1, 1}, {"limit 0", 5, 5, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TPicBitmap bmp;
        makeRed(bmp, 0, c.w, c.h);
        TPicProc proc(&bmp, true);
        proc.UndoLimit = c.limit;
        proc.IntensityRGBall(1, 1, 1);
        proc.SaveUndo("by hand");
        EXPECT_EQ(proc.UndoCount(), 0);
    }
    // Early exits come before the save; past them a state is saved even if no pixel changes.
    TPicBitmap bmp;
    makeRed(bmp, 0);
    TPicProc proc(&bmp, true);
    proc.UndoLimit = 5;
    proc.Rotate(0);
    EXPECT_EQ(proc.UndoCount(), 0);
    proc.IntensityRGBall(0, 0, 0);
    EXPECT_EQ(proc.UndoCount(), 1);
    TPicBitmap empty;
    TPicProc emptyProc(&empty, true);
    emptyProc.Contrast(5);
    EXPECT_EQ(emptyProc.UndoCount(), 0);
}

TEST(Undo, OffByDefaultForAComponentOnItsOwn)
{
    TPicBitmap bmp;
    makeRed(bmp, 0);
    TPicProc proc(&bmp);
    proc.IntensityRGBall(1, 1, 1);
    EXPECT_EQ(proc.UndoCount(), 0);
}

TEST_P(UndoOp, StatesKeepTheAlphaChannelAndItsAbsence)
{
    TPicBitmap bmp;
    makeRed(bmp, 7);
    TPicProc proc(&bmp, true);
    proc.UndoLimit = 3;
    proc.SetTransparentColors(packRGB(7, 1, 0), packRGB(7, 1, 0), 0);   // creates alpha
    proc.SetTransparentColors(packRGB(7, 2, 1), packRGB(7, 2, 1), 9);
    ASSERT_EQ(bmp.alphaAt(1, 0), 0);
    ASSERT_EQ(bmp.alphaAt(2, 1), 9);

    proc.Undo(0);   // before the second keying: alpha present, (2, 1) still opaque
    ASSERT_TRUE(bmp.hasAlpha());
    EXPECT_EQ(bmp.alphaAt(1, 0), 0);
    EXPECT_EQ(bmp.alphaAt(2, 1), 255);
    proc.Undo(1);   // before the first: no alpha at all
    EXPECT_FALSE(bmp.hasAlpha());
}

TEST_P(UndoOp, RedoListDropAndClear)
{
    TPicBitmap bmp;
    makeRed(bmp, 0);
    TPicProc proc(&bmp, true);
    proc.UndoLimit = 3;
    proc.IntensityRGBall(10, 0, 0);
    proc.IntensityRGBall(20, 0, 0);
    proc.Undo(0, true);
    EXPECT_EQ(proc.RedoCount(), 1);
    EXPECT_EQ(pixel24(bmp, 0, 0), rgb(10, 0, 0));
    proc.Undo(1);
    EXPECT_EQ(proc.RedoCount(), 1);
    EXPECT_EQ(pixel24(bmp, 0, 0), rgb(0, 0, 0));

    proc.UndoDrop();
    ASSERT_EQ(proc.UndoCount(), 1);
    EXPECT_EQ(proc.UndoCaption(0), "IntensityRGBall 10, 0, 0");
    proc.ClearUndo();
    EXPECT_EQ(proc.UndoCount(), 0);
    EXPECT_EQ(proc.RedoCount(), 0);
    proc.UndoDrop();   // on an empty list
    proc.Undo(0);
    EXPECT_EQ(pixel24(bmp, 0, 0), rgb(0, 0, 0));
}

TEST(Undo, RestoresIntoTheRecordedLayerClampedToTheList)
{
    LayeredPicture pic;
    makeRed(pic.layer(0).bitmap, 1);
    pic.addLayer();
    makeRed(pic.layer(1).bitmap, 2);
    pic.addLayer();
    makeRed(pic.layer(2).bitmap, 3);
    TPicProc& proc = pic.proc();
    proc.UndoLimit = 2;
    pic.setCurrentLayer(1);
    proc.IntensityRGBall(100, 0, 0);   // acts on layer 1, records it
    EXPECT_EQ(pixel24(pic.layer(1).bitmap, 0, 0), rgb(102, 0, 0));
    pic.setCurrentLayer(2);
    proc.IntensityRGBall(100, 0, 0);
    EXPECT_EQ(pixel24(pic.layer(2).bitmap, 0, 0), rgb(103, 0, 0));

    pic.setCurrentLayer(0);
    proc.Undo(1);   // layer 1 gets its state back although layer 0 is current
    EXPECT_EQ(pixel24(pic.layer(1).bitmap, 0, 0), rgb(2, 0, 0));
    EXPECT_EQ(pixel24(pic.layer(0).bitmap, 0, 0), rgb(1, 0, 0));

    pic.removeLayer(2);
    proc.Undo(0);   // layer 2 is gone: the last existing layer takes the state
    EXPECT_EQ(pixel24(pic.layer(1).bitmap, 0, 0), rgb(3, 0, 0));
    EXPECT_EQ(pixel24(pic.layer(0).bitmap, 0, 0), rgb(1, 0, 0));
}

INSTANTIATE_TEST_SUITE_P(Stores, UndoOp, testing::Values(pxInMemory, pxInTempFile), test::locationName);

}  // namespace
}  // namespace brimvale
