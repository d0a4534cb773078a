#pragma once
// The output format list, the encoder option list of each format and the
// colour-mode list, as data, with what each choice means for the writer's
// parameters. Format, colour and option choices are list indices; -1 means
// nothing is selected.
#include <optional>
#include <span>
#include <string_view>

namespace brimvale {

/// One text in both interface languages (0 Chinese, 1 English).
struct UiText {
    std::string_view english;
    std::string_view chinese;
    std::string_view in(int language) const { return language == 0 ? chinese : english; }
};

// Positions in the output format list.
constexpr int kFormatAsOriginal = 0;
constexpr int kFormatBmp = 1;
constexpr int kFormatWbmp = 2;
constexpr int kFormatJpeg = 3;
constexpr int kFormatPng = 4;
constexpr int kFormatTif = 5;
constexpr int kFormatGif = 6;
constexpr int kFormatPcx = 7;
constexpr int kFormatTga = 8;
constexpr int kFormatIco = 9;
constexpr int kFormatPsd = 10;
constexpr int kFormatJp2 = 11;
constexpr int kFormatJ2k = 12;
constexpr int kFormatDcx = 13;
constexpr int kFormatPdf = 14;
constexpr int kFormatWebp = 15;
constexpr int kFormatAvif = 16;
constexpr int kFormatHeic = 17;
constexpr int kFormatJxl = 18;
constexpr int kFormatCount = 19;

struct OutputFormatItem {
    UiText text;                  // only "As Original" differs between the languages
    std::string_view extension;   // with its dot; empty for as-original (the source's own)
    int fileType;                 // writer's file type id; 0 for as-original (per source)
};

/// The items in list order.
std::span<const OutputFormatItem> outputFormats();
/// The item at `index`; nullptr outside the list.
const OutputFormatItem* outputFormat(int index);
/// Extension written for a format index: ".wbmp" for "WBMP (*.bmp)", whose
/// item text would name ".bmp" although the choice is a wireless bitmap; empty
/// for as-original and outside the list.
std::string_view formatExtension(int index);
/// File type id written for a format index; 0 for as-original and outside the list.
int formatFileType(int index);

// ---- encoder option list (JPEG, WebP, AVIF, HEIC and JPEG XL quality, PNG and TIFF compression) ----

struct EncoderOptionList {
    UiText label;
    std::span<const std::string_view> items;
    int fileDefault;   // remembered index when nothing is stored
};

/// The list shown for a format; nullptr for formats that show none (all but
/// JPEG, PNG, TIF, WebP, AVIF, HEIC and JPEG XL).
const EncoderOptionList* encoderOptions(int formatIndex);
inline bool showsEncoderOptions(int formatIndex) { return encoderOptions(formatIndex) != nullptr; }
/// "Transparent" is offered for icons only.
inline bool showsIconTransparency(int formatIndex) { return formatIndex == kFormatIco; }
/// The tolerance box shows while "Transparent" is shown and checked; a checked
/// but hidden box keeps its state and does not count.
inline bool showsTransparencyTolerance(int formatIndex, bool transparentChecked)
{
    return showsIconTransparency(formatIndex) && transparentChecked;
}

/// The last selection made in the option list, one per format that has a list.
/// Kept as chosen, even outside the items: such a value shows no selection.
struct EncoderIndices {
    int jpeg = 16;   // "90"
    int png = 5;     // "5"
    int tiff = 5;    // "TIFF_LZW"
    int webp = 3;    // "90"
    int avif = 8;    // "60"
    int heic = 4;    // "80"
    int jxl = 3;     // "90" (distance 1, visually lossless)

    /// The remembered value for the format; -1 for formats without a list.
    int remembered(int formatIndex) const;
    /// The list's selection when the format is chosen: -1 when the format has
    /// no list or the remembered value lies outside its items.
    int selection(int formatIndex) const;
    /// Records a selection made while `formatIndex` is chosen (-1: none); other formats store nothing.
    void remember(int formatIndex, int selectionIndex);

    bool operator==(const EncoderIndices&) const = default;
};

/// tiffCompression for a list index: 0..5 as they are, 6 gives 8 (PackBits);
/// nullopt when nothing is selected (the field keeps its value).
std::optional<int> tiffCompressionCode(int selection);
/// pngCompression: the index 0..9, -1 (library default) when nothing is selected.
int pngCompressionLevel(int selection);
/// jpegQuality: the item's number, 10..100; nullopt when nothing is selected,
/// in which case the previous quality stays.
std::optional<int> jpegQualityFor(int selection);

/// A quality list's choice: lossless (WebP and JPEG XL only) or a quality 1..100.
struct QualityChoice {
    bool lossless = false;
    int quality = 0;
};
/// The choice at `selection` in the list of WebP, AVIF, HEIC or JPEG XL;
/// nullopt for other formats and when nothing is selected (the fields keep
/// their values).
std::optional<QualityChoice> qualityChoiceFor(int formatIndex, int selection);

// ---- colour modes ----

enum class ColourProcessing {
    blackWhiteOrdered,   // ordered dither to 1 bit
    grey16,              // grey, then 16 levels
    grey256,             // grey, then 256 levels
    colours16,
    colours256,
    trueColour,
    bits32,              // BMP only: a fresh opaque alpha channel; others untouched
};

struct ColourModeItem {
    UiText text;
    ColourProcessing processing;
    int bitsPerSample;     // bitsPerSample
    int samplesPerPixel;   // samplesPerPixel
    int icoBitCount;       // icoBitCounts entry 0, icon targets only
};

constexpr int kColourTrue = 5;
constexpr int kColourModeCount = 7;

std::span<const ColourModeItem> colourModes();
/// The mode at `index`; nullptr outside the list (no processing, fields untouched).
const ColourModeItem* colourMode(int index);
/// jpegColorSpace for a JPEG target: 1 (grey) for 256 grey levels, 2 (YCbCr) otherwise.
int jpegColorSpaceFor(int colourMode);

}  // namespace brimvale
