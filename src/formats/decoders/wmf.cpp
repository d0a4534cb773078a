// Windows metafiles through libwmf's bitmap renderer. The file is taken
// whole, scanned for its bounding box and played twice: once on white for the
// colours, once on a key colour no drawing is likely to use, so that what kept
// the key is known to be untouched and becomes transparent.
#include "formats/wmf.h"
#include "formats/decoders/decoder_module.h"
#include "formats/stream_bytes.h"

#include <libwmf/api.h>
#include <libwmf/gd.h>
#include <libwmf/ipa.h>
// The renderer's own picture type (libwmf carries its own copy of gd).
#include <libwmf/gd/gd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

namespace brimvale {

namespace {

// Metafiles are small; a larger stream is not one we render.
constexpr uint64_t kMaxWmfFileBytes = uint64_t(256) << 20;
constexpr double kScreenDpi = 96;
// Truecolour gd pixels are 0xAARRGGBB with alpha 0 opaque.
constexpr int kKeyPixel = (3 << 16) | (2 << 8) | 1;
// The widest pen stroked, in page pixels (see narrowPens).
constexpr double kMaxPenPixels = 64;

/// One libwmf player on a copy of the file, destroyed with it.
class Player {
public:
    explicit Player(std::vector<uint8_t>& bytes)
    {
        wmfAPI_Options options{};
        options.function = wmf_gd_function;
        // Errors come back as codes; nothing is printed.
        const unsigned long flags = WMF_OPT_FUNCTION | WMF_OPT_IGNORE_NONFATAL | WMF_OPT_NO_ERROR | WMF_OPT_NO_DEBUG;
        if (wmf_api_create(&m_api, flags, &options) != wmf_E_None) {
            if (m_api)
                wmf_api_destroy(m_api);
            m_api = nullptr;
            return;
        }
        if (wmf_mem_open(m_api, bytes.data(), long(bytes.size())) != wmf_E_None)
            m_failed = true;
    }
    ~Player()
    {
        if (m_api) {
            releasePage();
            wmf_api_destroy(m_api);
        }
    }

