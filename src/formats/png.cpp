// PNG through libpng: our streams behind its read and write functions, its
// errors longjmp back to a guard around each library call.
#include "formats/png.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <png.h>

#include "image/quantizer.h"

namespace brimvale {

namespace {

// Deflate packs at most about 1032 bytes into one, so a file smaller than its
// unpacked rows / 1100 (plus slack) is lying about its size.
constexpr uint64_t kMaxInflateRatio = 1100;
constexpr uint64_t kInflateSlack = 1 << 16;

/// Runs `f`, a sequence of library calls; false when the library raised an
/// error. Nothing with a destructor may live inside `f` (the error longjmps).
template <class F>
[[gnu::noinline]] bool guarded(png_structp png, F&& f)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    f();
    return true;
}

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

bool anyTransparent(const Image* mask)
{
    if (!mask || mask->empty())
        return false;
    const size_t w = size_t(mask->width());
    for (int y = 0; y < mask->height(); ++y) {
        const uint8_t* p = mask->row(y);
        if (std::any_of(p, p + w, [](uint8_t a) { return a != 255; }))
            return true;
    }
    return false;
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
    ReadStructs s;
    s.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &error, onError, onWarning);
    if (s.png)
        s.info = png_create_info_struct(s.png);
    if (!s.png || !s.info) {
        progress.failTooLarge("no memory for the PNG decoder");
        return;
    }
    png_structp png = s.png;
    png_infop info = s.info;
    png_set_read_fn(png, &in, readData);
    if (!guarded(png, [&] { png_read_info(png, info); })) {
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
    const bool setUp = guarded(png, [&] {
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
        progress.failTooLarge(sizeText(width, height) + " pixels");
        return;
    }
    if (!bmp.allocate(int(width), int(height), format)) {
        progress.failTooLarge("no memory for " + sizeText(width, height) + " pixels");
        return;
    }
    if (libraryRow > (alpha ? size_t(width) * 4 : bmp.rowLength())) {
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
            png_bytep rowPtr = bmp.row(y);
            if (alpha) {
                uint8_t* a = mask->row(y);
                if (pass > 0) {   // later passes add to what the earlier ones left
                    for (int x = 0; x < w; ++x) {
                        std::memcpy(&bgra[4 * size_t(x)], rowPtr + 3 * x, 3);
                        bgra[4 * size_t(x) + 3] = a[x];
                    }
                }
                if (!guarded(png, [&] { png_read_row(png, bgra.data(), nullptr); })) {
                    failed = true;
                    break;
                }
                for (int x = 0; x < w; ++x) {
                    std::memcpy(rowPtr + 3 * x, &bgra[4 * size_t(x)], 3);
                    a[x] = bgra[4 * size_t(x) + 3];
                }
            } else if (!guarded(png, [&] { png_read_row(png, rowPtr, nullptr); })) {
                failed = true;
                break;
            }
            progress.rowDone(pass * h + y + 1);
        }
    }
    if (mask)
        mask->updateFull();
    // The end chunks carry the last data chunk's checksum.
    if (failed || !guarded(png, [&] { png_read_end(png, nullptr); }))
        failFromLibrary(progress, error);
}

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
    const int bits = params.bitsPerSample;
    const Image* mask = bmp.alphaIfAny();
    const bool transparent = anyTransparent(mask);

    // The picture in a format the rows below know.
    Image copy;
    Image* img = &bmp;
    auto useCopyAs = [&](PixelFormat f) {
        copy.assign(bmp);
        copy.setPixelFormat(f);
        img = &copy;
        return copy.pixelFormat() == f && !copy.empty();
    };
    const PixelFormat f = bmp.pixelFormat();
    bool ok = true;
    if (params.samplesPerPixel != 1) {
        if (f != PixelFormat::rgb24)
            ok = useCopyAs(PixelFormat::rgb24);
    } else if (bits == 1) {
        if (f != PixelFormat::bw1 && f != PixelFormat::rgb24)
            ok = useCopyAs(PixelFormat::rgb24);
    } else if (f != PixelFormat::palette8 && f != PixelFormat::grey8 && f != PixelFormat::grey16 && f != PixelFormat::rgb24) {
        ok = useCopyAs(PixelFormat::rgb24);
    }
    if (!ok) {
        progress.failTooLarge("no memory for a copy of the " + sizeText(uint64_t(bmp.width()), uint64_t(bmp.height())) +
                              " picture");
        return;
    }
    const int w = img->width(), h = img->height();

