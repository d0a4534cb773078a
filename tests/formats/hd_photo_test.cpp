// HD Photo through jxrlib, checked against the library's own command-line
// encoder and decoder: their files read to their decoder's pixels, ours decode
// with their decoder to what was written; detection, the registry entry and
// damaged files.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "formats/detect.h"
#include "formats/format_test_support.h"
#include "formats/registry.h"
#include "formats/tiff/tiff.h"

#ifdef BRIMVALE_HAVE_JXR
#include "formats/hd_photo.h"
#endif

namespace brimvale {
namespace {

using namespace formattest;

#ifdef BRIMVALE_HAVE_JXR

// Detects the format from the bytes alone, without a file name.
int detect(const std::vector<uint8_t>& bytes)
{
    MemoryInStream in(bytes.data(), bytes.size());
    return detectStreamType(in);
}

constexpr const char* kEncoder = "JxrEncApp";
constexpr const char* kDecoder = "JxrDecApp";

// Skips the test when either jxrlib command-line tool is absent.
#define REQUIRE_JXR_TOOLS() \
    BRIMVALE_REQUIRE_PEER(haveProgram(kEncoder) && haveProgram(kDecoder), "JxrEncApp / JxrDecApp not installed")

/// A pattern with an alpha ramp that has fully transparent and opaque parts.
void addAlpha(Image& bmp)
{
    Image& a = bmp.alphaChannel();
    // Columns 0 to 2 get 0, the last two (x > width - 3) get 255, and the rest get (x * 37 + y *
    // 11) & 0xFF, e.g. x = 5, y = 2 gives 207.
    for (int y = 0; y < bmp.height(); ++y)
        for (int x = 0; x < bmp.width(); ++x)
            a.row(y)[x] = uint8_t(x < 3 ? 0 : x > bmp.width() - 3 ? 255 : (x * 37 + y * 11) & 0xFF);
}

/// The peer's decoding of an HD Photo file, written as TIFF and read back.
bool peerDecode(const ScratchDir& dir, const std::vector<uint8_t>& file, Image& out)
{
    writeBytes(dir / "peer-in.jxr", file);
    const fs::path tif = dir / "peer-out.tif";
    // The peer decoder writes TIFF, which this project's TIFF reader then loads; a failed run
    // returns false, with the tool's output discarded.
    if (!run(std::string(kDecoder) + " -i " + quoted(dir / "peer-in.jxr") + " -o " + quoted(tif) + " >/dev/null 2>&1"))
        return false;
    CodecParams params;
    params.nativePixelFormat = true;   // grey stays grey
    return readWith(readTiffStream, readBytes(tif), out, params);
}

/// Every sample and alpha value of two pictures of one format.
::testing::AssertionResult sameSamples(const Image& got, const Image& want)
{
    // Size and pixel format must match before any bytes are compared.
    if (got.width() != want.width() || got.height() != want.height() || got.pixelFormat() != want.pixelFormat())
        return ::testing::AssertionFailure() << "got " << got.width() << 'x' << got.height() << " format "
                                             << int(got.pixelFormat()) << ", want " << want.width() << 'x'
                                             << want.height() << " format " << int(want.pixelFormat());
    // Only the bytes the pixels use are compared, so row padding is ignored: 12 bw1 pixels give 2
    // bytes, and 19 grey16 pixels give 38.
    const size_t rowBytes = (size_t(got.width()) * size_t(bitsPerPixel(got.pixelFormat())) + 7) / 8;
    for (int y = 0; y < got.height(); ++y)
        if (std::memcmp(got.row(y), want.row(y), rowBytes) != 0)
            return ::testing::AssertionFailure() << "row " << y << " differs";
    // Alpha is checked only when the expected picture has it; an extra alpha channel in got is
    // accepted.
    if (want.alphaIfAny() && !got.alphaIfAny())
        return ::testing::AssertionFailure() << "alpha lost";
    // Alpha rows hold one byte per pixel.
    if (want.alphaIfAny())
        for (int y = 0; y < got.height(); ++y)
            if (std::memcmp(got.alphaIfAny()->row(y), want.alphaIfAny()->row(y), size_t(got.width())) != 0)
                return ::testing::AssertionFailure() << "alpha row " << y << " differs";
    return ::testing::AssertionSuccess();
}

std::vector<uint8_t> peerEncoded(const ScratchDir& dir, const fs::path& input)
{
    const fs::path out = dir / "peer.jxr";
    // An empty result means the encoder run failed.
    if (!run(std::string(kEncoder) + " -i " + quoted(input) + " -o " + quoted(out) + " -q 1 >/dev/null 2>&1"))
        return {};
    return readBytes(out);
}

TEST(HdPhoto, PeerEncodedFilesReadToThePeersPixels)
{
    REQUIRE_JXR_TOOLS();
    ScratchDir dir;
    // Odd sizes: not a whole number of 16 x 16 macroblocks.
    Image rgb;
    makePattern(rgb, 37, 21);
    // The RGB input goes to the peer as PPM, the RGBA input as TIFF written by this project.
    writeBytes(dir / "rgb.pnm", toPpm(rgb));

    Image rgba;
    makePattern(rgba, 29, 19);
    addAlpha(rgba);
    CodecParams tiffParams;
    writeBytes(dir / "rgba.tif", writeChecked(writeTiffStream, rgba, tiffParams));

    struct Case {
        const char* input;
        const Image* original;
    } const cases[] = {{"rgb.pnm", &rgb}, {"rgba.tif", &rgba}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        const std::vector<uint8_t> file = peerEncoded(dir, dir / c.input);
        ASSERT_FALSE(file.empty()) << "the peer encoder refused " << c.input;
        // Detection must recognise the peer's output as HD Photo.
        EXPECT_EQ(detect(file), FileType::hdPhoto);

        Decoded ours;
        decodeInto(ours, readHdPhotoStream, file);
        ASSERT_FALSE(ours.aborting) << ours.status.reason;
        Image peer;
        ASSERT_TRUE(peerDecode(dir, file, peer));
        // Ours and the peer's decoding must agree once both are turned into RGBA.
        EXPECT_TRUE(samePixels(toRgba(ours.bmp), toRgba(peer)));
        // Lossless at -q 1: also the picture that went in.
        EXPECT_TRUE(sameSamples(ours.bmp, *c.original));
        // The header fields carry the source size as well.
        EXPECT_EQ(ours.params.width, c.original->width());
        EXPECT_EQ(ours.params.height, c.original->height());
    }
}

TEST(HdPhoto, OurFilesDecodeWithThePeerToWhatWasWritten)
{
    REQUIRE_JXR_TOOLS();
    ScratchDir dir;
    Image rgb;
    makePattern(rgb, 40, 33);
    Image rgba;
    makePattern(rgba, 17, 9);
    addAlpha(rgba);
    Image grey;
    makePattern(grey, 21, 18);
    // Converted after drawing, so the grey picture holds the pattern's grey values.
    grey.setPixelFormat(PixelFormat::grey8);
    Image grey16;
    ASSERT_TRUE(grey16.allocate(19, 7, PixelFormat::grey16));
    for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 19; ++x) {
            // v can pass 65535, and the two casts keep its low 16 bits, low byte first, e.g. x =
            // 1, y = 0 gives 3449, stored as bytes 121 and 13.
            const unsigned v = unsigned(x * 3449 + y * 977);
            grey16.row(y)[2 * x] = uint8_t(v);
            grey16.row(y)[2 * x + 1] = uint8_t(v >> 8);
        }
    struct Case {
        const char* name;
        Image* picture;
    } const cases[] = {{"rgb24", &rgb}, {"rgb24 + alpha", &rgba}, {"grey8", &grey}, {"grey16", &grey16}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CodecParams params;
        // Different horizontal and vertical values make a swap show in the read-back.
        params.setDpiX(150);
        params.setDpiY(72);
        const std::vector<uint8_t> file = writeChecked(writeHdPhotoStream, *c.picture, params);
        ASSERT_FALSE(file.empty());
        EXPECT_EQ(detect(file), FileType::hdPhoto);

        Image peer;
        ASSERT_TRUE(peerDecode(dir, file, peer));
        // The peer's decoding must equal the written samples byte for byte, pixel format included.
        EXPECT_TRUE(sameSamples(peer, *c.picture));

        Decoded ours;
        decodeInto(ours, readHdPhotoStream, file);
        ASSERT_FALSE(ours.aborting) << ours.status.reason;
        EXPECT_TRUE(sameSamples(ours.bmp, *c.picture));
        // Resolution must come back within 0.01 of what was set.
        EXPECT_NEAR(ours.params.dpiXf, 150, 0.01);
        EXPECT_NEAR(ours.params.dpiYf, 72, 0.01);
    }
}

TEST(HdPhoto, OtherPixelFormatsAreWrittenAsColourOrGrey)
{
    // Black and white goes as grey, a palette as colour, CMYK as CMYK.
    Image bw;
    ASSERT_TRUE(bw.allocate(12, 5, PixelFormat::bw1));
    for (int y = 0; y < 5; ++y)
        bw.row(y)[0] = uint8_t(0xA5 ^ y), bw.row(y)[1] = 0xF0;
    Image palette;
    makePattern(palette, 13, 11);
    palette.setPixelFormat(PixelFormat::palette8);
    Image cmyk;
    makePattern(cmyk, 14, 6);
    cmyk.setPixelFormat(PixelFormat::cmyk);
    // No peer tools are needed; the colour bytes read back must equal the source's.
    for (Image* picture : {&bw, &palette, &cmyk}) {
        SCOPED_TRACE(int(picture->pixelFormat()));
        CodecParams params;
        const std::vector<uint8_t> file = writeChecked(writeHdPhotoStream, *picture, params);
        Decoded ours;
        decodeInto(ours, readHdPhotoStream, file);
        ASSERT_FALSE(ours.aborting) << ours.status.reason;
        EXPECT_EQ(rgbBytes(ours.bmp), rgbBytes(*picture));
    }
}

TEST(HdPhoto, AlphaIsKeptWhateverFormCarriesIt)
{
    REQUIRE_JXR_TOOLS();
    ScratchDir dir;
    // Alpha in the pixels of a four-channel picture.
    Image packed;
    ASSERT_TRUE(packed.allocate(15, 6, PixelFormat::rgba32));
    // Collects the expected RGBA run, with the first and third source bytes of each pixel swapped.
    Rgba packedWant{15, 6, {}};
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 15; ++x) {
            uint8_t* p = packed.row(y) + 4 * x;
            p[0] = uint8_t(x * 17), p[1] = uint8_t(y * 40), p[2] = uint8_t(200 - x * 5), p[3] = uint8_t(x * 18);
            packedWant.px.insert(packedWant.px.end(), {p[2], p[1], p[0], p[3]});
        }
    // A separate alpha channel on black and white, which cannot stay grey.
    Image bw;
    ASSERT_TRUE(bw.allocate(10, 4, PixelFormat::bw1));
    for (int y = 0; y < 4; ++y)
        bw.row(y)[0] = uint8_t(0x3C << y), bw.row(y)[1] = 0x80;
    addAlpha(bw);
    // The expected RGBA is taken from the source before writing.
    const Rgba bwWant = toRgba(bw);

