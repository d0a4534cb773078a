#pragma once
// The I/O parameters record: what a reader found in a file, and the options a
// writer takes. One record per ImageFile; fields a read does not touch keep their
// values, so output options stay in force from file to file.
#include <array>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "image/pixel_format.h"
#include "image/row_sink.h"

namespace brimvale {

/// File type ids: numbers that registry entries, settings and hooks carry, so
/// they convert to int; the enumerators are named through the type (FileType::tiff).
namespace filetype {
enum FileType : int {
    unknown = 0,
    tiff = 1,
    gif = 2,
    jpeg = 3,
    pcx = 4,
    bmp = 5,
    ico = 6,
    cur = 7,
    png = 8,
    wmf = 9,
    emf = 10,
    tga = 11,
    pnm = 12,
    jp2 = 13,
    j2k = 14,
    avi = 15,
    wbmp = 16,
    ps = 17,
    pdf = 18,
    dcx = 19,
    cameraRaw = 20,
    rawBitmap = 21,
    psd = 24,
    vectorObjects = 25,
    layers = 26,
    layersAndObjects = 27,
    dicom = 28,
    hdPhoto = 29,
    webp = 30,
    avif = 31,
    heif = 32,
    jpegXl = 33,
};
}  // namespace filetype
using filetype::FileType;

/// Resolution used when a file carries none.
constexpr int kDefaultDpi = 300;

/// One APPn or COM marker of a JPEG file, kept to be written back.
struct JpegMarker {
    uint8_t type = 0;             // 0xE0..0xEF, 0xFE
    std::vector<uint8_t> data;    // without the marker and length bytes
};
using JpegMarkerList = std::vector<JpegMarker>;

/// A file's metadata blocks as stored, carried from a read to a write.
struct PictureMetadata {
    std::vector<uint8_t> exif;   // TIFF header onwards ("II*\0" or "MM\0*")
    std::vector<uint8_t> xmp;    // the XMP packet's text
    std::vector<uint8_t> iptc;   // IPTC-IIM records
    std::vector<uint8_t> icc;    // ICC colour profile
    int orientation = 0;         // EXIF orientation 1..8; 0 = not known

    bool empty() const { return exif.empty() && xmp.empty() && iptc.empty() && icc.empty(); }
};

/// Why a load or save did not complete.
enum class IoError : uint8_t {
    none,
    cancelled,     // stopped by the caller
    truncated,     // the data ends early
    invalid,       // a field holds a value the format does not allow
    unsupported,   // a valid variant this build does not handle
    tooLarge,      // the picture exceeds a size limit
    io,            // the system refused a read or write
    noCodec,       // no reader or writer for the type
    notFound,      // no file at the path
    notRegular,    // a folder, pipe or device in place of a file
};

/// Outcome of one load or save: the first failure and a short reason for the
/// user ("truncated at byte 1234", "invalid bits per pixel 7").
struct IoStatus {
    IoError error = IoError::none;
    std::string reason;

    bool ok() const { return error == IoError::none; }
    /// Keeps the first failure: later ones are usually its consequences.
    void fail(IoError e, std::string why)
    {
        if (error != IoError::none)
            return;
        error = e;
        reason = std::move(why);
    }
};

/// Progress and cancellation handed to every reader and writer.
struct ProgressRecord {
    std::function<void(int percent)> hook;   // may be empty
    bool* aborting = nullptr;                // the image file's aborting flag
    IoStatus* status = nullptr;              // where fail() records why; may be null
    double scale = 0;                        // 100 / rows, set by each codec
    int last = -1;
    /// When set, a reader that can hands its rows here, in order, instead of
    /// filling the picture, if the sink's begin() takes them.
    RowSink* rowSink = nullptr;