    // Layout, depth and palette.
    Image mono;
    std::vector<uint8_t> monoRow((size_t(w) + 7) / 8);
    Layout layout;
    int depth = 8;
    std::vector<Rgb> palette;
    std::unique_ptr<Quantizer> quantizer;
    if (params.samplesPerPixel != 1) {
        layout = transparent ? Layout::rgba : Layout::rgb;
    } else if (bits == 1) {
        depth = 1;
        layout = Layout::grey1;
        if (img->pixelFormat() == PixelFormat::rgb24) {
            // Up to two colours keep them in a two-entry palette; more become black and white.
            std::vector<Rgb> seen;
            for (int y = 0; y < h && seen.size() <= 2; ++y) {
                const uint8_t* p = img->row(y);
                for (int x = 0; x < w && seen.size() <= 2; ++x, p += 3) {
                    const Rgb c{p[0], p[1], p[2]};
                    if (std::find(seen.begin(), seen.end(), c) == seen.end())
                        seen.push_back(c);
                }
            }
            const Rgb black{}, white{255, 255, 255};
            const bool blackAndWhite = std::all_of(seen.begin(), seen.end(), [&](const Rgb& c) { return c == black || c == white; });
            if (seen.size() <= 2 && blackAndWhite) {
                if (!mono.allocate(w, h, PixelFormat::bw1)) {
                    progress.failTooLarge("no memory for a copy of the " + sizeText(uint64_t(w), uint64_t(h)) +
                                          " picture");
                    return;
                }
                for (int y = 0; y < h; ++y) {
                    const uint8_t* p = img->row(y);
                    std::fill(monoRow.begin(), monoRow.end(), 0);
                    for (int x = 0; x < w; ++x)
                        if (p[3 * x] == 255)
                            monoRow[size_t(x) >> 3] |= uint8_t(0x80 >> (x & 7));
                    std::memcpy(mono.row(y), monoRow.data(), monoRow.size());
                }
                img = &mono;
            } else if (seen.size() <= 2) {
                layout = Layout::twoColours;
                palette = seen;
            } else if (!useCopyAs(PixelFormat::bw1)) {
                progress.failTooLarge("no memory for a copy of the " + sizeText(uint64_t(w), uint64_t(h)) +
                                      " picture");
                return;
            }
        }
    } else {
        const bool masked = transparent;
        const int n = masked ? std::min(1 << std::min(bits, 8), 255) : std::min(1 << std::min(bits, 8), 256);
        palette.assign(size_t(n), Rgb{});
        quantizer = std::make_unique<Quantizer>(*img, n, palette.data());
        if (masked) {
            layout = Layout::maskedPalette;
            palette.insert(palette.begin(), params.pngBackground);
        } else if (quantizer->kind() == Quantizer::Kind::grey && bits >= 8) {
            // 256 grey entries are the identity, so grey samples say the same
            // as the palette. Fewer levels keep their palette: 16 greys are
            // 0, 16 .. 240, which a 4-bit grey sample (0, 17 .. 255) cannot hold.
            layout = bits == 16 ? Layout::grey16 : Layout::grey;
            depth = bits;
            palette.clear();
        } else {
            layout = Layout::palette;
            depth = std::min(bits, 8);
        }
    }
    const int paletteSize = int(palette.size());

