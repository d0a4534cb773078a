/*
 * Checks the file format registry: the order of built-in entries, extension lookups for reading
 * and for writing, which entries have read or write hooks, and formats added and removed at run
 * time. Expected values follow the build flags, since HD Photo and the newer formats have entries
 * only when their libraries are built in. Tests that add entries use ids 240 and 241 and remove
 * them before they end, so later lookups see only the built-in table.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formats/codec_params.h"
#include "formats/registry.h"

namespace brimvale {
namespace {

// HD Photo has an entry only when the build has its codec.
#ifdef BRIMVALE_HAVE_JXR
constexpr int kHdPhotoIfBuilt = FileType::hdPhoto;
#else
// Without the codec, "hdp" looks up as unknown, so the case tables use this one constant instead
// of repeating each case under both branches.
constexpr int kHdPhotoIfBuilt = FileType::unknown;
#endif

TEST(Registry, BuiltInOrderAndExtensions)
{
    // Build order is lookup order; HD Photo is only there with a codec for it.
    std::vector<int> expected = {1, 2, 3, 4, 5, 21, 6, 7, 8, 28, 9, 10, 11, 12, 16, 13, 14,
                                 17, 18, 19, 20, 24, 25, 26, 27};
#ifdef BRIMVALE_HAVE_JXR
    expected.push_back(29);
#endif
    // Then the newer formats, each with its library.
#ifdef BRIMVALE_HAVE_WEBP
    expected.push_back(30);
#endif
#ifdef BRIMVALE_HAVE_AVIF
    expected.push_back(31);
#endif
#ifdef BRIMVALE_HAVE_HEIF
    expected.push_back(32);
#endif
#ifdef BRIMVALE_HAVE_JXL
    expected.push_back(33);
#endif
    std::vector<int> ids;
    for (const auto& e : fileFormatRegistry()) {
        // Only internal entries count, so entries added at run time, which are not internal,
        // cannot change the list.
        if (!e->internal)
            continue;
        ids.push_back(e->fileType);
    }
    EXPECT_EQ(ids, expected);

    const FileFormatInfo* raw = findFileFormat(FileType::cameraRaw);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(raw->description, "Camera RAW");
    // Camera RAW lists 13 extensions, indexed 0 to 12, so index 12 is its last one, SR2.
    EXPECT_EQ(extensionCount(FileType::cameraRaw), 13);
    EXPECT_EQ(extensionOf(FileType::cameraRaw, 12), "SR2");
    EXPECT_EQ(extensionOf(FileType::tiff, 5), "XIF");
    // Indexes past the end, or negative, give an empty string instead of failing.
    EXPECT_EQ(extensionOf(FileType::tiff, 6), "");
    EXPECT_EQ(extensionOf(FileType::tiff, -1), "");
    EXPECT_EQ(extensionCount(FileType::rawBitmap), 0);
    EXPECT_EQ(extensionCount(FileType::avi), 0);   // no entry
    EXPECT_EQ(findFileFormat(FileType::pnm)->description, "Portable Pixmap, GrayMap, BitMap");
}

TEST(Registry, ExtensionLookup)
{
    struct Case {
        const char* extension;
        int fileType;
    };
    // Lookup ignores case and drops one leading dot; an empty name, a lone dot, a second leading
    // dot or a trailing dot all give unknown.
    const Case cases[] = {
        {"JPG", FileType::jpeg}, {".jpg", FileType::jpeg}, {".Jpeg", FileType::jpeg}, {"jif", FileType::jpeg},
        {"", FileType::unknown}, {".", FileType::unknown}, {"xyz", FileType::unknown},
        {"..jpg", FileType::unknown},   // only one leading dot is dropped
        {"jpg.", FileType::unknown},
        {".pix", FileType::tga}, {"XIF", FileType::tiff}, {"v2", FileType::dicom}, {"rle", FileType::bmp},
        {"sr2", FileType::cameraRaw}, {"ALL", FileType::layersAndObjects}, {"wbmp", FileType::wbmp},
        {"j2c", FileType::j2k}, {"eps", FileType::ps}, {"pnm", FileType::pnm}, {".PNM", FileType::pnm},
        {"win", FileType::unknown},   // writes Targa, but is no registry extension
        {"avi", FileType::unknown}, {"hdp", kHdPhotoIfBuilt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extension);
        EXPECT_EQ(fileTypeFromExtension(c.extension), c.fileType);
    }
}

TEST(Registry, bareExtension)
{
    // The extension is the text after the last dot of the final path part, without the dot; a dot
    // only in a folder name, as in b.d, does not count, and a trailing dot gives an empty
    // extension.
    EXPECT_EQ(bareExtension("/a/b/photo.JPG"), "JPG");
    EXPECT_EQ(bareExtension("/a/b.d/photo"), "");
    EXPECT_EQ(bareExtension("photo."), "");
    EXPECT_EQ(bareExtension("archive.tar.gz"), "gz");
    EXPECT_EQ(bareExtension(""), "");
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
        // A name is readable only when its extension belongs to an entry with a read hook: ps and
        // pdf have entries but no reader, and a path whose final part has no extension is false
        // even when a folder looks like a.bmp.
        EXPECT_EQ(isReadableFile(c.name), c.readable);
    }
    // Cursors are read, never written.
    EXPECT_TRUE(findFileFormat(FileType::cur)->readHook);
    EXPECT_FALSE(findFileFormat(FileType::cur)->writeHook);
    EXPECT_TRUE(findFileFormat(FileType::ico)->writeHook);
    EXPECT_FALSE(findFileFormat(FileType::ps)->readHook);
}

// Which names this build writes, by extension: not every extension read.
TEST(Registry, WritableExtensions)
{
    struct Case {
        const char* extension;
        int fileType;
    };
    const Case cases[] = {
        {"png", FileType::png}, {".JPG", FileType::jpeg}, {"tif", FileType::tiff}, {"pnm", FileType::pnm},
        {"ppm", FileType::pnm}, {"win", FileType::tga}, {"tga", FileType::tga}, {"ps", FileType::ps},
        {"pix", FileType::unknown},   // read as Targa, never written
        {"xif", FileType::unknown},   // read as TIFF, never written
        {"cur", FileType::unknown},   // cursors are read only
        {"hdp", kHdPhotoIfBuilt},
        {"nef", FileType::unknown}, {"xyz", FileType::unknown}, {"", FileType::unknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extension);
        EXPECT_EQ(fileTypeForWriting(c.extension), c.fileType);
    }
    // "pix" reads as Targa, yet fileTypeForWriting gave unknown for it above, so the names for
    // reading and for writing are looked up apart.
    EXPECT_EQ(fileTypeFromExtension("pix"), FileType::tga);
    EXPECT_TRUE(isReadableFile("a.pix"));
    EXPECT_FALSE(isWritableFile("a.pix"));
    EXPECT_TRUE(isWritableFile("/x/A.PNM"));
    // builtinWriteType answers from the table of built-in write names, so "hdp" gives hdPhoto even
    // where fileTypeForWriting gives unknown for lack of a codec.
    EXPECT_EQ(builtinWriteType("xif"), FileType::unknown);
    EXPECT_EQ(builtinWriteType("hdp"), FileType::hdPhoto);   // a name of the table, whatever this build has

    // An added format with a writer writes its own extensions.
    constexpr int kId = 241;
    // An added entry first gets no write hook, so its extension is not a writing name; once
    // re-added with a hook it is, and writerForExtension marks the choice as added.
    FileFormatInfo info;
    info.fileType = kId;
    info.extensions = "ZZW";
    addFileFormat(info);
    EXPECT_EQ(fileTypeForWriting("zzw"), FileType::unknown);
    removeFileFormat(kId);
    info.writeHook = [](OutStream&, Image&, CodecParams&, ProgressRecord&) {};
    addFileFormat(info);
    EXPECT_EQ(fileTypeForWriting("zzw"), kId);
    EXPECT_TRUE(writerForExtension("zzw").added);
    // Removed so that later tests see no "zzw" entry.
    removeFileFormat(kId);
}

TEST(Registry, CodecTable)
{
#ifdef BRIMVALE_HAVE_JXR
    ASSERT_NE(findFileFormat(FileType::hdPhoto), nullptr);
    EXPECT_TRUE(writerForExtension("hdp").write);
#else
    // HD Photo has writer names but no codec in this build, hence no entry.
    EXPECT_EQ(findFileFormat(FileType::hdPhoto), nullptr);
    EXPECT_FALSE(writerForExtension("hdp").write);
#endif
    // Like the other lookups, a leading dot and any case are accepted; PNG is built in, so added
    // is false.
    const WriterChoice png = writerForExtension(".PNG");
    EXPECT_EQ(png.fileType, FileType::png);
    EXPECT_TRUE(png.write);
    EXPECT_FALSE(png.added);
    // "win" is a write-only name that writes Targa, though extension lookup for reading gives
    // unknown.
    EXPECT_EQ(writerForExtension("win").fileType, FileType::tga);
    // readerForType tells whether a type has a reader, apart from any extension.
    EXPECT_TRUE(readerForType(FileType::cur));
    EXPECT_FALSE(readerForType(FileType::pdf));   // written only
}

TEST(Registry, AddFindRemove)
{
    constexpr int kId = 240;
    FileFormatInfo info;
    info.fileType = kId;
    info.description = "Test format";
    // JPG is shared with the built-in JPEG entry; since lookup follows registry order and the
    // built-in entry comes first, "jpg" still finds JPEG.
    info.extensions = "ZZA;JPG";
    info.readHook = [](InStream&, Image&, CodecParams&, bool, ProgressRecord&) {};
    addFileFormat(info);

    EXPECT_EQ(fileTypeFromExtension(".zza"), kId);
    EXPECT_EQ(fileTypeFromExtension("jpg"), FileType::jpeg);   // the built-in entry comes first
    ASSERT_NE(findFileFormat(kId), nullptr);
    EXPECT_FALSE(findFileFormat(kId)->internal);
    // Extensions are a semicolon-separated list, so index 1 of "ZZA;JPG" is JPG.
    EXPECT_EQ(extensionOf(kId, 1), "JPG");
    EXPECT_TRUE(isReadableFile("x.zza"));

    // Removal reports whether an entry was there: true the first time, false once it is gone.
    EXPECT_TRUE(removeFileFormat(kId));
    EXPECT_FALSE(removeFileFormat(kId));
    EXPECT_EQ(findFileFormat(kId), nullptr);
    EXPECT_EQ(fileTypeFromExtension("zza"), FileType::unknown);
    EXPECT_FALSE(isReadableFile("x.zza"));
}

}  // namespace
}  // namespace brimvale
