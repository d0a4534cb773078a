// AVIF through libavif (its AV1 decoder and encoder are the library's
// choice: dav1d and aom as packaged). The library parses from memory, so the
// file is taken whole.
#include "formats/avif.h"
#include "formats/decoders/decoder_module.h"
#include "formats/decoders/packed_pixels.h"
#include "formats/stream_bytes.h"

#include <avif/avif.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace brimvale {

namespace {

// Upper bound passed to readStreamRest, since libavif parses the whole file from memory: 1 << 30
// is 1 GiB.
constexpr uint64_t kMaxAvifFileBytes = uint64_t(1) << 30;
// The ftyp box alone is 16 bytes.
constexpr size_t kLeastAvifBytes = 16;
// AV1 codes each side in 16 bits.
constexpr int64_t kMaxAvifSide = 65536;

// Deleters let unique_ptr free libavif objects on every early return.
struct DecoderDeleter {
    void operator()(avifDecoder* d) const { avifDecoderDestroy(d); }
};
struct EncoderDeleter {
    void operator()(avifEncoder* e) const { avifEncoderDestroy(e); }
};
struct ImageDeleter {
    void operator()(avifImage* i) const { avifImageDestroy(i); }
};
using Decoder = std::unique_ptr<avifDecoder, DecoderDeleter>;

// Holds the encoded file; the destructor frees it whether writing succeeded or not.
struct Output {
    avifRWData data = AVIF_DATA_EMPTY;
    ~Output() { avifRWDataFree(&data); }
};

/// The library's reason, with its detail where it gives one.
std::string why(avifResult r, const avifDiagnostics& diag)
{
    std::string text = avifResultToString(r);
    // diag.error is a fixed text buffer; a zero first byte means the library left no detail.
    if (diag.error[0])
        text += std::string(" (") + diag.error + ")";
    return text;
}

// Truncation, lack of memory, a missing AV1 codec and unsupported features each get their own
// error kind; any other result counts as invalid data.
void failDecode(avifResult r, const avifDecoder& decoder, ProgressRecord& progress)
{
    switch (r) {
    case AVIF_RESULT_TRUNCATED_DATA: progress.failTruncated(-1); break;
    case AVIF_RESULT_OUT_OF_MEMORY: progress.failTooLarge("no memory for the AVIF decoder"); break;
    case AVIF_RESULT_NO_CODEC_AVAILABLE: progress.fail(IoError::noCodec, "no AV1 decoder in this libavif"); break;
    case AVIF_RESULT_NOT_IMPLEMENTED:
    case AVIF_RESULT_UNSUPPORTED_DEPTH: progress.failUnsupported("AVIF: " + why(r, decoder.diag)); break;
    default: progress.failInvalid("AVIF data: " + why(r, decoder.diag)); break;
    }
}

/// A decoder that has parsed the file, with limits from our pixel limit.
Decoder parse(const std::vector<uint8_t>& bytes, ProgressRecord& progress)
{
    Decoder decoder(avifDecoderCreate());
    if (!decoder) {
        progress.failTooLarge("no memory for the AVIF decoder");
        return nullptr;
    }
    // A single decoder thread per file.
    decoder->maxThreads = 1;
    // Files from other writers often miss a box the standard asks for but
    // nothing needs (pixel information, clean aperture details).
    decoder->strictFlags = AVIF_STRICT_DISABLED;
    // The smaller of the program's pixel limit and libavif's default, so neither is exceeded.
    decoder->imageSizeLimit = uint32_t(std::min<uint64_t>(Image::pixelLimit(), AVIF_DEFAULT_IMAGE_SIZE_LIMIT));
    // The decoder reads straight from bytes, so the vector must outlive it; callers declare bytes
    // before the decoder for that reason.
    avifResult r = avifDecoderSetIOMemory(decoder.get(), bytes.data(), bytes.size());
    // Parsing fills imageCount and the header values of decoder->image without decoding pixels.
    if (r == AVIF_RESULT_OK)
        r = avifDecoderParse(decoder.get());
    if (r != AVIF_RESULT_OK) {
        failDecode(r, *decoder, progress);
        return nullptr;
    }
    return decoder;
}

/// The AV1 quantiser for a quality: 100 gives 0 (best), 1 gives 63 (worst).
int quantizerFor(int quality)
{
    quality = std::clamp(quality, 1, 100);
    // Linear with rounding: quality 50 gives (63*50+49)/99 = 32.
    return (AVIF_QUANTIZER_WORST_QUALITY * (100 - quality) + 49) / 99;
}

}  // namespace