    // Per-pixel index for palette and grey layouts: a table for 8-bit sources,
    // the quantizer for 24-bit ones.
    const bool greyLayout = layout == Layout::grey || layout == Layout::grey16;
    const int indexTop = greyLayout ? (1 << std::min(depth, 8)) - 1
                                    : std::max(paletteSize - (layout == Layout::maskedPalette ? 2 : 1), 0);
    std::vector<uint8_t> lut(256);
    const bool viaTable = quantizer && img->pixelFormat() != PixelFormat::rgb24;
    if (viaTable) {
        const PixelFormat src = img->pixelFormat();
        const bool asIs = src == PixelFormat::palette8 && layout == Layout::palette && depth == 8;   // rows keep their bytes
        for (int i = 0; i < 256; ++i) {
            Rgb c{uint8_t(i), uint8_t(i), uint8_t(i)};
            if (src == PixelFormat::palette8)
                img->readPalette(i, c);
            lut[size_t(i)] = uint8_t(std::clamp(asIs ? i : quantizer->colorIndex(c), 0, indexTop));
        }
    }

    png_structp png = s.png;
    png_infop info = s.info;
    int colorType = PNG_COLOR_TYPE_GRAY;
    switch (layout) {
    case Layout::twoColours:
    case Layout::palette:
    case Layout::maskedPalette: colorType = PNG_COLOR_TYPE_PALETTE; break;
    case Layout::rgb: colorType = PNG_COLOR_TYPE_RGB; break;
    case Layout::rgba: colorType = PNG_COLOR_TYPE_RGB_ALPHA; break;
    default: break;
    }
    std::vector<png_color> plte;
    for (const Rgb& c : palette)
        plte.push_back(png_color{c.r, c.g, c.b});

    png_color_16 bkgd{};
    const Rgb bg = params.pngBackground;
    switch (layout) {
    case Layout::maskedPalette: bkgd.index = 0; break;   // entry 0 is the background itself
    case Layout::palette: bkgd.index = png_byte(std::clamp(quantizer->colorIndex(bg), 0, paletteSize - 1)); break;
    case Layout::twoColours: {
        auto dist = [&](const Rgb& c) { return (c.r - bg.r) * (c.r - bg.r) + (c.g - bg.g) * (c.g - bg.g) + (c.b - bg.b) * (c.b - bg.b); };
        bkgd.index = png_byte(paletteSize == 2 && dist(palette[1]) < dist(palette[0]) ? 1 : 0);
        break;
    }
    case Layout::grey16: bkgd.gray = png_uint_16(greyOf(bg.r, bg.g, bg.b) * 257); break;
    case Layout::grey:
    case Layout::grey1: bkgd.gray = png_uint_16(greyOf(bg.r, bg.g, bg.b) >> (8 - depth)); break;
    case Layout::rgb:
    case Layout::rgba: bkgd.red = bg.r; bkgd.green = bg.g; bkgd.blue = bg.b; break;
    }

    std::vector<std::string> keys, values;
    for (size_t i = 0; i < std::min(params.pngTextKeys.size(), params.pngTextValues.size()); ++i)
        if (usableKeyword(params.pngTextKeys[i])) {
            keys.push_back(params.pngTextKeys[i]);
            values.push_back(params.pngTextValues[i]);
        }
    std::vector<png_text> texts(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
        texts[i].compression = PNG_TEXT_COMPRESSION_NONE;
        texts[i].key = keys[i].data();
        texts[i].text = values[i].data();
        texts[i].text_length = values[i].size();
    }