    bool cancelled() const { return aborting && *aborting; }
    /// Stops the operation without saying why; prefer fail().
    void abort() { if (aborting) *aborting = true; }
    /// Stops the operation and records why (the first reason wins).
    void fail(IoError e, std::string why)
    {
        if (status)
            status->fail(e, std::move(why));
        abort();
    }
    void failTruncated(int64_t atByte)
    {
        fail(IoError::truncated, atByte >= 0 ? "truncated at byte " + std::to_string(atByte) : "truncated");
    }
    void failInvalid(const std::string& what) { fail(IoError::invalid, "invalid " + what); }
    void failUnsupported(const std::string& what) { fail(IoError::unsupported, "unsupported " + what); }
    void failTooLarge(const std::string& what) { fail(IoError::tooLarge, "too large: " + what); }
    /// Reports row `row` done (percent = row * scale), only when it changes.
    void rowDone(int row)
    {
        if (!hook)
            return;
        const int p = int(row * scale);
        if (p != last) {
            last = p;
            hook(p);
        }
    }
    void report(int percent)
    {
        if (hook && percent != last) {
            last = percent;
            hook(percent);
        }
    }
};

struct CodecParams {
    CodecParams() { resetToDefaults(); }

    /// Empties every metadata list and string, the EXIF fields and the input ICC profile.
    void clearMetadata();
    /// clearMetadata plus every default. `imageWidth`/`imageHeight`: the
    /// owning image file's picture size.
    void resetToDefaults(int imageWidth = 0, int imageHeight = 0);

    void setImageIndex(int index);
    void setImageCount(int count);
    /// Setting the integer also sets the floating twin; setting the twin sets
    /// the integer to its truncated value.
    void setDpiX(int v) { dpiX = v; dpiXf = v; }
    void setDpiY(int v) { dpiY = v; dpiYf = v; }
    void setDpiXf(double v) { dpiXf = v; dpiX = int(v); }
    void setDpiYf(double v) { dpiYf = v; dpiY = int(v); }
    void setDpi(int v) { setDpiX(v); setDpiY(v); }

    // ---- common ----
    std::string fileName;
    int fileType = FileType::unknown;
    int width = 0, height = 0;
    int bitsPerSample = 8;
    int samplesPerPixel = 3;
    int dpiX = kDefaultDpi, dpiY = kDefaultDpi;
    double dpiXf = kDefaultDpi, dpiYf = kDefaultDpi;
    std::vector<Rgb> colorMap;   // colorMapCount = colorMap.size()
    int colorMapCount() const { return int(colorMap.size()); }
    bool nativePixelFormat = false;
    int imageIndex = 0;
    int imageCount = 0;

    // ---- metadata ----
    JpegMarkerList jpegMarkers;
    std::vector<std::vector<uint8_t>> iccChunks;   // input ICC profile pieces
    std::vector<uint8_t> inputIcc;
    bool hasExif = false;
    std::vector<std::string> comments;
    PictureMetadata metadata;

    // ---- TIFF ----
    uint8_t tiffCompression = 0;
    uint8_t tiffPhotometric = 2;
    int tiffImageIndex = 0;
    int tiffSubIndex = -1;
    int tiffImageCount = 0;
    int tiffPlanarConfig = 1;
    int tiffFillOrder = 1;
    int tiffXPos = 0, tiffYPos = 0;
    std::string tiffDocumentName, tiffImageDescription, tiffPageName;
    int tiffPageNumber = -1, tiffPageCount = -1;
    int tiffOrientation = 1;
    bool tiffAdjustOrientation = false;
    int tiffJpegQuality = 80;
    uint8_t tiffJpegColorSpace = 2;
    uint8_t tiffZipLevel = 1;
    bool tiffLittleEndian = true;

    // ---- GIF ----
    std::string gifVersion = "GIF89a";
    int gifImageIndex = 0;
    int gifImageCount = 0;
    int gifXPos = 0, gifYPos = 0;
    int gifDelayTime = 0;
    bool gifTransparent = false;
    Rgb gifTransparentColor{};
    bool gifInterlaced = false;
    int gifWinWidth = 0, gifWinHeight = 0;
    Rgb gifBackground{};
    int gifRatio = 0;
    int gifDisposal = 2;
    std::vector<std::string> gifComments;

