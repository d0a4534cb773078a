/*
 * Checks that converting a picture that carries an ICC profile yields pixels matching what the
 * LittleCMS command-line tools produce. It also checks whether the output keeps a profile tag.
 * ColourBatch builds a folder with an "out" destination, and each test writes a source picture,
 * tags or converts it with exiftool, ImageMagick or tificc/jpgicc, and runs one conversion.
 * largestDifference measures the worst per-channel gap between two pictures of the same size. A
 * separate test calls convertToSrgb directly with profiles that cannot apply.
 */
#include "convert/colour_profile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "convert/metadata_fixtures.h"

namespace brimvale {
namespace {

using test::shellQuoted;
using test::TempFolder;

// System ICC profiles that the peer tools read. A test that needs one first requires the file to
// exist.
const char* const kAdobeRgb = "/usr/share/color/icc/ghostscript/a98.icc";
const char* const kCmyk = "/usr/share/color/icc/ghostscript/default_cmyk.icc";

// Reads the whole file through the test helper and copies its bytes into a vector, for APIs that
// take profile bytes.
std::vector<uint8_t> fileBytes(const std::string& path)
{
    const std::string s = test::readFile(path);
    return std::vector<uint8_t>(s.begin(), s.end());
}

// Flat 8 x 8 blocks: at quality 100 without subsampling each decodes flat, so
// the picture has 24 colours and a GIF palette holds them exactly.
Rgb blocks(int x, int y)
{
    // The block index runs row by row, six blocks per row of a 48-pixel-wide picture. For example,
    // x=20, y=10 gives b = 1*6 + 2 = 8, which is Rgb{102, 164, 168}. With b at most 23, every
    // channel stays within 0..255.
    const int b = (y / 8) * 6 + x / 8;
    return Rgb{uint8_t(30 + b * 9), uint8_t(220 - b * 7), uint8_t((b * 53) % 256)};
}

// Compares only the overlap of the two pictures and records a mismatch in size as a separate
// failure. It returns the largest absolute difference of any R, G or B channel, so 0 means
// identical.
int largestDifference(const Image& a, const Image& b)
{
    EXPECT_EQ(a.width(), b.width());
    EXPECT_EQ(a.height(), b.height());
    int worst = 0;
    for (int y = 0; y < std::min(a.height(), b.height()); ++y)
        for (int x = 0; x < std::min(a.width(), b.width()); ++x) {
            const Rgb p = a.pixelRGB(x, y), q = b.pixelRGB(x, y);
            worst = std::max({worst, std::abs(p.r - q.r), std::abs(p.g - q.g), std::abs(p.b - q.b)});
        }
    return worst;
}

class ColourBatch : public testing::Test {
protected:
    void SetUp() override
    {
        // Both exiftool, which writes the profile, and tificc, which makes the reference, must be
        // present, along with the Adobe RGB profile.
        BRIMVALE_REQUIRE_PEER(test::haveProgram("exiftool") && test::haveProgram("tificc"), "exiftool and tificc");
        BRIMVALE_REQUIRE_PEER(std::filesystem::exists(kAdobeRgb), kAdobeRgb);
        // The destination is the "out" subfolder of the temporary folder, created here so every
        // conversion has somewhere to write.
        m_settings.destination = m_dir / "out";
        std::filesystem::create_directories(m_dir / "out");
    }