int avifFrameCount(InStream& in)
{
    std::vector<uint8_t> bytes;
    // A separate progress record keeps any read or parse failure from reaching the caller; 0 is
    // returned instead.
    ProgressRecord quiet;
    if (!readStreamRest(in, kMaxAvifFileBytes, kLeastAvifBytes, "an AVIF file", bytes, quiet))
        return 0;
    const Decoder decoder = parse(bytes, quiet);
    // A negative count is reported as 0.
    return decoder ? std::max(decoder->imageCount, 0) : 0;
}

void readAvifStream(InStream& in, Image& bmp, CodecParams& params, bool paramsOnly, ProgressRecord& progress)
{
    std::vector<uint8_t> bytes;
    if (!readStreamRest(in, kMaxAvifFileBytes, kLeastAvifBytes, "an AVIF file", bytes, progress))
        return;
    const Decoder decoder = parse(bytes, progress);
    if (!decoder)
        return;
    const avifImage* image = decoder->image;
    const int64_t width = image->width, height = image->height;
    // Header sizes are checked before any pixels are decoded.
    if (!packed::sizeAllowed(width, height, kMaxAvifSide, "AVIF", progress))
        return;
    const bool alpha = decoder->alphaPresent;
    const bool grey = image->yuvFormat == AVIF_PIXEL_FORMAT_YUV400;
    params.width = int(width);
    params.height = int(height);
    params.bitsPerSample = int(image->depth);
    // Grey with alpha gives 2 samples, colour with alpha 4.
    params.samplesPerPixel = (grey ? 1 : 3) + (alpha ? 1 : 0);
    // A still image counts as 1 even when imageCount is 0.
    params.setImageCount(std::max(decoder->imageCount, 1));
    // Reset first, so metadata from an earlier file never carries over; an empty libavif buffer
    // assigns an empty vector.
    params.metadata = PictureMetadata{};
    params.metadata.exif = packed::exifFromTiffHeader(image->exif.data, image->exif.size);
    params.metadata.xmp.assign(image->xmp.data, image->xmp.data + image->xmp.size);
    params.metadata.icc.assign(image->icc.data, image->icc.data + image->icc.size);
    if (paramsOnly)
        return;

    // A negative index means the first frame; the error message counts frames from 1.
    const int index = std::max(params.imageIndex, 0);
    if (index >= std::max(decoder->imageCount, 1)) {
        progress.failInvalid("frame " + std::to_string(index + 1) + ": the file has " +
                             std::to_string(decoder->imageCount));
        return;
    }
    progress.report(10);
    // Decodes the wanted frame and replaces decoder->image.
    const avifResult r = avifDecoderNthImage(decoder.get(), uint32_t(index));
    if (r != AVIF_RESULT_OK) {
        failDecode(r, *decoder, progress);
        return;
    }
    progress.report(70);
    // The frame may differ in size from what the header said.
    image = decoder->image;
    if (!packed::sizeAllowed(image->width, image->height, kMaxAvifSide, "AVIF", progress))
        return;
    avifRGBImage rgb;
    avifRGBImageSetDefaults(&rgb, image);
    rgb.depth = 8;   // deeper files are reduced to 8 bits
    rgb.format = alpha ? AVIF_RGB_FORMAT_RGBA : AVIF_RGB_FORMAT_RGB;
    const int channels = alpha ? 4 : 3;
    // Tightly packed rows: a 1000-pixel-wide picture with alpha has 4000 bytes per row.
    rgb.rowBytes = image->width * uint32_t(channels);
    std::vector<uint8_t> pixels;
    try {
        pixels.resize(size_t(rgb.rowBytes) * image->height);
    } catch (const std::bad_alloc&) {
        progress.failTooLarge("no memory for " + packed::sizeText(image->width, image->height) + " pixels");
        return;
    }
    rgb.pixels = pixels.data();
    // Converts the YUV planes to 8-bit RGB or RGBA in pixels.
    if (const avifResult c = avifImageYUVToRGB(image, &rgb); c != AVIF_RESULT_OK) {
        progress.failUnsupported("AVIF colour layout: " + std::string(avifResultToString(c)));
        return;
    }
    params.width = int(image->width);
    params.height = int(image->height);
    if (!packed::store(pixels.data(), rgb.rowBytes, int(image->width), int(image->height), channels, false, bmp,
                       progress))
        return;
    // Equal red, green and blue turn grey without change.
    if (grey && params.nativePixelFormat && !bmp.hasAlpha())
        bmp.setPixelFormat(PixelFormat::grey8);
    progress.report(100);
}

