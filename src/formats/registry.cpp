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
#include "formats/wbmp.h"
#include "platform/byte_stream.h"

namespace brimvale {

namespace {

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
// readable or writable from here. HD Photo has names but no codec.
const BuiltinCodec kBuiltinCodecs[] = {
    {FileType::tiff, readTiffStream, writeTiffStream, "tif;tiff;fax;g3f;g3n", tiffPageCount},
    {FileType::gif, readGifStream, writeGifStream, "gif", gifImageCount},
    {FileType::jpeg, readJpegStream, writeJpegStream, "jpg;jpeg;jpe;jif", nullptr},
    {FileType::bmp, readBmpStream, writeBmpStream, "bmp;dib;rle", nullptr},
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
    {FileType::hdPhoto, nullptr, nullptr, "hdp;wdp", nullptr},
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
};

const BuiltinCodec* builtinCodec(int fileType)
{
    for (const BuiltinCodec& c : kBuiltinCodecs)
        if (c.fileType == fileType)
            return &c;
    return nullptr;
}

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
};

FileFormatList buildRegistry()
{
    FileFormatList list;
    for (const BuiltinEntry& e : kBuiltinEntries) {
        const BuiltinCodec* codec = builtinCodec(e.fileType);
        if (e.fileType == FileType::hdPhoto && !(codec && (codec->read || codec->write)))
            continue;
        auto info = std::make_unique<FileFormatInfo>();
        info->fileType = e.fileType;
        info->description = e.description;
        info->extensions = e.extensions;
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
    static FileFormatList list = buildRegistry();
    return list;
}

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
    registry().push_back(std::make_unique<FileFormatInfo>(std::move(info)));
}

bool removeFileFormat(int fileType)
{
    FileFormatList& list = registry();
    const auto it = std::find_if(list.begin(), list.end(),
                                 [fileType](const auto& e) { return e->fileType == fileType; });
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
    return e && e->readHook;
}

int extensionCount(int fileType)
{
    const FileFormatInfo* e = findFileFormat(fileType);
    return e ? int(splitExtensions(e->extensions).size()) : 0;
}

std::string extensionOf(int fileType, int n)
{
    const FileFormatInfo* e = findFileFormat(fileType);
    if (!e || n < 0)
        return {};
    const auto exts = splitExtensions(e->extensions);
    return size_t(n) < exts.size() ? std::string(exts[size_t(n)]) : std::string();
}

int builtinWriteType(std::string_view extension)
{
    if (!extension.empty() && extension.front() == '.')
        extension.remove_prefix(1);
    if (extension.empty())
        return FileType::unknown;
    const std::string lower = toLowerAscii(extension);
    for (const BuiltinCodec& c : kBuiltinCodecs)
        for (std::string_view ext : splitExtensions(c.writeExtensions))
            if (ext == lower)
                return c.fileType;
    return FileType::unknown;
}

WriterChoice writerForExtension(std::string_view extension)
{
    WriterChoice choice;
    if (const int type = builtinWriteType(extension)) {
        if (const CodecWriteFn write = builtinWriter(type)) {
            choice.fileType = type;
            choice.write = write;
        }
        return choice;
    }
    // Only an added format may write an extension the built-in writers do not name.
    const FileFormatInfo* e = findFileFormatByExtension(extension);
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
    return c ? c->read : nullptr;
}

CodecWriteFn builtinWriter(int fileType)
{
    const BuiltinCodec* c = builtinCodec(fileType);
    return c ? c->write : nullptr;
}

ReadHook readerForType(int fileType)
{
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
    if (!c || !c->pageCount)
        return 0;
    try {
        FileInStream in(fileName);
        return in.isOpen() ? c->pageCount(in) : 0;
    } catch (...) {
        return 0;
    }
}

}  // namespace brimvale
