// The object store of a vector view and the operations on single objects.
#include "watermark/text_layer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace brimvale {

namespace {

constexpr uint8_t kObjectRuler = 11;   // kinds that carry a text and a font besides 6
constexpr uint8_t kObjectCustom = 12;

// Length of the longest prefix of `s` of at most `limit` bytes that ends on a
// UTF-8 character boundary.
size_t utf8Prefix(std::string_view s, size_t limit)
{
    // When the whole string fits within `limit` bytes, it is kept as it is and no boundary search
    // is needed.
    if (s.size() <= limit)
        return s.size();
    // Here s.size() > limit, so s[limit] exists. It is the first byte left out. Stepping back
    // while that byte is a UTF-8 continuation byte (10xxxxxx) cuts just before a character start.
    // For example, if a two-byte character begins at byte 30 and the limit is 31, then s[31] is a
    // continuation byte and the result is 30.
    size_t n = limit;
    while (n > 0 && (uint8_t(s[n]) & 0xC0) == 0x80)
        --n;
    return n;
}

}  // namespace

std::string LogicalFont::face() const
{
    // strnlen stops at 32 bytes, so a face buffer that holds no NUL is still read without running
    // past it.
    return std::string(faceName, strnlen(faceName, sizeof faceName));
}

void LogicalFont::setFace(std::string_view face)
{
    // The whole buffer is zeroed first so the bytes after the face stay NUL. The defaulted
    // operator== compares all 32 bytes, so leftover bytes would make otherwise equal fonts differ.
    std::memset(faceName, 0, sizeof faceName);
    // Everything from an embedded NUL on is dropped, because face() would stop reading there
    // anyway.
    face = face.substr(0, face.find('\0'));
    // At most 31 bytes are copied, so the last byte always stays NUL.
    std::memcpy(faceName, face.data(), utf8Prefix(face, sizeof faceName - 1));
}

LogicalFont makeLogicalFont(std::string_view face, int points, bool bold, bool italic, bool underline,
                            bool strikeOut)
{
    LogicalFont f;
    f.setFace(face);
    // Points to pixels at 96 per inch, halves away from zero as the platform's MulDiv does.
    const long long scaled = (long long)points * 96;
    // Rounding is done by hand with a +36/72 step. For example, 8 points gives 768, then (768 +
    // 36) / 72 = 11, so the height is -11, which means a character height of 11 pixels.
    f.height = -int32_t((std::llabs(scaled) + 36) / 72 * (scaled < 0 ? -1 : 1));
    f.weight = bold ? 700 : 400;
    f.italic = italic;
    f.underline = underline;
    f.strikeOut = strikeOut;
    return f;
}

VectorObject::VectorObject()
{
    font = makeLogicalFont("Arial", 8);
}

void VectorObject::moveBy(int dx, int dy)
{
    left += dx;
    right += dx;
    top += dy;
    bottom += dy;
}

// ---- store ------------------------------------------------------------------------------

TextLayer::TextLayer() = default;

VectorObject& TextLayer::object(int handle)
{
    // A negative handle selects the template. A non-negative handle is not range-checked, so
    // callers must pass one below objectCount().
    return handle < 0 ? m_template : m_objects[size_t(handle)];
}

const VectorObject& TextLayer::object(int handle) const
{
    return handle < 0 ? m_template : m_objects[size_t(handle)];
}

std::vector<VectorObject> TextLayer::objectsInDrawingOrder() const
{
    std::vector<VectorObject> list;
    list.reserve(m_drawOrder.size());
    for (int h : m_drawOrder)
        list.push_back(m_objects[size_t(h)]);
    return list;
}

int TextLayer::addObject()
{
    return addObject(m_template);
}

int TextLayer::addObject(const VectorObject& o)
{
    m_objects.push_back(o);
    // The new object is the last element, so its handle is its index. Adding it to the end of the
    // draw order draws it above every earlier object.
    const int h = objectCount() - 1;
    m_drawOrder.push_back(h);
    changed(h);
    return h;
}

void TextLayer::removeObject(int handle)
{
    if (handle < 0 || handle >= objectCount())
        return;
    // Editing is committed first because m_editing is an index into m_objects, and it would refer
    // to the wrong object after the erase.
    endEditing();
    // This removes the handle and shifts higher handles down to match the erase. For example,
    // removing handle 1 turns the draw order [2, 0, 1, 3] into [1, 0, 2].
    const auto renumber = [handle](std::vector<int>& list) {
        std::erase(list, handle);
        for (int& h : list)
            if (h > handle)
                --h;
    };
    // onSelect is raised only when the removed object was actually selected. Renumbering the other
    // selected handles alone does not raise it.
    const size_t selected = m_selection.size();
    renumber(m_selection);
    renumber(m_drawOrder);
    m_objects.erase(m_objects.begin() + handle);
    if (m_selection.size() != selected && onSelect)
        onSelect();
    if (onChange)
        onChange();
}

void TextLayer::removeAllObjects()
{
    endEditing();
    const bool hadSelection = !m_selection.empty();
    m_objects.clear();
    m_drawOrder.clear();
    m_selection.clear();
    if (hadSelection && onSelect)
        onSelect();
    if (onChange)
        onChange();
}

