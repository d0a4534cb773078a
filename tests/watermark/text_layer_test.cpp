// The object store: template, handles, drawing order, selection, in-place
// editing and the property operations.
#include "watermark/text_layer.h"

#include <gtest/gtest.h>

#include <string>

namespace brimvale {
namespace {

TEST(LogicalFont, PointSizeBecomesCharacterHeightAt96PerInch)
{
    // Heights are negated whatever the sign, so -8 points gives 11 and 0 stays 0. The halves are
    // rounded to the nearest whole unit, so 10.67 becomes 11 and 14.67 becomes 15.
    struct Case { int points; int height; };
    // -(points * 96 / 72) rounded: 8 -> 10.67, 9 -> 12, 10 -> 13.33, 11 -> 14.67.
    const Case cases[] = {{8, -11}, {9, -12}, {10, -13}, {12, -16}, {11, -15}, {1, -1}, {0, 0}, {-8, 11}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.points);
        EXPECT_EQ(makeLogicalFont("Tahoma", c.points).height, c.height);
    }
    // The four flags after the size set bold, italic, underline and strike-out in that order. Bold
    // alone moves the weight from 400 to 700, and a new font starts with no rotation.
    const LogicalFont bold = makeLogicalFont("Tahoma", 8, true, true, true, true);
    EXPECT_EQ(bold.weight, 700);
    EXPECT_TRUE(bold.bold() && bold.italic && bold.underline && bold.strikeOut);
    EXPECT_EQ(bold.escapement, 0);
    EXPECT_EQ(makeLogicalFont("Tahoma", 8).weight, 400);
}

TEST(LogicalFont, FaceIsCutAtACharacterBoundary)
{
    LogicalFont f;
    f.setFace("宋体");
    EXPECT_EQ(f.face(), "宋体");
    // Eleven three-byte characters are 33 bytes: ten fit in the 31 the record holds.
    const std::string eleven = "文泉驿微米黑文泉驿微米";
    f.setFace(eleven);
    // The tenth character ends at byte 30 and the eleventh would need bytes 31 to 33. The whole
    // character is dropped rather than split, leaving 30 bytes.
    EXPECT_EQ(f.face(), eleven.substr(0, 30));
    // Single-byte characters fill all 31 usable bytes. Index 31 is still the terminator, so the
    // record holds 32 bytes.
    f.setFace(std::string(40, 'a'));
    EXPECT_EQ(f.face(), std::string(31, 'a'));
    EXPECT_EQ(f.faceName[31], '\0');
}

TEST(TextLayer, NewObjectsCopyTheTemplate)
{
    TextLayer v;
    // Handle -1 addresses the template that new objects are copied from. Its default box runs from
    // 0 to 63 inclusive, which is 64 pixels.
    const VectorObject& t = v.object(-1);
    EXPECT_EQ(t.left, 0);
    EXPECT_EQ(t.right, 63);
    EXPECT_EQ(t.bottom, 63);
    EXPECT_EQ(t.alpha, 255);
    EXPECT_EQ(t.brushStyle, kBrushNone);
    EXPECT_EQ(t.interactionFlags, 15);
    EXPECT_EQ(t.editable, 1);
    EXPECT_EQ(t.font.face(), "Arial");
    EXPECT_FALSE(t.softShadow.enabled);
    EXPECT_EQ(t.softShadow.radius, 3.0);

    // onChange counts redraw requests. Edits to the template must not raise any.
    int changes = 0;
    v.onChange = [&changes] { ++changes; };
    v.setObjText(-1, "template words");
    v.setObjPenStyle(-1, kPenNone);
    v.setObjWidth(-1, 100);
    v.setObjHeight(-1, 50);
    EXPECT_EQ(changes, 0);   // the template never redraws
    // Handles start at 0. The new object takes the template's text, pen and size as they stand at
    // this moment.
    const int h = v.addObject();
    EXPECT_EQ(h, 0);
    EXPECT_EQ(v.objText(h), "template words");
    EXPECT_EQ(v.object(h).width(), 100);
    EXPECT_EQ(v.object(h).height(), 50);
    // Moving an edge carries the opposite edge with it, because the edges are inclusive. Right
    // becomes 30 + 100 - 1 = 129, and bottom becomes -4 + 50 - 1 = 45.
    v.setObjLeft(h, 30);
    v.setObjTop(h, -4);
    EXPECT_EQ(v.object(h).right, 129);   // the size is kept
    EXPECT_EQ(v.object(h).bottom, 45);
    EXPECT_GT(changes, 0);
}

TEST(TextLayer, KindChangeGivesTextKindsAFont)
{
    TextLayer v;
    VectorObject line;
    line.kind = 1;
    line.hasFont = false;
    line.text = "left over";
    // addObject with an argument copies that object instead of the template, so the line starts
    // with no font and stale text.
    const int h = v.addObject(line);
    // Changing to the text kind takes the template's font and empties the text.
    v.setObjKind(h, kObjectText);
    EXPECT_TRUE(v.object(h).hasFont);
    EXPECT_EQ(v.objFontFace(h), "Arial");
    EXPECT_EQ(v.objText(h), "");
    v.setObjText(h, "kept");
    // Setting the text kind on an object that is already text keeps its text.
    v.setObjKind(h, kObjectText);
    EXPECT_EQ(v.objText(h), "kept");
}

TEST(TextLayer, FontAngleAndFontDescription)
{
    TextLayer v;
    const int h = v.addObject();
    struct Case { double degrees; int escapement; };
    // Escapement is in tenths of a degree, cut toward zero. 12.37 gives 123.7, which becomes 123;
    // -45.55 gives -455.5, which becomes -455; 0.09 gives 0.9, which becomes 0.
    const Case cases[] = {{45, 450}, {12.37, 123}, {-45.55, -455}, {90, 900}, {-90, -900}, {0.09, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.degrees);
        v.setObjFontAngle(h, c.degrees);
        EXPECT_EQ(v.object(h).font.escapement, c.escapement);
    }
    v.setObjFontAngle(h, 30);
    // The angle reads back as escapement / 10, so 300 gives 30 degrees.
    EXPECT_EQ(v.objFontAngle(h), 30.0);
    LogicalFont f = makeLogicalFont("DejaVu Serif", 20, true);
    f.escapement = 450;
    // A 20-point size becomes -(20 * 96 / 72) = -26.67, rounded to -27. The colour argument
    // becomes the pen colour.
    v.setObjFont(h, f, rgbColor(1, 2, 3));
    EXPECT_EQ(v.objFontFace(h), "DejaVu Serif");
    EXPECT_EQ(v.objFontHeight(h), -27);
    EXPECT_EQ(v.object(h).font.escapement, 0);   // a description has no rotation
    EXPECT_EQ(v.objPenColour(h), rgbColor(1, 2, 3));
}

TEST(TextLayer, RemovingRenumbersHandlesInOrderAndSelection)
{
    TextLayer v;
    for (const char* words : {"a", "b", "c", "d"}) {
        const int h = v.addObject();
        v.setObjText(h, words);
    }
    int selectEvents = 0;
    v.onSelect = [&selectEvents] { ++selectEvents; };
    // onSelect fires only when the selection actually changes.
    v.addSelectedObject(1);
    v.addSelectedObject(3);
    v.addSelectedObject(3);   // already selected: no event
    EXPECT_EQ(selectEvents, 2);
    // Removing a selected handle drops it from the selection, which raises an event. Higher
    // handles then move down by one, so "c" becomes 1 and "d" becomes 2, still selected.
    v.removeObject(1);
    EXPECT_EQ(selectEvents, 3);
    ASSERT_EQ(v.objectCount(), 3);
    EXPECT_EQ(v.objText(1), "c");
    EXPECT_EQ(v.drawingOrder(), (std::vector<int>{0, 1, 2}));
    ASSERT_EQ(v.selectedObjectsCount(), 1);
    EXPECT_EQ(v.objText(v.selectedObject(0)), "d");
    // A handle past the end is ignored.
    v.removeObject(7);   // no such handle
    EXPECT_EQ(v.objectCount(), 3);
    v.clearSelection();
    EXPECT_EQ(selectEvents, 4);
    v.removeAllObjects();
    EXPECT_EQ(v.objectCount(), 0);
    EXPECT_TRUE(v.drawingOrder().empty());
}

TEST(TextLayer, InPlaceEditingCommitsOnEndAndOnRemove)
{
    TextLayer v;
    // Auto-size set on the template passes to every later object, which lets the editing width
    // resize the box.
    v.object(-1).autoSize = 1;
    const int a = v.addObject();
    const int b = v.addObject();
    v.beginEditing(a);
    EXPECT_EQ(v.editingObject(), a);
    // The width argument resizes the box at once. The text stays pending until endEditing.
    v.setEditingText("typed", 150);
    EXPECT_EQ(v.objText(a), "");   // not yet committed
    EXPECT_EQ(v.object(a).width(), 150);
    v.endEditing();
    EXPECT_EQ(v.objText(a), "typed");
    EXPECT_EQ(v.editingObject(), -1);

    v.beginEditing(b);
    v.setEditingText("second");
    v.removeObject(a);   // ends editing first, then renumbers
    ASSERT_EQ(v.objectCount(), 1);
    EXPECT_EQ(v.objText(0), "second");

    // A non-editable object refuses to begin editing, so no object is being edited afterward.
    v.setObjEditable(0, false);
    v.beginEditing(0);
    EXPECT_EQ(v.editingObject(), -1);
}

TEST(TextLayer, AppendObjectsToCopiesInDrawingOrder)
{
    TextLayer source, dest;
    for (const char* words : {"x", "y"}) {
        const int h = source.addObject();
        source.setObjText(h, words);
    }
    const int existing = dest.addObject();
    dest.setObjText(existing, "already");
    // Copies land after the destination's own objects, in the source's drawing order, taking
    // handles 1 and 2. The source keeps its two objects.
    source.appendObjectsTo(dest);
    ASSERT_EQ(dest.objectCount(), 3);
    EXPECT_EQ(dest.objText(1), "x");
    EXPECT_EQ(dest.objText(2), "y");
    EXPECT_EQ(dest.drawingOrder(), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(source.objectCount(), 2);
    VectorObject& moved = dest.object(2);
    // moveBy shifts all four edges. The template's 64-pixel width puts right at 10 + 63 = 73.
    moved.moveBy(10, -5);
    EXPECT_EQ(moved.left, 10);
    EXPECT_EQ(moved.top, -5);
    EXPECT_EQ(moved.right, 73);
    // The appended object is a copy, so moving it leaves the source's object where it was.
    EXPECT_EQ(source.object(1).left, 0);
}

}  // namespace
}  // namespace brimvale
