// PNG through libpng: our streams behind its read and write functions, its
// errors longjmp back to a guard around each library call.
#include "formats/png.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <png.h>
#include <zlib.h>

#include "formats/writer_support.h"
#include "image/quantizer.h"

namespace brimvale {

namespace {

// Deflate packs at most about 1032 bytes into one, so a file smaller than its
// unpacked rows / 1100 (plus slack) is lying about its size.
constexpr uint64_t kMaxInflateRatio = 1100;
constexpr uint64_t kInflateSlack = 1 << 16;

/// What stopped the library: its message, or the stream under it.
struct LibraryError {
    char message[160] = {};
    int64_t endedAt = -1;     // the data ended at this byte
    bool writeFailed = false;
};

[[noreturn]] void onError(png_structp png, png_const_charp message)
{
    if (auto* e = static_cast<LibraryError*>(png_get_error_ptr(png)); e && message && !e->message[0])
        std::snprintf(e->message, sizeof e->message, "%s", message);
    png_longjmp(png, 1);
}

void onWarning(png_structp, png_const_charp) {}

void readData(png_structp png, png_bytep data, size_t n)
{
    auto* in = static_cast<InStream*>(png_get_io_ptr(png));
    if (in->read(data, n) != n) {
        if (auto* e = static_cast<LibraryError*>(png_get_error_ptr(png)))
            e->endedAt = in->position();
        png_error(png, "unexpected end of data");
    }
}

void writeData(png_structp png, png_bytep data, size_t n)
{
    auto* out = static_cast<OutStream*>(png_get_io_ptr(png));
    if (!out->write(data, n)) {
        if (auto* e = static_cast<LibraryError*>(png_get_error_ptr(png)))
            e->writeFailed = true;
        png_error(png, "write failed");
    }
}

/// Passes the library's reason on: where the data ended, a failed write, or
/// its own message.
void failFromLibrary(ProgressRecord& progress, const LibraryError& e)
{
    if (e.writeFailed)
        progress.fail(IoError::io, "write failed");
    else if (e.endedAt >= 0)
        progress.failTruncated(e.endedAt);
    else
        progress.fail(IoError::invalid, e.message[0] ? e.message : "damaged PNG data");
}

std::string sizeText(uint64_t w, uint64_t h)
{
    return std::to_string(w) + " x " + std::to_string(h);
}

void flushData(png_structp) {}

/// libpng reserves a chunk's declared length before reading it (and only warns
/// when that length is over its own limit), so a lying text chunk would ask
/// for gigabytes. The reader's allocations go through this bound instead; a
/// refused chunk then fails like a truncated one.
png_voidp boundedMalloc(png_structp png, png_alloc_size_t size)
{
    const auto* limit = static_cast<const png_alloc_size_t*>(png_get_mem_ptr(png));
    if (limit && size > *limit)
        return nullptr;
    return std::malloc(size);
}

void boundedFree(png_structp, png_voidp p)
{
    std::free(p);
}

struct ReadStructs {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ReadStructs() = default;
    ReadStructs(const ReadStructs&) = delete;
    ReadStructs& operator=(const ReadStructs&) = delete;
    ~ReadStructs()
    {
        if (png)
            png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    }
};

struct WriteStructs {
    png_structp png = nullptr;
    png_infop info = nullptr;
    WriteStructs() = default;
    WriteStructs(const WriteStructs&) = delete;
    WriteStructs& operator=(const WriteStructs&) = delete;
    ~WriteStructs()
    {
        if (png)
            png_destroy_write_struct(&png, info ? &info : nullptr);
    }
};

/// Pixels per metre to dots per inch: ppm * 2.54 / 100, halves to even.
int dpiOf(png_uint_32 ppm)
{
    if (ppm == 0)
        return kDefaultDpi;
    const uint64_t n = uint64_t(ppm) * 254, q = n / 10000, r = n % 10000;
    return int(q + ((r > 5000 || (r == 5000 && (q & 1))) ? 1 : 0));
}

/// Dots per inch to pixels per metre: dpi * 100 / 2.54, halves to even.
png_uint_32 ppmOf(int dpi)
{
    if (dpi <= 0)
        return 0;
    const uint64_t n = uint64_t(dpi) * 10000, q = n / 254, r = n % 254;
    return png_uint_32(q + ((2 * r > 254 || (2 * r == 254 && (q & 1))) ? 1 : 0));
}

/// libpng refuses a keyword that is empty once its spaces and unprintable
/// characters are gone.
bool usableKeyword(const std::string& key)
{
    return std::any_of(key.begin(), key.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return (c > 32 && c < 127) || c > 160;
    });
}

/// Packs one byte per pixel into `depth`-bit samples, leftmost pixel in the
/// high bits.
void packRow(const uint8_t* idx, uint8_t* dst, int width, int depth)
{
    if (depth == 8) {
        std::memcpy(dst, idx, size_t(width));
        return;
    }
    const int perByte = 8 / depth;
    std::memset(dst, 0, (size_t(width) * size_t(depth) + 7) / 8);
    for (int x = 0; x < width; ++x)
        dst[x / perByte] |= uint8_t(idx[x] << (8 - depth * (x % perByte + 1)));
}

enum class Layout { grey1, twoColours, palette, maskedPalette, grey, grey16, rgb, rgba };

}  // namespace

