// Camera raw through LibRaw. The library parses from memory, so the file is
// taken whole; identification and development both run on that copy.
#include "formats/camera_raw.h"
#include "formats/decoders/decoder_module.h"
#include "formats/stream_bytes.h"

#include <libraw/libraw.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace brimvale {

namespace {

// Raw files run to a few hundred megabytes at most; a larger stream is not one.
constexpr uint64_t kMaxRawFileBytes = uint64_t(1) << 30;

std::string sizeText(uint64_t w, uint64_t h)
{
    return std::to_string(w) + " x " + std::to_string(h);
}

/// Messages about damaged data would go to standard error; the return codes
/// already say it.
void ignoreDataError(void*, const char*, const int) {}

struct ProgressLink {
    ProgressRecord* progress;
};

int onLibrawProgress(void* user, enum LibRaw_progress stage, int iteration, int expected)
{
    auto* link = static_cast<ProgressLink*>(user);
    (void)iteration;
    (void)expected;
    // Stages are single bits in processing order: report how far along they are.
    int bit = 0;
    while (bit < 20 && (1 << bit) < int(stage))
        ++bit;
    link->progress->report(bit * 5);
    return link->progress->cancelled() ? 1 : 0;
}

struct MemImage {
    libraw_processed_image_t* p = nullptr;
    ~MemImage() { if (p) LibRaw::dcraw_clear_mem(p); }
};

std::unique_ptr<LibRaw> makeProcessor()
{
    auto raw = std::unique_ptr<LibRaw>(new (std::nothrow) LibRaw(LIBRAW_OPTIONS_NONE));
    if (raw)
        raw->set_dataerror_handler(ignoreDataError, nullptr);
    return raw;
}

void setDevelopOptions(LibRaw& raw, bool half)
{
    libraw_output_params_t& opt = raw.imgdata.params;
    opt.use_camera_wb = 1;   // the white balance the camera measured
    opt.use_auto_wb = 0;
    opt.output_color = 1;    // sRGB
    opt.output_bps = 8;
    opt.half_size = half ? 1 : 0;
}

/// Copies the second row (or column) from the edge over the edge one.
void repeatEdge(Image& bmp, bool rows, bool atStart)
{
    const int w = bmp.width(), h = bmp.height();
    if (rows) {
        if (h < 2)
            return;
        const int edge = atStart ? 0 : h - 1, next = atStart ? 1 : h - 2;
        std::vector<uint8_t> line(bmp.row(next), bmp.row(next) + size_t(w) * 3);
        std::copy(line.begin(), line.end(), bmp.row(edge));
        return;
    }
    if (w < 2)
        return;
    const int edge = atStart ? 0 : w - 1, next = atStart ? 1 : w - 2;
    for (int y = 0; y < h; ++y) {
        uint8_t* p = bmp.row(y);
        std::copy(p + 3 * next, p + 3 * next + 3, p + 3 * edge);
    }
}

}  // namespace

bool isCameraRawStream(InStream& in)
{
    const int64_t pos = in.position();
    bool ok = false;
    try {
        std::vector<uint8_t> bytes;
        ProgressRecord quiet;
        if (readStreamRest(in, kMaxRawFileBytes, 1, "a camera raw file", bytes, quiet)) {
            if (auto raw = makeProcessor())
                ok = raw->open_buffer(bytes.data(), bytes.size()) == LIBRAW_SUCCESS;
        }
    } catch (...) {
        ok = false;
    }
    if (pos >= 0)
        in.seek(pos);
    return ok;
}

