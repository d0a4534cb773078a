// WebP, AVIF, HEIC and JPEG XL through `brimvale convert` and `brimvale
// formats`: each written with its options and decoded by the library's own
// tool; an animated GIF becomes one animated WebP with every frame and delay;
// a JPEG becomes a JPEG XL that gives the same JPEG back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli_app.h"
#include "convert/temp_folder.h"
#include "formats/image_file.h"
#include "peer_support.h"
#include "program_run.h"
#include "shell_run.h"

namespace brimvale::cli {
namespace {

namespace fs = std::filesystem;
using test::cli;
using test::shellText;

// Reads the whole file as bytes; a file that cannot be opened gives an empty vector, because the
// stream iterator starts at its end.
std::vector<char> fileBytes(const fs::path& p)
{
    std::ifstream f(p, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(f), {});
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// ImageMagick at /usr/bin/convert makes the sources and, as compare, checks the decoded pictures;
// without it every test here is skipped.
class NewFormats : public testing::Test {
protected:
    void SetUp() override
    {
        BRIMVALE_REQUIRE_PEER(fs::exists("/usr/bin/convert"), "ImageMagick not installed");
        fs::create_directories(m_dir / "in");
    }
    std::string in(const std::string& name) const { return m_dir / ("in/" + name); }
    std::string out() const { return m_dir / "out"; }
    void magick(const std::string& args) const
    {
        // A failing ASSERT inside this helper only returns from the helper, so the calling test
        // goes on.
        ASSERT_EQ(std::system(("/usr/bin/convert " + args + " 2>/dev/null").c_str()), 0) << args;
    }

    test::TempFolder m_dir;
};

TEST_F(NewFormats, FormatsListsThemReadAndWritten)
{
    const test::CliRun r = cli({"formats"});
    ASSERT_EQ(r.status, kExitOk) << r.err;
    // Each of the four rows must read "yes" in both columns, for reading and for writing.
    for (const char* row : {"WebP", "AV1 Image File", "High Efficiency Image File", "JPEG XL"}) {
        SCOPED_TRACE(row);
        const size_t at = r.out.find(row);
        ASSERT_NE(at, std::string::npos) << r.out;
        // The row runs from the format's name to the end of its line; with no newline after it,
        // find gives npos and substr takes the rest.
        const std::string line = r.out.substr(at, r.out.find('\n', at) - at);
        EXPECT_TRUE(contains(line, "yes   yes")) << line;
    }
    // The listing of extensions must end with these five.
    EXPECT_TRUE(contains(r.out, "pdf, webp, avif, heic, jxl\n")) << r.out;
}

TEST_F(NewFormats, EachFormatWrittenWithItsOptionsDecodesWithItsPeer)
{
    magick("-size 48x32 gradient:red-blue -depth 8 " + in("pic.png"));
    struct Case {
        const char* format;
        std::vector<std::string> options;
        const char* extension;
        const char* peer;   // decodes {in} to {out}
    } const cases[] = {
        {"webp", {"--lossless"}, ".webp", "dwebp {in} -o {out}"},
        {"webp", {"--quality", "70"}, ".webp", "dwebp {in} -o {out}"},
        {"avif", {"--quality", "80", "--speed", "10"}, ".avif", "avifdec {in} {out}"},
        {"heic", {"--quality", "60"}, ".heic", "heif-convert {in} {out}"},
        {"jxl", {"--distance", "2"}, ".jxl", "djxl {in} {out}"},
        {"jxl", {"--lossless"}, ".jxl", "djxl {in} {out}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " " + (c.options.empty() ? "" : c.options[0]));
        std::vector<std::string> args{"convert", in("pic.png"), "-f", c.format, "-o", out(), "--on-exists", "replace"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        std::string err;
        ASSERT_EQ(cli(args, &err), kExitOk) << err;
        const fs::path written = fs::path(out()) / (std::string("pic") + c.extension);
        ASSERT_TRUE(fs::exists(written));
        std::string command = c.peer;
        // {in} and {out} are replaced by the written file and a PNG path, each in single quotes
        // for the shell.
        command.replace(command.find("{in}"), 4, "'" + written.string() + "'");
        const std::string decoded = (fs::path(out()) / "peer.png").string();
        command.replace(command.find("{out}"), 5, "'" + decoded + "'");
        // When the decoder neither succeeds nor leaves a picture, peerPresent decides the case and
        // it is passed over instead of compared.
        if (!::brimvale::peer::peerPresent(std::system((command + " >/dev/null 2>&1").c_str()) == 0 ||
                                               fs::exists(decoded),
                                           command))
            continue;
        // The peer's picture is the source's within the codec's loss; lossless exactly.
        const bool lossless = !c.options.empty() && c.options[0] == "--lossless";
        // compare -metric AE gives the count of differing pixels; lossy cases allow a 12%
        // difference per pixel, lossless ones none, and both must give "0".
        const std::string ae =
            shellText("/usr/bin/compare -metric AE " + std::string(lossless ? "" : "-fuzz 12% ") + "'" + in("pic.png") +
                      "' '" + decoded + "' null: 2>&1");
        EXPECT_EQ(ae, "0") << command;
        // Removing the decoded picture keeps the next case's exists check from seeing a stale
        // file.
        fs::remove(decoded);
    }
}

TEST_F(NewFormats, QualityOptionsBelongToTheirFormats)
{
    magick("-size 8x8 xc:red " + in("a.png"));
    struct Case {
        std::vector<std::string> args;
        const char* message;
    } const cases[] = {
        {{"-f", "png", "--lossless"}, "--lossless applies to WebP and JPEG XL output"},
        {{"-f", "avif", "--lossless"}, "--lossless applies to WebP and JPEG XL output"},
        {{"-f", "webp", "--speed", "3"}, "--speed applies to AVIF output"},
        {{"-f", "webp", "--distance", "1"}, "--distance applies to JPEG XL output"},
        {{"-f", "jxl", "--distance", "1", "--quality", "80"}, "--distance excludes --quality and --lossless"},
        {{"-f", "png", "--quality", "80"}, "--quality applies to JPEG output"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> args{"convert", in("a.png"), "-o", out()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const test::CliRun r = cli(args);
        EXPECT_NE(r.status, kExitOk);
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
    }
}

TEST_F(NewFormats, AnimatedGifBecomesOneAnimatedWebpWithEveryFrameAndDelay)
{
    BRIMVALE_REQUIRE_PEER(fs::exists("/usr/bin/webpmux"), "webpmux not installed");
    // Frames of different sizes on a 40 x 40 screen, each with its own delay.
    magick("-delay 10 -size 40x40 xc:red -delay 25 -page +10+10 -size 20x20 xc:lime -delay 70 -page +0+30 "
           "-size 20x10 xc:blue -loop 0 " + in("anim.gif"));
    std::string err;
    ASSERT_EQ(cli({"convert", in("anim.gif"), "-f", "webp", "--lossless", "-o", out()}, &err), kExitOk) << err;
    const fs::path webp = fs::path(out()) / "anim.webp";
    ASSERT_TRUE(fs::exists(webp));
    const std::string info = shellText("/usr/bin/webpmux -info '" + webp.string() + "'");
    EXPECT_TRUE(contains(info, "Canvas size: 40 x 40")) << info;
    EXPECT_TRUE(contains(info, "Number of frames: 3")) << info;
    // The frame table: number, width, height, alpha, x, y, duration, ...
    std::vector<int> durations;
    std::istringstream lines(info);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string number;
        int w = 0, h = 0, x = 0, y = 0, duration = 0;
        std::string alpha;
        // Only frame-table rows parse as a word, two numbers, a word and three numbers whose first
        // word ends in ':'; the header lines fail the extraction or the colon check.
        if (fields >> number >> w >> h >> alpha >> x >> y >> duration && number.back() == ':')
            durations.push_back(duration);
    }
    EXPECT_EQ(durations, (std::vector<int>{100, 250, 700})) << info;

    // The last frame as shown: the red screen, the lime square, the blue strip.
    ImageFile shown;
    // Index 2 is the third frame, read as shown on the 40 x 40 canvas.
    shown.setImageIndex(2);
    shown.loadImage(webp.string());
    ASSERT_FALSE(shown.aborting) << shown.status().reason;
    struct Spot {
        int x, y;
        Rgb colour;
    } const spots[] = {{5, 5, {0, 0, 255}}, {15, 15, {0, 255, 0}}, {5, 35, {255, 0, 0}}, {35, 35, {0, 0, 255}}};
    for (const Spot& s : spots) {
        SCOPED_TRACE(std::to_string(s.x) + "," + std::to_string(s.y));
        EXPECT_EQ(shown.bitmap()->pixelRGB(s.x, s.y), s.colour);
    }
}

TEST_F(NewFormats, JpegToJpegXlGivesTheSameJpegBack)
{
    // djxl rebuilds the JPEG from the JPEG XL file, so without it the test is skipped.
    BRIMVALE_REQUIRE_PEER(fs::exists("/usr/bin/djxl"), "djxl not installed");
    magick("-size 120x80 gradient:yellow-navy -quality 85 " + in("photo.jpg"));
    std::string err;
    ASSERT_EQ(cli({"convert", in("photo.jpg"), "-f", "jxl", "-o", out()}, &err), kExitOk) << err;
    const fs::path jxl = fs::path(out()) / "photo.jxl";
    ASSERT_TRUE(fs::exists(jxl));
    const std::string back = (fs::path(out()) / "back.jpg").string();
    ASSERT_EQ(std::system(("/usr/bin/djxl '" + jxl.string() + "' '" + back + "' >/dev/null 2>&1").c_str()), 0);
    // Byte-for-byte equality shows that the JPEG was kept as reconstruction data, not decoded and
    // encoded anew.
    EXPECT_EQ(fileBytes(back), fileBytes(in("photo.jpg")));
    // The JPEG reconstruction box.
    const auto hasJpegInside = [&] {
        const std::vector<char> bytes = fileBytes(jxl);
        // Searches the whole file for the "jbrd" box type.
        return contains(std::string(bytes.begin(), bytes.end()), "jbrd");
    };
    EXPECT_TRUE(hasJpegInside());

    // A resize changes the pixels: they are encoded, no JPEG inside.
    ASSERT_EQ(cli({"convert", in("photo.jpg"), "-f", "jxl", "--resize", "50%", "-o", out(), "--on-exists", "replace"},
                  &err),
              kExitOk)
        << err;
    // The second run wrote over photo.jxl with --on-exists replace, so the same lambda now reads
    // the resized file.
    EXPECT_FALSE(hasJpegInside());
}

}  // namespace
}  // namespace brimvale::cli
