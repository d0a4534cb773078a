#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formats/pic_io_params.h"
#include "formats/registry.h"

namespace brimvale {
namespace {

TEST(Registry, BuiltInOrderAndExtensions)
{
    // Build order is lookup order; HD Photo is only there with a codec for it.
    const std::vector<int> expected = {1, 2, 3, 4, 5, 21, 6, 7, 8, 28, 9, 10, 11, 12, 16, 13, 14,
                                       17, 18, 19, 20, 24, 25, 26, 27};
    std::vector<int> ids;
    for (const auto& e : FileFormatRegistry()) {
        if (!e->internal)
            continue;
        ids.push_back(e->fileType);
    }
    EXPECT_EQ(ids, expected);

    const TPicFileFormatInfo* raw = findFileFormat(FileTypeCameraRaw);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(raw->description, "Camera RAW");
    EXPECT_EQ(extensionCount(FileTypeCameraRaw), 13);
    EXPECT_EQ(extensionOf(FileTypeCameraRaw, 12), "SR2");
    EXPECT_EQ(extensionOf(FileTypeTiff, 5), "XIF");
    EXPECT_EQ(extensionOf(FileTypeTiff, 6), "");
    EXPECT_EQ(extensionOf(FileTypeTiff, -1), "");
    EXPECT_EQ(extensionCount(FileTypeRawBitmap), 0);
    EXPECT_EQ(extensionCount(FileTypeAvi), 0);   // no entry
    EXPECT_EQ(findFileFormat(FileTypePnm)->description, "Portable Pixmap, GrayMap, BitMap");
}

TEST(Registry, ExtensionLookup)
{
    struct Case {
        const char* extension;
        int fileType;
    };
    const Case cases[] = {
        {"JPG", FileTypeJpeg}, {".jpg", FileTypeJpeg}, {".Jpeg", FileTypeJpeg}, {"jif", FileTypeJpeg},
        {"", FileTypeUnknown}, {".", FileTypeUnknown}, {"xyz", FileTypeUnknown},
        {"..jpg", FileTypeUnknown},   // only one leading dot is dropped
        {"jpg.", FileTypeUnknown},
        {".pix", FileTypeTga}, {"XIF", FileTypeTiff}, {"v2", FileTypeDicom}, {"rle", FileTypeBmp},
        {"sr2", FileTypeCameraRaw}, {"ALL", FileTypeLayersAndObjects}, {"wbmp", FileTypeWbmp},
        {"j2c", FileTypeJ2k}, {"eps", FileTypePs}, {"pnm", FileTypePnm}, {".PNM", FileTypePnm},
        {"win", FileTypeUnknown},   // writes Targa, but is no registry extension
        {"avi", FileTypeUnknown}, {"hdp", FileTypeUnknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extension);
        EXPECT_EQ(FileTypeFromExtension(c.extension), c.fileType);
    }
}

TEST(Registry, FileExtension)
{
    EXPECT_EQ(fileExtension("/a/b/photo.JPG"), "JPG");
    EXPECT_EQ(fileExtension("/a/b.d/photo"), "");
    EXPECT_EQ(fileExtension("photo."), "");
    EXPECT_EQ(fileExtension("archive.tar.gz"), "gz");
    EXPECT_EQ(fileExtension(""), "");
}

TEST(Registry, ReadableFiles)
{
    struct Case {
        const char* name;
        bool readable;
    };
    const Case cases[] = {
        {"a.bmp", true}, {"/x/y/A.JPEG", true}, {"a.png", true}, {"a.ico", true}, {"a.Cur", true},
        {"a.wbmp", true}, {"a.jp2", true}, {"a.j2k", true}, {"a.pnm", true}, {"a.pix", true},
        {"a.ps", false}, {"a.pdf", false},   // write-only formats
        {"a.xyz", false}, {"noextension", false}, {"a.bmp/file", false}, {"", false}, {"a.avi", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IsReadableFile(c.name), c.readable);
    }
    // Cursors are read, never written.
    EXPECT_TRUE(findFileFormat(FileTypeCur)->readHook);
    EXPECT_FALSE(findFileFormat(FileTypeCur)->writeHook);
    EXPECT_TRUE(findFileFormat(FileTypeIco)->writeHook);
    EXPECT_FALSE(findFileFormat(FileTypePs)->readHook);
}

// Which names this build writes, by extension: not every extension read.
TEST(Registry, WritableExtensions)
{
    struct Case {
        const char* extension;
        int fileType;
    };
    const Case cases[] = {
        {"png", FileTypePng}, {".JPG", FileTypeJpeg}, {"tif", FileTypeTiff}, {"pnm", FileTypePnm},
        {"ppm", FileTypePnm}, {"win", FileTypeTga}, {"tga", FileTypeTga}, {"ps", FileTypePs},
        {"pix", FileTypeUnknown},   // read as Targa, never written
        {"xif", FileTypeUnknown},   // read as TIFF, never written
        {"cur", FileTypeUnknown},   // cursors are read only
        {"hdp", FileTypeUnknown},   // no HD Photo codec
        {"nef", FileTypeUnknown}, {"xyz", FileTypeUnknown}, {"", FileTypeUnknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extension);
        EXPECT_EQ(FileTypeForWriting(c.extension), c.fileType);
    }
    EXPECT_EQ(FileTypeFromExtension("pix"), FileTypeTga);
    EXPECT_TRUE(IsReadableFile("a.pix"));
    EXPECT_FALSE(IsWritableFile("a.pix"));
    EXPECT_TRUE(IsWritableFile("/x/A.PNM"));
    EXPECT_EQ(builtinWriteType("xif"), FileTypeUnknown);
    EXPECT_EQ(builtinWriteType("hdp"), FileTypeHdPhoto);   // a name of the table, whatever this build has

    // An added format with a writer writes its own extensions.
    constexpr int kId = 241;
    TPicFileFormatInfo info;
    info.fileType = kId;
    info.extensions = "ZZW";
    addFileFormat(info);
    EXPECT_EQ(FileTypeForWriting("zzw"), FileTypeUnknown);
    removeFileFormat(kId);
    info.writeHook = [](OutStream&, TPicBitmap&, TPicIOParams&, ProgressRecord&) {};
    addFileFormat(info);
    EXPECT_EQ(FileTypeForWriting("zzw"), kId);
    removeFileFormat(kId);
}

TEST(Registry, AddFindRemove)
{
    constexpr int kId = 240;
    TPicFileFormatInfo info;
    info.fileType = kId;
    info.description = "Test format";
    info.extensions = "ZZA;JPG";
    info.readHook = [](InStream&, TPicBitmap&, TPicIOParams&, bool, ProgressRecord&) {};
    addFileFormat(info);

    EXPECT_EQ(FileTypeFromExtension(".zza"), kId);
    EXPECT_EQ(FileTypeFromExtension("jpg"), FileTypeJpeg);   // the built-in entry comes first
    ASSERT_NE(findFileFormat(kId), nullptr);
    EXPECT_FALSE(findFileFormat(kId)->internal);
    EXPECT_EQ(extensionOf(kId, 1), "JPG");
    EXPECT_TRUE(IsReadableFile("x.zza"));

    EXPECT_TRUE(removeFileFormat(kId));
    EXPECT_FALSE(removeFileFormat(kId));
    EXPECT_EQ(findFileFormat(kId), nullptr);
    EXPECT_EQ(FileTypeFromExtension("zza"), FileTypeUnknown);
    EXPECT_FALSE(IsReadableFile("x.zza"));
}

}  // namespace
}  // namespace brimvale