void readPngStream(InStream& in, Image& bmp, CodecParams& params, bool paramsOnly, ProgressRecord& progress)
{
    const int64_t streamSize = in.size();
    LibraryError error;
    // No chunk is longer than the file; decompressed text and row buffers get
    // a generous floor.
    constexpr int64_t kAllocationFloor = int64_t(64) << 20;
    const png_alloc_size_t allocationLimit = png_alloc_size_t(std::max(streamSize, kAllocationFloor));
    ReadStructs s;
    s.png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &error, onError, onWarning,
                                     const_cast<png_alloc_size_t*>(&allocationLimit), boundedMalloc, boundedFree);
    if (s.png)
        s.info = png_create_info_struct(s.png);
    if (!s.png || !s.info) {
        progress.failTooLarge("no memory for the PNG decoder");
        return;
    }
    png_structp png = s.png;
    png_infop info = s.info;
    png_set_read_fn(png, &in, readData);
    if (!guarded(png_jmpbuf(png), [&] { png_read_info(png, info); })) {
        failFromLibrary(progress, error);
        return;
    }

    png_uint_32 width = 0, height = 0;
    int depth = 0, colorType = 0, interlace = 0;
    png_get_IHDR(png, info, &width, &height, &depth, &colorType, &interlace, nullptr, nullptr);

    params.pngTextKeys.clear();
    params.pngTextValues.clear();
    png_textp texts = nullptr;
    const int textCount = png_get_text(png, info, &texts, nullptr);
    for (int i = 0; i < textCount; ++i) {
        params.pngTextKeys.emplace_back(texts[i].key ? texts[i].key : "");
        params.pngTextValues.emplace_back(texts[i].text ? texts[i].text : "");
    }
    png_color_16p background = nullptr;
    if (png_get_bKGD(png, info, &background) && background) {
        // The library fills red, green and blue for every colour type.
        auto to8 = [&](png_uint_16 v) {
            if (depth == 16)
                return uint8_t(v >> 8);
            if (depth < 8 && colorType == PNG_COLOR_TYPE_GRAY)
                return uint8_t(std::min<int>(v, (1 << depth) - 1) * 255 / ((1 << depth) - 1));
            return uint8_t(v);
        };
        params.pngBackground = Rgb{to8(background->blue), to8(background->green), to8(background->red)};
    }

    png_colorp plte = nullptr;
    int plteCount = 0;
    params.colorMap.clear();
    if (colorType == PNG_COLOR_TYPE_PALETTE && png_get_PLTE(png, info, &plte, &plteCount) && plte)
        for (int i = 0; i < plteCount; ++i)
            params.colorMap.push_back(Rgb{plte[i].blue, plte[i].green, plte[i].red});

    params.setImageCount(1);
    params.width = params.storedWidth = int(width);
    params.height = params.storedHeight = int(height);
    params.bitsPerSample = depth;
    switch (colorType) {
    case PNG_COLOR_TYPE_RGB: params.samplesPerPixel = 3; break;
    case PNG_COLOR_TYPE_GRAY_ALPHA: params.samplesPerPixel = 2; break;
    case PNG_COLOR_TYPE_RGB_ALPHA: params.samplesPerPixel = 4; break;
    default: params.samplesPerPixel = 1; break;
    }
    params.setDpiX(dpiOf(png_get_x_pixels_per_meter(png, info)));
    params.setDpiY(dpiOf(png_get_y_pixels_per_meter(png, info)));
    if (paramsOnly)
        return;

    const int fileChannels = png_get_channels(png, info);
    const uint64_t unpacked = uint64_t(height) * (1 + (uint64_t(width) * uint64_t(fileChannels) * uint64_t(depth) + 7) / 8);
    if (streamSize >= 0 && unpacked > uint64_t(streamSize) * kMaxInflateRatio + kInflateSlack) {
        progress.failTooLarge(sizeText(width, height) + " pixels in a " + std::to_string(streamSize) + "-byte PNG file");
        return;
    }

    const bool paletteOrGrey = colorType == PNG_COLOR_TYPE_PALETTE || colorType == PNG_COLOR_TYPE_GRAY;
    const bool native = params.nativePixelFormat && (depth == 8 || depth == 16) && paletteOrGrey;
    PixelFormat format = PixelFormat::rgb24;
    int passes = 1;
    const bool setUp = guarded(png_jmpbuf(png), [&] {
        if (native) {
            if (depth == 16)
                png_set_swap(png);   // the container keeps 16-bit grey little-endian
            format = colorType == PNG_COLOR_TYPE_PALETTE ? PixelFormat::palette8 : (depth == 16 ? PixelFormat::grey16 : PixelFormat::grey8);
        } else if (colorType == PNG_COLOR_TYPE_GRAY && depth == 1) {
            format = PixelFormat::bw1;   // 1 = white, leftmost pixel in the high bit, as the file has it
        } else {
            if (colorType == PNG_COLOR_TYPE_PALETTE || (colorType == PNG_COLOR_TYPE_GRAY && depth < 8))
                png_set_expand(png);
            if (depth == 16)
                png_set_strip_16(png);
            if (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA)
                png_set_gray_to_rgb(png);
            png_set_bgr(png);
        }
        if (interlace != PNG_INTERLACE_NONE)
            passes = png_set_interlace_handling(png);
        png_read_update_info(png, info);
    });
    if (!setUp) {
        failFromLibrary(progress, error);
        return;
    }
    const bool alpha = format == PixelFormat::rgb24 && (png_get_color_type(png, info) & PNG_COLOR_MASK_ALPHA);
    const size_t libraryRow = png_get_rowbytes(png, info);
    if (uint64_t(width) * height > Image::pixelLimit()) {
        progress.failTooLarge(Image::pixelLimitText(width, height));
        return;
    }
    // Rows a sink takes (one pass, no transparency) are never held together.
    RowSink* const sink = passes == 1 && !alpha && progress.rowSink &&
                                  progress.rowSink->begin(int(width), int(height), format)
                              ? progress.rowSink
                              : nullptr;
    std::vector<uint8_t> line(sink ? rowLengthFor(int(width), format) : 0);
    if (!sink && !bmp.allocate(int(width), int(height), format)) {
        progress.failTooLarge("no memory for " + sizeText(width, height) + " pixels");
        return;
    }
    if (libraryRow > (alpha ? size_t(width) * 4 : sink ? line.size() : bmp.rowLength())) {
        progress.failUnsupported("PNG layout (depth " + std::to_string(depth) + ", colour type " +
                                 std::to_string(colorType) + ")");
        return;
    }
    if (format == PixelFormat::palette8)
        for (int i = 0; i < plteCount; ++i)
            bmp.writePalette(i, Rgb{plte[i].blue, plte[i].green, plte[i].red});
    Image* mask = alpha ? &bmp.alphaChannel() : nullptr;

    std::vector<uint8_t> bgra(alpha ? size_t(width) * 4 : 0);
    const int h = int(height), w = int(width);
    progress.scale = 100.0 / (double(h) * passes);
    bool failed = false;
    for (int pass = 0; pass < passes && !failed; ++pass) {
        for (int y = 0; y < h; ++y) {
            if (progress.cancelled())
                return;
            png_bytep rowPtr = sink ? line.data() : bmp.row(y);
            if (alpha) {
                uint8_t* a = mask->row(y);
                if (pass > 0) {   // later passes add to what the earlier ones left
                    for (int x = 0; x < w; ++x) {
                        std::memcpy(&bgra[4 * size_t(x)], rowPtr + 3 * x, 3);
                        bgra[4 * size_t(x) + 3] = a[x];
                    }
                }
                if (!guarded(png_jmpbuf(png), [&] { png_read_row(png, bgra.data(), nullptr); })) {
                    failed = true;
                    break;
                }
                for (int x = 0; x < w; ++x) {
                    std::memcpy(rowPtr + 3 * x, &bgra[4 * size_t(x)], 3);
                    a[x] = bgra[4 * size_t(x) + 3];
                }
            } else if (!guarded(png_jmpbuf(png), [&] { png_read_row(png, rowPtr, nullptr); })) {
                failed = true;
                break;
            }
            if (sink)
                sink->row(y, rowPtr);
            progress.rowDone(pass * h + y + 1);
        }
    }
    if (mask)
        mask->updateFull();
    // The end chunks carry the last data chunk's checksum.
    if (failed || !guarded(png_jmpbuf(png), [&] { png_read_end(png, nullptr); }))
        failFromLibrary(progress, error);
}