    TempFolder m_dir;
    ConvertSettings m_settings;
};

TEST_F(ColourBatch, AdobeRgbBecomesSrgbAsLittleCmsConvertsIt)
{
    Image bmp;
    test::fillPicture(bmp, 48, 32, blocks);
    const std::string source = m_dir / "src/adobe.jpg";
    test::savePicture(bmp, source);
    // exiftool embeds the Adobe RGB profile into the JPEG in place, without changing its pixels.
    ASSERT_TRUE(test::runShell("exiftool -q -overwrite_original '-ICC_Profile<=" + std::string(kAdobeRgb) + "' " +
                               shellQuoted(source)));

    // The reference: the decoded pixels through tificc, perceptual intent, to its built-in sRGB.
    auto decoded = test::loadPicture(source);
    // The reference starts from the decoded pixels saved as a TIFF without a profile. tificc then
    // treats them as Adobe RGB through -i.
    const std::string plain = m_dir / "plain.tif", reference = m_dir / "reference.tif";
    test::savePicture(*decoded, plain);
    ASSERT_TRUE(test::runShell("tificc -t0 -i" + shellQuoted(kAdobeRgb) + " " + shellQuoted(plain) + " " +
                               shellQuoted(reference) + " 2>/dev/null"));
    auto expected = test::loadPicture(reference);
    // If the profile barely changed the pixels, the later comparisons within 1 of the reference
    // could not tell converted output from unconverted.
    ASSERT_GT(largestDifference(*decoded, *expected), 8) << "the profile should change the colours";

    struct Case {
        int format;
        ColourSpace space;
        bool profileKept;
    };
    // GIF and BMP with keep, and PNG and TIFF with srgb, must all arrive at sRGB pixels and carry
    // no profile description.
    const Case cases[] = {
        {kFormatGif, ColourSpace::keep, false},   // a GIF holds no profile: always converted
        {kFormatBmp, ColourSpace::keep, false},
        {kFormatPng, ColourSpace::srgb, false},   // asked for
        {kFormatTif, ColourSpace::srgb, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "format " << c.format);
        m_settings.format = c.format;
        m_settings.colourSpace = c.space;
        const FileResult r = test::convertOne(source, m_settings);
        ASSERT_TRUE(r.ok) << r.reason;
        // The conversion must report no warnings. The first warning is shown only when the list is
        // not empty.
        EXPECT_TRUE(r.warnings.empty()) << r.warnings.front();
        EXPECT_LE(largestDifference(*test::loadPicture(r.output), *expected), 1);
        // A missing ProfileDescription tag means no profile was written.
        EXPECT_EQ(test::exifTag(r.output, "ProfileDescription").empty(), !c.profileKept);
        std::filesystem::remove(r.output);
    }

    // Kept with its profile, the pixels stay as they were.
    m_settings.format = kFormatPng;
    // PNG with keep copies the decoded pixels exactly (difference 0) and carries the profile, so a
    // viewer still sees the right colours.
    m_settings.colourSpace = ColourSpace::keep;
    const FileResult kept = test::convertOne(source, m_settings);
    ASSERT_TRUE(kept.ok) << kept.reason;
    EXPECT_EQ(largestDifference(*test::loadPicture(kept.output), *decoded), 0);
    EXPECT_FALSE(test::exifTag(kept.output, "ProfileDescription").empty());

    // Stripped, the profile is gone too: the colours are converted so they still look the same.
    std::filesystem::remove(kept.output);
    // With metadata stripped, the profile cannot travel with the file. The pixels must therefore
    // be converted to match the sRGB reference, just as when sRGB was asked for.
    m_settings.metadataPolicy = MetadataPolicy::strip;
    const FileResult stripped = test::convertOne(source, m_settings);
    ASSERT_TRUE(stripped.ok) << stripped.reason;
    EXPECT_LE(largestDifference(*test::loadPicture(stripped.output), *expected), 1);
}

TEST_F(ColourBatch, CmykJpegConvertsThroughItsProfile)
{
    // This test also needs jpgicc for the reference, ImageMagick's convert to make a CMYK JPEG,
    // and the CMYK profile.
    BRIMVALE_REQUIRE_PEER(test::haveProgram("jpgicc") && test::haveProgram("convert") && std::filesystem::exists(kCmyk),
                          "jpgicc, ImageMagick and a CMYK profile");
    Image bmp;
    test::fillPicture(bmp, 48, 32, blocks);
    const std::string rgb = m_dir / "rgb.png", source = m_dir / "src/cmyk.jpg";
    test::savePicture(bmp, rgb);
    std::filesystem::create_directories(m_dir / "src");
    // ImageMagick writes a CMYK JPEG at quality 100 with the CMYK profile attached. The source
    // folder is created first because convert writes into it.
    ASSERT_TRUE(test::runShell("convert " + shellQuoted(rgb) + " -colorspace CMYK -quality 100 -profile " +
                               shellQuoted(kCmyk) + " " + shellQuoted(source)));
    const std::string reference = m_dir / "reference.jpg";
    // jpgicc converts the CMYK JPEG through its profile to an RGB JPEG, and that result is the
    // reference.
    ASSERT_TRUE(test::runShell("jpgicc -q100 " + shellQuoted(source) + " " + shellQuoted(reference) + " 2>/dev/null"));
    auto expected = test::loadPicture(reference);

    m_settings.format = kFormatPng;
    const FileResult r = test::convertOne(source, m_settings);
    ASSERT_TRUE(r.ok) << r.reason;
    // The reference went through one more JPEG encoding.
    EXPECT_LE(largestDifference(*test::loadPicture(r.output), *expected), 4);
    // The output must drop the CMYK profile, since its pixels are now RGB.
    EXPECT_EQ(test::exifTag(r.output, "ProfileDescription"), "") << "a CMYK profile does not describe RGB pixels";
}

TEST(ConvertToSrgb, RefusesWhatDoesNotFit)
{
    Image bmp;
    test::fillPicture(bmp, 4, 4, blocks);
    std::string why;
    // Four bytes cannot be a profile. The refusal message is checked word for word.
    EXPECT_FALSE(convertToSrgb(bmp, {1, 2, 3, 4}, why));
    EXPECT_EQ(why, "the colour profile is damaged");
    // An empty profile is classed as invalid.
    EXPECT_EQ(profileSpaceOf({}), ProfileSpace::invalid);
    if (std::filesystem::exists(kCmyk)) {
        why.clear();
        // A CMYK profile cannot describe RGB pixels. The call must fail with some reason and leave
        // the picture as it was, shown by pixel (1, 1) still matching blocks.
        EXPECT_FALSE(convertToSrgb(bmp, fileBytes(kCmyk), why)) << "a CMYK profile on RGB pixels";
        EXPECT_FALSE(why.empty());
        EXPECT_EQ(bmp.pixelRGB(1, 1), blocks(1, 1));
    }
}

}  // namespace
}  // namespace brimvale
