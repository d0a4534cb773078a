#pragma once
// The text watermark template as the editor and the command line make it: a
// one-layer canvas (the box) with text objects on it, saved as three files:
// the canvas and its objects ("Wobj.w"), the box drawn with its texts and
// keyed to its transparency ("Wpng.w"), and the box colour with the words
// ("Wmsg.w"). Both writers go through saveTextWatermarkTemplate, so the same
// design gives the same bytes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "image/pixel_format.h"
#include "watermark/text_layer.h"

namespace brimvale {

/// The rendered box the main window previews.
constexpr std::string_view kTemplatePictureFile = "Wpng.w";
/// Line 1 the box colour (platform colour value, decimal), line 2 the words.
constexpr std::string_view kTemplateWordsFile = "Wmsg.w";

// Box sizes the editor offers, and its new canvas.
constexpr int kSmallestBox = 100;
constexpr int kLargestBox = 1000;
constexpr int kNewBoxWidth = 260;
constexpr int kNewBoxHeight = 100;
// The box of a newly placed text, before its words need more.
constexpr int kNewTextWidth = 100;
constexpr int kNewTextHeight = 50;
// Font sizes offered for texts, in points.
constexpr int kSmallestFontSize = 1;
constexpr int kLargestFontSize = 500;

/// The box: its size, its transparency (0 invisible .. 255 opaque) and colour.
struct BoxSettings {
    int width = kNewBoxWidth;
    int height = kNewBoxHeight;
    uint8_t transparency = 0;
    Color colour = kWhite;
    friend bool operator==(const BoxSettings&, const BoxSettings&) = default;
};

/// Makes `canvas` a new canvas: no objects, one layer with default settings,
/// showing `box` (see setCanvasBox).
void newCanvas(TextLayer& canvas, const BoxSettings& box = {});

/// Puts `box` on the canvas's layer 0: display size and bitmap width x height
/// (24-bit, filled with the colour; what was drawn there is gone), the
/// transparency. The objects stay where they are.
void setCanvasBox(TextLayer& canvas, const BoxSettings& box);

/// The box of the canvas as its layer 0 holds it (the colour is not stored
/// there: `colour` is passed through).
BoxSettings canvasBox(const TextLayer& canvas, Color colour);

/// Everything a text takes from the editor's toolbar or the command line.
struct TextStyle {
    std::string face = "Tahoma";
    int points = 8;
    Color colour = kBlack;
    bool bold = false;
    bool italic = false;
    bool underline = false;
    bool strikeOut = false;
    double angle = 0;                 // degrees, counter-clockwise, -90..90
    uint8_t alignment = kAlignLeft;   // kAlignLeft, kAlignCentre or kAlignRight
    bool shadow = false;
    friend bool operator==(const TextStyle&, const TextStyle&) = default;
};

/// Point size of a font record's character height at 96 pixels per inch (the
/// inverse of makeLogicalFont's rounding).
int pointsOf(const LogicalFont& font);

/// The style a text object is drawn with.
TextStyle styleOf(const VectorObject& o);

/// Gives `o` the style: font rebuilt from face, size, weight and the three
/// line styles, rotation, colour, alignment, shadow. Box and words stay.
void applyStyle(VectorObject& o, const TextStyle& style);

/// A text object as a placed text gets it: no pen, no brush, editable in
/// place, the style, the words, its box's top-left corner at (left, top) and
/// the box fitted to the words (fitTextBox). Needs the text renderer.
VectorObject makeTextObject(const TextStyle& style, std::string_view words, int left, int top);

/// Sizes the box of text object `o` so its words, turned by its angle, are
/// not cut: at least kNewTextWidth x kNewTextHeight, wider or taller when
/// the words need it. The top-left corner stays. A font that fills the box
/// (height 0) leaves it as it is. Needs the text renderer.
void fitTextBox(VectorObject& o);

/// Every text object's words followed by one blank, in handle order.
std::string templateWords(const TextLayer& canvas);

/// True when a text whose words are not only blanks has the colour `box`:
/// it would vanish into the box.
bool textHasBoxColour(const TextLayer& canvas, Color box);

/// What "Wpng.w" holds: a copy of the canvas's box with `objects` drawn in
/// (antialiased, in the order given) and its pixels of exactly `boxColour`
/// keyed to the box transparency, all others opaque. False when the box is
/// empty or there is no memory for the copy.
bool renderTemplateBox(const TextLayer& canvas, const std::vector<VectorObject>& objects, Color boxColour,
                       Image& out);

/// Writes the three files into `folder` (a folder text ending in "/"):
/// "Wobj.w" with the canvas and its objects as objects (layer pictures
/// deflated), "Wpng.w" as PNG with alpha, the objects drawn (antialiased) on
/// a copy of the box and pixels of exactly the box colour keyed to the box
/// transparency (the rest opaque), and "Wmsg.w" with the box colour and the
/// words, CR LF line ends. All three are written completely before any of
/// them is put in place, so a failure leaves the former files as they were.
/// The canvas is left as it was (in-place typing is committed first).
/// Returns an empty text, or why the template was not written.
std::string saveTextWatermarkTemplate(TextLayer& canvas, Color boxColour, const std::string& folder);

/// What reading a template gave.
struct OpenedTemplate {
    bool loaded = false;      // false: `canvas` became a new canvas
    Color colour = kWhite;    // the box colour
    std::string words;        // line 2 of the words file, when it has one
};

/// Reads a template the way the editor opens one: only when both files
/// exist, line 1 of the words file a decimal colour value, and the objects
/// file valid does `canvas` take the saved box (a single layer, its bitmap
/// filled anew with the colour, its size held to kSmallestBox..kLargestBox)
/// and texts; otherwise it becomes a new canvas. The words are line 2 of the
/// words file whenever it has two lines.
OpenedTemplate openTextWatermarkTemplate(TextLayer& canvas, const std::string& objectsFile,
                                         const std::string& wordsFile);

/// A colour value as line 1 of the words file holds it: decimal digits only,
/// 0..0xFFFFFF; -1 for anything else.
int64_t parseTemplateColour(std::string_view line);

/// The box colour line 1 of a words file gives; nullopt when the file cannot
/// be read or its line 1 is no colour value.
std::optional<Color> readTemplateColour(const std::string& wordsFile);

/// Makes a canvas just read from an objects file the editor's canvas: only
/// layer 0 is kept, its bitmap filled anew with `colour` (24-bit) and its
/// size held to kSmallestBox..kLargestBox.
void keepBoxOnly(TextLayer& canvas, Color colour);

}  // namespace brimvale
