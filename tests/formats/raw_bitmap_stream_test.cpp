// The raw bitmap stream as a file type: no file name reaches it, saving and
// loading by type round-trips every picture kind, and a bad stream fails.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "convert/temp_folder.h"
#include "formats/codec_params.h"
#include "formats/image_file.h"
#include "formats/registry.h"
#include "image/test_support.h"
#include "platform/byte_stream.h"

namespace brimvale {
namespace {

TEST(RawBitmapStream, RegisteredWithoutNamesButReadAndWrittenByType)
{
    // findFileFormat gives null for a type with no entry, so the ASSERT stops the test before the
    // dereferences below.
    const FileFormatInfo* e = findFileFormat(FileType::rawBitmap);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->description, "Raw Bitmap");
    EXPECT_TRUE(e->readHook);
    EXPECT_TRUE(e->writeHook);
    // Zero extensions means no name lookup can reach this entry; only the type can.
    EXPECT_EQ(extensionCount(FileType::rawBitmap), 0);
    // No name leads to it, so neither loads nor saves by name pick it.
    for (const char* name : {"a.raw", "a.", "a", "a.picbitmapraw"})
        EXPECT_NE(fileTypeFromExtension(bareExtension(name)), FileType::rawBitmap) << name;
    // Writing has its own lookup: the registry tests show "pix" reading as Targa yet writing as
    // unknown, so the read checks above do not cover it.
    EXPECT_NE(fileTypeForWriting("raw"), FileType::rawBitmap);
    EXPECT_NE(fileTypeForWriting(""), FileType::rawBitmap);
}

// One round-trip case: name labels the test, format is the pixel format the picture is converted
// to, alpha adds an alpha channel, and bits and samples are the parameters expected after reading
// back, e.g. rgb24 with alpha expects 8 and 4.
struct RawCase {
    const char* name;
    PixelFormat format;
    bool alpha;
    int bits, samples;
};

class RawRoundTrip : public ::testing::TestWithParam<RawCase> {};

TEST_P(RawRoundTrip, SaveAndLoadByTypeGiveThePictureBack)
{
    const RawCase& c = GetParam();
    ImageFile out;
    Image& picture = *out.bitmap();
    // The gradient stays within a byte: at x = 6 and y = 4, x * 30 is 180, y * 40 is 160 and x * y
    // is 24.
    test::make24(picture, 7, 5, [](int x, int y) { return Rgb{uint8_t(x * 30), uint8_t(y * 40), uint8_t(x * y)}; });
    // Converting after drawing leaves the reference holding only what the chosen format keeps, so
    // the later byte comparison compares like with like.
    if (c.format != PixelFormat::rgb24)
        picture.setPixelFormat(c.format);
    if (c.alpha)
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 7; ++x)
                picture.setAlphaAt(x, y, uint8_t(x * 36 + y));
    MemoryOutStream stream;
    out.saveToStream(stream, FileType::rawBitmap);
    // Stops here with the writer's reason, since loading a failed stream would only fail later
    // with less to go on.
    ASSERT_FALSE(out.aborting) << out.status().reason;
    EXPECT_EQ(out.params().fileType, FileType::rawBitmap);

    ImageFile in;
    MemoryInStream back(stream.bytes().data(), stream.bytes().size());
    in.loadFromStream(back, FileType::rawBitmap);
    ASSERT_FALSE(in.aborting) << in.status().reason;
    const Image& got = *in.bitmap();
    EXPECT_EQ(in.params().fileType, FileType::rawBitmap);
    // Format, size and sample layout all come from the stream: 7 x 5, and bits and samples as the
    // case expects.
    EXPECT_EQ(got.pixelFormat(), c.format);
    EXPECT_EQ(in.params().width, 7);
    EXPECT_EQ(in.params().height, 5);
    EXPECT_EQ(in.params().bitsPerSample, c.bits);
    EXPECT_EQ(in.params().samplesPerPixel, c.samples);
    EXPECT_EQ(test::pixelBytes(got), test::pixelBytes(picture));
    // ASSERT because alphaIfAny is dereferenced below only when alpha is expected.
    ASSERT_EQ(got.hasAlpha(), c.alpha);
    if (c.alpha)
        EXPECT_EQ(test::pixelBytes(*got.alphaIfAny()), test::pixelBytes(*picture.alphaIfAny()));
}