void writeAvifStream(OutStream& out, Image& bmp, CodecParams& params, ProgressRecord& progress)
{
    packed::Pixels px;
    if (!packed::pack(bmp, false, px, progress))
        return;
    // The grey layout is used only for grey or 1-bit sources without an alpha channel; anything
    // else is coded as colour.
    const bool grey = (bmp.pixelFormat() == PixelFormat::grey8 || bmp.pixelFormat() == PixelFormat::bw1) &&
                      !packed::hasAlpha(px.channels);
    const int quality = std::clamp(params.avifQuality, 1, 100);
    // Quality 90 and up keeps full chroma (4:4:4); below that chroma is halved both ways (4:2:0).
    const avifPixelFormat layout =
        grey ? AVIF_PIXEL_FORMAT_YUV400 : quality >= 90 ? AVIF_PIXEL_FORMAT_YUV444 : AVIF_PIXEL_FORMAT_YUV420;
    std::unique_ptr<avifImage, ImageDeleter> image(avifImageCreate(uint32_t(px.width), uint32_t(px.height), 8, layout));
    if (!image) {
        progress.failTooLarge("no memory for the AVIF encoder");
        return;
    }
    // Full range uses every code value from 0 to 255 in the YUV planes.
    image->yuvRange = AVIF_RANGE_FULL;
    avifRGBImage rgb;
    avifRGBImageSetDefaults(&rgb, image.get());
    rgb.depth = 8;
    rgb.format = px.channels == 4 ? AVIF_RGB_FORMAT_RGBA : AVIF_RGB_FORMAT_RGB;
    rgb.pixels = px.bytes.data();
    rgb.rowBytes = uint32_t(px.stride());
    if (const avifResult r = avifImageRGBToYUV(image.get(), &rgb); r != AVIF_RESULT_OK) {
        progress.fail(r == AVIF_RESULT_OUT_OF_MEMORY ? IoError::tooLarge : IoError::unsupported,
                      std::string("AVIF colour conversion: ") + avifResultToString(r));
        return;
    }
    // The packed copy is not needed once converted, so it is released before encoding.
    px.bytes = {};
    const PictureMetadata& meta = params.metadata;
    if (!meta.icc.empty())
        avifImageSetProfileICC(image.get(), meta.icc.data(), meta.icc.size());
    if (!meta.exif.empty())
        avifImageSetMetadataExif(image.get(), meta.exif.data(), meta.exif.size());
    if (!meta.xmp.empty())
        avifImageSetMetadataXMP(image.get(), meta.xmp.data(), meta.xmp.size());
    progress.report(20);

    std::unique_ptr<avifEncoder, EncoderDeleter> encoder(avifEncoderCreate());
    if (!encoder) {
        progress.failTooLarge("no memory for the AVIF encoder");
        return;
    }
    encoder->maxThreads = 1;
    // Clamped to libavif's range from slowest to fastest.
    encoder->speed = std::clamp(params.avifSpeed, AVIF_SPEED_SLOWEST, AVIF_SPEED_FASTEST);
    // Equal minimum and maximum fix the quantiser, so colour and alpha use one value from the
    // quality; quality 100 gives 0.
    encoder->minQuantizer = encoder->maxQuantizer = quantizerFor(quality);
    encoder->minQuantizerAlpha = encoder->maxQuantizerAlpha = quantizerFor(quality);
    Output file;
    if (const avifResult r = avifEncoderWrite(encoder.get(), image.get(), &file.data); r != AVIF_RESULT_OK) {
        progress.fail(r == AVIF_RESULT_NO_CODEC_AVAILABLE ? IoError::noCodec : IoError::unsupported,
                      "the AVIF encoder failed: " + why(r, encoder->diag));
        return;
    }
    // Encoding is done; only writing the bytes out remains.
    progress.report(95);
    packed::writeEncoded(out, {file.data.data, file.data.size}, progress);
}

}  // namespace brimvale

// Exposes read, frame count and write as this module's table; the null argument leaves one slot
// empty.
BRIMVALE_DECODER_MODULE_RW(brimvale::readAvifStream, nullptr, brimvale::avifFrameCount, brimvale::writeAvifStream);
