// JPEG adapter: peer-written files decode exactly as libjpeg decodes them for
// ImageMagick, our files are read by ImageMagick, markers and resolution
// survive, damaged data fails cleanly.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "formats/format_test_support.h"
#include "formats/jpeg.h"

namespace brimvale {
namespace {

using namespace formattest;

bool readJpeg(const std::vector<uint8_t>& bytes, Image& bmp, CodecParams& params, bool paramsOnly = false)
{
    return readWith(readJpegStream, bytes, bmp, params, paramsOnly);
}

std::vector<uint8_t> writeJpeg(Image& bmp, CodecParams& params, bool* ok = nullptr)
{
    return writeWith(writeJpegStream, bmp, params, ok);
}

/// Runs ImageMagick's convert on `file` and returns the raw samples it writes.
std::vector<uint8_t> peerSamples(const fs::path& file, const std::string& options, const std::string& raw)
{
    std::vector<uint8_t> out;
    // The command is convert, the options, the input file, 8-bit depth and a raw output such as
    // "rgb:-", which writes bare samples to standard output. EXPECT_TRUE is used rather than
    // ASSERT_TRUE because gtest's fatal assertions only compile in functions that return void; on
    // failure an empty or partial vector comes back and the caller's comparison then fails.
    EXPECT_TRUE(run(std::string(kConvert) + " " + options + " " + quoted(file) + " -depth 8 " + raw + ":-", &out));
    return out;
}

/// The segments between SOI and SOS as (marker, data) pairs.
std::vector<std::pair<uint8_t, std::vector<uint8_t>>> segments(const std::vector<uint8_t>& f)
{
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> out;
    // Starts at 2 to skip the SOI marker. The loop stops at SOS (0xDA), at any byte that is not
    // 0xFF where a marker should be, or when fewer than 4 bytes remain. The length field counts
    // itself, so a segment FF E0 00 10 has len 16, 14 data bytes from at+4, and the next marker is
    // 18 bytes on.
    size_t at = 2;
    while (at + 4 <= f.size() && f[at] == 0xFF && f[at + 1] != 0xDA) {
        const size_t len = size_t(f[at + 2]) << 8 | f[at + 3];
        // A length under 2 would give a negative data range, and one past the end would read
        // beyond the file, so parsing just stops and returns what it has.
        if (len < 2 || at + 2 + len > f.size())
            break;
        out.push_back({f[at + 1], std::vector<uint8_t>(f.begin() + long(at) + 4, f.begin() + long(at + 2 + len))});
        at += 2 + len;
    }
    return out;
}

// Big-endian, as JPEG header fields are stored; the caller must keep at+1 inside the vector.
void putBe16(std::vector<uint8_t>& v, size_t at, unsigned value)
{
    v[at] = uint8_t(value >> 8);
    v[at + 1] = uint8_t(value);
}

/// An APP1 EXIF block holding only XResolution, YResolution and ResolutionUnit.
std::vector<uint8_t> exifBlock(uint32_t xNum, uint32_t xDen, uint32_t yNum, uint32_t yDen, uint16_t unit)
{
    // TIFF offsets count from the 'I' at index 6, so values = 8 + 2 + 36 + 4 = 50 lands on byte
    // 56. That is exactly where the rationals begin after the six-byte prefix, the header, the
    // count, three 12-byte entries and the next-directory word. Type 5 is a TIFF RATIONAL and type
    // 3 a SHORT.
    std::vector<uint8_t> b = {'E', 'x', 'i', 'f', 0, 0,
                              'I', 'I', 42, 0, 8, 0, 0, 0,   // little-endian, first directory at 8
                              3, 0};                         // three entries
    auto u16 = [&](uint16_t v) { b.push_back(uint8_t(v)); b.push_back(uint8_t(v >> 8)); };
    auto u32 = [&](uint32_t v) { u16(uint16_t(v)); u16(uint16_t(v >> 16)); };
    const uint32_t values = 8 + 2 + 3 * 12 + 4;   // rationals after the directory
    u16(282); u16(5); u32(1); u32(values);        // XResolution
    u16(283); u16(5); u32(1); u32(values + 8);    // YResolution
    // The SHORT unit fits inside the entry's 4-byte value field, so it is padded with a zero half
    // instead of pointing at an offset. The tests use 2 for inches and 3 for centimetres.
    u16(296); u16(3); u32(1); u16(unit); u16(0);  // ResolutionUnit
    u32(0);                                       // no next directory
    u32(xNum); u32(xDen); u32(yNum); u32(yDen);
    return b;
}

// ---- reading what a peer wrote ------------------------------------------------------------

TEST(JpegReader, DecodesPeerFilesExactlyAsLibjpeg)
{
    REQUIRE_MAGICK();
    struct Case {
        const char* name;
        const char* options;
        int colourSpace;
        bool progressive;
    };
    // colourSpace is the expected jpegColorSpace value: 1 grey, 2 YCbCr, 4 YCCK. The CMYK request
    // expects 4 because the peer stores it as YCCK.
    const Case cases[] = {
        {"baseline 2x2", "-quality 85", 2, false},
        {"baseline 2x1", "-quality 90 -sampling-factor 2x1", 2, false},
        {"progressive", "-quality 85 -interlace Plane", 2, true},
        {"grey", "-quality 85 -colorspace Gray", 1, false},
        {"grey progressive", "-quality 70 -colorspace Gray -interlace Plane", 1, true},
        {"cmyk (the peer writes YCCK)", "-quality 85 -colorspace CMYK", 4, false},
    };
    ScratchDir dir;
    Image source;
    // Neither 37 nor 23 is a multiple of 8, so every case also covers partial blocks at the right
    // and bottom edges.
    makePattern(source, 37, 23);
    writeBytes(dir / "src.ppm", toPpm(source));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case overwrites the same scratch file; bytes are read back before the next convert.
        const fs::path file = dir / "peer.jpg";
        ASSERT_TRUE(run(std::string(kConvert) + " " + quoted(dir / "src.ppm") + " " + c.options + " " + quoted(file)));
        const std::vector<uint8_t> bytes = readBytes(file);

        Image bmp;
        CodecParams params;
        ASSERT_TRUE(readJpeg(bytes, bmp, params));
        EXPECT_EQ(params.jpegColorSpace, c.colourSpace);
        EXPECT_EQ(params.jpegProgressive, c.progressive);
        EXPECT_EQ(params.bitsPerSample, 8);
        EXPECT_EQ(params.width, 37);
        EXPECT_EQ(params.height, 23);
        // Without nativePixelFormat the reader hands back rgb24 whatever the file's colour space,
        // grey and CMYK included.
        ASSERT_EQ(bmp.pixelFormat(), PixelFormat::rgb24);

        Image native;
        CodecParams nativeParams;
        // The same bytes are decoded a second time in the stored layout, so the raw samples can be
        // compared as well as the RGB rendering.
        nativeParams.nativePixelFormat = true;
        ASSERT_TRUE(readJpeg(bytes, native, nativeParams));

        // Covers both CMYK (3) and YCCK (4).
        if (c.colourSpace >= 3) {
            EXPECT_EQ(params.samplesPerPixel, 4);
            // Adobe CMYK files store 255 - ink; ImageMagick reports ink.
            const std::vector<uint8_t> ink = peerSamples(file, "", "cmyk");
            ASSERT_EQ(native.pixelFormat(), PixelFormat::cmyk);
            std::vector<uint8_t> stored, expected24;
            for (int y = 0; y < 23; ++y) {
                const uint8_t* p = native.row(y);
                // Only width × 4 bytes per row are copied, so the comparison is independent of any
                // row padding.
                stored.insert(stored.end(), p, p + 37 * 4);
            }
            for (size_t i = 0; i < ink.size(); i += 4) {
                // The expected RGB is stored × stored K / 255 with truncation. Ink c=55, k=55
                // gives stored 200 and 200 × 200 / 255 = 156; ink 0 gives 255 and full ink gives
                // 0.
                const int c0 = 255 - ink[i], m = 255 - ink[i + 1], y0 = 255 - ink[i + 2], k = 255 - ink[i + 3];
                expected24.push_back(uint8_t(c0 * k / 255));
                expected24.push_back(uint8_t(m * k / 255));
                expected24.push_back(uint8_t(y0 * k / 255));
            }
            std::vector<uint8_t> inverted(ink.size());
            for (size_t i = 0; i < ink.size(); ++i)
                inverted[i] = uint8_t(255 - ink[i]);
            // The native buffer must hold the stored values, that is 255 minus the peer's ink, not
            // ink.
            EXPECT_EQ(stored, inverted);
            EXPECT_EQ(rgbBytes(bmp), expected24);
        } else if (c.colourSpace == 1) {
            EXPECT_EQ(params.samplesPerPixel, 1);
            const std::vector<uint8_t> grey = peerSamples(file, "", "gray");
            std::vector<uint8_t> replicated;
            for (uint8_t g : grey)
                replicated.insert(replicated.end(), {g, g, g});
            EXPECT_EQ(rgbBytes(bmp), replicated);
            ASSERT_EQ(native.pixelFormat(), PixelFormat::grey8);
            std::vector<uint8_t> nativeGrey;
            for (int y = 0; y < 23; ++y)
                nativeGrey.insert(nativeGrey.end(), native.row(y), native.row(y) + 37);
            EXPECT_EQ(nativeGrey, grey);
        } else {
            EXPECT_EQ(params.samplesPerPixel, 3);
            EXPECT_EQ(rgbBytes(bmp), peerSamples(file, "", "rgb"));
            EXPECT_EQ(native.pixelFormat(), PixelFormat::rgb24);
        }
    }
}

TEST(JpegReader, ScaledDecodingMatchesLibjpeg)
{
    REQUIRE_MAGICK();
    ScratchDir dir;
    Image source;
    makePattern(source, 37, 23);
    writeBytes(dir / "src.ppm", toPpm(source));
    ASSERT_TRUE(run(std::string(kConvert) + " " + quoted(dir / "src.ppm") + " -quality 90 " + quoted(dir / "a.jpg")));
    const std::vector<uint8_t> bytes = readBytes(dir / "a.jpg");
    struct Case {
        uint8_t scale;
        int denominator, width, height;
        // Rounding examples: 37/2 = 18.5 gives 19 and 23/2 = 11.5 gives 12; 37/4 = 9.25 gives 10;
        // 23/8 = 2.875 gives 3.
        const char* peerSize;   // makes ImageMagick pick the same denominator
    };
    const Case cases[] = {
        {1, 1, 37, 23, nullptr},
        {2, 2, 19, 12, "18x11"},   // sizes round up
        {3, 4, 10, 6, "9x5"},
        {4, 8, 5, 3, "4x2"},
        {9, 1, 37, 23, nullptr},   // unknown scales read at full size
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.scale));
        Image bmp;
        CodecParams params;
        // The scale codes map to denominators 1→1, 2→2, 3→4 and 4→8; any other code, such as 9,
        // decodes at full size.
        params.jpegScale = c.scale;
        ASSERT_TRUE(readJpeg(bytes, bmp, params));
        EXPECT_EQ(params.jpegScaleUsed, c.denominator);
        EXPECT_EQ(params.width, c.width);
        EXPECT_EQ(params.height, c.height);
        // The stored size is reported unchanged while width and height describe the scaled output.
        EXPECT_EQ(params.storedWidth, 37);
        EXPECT_EQ(params.storedHeight, 23);
        ASSERT_EQ(bmp.width(), c.width);
        ASSERT_EQ(bmp.height(), c.height);
        // Without a size hint the peer decodes at full size, matching the scale 1 and 9 cases.
        const std::string options = c.peerSize ? std::string("-define jpeg:size=") + c.peerSize : std::string();
        EXPECT_EQ(rgbBytes(bmp), peerSamples(dir / "a.jpg", options, "rgb"));
    }
}

