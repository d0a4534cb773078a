// Damaged and unsupported input fails with a reason that says what is wrong:
// where the data end, which field holds which value, which variant is missing.
// The fixtures are a few bytes made here, or files our own writers made, cut.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "formats/format_test_support.h"
#include "formats/gif.h"
#include "formats/jpeg.h"
#include "formats/jpeg2000.h"
#include "formats/psd/psd.h"
#include "formats/tiff/tiff.h"

namespace brimvale {
namespace {

using namespace formattest;

using Reader = void (*)(InStream&, Image&, CodecParams&, bool, ProgressRecord&);
using Writer = void (*)(OutStream&, Image&, CodecParams&, ProgressRecord&);

// Holds the abort flag and status that a ProgressRecord points at, so the reader or writer under
// test reports into it; it must outlive the call.
struct Outcome {
    bool aborting = false;
    IoStatus status;
};

// Runs `reader` over `bytes` with a fresh Outcome wired to its progress record and the frame index
// set; `paramsOut`, when given, receives the parameters the reader left behind. The record ends
// with the call, so returning a copy of the Outcome leaves nothing pointing at the local one.
Outcome readOutcome(Reader reader, const std::vector<uint8_t>& bytes, int frame = 0, bool paramsOnly = false,
                    CodecParams* paramsOut = nullptr)
{
    Outcome o;
    MemoryInStream in(bytes.data(), bytes.size());
    ProgressRecord progress;
    progress.aborting = &o.aborting;
    progress.status = &o.status;
    Image bmp;
    CodecParams params;
    params.setImageIndex(frame);
    reader(in, bmp, params, paramsOnly, progress);
    if (paramsOut)
        *paramsOut = params;
    return o;
}

// Runs `writer` into memory and expects no abort, so a fixture that failed to write shows as a
// test failure; `params` is a copy, leaving the caller's untouched.
std::vector<uint8_t> written(Writer writer, Image& bmp, CodecParams params = {})
{
    MemoryOutStream out;
    Outcome o;
    ProgressRecord progress;
    progress.aborting = &o.aborting;
    progress.status = &o.status;
    writer(out, bmp, params, progress);
    EXPECT_FALSE(o.aborting) << o.status.reason;
    return out.bytes();
}

std::vector<uint8_t> pattern(Writer writer, CodecParams params = {})
{
    Image bmp;
    makePattern(bmp, 64, 48);
    return written(writer, bmp, params);
}

std::vector<uint8_t> text(const std::string& s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

// Little-endian: 0x1234 is pushed as 0x34 then 0x12.
void put16(std::vector<uint8_t>& v, unsigned x)
{
    v.push_back(uint8_t(x));
    v.push_back(uint8_t(x >> 8));
}

void put32(std::vector<uint8_t>& v, uint32_t x)
{
    // Low half first, so 24 becomes 24, 0, 0, 0.
    put16(v, x & 0xFFFF);
    put16(v, x >> 16);
}

/// A little-endian TIFF of one uncompressed 8 x 2 grey strip; `tags` replace
/// or add single LONG values.
std::vector<uint8_t> tinyTiff(const std::map<uint16_t, uint32_t>& tags)
{
    // Defaults for one uncompressed 8 x 2 grey strip: width 8, length 2, 8 bits, compression 1,
    // photometric 1, strip at offset 8 just after the header, one sample, 2 rows per strip, 16
    // bytes.
    std::map<uint16_t, uint32_t> all = {{256, 8}, {257, 2}, {258, 8}, {259, 1}, {262, 1},
                                        {273, 8}, {277, 1}, {278, 2}, {279, 16}};
    // The map keeps tags ascending, the order a TIFF directory requires, whatever order the
    // overrides come in.
    for (const auto& [tag, value] : tags)
        all[tag] = value;
    // 'II' marks little-endian and 42 the TIFF version.
    std::vector<uint8_t> f = {'I', 'I', 42, 0};
    put32(f, 24);   // the directory follows the strip
    // Sixteen strip bytes, 0, 16, ..., 240, fill offsets 8 to 23.
    for (int i = 0; i < 16; ++i)
        f.push_back(uint8_t(i * 16));
    put16(f, unsigned(all.size()));
    for (const auto& [tag, value] : all) {
        put16(f, tag);
        // Each entry is one LONG, its value held in the 4-byte field itself. With the default nine
        // tags the file is 8 + 16 + 2 + 9 x 12 + 4 = 138 bytes.
        put16(f, 4);   // LONG
        put32(f, 1);
        put32(f, value);
    }
    // A next-directory offset of 0 ends the chain.
    put32(f, 0);
    return f;
}

/// A PSD header: signature, version, reserved, channels, height, width, depth, mode.
std::vector<uint8_t> psdHeader(unsigned version, unsigned channels, unsigned depth, unsigned mode)
{
    // 26 bytes: 4 signature, 2 version, 6 reserved, 2 channels, 4 height and 4 width (both 2), 2
    // depth, 2 mode; only the low byte of each passed value is set, so values above 255 do not
    // fit.
    std::vector<uint8_t> h = {'8', 'B', 'P', 'S', 0, uint8_t(version), 0, 0, 0, 0, 0, 0,
                              0, uint8_t(channels), 0, 0, 0, 2, 0, 0, 0, 2, 0, uint8_t(depth), 0, uint8_t(mode)};
    return h;
}

/// Two GIF frames, the second inserted after the first.
std::vector<uint8_t> twoFrameGif()
{
    // Both frames hold the same pattern; insertGifFrame must report a count of 2, so a failed
    // insertion shows through that expectation.
    Image a, b;
    makePattern(a, 40, 30);
    makePattern(b, 40, 30);
    std::vector<uint8_t> gif = written(writeGifStream, a);
    CodecParams params;
    params.gifImageIndex = 1;
    Outcome o;
    ProgressRecord progress;
    progress.aborting = &o.aborting;
    progress.status = &o.status;
    EXPECT_EQ(insertGifFrame(gif, b, params, progress), 2);
    return gif;
}

/// Offset of the second graphic control extension of a GIF (where our second
/// frame starts); 0 when there is none.
size_t secondFrameAt(const std::vector<uint8_t>& gif)
{
    // Skips the 6-byte signature and 7-byte screen descriptor, plus a global colour table when bit
    // 0x80 of the packed byte is set: 3 << (N + 1) bytes, 768 for N = 7.
    size_t at = 13 + ((gif[10] & 0x80) ? size_t(3) << ((gif[10] & 7) + 1) : 0);
    int seen = 0;
    // Data sub-blocks are a length byte and that many bytes; a zero length ends them and is
    // stepped over.
    auto skipSubBlocks = [&] {
        while (at < gif.size() && gif[at] != 0)
            at += 1 + gif[at];
        ++at;
    };
    while (at + 1 < gif.size() && gif[at] != 0x3B) {
        if (gif[at] == 0x21) {
            // Extension introducer 0x21 with label 0xF9 is a graphic control extension; the second
            // one found is returned, others are skipped with their sub-blocks.
            if (gif[at + 1] == 0xF9 && ++seen == 2)
                return at;
            at += 2;
        } else {
            // Otherwise an image descriptor is assumed: 10 bytes with the packed byte last, an
            // optional local colour table sized as above, then the LZW minimum code size byte
            // before the image data sub-blocks.
            const uint8_t packed = gif[at + 9];
            at += 10 + ((packed & 0x80) ? size_t(3) << ((packed & 7) + 1) : 0) + 1;
        }
        skipSubBlocks();
    }
    return 0;
}

/// Offset of the first JPEG segment with `marker`; 0 when there is none.
size_t segmentAt(const std::vector<uint8_t>& jpeg, uint8_t marker)
{
    // Walks segments from just after the start-of-image marker, each 0xFF, a marker byte and a
    // big-endian length that counts itself; the walk stops at the first position not holding 0xFF.
    for (size_t at = 2; at + 4 <= jpeg.size() && jpeg[at] == 0xFF; at += 2 + size_t(jpeg[at + 2] << 8 | jpeg[at + 3]))
        if (jpeg[at + 1] == marker)
            return at;
    return 0;
}

struct Case {
    const char* name;
    Reader reader;
    std::vector<uint8_t> bytes;
    IoError error;
    std::string reason;   // exact, or a prefix when it ends with '*'
    int frame = 0;
};

::testing::AssertionResult reasonMatches(const std::string& got, const std::string& want)
{
    // A trailing '*' turns `want` into a prefix: "Error with SIZ marker*" accepts any reason
    // starting with those words, and rfind from 0 tests exactly that.
    const bool prefix = !want.empty() && want.back() == '*';
    const std::string stem = prefix ? want.substr(0, want.size() - 1) : want;
    if (prefix ? got.rfind(stem, 0) == 0 : got == stem)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "reason \"" << got << "\", want \"" << want << "\"";
}

TEST(BadInput, ReadersSayWhatIsWrong)
{
    const std::vector<uint8_t> jpeg = pattern(writeJpegStream);
    const std::vector<uint8_t> j2k = pattern(writeJ2kStream);
    const std::vector<uint8_t> jp2 = pattern(writeJp2Stream);
    const std::vector<uint8_t> gif = twoFrameGif();
    const size_t frame1 = secondFrameAt(gif);
    ASSERT_GT(frame1, 0u);
    CodecParams lzw;
    // Compression 5 is LZW in TIFF.
    lzw.tiffCompression = 5;
    const std::vector<uint8_t> tiff = pattern(writeTiffStream, lzw);
    const std::vector<uint8_t> psd = pattern(writePsdStream);

    std::vector<uint8_t> jpegNoFrame = jpeg;   // an end-of-image marker in place of the frame header
    const size_t sof = segmentAt(jpeg, 0xC0);
    ASSERT_GT(sof, 0u);
    // Only the marker byte changes, from 0xC0 (baseline start-of-frame) to 0xD9, so the reader
    // meets end-of-image before any frame header.
    jpegNoFrame[sof + 1] = 0xD9;
    std::vector<uint8_t> j2kNoComponents = j2k;   // SIZ Csiz = 0
    // Csiz sits at offset 40: 2 bytes SOC, 2 the SIZ marker, 2 Lsiz, 2 Rsiz and eight 4-byte size
    // and offset fields.
    j2kNoComponents[40] = 0;
    j2kNoComponents[41] = 0;

    std::vector<uint8_t> gifZeroWidth = text("GIF89a");
    // A 4 x 4 screen with no colour tables; the image descriptor at offset 13 gives width 0 and
    // height 4, then LZW code size 2, one 2-byte sub-block, its terminator and the trailer.
    for (uint8_t b : {4, 0, 4, 0, 0, 0, 0, 0x2C, 0, 0, 0, 0, 0, 0, 4, 0, 0, 2, 2, 0x4C, 0x01, 0, 0x3B})
        gifZeroWidth.push_back(b);
    std::vector<uint8_t> gifBadCodeSize = gifZeroWidth;
    // Offset 13 + 5 is the descriptor's width and 13 + 10 the code size byte after it.
    gifBadCodeSize[13 + 5] = 4;    // width 4
    gifBadCodeSize[13 + 10] = 12;  // LZW minimum code size

    // Version 1, one channel, depth 8, mode 1, followed by three zero 4-byte section lengths and
    // then the merged image's compression field of 5.
    std::vector<uint8_t> psdMergedCompression = psdHeader(1, 1, 8, 1);
    for (int i = 0; i < 12; ++i)
        psdMergedCompression.push_back(0);   // empty colour mode data, resources, layer section
    psdMergedCompression.insert(psdMergedCompression.end(), {0, 5, 0, 0, 0, 0});

    // Truncation reasons name the cut length as the byte where data ended, so a JPEG cut at 30
    // reports byte 30; the TIFF strip case expects tinyTiff({}).size(), the file's own length,
    // because its override keeps the tag count. Reading frame 0 of the GIF cut in frame 1 fails as
    // well.
    const std::vector<Case> cases = {
        {"empty JPEG", readJpegStream, {}, IoError::truncated, "truncated at byte 0"},
        {"JPEG of text", readJpegStream, text(std::string(200, 'x')), IoError::invalid,
         "no JPEG start-of-image marker in the first 150 bytes"},
        {"JPEG cut in its scan", readJpegStream, cut(jpeg, jpeg.size() / 2), IoError::truncated,
         "truncated at byte " + std::to_string(jpeg.size() / 2)},
        {"JPEG cut in its header", readJpegStream, cut(jpeg, 30), IoError::truncated, "truncated at byte 30"},
        {"JPEG without a frame", readJpegStream, jpegNoFrame, IoError::invalid, "JPEG datastream contains no image"},

        {"J2K of text", readJ2kStream, text("not a codestream"), IoError::invalid, "no JPEG 2000 signature"},
        {"J2K cut", readJ2kStream, cut(j2k, j2k.size() / 2), IoError::truncated,
         "truncated at byte " + std::to_string(j2k.size() / 2)},
        {"JP2 cut", readJp2Stream, cut(jp2, jp2.size() / 2), IoError::truncated,
         "truncated at byte " + std::to_string(jp2.size() / 2)},
        {"J2K without components", readJ2kStream, j2kNoComponents, IoError::invalid, "Error with SIZ marker*"},

        {"GIF of four bytes", readGifStream, text("GIF8"), IoError::truncated, "truncated at byte 4"},
        {"GIF of text", readGifStream, text("not a GIF at all"), IoError::invalid, "no GIF signature"},
        {"GIF frame 1 cut in its data", readGifStream, cut(gif, gif.size() - 40), IoError::truncated,
         "truncated at byte " + std::to_string(gif.size() - 40), 1},
        {"GIF frame 1 cut in its descriptor", readGifStream, cut(gif, frame1 + 12), IoError::truncated,
         "truncated at byte " + std::to_string(frame1 + 12), 1},
        {"GIF frame 0 of a file cut in frame 1", readGifStream, cut(gif, gif.size() - 40), IoError::truncated,
         "truncated at byte " + std::to_string(gif.size() - 40), 0},
        {"GIF frame of width 0", readGifStream, gifZeroWidth, IoError::invalid, "invalid frame size 0 x 4"},
        {"GIF code size 12", readGifStream, gifBadCodeSize, IoError::invalid, "invalid LZW code size 12 in frame 0"},

        {"TIFF of text", readTiffStream, text("not a TIFF"), IoError::invalid, "no TIFF byte order mark"},
        {"BigTIFF", readTiffStream, {'I', 'I', 43, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, IoError::unsupported,
         "unsupported BigTIFF"},
        {"TIFF cut before its directory", readTiffStream, cut(tiff, tiff.size() / 2), IoError::truncated,
         "truncated at byte " + std::to_string(tiff.size() / 2)},
        {"TIFF strip past the end", readTiffStream, tinyTiff({{273, 4000}}), IoError::truncated,
         "truncated at byte " + std::to_string(tinyTiff({}).size())},
        {"TIFF width 0", readTiffStream, tinyTiff({{256, 0}}), IoError::invalid,
         "invalid TIFF tag 256 (ImageWidth) value 0"},
        {"TIFF 32-bit samples", readTiffStream, tinyTiff({{258, 32}}), IoError::unsupported,
         "unsupported TIFF tag 258 (BitsPerSample) value 32"},
        {"TIFF compression", readTiffStream, tinyTiff({{259, 34712}}), IoError::unsupported,
         "unsupported TIFF compression 34712"},
        {"TIFF photometric", readTiffStream, tinyTiff({{262, 32844}}), IoError::unsupported,
         "unsupported TIFF tag 262 (PhotometricInterpretation) value 32844"},
        {"TIFF CCITT of 8 bits", readTiffStream, tinyTiff({{259, 4}}), IoError::invalid,
         "invalid TIFF tag 258 (BitsPerSample) value 8 with CCITT compression"},
        {"TIFF LZW strip of garbage", readTiffStream, tinyTiff({{259, 5}}), IoError::invalid,
         "invalid LZW data in strip 0 (0 of 2 rows)"},

        {"PSD of text", readPsdStream, text(std::string(40, 'x')), IoError::invalid, "no PSD signature"},
        {"PSB", readPsdStream, psdHeader(2, 3, 8, 3), IoError::unsupported,
         "unsupported large document format (PSB)"},
        {"PSD depth 32", readPsdStream, psdHeader(1, 3, 32, 3), IoError::unsupported, "unsupported PSD depth 32"},
        {"PSD depth 0", readPsdStream, psdHeader(1, 3, 0, 3), IoError::invalid, "invalid PSD depth 0"},
        {"PSD header only", readPsdStream, psdHeader(1, 3, 8, 3), IoError::truncated, "truncated at byte 26"},
        {"PSD cut in its pixels", readPsdStream, cut(psd, psd.size() - 10), IoError::truncated,
         "truncated at byte " + std::to_string(psd.size() - 10)},
        {"PSD merged compression 5", readPsdStream, psdMergedCompression, IoError::invalid,
         "invalid PSD compression 5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = readOutcome(c.reader, c.bytes, c.frame);
        EXPECT_TRUE(o.aborting);
        // Errors compare as ints so a mismatch prints as numbers.
        EXPECT_EQ(int(o.status.error), int(c.error)) << o.status.reason;
        EXPECT_TRUE(reasonMatches(o.status.reason, c.reason));
    }
}

// The count of a cut animation still includes the frame the data end in, so
// a converter reading every frame meets the failure instead of a short animation.
TEST(BadInput, CutGifCountsItsLastFrame)
{
    const std::vector<uint8_t> gif = twoFrameGif();
    const std::vector<uint8_t> cutGif = cut(gif, gif.size() - 40);
    CodecParams params;
    // Read for parameters only, the cut file still succeeds and counts both frames.
    const Outcome o = readOutcome(readGifStream, cutGif, 0, true, &params);
    EXPECT_FALSE(o.aborting) << o.status.reason;
    EXPECT_EQ(params.gifImageCount, 2);
    // A file that ends right after a complete frame, without its trailer, reads.
    EXPECT_FALSE(readOutcome(readGifStream, cut(gif, gif.size() - 1), 1).aborting);
}

TEST(BadInput, WritersSayWhyTheyRefuse)
{
    Image wide;
    // 70000 pixels across exceeds each writer's side limit in the cases below; two rows keep the
    // buffer at 420000 bytes.
    ASSERT_TRUE(wide.allocate(70000, 2, PixelFormat::rgb24));
    wide.fill(0);
    struct WriteCase {
        const char* name;
        Writer writer;
        std::string reason;
    };
    const WriteCase cases[] = {
        {"JPEG", writeJpegStream, "too large: 70000 x 2, JPEG allows at most 65500 pixels a side"},
        {"GIF", writeGifStream, "too large: 70000 x 2, GIF allows at most 65535 pixels a side"},
        {"PSD", writePsdStream, "too large: 70000 x 2, PSD allows at most 30000 pixels a side"},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryOutStream out;
        Outcome o;
        ProgressRecord progress;
        progress.aborting = &o.aborting;
        progress.status = &o.status;
        CodecParams params;
        c.writer(out, wide, params, progress);
        EXPECT_TRUE(o.aborting);
        EXPECT_EQ(o.status.error, IoError::tooLarge);
        EXPECT_EQ(o.status.reason, c.reason);
    }

    // A sink that refuses bytes makes every writer say so.
    Image small;
    makePattern(small, 16, 16);
    for (Writer writer : {writeJpegStream, writeJ2kStream, writeGifStream, writeTiffStream, writePsdStream}) {
        // The sink takes at most 10 bytes; each writer must then report IoError::io with the
        // reason "write failed".
        LimitedOut out(10);
        Outcome o;
        ProgressRecord progress;
        progress.aborting = &o.aborting;
        progress.status = &o.status;
        CodecParams params;
        writer(out, small, params, progress);
        EXPECT_TRUE(o.aborting);
        EXPECT_EQ(o.status.error, IoError::io);
        EXPECT_EQ(o.status.reason, "write failed");
    }
}

}  // namespace
}  // namespace brimvale
