// DICOM through DCMTK. The data set is parsed from a memory copy of the
// stream; DicomImage applies the modality and window transforms and the
// photometric interpretation, and decompresses JPEG, JPEG-LS and RLE frames.
#include "formats/dicom.h"
#include "formats/decoders/decoder_module.h"
#include "formats/stream_bytes.h"

#include <dcmtk/config/osconfig.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcistrmb.h>
#include <dcmtk/dcmdata/dcrledrg.h>
#include <dcmtk/dcmimage/diregist.h>
#include <dcmtk/dcmimgle/dcmimage.h>
#include <dcmtk/dcmjpeg/djdecode.h>
#include <dcmtk/dcmjpls/djdecode.h>
#include <dcmtk/oflog/oflog.h>

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace brimvale {

namespace {

constexpr uint64_t kMaxDicomFileBytes = uint64_t(1) << 31;

std::string sizeText(uint64_t w, uint64_t h)
{
    return std::to_string(w) + " x " + std::to_string(h);
}

/// Decompressors and quiet logging, once per process: the library would
/// otherwise print its warnings about odd files to standard error.
void setUpLibrary()
{
    static std::once_flag once;
    std::call_once(once, [] {
        OFLog::configure(OFLogger::OFF_LOG_LEVEL);
        DcmRLEDecoderRegistration::registerCodecs();
        DJDecoderRegistration::registerCodecs();
        DJLSDecoderRegistration::registerCodecs();
    });
}

Uint16 uint16Of(DcmItem& set, const DcmTagKey& key, Uint16 fallback)
{
    Uint16 v = 0;
    return set.findAndGetUint16(key, v).good() ? v : fallback;
}

/// An element whose header declares more bytes than the file has left.
struct LyingElement {
    uint16_t group = 0, element = 0;
    uint32_t length = 0;
    size_t left = 0;
};

constexpr uint32_t kUndefinedLength = 0xFFFFFFFF;

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

/// The value representations; the second set has a 4-byte length in
/// explicit VR encoding.
bool isVr(const uint8_t* p)
{
    static constexpr const char* kVrs[] = {"AE", "AS", "AT", "CS", "DA", "DS", "DT", "FL", "FD", "IS", "LO",
                                           "LT", "PN", "SH", "SL", "SS", "ST", "TM", "UI", "UL", "US", "OB",
                                           "OD", "OF", "OL", "OV", "OW", "SQ", "SV", "UC", "UN", "UR", "UT", "UV"};
    return std::any_of(std::begin(kVrs), std::end(kVrs), [p](const char* vr) { return p[0] == vr[0] && p[1] == vr[1]; });
}
bool hasLongLength(const uint8_t* vr)
{
    static constexpr const char* kLong[] = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ", "SV", "UC", "UN", "UR", "UT", "UV"};
    return std::any_of(std::begin(kLong), std::end(kLong), [vr](const char* l) { return vr[0] == l[0] && vr[1] == l[1]; });
}

/// DCMTK reserves an element's declared length before it reads the value,
/// so a few bytes can claim gigabytes. This walks the element headers
/// (little endian, explicit or implicit VR, into sequences and items) and
/// finds one that declares more than the file holds. It stops at the pixel
/// data and wherever the encoding is in doubt, leaving the rest to DCMTK.
std::optional<LyingElement> findLyingElement(const uint8_t* data, size_t size)
{
    size_t pos = size >= 132 && std::equal(data + 128, data + 132, "DICM") ? 132 : 0;
    const auto lie = [&](size_t at, uint32_t length, size_t headerSize) -> std::optional<LyingElement> {
        if (length == kUndefinedLength || length <= size - at - headerSize)
            return std::nullopt;
        return LyingElement{le16(data + at), le16(data + at + 2), length, size - at - headerSize};
    };

    // The meta group is always explicit VR little endian; it names the data set's encoding.
    std::string syntax;
    while (pos + 8 <= size && le16(data + pos) == 0x0002) {
        const uint8_t* vr = data + pos + 4;
        if (!isVr(vr))
            return std::nullopt;
        const bool longLength = hasLongLength(vr);
        const size_t headerSize = longLength ? 12 : 8;
        if (pos + headerSize > size)
            return std::nullopt;
        const uint32_t length = longLength ? le32(data + pos + 8) : le16(data + pos + 6);
        if (length == kUndefinedLength)
            return std::nullopt;
        if (auto found = lie(pos, length, headerSize))
            return found;
        if (le16(data + pos + 2) == 0x0010)
            syntax.assign(reinterpret_cast<const char*>(data + pos + headerSize), length);
        pos += headerSize + length;
    }
    while (!syntax.empty() && (syntax.back() == '\0' || syntax.back() == ' '))
        syntax.pop_back();
    bool explicitVr = false;
    if (syntax == "1.2.840.10008.1.2")
        explicitVr = false;
    else if (syntax == "1.2.840.10008.1.2.2" || syntax == "1.2.840.10008.1.2.1.99")
        return std::nullopt;   // big endian or deflated: not walked
    else if (!syntax.empty())
        explicitVr = true;
    else if (pos + 8 <= size) {
        // No meta group: guessed from the first element, as DCMTK does; a
        // group that reads smaller byte-swapped suggests big endian.
        const uint16_t group = le16(data + pos);
        if (group > 0xFF && uint16_t(group >> 8 | group << 8) <= 0xFF)
            return std::nullopt;
        explicitVr = isVr(data + pos + 4);
    }

    while (pos + 8 <= size) {
        const uint16_t group = le16(data + pos), element = le16(data + pos + 2);
        if (group == 0xFFFE) {
            // Items and delimiters: a 4-byte length, no VR; items are walked into.
            const uint32_t length = le32(data + pos + 4);
            if (auto found = lie(pos, length, 8))
                return found;
            pos += 8;
            continue;
        }
        size_t headerSize = 8;
        uint32_t length = 0;
        bool sequence = false;
        if (explicitVr) {
            const uint8_t* vr = data + pos + 4;
            if (!isVr(vr))
                return std::nullopt;
            if (hasLongLength(vr)) {
                headerSize = 12;
                if (pos + headerSize > size)
                    return std::nullopt;
                length = le32(data + pos + 8);
            } else {
                length = le16(data + pos + 6);
            }
            sequence = vr[0] == 'S' && vr[1] == 'Q';
            if (length == kUndefinedLength && !sequence && !(group == 0x7FE0 && element == 0x0010))
                return std::nullopt;   // an unknown value of undefined length (implicit VR inside)
        } else {
            length = le32(data + pos + 4);
            sequence = length == kUndefinedLength;
        }
        if (auto found = lie(pos, length, headerSize))
            return found;
        if (group == 0x7FE0 && element == 0x0010)
            return std::nullopt;
        pos += headerSize;
        if (!sequence)
            pos += length;
    }
    return std::nullopt;
}

}  // namespace

void readDicomStream(InStream& in, Image& bmp, CodecParams& params, bool paramsOnly,
                     ProgressRecord& progress)
{
    setUpLibrary();
    std::vector<uint8_t> bytes;
    if (!readStreamRest(in, kMaxDicomFileBytes, 1, "a DICOM file", bytes, progress))
        return;

    if (const auto lying = findLyingElement(bytes.data(), bytes.size())) {
        char tag[16];
        std::snprintf(tag, sizeof tag, "(%04X,%04X)", unsigned(lying->group), unsigned(lying->element));
        progress.fail(IoError::truncated, "truncated DICOM file (element " + std::string(tag) + " declares " +
                                              std::to_string(lying->length) + " bytes, " +
                                              std::to_string(lying->left) + " are left)");
        return;
    }

    DcmFileFormat file;
    {
        DcmInputBufferStream stream;
        stream.setBuffer(bytes.data(), offile_off_t(bytes.size()));
        stream.setEos();
        file.transferInit();
        const OFCondition cond = file.read(stream);
        file.transferEnd();
        if (cond.bad()) {
            progress.failInvalid(std::string("DICOM data: ") + cond.text());
            return;
        }
    }
    DcmDataset* set = file.getDataset();
    if (!set || !set->tagExists(DCM_PixelData)) {
        progress.failInvalid("DICOM data: no picture in the file");
        return;
    }
    const Uint16 rows = uint16Of(*set, DCM_Rows, 0), columns = uint16Of(*set, DCM_Columns, 0);
    const Uint16 samples = uint16Of(*set, DCM_SamplesPerPixel, 1);
    if (rows == 0 || columns == 0) {
        progress.failInvalid("DICOM picture size " + sizeText(columns, rows));
        return;
    }
    if (Image::overPixelLimit(columns, rows)) {
        progress.failTooLarge(Image::pixelLimitText(columns, rows));
        return;
    }
    params.width = columns;
    params.height = rows;
    params.bitsPerSample = 8;
    // Palette colour files have one sample per pixel but render in colour.
    OFString photometric;
    set->findAndGetOFString(DCM_PhotometricInterpretation, photometric);
    const bool greyFile = samples == 1 && photometric.compare(0, 10, "MONOCHROME") == 0;
    params.samplesPerPixel = greyFile ? 1 : 3;
    params.setDpi(kDefaultDpi);   // pixel spacing is a patient measure, not a print resolution
    if (paramsOnly)
        return;

    // The first frame only: multi-frame files are not read as pages.
    const E_TransferSyntax xfer = set->getOriginalXfer();
    DicomImage image(&file, xfer, CIF_UsePartialAccessToPixelData, 0, 1);
    if (image.getStatus() != EIS_Normal) {
        progress.failInvalid(std::string("DICOM picture: ") + DicomImage::getString(image.getStatus()));
        return;
    }
    const unsigned long w = image.getWidth(), h = image.getHeight();
    if (w == 0 || h == 0 || w > 65535 || h > 65535) {
        progress.failInvalid("DICOM picture size " + sizeText(w, h));
        return;
    }
    const bool grey = image.isMonochrome();
    if (grey) {
        if (image.getWindowCount() > 0)
            image.setWindow(0);
        else
            image.setMinMaxWindow();
    }
    const uint8_t* data = static_cast<const uint8_t*>(image.getOutputData(8, 0, 0));
    if (!data) {
        progress.failInvalid("DICOM pixel data");
        return;
    }
    const PixelFormat format = grey && params.nativePixelFormat ? PixelFormat::grey8 : PixelFormat::rgb24;
    if (!bmp.allocate(int(w), int(h), format)) {
        progress.failTooLarge("no memory for " + sizeText(w, h) + " pixels");
        return;
    }
    params.width = int(w);
    params.height = int(h);
    params.samplesPerPixel = grey ? 1 : 3;
    const size_t channels = grey ? 1 : 3;
    progress.scale = 100.0 / double(h);
    for (int y = 0; y < int(h); ++y) {
        const uint8_t* s = data + size_t(y) * w * channels;
        uint8_t* d = bmp.row(y);
        if (format == PixelFormat::grey8) {
            std::copy(s, s + w, d);
        } else {
            for (unsigned long x = 0; x < w; ++x, d += 3, s += channels) {
                d[0] = s[channels - 1];   // rows are blue, green, red
                d[1] = s[channels == 3 ? 1 : 0];
                d[2] = s[0];
            }
        }
        progress.rowDone(y);
        if (progress.cancelled())
            return;
    }
}

}  // namespace brimvale

BRIMVALE_DECODER_MODULE(brimvale::readDicomStream, nullptr, nullptr);