TEST(JpegReader, AutomaticScaleKeepsRequestedSize)
{
    REQUIRE_MAGICK();
    ScratchDir dir;
    // A flat 4000x3000 grey file keeps the five decodes cheap while still leaving room for every
    // denominator.
    ASSERT_TRUE(run(std::string(kConvert) + " -size 4000x3000 xc:gray60 -quality 50 " + quoted(dir / "big.jpg")));
    const std::vector<uint8_t> bytes = readBytes(dir / "big.jpg");
    struct Case {
        int wantW, wantH, denominator, width, height;
    };
    // Expected rule: the largest of 1, 2, 4 and 8 whose result still covers the request in both
    // dimensions. For 900x700, /8 gives 500x375 (too small) and /4 gives 1000x750.
    const Case cases[] = {
        {900, 700, 4, 1000, 750},     // 4000/4 >= 900 and 3000/4 >= 700
        {1000, 751, 2, 2000, 1500},   // 750 rows would be too few
        {400, 300, 8, 500, 375},
        {4000, 3000, 1, 4000, 3000},
        {0, 0, 1, 4000, 3000},        // no requested size
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.wantW << 'x' << c.wantH);
        Image bmp;
        CodecParams params;
        // jpegScale 0 asks for automatic choice. width and height go in as the wanted size and
        // come back as the decoded size.
        params.jpegScale = 0;
        params.width = c.wantW;
        params.height = c.wantH;
        ASSERT_TRUE(readJpeg(bytes, bmp, params));
        EXPECT_EQ(params.jpegScaleUsed, c.denominator);
        EXPECT_EQ(bmp.width(), c.width);
        EXPECT_EQ(bmp.height(), c.height);
        EXPECT_EQ(params.width, c.width);
    }
    // Parameters only: the stored size, the scale still chosen.
    Image untouched;
    CodecParams params;
    params.jpegScale = 0;
    params.width = 900;
    params.height = 700;
    // With paramsOnly the reported size stays the stored 4000x3000 even though denominator 4 is
    // still chosen, and no pixels are allocated.
    ASSERT_TRUE(readJpeg(bytes, untouched, params, true));
    EXPECT_EQ(params.width, 4000);
    EXPECT_EQ(params.height, 3000);
    EXPECT_EQ(params.jpegScaleUsed, 4);
    EXPECT_TRUE(untouched.empty());
}

