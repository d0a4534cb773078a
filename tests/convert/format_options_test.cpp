/*
 * Checks the fixed tables behind the conversion options: the 19 output formats with their menu
 * texts, extensions and file-type numbers, and which option controls each format shows. It also
 * checks the encoder option lists for JPEG, PNG, TIFF and the newer quality formats, with the
 * values their indices map to. EncoderIndices keeps one remembered selection per format that has a
 * list, starting from each list's fileDefault. The seven colour modes and their writer fields are
 * checked last. Every lookup taking an index returns nullptr, an empty value, -1 or nullopt for
 * indices outside its table.
 */
#include "convert/format_options.h"

#include <gtest/gtest.h>

#include "convert/output_naming.h"

namespace brimvale {
namespace {

TEST(outputFormats, ItemsExtensionsAndFileTypes)
{
    struct Case {
        const char* text;
        const char* extension;
        int fileType;
    };
    // One row per output format, in index order. The index decides which format a setting means,
    // so index 3 is JPEG, 4 PNG, 5 TIF and 9 ICO.
    const Case cases[] = {
        {"As Original", "", 0},         {"BMP (*.bmp)", ".bmp", 5},   {"WBMP (*.bmp)", ".wbmp", 16},
        {"JPEG (*.jpg)", ".jpg", 3},    {"PNG (*.png)", ".png", 8},   {"TIF (*.tif)", ".tif", 1},
        {"GIF (*.gif)", ".gif", 2},     {"PCX (*.pcx)", ".pcx", 4},   {"TGA (*.tga)", ".tga", 11},
        {"ICO (*.ico)", ".ico", 6},     {"PSD (*.psd)", ".psd", 24},  {"JP2 (*.jp2)", ".jp2", 13},
        {"J2K (*.j2k)", ".j2k", 14},    {"DCX (*.dcx)", ".dcx", 19},  {"PDF (*.pdf)", ".pdf", 18},
        {"WebP (*.webp)", ".webp", 30}, {"AVIF (*.avif)", ".avif", 31}, {"HEIC (*.heic)", ".heic", 32},
        {"JPEG XL (*.jxl)", ".jxl", 33},
    };
    // The table must match the case list in length. The loop below runs to kFormatCount and
    // indexes cases with it, so the two counts must agree.
    ASSERT_EQ(outputFormats().size(), std::size(cases));
    for (int i = 0; i < kFormatCount; ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.text);
        const OutputFormatItem* f = outputFormat(i);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->text.english, c.text);
        EXPECT_EQ(formatExtension(i), c.extension);
        EXPECT_EQ(formatFileType(i), c.fileType);
        // Only "As Original" is translated; the others name their pattern.
        if (i == kFormatAsOriginal) {
            // text.in(0) is the Chinese text. Only "As Original" has its own translation.
            EXPECT_EQ(f->text.in(0), "原始格式");
        } else {
            // Every other format shows its English pattern text in Chinese as well.
            EXPECT_EQ(f->text.in(0), c.text);
            // WBMP is skipped because its item text names "*.bmp" while its extension is ".wbmp",
            // so parsing the text would give the wrong extension.
            if (i != kFormatWbmp) {
                EXPECT_EQ(formatItemExtension(c.text), c.extension);
            }
        }
    }
    // Indices just outside the table on either side give no item, an empty extension or file type
    // 0.
    EXPECT_EQ(outputFormat(-1), nullptr);
    EXPECT_EQ(outputFormat(kFormatCount), nullptr);
    EXPECT_EQ(formatExtension(-1), "");
    EXPECT_EQ(formatFileType(kFormatCount), 0);
}

TEST(outputFormats, ControlsShownPerFormat)
{
    // The loop includes -1 and kFormatCount so that out-of-range indices are shown to show no
    // control.
    for (int i = -1; i <= kFormatCount; ++i) {
        SCOPED_TRACE(i);
        // Encoder options appear for JPEG, PNG and TIF (3, 4 and 5) and for the range from WebP to
        // JPEG XL.
        EXPECT_EQ(showsEncoderOptions(i), i == 3 || i == 4 || i == 5 || (i >= kFormatWebp && i <= kFormatJxl));
        // Only ICO (index 9) shows icon transparency. Its tolerance control shows only when the
        // second argument is true.
        EXPECT_EQ(showsIconTransparency(i), i == 9);
        EXPECT_EQ(showsTransparencyTolerance(i, true), i == 9);
        EXPECT_FALSE(showsTransparencyTolerance(i, false));
    }
}

