#pragma once
// The I/O parameters record: what a reader found in a file, and the options a
// writer takes. One record per TPicIO; fields a read does not touch keep their
// values, so output options stay in force from file to file.
#include <array>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "image/pixel_format.h"

namespace brimvale {

/// File type ids.
enum TPicFileType : int {
    FileTypeUnknown = 0,
    FileTypeTiff = 1,
    FileTypeGif = 2,
    FileTypeJpeg = 3,
    FileTypePcx = 4,
    FileTypeBmp = 5,
    FileTypeIco = 6,
    FileTypeCur = 7,
    FileTypePng = 8,
    FileTypeWmf = 9,
    FileTypeEmf = 10,
    FileTypeTga = 11,
    FileTypePnm = 12,
    FileTypeJp2 = 13,
    FileTypeJ2k = 14,
    FileTypeAvi = 15,
    FileTypeWbmp = 16,
    FileTypePs = 17,
    FileTypePdf = 18,
    FileTypeDcx = 19,
    FileTypeCameraRaw = 20,
    FileTypeRawBitmap = 21,
    FileTypePsd = 24,
    FileTypeVectorObjects = 25,
    FileTypeLayers = 26,
    FileTypeLayersAndObjects = 27,
    FileTypeDicom = 28,
    FileTypeHdPhoto = 29,
};

/// Resolution used when a file carries none.
constexpr int DefaultDpi = 300;

/// One APPn or COM marker of a JPEG file, kept to be written back.
struct TPicMarker {
    uint8_t type = 0;             // 0xE0..0xEF, 0xFE
    std::vector<uint8_t> data;    // without the marker and length bytes
};
using TPicMarkerList = std::vector<TPicMarker>;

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
    bool* aborting = nullptr;                // the component's Aborting flag
    IoStatus* status = nullptr;              // where fail() records why; may be null
    double scale = 0;                        // 100 / rows, set by each codec
    int last = -1;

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

struct TPicIOParams {
    TPicIOParams() { ResetToDefaults(); }

    /// Empties every metadata list and string, the EXIF fields and the input ICC profile.
    void ClearMetadata();
    /// ClearMetadata plus every default. `imageWidth`/`imageHeight`: the
    /// owning component's picture size.
    void ResetToDefaults(int imageWidth = 0, int imageHeight = 0);

    void SetImageIndex(int index);
    void SetImageCount(int count);
    /// Setting the integer also sets the floating twin; setting the twin sets
    /// the integer to its truncated value.
    void SetDpiX(int v) { DpiX = v; DpiXf = v; }
    void SetDpiY(int v) { DpiY = v; DpiYf = v; }
    void SetDpiXf(double v) { DpiXf = v; DpiX = int(v); }
    void SetDpiYf(double v) { DpiYf = v; DpiY = int(v); }
    void SetDpi(int v) { SetDpiX(v); SetDpiY(v); }

    // ---- common ----
    std::string FileName;
    int FileType = FileTypeUnknown;
    int Width = 0, Height = 0;
    int BitsPerSample = 8;
    int SamplesPerPixel = 3;
    int DpiX = DefaultDpi, DpiY = DefaultDpi;
    double DpiXf = DefaultDpi, DpiYf = DefaultDpi;
    std::vector<TRGB> ColorMap;   // ColorMapCount = ColorMap.size()
    int ColorMapCount() const { return int(ColorMap.size()); }
    bool NativePixelFormat = false;
    int ImageIndex = 0;
    int ImageCount = 0;

    // ---- metadata ----
    TPicMarkerList JpegMarkers;
    std::vector<std::vector<uint8_t>> IccChunks;   // input ICC profile pieces
    std::vector<uint8_t> InputICC;
    bool HasExif = false;
    std::vector<std::string> Comments;

    // ---- TIFF ----
    uint8_t TiffCompression = 0;
    uint8_t TiffPhotometric = 2;
    int TiffImageIndex = 0;
    int TiffSubIndex = -1;
    int TiffImageCount = 0;
    int TiffPlanarConfig = 1;
    int TiffFillOrder = 1;
    int TiffXPos = 0, TiffYPos = 0;
    std::string TiffDocumentName, TiffImageDescription, TiffPageName;
    int TiffPageNumber = -1, TiffPageCount = -1;
    int TiffOrientation = 1;
    bool TiffAdjustOrientation = false;
    int TiffJpegQuality = 80;
    uint8_t TiffJpegColorSpace = 2;
    uint8_t TiffZipLevel = 1;
    bool TiffLittleEndian = true;