void TextLayer::changed(int h)
{
    // Changes to the template (h = -1) change nothing that is drawn, so they raise no onChange.
    if (h >= 0 && onChange)
        onChange();
}

// ---- properties ---------------------------------------------------------------------------

void TextLayer::setObjKind(int h, uint8_t kind)
{
    VectorObject& o = object(h);
    o.kind = kind;
    // The font is set up only when one is missing, so an object that already has a font keeps its
    // font and its text.
    if ((kind == kObjectText || kind == kObjectRuler || kind == kObjectCustom) && !o.hasFont) {
        o.hasFont = true;
        o.font = m_template.font;
        o.text.clear();
    }
    changed(h);
}

void TextLayer::setObjLeft(int h, int left)
{
    VectorObject& o = object(h);
    o.moveBy(left - o.left, 0);
    changed(h);
}

void TextLayer::setObjTop(int h, int top)
{
    VectorObject& o = object(h);
    o.moveBy(0, top - o.top);
    changed(h);
}

void TextLayer::setObjWidth(int h, int width)
{
    VectorObject& o = object(h);
    // The corners are inclusive. For example, left 10 with width 64 gives right 73.
    o.right = o.left + width - 1;
    changed(h);
}

void TextLayer::setObjHeight(int h, int height)
{
    VectorObject& o = object(h);
    o.bottom = o.top + height - 1;
    changed(h);
}

void TextLayer::setObjText(int h, std::string_view text)
{
    object(h).text = std::string(text);
    changed(h);
}

void TextLayer::setObjFont(int h, const LogicalFont& font, Color colour)
{
    VectorObject& o = object(h);
    o.hasFont = true;
    o.font = font;
    o.font.escapement = 0;
    o.penColour = colour;
    changed(h);
}

void TextLayer::setObjFontAngle(int h, double degrees)
{
    const double tenths = std::trunc(degrees * 10);
    // For example, 45.67 degrees gives 456. The clamp keeps huge angles inside int32 range before
    // the conversion.
    object(h).font.escapement = int32_t(std::clamp(tenths, -3600.0 * 1000, 3600.0 * 1000));
    changed(h);
}

void TextLayer::setObjPenColour(int h, Color c)
{
    object(h).penColour = c;
    changed(h);
}

void TextLayer::setObjPenStyle(int h, uint8_t style)
{
    object(h).penStyle = style;
    changed(h);
}

void TextLayer::setObjBrushStyle(int h, uint8_t style)
{
    object(h).brushStyle = style;
    changed(h);
}

void TextLayer::setObjTextAlignment(int h, uint8_t alignment)
{
    object(h).textAlignment = alignment;
    changed(h);
}

void TextLayer::setObjEditable(int h, bool editable)
{
    object(h).editable = editable;
    changed(h);
}

// ---- selection and editing ------------------------------------------------------------------

void TextLayer::addSelectedObject(int h)
{
    // Out-of-range handles, the template, and handles already selected are ignored, so onSelect
    // fires only when the selection really grows.
    if (h < 0 || h >= objectCount() || std::find(m_selection.begin(), m_selection.end(), h) != m_selection.end())
        return;
    m_selection.push_back(h);
    if (onSelect)
        onSelect();
}

void TextLayer::clearSelection()
{
    if (m_selection.empty())
        return;
    m_selection.clear();
    if (onSelect)
        onSelect();
}

void TextLayer::beginEditing(int h)
{
    // Any edit that is pending when this is called is dropped without being committed, whatever
    // `h` is.
    if (h < 0 || h >= objectCount() || m_objects[size_t(h)].kind != kObjectText || !m_objects[size_t(h)].editable) {
        m_editing = -1;
        return;
    }
    m_editing = h;
    // The typed words are kept apart from the object and reach it only through endEditing.
    m_editText = m_objects[size_t(h)].text;
}

void TextLayer::setEditingText(std::string_view text, int typedWidth)
{
    if (m_editing < 0)
        return;
    m_editText = std::string(text);
    VectorObject& o = m_objects[size_t(m_editing)];
    // The box only ever grows here, and onChange is not raised.
    if (o.autoSize && typedWidth > o.width())
        o.right = o.left + typedWidth - 1;
}

void TextLayer::endEditing()
{
    if (m_editing < 0)
        return;
    const int h = m_editing;
    // Editing is marked as ended before onChange runs, so a handler already sees no object being
    // edited.
    m_editing = -1;
    m_objects[size_t(h)].text = std::move(m_editText);
    m_editText.clear();
    changed(h);
}

// ---- whole store ------------------------------------------------------------------------------

void TextLayer::appendObjectsTo(TextLayer& dest) const
{
    // Each copy gets a new handle in `dest` and is drawn after `dest`'s existing objects, in this
    // layer's drawing order.
    for (int h : m_drawOrder)
        dest.addObject(m_objects[size_t(h)]);
}

void TextLayer::drawObjectsIntoPicture(bool antialias)
{
    // The namespace qualifier is needed; without it the name would resolve to this member function
    // instead of the free function.
    brimvale::drawObjectsIntoPicture(objectsInDrawingOrder(), bitmap(), antialias);
}

}  // namespace brimvale
