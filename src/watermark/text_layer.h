#pragma once
// Vector objects (text objects here) held above a layered picture, the
// operations on them, and the "Layers and objects" template file.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "image/layers.h"
#include "image/image.h"

namespace brimvale {

class InStream;
class OutStream;

// ---- object kinds (the kind byte) ----------------------------------------------------
constexpr uint8_t kObjectGroup = 0;      // only in files: a marker followed by nested records
constexpr uint8_t kObjectText = 6;       // the only kind this system creates and draws
constexpr uint8_t kObjectMemo = 10;      // multi-line text of a text-box control

// ---- pen and brush styles (platform values) ------------------------------------------
constexpr uint8_t kPenSolid = 0;
constexpr uint8_t kPenNone = 5;
constexpr uint8_t kBrushSolid = 0;
constexpr uint8_t kBrushNone = 1;

// ---- text alignment ------------------------------------------------------------------
constexpr uint8_t kAlignLeft = 0;
constexpr uint8_t kAlignRight = 1;
constexpr uint8_t kAlignCentre = 2;
constexpr uint8_t kAlignJustified = 3;   // drawn centred

// ---- layer picture compression in the template file ----------------------------------
constexpr int32_t kLayersDeflate = -1;   // raw container stream, zlib format
constexpr int32_t kLayersRaw = -2;       // raw container stream as is
// Other values are file type ids whose writer encodes each layer picture.

/// The 60-byte platform logical-font record, field for field, in file order.
struct LogicalFont {
    int32_t height = 0;        // negative: character height in pixels; positive: cell height; 0: fill the box
    int32_t width = 0;         // average character width; 0 = natural
    int32_t escapement = 0;    // rotation in tenths of a degree, counter-clockwise
    int32_t orientation = 0;
    int32_t weight = 400;      // 700 and above is bold
    uint8_t italic = 0;
    uint8_t underline = 0;
    uint8_t strikeOut = 0;
    uint8_t charSet = 1;       // DEFAULT_CHARSET
    uint8_t outPrecision = 0;
    uint8_t clipPrecision = 0;
    uint8_t quality = 0;
    uint8_t pitchAndFamily = 0;
    char faceName[32] = {};    // UTF-8, NUL-terminated, at most 31 bytes

    static constexpr size_t kSize = 60;
    /// The face as text (up to the first NUL).
    std::string face() const;
    /// Stores `face`, cut to 31 bytes at a UTF-8 character boundary.
    void setFace(std::string_view face);
    bool bold() const { return weight >= 700; }
    friend bool operator==(const LogicalFont&, const LogicalFont&) = default;
};

/// Builds a font record the way a font description does: character height from
/// the point size at 96 pixels per inch (-round(points * 96 / 72), halves away
/// from zero), weight 700 for bold else 400, escapement 0.
LogicalFont makeLogicalFont(std::string_view face, int points, bool bold = false, bool italic = false,
                            bool underline = false, bool strikeOut = false);

/// Soft shadow of an object.
struct SoftShadow {
    bool enabled = false;
    double radius = 3.0;
    int32_t offsetX = 0;
    int32_t offsetY = 0;
    int32_t intensity = 100;   // percent
    Rgb colour{};             // black
    friend bool operator==(const SoftShadow&, const SoftShadow&) = default;
};

/// One object record. Defaults are those of the new-object template.
struct VectorObject {
    int32_t left = 0, top = 0, right = 63, bottom = 63;   // box in layer-0 pixels, corners inclusive
    uint8_t kind = kObjectText;
    int32_t alpha = 255;              // opacity of the whole object
    uint8_t blendOperation = 0;       // 0 normal; else a layer operation (1 add, 2 difference, 3 divide)
    Color penColour = kBlack;        // for text: the text colour (platform colour 0x00BBGGRR)
    uint8_t penStyle = kPenSolid;
    int32_t penWidth = 1;
    Color brushColour = kWhite;
    uint8_t brushStyle = kBrushNone;
    std::string text;                 // UTF-8
    bool hasFont = true;              // a font record is present
    LogicalFont font;                 // face "Arial" in the template
    uint8_t textAlignment = kAlignLeft;
    uint8_t autoSize = 0;             // widen the box while typing in place
    uint8_t editable = 1;             // typing in place allowed
    uint8_t textQuality = 0;          // 0 antialiased, 1 ClearType, 2 ClearType natural, 3 default
    std::vector<std::pair<double, double>> curvePoints;   // text along a curve; not drawn here
    int32_t curveFlag = 0;            // stored only when there are curve points
    SoftShadow softShadow;
    std::string name;
    std::vector<uint8_t> userData;
    uint8_t interactionFlags = 15;    // kept as held
    uint32_t flagWord = 0;            // kept as held
    uint8_t displayFlag = 0;          // kept as held
    uint8_t specialDrawing = 0;       // kept as held; also forces the off-screen path

