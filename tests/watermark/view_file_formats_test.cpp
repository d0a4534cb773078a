// The layer and object files as the converter sees them once their hooks are
// installed: detected from files the template code writes, listed as read
// and written, parameters and pixels read, pictures written and read back.
#include "watermark/view_file_formats.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "convert/temp_folder.h"
#include "formats/codec_params.h"
#include "formats/detect.h"
#include "formats/image_file.h"
#include "formats/registry.h"
#include "image/test_support.h"
#include "platform/byte_stream.h"
#include "watermark/text_layer.h"
#include "watermark/vector_file.h"

namespace brimvale {
namespace {

using Bytes = std::vector<uint8_t>;

void writeBytes(const std::string& path, const Bytes& b)
{
    // Writes the whole buffer in binary mode, replacing any earlier file of that name.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// Reads the whole file back byte for byte; a file that cannot be opened yields an empty vector.
Bytes readBytes(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

/// A canvas as the template editor leaves it: one 40 x 30 white layer.
void makeCanvas(TextLayer& view)
{
    // The view's first layer is the canvas; if allocation fails, ASSERT_TRUE returns from this
    // helper, so callers go on with an empty layer.
    Layer& l = view.layer(0);
    ASSERT_TRUE(l.bitmap.allocate(40, 30, PixelFormat::rgb24));
    l.bitmap.fill(double(kWhite));
}

// Builds a "MW" text object whose box is 30 x 20 with inclusive edges: from (5, 5) it reaches
// right 34 and bottom 24.
VectorObject blackText(int left, int top)
{
    VectorObject o;
    o.left = left;
    o.top = top;
    o.right = left + 29;
    o.bottom = top + 19;
    o.text = "MW";
    o.penStyle = kPenNone;
    o.penColour = kBlack;
    o.font = makeLogicalFont("DejaVu Sans", 12, true);
    return o;
}

// Reports whether any pixel differs from pure white, which tells whether the text was drawn; an
// image with no pixels counts as white.
bool allWhite(const Image& bmp)
{
    for (int y = 0; y < bmp.height(); ++y)
        for (int x = 0; x < bmp.width(); ++x) {
            const Rgb c = bmp.pixelRGB(x, y);
            if (c.r != 255 || c.g != 255 || c.b != 255)
                return false;
        }
    return true;
}

class ViewFileFormats : public ::testing::Test {
protected:
    // Installs the hooks once for the suite, before any test detects, reads or writes these kinds
    // of file.
    static void SetUpTestSuite() { registerViewFileFormats(); }

    /// The three kinds of file, as the template code writes them.
    void writeSamples()
    {
        TextLayer view;
        makeCanvas(view);
        view.addObject(blackText(5, 5));
        // One view is written three ways: layers and objects together, the layers block alone, and
        // the objects block alone at scale 1.0.
        ASSERT_TRUE(view.saveLayersAndObjects(dir / "t.all"));
        Bytes layersOnly;
        ASSERT_TRUE(writeLayersFile(view, layersOnly, kLayersDeflate));
        writeBytes(dir / "t.lyr", layersOnly);
        Bytes objectsOnly;
        writeObjectsBlock(view.objectsInDrawingOrder(), 1.0, objectsOnly);
        writeBytes(dir / "t.pcv", objectsOnly);
    }

    // Each test gets its own folder; paths are built from it with operator/.
    test::TempFolder dir;
};

TEST_F(ViewFileFormats, FilesTheTemplateCodeWritesAreDetectedByContent)
{
    writeSamples();
    // With the second argument true, the type found in the content must also match the extension,
    // as the "wrong.lyr" case shows.
    EXPECT_EQ(detectFileType(dir / "t.all", true), FileType::layersAndObjects);
    EXPECT_EQ(detectFileType(dir / "t.lyr", true), FileType::layers);
    EXPECT_EQ(detectFileType(dir / "t.pcv", true), FileType::vectorObjects);
    // The template file under the editor's own name: content alone decides.
    std::filesystem::copy_file(dir / "t.all", dir / "Wobj.w");
    EXPECT_EQ(detectFileType(dir / "Wobj.w", false), FileType::layersAndObjects);
    // A name that says another of the three: verification refuses it.
    std::filesystem::copy_file(dir / "t.all", dir / "wrong.lyr");
    EXPECT_EQ(detectFileType(dir / "wrong.lyr", true), FileType::unknown);
    // The layers block cut out of the template is a layers file, the objects block an objects file.
    const Bytes all = readBytes(dir / "t.all");
    // The combined file starts with a little-endian 32-bit offset to its objects block; bytes 10
    // 02 00 00 would give 0x210, that is 528.
    const uint32_t at = uint32_t(all[0]) | uint32_t(all[1]) << 8 | uint32_t(all[2]) << 16 | uint32_t(all[3]) << 24;
    // Keeps the offset inside the file, so the tail taken below starts at a real byte.
    ASSERT_LT(at, all.size());
    const Bytes tail(all.begin() + at, all.end());
    MemoryInStream objects(tail.data(), tail.size());
    EXPECT_EQ(detectStreamType(objects), FileType::vectorObjects);
}

TEST_F(ViewFileFormats, ListedAsReadAndWrittenExceptObjectsAsPictures)
{
    // Objects can only be read, while the two layer kinds can also be written.
    for (int type : {FileType::vectorObjects, FileType::layers, FileType::layersAndObjects}) {
        const FileFormatInfo* e = findFileFormat(type);
        ASSERT_NE(e, nullptr);
        EXPECT_TRUE(e->readHook) << type;
        EXPECT_EQ(bool(e->writeHook), type != FileType::vectorObjects) << type;
    }
    // Extensions are matched without regard to case.
    EXPECT_TRUE(isReadableFile("a.ALL"));
    EXPECT_TRUE(isReadableFile("a.lyr"));
    EXPECT_TRUE(isReadableFile("a.pcv"));
    // A leading dot and the case are both ignored, and an extension that cannot be written gives
    // unknown.
    EXPECT_EQ(fileTypeForWriting(".all"), FileType::layersAndObjects);
    EXPECT_EQ(fileTypeForWriting("LYR"), FileType::layers);
    EXPECT_EQ(fileTypeForWriting("pcv"), FileType::unknown);
}

TEST_F(ViewFileFormats, ParametersAndPixelsOfEachKind)
{
    writeSamples();
    struct Case {
        const char* file;
        int type, width, height;
        bool textDrawn;
    } cases[] = {
        {"t.all", FileType::layersAndObjects, 40, 30, true},
        {"t.lyr", FileType::layers, 40, 30, false},
        {"t.pcv", FileType::vectorObjects, 35, 25, true},   // to the far corner of the text box
    };
    for (const Case& c : cases) {
        ImageFile info;
        // Reading only the parameters must leave the bitmap empty while still giving type and
        // size.
        info.readImageParams(dir / c.file);
        EXPECT_EQ(info.params().fileType, c.type) << c.file;
        EXPECT_EQ(info.params().width, c.width) << c.file;
        EXPECT_EQ(info.params().height, c.height) << c.file;
        EXPECT_TRUE(info.bitmap()->empty()) << c.file;

        ImageFile io;
        io.loadImage(dir / c.file);
        ASSERT_FALSE(io.aborting) << c.file << ": " << io.status().reason;
        EXPECT_EQ(io.params().fileType, c.type) << c.file;
        // These files carry no resolution, so the default is expected.
        EXPECT_EQ(io.params().dpiX, kDefaultDpi) << c.file;
        ASSERT_EQ(io.bitmap()->width(), c.width) << c.file;
        ASSERT_EQ(io.bitmap()->height(), c.height) << c.file;
        // The layers-only file has no objects, so its picture stays white; the other two draw the
        // text.
        EXPECT_EQ(!allWhite(*io.bitmap()), c.textDrawn) << c.file;
    }
}

TEST_F(ViewFileFormats, LayersAreMergedIntoOnePicture)
{
    TextLayer view;
    makeCanvas(view);
    // A 4 x 3 red layer at (10, 20) covers x 10..13 and y 20..22. Point (11, 21) lies inside it,
    // (9, 21) is one pixel to its left and (11, 19) one pixel above it.
    auto upper = std::make_unique<Layer>();
    ASSERT_TRUE(upper->bitmap.allocate(4, 3, PixelFormat::rgb24));
    upper->bitmap.fill(double(rgbColor(255, 0, 0)));
    upper->posX = 10;
    upper->posY = 20;
    view.insertLayer(1, std::move(upper));
    Bytes file;
    ASSERT_TRUE(writeLayersFile(view, file, kLayersDeflate));
    writeBytes(dir / "two.lyr", file);

    ImageFile io;
    io.loadImage(dir / "two.lyr");
    ASSERT_FALSE(io.aborting) << io.status().reason;
    const Image& got = *io.bitmap();
    // The merged picture keeps the size of the bottom canvas.
    ASSERT_EQ(got.width(), 40);
    ASSERT_EQ(got.height(), 30);
    EXPECT_EQ(toColor(got.pixelRGB(11, 21)), rgbColor(255, 0, 0));
    EXPECT_EQ(toColor(got.pixelRGB(9, 21)), kWhite);
    EXPECT_EQ(toColor(got.pixelRGB(11, 19)), kWhite);
}

TEST_F(ViewFileFormats, PicturesSavedAsLayerFilesReadBackUnchanged)
{
    for (const char* name : {"p.lyr", "p.all"}) {
        ImageFile out;
        // Gives each pixel distinct channel values: red 0..200 across x, green 0..180 down y.
        test::make24(*out.bitmap(), 6, 4, [](int x, int y) { return Rgb{uint8_t(40 * x), uint8_t(60 * y), 7}; });
        // A single partly transparent pixel checks that alpha survives the round trip.
        out.bitmap()->setAlphaAt(2, 1, 90);
        out.saveImage(dir / name);
        ASSERT_FALSE(out.aborting) << name << ": " << out.status().reason;
        // The written content must be detected as the type its extension names.
        EXPECT_EQ(detectFileType(dir / name, true), fileTypeFromExtension(bareExtension(name))) << name;

        ImageFile in;
        in.loadImage(dir / name);
        ASSERT_FALSE(in.aborting) << name << ": " << in.status().reason;
        EXPECT_EQ(test::pixelBytes(*in.bitmap()), test::pixelBytes(*out.bitmap())) << name;
        ASSERT_TRUE(in.bitmap()->hasAlpha()) << name;
        EXPECT_EQ(in.bitmap()->alphaAt(2, 1), 90) << name;
    }
    // Grey pictures are kept as true colour layers.
    ImageFile grey;
    // Pixel (1, 0) holds 128, which must come back as equal red, green and blue.
    test::makeGrey8(*grey.bitmap(), {{0, 128}, {255, 7}});
    grey.saveImage(dir / "g.lyr");
    ASSERT_FALSE(grey.aborting) << grey.status().reason;
    ImageFile back;
    back.loadImage(dir / "g.lyr");
    ASSERT_FALSE(back.aborting);
    EXPECT_EQ(toColor(back.bitmap()->pixelRGB(1, 0)), rgbColor(128, 128, 128));
}

TEST_F(ViewFileFormats, NoPictureWrittenAsObjectsAndBadFilesFail)
{
    ImageFile out;
    test::make24(*out.bitmap(), 3, 3, [](int, int) { return Rgb{1, 2, 3}; });
    // Objects cannot be written, so the save must abort and leave no file behind.
    out.saveImage(dir / "p.pcv");
    EXPECT_TRUE(out.aborting);
    EXPECT_FALSE(std::filesystem::exists(dir / "p.pcv"));

    writeSamples();
    Bytes cut = readBytes(dir / "t.all");
    // Dropping the last 8 bytes cuts into the objects block of the combined file.
    cut.resize(cut.size() - 8);
    const Bytes noObjects = [&] {
        Bytes b;
        // An objects block with no objects at all, which is expected to fail on reading.
        writeObjectsBlock({}, 1.0, b);
        return b;
    }();
    struct Case {
        const char* file;
        Bytes data;
    } cases[] = {
        {"cut.all", cut},
        {"junk.lyr", Bytes{'P', 'I', 'C', 'T', 'U', 'R', 'E', 'L', 'A', 'Y', 'E', 'R', 'S', 6, 0, 0, 0}},
        {"none.pcv", noObjects},
        {"empty.all", Bytes{}},
    };
    // The four cases are a truncated file, a bare header with nothing after it, an empty objects
    // block and a zero-length file; each must abort loading with a reason.
    for (const Case& c : cases) {
        writeBytes(dir / c.file, c.data);
        ImageFile in;
        in.loadImage(dir / c.file);
        EXPECT_TRUE(in.aborting) << c.file;
        EXPECT_FALSE(in.status().reason.empty()) << c.file;
        ImageFile info;
        info.readImageParams(dir / c.file);
        // Reading only the parameters of the same bad files must not report any of the three
        // kinds.
        EXPECT_EQ(info.params().fileType, FileType::unknown) << c.file;
    }
}

}  // namespace
}  // namespace brimvale