    // ---- JPEG ----
    int jpegQuality = 80;
    uint8_t jpegColorSpace = 2;      // 0 RGB, 1 grey, 2 YCbCr, 3 CMYK, 4 YCCK
    uint8_t jpegDctMethod = 0;       // 0 integer slow, 1 integer fast, 2 float
    uint8_t jpegChromaSampling = 1;  // 0 = 2x1, 1 = 2x2, 2 = 1x1
    bool jpegOptimalHuffman = false;
    int jpegSmoothing = 0;
    bool jpegProgressive = false;
    uint8_t jpegScale = 1;           // 0 automatic, 1 full, 2 half, 3 quarter, 4 eighth
    int jpegScaleUsed = 1;

    // ---- PNG ----
    int pngCompression = 5;          // zlib level; -1 = zlib's default
    uint8_t pngFilter = 0;           // 0 none, 1 Sub, 2 Paeth, 3 adaptive (per row; none for palette and < 8 bits)
    bool pngInterlaced = false;
    Rgb pngBackground{};
    std::vector<std::string> pngTextKeys, pngTextValues;

    // ---- JPEG 2000 ----
    uint8_t j2kColorSpace = 1;
    double j2kRate = 1.0;
    uint8_t j2kProgression = 0;      // 0 LRCP, 1 RLCP
    int storedWidth = 0, storedHeight = 0;

    // ---- BMP, ICO, CUR, WBMP ----
    uint8_t bmpVersion = 1;
    bool bmpRle = false;
    bool bmpKeepAlpha = false;
    bool bmpMissingFileHeader = false;
    static constexpr int kIcoSlots = 16;
    std::array<std::array<int, 2>, kIcoSlots> icoSizes{};   // (width, height), ends at width 0
    std::array<int, kIcoSlots> icoBitCounts{};
    int icoImageIndex = 0;
    int curImageIndex = 0;
    Rgb icoBackground{255, 255, 255};
    int curXHotSpot = 0, curYHotSpot = 0;

    // ---- PCX, DCX, TGA, PNM ----
    uint8_t pcxVersion = 5;
    bool pcxRle = true;
    int dcxImageIndex = 0;
    bool tgaCompressed = true;
    std::string tgaImageId;
    int tgaXPos = 0, tgaYPos = 0;
    bool tgaGrayLevel = false;
    std::string tgaAuthor;
    std::time_t tgaDate = 0;
    std::string tgaImageName;
    Rgb tgaBackground{};
    double tgaAspectRatio = 1.0;
    double tgaGamma = 2.2;
    std::vector<std::string> pnmComments;

    // ---- camera raw ----
    bool rawHalfSize = false;

    // ---- PDF and PostScript pages ----
    double pdfPaperWidth = 595, pdfPaperHeight = 842;   // points (A4)
    int pdfCompression = 2;   // 0 none, 1 run-length, 2 G4, 3 G3 2-D, 4 JPEG, 5 LZW, 6 deflate
    std::string pdfTitle, pdfAuthor, pdfSubject, pdfKeywords, pdfCreator, pdfProducer;
    int psPaperWidth = 595, psPaperHeight = 842;
    int psCompression = 1;    // 1-bit: 0 run-length, 1 G4, 2 G3 2-D; colour: 3 JPEG, else run-length
    std::string psTitle = "No Title";

    // ---- PSD ----
    bool psdLoadLayers = false;     // a load through ImageFile fills its attached layered picture
    bool psdReplaceLayers = true;   // loaded layers replace the picture's layers (else appended)
    std::vector<uint8_t> iptcData;  // IPTC-IIM records as stored; cleared with the metadata
    std::string xmpText;            // cleared with the metadata

    // ---- WebP, AVIF, HEIF, JPEG XL encoders ----
    int webpQuality = 90;            // 1..100
    bool webpLossless = false;
    int avifQuality = 60;            // 1..100, mapped onto the AV1 quantiser (100 = 0, 1 = 63)
    int avifSpeed = 6;               // 0 slowest .. 10 fastest
    int heifQuality = 80;            // 1..100, the HEVC encoder's lossy quality
    int jxlQuality = 90;             // 1..100, turned into a distance when jxlDistance is 0
    double jxlDistance = 0;          // 0 = from jxlQuality; else 0.1..25 (1 is visually lossless)
    bool jxlLossless = false;
    int webpDelay = 0;               // animated WebP: the frame's display time in ms, as read
};

}  // namespace brimvale
