#include "formats/registry.h"

#include <algorithm>

#include "formats/bmp.h"
#include "formats/gif.h"
#include "formats/ico.h"
#include "formats/jpeg.h"
#include "formats/jpeg2000.h"
#include "formats/pcx.h"
#include "formats/pdf.h"
#include "formats/pic_io_params.h"
#include "formats/png.h"
#include "formats/pnm.h"
#include "formats/postscript.h"
#include "formats/psd.h"
#include "formats/tga.h"
#include "formats/tiff.h"
#include "formats/wbmp.h"

namespace brimvale {

namespace {

struct BuiltinCodec {
    int fileType;
    PicReadFn read;
    PicWriteFn write;
};

// The codecs of this build, one line per format; the registry marks a type
// readable or writable from here.
const BuiltinCodec kBuiltinCodecs[] = {
    {FileTypeTiff, readTiffStream, writeTiffStream},
    {FileTypeGif, readGifStream, writeGifStream},
    {FileTypeJpeg, readJpegStream, writeJpegStream},
    {FileTypeBmp, readBmpStream, writeBmpStream},
    {FileTypeIco, readIcoStream, writeIcoStream},
    {FileTypeCur, readCurStream, nullptr},
    {FileTypePng, readPngStream, writePngStream},
    {FileTypeWbmp, readWbmpStream, writeWbmpStream},
    {FileTypePnm, readPnmStream, writePnmStream},
    {FileTypeTga, readTgaStream, writeTgaStream},
    {FileTypePcx, readPcxStream, writePcxStream},
    {FileTypeDcx, readDcxStream, writeDcxStream},
    {FileTypeJp2, readJp2Stream, writeJp2Stream},
    {FileTypeJ2k, readJ2kStream, writeJ2kStream},
    {FileTypePs, nullptr, writePsStream},
    {FileTypePdf, nullptr, writePdfStream},
    {FileTypePsd, readPsdStream, writePsdStream},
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
    {FileTypeTiff, "TIFF Bitmap", "TIF;TIFF;FAX;G3N;G3F;XIF"},
    {FileTypeGif, "CompuServe Bitmap", "GIF"},
    {FileTypeJpeg, "JPEG Bitmap", "JPG;JPEG;JPE;JIF"},
    {FileTypePcx, "PaintBrush", "PCX"},
    {FileTypeBmp, "Windows Bitmap", "BMP;DIB;RLE"},
    {FileTypeRawBitmap, "Raw Bitmap", ""},
    {FileTypeIco, "Windows Icon", "ICO"},
    {FileTypeCur, "Windows Cursor", "CUR"},
    {FileTypePng, "Portable Network Graphics", "PNG"},
    {FileTypeDicom, "DICOM Bitmap", "DCM;DIC;DICOM;V2"},
    {FileTypeWmf, "Windows Metafile", "WMF"},
    {FileTypeEmf, "Enhanced Windows Metafile", "EMF"},
    {FileTypeTga, "Targa Bitmap", "TGA;TARGA;VDA;ICB;VST;PIX"},
    {FileTypePnm, "Portable Pixmap, GrayMap, BitMap", "PXM;PPM;PGM;PBM;PNM"},
    {FileTypeWbmp, "Wireless Bitmap", "WBMP"},
    {FileTypeJp2, "JPEG2000", "JP2"},
    {FileTypeJ2k, "JPEG2000 Code Stream", "J2K;JPC;J2C"},
    {FileTypePs, "PostScript Level 2", "PS;EPS"},
    {FileTypePdf, "Adobe PDF", "PDF"},
    {FileTypeDcx, "Multipage PCX", "DCX"},
    {FileTypeCameraRaw, "Camera RAW", "CRW;CR2;NEF;RAW;PEF;RAF;X3F;BAY;ORF;SRF;MRW;DCR;SR2"},
    {FileTypePsd, "Photoshop PSD", "PSD"},
    {FileTypeVectorObjects, "Vectorial objects", "PCV"},
    {FileTypeLayers, "Layers", "LYR"},
    {FileTypeLayersAndObjects, "Layers and objects", "ALL"},
    // Only when an HD Photo codec exists: see buildRegistry.
    {FileTypeHdPhoto, "Microsoft HD Photo", "WDP;HDP"},
};

FileFormatList buildRegistry()
{
    FileFormatList list;
    for (const BuiltinEntry& e : kBuiltinEntries) {
        const BuiltinCodec* codec = builtinCodec(e.fileType);
        if (e.fileType == FileTypeHdPhoto && !codec)
            continue;
        auto info = std::make_unique<TPicFileFormatInfo>();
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

std::string fileExtension(std::string_view fileName)
{
    const size_t dot = fileName.rfind('.');
    const size_t slash = fileName.rfind('/');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        return {};
    return std::string(fileName.substr(dot + 1));
}

const FileFormatList& FileFormatRegistry()
{
    return registry();
}

void addFileFormat(TPicFileFormatInfo info)
{
    registry().push_back(std::make_unique<TPicFileFormatInfo>(std::move(info)));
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

const TPicFileFormatInfo* findFileFormat(int fileType)
{
    for (const auto& e : registry())
        if (e->fileType == fileType)
            return e.get();
    return nullptr;
}

const TPicFileFormatInfo* findFileFormatByExtension(std::string_view extension)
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

int FileTypeFromExtension(std::string_view extension)
{
    const TPicFileFormatInfo* e = findFileFormatByExtension(extension);
    return e ? e->fileType : FileTypeUnknown;
}

bool IsReadableFile(const std::string& fileName)
{
    const TPicFileFormatInfo* e = findFileFormatByExtension(fileExtension(fileName));
    return e && e->readHook;
}

int extensionCount(int fileType)
{
    const TPicFileFormatInfo* e = findFileFormat(fileType);
    return e ? int(splitExtensions(e->extensions).size()) : 0;
}

std::string extensionOf(int fileType, int n)
{
    const TPicFileFormatInfo* e = findFileFormat(fileType);
    if (!e || n < 0)
        return {};
    const auto exts = splitExtensions(e->extensions);
    return size_t(n) < exts.size() ? std::string(exts[size_t(n)]) : std::string();
}

namespace {

struct WriteTarget {
    const char* extension;   // lower case, no dot
    int fileType;
};

// Names the built-in writers produce. Not every registry extension is here:
// ".pix" and ".xif" are read (as Targa and TIFF) but never written, and ".win"
// writes Targa without being a registry extension.
const WriteTarget kWriteTargets[] = {
    {"jpg", FileTypeJpeg}, {"jpeg", FileTypeJpeg}, {"jpe", FileTypeJpeg}, {"jif", FileTypeJpeg},
    {"jp2", FileTypeJp2},
    {"j2k", FileTypeJ2k}, {"jpc", FileTypeJ2k}, {"j2c", FileTypeJ2k},
    {"pcx", FileTypePcx},
    {"dcx", FileTypeDcx},
    {"gif", FileTypeGif},
    {"tif", FileTypeTiff}, {"tiff", FileTypeTiff}, {"fax", FileTypeTiff}, {"g3f", FileTypeTiff},
    {"g3n", FileTypeTiff},
    {"png", FileTypePng},
    {"bmp", FileTypeBmp}, {"dib", FileTypeBmp}, {"rle", FileTypeBmp},
    {"tga", FileTypeTga}, {"targa", FileTypeTga}, {"vda", FileTypeTga}, {"icb", FileTypeTga},
    {"vst", FileTypeTga}, {"win", FileTypeTga},
    {"pxm", FileTypePnm}, {"pbm", FileTypePnm}, {"pgm", FileTypePnm}, {"ppm", FileTypePnm},
    {"pnm", FileTypePnm},
    {"ico", FileTypeIco},
    {"wbmp", FileTypeWbmp},
    {"ps", FileTypePs}, {"eps", FileTypePs},
    {"pdf", FileTypePdf},
    {"psd", FileTypePsd},
    {"hdp", FileTypeHdPhoto}, {"wdp", FileTypeHdPhoto},
};

}  // namespace

int builtinWriteType(std::string_view extension)
{
    if (!extension.empty() && extension.front() == '.')
        extension.remove_prefix(1);
    const std::string lower = toLowerAscii(extension);
    for (const WriteTarget& t : kWriteTargets)
        if (lower == t.extension)
            return t.fileType;
    return FileTypeUnknown;
}

int FileTypeForWriting(std::string_view extension)
{
    if (const int type = builtinWriteType(extension))
        return builtinWriter(type) ? type : FileTypeUnknown;
    // Only an added format may write an extension missing from the table above.
    const TPicFileFormatInfo* e = findFileFormatByExtension(extension);
    return e && !e->internal && e->writeHook ? e->fileType : FileTypeUnknown;
}

bool IsWritableFile(const std::string& fileName)
{
    return FileTypeForWriting(fileExtension(fileName)) != FileTypeUnknown;
}

PicReadFn builtinReader(int fileType)
{
    const BuiltinCodec* c = builtinCodec(fileType);
    return c ? c->read : nullptr;
}

PicWriteFn builtinWriter(int fileType)
{
    const BuiltinCodec* c = builtinCodec(fileType);
    return c ? c->write : nullptr;
}

}  // namespace brimvale
