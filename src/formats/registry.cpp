/*
 * Keeps one process-wide list of file formats and answers the questions asked of it: which type an
 * extension belongs to, and whether and how that type is read or written. The list is built on
 * first use by joining two static tables. kBuiltinEntries gives each entry's description, its
 * extensions and its lookup order. kBuiltinCodecs gives, per type compiled into this build, the
 * reader, the writer, the names the writer produces and the page counter. The three layer and
 * object types get their reader and writer later through installViewFormat, which stores them in
 * static slots and refreshes the matching entries. All lookups are linear scans where the first
 * match wins, so entry order decides any clash between extensions.
 */
#include "formats/registry.h"

#include <algorithm>

#include "formats/bmp.h"
#ifdef BRIMVALE_HAVE_LIBRAW
#include "formats/camera_raw.h"
#endif
#ifdef BRIMVALE_HAVE_DCMTK
#include "formats/dicom.h"
#endif
#ifdef BRIMVALE_HAVE_FFMPEG
#include "formats/avi.h"
#endif
#ifdef BRIMVALE_HAVE_LIBWMF
#include "formats/wmf.h"
#endif
#ifdef BRIMVALE_HAVE_JXR
#include "formats/hd_photo.h"
#endif
#ifdef BRIMVALE_HAVE_WEBP
#include "formats/webp.h"
#endif
#ifdef BRIMVALE_HAVE_AVIF
#include "formats/avif.h"
#endif
#ifdef BRIMVALE_HAVE_HEIF
#include "formats/heif.h"
#endif
#ifdef BRIMVALE_HAVE_JXL
#include "formats/jpeg_xl.h"
#endif
#include "formats/gif.h"
#include "formats/ico.h"
#include "formats/jpeg.h"
#include "formats/jpeg2000.h"
#include "formats/pcx.h"
#include "formats/pdf.h"
#include "formats/codec_params.h"
#include "formats/png.h"
#include "formats/pnm.h"
#include "formats/postscript.h"
#include "formats/psd/psd.h"
#include "formats/tga.h"
#include "formats/tiff/tiff.h"
#include "formats/view_formats.h"
#include "formats/wbmp.h"
#include "image/image.h"
#include "platform/byte_stream.h"

