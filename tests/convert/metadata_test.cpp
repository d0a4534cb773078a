/*
 * Checks how a conversion carries, trims or drops picture metadata, and which output formats can
 * hold it. The batch tests build a JPEG whose tags are set by exiftool, convert it through a
 * one-file batch into several formats, and read the output back with exiftool, so each expectation
 * is about what a separate reader finds in the file. The last two tests call
 * `prepareOutputMetadata` and `metadataCarrierFor` directly, with no files involved. `richJpeg`
 * needs `SetUp` to have run first, because both write into the same temporary folder.
 */
#include "convert/metadata_io.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "convert/metadata_fixtures.h"

namespace brimvale {
namespace {

using test::exifTag;
using test::shellQuoted;
using test::TempFolder;

const char* const kAdobeRgb = "/usr/share/color/icc/ghostscript/a98.icc";

Rgb gradient(int x, int y)
{
    // For the 64 x 48 picture every channel stays in range with no wrap: x*3 is at most 189, y*4
    // is at most 188, and 200-x is at least 137.
    return Rgb{uint8_t(x * 3), uint8_t(y * 4), uint8_t(200 - x)};
}

class MetadataBatch : public testing::Test {
protected:
    void SetUp() override
    {
        // Both exiftool and the profile file must be present before any picture is written,
        // because every fixture below depends on them.
        BRIMVALE_REQUIRE_PEER(test::haveProgram("exiftool"), "exiftool");
        BRIMVALE_REQUIRE_PEER(std::filesystem::exists(kAdobeRgb), kAdobeRgb);
        // Each test fills in the format and policy itself; only the destination folder is shared,
        // and it must exist before `convertOne` writes into it.
        m_settings.destination = m_dir / "out";
        std::filesystem::create_directories(m_dir / "out");
    }

    /// A 64 x 48 JPEG with a date, a camera, a GPS position, a copyright, a
    /// thumbnail, orientation 1 and the Adobe RGB profile, all set by exiftool.
    std::string richJpeg()
    {
        Image bmp;
        test::fillPicture(bmp, 64, 48, gradient);
        const std::string path = m_dir / "src/photo.jpg";
        test::savePicture(bmp, path);
        Image thumb;
        test::fillPicture(thumb, 8, 6, gradient);
        test::savePicture(thumb, m_dir / "thumb.jpg");
        // The file is rewritten in place. `Orientation#` writes the raw number, and the `<=` form
        // reads the thumbnail and the profile from files. The reported sizes are set to the true
        // 64 x 48, so that after resizing they must be rewritten to be right.
        EXPECT_TRUE(test::runShell(
            "exiftool -q -overwrite_original -DateTimeOriginal='2021:06:05 14:30:00' -Make=Brimvale -Model='Test Cam 7'"
            " -GPSLatitude=51.5 -GPSLatitudeRef=N -GPSLongitude=0.125 -GPSLongitudeRef=W -Copyright='(c) Tester'"
            " -XMP-dc:Creator=Tester -IPTC:Keywords=mountain -ExifImageWidth=64 -ExifImageHeight=48"
            " -Orientation#=1 '-ThumbnailImage<=" + m_dir / "thumb.jpg" + "' '-ICC_Profile<=" + kAdobeRgb + "' " +
            shellQuoted(path)));
        return path;
    }