    struct Case {
        const char* name;
        Image* picture;
        const Rgba* want;
    } const cases[] = {{"rgba32", &packed, &packedWant}, {"bw1 + alpha", &bw, &bwWant}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CodecParams params;
        const std::vector<uint8_t> file = writeChecked(writeHdPhotoStream, *c.picture, params);
        Image peer;
        ASSERT_TRUE(peerDecode(dir, file, peer));
        // Both decoders must reproduce the source's colours and alpha.
        EXPECT_TRUE(samePixels(toRgba(peer), *c.want));
        Decoded ours;
        decodeInto(ours, readHdPhotoStream, file);
        ASSERT_FALSE(ours.aborting) << ours.status.reason;
        EXPECT_TRUE(samePixels(toRgba(ours.bmp), *c.want));
    }
}

TEST(HdPhoto, ParametersOnlyReadGivesTheHeader)
{
    Image rgb;
    makePattern(rgb, 23, 45);
    CodecParams params;
    const std::vector<uint8_t> file = writeChecked(writeHdPhotoStream, rgb, params);
    Decoded d;
    // The true argument asks for parameters only, so the picture must stay empty.
    decodeInto(d, readHdPhotoStream, file, true);
    ASSERT_FALSE(d.aborting) << d.status.reason;
    EXPECT_EQ(d.params.width, 23);
    EXPECT_EQ(d.params.height, 45);
    // 8 bits and 3 samples for an RGB picture.
    EXPECT_EQ(d.params.bitsPerSample, 8);
    EXPECT_EQ(d.params.samplesPerPixel, 3);
    EXPECT_TRUE(d.bmp.empty());
}

