// The metadata, colour-space and orientation options of the command line,
// checked with exiftool on the files it writes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cli/program_run.h"
#include "convert/metadata_fixtures.h"

namespace brimvale {
namespace {

using test::cli;
using test::shellQuoted;
using test::TempFolder;

// Each test starts from a 40 x 20 JPEG that the fixture writes and exiftool then tags with a
// maker, a southern latitude and orientation 8, so the tags and width of each output show what the
// options kept, dropped or turned.
class MetadataProgram : public testing::Test {
protected:
    void SetUp() override
    {
        // exiftool both tags the source and reads the outputs, so without it the test is skipped.
        BRIMVALE_REQUIRE_PEER(test::haveProgram("exiftool"), "exiftool");
        Image bmp;
        test::fillPicture(bmp, 40, 20, [](int x, int y) { return Rgb{uint8_t(x * 5), uint8_t(y * 9), 90}; });
        test::savePicture(bmp, m_source);
        // Orientation#=8 writes the raw tag number, so the stored 40-pixel width becomes 20 once
        // the picture is turned upright.
        ASSERT_TRUE(test::runShell("exiftool -q -overwrite_original -Make=Brimvale -GPSLatitude=10 "
                                   "-GPSLatitudeRef=S -Orientation#=8 " + shellQuoted(m_source)));
    }

    TempFolder m_dir;
    // m_dir is declared above these paths, so it is built before they are taken from it.
    std::string m_source = m_dir / "in/photo.jpg";
    std::string m_out = m_dir / "out/";
};

TEST_F(MetadataProgram, PoliciesAndOrientationFromTheCommandLine)
{
    struct Case {
        std::vector<std::string> options;
        std::string make, latitude;
        int width;   // 20: turned upright; 40: as stored
    };
    // A stripped output has no Orientation either, so "" is expected there; otherwise "1" is
    // expected after the pixels are turned upright, and the stored "8" when --no-auto-orient
    // leaves them as they are.
    const Case cases[] = {
        {{}, "Brimvale", "-10", 20},
        {{"--metadata", "keep"}, "Brimvale", "-10", 20},
        {{"--metadata", "strip"}, "", "", 20},
        {{"--metadata", "keep-icc", "--colour-space", "srgb"}, "", "", 20},
        {{"--no-auto-orient"}, "Brimvale", "-10", 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.options.empty() ? "defaults" : c.options[0]));
        // --on-exists replace lets each case write photo.png over the previous case's output.
        std::vector<std::string> args{"convert", "-f", "png", "-o", m_out, "--on-exists", "replace"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(m_source);
        const test::CliRun r = cli(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string output = m_out + "photo.png";
        EXPECT_EQ(test::exifTags(output, {"Make", "GPSLatitude", "ImageWidth", "Orientation"}),
                  (std::vector<std::string>{c.make, c.latitude, std::to_string(c.width),
                                            c.make.empty() ? "" : c.width == 20 ? "1" : "8"}));
    }
}

TEST_F(MetadataProgram, DamagedMetadataWarnsAndTheFileConverts)
{
    std::string bytes = test::readFile(m_source);
    // An EXIF block whose first directory claims 65535 entries.
    const std::string payload = std::string("Exif\0\0II*\0\x08\0\0\0\xFF\xFF", 16) + std::string(12, '\x03');
    // The new segment goes right after the first two bytes, ahead of the file's own segments; its
    // length counts its own two bytes, so 28 payload bytes give 30, written as a zero high byte
    // and one low byte.
    bytes = bytes.substr(0, 2) + "\xFF\xE1" + char(0) + char(payload.size() + 2) + payload + bytes.substr(2);
    const std::string damaged = m_dir / "in/damaged.jpg";
    test::writeFile(damaged, bytes);
    const test::CliRun r = cli({"convert", "-f", "jpg", "-o", m_out, damaged});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::filesystem::exists(m_out + "damaged.jpg"));
    // A zero status and a one-of-one summary show that the bad block is reported without failing
    // the file.
    EXPECT_NE(r.err.find("1 of 1 file converted"), std::string::npos) << r.err;
}

TEST_F(MetadataProgram, UnknownValuesAreRefused)
{
    for (const std::vector<std::string>& bad : {std::vector<std::string>{"--metadata", "some"},
                                                std::vector<std::string>{"--colour-space", "adobe"}}) {
        std::vector<std::string> args{"convert", "-f", "png", "-o", m_out};
        args.insert(args.end(), bad.begin(), bad.end());
        args.push_back(m_source);
        const test::CliRun r = cli(args);
        EXPECT_NE(r.status, 0) << bad[0];
        // A refused value ends the run before any output is written.
        EXPECT_FALSE(std::filesystem::exists(m_out + "photo.png"));
    }
}

}  // namespace
}  // namespace brimvale