    // ---- GIF ----
    std::string GifVersion = "GIF89a";
    int GifImageIndex = 0;
    int GifImageCount = 0;
    int GifXPos = 0, GifYPos = 0;
    int GifDelayTime = 0;
    bool GifTransparent = false;
    TRGB GifTransparentColor{};
    bool GifInterlaced = false;
    int GifWinWidth = 0, GifWinHeight = 0;
    TRGB GifBackground{};
    int GifRatio = 0;
    int GifDisposal = 2;
    std::vector<std::string> GifComments;

    // ---- JPEG ----
    int JpegQuality = 80;
    uint8_t JpegColorSpace = 2;      // 0 RGB, 1 grey, 2 YCbCr, 3 CMYK, 4 YCCK
    uint8_t JpegDctMethod = 0;       // 0 integer slow, 1 integer fast, 2 float
    uint8_t JpegChromaSampling = 1;  // 0 = 2x1, 1 = 2x2, 2 = 1x1
    bool JpegOptimalHuffman = false;
    int JpegSmoothing = 0;
    bool JpegProgressive = false;
    uint8_t JpegScale = 1;           // 0 automatic, 1 full, 2 half, 3 quarter, 4 eighth
    int JpegScaleUsed = 1;

    // ---- PNG ----
    int PngCompression = 5;          // zlib level; -1 = zlib's default
    uint8_t PngFilter = 0;           // 0 none, 1 Sub, 2 Paeth
    bool PngInterlaced = false;
    TRGB PngBackground{};
    std::vector<std::string> PngTextKeys, PngTextValues;

    // ---- JPEG 2000 ----
    uint8_t J2kColorSpace = 1;
    double J2kRate = 1.0;
    uint8_t J2kProgression = 0;      // 0 LRCP, 1 RLCP
    int StoredWidth = 0, StoredHeight = 0;

    // ---- BMP, ICO, CUR, WBMP ----
    uint8_t BmpVersion = 1;
    bool BmpRle = false;
    bool BmpKeepAlpha = false;
    bool BmpMissingFileHeader = false;
    static constexpr int kIcoSlots = 16;
    std::array<std::array<int, 2>, kIcoSlots> IcoSizes{};   // (width, height), ends at width 0
    std::array<int, kIcoSlots> IcoBitCounts{};
    int IcoImageIndex = 0;
    int CurImageIndex = 0;
    TRGB IcoBackground{255, 255, 255};
    int CurXHotSpot = 0, CurYHotSpot = 0;

    // ---- PCX, DCX, TGA, PNM ----
    uint8_t PcxVersion = 5;
    bool PcxRle = true;
    int DcxImageIndex = 0;
    bool TgaCompressed = true;
    std::string TgaImageId;
    int TgaXPos = 0, TgaYPos = 0;
    bool TgaGrayLevel = false;
    std::string TgaAuthor;
    std::time_t TgaDate = 0;
    std::string TgaImageName;
    TRGB TgaBackground{};
    double TgaAspectRatio = 1.0;
    double TgaGamma = 2.2;
    std::vector<std::string> PnmComments;

    // ---- camera raw ----
    bool RawHalfSize = false;

    // ---- PDF and PostScript pages ----
    double PdfPaperWidth = 595, PdfPaperHeight = 842;   // points (A4)
    int PdfCompression = 2;   // 0 none, 1 run-length, 2 G4, 3 G3 2-D, 4 JPEG, 5 LZW, 6 deflate
    std::string PdfTitle, PdfAuthor, PdfSubject, PdfKeywords, PdfCreator, PdfProducer;
    int PsPaperWidth = 595, PsPaperHeight = 842;
    int PsCompression = 1;    // 1-bit: 0 run-length, 1 G4, 2 G3 2-D; colour: 3 JPEG, else run-length
    std::string PsTitle = "No Title";

    // ---- PSD ----
    bool PsdLoadLayers = false;     // a load through TPicIO fills its attached layered picture
    bool PsdReplaceLayers = true;   // loaded layers replace the picture's layers (else appended)
    std::vector<uint8_t> IptcData;  // IPTC-IIM records as stored; cleared with the metadata
    std::string XmpText;            // cleared with the metadata
};

}  // namespace brimvale