    VectorObject();
    int width() const { return right - left + 1; }
    int height() const { return bottom - top + 1; }
    /// Moves the box by (dx, dy), keeping its size.
    void moveBy(int dx, int dy);
    friend bool operator==(const VectorObject&, const VectorObject&) = default;
};

/// Fields of a layer record that only an interactive view uses, kept as held so
/// a template read and written again stays the same.
struct LayerViewSettings {
    uint8_t flag1 = 1, flag2 = 1;
    uint8_t flag3 = 0, flag4 = 0;
    uint8_t setting1 = 0;
    double setting2 = 2.0;
    uint8_t setting3 = 0;
    uint8_t setting4 = 1;
    uint8_t flag5 = 0, flag6 = 0;
    std::vector<uint8_t> userData;
    uint8_t interaction = 1;
    uint8_t flag7 = 0;
    friend bool operator==(const LayerViewSettings&, const LayerViewSettings&) = default;
};

/// Draws `objects` (in the order given) into `picture`. Only text objects are
/// drawn. A picture that is not PixelFormat::rgb24 is drawn on as a 24-bit copy and changed
/// back to its former format. With `antialias` the text edges are smoothed.
/// The alpha channel, if any, is left as it was. Needs the platform text
/// renderer; creates its application object when none exists.
void drawObjectsIntoPicture(const std::vector<VectorObject>& objects, Image& picture, bool antialias);

/// A layered picture with a list of vector objects drawn above its layers.
/// Objects are addressed by handle (0-based index); handle -1 is the
/// new-object template whose values every new object copies.
class TextLayer : public LayeredPicture {
public:
    TextLayer();

    // ---- objects -----------------------------------------------------------------
    int objectCount() const { return int(m_objects.size()); }
    /// The object of `handle`, or the template for -1. No range check beyond that.
    VectorObject& object(int handle);
    const VectorObject& object(int handle) const;
    /// Every object in handle order.
    const std::vector<VectorObject>& objects() const { return m_objects; }
    /// Handles in drawing order (first drawn first).
    const std::vector<int>& drawingOrder() const { return m_drawOrder; }
    /// Copies of the objects in drawing order.
    std::vector<VectorObject> objectsInDrawingOrder() const;
    /// Appends a copy of the template (or of `o`); returns its handle. Drawn last.
    int addObject();
    int addObject(const VectorObject& o);
    /// Ends in-place editing, drops the object from the selection and frees it;
    /// higher handles move down by one.
    void removeObject(int handle);
    void removeAllObjects();

    // ---- properties (handle -1 = template; a real object's change redraws) ----------
    uint8_t objKind(int h) const { return object(h).kind; }
    /// Kinds 6, 11 and 12 get a font (the template's) and an empty text when missing.
    void setObjKind(int h, uint8_t kind);
    int objLeft(int h) const { return object(h).left; }
    int objTop(int h) const { return object(h).top; }
    void setObjLeft(int h, int left);
    void setObjTop(int h, int top);
    void setObjWidth(int h, int width);
    void setObjHeight(int h, int height);
    const std::string& objText(int h) const { return object(h).text; }
    void setObjText(int h, std::string_view text);
    /// Copies `font` (escapement reset to 0) and takes `colour` as the pen colour.
    void setObjFont(int h, const LogicalFont& font, Color colour);
    std::string objFontFace(int h) const { return object(h).font.face(); }
    int objFontHeight(int h) const { return object(h).font.height; }
    /// escapement = trunc(degrees * 10)
    void setObjFontAngle(int h, double degrees);
    double objFontAngle(int h) const { return object(h).font.escapement / 10.0; }
    Color objPenColour(int h) const { return object(h).penColour; }
    void setObjPenColour(int h, Color c);
    void setObjPenStyle(int h, uint8_t style);
    void setObjBrushStyle(int h, uint8_t style);
    void setObjTextAlignment(int h, uint8_t alignment);
    void setObjEditable(int h, bool editable);
    /// The object's shadow, changed in place.
    SoftShadow& objSoftShadow(int h) { return object(h).softShadow; }

    // ---- selection and in-place editing ------------------------------------------------
    int selectedObjectsCount() const { return int(m_selection.size()); }
    int selectedObject(int i) const { return m_selection[size_t(i)]; }
    void addSelectedObject(int h);
    void clearSelection();
    std::function<void()> onSelect;   // raised when the selection changes
    std::function<void()> onChange;   // raised when a real object changes (redraw)
    /// Starts typing into text object `h` (-1 stops without committing).
    void beginEditing(int h);
    int editingObject() const { return m_editing; }
    /// The words typed so far; with auto-size the box widens to `typedWidth`.
    void setEditingText(std::string_view text, int typedWidth = 0);
    /// Commits the typed words into the edited object.
    void endEditing();

    double measureScale = 1.0;   // used only by measuring objects

    // ---- whole-store operations ---------------------------------------------------------
    /// Appends a copy of every object, in drawing order, to `dest`.
    void appendObjectsTo(TextLayer& dest) const;
    /// Draws every object, in drawing order, into the current layer's bitmap.
    void drawObjectsIntoPicture(bool antialias);
    /// Writes the template file (layers then objects); false when it cannot be
    /// written (an earlier file stays intact). `compression`: kLayersDeflate,
    /// kLayersRaw or a file type id.
    bool saveLayersAndObjects(const std::string& fileName, int compression = kLayersDeflate);
    /// Replaces all layers and objects from a template file; false when the file
    /// cannot be opened or is not valid.
    bool loadLayersAndObjects(const std::string& fileName);
    /// The same on streams (the input must be able to seek).
    bool saveLayersAndObjects(OutStream& out, int compression = kLayersDeflate);
    bool loadLayersAndObjects(InStream& in);

    /// Per-layer view settings kept from a loaded file (index = layer).
    std::vector<LayerViewSettings> layerSettings;

private:
    void changed(int h);

    std::vector<VectorObject> m_objects;
    std::vector<int> m_drawOrder;
    std::vector<int> m_selection;
    VectorObject m_template;
    int m_editing = -1;
    std::string m_editText;

    friend class VectorFileAccess;
};

}  // namespace brimvale