namespace {

/// How the picture becomes PNG rows: the picture they come from, the layout
/// with its depth and palette, and how pixels become palette or grey indices.
struct PngPlan {
    Image copy;                 // the picture converted, when the rows need another format
    Image mono;                 // black and white built from a two-colour picture
    Image* img = nullptr;
    const Image* mask = nullptr;
    Layout layout = Layout::grey1;
    int depth = 8;
    std::vector<Rgb> palette;
    std::unique_ptr<Quantizer> quantizer;
    bool viaTable = false;      // 8-bit sources map through `lut`, 24-bit ones through the quantizer
    int indexTop = 0;
    std::vector<uint8_t> lut = std::vector<uint8_t>(256);

    int paletteSize() const { return int(palette.size()); }
};

/// The picture in a format the rows know: itself or a converted copy.
bool chooseSource(Image& bmp, const CodecParams& params, PngPlan& plan)
{
    const PixelFormat f = bmp.pixelFormat();
    plan.img = &bmp;
    bool convert;
    if (params.samplesPerPixel != 1)
        convert = f != PixelFormat::rgb24;
    else if (params.bitsPerSample == 1)
        convert = f != PixelFormat::bw1 && f != PixelFormat::rgb24;
    else
        convert = f != PixelFormat::palette8 && f != PixelFormat::grey8 && f != PixelFormat::grey16 && f != PixelFormat::rgb24;
    if (!convert)
        return true;
    plan.img = &plan.copy;
    return copyAs(bmp, PixelFormat::rgb24, plan.copy);
}

/// 1-bit output: up to two colours keep them in a two-entry palette; more
/// become black and white. False when a copy could not be made.
bool chooseBilevel(Image& bmp, PngPlan& plan)
{
    plan.depth = 1;
    plan.layout = Layout::grey1;
    if (plan.img->pixelFormat() != PixelFormat::rgb24)
        return true;
    std::vector<Rgb> seen;
    if (!atMostTwoColours(*plan.img, seen)) {
        plan.img = &plan.copy;
        return copyAs(bmp, PixelFormat::bw1, plan.copy);
    }
    const Rgb black{}, white{255, 255, 255};
    if (std::all_of(seen.begin(), seen.end(), [&](const Rgb& c) { return c == black || c == white; })) {
        if (!bilevelFromBlackWhite(*plan.img, plan.mono))
            return false;
        plan.img = &plan.mono;
        return true;
    }
    plan.layout = Layout::twoColours;
    plan.palette = seen;
    return true;
}

/// 2..16-bit single-sample output: a quantized palette, or grey samples when
/// the palette is the identity grey ramp.
void choosePalette(const CodecParams& params, bool transparent, PngPlan& plan)
{
    const int bits = params.bitsPerSample;
    const int n = transparent ? std::min(1 << std::min(bits, 8), 255) : std::min(1 << std::min(bits, 8), 256);
    plan.palette.assign(size_t(n), Rgb{});
    plan.quantizer = std::make_unique<Quantizer>(*plan.img, n, plan.palette.data());
    if (transparent) {
        plan.layout = Layout::maskedPalette;
        plan.palette.insert(plan.palette.begin(), params.pngBackground);
    } else if (plan.quantizer->kind() == Quantizer::Kind::grey && bits >= 8) {
        // 256 grey entries are the identity, so grey samples say the same
        // as the palette. Fewer levels keep their palette: 16 greys are
        // 0, 16 .. 240, which a 4-bit grey sample (0, 17 .. 255) cannot hold.
        plan.layout = bits == 16 ? Layout::grey16 : Layout::grey;
        plan.depth = bits;
        plan.palette.clear();
    } else {
        plan.layout = Layout::palette;
        plan.depth = std::min(bits, 8);
    }
}

/// Per-pixel index for palette and grey layouts: a table for 8-bit sources,
/// the quantizer for 24-bit ones.
void chooseIndexing(PngPlan& plan)
{
    const bool greyLayout = plan.layout == Layout::grey || plan.layout == Layout::grey16;
    plan.indexTop = greyLayout ? (1 << std::min(plan.depth, 8)) - 1
                               : std::max(plan.paletteSize() - (plan.layout == Layout::maskedPalette ? 2 : 1), 0);
    plan.viaTable = plan.quantizer && plan.img->pixelFormat() != PixelFormat::rgb24;
    if (!plan.viaTable)
        return;
    const PixelFormat src = plan.img->pixelFormat();
    const bool asIs = src == PixelFormat::palette8 && plan.layout == Layout::palette && plan.depth == 8;   // rows keep their bytes
    for (int i = 0; i < 256; ++i) {
        Rgb c{uint8_t(i), uint8_t(i), uint8_t(i)};
        if (src == PixelFormat::palette8)
            plan.img->readPalette(i, c);
        plan.lut[size_t(i)] = uint8_t(std::clamp(asIs ? i : plan.quantizer->colorIndex(c), 0, plan.indexTop));
    }
}

/// Fills the plan; false (with the reason given) when a copy could not be made.
bool choosePngPlan(Image& bmp, const CodecParams& params, PngPlan& plan, ProgressRecord& progress)
{
    plan.mask = bmp.alphaIfAny();
    const bool transparent = anyTransparent(plan.mask);
    bool ok = chooseSource(bmp, params, plan);
    if (ok) {
        if (params.samplesPerPixel != 1)
            plan.layout = transparent ? Layout::rgba : Layout::rgb;
        else if (params.bitsPerSample == 1)
            ok = chooseBilevel(bmp, plan);
        else
            choosePalette(params, transparent, plan);
    }
    if (!ok) {
        progress.failTooLarge("no memory for a copy of the " + sizeText(uint64_t(bmp.width()), uint64_t(bmp.height())) +
                              " picture");
        return false;
    }
    chooseIndexing(plan);
    return true;
}

int colorTypeOf(Layout layout)
{
    switch (layout) {
    case Layout::twoColours:
    case Layout::palette:
    case Layout::maskedPalette: return PNG_COLOR_TYPE_PALETTE;
    case Layout::rgb: return PNG_COLOR_TYPE_RGB;
    case Layout::rgba: return PNG_COLOR_TYPE_RGB_ALPHA;
    default: return PNG_COLOR_TYPE_GRAY;
    }
}

/// The background chunk: a palette entry, a grey level or a colour.
png_color_16 backgroundOf(const PngPlan& plan, Rgb bg)
{
    png_color_16 bkgd{};
    switch (plan.layout) {
    case Layout::maskedPalette: bkgd.index = 0; break;   // entry 0 is the background itself
    case Layout::palette: bkgd.index = png_byte(std::clamp(plan.quantizer->colorIndex(bg), 0, plan.paletteSize() - 1)); break;
    case Layout::twoColours: {
        auto dist = [&](const Rgb& c) { return (c.r - bg.r) * (c.r - bg.r) + (c.g - bg.g) * (c.g - bg.g) + (c.b - bg.b) * (c.b - bg.b); };
        bkgd.index = png_byte(plan.paletteSize() == 2 && dist(plan.palette[1]) < dist(plan.palette[0]) ? 1 : 0);
        break;
    }
    case Layout::grey16: bkgd.gray = png_uint_16(greyOf(bg.r, bg.g, bg.b) * 257); break;
    case Layout::grey:
    case Layout::grey1: bkgd.gray = png_uint_16(greyOf(bg.r, bg.g, bg.b) >> (8 - plan.depth)); break;
    case Layout::rgb:
    case Layout::rgba: bkgd.red = bg.r; bkgd.green = bg.g; bkgd.blue = bg.b; break;
    }
    return bkgd;
}

/// The text chunks whose keywords libpng takes; `texts` points into the strings.
struct PngTexts {
    std::vector<std::string> keys, values;
    std::vector<png_text> texts;