    /// libwmf hands the page it drew to the caller and has no call to free
    /// it: what its image destructor would free is freed here, or every
    /// metafile of a batch would leave its page (twice) behind.
    void releasePage()
    {
        wmf_gd_t* dev = WMF_GD_GetData(m_api);
        auto* page = dev ? static_cast<gdImagePtr>(dev->gd_image) : nullptr;
        if (!page)
            return;
        if (page->pixels) {
            for (int y = 0; y < page->sy; ++y)
                std::free(page->pixels[y]);
            std::free(page->pixels);
        }
        std::free(page->_tpixels);   // the rows' one block
        std::free(page->tpixels);
        std::free(page->polyInts);
        std::free(page->style);
        if (page->clip) {
            std::free(page->clip->list);
            std::free(page->clip);
        }
        std::free(page);
        dev->gd_image = nullptr;
    }
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    bool ok() const { return m_api && !m_failed && m_api->err == wmf_E_None; }
    wmfAPI* api() { return m_api; }
    wmf_gd_t* device() { return WMF_GD_GetData(m_api); }

private:
    wmfAPI* m_api = nullptr;
    bool m_failed = false;
};

struct StatusLink {
    ProgressRecord* progress;
    int from, span;
};

int onStatus(void* context, float fraction)
{
    auto* link = static_cast<StatusLink*>(context);
    link->progress->report(link->from + int(std::clamp(fraction, 0.0f, 1.0f) * float(link->span)));
    return link->progress->cancelled() ? 1 : 0;
}

// The renderer paints its page white before drawing; for the second play
// this repaints it in the key colour. Its device data begins with the page.
std::atomic<void (*)(wmfAPI*)> g_whitePageBegin{nullptr};

void keyPageBegin(wmfAPI* api)
{
    g_whitePageBegin.load()(api);
    if (api->err != wmf_E_None)
        return;
    wmf_gd_t* dev = WMF_GD_GetData(api);
    gdImagePtr page = dev->gd_data ? *static_cast<gdImagePtr*>(dev->gd_data) : nullptr;
    if (!page || !page->trueColor || !page->tpixels || page->sx != int(dev->width) || page->sy != int(dev->height))
        return;
    for (int y = 0; y < page->sy; ++y)
        std::fill_n(page->tpixels[y], page->sx, kKeyPixel);
}

/// Plays the metafile onto a width x height page; the page's pixels, or
/// nullptr when the renderer failed.
const int* play(Player& p, const wmfD_Rect& box, unsigned width, unsigned height, bool keyPage,
                StatusLink& status)
{
    wmf_gd_t* dev = p.device();
    dev->type = wmf_gd_image;
    dev->width = width;
    dev->height = height;
    dev->bbox = box;
    auto* functions = static_cast<wmfFunctionReference*>(p.api()->function_reference);
    if (keyPage) {
        g_whitePageBegin.store(functions->device_begin);
        functions->device_begin = keyPageBegin;
    }
    wmf_status_function(p.api(), &status, onStatus);
    wmfD_Rect bbox = box;
    const wmf_error_t rc = wmf_play(p.api(), 0, &bbox);
    if (rc != wmf_E_None || !dev->gd_image)
        return nullptr;
    return wmf_gd_image_pixels(dev->gd_image);
}

/// libwmf's renderer strokes a wide pen at a cost that grows with the square
/// of its width: a 104-byte file with a pen of 60000 units drew for minutes.
/// Pens wider than `widest` units (x or y of the width) are narrowed to it
/// in the records from `start` on; the renderer reads the records from the
/// bytes each time it plays.
void narrowPens(std::vector<uint8_t>& bytes, size_t start, unsigned widest)
{
    constexpr unsigned kCreatePen = 0x02FA;
    const auto u16 = [&bytes](size_t at) { return unsigned(bytes[at] | bytes[at + 1] << 8); };
    for (size_t pos = start; pos + 6 <= bytes.size();) {
        const uint64_t size = 2 * (uint64_t(u16(pos)) | uint64_t(u16(pos + 2)) << 16);
        if (size < 6 || size > bytes.size() - pos)
            return;
        // Style, then the width as a point (x, y), then the colour.
        if (u16(pos + 4) == kCreatePen && size >= 12) {
            for (size_t at : {pos + 8, pos + 10}) {
                if (u16(at) > widest) {
                    bytes[at] = uint8_t(widest);
                    bytes[at + 1] = uint8_t(widest >> 8);
                }
            }
        }
        pos += size_t(size);
    }
}

/// The largest extent the drawing names in logical units (its placeable box,
/// its window extents), 0 when it names none.
unsigned logicalExtent(const std::vector<uint8_t>& bytes, size_t start, bool placeable)
{
    constexpr unsigned kSetWindowExt = 0x020C;
    const auto u16 = [&bytes](size_t at) { return unsigned(bytes[at] | bytes[at + 1] << 8); };
    const auto s16 = [&u16](size_t at) { return int(int16_t(u16(at))); };
    int extent = placeable ? std::max(std::abs(s16(10) - s16(6)), std::abs(s16(12) - s16(8))) : 0;
    for (size_t pos = start; pos + 6 <= bytes.size();) {
        const uint64_t size = 2 * (uint64_t(u16(pos)) | uint64_t(u16(pos + 2)) << 16);
        if (size < 6 || size > bytes.size() - pos)
            break;
        if (u16(pos + 4) == kSetWindowExt && size >= 10)
            extent = std::max({extent, std::abs(s16(pos + 6)), std::abs(s16(pos + 8))});
        pos += size_t(size);
    }
    return unsigned(extent);
}

}  // namespace

void readWmfStream(InStream& in, Image& bmp, CodecParams& params, bool paramsOnly, ProgressRecord& progress)
{
    std::vector<uint8_t> bytes;
    if (!readStreamRest(in, kMaxWmfFileBytes, 18, "a metafile", bytes, progress))
        return;
    // A placeable header states the size; the renderer would draw an empty
    // one at the size of whatever the records cover.
    const auto le16 = [&bytes](size_t at) { return int16_t(bytes[at] | bytes[at + 1] << 8); };
    if (bytes[0] == 0xD7 && bytes[1] == 0xCD && bytes[2] == 0xC6 && bytes[3] == 0x9A &&
        (le16(10) == le16(6) || le16(12) == le16(8))) {
        progress.failInvalid("metafile of zero width or height");
        return;
    }
    // The renderer reserves room for the largest record the header names
    // before reading any: no record is larger than the file.
    const size_t header = bytes[0] == 0xD7 && bytes[1] == 0xCD && bytes[2] == 0xC6 && bytes[3] == 0x9A ? 22 : 0;
    if (bytes.size() >= header + 16) {
        const uint8_t* m = bytes.data() + header + 12;
        const uint64_t maxRecordWords = uint64_t(m[0]) | uint64_t(m[1]) << 8 | uint64_t(m[2]) << 16 | uint64_t(m[3]) << 24;
        if (maxRecordWords * 2 > bytes.size()) {
            progress.failInvalid("metafile header (a record of " + std::to_string(maxRecordWords * 2) +
                                 " bytes in a file of " + std::to_string(bytes.size()) + ")");
            return;
        }
    }
    // A pen wider than the drawing would only widen the box the scan finds
    // (and the page with it).
    if (const unsigned extent = logicalExtent(bytes, header + 18, header != 0); extent > 0)
        narrowPens(bytes, header + 18, extent);
    // The renderer keeps a pointer into the bytes: they outlive it.
    Player p(bytes);
    wmfD_Rect box{};
    if (!p.ok() || wmf_scan(p.api(), 0, &box) != wmf_E_None) {
        progress.failInvalid("metafile data");
        return;
    }
    unsigned width = 0, height = 0;
    if (wmf_display_size(p.api(), &width, &height, kScreenDpi, kScreenDpi) != wmf_E_None || width == 0 ||
        height == 0 || !(box.BR.x > box.TL.x) || !(box.BR.y > box.TL.y)) {
        progress.failInvalid("metafile size " + std::to_string(width) + " x " + std::to_string(height));
        return;
    }
    // Too large a drawing is scaled so that its larger side is the limit.
    if (std::max(width, height) > unsigned(kMetafileSizeLimit)) {
        const double scale = double(kMetafileSizeLimit) / std::max(width, height);
        width = std::max(1u, unsigned(std::lround(width * scale)));
        height = std::max(1u, unsigned(std::lround(height * scale)));
    }
    if (Image::overPixelLimit(width, height)) {
        progress.failTooLarge(Image::pixelLimitText(width, height));
        return;
    }
    // No pen is stroked wider than kMaxPenPixels on the page (thicker strokes
    // come out that thick): a pen as wide as a 1000-pixel page took seconds.
    const double unitsPerPixel = std::min(double(box.BR.x - box.TL.x) / width, double(box.BR.y - box.TL.y) / height);
    narrowPens(bytes, header + 18, unsigned(std::clamp(kMaxPenPixels * unitsPerPixel, 1.0, 65535.0)));
    params.width = int(width);
    params.height = int(height);
    params.bitsPerSample = 8;
    params.samplesPerPixel = 3;
    params.setDpi(kDefaultDpi);
    if (paramsOnly)
        return;

    if (!bmp.allocate(int(width), int(height), PixelFormat::rgb24)) {
        progress.failTooLarge("no memory for " + std::to_string(width) + " x " + std::to_string(height) + " pixels");
        return;
    }
    StatusLink status{&progress, 0, 45};
    const int* colours = play(p, box, width, height, false, status);
    if (progress.cancelled()) {
        progress.fail(IoError::cancelled, "cancelled");
        return;
    }
    if (!colours) {
        progress.failInvalid("metafile data");
        return;
    }
    for (unsigned y = 0; y < height; ++y) {
        const int* s = colours + size_t(y) * width;
        uint8_t* d = bmp.row(int(y));
        for (unsigned x = 0; x < width; ++x, d += 3) {
            const unsigned v = unsigned(s[x]);
            d[0] = uint8_t(v);
            d[1] = uint8_t(v >> 8);
            d[2] = uint8_t(v >> 16);
        }
    }

    // A fresh player: libwmf keeps drawing state between plays.
    Player second(bytes);
    wmfD_Rect box2{};
    status = StatusLink{&progress, 50, 45};
    const int* keyed = second.ok() && wmf_scan(second.api(), 0, &box2) == wmf_E_None
                           ? play(second, box, width, height, true, status)
                           : nullptr;
    if (progress.cancelled()) {
        progress.fail(IoError::cancelled, "cancelled");
        return;
    }
    if (!keyed) {
        progress.failInvalid("metafile data");
        return;
    }
    Image& alpha = bmp.alphaChannel();
    for (unsigned y = 0; y < height; ++y) {
        const int* s = keyed + size_t(y) * width;
        uint8_t* a = alpha.row(int(y));
        for (unsigned x = 0; x < width; ++x)
            a[x] = (unsigned(s[x]) & 0xFFFFFF) == unsigned(kKeyPixel) ? 0 : 255;
    }
    progress.report(100);
}

}  // namespace brimvale

BRIMVALE_DECODER_MODULE(brimvale::readWmfStream, nullptr, nullptr);