TEST(encoderOptions, ListsAndTheirParameters)
{
    const EncoderOptionList* jpeg = encoderOptions(kFormatJpeg);
    ASSERT_NE(jpeg, nullptr);
    EXPECT_EQ(jpeg->label.english, "Quality:");
    EXPECT_EQ(jpeg->label.chinese, "品质:");
    // JPEG quality runs from 10 to 100 in steps of 5, which is 19 items. Index i means quality 10
    // + 5i, so the default index 16 means 90.
    ASSERT_EQ(jpeg->items.size(), 19u);
    EXPECT_EQ(jpeg->items.front(), "10");
    EXPECT_EQ(jpeg->items[16], "90");
    EXPECT_EQ(jpeg->items.back(), "100");
    for (int i = 0; i < 19; ++i)
        EXPECT_EQ(jpegQualityFor(i), 10 + 5 * i) << i;
    // A JPEG index outside 0..18 gives nullopt rather than a quality.
    EXPECT_EQ(jpegQualityFor(-1), std::nullopt);
    EXPECT_EQ(jpegQualityFor(19), std::nullopt);

    const EncoderOptionList* png = encoderOptions(kFormatPng);
    ASSERT_NE(png, nullptr);
    EXPECT_EQ(png->label.english, "Compression:");
    EXPECT_EQ(png->label.chinese, "压缩:");
    // PNG offers compression levels 0 to 9, with the index equal to the level. Out-of-range
    // indices give -1, not nullopt.
    ASSERT_EQ(png->items.size(), 10u);
    EXPECT_EQ(png->items[9], "9");
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(pngCompressionLevel(i), i);
    EXPECT_EQ(pngCompressionLevel(-1), -1);
    EXPECT_EQ(pngCompressionLevel(10), -1);

    const EncoderOptionList* tiff = encoderOptions(kFormatTif);
    ASSERT_NE(tiff, nullptr);
    EXPECT_EQ(tiff->label.english, "Compression:");
    const char* names[] = {"TIFF_UNCOMPRESSED", "TIFF_CCITT1D", "TIFF_G3FAX1D", "TIFF_G3FAX2D",
                           "TIFF_G4FAX", "TIFF_LZW", "TIFF_PACKBITS"};
    // The TIFF codes skip 6 and 7, so the last item, index 6, maps to code 8.
    const int codes[] = {0, 1, 2, 3, 4, 5, 8};
    ASSERT_EQ(tiff->items.size(), 7u);
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(tiff->items[size_t(i)], names[i]);
        EXPECT_EQ(tiffCompressionCode(i), codes[i]) << names[i];
    }
    EXPECT_EQ(tiffCompressionCode(-1), std::nullopt);
    EXPECT_EQ(tiffCompressionCode(7), std::nullopt);

    // The default indices are JPEG 16 (quality 90), PNG 5 (level 5) and TIFF 5 (the LZW item).
    EXPECT_EQ(jpeg->fileDefault, 16);
    EXPECT_EQ(png->fileDefault, 5);
    EXPECT_EQ(tiff->fileDefault, 5);
}

TEST(encoderOptions, QualityListsOfTheNewerFormats)
{
    struct Case {
        int format;
        // The lossless flag also fixes the list length at 20 items instead of 19, because
        // "Lossless" shifts the qualities down by one.
        bool lossless;             // "Lossless" heads the list
        int remembered;            // the default selection
        int defaultQuality;
    } const cases[] = {
        {kFormatWebp, true, 3, 90}, {kFormatAvif, false, 8, 60}, {kFormatHeic, false, 4, 80}, {kFormatJxl, true, 3, 90}};
    // A default-constructed EncoderIndices must already select each list's fileDefault.
    const EncoderIndices fresh;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        const EncoderOptionList* list = encoderOptions(c.format);
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->label.english, "Quality:");
        ASSERT_EQ(list->items.size(), c.lossless ? 20u : 19u);
        EXPECT_EQ(list->fileDefault, c.remembered);
        EXPECT_EQ(fresh.selection(c.format), c.remembered);
        EXPECT_EQ(qualityChoiceFor(c.format, c.remembered)->quality, c.defaultQuality);
        // Quality here falls from 100 at the first quality item to 10 eighteen items later. Index
        // k therefore means 100 - 5*(k - first). For example, AVIF's default index 8 gives 100 -
        // 40 = 60.
        const int first = c.lossless ? 1 : 0;
        EXPECT_EQ(qualityChoiceFor(c.format, 0)->lossless, c.lossless);
        EXPECT_EQ(qualityChoiceFor(c.format, first)->quality, 100);
        EXPECT_EQ(qualityChoiceFor(c.format, first + 18)->quality, 10);
        // One past the last quality item, and -1, give no choice at all.
        EXPECT_FALSE(qualityChoiceFor(c.format, first + 19));
        EXPECT_FALSE(qualityChoiceFor(c.format, -1));
    }
    // JPEG has no quality-choice list of this kind: its quality comes from jpegQualityFor.
    EXPECT_FALSE(qualityChoiceFor(kFormatJpeg, 3));
    // Each format remembers its own choice.
    EncoderIndices r;
    // Index 0 on WebP is "Lossless". JPEG XL index 5 is 100 - 5*(5 - 1) = 80. AVIF, never changed,
    // keeps its default 8.
    r.remember(kFormatWebp, 0);
    r.remember(kFormatJxl, 5);
    EXPECT_TRUE(qualityChoiceFor(kFormatWebp, r.selection(kFormatWebp))->lossless);
    EXPECT_EQ(qualityChoiceFor(kFormatJxl, r.selection(kFormatJxl))->quality, 80);
    EXPECT_EQ(r.selection(kFormatAvif), 8);
}