    explicit PngTexts(const CodecParams& params)
    {
        for (size_t i = 0; i < std::min(params.pngTextKeys.size(), params.pngTextValues.size()); ++i)
            if (usableKeyword(params.pngTextKeys[i])) {
                keys.push_back(params.pngTextKeys[i]);
                values.push_back(params.pngTextValues[i]);
            }
        texts.resize(keys.size());
        for (size_t i = 0; i < keys.size(); ++i) {
            texts[i].compression = PNG_TEXT_COMPRESSION_NONE;
            texts[i].key = keys[i].data();
            texts[i].text = values[i].data();
            texts[i].text_length = values[i].size();
        }
    }
};

constexpr size_t kIdatChunk = size_t(1) << 18;
constexpr uint64_t kWholePictureLimit = uint64_t(64) << 20;   // filtered bytes deflated in one call

/// The row filters libpng may choose from. Adaptive lets it pick per row the
/// one with the smallest sum of absolute differences; palette indices and
/// samples under 8 bits have no useful differences, so they stay unfiltered,
/// as the PNG authors advise.
int rowFilters(uint8_t choice, const PngPlan& plan)
{
    switch (choice) {
    case 1: return PNG_FILTER_SUB;
    case 2: return PNG_FILTER_PAETH;
    case 3: return colorTypeOf(plan.layout) == PNG_COLOR_TYPE_PALETTE || plan.depth < 8 ? PNG_FILTER_NONE
                                                                                        : PNG_ALL_FILTERS;
    default: return PNG_FILTER_NONE;
    }
}

/// Writes the chunks before the pixels; the number of interlace passes, or 0
/// when the library failed.
int startPng(png_structp png, png_infop info, const PngPlan& plan, const CodecParams& params)
{
    std::vector<png_color> plte;
    for (const Rgb& c : plan.palette)
        plte.push_back(png_color{c.r, c.g, c.b});
    const png_color_16 bkgd = backgroundOf(plan, params.pngBackground);
    PngTexts text(params);
    const int filter = rowFilters(params.pngFilter, plan);
    const int level = std::clamp(params.pngCompression, -1, 9);   // -1: zlib's default level
    const int colorType = colorTypeOf(plan.layout);
    const png_byte transparentEntry = 0;
    int passes = 1;
    const bool started = guarded(png_jmpbuf(png), [&] {
        png_set_IHDR(png, info, png_uint_32(plan.img->width()), png_uint_32(plan.img->height()), plan.depth, colorType,
                     params.pngInterlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_set_pHYs(png, info, ppmOf(params.dpiX), ppmOf(params.dpiY), PNG_RESOLUTION_METER);
        if (!plte.empty())
            png_set_PLTE(png, info, plte.data(), int(plte.size()));
        if (plan.layout == Layout::maskedPalette)
            png_set_tRNS(png, info, &transparentEntry, 1, nullptr);
        png_set_bKGD(png, info, &bkgd);
        if (!text.texts.empty())
            png_set_text(png, info, text.texts.data(), int(text.texts.size()));
        png_set_filter(png, PNG_FILTER_TYPE_BASE, filter);
        png_set_compression_level(png, level);
        if (params.pngFilter == 3) {
            // Fewer, larger IDAT chunks (12 bytes each) and zlib's largest
            // hash table; the older filter choices keep the bytes they always wrote.
            png_set_compression_buffer_size(png, kIdatChunk);
            png_set_compression_mem_level(png, 9);
        }
        if (colorType & PNG_COLOR_MASK_COLOR)
            png_set_bgr(png);   // our colour rows are blue, green, red
        png_write_info(png, info);
        if (params.pngInterlaced)
            passes = png_set_interlace_handling(png);
    });
    return started ? passes : 0;
}

/// Palette or grey indices of row `y` into `indices`.
void indexRow(const PngPlan& plan, const uint8_t* src, int y, std::vector<uint8_t>& indices)
{
    const int w = plan.img->width();
    if (plan.viaTable) {
        const bool wide = plan.img->pixelFormat() == PixelFormat::grey16;
        for (int x = 0; x < w; ++x)
            indices[size_t(x)] = plan.lut[wide ? src[2 * x + 1] : src[x]];
    } else {
        plan.quantizer->mapRow(src, indices.data(), w);
        for (int x = 0; x < w; ++x)
            indices[size_t(x)] = uint8_t(std::clamp<int>(indices[size_t(x)], 0, plan.indexTop));
    }
    if (plan.layout == Layout::maskedPalette) {
        const uint8_t* a = plan.mask->row(y);
        for (int x = 0; x < w; ++x)
            indices[size_t(x)] = a[x] != 255 ? 0 : uint8_t(indices[size_t(x)] + 1);
    }
}

/// Row `y` as the library takes it: the picture's own row, or one built in `line`.
png_bytep pngRow(const PngPlan& plan, int y, std::vector<uint8_t>& indices, std::vector<uint8_t>& line)
{
    const int w = plan.img->width();
    uint8_t* src = plan.img->row(y);
    switch (plan.layout) {
    case Layout::grey1:
    case Layout::rgb:
        return src;
    case Layout::rgba:
        packBgra(src, plan.mask->row(y), line.data(), w);
        return line.data();
    case Layout::twoColours:
        for (int x = 0; x < w; ++x)
            indices[size_t(x)] = Rgb{src[3 * x], src[3 * x + 1], src[3 * x + 2]} == plan.palette[0] ? 0 : 1;
        packRow(indices.data(), line.data(), w, 1);
        return line.data();
    case Layout::grey16:
        if (plan.img->pixelFormat() == PixelFormat::grey16) {
            for (int x = 0; x < w; ++x) {   // low byte cleared, most significant byte first
                line[2 * size_t(x)] = src[2 * x + 1];
                line[2 * size_t(x) + 1] = 0;
            }
            return line.data();
        }
        indexRow(plan, src, y, indices);
        for (int x = 0; x < w; ++x)
            line[2 * size_t(x)] = line[2 * size_t(x) + 1] = indices[size_t(x)];
        return line.data();
    default:
        indexRow(plan, src, y, indices);
        packRow(indices.data(), line.data(), w, plan.depth);
        return line.data();
    }
}

/// Bytes in one unfiltered row of the file.
size_t pngRowBytes(const PngPlan& plan)
{
    const size_t channels = plan.layout == Layout::rgb ? 3 : plan.layout == Layout::rgba ? 4 : 1;
    return (size_t(plan.img->width()) * channels * size_t(plan.depth) + 7) / 8;
}

/// Bytes per pixel for the filters (1 below 8 bits per sample).
size_t filterStep(const PngPlan& plan)
{
    switch (plan.layout) {
    case Layout::rgb: return 3;
    case Layout::rgba: return 4;
    case Layout::grey16: return 2;
    default: return 1;
    }
}

/// How far a filtered row is from all zeros: bytes read as signed, summed
/// without sign, as libpng's heuristic counts.
uint64_t filteredCost(const uint8_t* f, size_t n)
{
    uint64_t sum = 0;
    for (size_t i = 0; i < n; ++i)
        sum += f[i] < 128 ? f[i] : 256u - f[i];
    return sum;
}

uint8_t paethPredict(int a, int b, int c)
{
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return uint8_t(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

/// Writes `cur` into `dst` as one filtered row: a filter type byte, then the
/// bytes of the type (none, sub, up, average, Paeth) with the smallest cost;
/// the first of equal ones wins. `prev` is the previous raw row (zeros above
/// the first). `trial` holds one candidate at a time.
void filterRow(const uint8_t* cur, const uint8_t* prev, size_t n, size_t step, uint8_t* dst,
               std::vector<uint8_t>& trial)
{
    uint8_t* t = trial.data();
    std::memcpy(dst + 1, cur, n);
    dst[0] = 0;
    uint64_t best = filteredCost(cur, n);
    auto consider = [&](uint8_t type) {
        const uint64_t cost = filteredCost(t, n);
        if (cost < best) {
            best = cost;
            dst[0] = type;
            std::memcpy(dst + 1, t, n);
        }
    };
    for (size_t i = 0; i < n; ++i)
        t[i] = uint8_t(cur[i] - (i >= step ? cur[i - step] : 0));
    consider(1);
    for (size_t i = 0; i < n; ++i)
        t[i] = uint8_t(cur[i] - prev[i]);
    consider(2);
    for (size_t i = 0; i < n; ++i)
        t[i] = uint8_t(cur[i] - ((i >= step ? cur[i - step] : 0) + prev[i]) / 2);
    consider(3);
    for (size_t i = 0; i < n; ++i)
        t[i] = uint8_t(cur[i] - (i >= step ? paethPredict(cur[i - step], prev[i], prev[i - step]) : prev[i]));
    consider(4);
}

/// `n` bytes at `data` as one zlib stream into `out` (room for `room`), by
/// zlib with the strategy for filtered rows and a short match search. The
/// stream's size; 0 when it failed or did not fit.
size_t zlibInto(const uint8_t* data, size_t n, int level, uint8_t* out, size_t room)
{
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, 15, 9, Z_FILTERED) != Z_OK)
        return 0;
    if (level >= 4)
        deflateTune(&z, 32, 32, 258, 2);   // long chains find little more in filtered rows
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = uInt(n);
    z.next_out = out;
    z.avail_out = uInt(room);
    const bool done = deflate(&z, Z_FINISH) == Z_STREAM_END;
    const size_t size = z.total_out;
    deflateEnd(&z);
    return done ? size : 0;
}


/// Whether libdeflate codes `data` smaller than zlib does, judged on a few
/// slices spread over it: neither wins on every picture (zlib on small and
/// noisy ones, libdeflate on large smooth ones), and coding twice would cost
/// what libdeflate saves.
bool libdeflateCodesSmaller(const uint8_t* data, size_t n, int level)
{
    constexpr size_t kSlices = 4, kSlice = size_t(1) << 18;
    std::vector<uint8_t> sample;
    for (size_t i = 0; i < kSlices; ++i) {
        const size_t at = (n - kSlice) / (kSlices - 1) * i;
        sample.insert(sample.end(), data + at, data + at + kSlice);
    }
    std::vector<uint8_t> coded(sample.size() + sample.size() / 8 + 1024);
    const size_t byZlib = zlibInto(sample.data(), sample.size(), level, coded.data(), coded.size());
    const size_t byLibdeflate = deflateWhole(sample.data(), sample.size(), level, coded.data(), coded.size());
    return byLibdeflate != 0 && (byZlib == 0 || byLibdeflate < byZlib);
}

/// `n` bytes at `data` as one zlib stream in `out`, by the coder that makes
/// it smaller: on small data both run, on large data a sample decides. False
/// when memory runs out.
bool deflateSmaller(const uint8_t* data, size_t n, int level, std::vector<uint8_t>& out)
{
    constexpr size_t kBothUpTo = size_t(4) << 20;
    const size_t room = n + n / 1000 * 5 + 1024;   // stored blocks' overhead, with margin
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[room]);
    if (!buffer)
        return false;
    size_t size = 0;
    if (n <= kBothUpTo) {
        size = zlibInto(data, n, level, buffer.get(), room);
        std::unique_ptr<uint8_t[]> other(new (std::nothrow) uint8_t[size ? size : room]);
        // 0: libdeflate's stream does not fit in fewer bytes than zlib's.
        if (other) {
            if (const size_t n2 = deflateWhole(data, n, level, other.get(), size ? size - 1 : room)) {
                buffer.swap(other);
                size = n2;
            }
        }
    } else if (libdeflateCodesSmaller(data, n, level)) {
        size = deflateWhole(data, n, level, buffer.get(), room);
    } else {
        size = zlibInto(data, n, level, buffer.get(), room);
    }
    if (size == 0)
        return false;
    try {
        out.assign(buffer.get(), buffer.get() + size);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

/// The IDAT data of a whole non-interlaced picture: its filtered rows
/// deflated in one piece. False when cancelled or out of memory.
bool deflatePicture(const PngPlan& plan, int level, ProgressRecord& progress, std::vector<uint8_t>& zlibData)
{
    const int w = plan.img->width(), h = plan.img->height();
    const int channels = plan.layout == Layout::rgb ? 3 : plan.layout == Layout::rgba ? 4 : 1;
    const size_t rowBytes = pngRowBytes(plan);
    const size_t step = filterStep(plan);
    const bool adaptive = colorTypeOf(plan.layout) != PNG_COLOR_TYPE_PALETTE && plan.depth >= 8;
    std::vector<uint8_t> indices(static_cast<size_t>(w)), line(size_t(w) * 4 + 8), prev(rowBytes), cur(rowBytes),
        trial(rowBytes);
    const size_t filteredSize = (rowBytes + 1) * size_t(h);
    std::unique_ptr<uint8_t[]> filtered(new (std::nothrow) uint8_t[filteredSize]);   // every byte written below
    if (!filtered)
        return false;
    for (int y = 0; y < h; ++y) {
        if (progress.cancelled())
            return false;
        const uint8_t* src = pngRow(plan, y, indices, line);
        std::memcpy(cur.data(), src, rowBytes);
        if (channels >= 3)   // our colour rows are blue, green, red
            for (size_t i = 0; i + 2 < rowBytes; i += size_t(channels))
                std::swap(cur[i], cur[i + 2]);
        uint8_t* dst = filtered.get() + (rowBytes + 1) * size_t(y);
        if (adaptive) {
            filterRow(cur.data(), prev.data(), rowBytes, step, dst, trial);
        } else {
            dst[0] = 0;
            std::memcpy(dst + 1, cur.data(), rowBytes);
        }
        std::swap(prev, cur);
        progress.rowDone(y + 1);
    }
    return deflateSmaller(filtered.get(), filteredSize, level < 0 ? 6 : level, zlibData);
}

/// Writes the chunks the plan describes with the pixels deflated in one
/// piece: the header chunks through the library, then IDAT chunks and IEND.
void emitWholePng(OutStream& out, WriteStructs& s, LibraryError& error, const PngPlan& plan,
                  const CodecParams& params, ProgressRecord& progress)
{
    png_structp png = s.png;
    png_set_write_fn(png, &out, writeData, flushData);
    progress.scale = 100.0 / plan.img->height();
    std::vector<uint8_t> data;
    if (!deflatePicture(plan, std::clamp(params.pngCompression, -1, 9), progress, data)) {
        if (!progress.cancelled())
            progress.failTooLarge("no memory to compress the " + sizeText(uint64_t(plan.img->width()),
                                                                          uint64_t(plan.img->height())) + " picture");
        return;
    }
    if (startPng(png, s.info, plan, params) == 0) {
        failFromLibrary(progress, error);
        return;
    }
    const bool written = guarded(png_jmpbuf(png), [&] {
        for (size_t at = 0; at < data.size(); at += kIdatChunk)
            png_write_chunk(png, reinterpret_cast<png_const_bytep>("IDAT"), data.data() + at,
                            std::min<size_t>(kIdatChunk, data.size() - at));
        png_write_chunk(png, reinterpret_cast<png_const_bytep>("IEND"), nullptr, 0);
    });
    if (!written)
        failFromLibrary(progress, error);
}

/// Writes the chunks and rows the plan describes.
void emitPng(OutStream& out, WriteStructs& s, LibraryError& error, const PngPlan& plan, const CodecParams& params,
             ProgressRecord& progress)
{
    png_structp png = s.png;
    png_set_write_fn(png, &out, writeData, flushData);
    const int passes = startPng(png, s.info, plan, params);
    if (passes == 0) {
        failFromLibrary(progress, error);
        return;
    }
    const int w = plan.img->width(), h = plan.img->height();
    std::vector<uint8_t> indices(static_cast<size_t>(w)), line(size_t(w) * 4 + 8);
    progress.scale = 100.0 / (double(h) * passes);
    for (int pass = 0; pass < passes; ++pass) {
        for (int y = 0; y < h; ++y) {
            if (progress.cancelled())
                return;
            png_bytep rowPtr = pngRow(plan, y, indices, line);
            if (!guarded(png_jmpbuf(png), [&] { png_write_row(png, rowPtr); })) {
                failFromLibrary(progress, error);
                return;
            }
            progress.rowDone(pass * h + y + 1);
        }
    }
    if (!guarded(png_jmpbuf(png), [&] { png_write_end(png, nullptr); }))
        failFromLibrary(progress, error);
}

}  // namespace

void writePngStream(OutStream& out, Image& bmp, CodecParams& params, ProgressRecord& progress)
{
    LibraryError error;
    WriteStructs s;
    s.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &error, onError, onWarning);
    if (s.png)
        s.info = png_create_info_struct(s.png);
    if (!s.png || !s.info)
        throw std::runtime_error("Error on creating PNG");
    if (bmp.empty()) {
        progress.fail(IoError::invalid, "empty picture");
        return;
    }
    if (params.samplesPerPixel == 1 && params.bitsPerSample != 1 && params.bitsPerSample != 2
        && params.bitsPerSample != 4 && params.bitsPerSample != 8 && params.bitsPerSample != 16)
        params.bitsPerSample = 8;
    PngPlan plan;
    if (!choosePngPlan(bmp, params, plan, progress))
        return;
    // The adaptive filter deflates the picture in one piece when a filtered
    // copy is affordable; interlaced and larger pictures stream through zlib.
    const uint64_t filteredSize = uint64_t(plan.img->height()) * (uint64_t(pngRowBytes(plan)) + 1);
    if (params.pngFilter == 3 && !params.pngInterlaced && filteredSize <= kWholePictureLimit)
        emitWholePng(out, s, error, plan, params, progress);
    else
        emitPng(out, s, error, plan, params, progress);
}

}  // namespace brimvale