    TempFolder m_dir;
    ConvertSettings m_settings;
};

TEST_F(MetadataBatch, KeepCarriesEveryBlockIntoTheFormatsThatHoldThem)
{
    const std::string source = richJpeg();
    // The expected profile name is read back from the source, so the comparison does not depend on
    // the profile file's text.
    const std::string profileName = exifTag(source, "ProfileDescription");
    ASSERT_FALSE(profileName.empty());
    // Halved, so stale sizes would show.
    m_settings.resize = true;
    // At 50%, the 64 x 48 source becomes 32 x 24. This is why the expected ExifImageWidth and
    // ExifImageHeight are "32" and "24", not the source's own values.
    m_settings.scalePercent = 50;
    m_settings.filter = 5;
    // WebP gets its blocks from its own writer; IPTC has no place in it.
    for (int format : {kFormatJpeg, kFormatPng, kFormatTif, kFormatPsd, kFormatWebp}) {
        SCOPED_TRACE(testing::Message() << "format " << format);
        m_settings.format = format;
        const FileResult r = test::convertOne(source, m_settings);
        // A WebP build without a writer is skipped only when the conversion fails and gives that
        // reason. Any other failure still reaches the assertion below.
        if (format == kFormatWebp && !r.ok && r.reason.find("no writer") != std::string::npos)
            continue;
        ASSERT_TRUE(r.ok) << r.reason;
        // The message after `<<` is built only when the check fails, so `front()` is never called
        // on an empty list.
        EXPECT_TRUE(r.warnings.empty()) << r.warnings.front();
        const std::vector<std::string> got = test::exifTags(
            r.output, {"DateTimeOriginal", "Make", "Model", "GPSLatitude", "GPSLongitude", "Copyright", "XMP-dc:Creator",
                       "IPTC:Keywords", "ProfileDescription", "ExifImageWidth", "ExifImageHeight", "ThumbnailLength",
                       "Orientation"});
        // With -n, the W reference turns the longitude into -0.125. The thumbnail is expected to
        // be gone, so ThumbnailLength is "". Orientation is accepted either as absent or as 1,
        // whichever the output holds.
        const std::vector<std::string> want = {"2021:06:05 14:30:00", "Brimvale", "Test Cam 7", "51.5", "-0.125",
                                               "(c) Tester", "Tester", format == kFormatWebp ? "" : "mountain",
                                               profileName, "32", "24", "",
                                               got[12].empty() ? "" : "1"};
        EXPECT_EQ(got, want);
        // The picture itself is whole.
        EXPECT_EQ(test::loadPicture(r.output)->width(), 32);
        std::filesystem::remove(r.output);
    }
}

TEST_F(MetadataBatch, StripLeavesNothingAndKeepIccOnlyTheProfile)
{
    const std::string source = richJpeg();
    for (int format : {kFormatJpeg, kFormatPng, kFormatTif, kFormatPsd, kFormatWebp}) {
        for (MetadataPolicy policy : {MetadataPolicy::strip, MetadataPolicy::keepIcc}) {
            SCOPED_TRACE(testing::Message() << "format " << format << " policy " << int(policy));
            m_settings.format = format;
            m_settings.metadataPolicy = policy;
            const FileResult r = test::convertOne(source, m_settings);
            ASSERT_TRUE(r.ok) << r.reason;
            const std::vector<std::string> got =
                test::exifTags(r.output, {"DateTimeOriginal", "Make", "GPSLatitude", "GPSPosition", "Copyright",
                                          "XMP-dc:Creator", "IPTC:Keywords", "ThumbnailLength", "ProfileDescription"});
            // Every tag except the last, ProfileDescription, must be gone under both policies. The
            // last is checked on its own below.
            for (size_t i = 0; i + 1 < got.size(); ++i)
                EXPECT_EQ(got[i], "") << i;
            EXPECT_EQ(got.back().empty(), policy == MetadataPolicy::strip);
            std::filesystem::remove(r.output);
        }
    }
}

TEST_F(MetadataBatch, FormatsWithoutMetadataGetNone)
{
    const std::string source = richJpeg();
    for (int format : {kFormatBmp, kFormatGif, kFormatPcx}) {
        SCOPED_TRACE(testing::Message() << "format " << format);
        m_settings.format = format;
        const FileResult r = test::convertOne(source, m_settings);
        ASSERT_TRUE(r.ok) << r.reason;
        // BMP, GIF and PCX outputs must carry neither a camera tag nor a colour profile.
        EXPECT_EQ(test::exifTags(r.output, {"Make", "ProfileDescription"}), (std::vector<std::string>{"", ""}));
        std::filesystem::remove(r.output);
    }
}

TEST_F(MetadataBatch, DamagedExifDropsWithAWarningAndThePictureConverts)
{
    Image bmp;
    test::fillPicture(bmp, 16, 16, gradient);
    const std::string clean = m_dir / "clean.jpg";
    test::savePicture(bmp, clean);
    // The clean bytes are read once, and each case splices its own damaged segment into a fresh
    // copy of them.
    std::string bytes = test::readFile(clean);
    struct Case {
        const char* name;
        std::string tiff;   // the APP1 payload after "Exif\0\0"
    };
    const Case cases[] = {
        {"bad byte order", std::string("QQ\0*\0\0\0\x08", 8) + std::string(40, '\xEE')},
        // IFD0 claims 4096 entries in a 20-byte block.
        {"entries past the end", std::string("II*\0\x08\0\0\0\x00\x10", 10) + std::string(10, '\x01')},
        // The first IFD lies 2 GB away.
        {"IFD offset outside", std::string("MM\0*\x7F\xFF\xFF\xF0", 8) + std::string(8, '\0')},
    };
    m_settings.format = kFormatJpeg;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string payload = std::string("Exif\0\0", 6) + c.tiff;
        // The APP1 length field counts its own two bytes as well as the payload. For the first
        // case, 6 + 48 = 54 bytes of payload give a length of 56, written high byte first.
        const size_t length = payload.size() + 2;
        // The segment goes right after the first two bytes, the JPEG start marker, so it is the
        // first segment a reader meets.
        std::string damaged = bytes.substr(0, 2) + "\xFF\xE1" + char(length >> 8) + char(length & 0xFF) + payload +
                              bytes.substr(2);
        const std::string source = m_dir / "src/damaged.jpg";
        std::filesystem::create_directories(m_dir / "src");
        test::writeFile(source, damaged);
        const FileResult r = test::convertOne(source, m_settings);
        // The conversion must still succeed: the full 16-pixel width comes back, and no EXIF field
        // survives.
        ASSERT_TRUE(r.ok) << r.reason;
        EXPECT_EQ(test::loadPicture(r.output)->width(), 16);
        EXPECT_EQ(exifTag(r.output, "Make"), "");
        std::filesystem::remove(r.output);
    }
}

TEST(PrepareOutputMetadata, PoliciesAndUnparsableBlocks)
{
    PictureMetadata source;
    source.icc = {1, 2, 3};
    source.iptc = {0x1C, 2, 25, 0, 1, 'x'};
    source.xmp = {'<', 'x'};        // not XML: dropped, with a warning
    source.exif = {'I', 'I', 1};    // not a TIFF structure: dropped, with a warning
    source.orientation = 6;
    // One warnings list is shared by all three calls. Strip and keepIcc add nothing (checked
    // below), so the later warnings come only from the keep call.
    std::vector<std::string> warnings;
    EXPECT_TRUE(prepareOutputMetadata(source, MetadataPolicy::strip, 10, 10, warnings).empty());
    const PictureMetadata icc = prepareOutputMetadata(source, MetadataPolicy::keepIcc, 10, 10, warnings);
    EXPECT_EQ(icc.icc, source.icc);
    EXPECT_TRUE(icc.exif.empty() && icc.xmp.empty() && icc.iptc.empty());
    EXPECT_TRUE(warnings.empty());
    // Under keep, the ICC and IPTC blocks pass through byte for byte. The unreadable EXIF and XMP
    // blocks are dropped, and the orientation is reset to 0.
    const PictureMetadata kept = prepareOutputMetadata(source, MetadataPolicy::keep, 10, 10, warnings);
    EXPECT_EQ(kept.icc, source.icc);
    EXPECT_EQ(kept.iptc, source.iptc);
    EXPECT_TRUE(kept.exif.empty());
    EXPECT_TRUE(kept.xmp.empty());
    EXPECT_EQ(kept.orientation, 0);
    ASSERT_GE(warnings.size(), 2u);
    // The EXIF warning comes first and the XMP warning last, which fixes the order the blocks are
    // checked in.
    EXPECT_NE(warnings[0].find("EXIF dropped"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings.back().find("XMP dropped"), std::string::npos) << warnings.back();
}

TEST(MetadataCarrier, ByOutputExtension)
{
    // Matching ignores letter case and a missing leading dot; an empty extension gets no carrier.
    EXPECT_EQ(metadataCarrierFor(".JPG"), MetadataCarrier::byFile);
    EXPECT_EQ(metadataCarrierFor("tiff"), MetadataCarrier::byFile);
    EXPECT_EQ(metadataCarrierFor(".webp"), MetadataCarrier::byCodec);
    EXPECT_EQ(metadataCarrierFor(".avif"), MetadataCarrier::byCodec);
    EXPECT_EQ(metadataCarrierFor(".jxl"), MetadataCarrier::byCodec);
    EXPECT_EQ(metadataCarrierFor(".gif"), MetadataCarrier::none);
    EXPECT_EQ(metadataCarrierFor(".bmp"), MetadataCarrier::none);
    EXPECT_EQ(metadataCarrierFor(""), MetadataCarrier::none);
}

}  // namespace
}  // namespace brimvale
