#pragma once
// Text measurement and rasterising through Qt's font engine. The only place
// outside the windows that uses Qt Gui; callers see plain buffers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale::platform {

/// What a logical font asks for.
struct FontSpec {
    std::string face;        // UTF-8 family name; fontconfig substitutes a missing one
    int height = 0;          // negative: character height in pixels; positive: cell height (ascent + descent)
    int weight = 400;        // 100..900, 700 bold; 0 = normal
    bool italic = false;
    bool underline = false;
    bool strikeOut = false;
    int escapement = 0;      // rotation in tenths of a degree, counter-clockwise
    bool antialias = true;   // smooth edges; off gives coverage 0 or 255 only
};

struct TextExtent {
    int width = 0;    // advance of the whole text
    int height = 0;   // ascent + descent
};

/// Makes text drawing possible: when the process has no Qt application object,
/// creates a QGuiApplication on the "offscreen" platform (kept until exit).
/// False when some other, non-Gui application object exists. Call it early on
/// the main thread when the program will draw text from worker threads.
bool ensureTextRendering();

/// Width and height of `text` (UTF-8) unrotated, as text extent measurement gives them.
TextExtent measureText(const FontSpec& font, std::string_view text);

/// An 8-bit coverage raster: 255 where the text paints fully, 0 where not.
struct Coverage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> samples;   // width * height, row 0 at the top
    uint8_t at(int x, int y) const { return samples[size_t(y) * size_t(width) + size_t(x)]; }
};

/// Draws `text` with its unrotated top-left corner at (x, y) of a width x
/// height raster, turned about that corner by the escapement; underline and
/// strike-out are drawn as bars of the font's line width. Nothing outside the
/// raster is drawn. An empty raster for a size below 1.
Coverage renderTextCoverage(const FontSpec& font, std::string_view text, int x, int y, int width, int height);

}  // namespace brimvale::platform