    static constexpr int kFilters[3] = {PNG_FILTER_NONE, PNG_FILTER_SUB, PNG_FILTER_PAETH};
    const int filter = params.pngFilter < 3 ? kFilters[params.pngFilter] : PNG_FILTER_NONE;
    const int level = std::clamp(params.pngCompression, -1, 9);   // -1: zlib's default level
    const png_byte transparentEntry = 0;
    int passes = 1;
    png_set_write_fn(png, &out, writeData, flushData);
    const bool started = guarded(png, [&] {
        png_set_IHDR(png, info, png_uint_32(w), png_uint_32(h), depth, colorType,
                     params.pngInterlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_set_pHYs(png, info, ppmOf(params.dpiX), ppmOf(params.dpiY), PNG_RESOLUTION_METER);
        if (!plte.empty())
            png_set_PLTE(png, info, plte.data(), int(plte.size()));
        if (layout == Layout::maskedPalette)
            png_set_tRNS(png, info, &transparentEntry, 1, nullptr);
        png_set_bKGD(png, info, &bkgd);
        if (!texts.empty())
            png_set_text(png, info, texts.data(), int(texts.size()));
        png_set_filter(png, PNG_FILTER_TYPE_BASE, filter);
        png_set_compression_level(png, level);
        if (colorType & PNG_COLOR_MASK_COLOR)
            png_set_bgr(png);   // our colour rows are blue, green, red
        png_write_info(png, info);
        if (params.pngInterlaced)
            passes = png_set_interlace_handling(png);
    });
    if (!started) {
        failFromLibrary(progress, error);
        return;
    }

    std::vector<uint8_t> indices(static_cast<size_t>(w)), line(size_t(w) * 4 + 8);
    progress.scale = 100.0 / (double(h) * passes);
    for (int pass = 0; pass < passes; ++pass) {
        for (int y = 0; y < h; ++y) {
            if (progress.cancelled())
                return;
            uint8_t* src = img->row(y);
            png_bytep rowPtr = line.data();
            switch (layout) {
            case Layout::grey1:
            case Layout::rgb:
                rowPtr = src;
                break;
            case Layout::rgba: {
                const uint8_t* a = mask->row(y);
                for (int x = 0; x < w; ++x) {
                    std::memcpy(&line[4 * size_t(x)], src + 3 * x, 3);
                    line[4 * size_t(x) + 3] = a[x];
                }
                break;
            }
            case Layout::twoColours:
                for (int x = 0; x < w; ++x)
                    indices[size_t(x)] = Rgb{src[3 * x], src[3 * x + 1], src[3 * x + 2]} == palette[0] ? 0 : 1;
                packRow(indices.data(), line.data(), w, 1);
                break;
            case Layout::grey16:
                if (img->pixelFormat() == PixelFormat::grey16) {
                    for (int x = 0; x < w; ++x) {   // low byte cleared, most significant byte first
                        line[2 * size_t(x)] = src[2 * x + 1];
                        line[2 * size_t(x) + 1] = 0;
                    }
                    break;
                }
                [[fallthrough]];
            default: {
                if (viaTable) {
                    const PixelFormat sf = img->pixelFormat();
                    for (int x = 0; x < w; ++x)
                        indices[size_t(x)] = lut[sf == PixelFormat::grey16 ? src[2 * x + 1] : src[x]];
                } else {
                    for (int x = 0; x < w; ++x) {
                        const int i = quantizer->colorIndex(Rgb{src[3 * x], src[3 * x + 1], src[3 * x + 2]});
                        indices[size_t(x)] = uint8_t(std::clamp(i, 0, indexTop));
                    }
                }
                if (layout == Layout::maskedPalette) {
                    const uint8_t* a = mask->row(y);
                    for (int x = 0; x < w; ++x)
                        indices[size_t(x)] = a[x] != 255 ? 0 : uint8_t(indices[size_t(x)] + 1);
                }
                if (layout == Layout::grey16) {
                    for (int x = 0; x < w; ++x)
                        line[2 * size_t(x)] = line[2 * size_t(x) + 1] = indices[size_t(x)];
                } else {
                    packRow(indices.data(), line.data(), w, depth);
                }
                break;
            }
            }
            if (!guarded(png, [&] { png_write_row(png, rowPtr); })) {
                failFromLibrary(progress, error);
                return;
            }
            progress.rowDone(pass * h + y + 1);
        }
    }
    if (!guarded(png, [&] { png_write_end(png, nullptr); }))
        failFromLibrary(progress, error);
}

}  // namespace brimvale