// The name lambda makes each case name the test suffix, e.g.
// Formats/RawRoundTrip.SaveAndLoadByTypeGiveThePictureBack/grey.
INSTANTIATE_TEST_SUITE_P(Formats, RawRoundTrip,
                         ::testing::Values(RawCase{"colour", PixelFormat::rgb24, false, 8, 3},
                                           RawCase{"colourWithAlpha", PixelFormat::rgb24, true, 8, 4},
                                           RawCase{"grey", PixelFormat::grey8, false, 8, 1},
                                           RawCase{"palette", PixelFormat::palette8, false, 8, 1},
                                           RawCase{"oneBit", PixelFormat::bw1, false, 1, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RawBitmapStream, ParametersOnlyReadLeavesThePictureAlone)
{
    test::TempFolder dir;
    ImageFile out;
    test::make24(*out.bitmap(), 9, 4, [](int x, int) { return Rgb{uint8_t(x), 0, 0}; });
    FileOutStream file(dir / "picture.bin");
    out.saveToStream(file, FileType::rawBitmap);
    // close must succeed before the file is read back, so a failed flush fails here and not as a
    // bad read.
    ASSERT_TRUE(file.close());

    ImageFile in;
    test::make24(*in.bitmap(), 2, 2, [](int, int) { return Rgb{1, 2, 3}; });
    // The parameters come from the 9 x 4 file, while the 2 x 2 bitmap set beforehand stays
    // untouched.
    in.readImageParamsAs(dir / "picture.bin", FileType::rawBitmap);
    EXPECT_EQ(in.params().fileType, FileType::rawBitmap);
    EXPECT_EQ(in.params().width, 9);
    EXPECT_EQ(in.params().height, 4);
    EXPECT_EQ(in.bitmap()->width(), 2);
}

TEST(RawBitmapStream, DamagedStreamsFailAndEmptyPicturesAreNotWritten)
{
    ImageFile source;
    test::make24(*source.bitmap(), 6, 6, [](int x, int y) { return Rgb{uint8_t(x), uint8_t(y), 9}; });
    MemoryOutStream good;
    source.saveToStream(good, FileType::rawBitmap);
    ASSERT_FALSE(source.aborting);
    const std::vector<uint8_t>& bytes = good.bytes();

    // Three damaged copies of one good 6 x 6 stream: first byte flipped, last 10 bytes dropped,
    // and only the first 12 bytes kept.
    std::vector<uint8_t> wrongMagic = bytes;
    wrongMagic[0] ^= 0xFF;
    std::vector<uint8_t> cutShort(bytes.begin(), bytes.begin() + std::ptrdiff_t(bytes.size() - 10));
    std::vector<uint8_t> headerOnly(bytes.begin(), bytes.begin() + 12);
    for (const std::vector<uint8_t>* data : {&wrongMagic, &cutShort, &headerOnly}) {
        ImageFile in;
        MemoryInStream stream(data->data(), data->size());
        in.loadFromStream(stream, FileType::rawBitmap);
        // The size tells the failing case apart: the full length for the flipped byte, 10 less for
        // the cut, or 12.
        EXPECT_TRUE(in.aborting) << data->size();
        EXPECT_EQ(in.status().error, IoError::invalid) << data->size();
    }

    // A default ImageFile has no pixels, so saving it must abort before any byte reaches the
    // stream.
    ImageFile empty;
    MemoryOutStream nothing;
    empty.saveToStream(nothing, FileType::rawBitmap);
    EXPECT_TRUE(empty.aborting);
    EXPECT_TRUE(nothing.bytes().empty());
}

}  // namespace
}  // namespace brimvale
