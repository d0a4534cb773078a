// The three files of a text watermark template, written together and read
// back by the editor's opening rules.
#include "watermark/watermark_template.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "formats/codec_params.h"
#include "formats/png.h"
#include "image/image_ops.h"
#include "platform/byte_stream.h"
#include "platform/file_replace.h"
#include "platform/app_paths.h"
#include "platform/text_render.h"
#include "watermark/text_draw.h"
#include "watermark/text_watermark.h"
#include "watermark/vector_file.h"

namespace brimvale {

namespace {

// Room around the turned text for overhanging glyphs (italics, accents).
constexpr int kTextRoom = 4;
// A fitted box never grows beyond this: the largest canvas is far smaller.
constexpr int64_t kLargestTextBox = 1 << 20;
// A words file is two short lines; anything longer than this is not one.
constexpr int64_t kLargestWordsFile = 16 << 20;

bool isBlank(std::string_view s)
{
    // Every byte at or below space counts as blank, and an empty string is blank too. Bytes above
    // 127 count as not blank because of the unsigned cast.
    return std::all_of(s.begin(), s.end(), [](char c) { return uint8_t(c) <= ' '; });
}

std::vector<std::string> readLines(const std::string& path, bool& ok)
{
    std::vector<std::string> lines;
    FileInStream in(path);
    // An unknown size (negative) or a size above kLargestWordsFile leaves ok false and returns no
    // lines.
    ok = in.isOpen() && in.remaining() >= 0 && in.remaining() <= kLargestWordsFile;
    if (!ok)
        return lines;
    std::string text(size_t(in.remaining()), '\0');
    if (!in.readExact(text.data(), text.size())) {
        ok = false;
        return lines;
    }
    size_t start = 0;
    while (start < text.size()) {
        // Lines split at '\n' and lose one trailing '\r'. A final '\n' adds no empty line, so
        // "12\r\nab\r\n" gives {"12", "ab"}.
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

}  // namespace

// ---- canvas ------------------------------------------------------------------------------------

void newCanvas(TextLayer& canvas, const BoxSettings& box)
{
    canvas.removeAllObjects();
    while (canvas.layerCount() > 1)
        canvas.removeLayer(canvas.layerCount() - 1);
    Layer fresh;
    // Layer 0 is replaced by a default-constructed layer, so its old picture and properties go
    // before the box is applied.
    canvas.layer(0).takeFrom(fresh);
    canvas.layerSettings.clear();
    canvas.setCurrentLayer(0);
    canvas.background = kWhite;
    canvas.measureScale = 1.0;
    setCanvasBox(canvas, box);
}

void setCanvasBox(TextLayer& canvas, const BoxSettings& box)
{
    // Out-of-range sizes are clamped. If the allocation fails, the old bitmap stays, but the
    // display size and transparency are still set.
    const int w = std::clamp(box.width, kSmallestBox, kLargestBox);
    const int h = std::clamp(box.height, kSmallestBox, kLargestBox);
    Layer& layer = canvas.layer(0);
    if (layer.bitmap.allocate(w, h, PixelFormat::rgb24))
        layer.bitmap.fill(double(box.colour & kWhite));
    layer.displayWidth = w;
    layer.displayHeight = h;
    layer.transparency = box.transparency;
}

BoxSettings canvasBox(const TextLayer& canvas, Color colour)
{
    const Layer& layer = canvas.layer(0);
    return {layer.effectiveWidth(), layer.effectiveHeight(), layer.transparency, colour};
}

// ---- text objects -------------------------------------------------------------------------------

int pointsOf(const LogicalFont& font)
{
    if (font.height == 0)
        return 0;
    const double pixels = std::fabs(double(font.height));
    // The height is taken as a pixel count at 96 dpi, and a negative height counts by its absolute
    // value. For example, height -16 gives 16 * 72 / 96 = 12 points; the result is kept within 1
    // .. 1 << 20.
    return int(std::clamp<long>(roundEven(pixels * 72 / 96), 1, 1 << 20));
}

TextStyle styleOf(const VectorObject& o)
{
    TextStyle s;
    s.face = o.font.face();
    s.points = pointsOf(o.font);
    s.colour = o.penColour;
    s.bold = o.font.bold();
    s.italic = o.font.italic != 0;
    s.underline = o.font.underline != 0;
    s.strikeOut = o.font.strikeOut != 0;
    // The escapement is held in tenths of a degree.
    s.angle = o.font.escapement / 10.0;
    s.alignment = o.textAlignment;
    s.shadow = o.softShadow.enabled;
    return s;
}

void applyStyle(VectorObject& o, const TextStyle& style)
{
    LogicalFont font = makeLogicalFont(style.face, style.points, style.bold, style.italic, style.underline,
                                       style.strikeOut);
    // The angle becomes tenths of a degree, truncated and clamped to one full turn either way. For
    // example, 45.67 degrees gives 456.
    font.escapement = int32_t(std::clamp(std::trunc(style.angle * 10), -3600.0, 3600.0));
    o.hasFont = true;
    o.font = font;
    o.penColour = style.colour;
    o.textAlignment = style.alignment;
    o.softShadow.enabled = style.shadow;
}

VectorObject makeTextObject(const TextStyle& style, std::string_view words, int left, int top)
{
    VectorObject o;
    o.kind = kObjectText;
    o.penStyle = kPenNone;
    o.brushStyle = kBrushNone;
    o.editable = 1;
    applyStyle(o, style);
    o.text = std::string(words);
    o.left = left;
    o.top = top;
    // The box starts at the default new-text size, and fitTextBox then enlarges it to the measured
    // text.
    o.right = left + kNewTextWidth - 1;
    o.bottom = top + kNewTextHeight - 1;
    fitTextBox(o);
    return o;
}

void fitTextBox(VectorObject& o)
{
    if (o.kind != kObjectText || !o.hasFont || o.font.height == 0)
        return;
    // With no text, or with no text rendering available, the box is reset to the default size from
    // its left and top.
    int64_t w = kNewTextWidth, h = kNewTextHeight;
    if (!o.text.empty() && platform::ensureTextRendering()) {
        const platform::TextExtent e = platform::measureText(textFontFor(o, 1, 0, true), o.text);
        // Converts the escapement from tenths of a degree to radians.
        const long double theta = (long double)o.font.escapement / 10 * std::numbers::pi_v<long double> / 180;
        const long double c = std::fabs(std::cos(theta)), s = std::fabs(std::sin(theta));
        // Left-aligned text turned counter-clockwise is drawn its height's
        // share further right, so its box needs that much more.
        const long double lead = theta > 0 && o.textAlignment == kAlignLeft ? e.height * s : 0;
        // The box around a rectangle turned by theta is width·|cos| + height·|sin| across and
        // width·|sin| + height·|cos| down, plus kTextRoom. For example, unturned text measuring
        // 100 x 20 needs 104 x 24.
        const long double turnedW = std::ceil(e.width * c + e.height * s + lead) + kTextRoom;
        const long double turnedH = std::ceil(e.width * s + e.height * c) + kTextRoom;
        // The measured size is capped at kLargestTextBox before the integer cast and never falls
        // below the default new-text size.
        w = std::max<int64_t>(w, int64_t(std::min<long double>(turnedW, kLargestTextBox)));
        h = std::max<int64_t>(h, int64_t(std::min<long double>(turnedH, kLargestTextBox)));
    }
    // The box corner is inclusive and clamped to the int32 range.
    o.right = int32_t(std::clamp<int64_t>(int64_t(o.left) + w - 1, INT32_MIN, INT32_MAX));
    o.bottom = int32_t(std::clamp<int64_t>(int64_t(o.top) + h - 1, INT32_MIN, INT32_MAX));
}

std::string templateWords(const TextLayer& canvas)
{
    std::string words;
    for (const VectorObject& o : canvas.objects())
        if (o.kind == kObjectText)
            words += o.text + ' ';
    return words;
}

bool textHasBoxColour(const TextLayer& canvas, Color box)
{
    return std::any_of(canvas.objects().begin(), canvas.objects().end(), [box](const VectorObject& o) {
        // Colours are compared only within kWhite, and blank texts are ignored. True means some
        // visible text has exactly the box colour.
        return o.kind == kObjectText && (o.penColour & kWhite) == (box & kWhite) && !isBlank(o.text);
    });
}

// ---- files -----------------------------------------------------------------------------------------

bool renderTemplateBox(const TextLayer& canvas, const std::vector<VectorObject>& objects, Color boxColour,
                       Image& out)
{
    if (canvas.layerCount() < 1 || canvas.layer(0).bitmap.empty())
        return false;
    out.assign(canvas.layer(0).bitmap);
    if (out.empty())
        return false;
    out.setPixelFormat(PixelFormat::rgb24);
    // The objects are drawn onto a copy, so the canvas itself stays unchanged.
    drawObjectsIntoPicture(objects, out, true);
    // Only the box colour itself takes the box transparency; text edges stay opaque.
    const Rgb key = toRGB(boxColour);
    ImageOps keying(&out, false);
    // Equal lower and upper bounds key only that exact colour. The result is false when keying
    // added no alpha.
    keying.setTransparentColors(packRGB(key.r, key.g, key.b), packRGB(key.r, key.g, key.b),
                                canvas.layer(0).transparency);
    return out.hasAlpha();
}

std::string saveTextWatermarkTemplate(TextLayer& canvas, Color boxColour, const std::string& folder)
{
    // Editing is ended first, presumably so that the object being edited is included in the
    // objects that are read and saved below.
    canvas.endEditing();
    if (canvas.layerCount() < 1 || canvas.layer(0).bitmap.empty())
        return "the box has no picture";
    const std::vector<VectorObject> objects = canvas.objectsInDrawingOrder();
    const bool anyText = std::any_of(objects.begin(), objects.end(), [](const VectorObject& o) {
        return o.kind == kObjectText && !isBlank(o.text);
    });
    // Text rendering is required only when some non-blank text will be drawn.
    if (anyText && !platform::ensureTextRendering())
        return "text cannot be drawn in this process";

    // The template keeps the texts as objects: written before they are drawn in.
    std::vector<uint8_t> objectFile;
    if (!writeLayersAndObjects(canvas, objectFile, kLayersDeflate))
        return "the box cannot be encoded";

    Image picture;
    if (!renderTemplateBox(canvas, objects, boxColour, picture))
        return "out of memory";
    MemoryOutStream png;
    CodecParams params;
    bool aborting = false;
    ProgressRecord progress;
    // The PNG writer can fail either by setting the aborting flag or by throwing; both cases end
    // in the same error.
    progress.aborting = &aborting;
    try {
        writePngStream(png, picture, params, progress);
    } catch (const std::exception&) {
        aborting = true;
    }
    if (aborting)
        return "the rendered box cannot be encoded as PNG";

    // The words file holds two lines with CRLF endings: the box colour within kWhite as a decimal
    // number, then the joined texts.
    const std::string words = std::to_string(boxColour & kWhite) + "\r\n" + templateWords(canvas) + "\r\n";

    struct Pending {
        std::string path;
        const void* data;
        size_t size;
    };
    const Pending files[] = {
        {folder + std::string(kTextWatermarkTemplateFile), objectFile.data(), objectFile.size()},
        {folder + std::string(kTemplatePictureFile), png.bytes().data(), png.bytes().size()},
        {folder + std::string(kTemplateWordsFile), words.data(), words.size()},
    };
    // All three files are written to staged files first, and commits begin only after every write
    // succeeds. A write failure therefore replaces no existing file.
    std::vector<std::unique_ptr<platform::StagedFile>> staged;
    for (const Pending& f : files) {
        auto& file = staged.emplace_back(std::make_unique<platform::StagedFile>(f.path));
        if (!file->isOpen() || !file->stream().write(f.data, f.size))
            return "cannot write " + f.path + ": " + file->error();
    }
    for (size_t i = 0; i < staged.size(); ++i)
        if (!staged[i]->commit(platform::CommitMode::replace))
            return "cannot write " + files[i].path + ": " + staged[i]->error();
    return std::string();
}

int64_t parseTemplateColour(std::string_view line)
{
    // At most 10 digits keeps the value from overflowing int64. For example, "255" gives 255,
    // while "", "-1", "12a" and any value above kWhite give -1.
    if (line.empty() || line.size() > 10)
        return -1;
    int64_t value = 0;
    for (char c : line) {
        if (c < '0' || c > '9')
            return -1;
        value = value * 10 + (c - '0');
    }
    return value <= int64_t(kWhite) ? value : -1;
}

std::optional<Color> readTemplateColour(const std::string& wordsFile)
{
    bool readable = false;
    const std::vector<std::string> lines = readLines(wordsFile, readable);
    // The readable flag is not checked: an unreadable file yields no lines and therefore nullopt.
    const int64_t colour = lines.empty() ? -1 : parseTemplateColour(lines[0]);
    if (colour < 0)
        return std::nullopt;
    return Color(colour);
}

void keepBoxOnly(TextLayer& canvas, Color colour)
{
    // The editor works on the box alone.
    while (canvas.layerCount() > 1)
        canvas.removeLayer(canvas.layerCount() - 1);
    // Only the first layer setting is kept. Re-applying the box with its own size and transparency
    // but the given colour refills layer 0, so the loaded picture is replaced by a plain box while
    // the objects stay.
    canvas.layerSettings.resize(1);
    canvas.setCurrentLayer(0);
    setCanvasBox(canvas, canvasBox(canvas, colour));
}

OpenedTemplate openTextWatermarkTemplate(TextLayer& canvas, const std::string& objectsFile,
                                         const std::string& wordsFile)
{
    OpenedTemplate opened;
    if (platform::fileExists(objectsFile) && platform::fileExists(wordsFile)) {
        bool readable = false;
        const std::vector<std::string> lines = readLines(wordsFile, readable);
        const int64_t colour = lines.empty() ? -1 : parseTemplateColour(lines[0]);
        // The objects file is loaded only when the first line holds a valid colour. The second
        // line is taken as the words even when loading fails.
        if (colour >= 0 && canvas.loadLayersAndObjects(objectsFile)) {
            opened.loaded = true;
            opened.colour = Color(colour);
            keepBoxOnly(canvas, opened.colour);
        }
        if (lines.size() >= 2)
            opened.words = lines[1];
    }
    // When either file is missing or cannot be read, the canvas is reset to a new blank box.
    if (!opened.loaded)
        newCanvas(canvas);
    return opened;
}

}  // namespace brimvale
