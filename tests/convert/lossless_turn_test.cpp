/*
 * Tests turning and mirroring JPEG data without decoding it. losslessTurnAsked decides from the
 * settings and the file types whether this path applies, and turnOfSettings and combineTurns
 * reduce rotations and flips to one of eight JpegTurn values. turnJpegBytes applies the turn to
 * the JPEG bytes and reports done, notExact, unreadable or notSuitable. Its scan data is compared
 * with that of the jpegtran tool for the same operation, and the picture operations rotatePicture
 * and flip* serve as the reference for composition. Helpers build a test JPEG with an Exif
 * orientation tag, run jpegtran through the shell, and reduce a small picture to bytes for
 * comparison.
 */
#include "convert/lossless_turn.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "convert/format_options.h"
#include "convert/temp_folder.h"
#include "convert/turbojpeg_samples.h"
#include "image/flip.h"
#include "image/image_ops.h"
#include "peer_support.h"

namespace brimvale {
namespace {

using test::Bytes;
using test::makeJpeg;
using test::scanData;

// An Exif block (APP1) saying `orientation`, put right after the start of image.
Bytes withOrientation(const Bytes& jpeg, int orientation, bool bigEndian)
{
    // Writes a 16-bit value in the byte order chosen for this Exif block.
    auto u16 = [&](Bytes& b, int v) {
        if (bigEndian) { b.push_back(uint8_t(v >> 8)); b.push_back(uint8_t(v)); }
        else { b.push_back(uint8_t(v)); b.push_back(uint8_t(v >> 8)); }
    };
    // A 32-bit value is written as two 16-bit halves, high half first for big-endian and low half
    // first for little-endian.
    auto u32 = [&](Bytes& b, uint32_t v) {
        if (bigEndian) { u16(b, int(v >> 16)); u16(b, int(v & 0xFFFF)); }
        else { u16(b, int(v & 0xFFFF)); u16(b, int(v >> 16)); }
    };
    // "MM" marks big-endian and "II" little-endian TIFF data.
    Bytes tiff = bigEndian ? Bytes{'M', 'M'} : Bytes{'I', 'I'};
    // The TIFF magic number 42, then the offset 8 of the first IFD, which follows right after this
    // 8-byte header.
    u16(tiff, 42);
    u32(tiff, 8);
    u16(tiff, 2);                                      // two entries
    // The Make entry has ASCII type 2 and count 4, so its four bytes "cam\0" fit inside the
    // entry's value field.
    u16(tiff, 0x010F); u16(tiff, 2); u32(tiff, 4); tiff.insert(tiff.end(), {'c', 'a', 'm', 0});   // Make
    // The Orientation entry has SHORT type 3 and count 1. The value takes the first two bytes of
    // the 4-byte field, and zero pads the rest.
    u16(tiff, 0x0112); u16(tiff, 3); u32(tiff, 1); u16(tiff, orientation); u16(tiff, 0);
    // A next-IFD offset of 0 ends the chain.
    u32(tiff, 0);
    Bytes app1{0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
    app1.insert(app1.end(), tiff.begin(), tiff.end());
    // The segment length counts its own two length bytes and everything after them, but not the FF
    // E1 marker. The block is 48 bytes, so the length is 46.
    const size_t length = app1.size() - 2;
    app1[2] = uint8_t(length >> 8);
    app1[3] = uint8_t(length);
    Bytes out = jpeg;
    // Inserting at offset 2 places the block right after the start-of-image marker FF D8.
    out.insert(out.begin() + 2, app1.begin(), app1.end());
    return out;
}

// Returns true only when the shell command exits with status 0.
bool haveJpegtran() { return std::system("jpegtran -version >/dev/null 2>&1") == 0; }

// jpegtran's result for `args`, empty when it refused.
Bytes jpegtran(const test::TempFolder& dir, const Bytes& in, const std::string& args)
{
    // The input and output paths inside the temporary folder are reused by every call.
    const std::string src = dir / "in.jpg", dst = dir / "peer.jpg";
    test::writeFile(src, std::string_view(reinterpret_cast<const char*>(in.data()), in.size()));
    // The old output is removed so that a refusal cannot leave the previous result to be read as
    // this one.
    std::remove(dst.c_str());
    const std::string command = "jpegtran " + args + " -outfile '" + dst + "' '" + src + "' 2>/dev/null";
    // A nonzero exit, such as when -perfect refuses, gives an empty result.
    if (std::system(command.c_str()) != 0)
        return {};
    const std::string out = test::readFile(dst);
    return Bytes(out.begin(), out.end());
}

// A negative rotation means no rotation. Otherwise the value is an index into the rotation list
// below.
ConvertSettings turnSettings(int rotation, FlipDirection flip = FlipDirection::none)
{
    ConvertSettings s;
    s.rotate = rotation >= 0;
    s.rotation = rotation < 0 ? 0 : rotation;
    s.flip = flip;
    return s;
}

// Indices of the rotation choices. The 90 choice turns counter-clockwise, as the jpegtran mapping
// in peerCases shows.
constexpr int kRotate90 = 0, kRotateMinus90 = 1, kRotate180 = 2;

TEST(LosslessTurn, OnlyTurnsAndMirrorsOfJpegToJpegQualify)
{
    using Change = void (*)(ConvertSettings&, LosslessRequest&);
    // Each case applies one change to a base of a -90 turn from JPEG to JPEG, and states whether
    // the lossless path should still apply.
    struct Case { const char* name; Change change; bool qualifies; };
    // A resolution, 256 greys, a resize without a filter and a tone change of 0 all still qualify.
    // Other colour modes, real resizes, tone changes, frames, watermarks, non-JPEG types and an
    // unknown rotation index do not.
    const Case cases[] = {
        {"a rotation", [](ConvertSettings&, LosslessRequest&) {}, true},
        {"a flip alone", [](ConvertSettings& s, LosslessRequest&) { s.rotate = false; s.flip = FlipDirection::vertical; }, true},
        {"neither", [](ConvertSettings& s, LosslessRequest&) { s.rotate = false; }, false},
        {"a resolution", [](ConvertSettings& s, LosslessRequest&) { s.setDpi = true; s.dpi = 300; }, true},
        {"256 greys", [](ConvertSettings& s, LosslessRequest&) { s.colourMode = 2; }, true},
        {"256 colours", [](ConvertSettings& s, LosslessRequest&) { s.colourMode = 4; }, false},
        {"32 bit", [](ConvertSettings& s, LosslessRequest&) { s.colourMode = 6; }, false},
        {"a resize", [](ConvertSettings& s, LosslessRequest&) { s.resize = true; }, false},
        {"a resize without a filter does nothing", [](ConvertSettings& s, LosslessRequest&) { s.resize = true; s.filter = -1; }, true},
        {"brighter", [](ConvertSettings& s, LosslessRequest&) { s.brightness = ToneChange::increase; s.brightnessAmount = 10; }, false},
        {"less contrast", [](ConvertSettings& s, LosslessRequest&) { s.contrast = ToneChange::decrease; s.contrastAmount = 5; }, false},
        {"a tone change of 0", [](ConvertSettings& s, LosslessRequest&) { s.contrast = ToneChange::increase; s.contrastAmount = 0; }, true},
        {"a frame", [](ConvertSettings&, LosslessRequest& r) { r.frame = true; }, false},
        {"a watermark", [](ConvertSettings&, LosslessRequest& r) { r.watermark = true; }, false},
        {"a PNG source", [](ConvertSettings&, LosslessRequest& r) { r.sourceType = FileType::png; }, false},
        {"a PNG target", [](ConvertSettings&, LosslessRequest& r) { r.targetType = FileType::png; }, false},
        {"a rotation index outside the list", [](ConvertSettings& s, LosslessRequest&) { s.rotation = 3; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConvertSettings s = turnSettings(kRotateMinus90);
        LosslessRequest r{FileType::jpeg, FileType::jpeg};
        c.change(s, r);
        EXPECT_EQ(losslessTurnAsked(s, r), c.qualifies);
    }
}

// Each turn as steps of the picture operations, the reference for composition.
void applyTurn(Image& bmp, JpegTurn t)
{
    // Each JpegTurn is spelled out as picture operations, so that composing turns can be checked
    // against performing the steps one after another.
    switch (t) {
    case JpegTurn::none: break;
    case JpegTurn::flipHorizontal: flipHorizontal(bmp); break;
    case JpegTurn::flipVertical: flipVertical(bmp); break;
    // A transpose is a clockwise quarter turn followed by a horizontal flip, and a transverse is a
    // counter-clockwise quarter turn followed by the same flip.
    case JpegTurn::transpose: rotatePicture(bmp, -90, kWhite); flipHorizontal(bmp); break;
    case JpegTurn::transverse: rotatePicture(bmp, 90, kWhite); flipHorizontal(bmp); break;
    case JpegTurn::rotate90: rotatePicture(bmp, -90, kWhite); break;     // ours: negative is clockwise
    case JpegTurn::rotate180: rotatePicture(bmp, 180, kWhite); break;
    case JpegTurn::rotate270: rotatePicture(bmp, 90, kWhite); break;
    }
}

std::vector<uint8_t> pixelsOf(const Image& bmp)
{
    // Width and height lead the bytes, so a 3×2 and a 2×3 picture with the same row bytes still
    // compare unequal. Each row adds width bytes, one per grey8 pixel.
    std::vector<uint8_t> v{uint8_t(bmp.width()), uint8_t(bmp.height())};
    for (int y = 0; y < bmp.height(); ++y)
        v.insert(v.end(), bmp.row(y), bmp.row(y) + bmp.width());
    return v;
}

TEST(LosslessTurn, TurnsComposeAsThePictureOperationsDo)
{
    auto picture = [](Image& bmp) {
        // Values 0 to 5 are all distinct in a 3×2 picture, so each of the eight turns gives a
        // different layout.
        ASSERT_TRUE(bmp.allocate(3, 2, PixelFormat::grey8));
        for (int i = 0; i < 6; ++i)
            bmp.row(i / 3)[i % 3] = uint8_t(i);
    };
    // All 64 ordered pairs of the eight turns are checked. This relies on JpegTurn values 0 to 7
    // being the eight turns.
    for (int a = 0; a < 8; ++a)
        for (int b = 0; b < 8; ++b) {
            SCOPED_TRACE(testing::Message() << a << " then " << b);
            Image steps, once;
            picture(steps);
            picture(once);
            applyTurn(steps, JpegTurn(a));
            applyTurn(steps, JpegTurn(b));
            // Combining a and b must equal performing a and then b.
            applyTurn(once, combineTurns(JpegTurn(a), JpegTurn(b)));
            EXPECT_EQ(pixelsOf(once), pixelsOf(steps));
        }
    // The settings' rotation comes first, then the flip.
    EXPECT_EQ(turnOfSettings(turnSettings(kRotate90)), JpegTurn::rotate270);
    EXPECT_EQ(turnOfSettings(turnSettings(kRotateMinus90, FlipDirection::horizontal)), JpegTurn::transpose);
    EXPECT_EQ(turnOfSettings(turnSettings(kRotate90, FlipDirection::horizontal)), JpegTurn::transverse);
    EXPECT_EQ(turnOfSettings(turnSettings(-1, FlipDirection::vertical)), JpegTurn::flipVertical);
    // For example, rotate 180 followed by a vertical flip leaves only a horizontal flip.
    EXPECT_EQ(turnOfSettings(turnSettings(kRotate180, FlipDirection::vertical)), JpegTurn::flipHorizontal);
}

struct PeerCase {
    const char* name;
    ConvertSettings settings;
    const char* jpegtranArgs;
};

std::vector<PeerCase> peerCases()
{
    // Each rotation or flip choice is paired with the jpegtran arguments that perform the same
    // operation.
    return {
        {"90", turnSettings(kRotate90), "-rotate 270"},   // ours turns counter-clockwise
        {"-90", turnSettings(kRotateMinus90), "-rotate 90"},
        {"180", turnSettings(kRotate180), "-rotate 180"},
        {"flip h", turnSettings(-1, FlipDirection::horizontal), "-flip horizontal"},
        {"flip v", turnSettings(-1, FlipDirection::vertical), "-flip vertical"},
        {"-90 and flip h", turnSettings(kRotateMinus90, FlipDirection::horizontal), "-transpose"},
        {"90 and flip h", turnSettings(kRotate90, FlipDirection::horizontal), "-transverse"},
    };
}

TEST(LosslessTurn, AlignedPicturesGiveJpegtransScanData)
{
    BRIMVALE_REQUIRE_PEER(haveJpegtran(), "jpegtran not installed");
    test::TempFolder dir;
    struct Source { const char* name; int subsamp; int w, h; };
    // Every size is a whole number of MCUs: 16×16 MCUs for 4:2:0, and 8×8 for 4:4:4 and grey.
    // Every turn is therefore exact.
    const Source sources[] = {{"4:2:0", TJSAMP_420, 64, 48}, {"4:4:4", TJSAMP_444, 40, 24}, {"grey", TJSAMP_GRAY, 16, 32}};
    for (const Source& src : sources) {
        const Bytes jpeg = makeJpeg(src.w, src.h, src.subsamp);
        ASSERT_FALSE(jpeg.empty());
        for (const PeerCase& c : peerCases()) {
            SCOPED_TRACE(testing::Message() << src.name << ", " << c.name);
            JpegTurnOptions options;
            options.turn = turnOfSettings(c.settings);
            TurnedJpeg ours;
            ASSERT_EQ(turnJpegBytes(jpeg, options, ours), JpegTurnOutcome::done);
            // -perfect makes jpegtran fail rather than produce an inexact result, and -copy all
            // keeps the markers.
            const Bytes peer = jpegtran(dir, jpeg, std::string(c.jpegtranArgs) + " -perfect -copy all");
            ASSERT_FALSE(peer.empty());
            ASSERT_FALSE(scanData(peer).empty());
            // Only the entropy-coded scan data is compared, because the headers may legitimately
            // differ between the two writers.
            EXPECT_TRUE(scanData(ours.bytes) == scanData(peer));
            // Quarter turns and the two diagonal mirrors swap width and height.
            const bool quarter = options.turn == JpegTurn::rotate90 || options.turn == JpegTurn::rotate270 ||
                                 options.turn == JpegTurn::transpose || options.turn == JpegTurn::transverse;
            EXPECT_EQ(ours.widthOut, quarter ? src.h : src.w);
            EXPECT_EQ(ours.heightOut, quarter ? src.w : src.h);
        }
    }
}

TEST(LosslessTurn, PartialEdgeBlocksRefuseUnlessTrimmed)
{
    BRIMVALE_REQUIRE_PEER(haveJpegtran(), "jpegtran not installed");
    test::TempFolder dir;
    // 61 x 45 in 16 x 16 MCUs: partial blocks on the right and at the bottom.
    const Bytes jpeg = makeJpeg(61, 45, TJSAMP_420);
    // 61×45 is not a whole number of 16×16 MCUs, so whether a turn is exact depends on which edges
    // it moves.
    for (const PeerCase& c : peerCases()) {
        SCOPED_TRACE(c.name);
        JpegTurnOptions options;
        options.turn = turnOfSettings(c.settings);
        // Exact exactly when jpegtran's -perfect accepts it.
        const bool perfect = !jpegtran(dir, jpeg, std::string(c.jpegtranArgs) + " -perfect").empty();
        // turnIsExact must agree with jpegtran's -perfect for this size and MCU.
        EXPECT_EQ(turnIsExact(options.turn, 61, 45, 16, 16, false), perfect);
        TurnedJpeg ours;
        EXPECT_EQ(turnJpegBytes(jpeg, options, ours), perfect ? JpegTurnOutcome::done : JpegTurnOutcome::notExact);

        // With trimming, every turn succeeds and matches jpegtran -trim, which drops the partial
        // edge blocks.
        options.trim = true;
        TurnedJpeg trimmed;
        ASSERT_EQ(turnJpegBytes(jpeg, options, trimmed), JpegTurnOutcome::done);
        const Bytes peer = jpegtran(dir, jpeg, std::string(c.jpegtranArgs) + " -trim -copy all");
        ASSERT_FALSE(peer.empty());
        EXPECT_TRUE(scanData(trimmed.bytes) == scanData(peer));
    }
    // Less than one whole MCU across: trimming cannot make a mirror exact.
    const Bytes narrow = makeJpeg(12, 32, TJSAMP_420);
    // The picture is 12 pixels wide, less than one 16-pixel MCU, so trimming would leave no whole
    // column. The mirror is therefore refused.
    JpegTurnOptions options;
    options.turn = JpegTurn::flipHorizontal;
    options.trim = true;
    TurnedJpeg out;
    EXPECT_EQ(turnJpegBytes(narrow, options, out), JpegTurnOutcome::notExact);
}

TEST(LosslessTurn, ExifOrientationIsUndoneFirstAndResetToOne)
{
    BRIMVALE_REQUIRE_PEER(haveJpegtran(), "jpegtran not installed");
    test::TempFolder dir;
    // 32×48 at 4:2:0 is whole MCUs both ways, so every correction and turn passes -perfect.
    const Bytes plain = makeJpeg(32, 48, TJSAMP_420);
    // The correction for each orientation, as jpegtran names it, then our -90.
    const char* corrections[9] = {nullptr, "", "-flip horizontal", "-rotate 180", "-flip vertical",
                                  "-transpose", "-rotate 90", "-transverse", "-rotate 270"};
    // Each orientation is tested in both byte orders. corrections is indexed by the orientation
    // value: index 0 is never used and orientation 1 needs no correction.
    for (int orientation = 1; orientation <= 8; ++orientation)
        for (bool big : {false, true}) {
            SCOPED_TRACE(testing::Message() << "orientation " << orientation << (big ? ", big-endian" : ""));
            const Bytes jpeg = withOrientation(plain, orientation, big);
            ASSERT_EQ(jpegExifOrientation(jpeg), orientation);
            JpegTurnOptions options;
            options.turn = JpegTurn::rotate90;
            options.autoOrient = true;
            TurnedJpeg ours;
            ASSERT_EQ(turnJpegBytes(jpeg, options, ours), JpegTurnOutcome::done);
            EXPECT_EQ(jpegExifOrientation(ours.bytes), 1);
            // The reference first turns the stored picture upright with the correction, then
            // applies the same -90 turn. Orientation 1 needs no correction, so the input is used
            // as is.
            const Bytes upright = orientation == 1 ? jpeg : jpegtran(dir, jpeg, std::string(corrections[orientation]) + " -perfect");
            ASSERT_FALSE(upright.empty());
            const Bytes peer = jpegtran(dir, upright, "-rotate 90 -perfect");
            EXPECT_TRUE(scanData(ours.bytes) == scanData(peer));

            // Without auto-orient the tag and the stored rows are left as they are.
            options.autoOrient = false;
            TurnedJpeg asStored;
            ASSERT_EQ(turnJpegBytes(jpeg, options, asStored), JpegTurnOutcome::done);
            EXPECT_EQ(jpegExifOrientation(asStored.bytes), orientation);
            EXPECT_TRUE(scanData(asStored.bytes) == scanData(jpegtran(dir, jpeg, "-rotate 90 -perfect")));
        }
}

TEST(LosslessTurn, BrokenExifBlocksReadAsNoOrientation)
{
    const Bytes plain = makeJpeg(16, 16, TJSAMP_444);
    const Bytes good = withOrientation(plain, 6, false);
    ASSERT_EQ(jpegExifOrientation(good), 6);
    // The Exif block's TIFF header starts at byte 12: SOI, marker, length, "Exif\0\0".
    constexpr size_t kTiff = 12;
    struct Case { const char* name; std::function<void(Bytes&)> damage; int orientation; };
    // A length of 30 instead of 46 ends the block at byte 33, before the Orientation entry. A
    // length high byte of 0xFF points past the file. An IFD offset of 240 lies outside the 38-byte
    // TIFF data. An entry count of 0xFFFF still lets the two real entries be read. "XI" is no byte
    // order mark, 9 is outside 1..8, and type 4 is not SHORT.
    const Case cases[] = {
        {"block cut short inside the entry", [](Bytes& b) { b[5] = 30; }, 0},
        {"length past the end", [](Bytes& b) { b[4] = 0xFF; }, 0},
        {"IFD offset past the block", [](Bytes& b) { b[kTiff + 4] = 0xF0; }, 0},
        {"entry count past the block: the entries there still count", [](Bytes& b) { b[kTiff + 8] = 0xFF; b[kTiff + 9] = 0xFF; }, 6},
        {"no byte order mark", [](Bytes& b) { b[kTiff] = 'X'; }, 0},
        {"orientation 9", [](Bytes& b) { b[kTiff + 10 + 12 + 8] = 9; }, 0},
        {"orientation as a LONG", [](Bytes& b) { b[kTiff + 10 + 12 + 2] = 4; }, 0},
        {"nothing but the start", [](Bytes& b) { b.resize(3); }, 0},
    };
    // Every damaged block must read as orientation 0 rather than fail, except the count case,
    // which still finds 6.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b = good;
        c.damage(b);
        EXPECT_EQ(jpegExifOrientation(b), c.orientation);
    }
}

TEST(LosslessTurn, SourcesTheDecodingPathTreatsDifferentlyAreLeftToIt)
{
    JpegTurnOptions options;
    options.turn = JpegTurn::rotate180;
    TurnedJpeg out;
    const Bytes colour = makeJpeg(32, 32, TJSAMP_420);
    // Cutting the file to two thirds of its length loses the end of the scan, so reading fails.
    Bytes truncated(colour.begin(), colour.begin() + long(colour.size() * 2 / 3));
    EXPECT_EQ(turnJpegBytes(truncated, options, out), JpegTurnOutcome::unreadable);
    EXPECT_EQ(turnJpegBytes(Bytes{0xFF, 0xD8, 0xFF}, options, out), JpegTurnOutcome::unreadable);
    EXPECT_EQ(turnJpegBytes(Bytes{}, options, out), JpegTurnOutcome::unreadable);
    // A CMYK JPEG is readable but is left to the decoding path.
    EXPECT_EQ(turnJpegBytes(makeJpeg(32, 32, TJSAMP_444, TJPF_CMYK), options, out), JpegTurnOutcome::notSuitable);
    // With greyOnly set, a colour JPEG is refused while a grey one is turned.
    options.greyOnly = true;
    EXPECT_EQ(turnJpegBytes(colour, options, out), JpegTurnOutcome::notSuitable);
    EXPECT_EQ(turnJpegBytes(makeJpeg(32, 32, TJSAMP_GRAY), options, out), JpegTurnOutcome::done);
}

TEST(LosslessTurn, ResolutionGoesIntoTheJfifHeader)
{
    JpegTurnOptions options;
    options.turn = JpegTurn::rotate180;
    options.dpi = 300;
    TurnedJpeg out;
    ASSERT_EQ(turnJpegBytes(makeJpeg(32, 32, TJSAMP_420), options, out), JpegTurnOutcome::done);
    // SOI, then APP0 "JFIF\0", version, units, X and Y density.
    const Bytes& b = out.bytes;
    // The output needs at least 20 bytes: start of image, APP0 marker and length, "JFIF\0" at
    // bytes 6–10, the version at 11–12, then units and densities.
    ASSERT_GE(b.size(), 20u);
    ASSERT_EQ(std::memcmp(&b[6], "JFIF", 5), 0);
    EXPECT_EQ(b[13], 1);   // dots per inch
    // Densities are big-endian, so 300 is stored as bytes 1 and 0x2C.
    EXPECT_EQ((b[14] << 8) | b[15], 300);
    EXPECT_EQ((b[16] << 8) | b[17], 300);
}

}  // namespace
}  // namespace brimvale