/// The file with the value of directory entry `id` replaced.
std::vector<uint8_t> withEntryValue(std::vector<uint8_t> file, uint16_t id, uint32_t value)
{
    // The first directory offset is the little-endian 32-bit value at byte 4; the directory starts
    // with a 16-bit entry count, followed by 12-byte entries whose 4-byte value sits at offset 8.
    const uint32_t at = le32At(file, 4);
    for (uint16_t i = 0; i < le16At(file, at); ++i) {
        const size_t e = at + 2 + size_t(i) * 12;
        if (le16At(file, e) == id)
            return with(file, e + 8, {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)});
    }
    // An absent entry fails the test and returns the file unchanged.
    ADD_FAILURE() << "no entry " << id;
    return file;
}

TEST(HdPhoto, DamagedFilesFailWithAReason)
{
    Image rgb;
    makePattern(rgb, 40, 40);
    CodecParams params;
    const std::vector<uint8_t> file = writeChecked(writeHdPhotoStream, rgb, params);
    ASSERT_GT(file.size(), 200u);

    std::vector<std::vector<uint8_t>> bad = {
        {},
        {'I', 'I', 0xBC, 0x01},
        std::vector<uint8_t>(300, 0x5A),
        cut(file, 40),
        cut(file, file.size() / 2),
        cut(file, file.size() - 1),
        with(file, 4, {0xF0, 0xFF, 0xFF, 0x7F}),   // directory far beyond the end
        // Values the library would stop the program on.
        withEntryValue(file, 0xBC02, 0x10000000),   // orientation
        withEntryValue(file, 0xBC01, 0xFFFFFFF0),   // pixel format far beyond the end
        withEntryValue(file, 0xBC80, 0),            // width
        withEntryValue(file, 0xBCC1, 0x7FFFFFFF),   // coded data longer than the file
    };
    // Counted before the noisy file is added, so every case listed so far must be refused.
    const size_t mustFail = bad.size();
    // The coded picture overwritten with noise.
    std::vector<uint8_t> noisy = file;
    // Every byte from the first third onward is replaced by a value that changes with its
    // position.
    for (size_t i = file.size() / 3; i < file.size(); ++i)
        noisy[i] = uint8_t(i * 131 + 7);
    bad.push_back(noisy);
    for (size_t i = 0; i < bad.size(); ++i) {
        SCOPED_TRACE(i);
        // Each damaged file is tried both as a header-only read and as a full read.
        for (bool paramsOnly : {true, false}) {
            Decoded d;
            decodeInto(d, readHdPhotoStream, bad[i], paramsOnly);
            // Noise in the coded data may still decode to some picture; it
            // must not crash, and a failure must say why.
            if (d.aborting)
                EXPECT_FALSE(d.status.reason.empty());
            else if (i < mustFail)
                ADD_FAILURE() << "accepted";
        }
    }
}

