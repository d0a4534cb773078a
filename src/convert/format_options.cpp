/*
 * Holds the output format list, each format's encoder option list and the colour-mode list as
 * constant tables, and turns a list index into what the writer needs. Callers pass the index
 * chosen in the interface. The lookups check that index against the table, so an index outside it,
 * including -1, gives nullptr, 0, -1 or nullopt rather than an entry. EncoderIndices keeps one
 * remembered option index per format that has a list, and encoderOptions decides which list that
 * value is checked against. The conversion functions then map a checked index to a compression
 * code or a quality.
 */
#include "convert/format_options.h"

#include <array>
#include <charconv>

namespace brimvale {

namespace {

// Writer file type ids.
constexpr int kTypeTiff = 1, kTypeGif = 2, kTypeJpeg = 3, kTypePcx = 4, kTypeBmp = 5, kTypeIco = 6,
              kTypePng = 8, kTypeTga = 11, kTypeJp2 = 13, kTypeJ2k = 14, kTypeWbmp = 16,
              kTypePdf = 18, kTypeDcx = 19, kTypePsd = 24, kTypeWebp = 30, kTypeAvif = 31, kTypeHeif = 32,
              kTypeJxl = 33;

// Used for every item whose text is the same in both languages; the first field is the English
// text, as in UiText.
constexpr UiText same(std::string_view t)
{
    return {t, t};
}

// The order must match the kFormat constants in the header, because a format index is used
// directly as a position here: for example kFormatWbmp is 2 and kFormatJxl is 18.
constexpr std::array<OutputFormatItem, kFormatCount> kFormats{{
    {{"As Original", "原始格式"}, "", 0},
    {same("BMP (*.bmp)"), ".bmp", kTypeBmp},
    // The user asked for a wireless bitmap, whatever the item's pattern says.
    {same("WBMP (*.bmp)"), ".wbmp", kTypeWbmp},
    {same("JPEG (*.jpg)"), ".jpg", kTypeJpeg},
    {same("PNG (*.png)"), ".png", kTypePng},
    {same("TIF (*.tif)"), ".tif", kTypeTiff},
    {same("GIF (*.gif)"), ".gif", kTypeGif},
    {same("PCX (*.pcx)"), ".pcx", kTypePcx},
    {same("TGA (*.tga)"), ".tga", kTypeTga},
    {same("ICO (*.ico)"), ".ico", kTypeIco},
    {same("PSD (*.psd)"), ".psd", kTypePsd},
    {same("JP2 (*.jp2)"), ".jp2", kTypeJp2},
    {same("J2K (*.j2k)"), ".j2k", kTypeJ2k},
    {same("DCX (*.dcx)"), ".dcx", kTypeDcx},
    {same("PDF (*.pdf)"), ".pdf", kTypePdf},
    {same("WebP (*.webp)"), ".webp", kTypeWebp},
    {same("AVIF (*.avif)"), ".avif", kTypeAvif},
    {same("HEIC (*.heic)"), ".heic", kTypeHeif},
    {same("JPEG XL (*.jxl)"), ".jxl", kTypeJxl},
}};

// Worst to best, so EncoderIndices' JPEG default of 16 picks "90".
constexpr std::array<std::string_view, 19> kJpegItems{
    "10", "15", "20", "25", "30", "35", "40", "45", "50", "55",
    "60", "65", "70", "75", "80", "85", "90", "95", "100"};
constexpr std::array<std::string_view, 10> kPngItems{"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};
constexpr std::array<std::string_view, 7> kTiffItems{
    "TIFF_UNCOMPRESSED", "TIFF_CCITT1D", "TIFF_G3FAX1D", "TIFF_G3FAX2D",
    "TIFF_G4FAX", "TIFF_LZW", "TIFF_PACKBITS"};
// Parallel to kTiffItems: the same index gives the name and the writer's code, so the two arrays
// must stay the same length and order.
constexpr std::array<int, 7> kTiffCodes{0, 1, 2, 3, 4, 5, 8};

// Best first; "Lossless" heads the lists of the formats that have it.
constexpr std::array<std::string_view, 19> kQualityItems{
    "100", "95", "90", "85", "80", "75", "70", "65", "60", "55",
    "50", "45", "40", "35", "30", "25", "20", "15", "10"};
constexpr std::array<std::string_view, 20> kLosslessQualityItems{
    "Lossless", "100", "95", "90", "85", "80", "75", "70", "65", "60",
    "55", "50", "45", "40", "35", "30", "25", "20", "15", "10"};

// The last field is the default index, and each one agrees with EncoderIndices' initial values.
// WebP and JPEG XL use 3, which is "90" after "Lossless", "100" and "95". AVIF uses 8 ("60") and
// HEIC 4 ("80"), both in kQualityItems.
const EncoderOptionList kJpegList{{"Quality:", "品质:"}, kJpegItems, 16};
const EncoderOptionList kWebpList{{"Quality:", "品质:"}, kLosslessQualityItems, 3};
const EncoderOptionList kAvifList{{"Quality:", "品质:"}, kQualityItems, 8};
const EncoderOptionList kHeicList{{"Quality:", "品质:"}, kQualityItems, 4};
const EncoderOptionList kJxlList{{"Quality:", "品质:"}, kLosslessQualityItems, 3};
const EncoderOptionList kPngList{{"Compression:", "压缩:"}, kPngItems, 5};
const EncoderOptionList kTiffList{{"Compression:", "压缩:"}, kTiffItems, 5};

// bitsPerSample times samplesPerPixel gives the last column for the multi-sample modes: 8×3=24 for
// true colour and 8×4=32 for 32 bit. Index 2 is the 256-grey mode that jpegColorSpaceFor tests
// for, and index 5 is kColourTrue.
constexpr std::array<ColourModeItem, kColourModeCount> kColourModes{{
    {{"Black & White", "黑白"}, ColourProcessing::blackWhiteOrdered, 1, 1, 1},
    {{"16 Shades of Gray", "16灰度渐变"}, ColourProcessing::grey16, 4, 1, 4},
    {{"256 Shades of Gray", "256灰度渐变"}, ColourProcessing::grey256, 8, 1, 8},
    {{"16 Colors", "16色"}, ColourProcessing::colours16, 4, 1, 4},
    {{"256 Colors", "256色"}, ColourProcessing::colours256, 8, 1, 8},
    {{"True Color", "真彩"}, ColourProcessing::trueColour, 8, 3, 24},
    {{"32 Bit", "32位真彩"}, ColourProcessing::bits32, 8, 4, 32},
}};

// The negative test comes first, so -1 is rejected before the cast to size_t could wrap it into a
// huge index.
bool inItems(int selection, const EncoderOptionList& list)
{
    return selection >= 0 && size_t(selection) < list.items.size();
}

}  // namespace

std::span<const OutputFormatItem> outputFormats()
{
    return kFormats;
}

const OutputFormatItem* outputFormat(int index)
{
    // kFormats has exactly kFormatCount entries, so this bound matches the array.
    return index >= 0 && index < kFormatCount ? &kFormats[size_t(index)] : nullptr;
}

std::string_view formatExtension(int index)
{
    const OutputFormatItem* f = outputFormat(index);
    return f ? f->extension : std::string_view();
}

int formatFileType(int index)
{
    const OutputFormatItem* f = outputFormat(index);
    return f ? f->fileType : 0;
}

const EncoderOptionList* encoderOptions(int formatIndex)
{
    // Every format that does not appear here (BMP, GIF, ICO, As Original and so on) has no list,
    // and neither does any index outside the format table.
    switch (formatIndex) {
    case kFormatJpeg: return &kJpegList;
    case kFormatPng: return &kPngList;
    case kFormatTif: return &kTiffList;
    case kFormatWebp: return &kWebpList;
    case kFormatAvif: return &kAvifList;
    case kFormatHeic: return &kHeicList;
    case kFormatJxl: return &kJxlList;
    default: return nullptr;
    }
}

int EncoderIndices::remembered(int formatIndex) const
{
    // A format without a list gives -1, which inItems always rejects.
    switch (formatIndex) {
    case kFormatJpeg: return jpeg;
    case kFormatPng: return png;
    case kFormatTif: return tiff;
    case kFormatWebp: return webp;
    case kFormatAvif: return avif;
    case kFormatHeic: return heic;
    case kFormatJxl: return jxl;
    default: return -1;
    }
}

int EncoderIndices::selection(int formatIndex) const
{
    const EncoderOptionList* list = encoderOptions(formatIndex);
    const int r = remembered(formatIndex);
    // A stored value that lies outside the items is kept as it is, but shows as no selection.
    return list && inItems(r, *list) ? r : -1;
}

void EncoderIndices::remember(int formatIndex, int selectionIndex)
{
    // Formats without a list fall through and nothing is stored, so remembered keeps returning -1
    // for them.
    switch (formatIndex) {
    case kFormatJpeg: jpeg = selectionIndex; break;
    case kFormatPng: png = selectionIndex; break;
    case kFormatTif: tiff = selectionIndex; break;
    case kFormatWebp: webp = selectionIndex; break;
    case kFormatAvif: avif = selectionIndex; break;
    case kFormatHeic: heic = selectionIndex; break;
    case kFormatJxl: jxl = selectionIndex; break;
    default: break;
    }
}

std::optional<int> tiffCompressionCode(int selection)
{
    if (!inItems(selection, kTiffList))
        return std::nullopt;
    // Only the last item differs from its index: 6 gives 8.
    return kTiffCodes[size_t(selection)];
}

int pngCompressionLevel(int selection)
{
    // Each item's text is its own index ("0" to "9"), so the index is the level itself.
    return inItems(selection, kPngList) ? selection : -1;
}

std::optional<int> jpegQualityFor(int selection)
{
    if (!inItems(selection, kJpegList))
        return std::nullopt;
    const std::string_view text = kJpegItems[size_t(selection)];
    int quality = 0;
    // Every JPEG item is a plain number from 10 to 100, so this parse always fills quality.
    std::from_chars(text.data(), text.data() + text.size(), quality);
    return quality;
}

std::optional<QualityChoice> qualityChoiceFor(int formatIndex, int selection)
{
    if (formatIndex != kFormatWebp && formatIndex != kFormatAvif && formatIndex != kFormatHeic &&
        formatIndex != kFormatJxl)
        return std::nullopt;
    const EncoderOptionList* list = encoderOptions(formatIndex);
    // Dereferencing is fine here: each of the four formats let through above has a list in
    // encoderOptions.
    if (!inItems(selection, *list))
        return std::nullopt;
    const std::string_view text = list->items[size_t(selection)];
    QualityChoice choice;
    // "Lossless" appears only in the WebP and JPEG XL lists; quality stays 0 in that case.
    if (text == "Lossless") {
        choice.lossless = true;
        return choice;
    }
    std::from_chars(text.data(), text.data() + text.size(), choice.quality);
    return choice;
}

std::span<const ColourModeItem> colourModes()
{
    return kColourModes;
}

const ColourModeItem* colourMode(int index)
{
    return index >= 0 && index < kColourModeCount ? &kColourModes[size_t(index)] : nullptr;
}

int jpegColorSpaceFor(int colourMode)
{
    // 2 is the position of "256 Shades of Gray" in kColourModes.
    return colourMode == 2 ? 1 : 2;
}

}  // namespace brimvale
