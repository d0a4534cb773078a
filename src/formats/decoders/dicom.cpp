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
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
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

}  // namespace

void readDicomStream(InStream& in, Image& bmp, CodecParams& params, bool paramsOnly,
                     ProgressRecord& progress)
{
    setUpLibrary();
    std::vector<uint8_t> bytes;
    if (!readStreamRest(in, kMaxDicomFileBytes, 1, "a DICOM file", bytes, progress))
        return;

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