// ---- resolution -----------------------------------------------------------------------------

TEST(JpegReader, ResolutionFromJfifAndExif)
{
    Image bmp;
    makePattern(bmp, 16, 16);
    struct Case {
        const char* name;
        // The offsets patched below follow the JFIF APP0 layout: "JFIF\0" at 6, units at 13, then
        // X and Y density as 16-bit big-endian values at 14 and 16.
        int unit, xDensity, yDensity;   // JFIF density; unit -1: no JFIF header
        std::vector<uint8_t> exif;
        int dpiX, dpiY;
        bool hasExif;
    };
    // Worked values: 39 × 2.54 = 99.06 gives 99. EXIF 144/2 = 72. EXIF 59 cm gives 149.86, which
    // becomes 149. A density with unit 1 beats EXIF. When an X rational has denominator zero, both
    // axes keep the JFIF 1,1, even though the Y value is valid.
    const Case cases[] = {
        {"inches", 1, 72, 96, {}, 72, 96, false},
        {"centimetres truncate", 2, 118, 39, {}, 299, 99, false},   // 118 * 2.54 = 299.72
        {"aspect only", 0, 1, 1, {}, 1, 1, false},                    // the loader makes it 300
        {"aspect only, EXIF inches", 0, 1, 1, exifBlock(72, 1, 144, 2, 2), 72, 72, true},
        {"aspect only, EXIF centimetres", 0, 1, 1, exifBlock(2835, 100, 59, 1, 3), 72, 149, true},   // 28.35 * 2.54 = 72.009
        {"no JFIF, EXIF", -1, 0, 0, exifBlock(300, 1, 300, 1, 2), 300, 300, true},
        {"real density wins over EXIF", 1, 150, 150, exifBlock(72, 1, 72, 1, 2), 150, 150, true},
        {"EXIF rational over zero", 0, 1, 1, exifBlock(72, 0, 72, 1, 2), 1, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CodecParams params;
        // jpegColorSpace 2 is written with a JFIF header, which these cases then patch in place.
        params.jpegColorSpace = c.unit < 0 ? 0 : 2;   // RGB files carry no JFIF header
        if (!c.exif.empty())
            params.jpegMarkers.push_back({0xE1, c.exif});
        std::vector<uint8_t> file = writeJpeg(bmp, params);
        if (c.unit >= 0) {
            // Guards the patch offsets: the file must open with APP0 carrying the JFIF identifier.
            ASSERT_EQ(file[3], 0xE0);
            ASSERT_EQ(std::memcmp(&file[6], "JFIF", 5), 0);
            file[13] = uint8_t(c.unit);
            putBe16(file, 14, unsigned(c.xDensity));
            putBe16(file, 16, unsigned(c.yDensity));
        }
        Image back;
        CodecParams read;
        // A parameters-only read is enough, because resolution and hasExif come from the headers.
        ASSERT_TRUE(readJpeg(file, back, read, true));
        EXPECT_EQ(read.dpiX, c.dpiX);
        EXPECT_EQ(read.dpiY, c.dpiY);
        EXPECT_EQ(read.hasExif, c.hasExif);
    }
}

TEST(JpegWriter, ResolutionRoundTripsAndPeerAgrees)
{
    REQUIRE_MAGICK();
    ScratchDir dir;
    Image bmp;
    makePattern(bmp, 20, 10);
    struct Case {
        int dpiX, dpiY, storedX, storedY;
    };
    // 0 is written as 300. 65632 does not fit the 16-bit density field and wraps to 96.
    const Case cases[] = {{150, 200, 150, 200}, {0, 0, 300, 300}, {65536 + 96, 72, 96, 72}};   // 16-bit fields
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.dpiX << 'x' << c.dpiY);
        CodecParams params;
        params.setDpiX(c.dpiX);
        params.setDpiY(c.dpiY);
        const std::vector<uint8_t> file = writeJpeg(bmp, params);
        Image back;
        CodecParams read;
        ASSERT_TRUE(readJpeg(file, back, read));
        EXPECT_EQ(read.dpiX, c.storedX);
        EXPECT_EQ(read.dpiY, c.storedY);
        writeBytes(dir / "r.jpg", file);
        // The peer must see the same values, with the unit written as inches.
        EXPECT_EQ(runText(std::string(kIdentify) + " -format '%x %y %U' " + quoted(dir / "r.jpg")),
                  std::to_string(c.storedX) + " " + std::to_string(c.storedY) + " PixelsPerInch");
    }
}