namespace brimvale {

namespace {

// ---- raw bitmap stream: the picture's own container stream, reached by type only ----

void describeRawPicture(const Image& bmp, CodecParams& params)
{
    // Fills only size and sample layout from the decoded picture; any other params fields are left
    // as the caller passed them.
    params.width = bmp.width();
    params.height = bmp.height();
    switch (bmp.pixelFormat()) {
    case PixelFormat::bw1: params.bitsPerSample = 1; params.samplesPerPixel = 1; break;
    case PixelFormat::palette8:
    case PixelFormat::grey8: params.bitsPerSample = 8; params.samplesPerPixel = 1; break;
    case PixelFormat::grey16: params.bitsPerSample = 16; params.samplesPerPixel = 1; break;
    case PixelFormat::float32: params.bitsPerSample = 32; params.samplesPerPixel = 1; break;
    case PixelFormat::rgb48: params.bitsPerSample = 16; params.samplesPerPixel = 3; break;
    case PixelFormat::cmyk:
    case PixelFormat::rgba32: params.bitsPerSample = 8; params.samplesPerPixel = 4; break;
    // Any pixel format not listed counts as 8-bit colour: 3 samples, or 4 when the picture has
    // alpha.
    default: params.bitsPerSample = 8; params.samplesPerPixel = bmp.hasAlpha() ? 4 : 3; break;
    }
}

void readRawBitmapStream(InStream& in, Image& bmp, CodecParams& params, bool paramsOnly, ProgressRecord& progress)
{
    // The stream has no header apart from the picture: a parameters-only read
    // decodes it into a scratch picture so `bmp` stays as it was.
    Image scratch;
    Image& target = paramsOnly ? scratch : bmp;
    // A read that succeeds but yields an empty picture is treated as invalid too, and params are
    // then left unfilled.
    if (!target.readRaw(in) || target.empty()) {
        progress.failInvalid("raw bitmap stream");
        return;
    }
    // Params come from the decoded picture, so a parameters-only read and a full read report the
    // same values.
    describeRawPicture(target, params);
}

void writeRawBitmapStream(OutStream& out, Image& bmp, CodecParams& params, ProgressRecord& progress)
{
    // An empty picture is refused before anything reaches the stream.
    if (bmp.empty()) {
        progress.failInvalid("picture (empty)");
        return;
    }
    if (!bmp.writeRaw(out)) {
        progress.fail(IoError::io, "raw bitmap stream not written");
        return;
    }
    // Params describe what was actually written, and are filled only after the write succeeded.
    describeRawPicture(bmp, params);
}

// A null read or write means this build has no codec in that direction: PostScript and PDF are
// write only, and cursors are read only.
struct BuiltinCodec {
    int fileType;
    CodecReadFn read;
    CodecWriteFn write;
    /// Names the writer produces, lower case, ";"-separated. Not every registry
    /// extension is here: ".pix" and ".xif" are read (as Targa and TIFF) but
    /// never written, and ".win" writes Targa without being a registry extension.
    const char* writeExtensions;
    /// Frames or pages of a multi-image file; nullptr for single-image formats.
    int (*pageCount)(InStream& in);
};

// The codecs of this build, one line per format; the registry marks a type
// readable or writable from here. HD Photo has a codec only with jxrlib.
const BuiltinCodec kBuiltinCodecs[] = {
    {FileType::tiff, readTiffStream, writeTiffStream, "tif;tiff;fax;g3f;g3n", tiffPageCount},
    {FileType::gif, readGifStream, writeGifStream, "gif", gifImageCount},
    {FileType::jpeg, readJpegStream, writeJpegStream, "jpg;jpeg;jpe;jif", nullptr},
    {FileType::bmp, readBmpStream, writeBmpStream, "bmp;dib;rle", nullptr},
    // No names: written and read only when asked for by type.
    {FileType::rawBitmap, readRawBitmapStream, writeRawBitmapStream, "", nullptr},
    {FileType::ico, readIcoStream, writeIcoStream, "ico", icoImageCount},
    {FileType::cur, readCurStream, nullptr, "", icoImageCount},
    {FileType::png, readPngStream, writePngStream, "png", nullptr},
    {FileType::wbmp, readWbmpStream, writeWbmpStream, "wbmp", nullptr},
    {FileType::pnm, readPnmStream, writePnmStream, "pxm;pbm;pgm;ppm;pnm", nullptr},
    {FileType::tga, readTgaStream, writeTgaStream, "tga;targa;vda;icb;vst;win", nullptr},
    {FileType::pcx, readPcxStream, writePcxStream, "pcx", nullptr},
    {FileType::dcx, readDcxStream, writeDcxStream, "dcx", dcxPageCount},
    {FileType::jp2, readJp2Stream, writeJp2Stream, "jp2", nullptr},
    {FileType::j2k, readJ2kStream, writeJ2kStream, "j2k;jpc;j2c", nullptr},
    {FileType::ps, nullptr, writePsStream, "ps;eps", nullptr},
    {FileType::pdf, nullptr, writePdfStream, "pdf", nullptr},
    {FileType::psd, readPsdStream, writePsdStream, "psd", nullptr},
#ifdef BRIMVALE_HAVE_JXR
    {FileType::hdPhoto, readHdPhotoStream, writeHdPhotoStream, "hdp;wdp", nullptr},
#else
    {FileType::hdPhoto, nullptr, nullptr, "hdp;wdp", nullptr},
#endif
    // Read and written, each when its library is in the build.
#ifdef BRIMVALE_HAVE_WEBP
    {FileType::webp, readWebpStream, writeWebpStream, "webp", webpFrameCount},
#endif
#ifdef BRIMVALE_HAVE_AVIF
    {FileType::avif, readAvifStream, writeAvifStream, "avif", avifFrameCount},
#endif
#ifdef BRIMVALE_HAVE_HEIF
    {FileType::heif, readHeifStream, writeHeifStream, "heic;heif;hif", heifImageCount},
#endif
#ifdef BRIMVALE_HAVE_JXL
    {FileType::jpegXl, readJpegXlStream, writeJpegXlStream, "jxl", nullptr},
#endif
    // Read only, each when its library is in the build. Video frames have no
    // registry entry: loads of ".avi" names come here by the type.
#ifdef BRIMVALE_HAVE_LIBRAW
    {FileType::cameraRaw, readCameraRawStream, nullptr, "", nullptr},
#endif
#ifdef BRIMVALE_HAVE_DCMTK
    {FileType::dicom, readDicomStream, nullptr, "", nullptr},
#endif
#ifdef BRIMVALE_HAVE_FFMPEG
    {FileType::avi, readAviStream, nullptr, "", aviFrameCount},
#endif
#ifdef BRIMVALE_HAVE_LIBWMF
    {FileType::wmf, readWmfStream, nullptr, "", nullptr},
#endif
};

// Returns nullptr for types with no line in the table, such as EMF, the layer and object types,
// and any library format left out of this build.
const BuiltinCodec* builtinCodec(int fileType)
{
    for (const BuiltinCodec& c : kBuiltinCodecs)
        if (c.fileType == fileType)
            return &c;
    return nullptr;
}

// ---- layer and object files: reader and writer handed in from above (installViewFormat) ----

struct ViewFormatSlot {
    // Both hooks stay empty until installViewFormat sets them.
    ReadHook read;
    WriteHook write;
};

bool isViewFormat(int fileType)
{
    return fileType == FileType::vectorObjects || fileType == FileType::layers ||
           fileType == FileType::layersAndObjects;
}

// Callers must pass a type isViewFormat accepts: the slot index is the id's offset from
// vectorObjects, with three slots. The static array lives for the whole process.
ViewFormatSlot& viewFormatSlot(int fileType)
{
    static ViewFormatSlot slots[3];
    return slots[fileType - int(FileType::vectorObjects)];
}

// Plain functions in front of the hooks, so these types dispatch like any built-in codec.
template <int Type>
void readViewFormat(InStream& in, Image& bmp, CodecParams& params, bool paramsOnly, ProgressRecord& progress)
{
    // CodecReadFn is a plain function pointer and cannot carry the type, so each type gets its own
    // instantiation. The slot is looked up at call time, so a pointer handed out earlier runs
    // whatever hook is installed now.
    viewFormatSlot(Type).read(in, bmp, params, paramsOnly, progress);
}

template <int Type>
void writeViewFormat(OutStream& out, Image& bmp, CodecParams& params, ProgressRecord& progress)
{
    viewFormatSlot(Type).write(out, bmp, params, progress);
}

CodecReadFn viewFormatReader(int fileType)
{
    // A pointer is handed out only while a reader is installed. The default case is
    // layersAndObjects, because isViewFormat has already narrowed the type to three values.
    if (!isViewFormat(fileType) || !viewFormatSlot(fileType).read)
        return nullptr;
    switch (fileType) {
    case FileType::vectorObjects: return readViewFormat<FileType::vectorObjects>;
    case FileType::layers: return readViewFormat<FileType::layers>;
    default: return readViewFormat<FileType::layersAndObjects>;
    }
}

CodecWriteFn viewFormatWriter(int fileType)
{
    if (!isViewFormat(fileType) || !viewFormatSlot(fileType).write)
        return nullptr;
    switch (fileType) {
    case FileType::vectorObjects: return writeViewFormat<FileType::vectorObjects>;
    case FileType::layers: return writeViewFormat<FileType::layers>;
    default: return writeViewFormat<FileType::layersAndObjects>;
    }
}

// Extensions are upper case; an empty string, as for Raw Bitmap, gives the entry no extension at
// all.
struct BuiltinEntry {
    int fileType;
    const char* description;
    const char* extensions;
};

// Registry order is lookup order: ".pix" finds Targa, ".xif" TIFF.
const BuiltinEntry kBuiltinEntries[] = {
    {FileType::tiff, "TIFF Bitmap", "TIF;TIFF;FAX;G3N;G3F;XIF"},
    {FileType::gif, "CompuServe Bitmap", "GIF"},
    {FileType::jpeg, "JPEG Bitmap", "JPG;JPEG;JPE;JIF"},
    {FileType::pcx, "PaintBrush", "PCX"},
    {FileType::bmp, "Windows Bitmap", "BMP;DIB;RLE"},
    {FileType::rawBitmap, "Raw Bitmap", ""},
    {FileType::ico, "Windows Icon", "ICO"},
    {FileType::cur, "Windows Cursor", "CUR"},
    {FileType::png, "Portable Network Graphics", "PNG"},
    {FileType::dicom, "DICOM Bitmap", "DCM;DIC;DICOM;V2"},
    {FileType::wmf, "Windows Metafile", "WMF"},
    {FileType::emf, "Enhanced Windows Metafile", "EMF"},
    {FileType::tga, "Targa Bitmap", "TGA;TARGA;VDA;ICB;VST;PIX"},
    {FileType::pnm, "Portable Pixmap, GrayMap, BitMap", "PXM;PPM;PGM;PBM;PNM"},
    {FileType::wbmp, "Wireless Bitmap", "WBMP"},
    {FileType::jp2, "JPEG2000", "JP2"},
    {FileType::j2k, "JPEG2000 Code Stream", "J2K;JPC;J2C"},
    {FileType::ps, "PostScript Level 2", "PS;EPS"},
    {FileType::pdf, "Adobe PDF", "PDF"},
    {FileType::dcx, "Multipage PCX", "DCX"},
    {FileType::cameraRaw, "Camera RAW", "CRW;CR2;NEF;RAW;PEF;RAF;X3F;BAY;ORF;SRF;MRW;DCR;SR2"},
    {FileType::psd, "Photoshop PSD", "PSD"},
    {FileType::vectorObjects, "Vectorial objects", "PCV"},
    {FileType::layers, "Layers", "LYR"},
    {FileType::layersAndObjects, "Layers and objects", "ALL"},
    // Only when an HD Photo codec exists: see buildRegistry.
    {FileType::hdPhoto, "Microsoft HD Photo", "WDP;HDP"},
    // Each only when its library is in the build.
    {FileType::webp, "WebP", "WEBP"},
    {FileType::avif, "AV1 Image File", "AVIF"},
    {FileType::heif, "High Efficiency Image File", "HEIC;HEIF;HIF"},
    {FileType::jpegXl, "JPEG XL", "JXL"},
};

/// Entries listed only when this build has their codec.
bool needsCodec(int fileType)
{
    // Other codec-less entries (DICOM, WMF, EMF, Camera RAW, the layer and object files) stay
    // listed, but without a reader or writer.
    return fileType == FileType::hdPhoto || fileType == FileType::webp || fileType == FileType::avif ||
           fileType == FileType::heif || fileType == FileType::jpegXl;
}

FileFormatList buildRegistry()
{
    FileFormatList list;
    for (const BuiltinEntry& e : kBuiltinEntries) {
        const BuiltinCodec* codec = builtinCodec(e.fileType);
        // Example: without WebP there is no codec line, so codec is nullptr and WebP is skipped.
        // HD Photo without jxrlib has a line with both functions null, so it is skipped too.
        if (needsCodec(e.fileType) && !(codec && (codec->read || codec->write)))
            continue;
        auto info = std::make_unique<FileFormatInfo>();
        info->fileType = e.fileType;
        info->description = e.description;
        info->extensions = e.extensions;
        // writerForExtension uses this flag to keep built-in entries apart from added ones.
        info->internal = true;
        if (codec && codec->read)
            info->readHook = codec->read;
        if (codec && codec->write)
            info->writeHook = codec->write;
        list.push_back(std::move(info));
    }
    return list;
}

FileFormatList& registry()
{
    // Built once, on the first call of any function here that reaches the registry.
    static FileFormatList list = buildRegistry();
    return list;
}

// "TIF;TIFF" gives {"TIF","TIFF"}, "" gives no parts, and "A;" gives only "A". A leading ";" gives
// an empty part, which callers skip. The views point into `list`, so its text must outlive the
// result.
std::vector<std::string_view> splitExtensions(std::string_view list)
{
    std::vector<std::string_view> out;
    while (!list.empty()) {
        const size_t semi = list.find(';');
        out.push_back(list.substr(0, semi));
        if (semi == std::string_view::npos)
            break;
        list.remove_prefix(semi + 1);
    }
    return out;
}

}  // namespace

// Changes only ASCII letters; every other byte is kept as it is.
std::string toLowerAscii(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return out;
}

std::string bareExtension(std::string_view fileName)
{
    // Example: for "a.d/b" the dot is at 1 and the slash at 3, so the result is empty. For "b."
    // the result is also empty, after the trailing dot. Only '/' counts as a separator.
    const size_t dot = fileName.rfind('.');
    const size_t slash = fileName.rfind('/');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        return {};
    return std::string(fileName.substr(dot + 1));
}

const FileFormatList& fileFormatRegistry()
{
    return registry();
}

void addFileFormat(FileFormatInfo info)
{
    // Appended last, so a built-in entry sharing an extension is still found first. Holding
    // entries through unique_ptr keeps their addresses stable when the vector grows.
    registry().push_back(std::make_unique<FileFormatInfo>(std::move(info)));
}

bool removeFileFormat(int fileType)
{
    FileFormatList& list = registry();
    const auto it = std::find_if(list.begin(), list.end(),
                                 [fileType](const auto& e) { return e->fileType == fileType; });
    // Only the first entry of the type is removed. Erasing frees it, so any pointer obtained
    // earlier from findFileFormat for it becomes invalid.
    if (it == list.end())
        return false;
    list.erase(it);
    return true;
}

const FileFormatInfo* findFileFormat(int fileType)
{
    for (const auto& e : registry())
        if (e->fileType == fileType)
            return e.get();
    return nullptr;
}

const FileFormatInfo* findFileFormatByExtension(std::string_view extension)
{
    // Example: ".PNG" becomes "png" and matches the entry "PNG" once that is lowered. Each
    // registry extension is lowered anew for every comparison.
    if (!extension.empty() && extension.front() == '.')
        extension.remove_prefix(1);
    if (extension.empty())
        return nullptr;
    const std::string wanted = toLowerAscii(extension);
    for (const auto& e : registry())
        for (std::string_view ext : splitExtensions(e->extensions))
            if (!ext.empty() && toLowerAscii(ext) == wanted)
                return e.get();
    return nullptr;
}

int fileTypeFromExtension(std::string_view extension)
{
    const FileFormatInfo* e = findFileFormatByExtension(extension);
    return e ? e->fileType : FileType::unknown;
}

bool isReadableFile(const std::string& fileName)
{
    const FileFormatInfo* e = findFileFormatByExtension(bareExtension(fileName));
    // Listed but codec-less types, such as Camera RAW without LibRaw, return false here.
    return e && e->readHook;
}

int extensionCount(int fileType)
{
    const FileFormatInfo* e = findFileFormat(fileType);
    // An entry with an empty extension string counts 0 extensions.
    return e ? int(splitExtensions(e->extensions).size()) : 0;
}

std::string extensionOf(int fileType, int n)
{
    const FileFormatInfo* e = findFileFormat(fileType);
    if (!e || n < 0)
        return {};
    const auto exts = splitExtensions(e->extensions);
    // An index past the end gives an empty string, the same as a missing entry.
    return size_t(n) < exts.size() ? std::string(exts[size_t(n)]) : std::string();
}

int builtinWriteType(std::string_view extension)
{
    if (!extension.empty() && extension.front() == '.')
        extension.remove_prefix(1);
    if (extension.empty())
        return FileType::unknown;
    const std::string lower = toLowerAscii(extension);
    // Scans the codec table, not the registry, with no case folding, because the write names are
    // lower case. Empty write names produce no parts, so Raw Bitmap and cursors never match.
    for (const BuiltinCodec& c : kBuiltinCodecs)
        for (std::string_view ext : splitExtensions(c.writeExtensions))
            if (ext == lower)
                return c.fileType;
    return FileType::unknown;
}

WriterChoice writerForExtension(std::string_view extension)
{
    WriterChoice choice;
    // Once a built-in write name matches, the answer is final. Without that writer (for example
    // ".hdp" without jxrlib), the choice stays empty and no added format is consulted.
    if (const int type = builtinWriteType(extension)) {
        if (const CodecWriteFn write = builtinWriter(type)) {
            choice.fileType = type;
            choice.write = write;
        }
        return choice;
    }
    // Only an added format, or a layer or object file with its writer handed
    // in, may write an extension the built-in writers do not name.
    const FileFormatInfo* e = findFileFormatByExtension(extension);
    // This branch covers internal names that no built-in writer produces. Example: ".pix" finds
    // Targa, viewFormatWriter returns nullptr for it, and the choice stays empty. ".pcv" gets a
    // writer once one is installed.
    if (e && e->internal) {
        if (const CodecWriteFn write = viewFormatWriter(e->fileType)) {
            choice.fileType = e->fileType;
            choice.write = write;
        }
        return choice;
    }
    // An added format is reached only if no earlier entry claims the extension, because
    // findFileFormatByExtension returns the first match in registry order.
    if (e && !e->internal && e->writeHook) {
        choice.fileType = e->fileType;
        choice.write = e->writeHook;
        choice.added = true;
    }
    return choice;
}

int fileTypeForWriting(std::string_view extension)
{
    return writerForExtension(extension).fileType;
}

bool isWritableFile(const std::string& fileName)
{
    return fileTypeForWriting(bareExtension(fileName)) != FileType::unknown;
}

CodecReadFn builtinReader(int fileType)
{
    const BuiltinCodec* c = builtinCodec(fileType);
    // A type with a codec line but no reader (PostScript, PDF) yields nullptr without consulting
    // the view slots.
    return c ? c->read : viewFormatReader(fileType);
}

CodecWriteFn builtinWriter(int fileType)
{
    const BuiltinCodec* c = builtinCodec(fileType);
    return c ? c->write : viewFormatWriter(fileType);
}

bool installViewFormat(int fileType, ReadHook read, WriteHook write)
{
    if (!isViewFormat(fileType))
        return false;
    ViewFormatSlot& slot = viewFormatSlot(fileType);
    slot.read = std::move(read);
    slot.write = std::move(write);
    // Refreshes the existing entries so isReadableFile and registry readers see the new hooks.
    // Passing empty hooks clears them again. Any type other than the three view types returns
    // false without changing anything.
    for (const auto& e : registry())
        if (e->internal && e->fileType == fileType) {
            e->readHook = viewFormatReader(fileType) ? ReadHook(viewFormatReader(fileType)) : ReadHook{};
            e->writeHook = viewFormatWriter(fileType) ? WriteHook(viewFormatWriter(fileType)) : WriteHook{};
        }
    return true;
}

ReadHook readerForType(int fileType)
{
    // An added entry using a built-in type id is consulted only when this build has no built-in
    // reader for that type.
    if (const CodecReadFn read = builtinReader(fileType))
        return read;
    const FileFormatInfo* e = findFileFormat(fileType);
    return e ? e->readHook : ReadHook{};
}

int imageCountOfFile(const std::string& fileName)
{
    const std::string extension = bareExtension(fileName);
    // Videos have no registry entry; their frames are counted by the name.
    const int type = toLowerAscii(extension) == "avi" ? int(FileType::avi) : fileTypeFromExtension(extension);
    const BuiltinCodec* c = builtinCodec(type);
    // Unknown extensions and single-image formats such as JPEG both give 0.
    if (!c || !c->pageCount)
        return 0;
    // Any exception from opening the file or counting its pages also gives 0, which the caller
    // cannot tell apart from a format without a counter.
    try {
        FileInStream in(fileName);
        return in.isOpen() ? c->pageCount(in) : 0;
    } catch (...) {
        return 0;
    }
}

}  // namespace brimvale