TEST(HdPhoto, CodedDataThatCrashesTheLibraryFailsCleanly)
{
    // Found by the fuzzer: the library's decoder reads far out of bounds.
    const fs::path sample = fs::path(__FILE__).parent_path() / "fuzz_regressions" / "hd-photo-coded-data-crash.wdp";
    // An empty read fails here, so an absent sample cannot pass unnoticed.
    const std::vector<uint8_t> file = readBytes(sample);
    ASSERT_FALSE(file.empty()) << sample;
    Decoded d;
    decodeInto(d, readHdPhotoStream, file);
    EXPECT_TRUE(d.aborting);
    // The refusal must be reported as invalid data, and the reason is printed if it is not.
    EXPECT_EQ(d.status.error, IoError::invalid) << d.status.reason;
}

TEST(HdPhoto, EmptyPictureIsRefused)
{
    Image empty;
    CodecParams params;
    MemoryOutStream out;
    // writeFailure returns the writer's failure message; an empty picture must give one and write
    // no bytes.
    EXPECT_FALSE(writeFailure(writeHdPhotoStream, out, empty, params).empty());
    EXPECT_TRUE(out.bytes().empty());
}

TEST(HdPhoto, RegistryHasTheEntryLastWithReaderAndWriter)
{
    const FileFormatList& list = fileFormatRegistry();
    ASSERT_FALSE(list.empty());
    const FileFormatInfo* entry = findFileFormat(FileType::hdPhoto);
    ASSERT_NE(entry, nullptr);
    // Formats added from outside come after it; among the built-in ones only
    // the newer photo formats follow it.
    bool after = false;
    for (const auto& e : list) {
        // Once the HD Photo entry has been passed, every internal entry must be one of the four
        // listed types.
        if (after && e->internal)
            EXPECT_TRUE(e->fileType == FileType::webp || e->fileType == FileType::avif ||
                        e->fileType == FileType::heif || e->fileType == FileType::jpegXl)
                << e->description;
        // Set after the check, so the HD Photo entry itself is not checked.
        after = after || e.get() == entry;
    }
    EXPECT_EQ(entry->description, "Microsoft HD Photo");
    EXPECT_EQ(entry->extensions, "WDP;HDP");
    EXPECT_TRUE(entry->readHook);
    EXPECT_TRUE(entry->writeHook);
    // Extension matching ignores case: a.HDP is readable and a.hdp is writable.
    EXPECT_EQ(fileTypeForWriting(".wdp"), FileType::hdPhoto);
    EXPECT_TRUE(isReadableFile("a.HDP"));
    EXPECT_TRUE(isWritableFile("a.hdp"));
}

#else

TEST(HdPhoto, NoEntryWithoutTheLibrary)
{
    // Without BRIMVALE_HAVE_JXR, the format is absent from the registry and there is no writer for
    // "hdp".
    EXPECT_EQ(findFileFormat(FileType::hdPhoto), nullptr);
    EXPECT_FALSE(writerForExtension("hdp").write);
}

#endif

}  // namespace
}  // namespace brimvale