// ---- markers ----------------------------------------------------------------------------------

TEST(JpegWriter, MarkersSurviveRewriteInTypeOrder)
{
    REQUIRE_MAGICK();
    // A segment's length field allows at most 65533 data bytes, so the profile must be split. The
    // first chunk is 14 header bytes plus 60000 profile bytes; the second carries the other 10000.
    std::vector<uint8_t> profile(70000);   // longer than one segment: two ICC chunks
    for (size_t i = 0; i < profile.size(); ++i)
        profile[i] = uint8_t(i * 7 + 3);
    auto iccChunk = [&](int seq, size_t from, size_t to) {
        // The header is the ICC identifier with its NUL, then the sequence number and the chunk
        // count (2).
        std::vector<uint8_t> d = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, uint8_t(seq), 2};
        d.insert(d.end(), profile.begin() + long(from), profile.begin() + long(to));
        return JpegMarker{0xE2, d};
    };
    const std::string xmpText = "http://ns.adobe.com/xap/1.0/";
    // An XMP APP1 is the namespace identifier, a NUL, then the packet.
    std::vector<uint8_t> xmp(xmpText.begin(), xmpText.end());
    xmp.push_back(0);
    const std::string packet = "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>";
    xmp.insert(xmp.end(), packet.begin(), packet.end());
    const std::vector<uint8_t> exif = exifBlock(72, 1, 72, 1, 2);
    const JpegMarker comment{0xFE, {'h', 'e', 'l', 'l', 'o'}};

    CodecParams params;
    // Listed out of type order on purpose, with XMP ahead of EXIF and the comment first.
    params.jpegMarkers = {
        comment,
        iccChunk(1, 0, 60000),
        {0xE1, xmp},
        {0xEE, {'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, 1}},   // the library writes its own
        {0xE1, exif},
        iccChunk(2, 60000, profile.size()),
    };
    Image bmp;
    makePattern(bmp, 24, 16);
    const std::vector<uint8_t> file = writeJpeg(bmp, params);

    // In the file: JFIF first, then by type with EXIF first among the APP1s.
    const auto segs = segments(file);
    std::vector<uint8_t> order;
    for (const auto& s : segs)
        if (s.first >= 0xE0 || s.first == 0xFE)
            order.push_back(s.first);
    // No 0xEE appears, so the supplied APP14 is not written into this YCbCr file. EXIF goes ahead
    // of XMP even though XMP was listed first.
    EXPECT_EQ(order, (std::vector<uint8_t>{0xE0, 0xE1, 0xE1, 0xE2, 0xE2, 0xFE}));

    Image back;
    CodecParams read;
    ASSERT_TRUE(readJpeg(file, back, read));
    // The five kept markers are EXIF, XMP, two ICC chunks and the comment.
    ASSERT_EQ(read.jpegMarkers.size(), 5u);   // the JFIF header is not kept
    EXPECT_EQ(read.jpegMarkers[0].data, exif);
    EXPECT_EQ(read.jpegMarkers[1].data, xmp);
    EXPECT_EQ(read.jpegMarkers[2].type, 0xE2);
    // Byte 12 is the ICC sequence number, so index 3 must be chunk 2.
    EXPECT_EQ(read.jpegMarkers[3].data[12], 2);   // sorting by type keeps list order
    EXPECT_EQ(read.jpegMarkers[4].type, 0xFE);
    EXPECT_EQ(read.jpegMarkers[4].data, comment.data);
    EXPECT_EQ(read.inputIcc, profile);
    EXPECT_TRUE(read.hasExif);

    // Rewriting what was read gives the same markers again.
    const std::vector<uint8_t> again = writeJpeg(back, read);
    Image back2;
    CodecParams read2;
    ASSERT_TRUE(readJpeg(again, back2, read2));
    ASSERT_EQ(read2.jpegMarkers.size(), read.jpegMarkers.size());
    for (size_t i = 0; i < read.jpegMarkers.size(); ++i) {
        EXPECT_EQ(read2.jpegMarkers[i].type, read.jpegMarkers[i].type);
        EXPECT_EQ(read2.jpegMarkers[i].data, read.jpegMarkers[i].data);
    }

    // ImageMagick joins the same profile.
    ScratchDir dir;
    writeBytes(dir / "m.jpg", file);
    std::vector<uint8_t> peerProfile;
    // "icc:-" writes the joined profile to standard output.
    ASSERT_TRUE(run(std::string(kConvert) + " " + quoted(dir / "m.jpg") + " icc:-", &peerProfile));
    EXPECT_EQ(peerProfile, profile);

    // Chunks stored out of order are joined by sequence number; a set with a
    // chunk missing gives no profile.
    params.jpegMarkers = {iccChunk(2, 60000, profile.size()), iccChunk(1, 0, 60000)};
    CodecParams swapped;
    ASSERT_TRUE(readJpeg(writeJpeg(bmp, params), back, swapped, true));
    EXPECT_EQ(swapped.inputIcc, profile);
    // With chunk 1 of 2 missing the read still succeeds, but no partial profile is reported.
    params.jpegMarkers = {iccChunk(2, 60000, profile.size())};
    CodecParams partial;
    ASSERT_TRUE(readJpeg(writeJpeg(bmp, params), back, partial, true));
    EXPECT_TRUE(partial.inputIcc.empty());
}

TEST(JpegReader, SecondApp0IsKeptFirstIsNot)
{
    Image bmp;
    makePattern(bmp, 8, 8);
    CodecParams params;
    // A JFXX APP0 written after the writer's own JFIF header. On reading, only the first APP0 is
    // dropped, so this one comes back.
    const JpegMarker jfxx{0xE0, {'J', 'F', 'X', 'X', 0, 0x13}};
    params.jpegMarkers = {jfxx};
    const std::vector<uint8_t> file = writeJpeg(bmp, params);
    Image back;
    CodecParams read;
    ASSERT_TRUE(readJpeg(file, back, read, true));
    ASSERT_EQ(read.jpegMarkers.size(), 1u);
    EXPECT_EQ(read.jpegMarkers[0].type, 0xE0);
    EXPECT_EQ(read.jpegMarkers[0].data, jfxx.data);
}

// ---- writing ----------------------------------------------------------------------------------

TEST(JpegWriter, PeerReadsEveryColourSpace)
{
    REQUIRE_MAGICK();
    ScratchDir dir;
    Image bmp;
    makePattern(bmp, 40, 30);
    const std::vector<uint8_t> source = rgbBytes(bmp);
    std::vector<uint8_t> sourceGrey;
    for (size_t i = 0; i < source.size(); i += 3)
        sourceGrey.push_back(uint8_t((299 * source[i] + 587 * source[i + 1] + 114 * source[i + 2] + 500) / 1000));
    struct Case {
        const char* name;
        uint8_t colourSpace;
        uint8_t sampling;
        bool progressive;
        const char* peerColourSpace;
        const char* peerSampling;
        int channels;
    };
    // colourSpace: 0 RGB, 1 grey, 2 YCbCr, 3 CMYK, 4 YCCK, anything else RGB. sampling 0 means
    // 2x1, 1 means 2x2 for YCbCr, and 2 means 1x1; RGB and CMYK stay 1x1 with code 1, and YCCK
    // subsamples only Y and K.
    const Case cases[] = {
        {"RGB", 0, 1, false, "sRGB", "1x1,1x1,1x1", 3},
        {"grey", 1, 1, false, "Gray", "1x1", 1},
        {"YCbCr 2x2", 2, 1, false, "sRGB", "2x2,1x1,1x1", 3},
        {"YCbCr 2x1", 2, 0, false, "sRGB", "2x1,1x1,1x1", 3},
        {"YCbCr 1x1 progressive", 2, 2, true, "sRGB", "1x1,1x1,1x1", 3},
        {"CMYK", 3, 1, false, "CMYK", "1x1,1x1,1x1,1x1", 4},
        {"YCCK", 4, 1, false, "CMYK", "2x2,1x1,1x1,2x2", 4},
        {"unknown value is RGB", 9, 1, false, "sRGB", "1x1,1x1,1x1", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CodecParams params;
        params.jpegColorSpace = c.colourSpace;
        params.jpegChromaSampling = c.sampling;
        params.jpegProgressive = c.progressive;
        // High quality keeps the mean error inside the 2 and 8 limits checked below.
        params.jpegQuality = 95;
        bool ok = false;
        const std::vector<uint8_t> file = writeJpeg(bmp, params, &ok);
        ASSERT_TRUE(ok);
        ASSERT_GE(file.size(), 4u);
        // A complete write ends with the EOI marker.
        EXPECT_EQ(file[file.size() - 2], 0xFF);
        EXPECT_EQ(file[file.size() - 1], 0xD9);
        const fs::path path = dir / "w.jpg";
        writeBytes(path, file);
        // The peer reports interlace as "JPEG" for progressive files and "None" otherwise.
        EXPECT_EQ(runText(std::string(kIdentify) + " -format '%[colorspace] %[jpeg:sampling-factor] %[interlace]' " + quoted(path)),
                  std::string(c.peerColourSpace) + " " + c.peerSampling + (c.progressive ? " JPEG" : " None"));

        // Our reader agrees with the peer to the bit, and both stay near the source.
        Image back;
        CodecParams read;
        read.nativePixelFormat = true;
        ASSERT_TRUE(readJpeg(file, back, read));
        if (c.channels == 1) {
            const std::vector<uint8_t> grey = peerSamples(path, "", "gray");
            std::vector<uint8_t> ours;
            for (int y = 0; y < back.height(); ++y)
                ours.insert(ours.end(), back.row(y), back.row(y) + back.width());
            EXPECT_EQ(ours, grey);
            EXPECT_LE(meanDifference(grey, sourceGrey), 2);
        } else if (c.channels == 4) {
            ASSERT_EQ(back.pixelFormat(), PixelFormat::cmyk);
            const std::vector<uint8_t> ink = peerSamples(path, "", "cmyk");
            std::vector<uint8_t> ours;
            for (int y = 0; y < back.height(); ++y)
                for (int x = 0; x < back.width() * 4; ++x)
                    ours.push_back(uint8_t(255 - back.row(y)[x]));
            EXPECT_EQ(ours, ink);
            EXPECT_LE(meanDifference(peerSamples(path, "", "rgb"), source), 8);   // far below what swapped channels give
        } else {
            const std::vector<uint8_t> rgb = peerSamples(path, "", "rgb");
            EXPECT_EQ(rgbBytes(back), rgb);
            EXPECT_LE(meanDifference(rgb, source), 8);
        }
    }
}

// An untouched CodecParams must give colour space 2, 2x2 sampling, quality 80 and 300 dpi in
// inches.
TEST(JpegWriter, DefaultsAreYcbcr2x2Quality80At300Dpi)
{
    REQUIRE_MAGICK();
    ScratchDir dir;
    Image bmp;
    makePattern(bmp, 64, 48);
    CodecParams params;
    writeBytes(dir / "d.jpg", writeJpeg(bmp, params));
    EXPECT_EQ(runText(std::string(kIdentify) + " -format '%[jpeg:colorspace] %[jpeg:sampling-factor] %Q %x %y %U' " + quoted(dir / "d.jpg")),
              "2 2x2,1x1,1x1 80 300 300 PixelsPerInch");
}

TEST(JpegWriter, OtherFormatsAreWrittenAsColour)
{
    struct Case {
        const char* name;
        PixelFormat format;
    };
    const Case cases[] = {{"bw1", PixelFormat::bw1}, {"grey8", PixelFormat::grey8}, {"palette8", PixelFormat::palette8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Image bmp;
        // Each format is filled through memset: rows 0 to 3 get byte 0 and rows 4 to 7 get 0xFF,
        // so the decoded top half must be dark and the bottom half light.
        ASSERT_TRUE(bmp.allocate(16, 8, c.format));
        for (int y = 0; y < 8; ++y)
            std::memset(bmp.row(y), y < 4 ? 0 : 0xFF, bmp.rowLength());
        if (c.format == PixelFormat::palette8) {
            // Only indexes 0 and 255 occur in the palette8 fill, so only those two entries are
            // set.
            bmp.writePalette(0, Rgb{0, 0, 0});
            bmp.writePalette(255, Rgb{255, 255, 255});
        }
        CodecParams params;
        params.jpegQuality = 100;
        bool ok = false;
        const std::vector<uint8_t> file = writeJpeg(bmp, params, &ok);
        ASSERT_TRUE(ok);
        Image back;
        CodecParams read;
        ASSERT_TRUE(readJpeg(file, back, read));
        // Quality 100 still leaves small error, so the green channel is checked against 4 and 251
        // rather than for exact values.
        EXPECT_LE(back.pixelRGB(3, 1).g, 4);
        EXPECT_GE(back.pixelRGB(3, 6).g, 251);
        // Any conversion to colour must work on a copy, because the input image keeps its format.
        EXPECT_EQ(bmp.pixelFormat(), c.format);   // the caller's picture is left alone
    }
}

TEST(JpegWriter, EmptyFailedAndCancelledWrites)
{
    {
        SCOPED_TRACE("empty picture");
        Image empty;
        CodecParams params;
        // ok starts true, so the check proves the writer sets it to false for an empty image.
        bool ok = true;
        EXPECT_TRUE(writeJpeg(empty, params, &ok).empty());
        EXPECT_FALSE(ok);
    }
    Image bmp;
    makePattern(bmp, 300, 300);
    {
        SCOPED_TRACE("stream refuses");
        CodecParams params;
        // Constructed with 1000; as the trace says, this stream refuses the write, and the writer
        // must answer by setting aborting.
        LimitedOut out(1000);
        Progress p;
        writeJpegStream(out, bmp, params, p.record);
        EXPECT_TRUE(p.aborting);
    }
    {
        SCOPED_TRACE("cancelled half way");
        CodecParams params;
        MemoryOutStream out;
        Progress p;
        std::vector<int> seen;
        // The hook records every reported percentage and sets aborting once 50 is reached.
        p.record.hook = [&](int percent) {
            seen.push_back(percent);
            if (percent >= 50)
                p.aborting = true;
        };
        writeJpegStream(out, bmp, params, p.record);
        EXPECT_TRUE(p.aborting);
        ASSERT_FALSE(seen.empty());
        // No progress may be reported after the abort, so the last value seen is exactly 50.
        EXPECT_EQ(seen.back(), 50);
        const auto& b = out.bytes();
        // The cancelled output must not end in EOI, so it cannot pass for a finished file.
        EXPECT_FALSE(b.size() >= 2 && b[b.size() - 2] == 0xFF && b[b.size() - 1] == 0xD9);
    }
}

// ---- damaged and hostile input ---------------------------------------------------------

TEST(JpegReader, StartOfImageWithinFirst150Bytes)
{
    Image bmp;
    makePattern(bmp, 8, 8);
    CodecParams params;
    const std::vector<uint8_t> file = writeJpeg(bmp, params);
    // Up to 149 bytes of leading junk are accepted, and 150 or more are not; 149 and 150 pin the
    // boundary.
    for (size_t junk : {size_t(0), size_t(1), size_t(149), size_t(150), size_t(400)}) {
        SCOPED_TRACE(junk);
        std::vector<uint8_t> data(junk, 0x20);
        data.insert(data.end(), file.begin(), file.end());
        Image back;
        CodecParams read;
        EXPECT_EQ(readJpeg(data, back, read), junk < 150);
        // A failed read leaves the image empty, so its width is 0.
        EXPECT_EQ(back.width(), junk < 150 ? 8 : 0);
    }
}

TEST(JpegReader, CutShortKeepsDecodedRowsAndAborts)
{
    Image bmp;
    makePattern(bmp, 64, 64);
    CodecParams params;
    params.jpegQuality = 90;
    const std::vector<uint8_t> file = writeJpeg(bmp, params);
    Image whole;
    CodecParams wholeParams;
    ASSERT_TRUE(readJpeg(file, whole, wholeParams));

    // Half the entropy-coded data: the top rows are there, the file is still bad.
    const std::vector<uint8_t> half(file.begin(), file.begin() + long(file.size() * 2 / 3));
    Image part;
    CodecParams partParams;
    EXPECT_FALSE(readJpeg(half, part, partParams));
    // The image is allocated at full height before decoding fails, and the rows decoded so far
    // stay in it.
    ASSERT_EQ(part.height(), 64);
    for (int y = 0; y < 8; ++y)
        EXPECT_EQ(std::memcmp(part.row(y), whole.row(y), 64 * 3), 0) << "row " << y;

    // Only the end-of-image marker missing: every row decoded, nothing lost.
    const std::vector<uint8_t> noEoi(file.begin(), file.end() - 2);
    Image nearly;
    CodecParams nearlyParams;
    // A scan that is complete but has no EOI still counts as a success.
    EXPECT_TRUE(readJpeg(noEoi, nearly, nearlyParams));

    // Every cut: never a crash; a cut inside the headers or scan fails.
    for (size_t n = 0; n + 2 < file.size(); n += 7) {
        const std::vector<uint8_t> cut(file.begin(), file.begin() + long(n));
        Image b;
        CodecParams p;
        EXPECT_FALSE(readJpeg(cut, b, p)) << "cut at " << n;
    }
}

TEST(JpegReader, DamagedFilesNeverCrash)
{
    Image bmp;
    makePattern(bmp, 48, 40);
    for (bool progressive : {false, true}) {
        CodecParams params;
        params.jpegProgressive = progressive;
        const std::vector<uint8_t> file = writeJpeg(bmp, params);
        // A fixed seed makes every round reproducible.
        uint32_t seed = 12345;
        for (int round = 0; round < 400; ++round) {
            std::vector<uint8_t> bad = file;
            // Rounds flip 1 to 4 bits in turn.
            for (int k = 0; k < 1 + round % 4; ++k) {
                seed = seed * 1103515245 + 12345;
                // Positions start at 2, so SOI stays intact and the damage reaches the decoder's
                // later checks.
                const size_t at = 2 + (seed >> 8) % (bad.size() - 2);
                bad[at] ^= uint8_t(1 << ((seed >> 4) % 8));
            }
            Image b;
            CodecParams p;
            // Native and rgb24 output alternate so both conversion paths see damaged data.
            p.nativePixelFormat = round % 2 == 0;
            readJpeg(bad, b, p);   // any outcome but a crash
        }
    }
    // Damage the decoder must notice.
    struct Case {
        const char* name;
        uint8_t marker;
        size_t offset;   // into the segment's data
        uint8_t value;
    };
    // SOF0 data is precision, height (2 bytes), width (2 bytes) and component count, then id,
    // sampling and table per component; offset 8 is the first component's quantisation table. In
    // DHT, byte 0 holds class and id, and class 2 does not exist.
    const Case cases[] = {
        {"zero height", 0xC0, 2, 0},   // low bytes: the high ones are 0 already
        {"zero width", 0xC0, 4, 0},
        {"bad precision", 0xC0, 0, 13},
        {"bad component count", 0xC0, 5, 0},
        {"undefined quantisation table", 0xC0, 8, 3},
        {"bad Huffman table class", 0xC4, 0, 0x20},
    };
    CodecParams params;
    const std::vector<uint8_t> file = writeJpeg(bmp, params);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bad = file;
        size_t at = 2;
        bool patched = false;
        // Walks segment by segment from after SOI and patches the first segment with the wanted
        // marker.
        while (at + 4 <= bad.size() && !patched) {
            const size_t len = size_t(bad[at + 2]) << 8 | bad[at + 3];
            if (bad[at + 1] == c.marker) {
                bad[at + 4 + c.offset] = c.value;
                patched = true;
            }
            // The segment length counts its own two bytes, hence 2 + len per step.
            at += 2 + len;
        }
        ASSERT_TRUE(patched);
        Image b;
        CodecParams p;
        EXPECT_FALSE(readJpeg(bad, b, p));
    }
}

TEST(JpegReader, HugeClaimIsRefusedBeforeAllocating)
{
    Image bmp;
    makePattern(bmp, 16, 16);
    CodecParams params;
    std::vector<uint8_t> file = writeJpeg(bmp, params);
    size_t at = 2;
    // Finds SOF0, whose data starts at at+4; height sits at data offset 1 and width at data offset
    // 3.
    while (file[at + 1] != 0xC0)
        at += 2 + (size_t(file[at + 2]) << 8 | file[at + 3]);
    putBe16(file, at + 5, 60000);   // height
    putBe16(file, at + 7, 60000);   // width
    Image b;
    CodecParams p;
    // A parameters-only read never allocates pixels, so the header alone is accepted and reports
    // the claimed width.
    EXPECT_TRUE(readJpeg(file, b, p, true));   // the header alone is fine
    EXPECT_EQ(p.width, 60000);
    EXPECT_FALSE(readJpeg(file, b, p));
    // The full read fails without leaving an image allocated.
    EXPECT_TRUE(b.empty());
}

}  // namespace
}  // namespace brimvale