TEST(encoderOptions, SelectionIsRememberedPerFormat)
{
    EncoderIndices r;
    // Formats without a list, such as BMP, select -1.
    EXPECT_EQ(r.selection(kFormatJpeg), 16);
    EXPECT_EQ(r.selection(kFormatPng), 5);
    EXPECT_EQ(r.selection(kFormatTif), 5);
    EXPECT_EQ(r.selection(kFormatBmp), -1);

    // JPEG, pick "75"; PNG; back to JPEG: "75" again, PNG keeps its own.
    r.remember(kFormatJpeg, 13);
    // Remembering JPEG's index 13 (quality 75) leaves PNG's stored index alone, and the reverse
    // holds too.
    EXPECT_EQ(r.selection(kFormatPng), 5);
    r.remember(kFormatPng, 9);
    EXPECT_EQ(r.selection(kFormatJpeg), 13);
    EXPECT_EQ(jpegQualityFor(r.selection(kFormatJpeg)), 75);
    EXPECT_EQ(r.selection(kFormatPng), 9);

    // Formats without a list store nothing.
    r.remember(kFormatGif, 2);
    // Remembering for GIF or As Original changes nothing. The whole object still equals one built
    // from 13, 9 and 5 for JPEG, PNG and TIFF.
    r.remember(kFormatAsOriginal, 2);
    EXPECT_EQ(r, (EncoderIndices{13, 9, 5}));

    // A remembered index past the items shows no selection but is kept.
    r.remember(kFormatJpeg, 19);
    // remembered returns the raw stored index, 19 here, while selection turns an index outside the
    // 19 items into -1. The stored value survives for a later list that might be longer.
    EXPECT_EQ(r.remembered(kFormatJpeg), 19);
    EXPECT_EQ(r.selection(kFormatJpeg), -1);
    r.remember(kFormatTif, -1);
    EXPECT_EQ(r.selection(kFormatTif), -1);
}

TEST(colourModes, ItemsAndWriterFields)
{
    struct Case {
        const char* english;
        const char* chinese;
        ColourProcessing processing;
        int bits, samples, icoBits;
    };
    // Each mode gives the processing it triggers and the bits per sample, samples per pixel and
    // ICO bit count used when writing. For example, true colour is 8 bits × 3 samples, which is 24
    // bits for an icon.
    const Case cases[] = {
        {"Black & White", "黑白", ColourProcessing::blackWhiteOrdered, 1, 1, 1},
        {"16 Shades of Gray", "16灰度渐变", ColourProcessing::grey16, 4, 1, 4},
        {"256 Shades of Gray", "256灰度渐变", ColourProcessing::grey256, 8, 1, 8},
        {"16 Colors", "16色", ColourProcessing::colours16, 4, 1, 4},
        {"256 Colors", "256色", ColourProcessing::colours256, 8, 1, 8},
        {"True Color", "真彩", ColourProcessing::trueColour, 8, 3, 24},
        {"32 Bit", "32位真彩", ColourProcessing::bits32, 8, 4, 32},
    };
    ASSERT_EQ(colourModes().size(), std::size(cases));
    for (int i = 0; i < kColourModeCount; ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.english);
        const ColourModeItem* m = colourMode(i);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->text.in(1), c.english);
        EXPECT_EQ(m->text.in(0), c.chinese);
        EXPECT_EQ(m->processing, c.processing);
        EXPECT_EQ(m->bitsPerSample, c.bits);
        EXPECT_EQ(m->samplesPerPixel, c.samples);
        EXPECT_EQ(m->icoBitCount, c.icoBits);
        // Only mode index 2, 256 greys, maps to JPEG colour space 1. All the others map to 2.
        EXPECT_EQ(jpegColorSpaceFor(i), i == 2 ? 1 : 2);
    }
    EXPECT_EQ(colourMode(-1), nullptr);
    EXPECT_EQ(colourMode(7), nullptr);
    EXPECT_EQ(colourMode(kColourTrue)->processing, ColourProcessing::trueColour);
}

}  // namespace
}  // namespace brimvale