void readCameraRawStream(InStream& in, Image& bmp, CodecParams& params, bool paramsOnly,
                         ProgressRecord& progress)
{
    std::vector<uint8_t> bytes;
    if (!readStreamRest(in, kMaxRawFileBytes, 1, "a camera raw file", bytes, progress))
        return;
    std::unique_ptr<LibRaw> raw = makeProcessor();
    if (!raw) {
        progress.failTooLarge("no memory for the raw decoder");
        return;
    }
    int rc = raw->open_buffer(bytes.data(), bytes.size());
    if (rc != LIBRAW_SUCCESS) {
        progress.failInvalid(std::string("camera raw data: ") + LibRaw::strerror(rc));
        return;
    }

    const bool half = params.rawHalfSize;
    setDevelopOptions(*raw, half);

    const uint64_t rawPixels = uint64_t(raw->imgdata.sizes.raw_width) * raw->imgdata.sizes.raw_height;
    // A half-size development of an odd Bayer side ends in a line of
    // incomplete 2 x 2 cells; after developing it repeats its neighbour.
    const bool bayer = raw->imgdata.idata.filters > 1000 && !raw->is_fuji_rotated();
    const bool oddWidth = half && bayer && (raw->imgdata.sizes.width & 1);
    const bool oddHeight = half && bayer && (raw->imgdata.sizes.height & 1);
    // The developed size: sensor area, halved (rounded up) for a mosaic
    // sensor when asked, turned by the camera's orientation.
    raw->adjust_sizes_info_only();
    const int width = raw->imgdata.sizes.iwidth, height = raw->imgdata.sizes.iheight;
    if (width < 1 || height < 1) {
        progress.failInvalid("camera raw size " + sizeText(uint64_t(std::max(width, 0)), uint64_t(std::max(height, 0))));
        return;
    }
    if (Image::overPixelLimit(uint64_t(width), uint64_t(height))) {
        progress.failTooLarge(Image::pixelLimitText(uint64_t(width), uint64_t(height)));
        return;
    }
    if (rawPixels > Image::pixelLimit()) {
        progress.failTooLarge("sensor of " + sizeText(raw->imgdata.sizes.raw_width, raw->imgdata.sizes.raw_height) +
                              " pixels, the limit is " + std::to_string(Image::pixelLimit()) + " pixels");
        return;
    }
    params.width = width;
    params.height = height;
    params.bitsPerSample = 8;
    params.samplesPerPixel = 3;
    params.setDpi(kDefaultDpi);   // raw files carry no print resolution
    if (paramsOnly)
        return;

    // The size query above changed the processor's state: develop afresh.
    raw = makeProcessor();
    if (!raw || raw->open_buffer(bytes.data(), bytes.size()) != LIBRAW_SUCCESS) {
        progress.failInvalid("camera raw data");
        return;
    }
    setDevelopOptions(*raw, half);
    ProgressLink link{&progress};
    raw->set_progress_handler(onLibrawProgress, &link);
    rc = raw->unpack();
    if (rc == LIBRAW_SUCCESS)
        rc = raw->dcraw_process();
    MemImage out;
    if (rc == LIBRAW_SUCCESS)
        out.p = raw->dcraw_make_mem_image(&rc);
    if (progress.cancelled()) {
        progress.fail(IoError::cancelled, "cancelled");
        return;
    }
    if (rc != LIBRAW_SUCCESS || !out.p) {
        if (rc == LIBRAW_UNSUFFICIENT_MEMORY)
            progress.failTooLarge("no memory to develop the camera raw file");
        else
            progress.failInvalid(std::string("camera raw data: ") + LibRaw::strerror(rc));
        return;
    }
    const int flip = raw->imgdata.sizes.flip;
    const libraw_processed_image_t& img = *out.p;
    if (img.type != LIBRAW_IMAGE_BITMAP || img.bits != 8 || (img.colors != 3 && img.colors != 1) ||
        img.width < 1 || img.height < 1) {
        progress.failUnsupported("developed raw layout");
        return;
    }
    if (!bmp.allocate(img.width, img.height, PixelFormat::rgb24)) {
        progress.failTooLarge("no memory for " + sizeText(img.width, img.height) + " pixels");
        return;
    }
    params.width = img.width;
    params.height = img.height;
    progress.scale = 100.0 / img.height;
    const size_t stride = size_t(img.width) * img.colors;
    for (int y = 0; y < img.height; ++y) {
        const uint8_t* s = img.data + size_t(y) * stride;
        uint8_t* d = bmp.row(y);
        // Rows are blue, green, red.
        for (int x = 0; x < img.width; ++x, d += 3) {
            const uint8_t* p = s + size_t(x) * img.colors;
            const uint8_t r = p[0], g = img.colors == 3 ? p[1] : p[0], b = img.colors == 3 ? p[2] : p[0];
            d[0] = b;
            d[1] = g;
            d[2] = r;
        }
        progress.rowDone(y);
        if (progress.cancelled())
            return;
    }
    // Sensor columns become picture rows when the camera turned the picture,
    // and a mirrored axis puts the incomplete line first.
    if (oddWidth)
        repeatEdge(bmp, (flip & 4) != 0, (flip & 1) != 0);
    if (oddHeight)
        repeatEdge(bmp, (flip & 4) == 0, (flip & 2) != 0);
}

}  // namespace brimvale

BRIMVALE_DECODER_MODULE(brimvale::readCameraRawStream, brimvale::isCameraRawStream, nullptr);
