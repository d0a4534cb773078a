#pragma once
// The image container every reader fills, every operation changes and every
// writer reads: rows padded to 4 bytes, row 0 at the top, an optional 256-entry
// palette and an optional separate 8-bit alpha channel.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "image/pixel_format.h"

namespace brimvale {

class InStream;
class OutStream;
class Image;

/// The container's abstract interface (what a platform bitmap also offers).
class ImageBase {
public:
    virtual ~ImageBase() = default;
    virtual uint8_t* scanline(int y) = 0;
    virtual int bitCount() const = 0;
    virtual int height() const = 0;
    virtual int width() const = 0;
    virtual PixelFormat pixelFormat() const = 0;
    virtual size_t rowLength() const = 0;
    virtual Rgb* palette() = 0;
    /// Reads entry `index` into `out`; out of range leaves `out` untouched.
    virtual void readPalette(int index, Rgb& out) const = 0;
    /// Writes entry `index`; out of range is ignored.
    virtual void writePalette(int index, Rgb c) = 0;
    virtual int paletteCount() const = 0;
    virtual bool allocate(int width, int height, PixelFormat format) = 0;
    virtual void assign(ImageBase& source) = 0;
    /// Replaces the target's palette (entries, count, palette size setting) by ours.
    virtual void copyPaletteTo(ImageBase& target) = 0;
};

class Image : public ImageBase {
public:
    Image();
    Image(int width, int height, PixelFormat format);
    ~Image() override;
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    // ---- process-wide settings -------------------------------------------------
    /// Largest picture (width * height) allocate accepts; a lying file header can
    /// then never make us reserve tens of gigabytes. The default, 10^9, admits
    /// 30000 x 30000 scans and panoramas.
    static constexpr uint64_t kDefaultPixelLimit = 1000000000;
    static void setPixelLimit(uint64_t pixels);
    static uint64_t pixelLimit();
    /// Appended to the reason of a refusal ("--max-pixels raises it"); empty by default.
    static void setPixelLimitHint(std::string hint);
    /// Why a w x h picture is refused: "65535 x 16384 pixels, the limit is
    /// 1000000000 pixels" and the hint; readers put it after "too large: ".
    static std::string pixelLimitText(uint64_t width, uint64_t height);
    /// True when a w x h picture is over the pixel limit.
    static bool overPixelLimit(uint64_t width, uint64_t height);
    /// Memory/temp-file threshold in bytes for containers left at -1;
    /// -1 means total physical memory / 1.3 (32 MiB when unknown).
    static void setDefaultMemoryThreshold(int64_t bytes);
    static int64_t defaultMemoryThreshold();
    /// A check the rows of temp-file pictures run, on this thread, each time
    /// they map a row; it may throw to stop a long operation on a huge picture
    /// (a time budget). Empty (the default): nothing runs.
    static void setThreadRowCheck(std::function<void()> check);
    /// Test hook: memory blocks larger than this many bytes fail to allocate,
    /// so the segment and temp-file fallbacks can be exercised. 0 = no limit.
    static void setLargestBlockForTesting(size_t bytes);
    /// Memory blocks the current store uses (1 = one block, >1 = segments, 0 = none).
    int memorySegments() const;

    // ---- shape -------------------------------------------------------------------
    int width() const override { return m_width; }
    int height() const override { return m_height; }
    PixelFormat pixelFormat() const override { return m_format; }
    int bitCount() const override { return bitsPerPixel(m_format); }
    int channels() const { return channelsOf(m_format); }
    size_t rowLength() const override { return m_rowLength; }
    bool empty() const { return m_format == PixelFormat::none || m_width <= 0 || m_height <= 0; }
    PixelStorage location() const { return m_location; }

    /// Discards pixels, palette and alpha and makes a w x h picture of `format`.
    /// False (and 0 x 0) on failure: size < 1, PixelFormat::none, over the pixel limit, no
    /// memory and no temp file. Throws std::runtime_error for the formats a
    /// platform bitmap cannot hold.
    bool allocate(int width, int height, PixelFormat format) override;
    /// Frees everything; the container becomes empty (platform-bitmap mode is kept).
    void clear();

    /// Keeps the top-left pixels; new area undefined; the alpha channel follows.
    void setWidth(int width);
    void setHeight(int height);
    /// Converts every pixel; nothing when the format is already `format`.
    void setPixelFormat(PixelFormat format);

    // ---- rows ----------------------------------------------------------------------
    /// First byte of row `y` (0 = top). For a temp-file picture the pointer stays
    /// valid only until the next row() call on this picture.
    uint8_t* row(int y) { return m_base ? m_base + ptrdiff_t(y) * m_stride : rowSlow(y); }
    const uint8_t* row(int y) const { return m_base ? m_base + ptrdiff_t(y) * m_stride : rowSlow(y); }
    uint8_t* scanline(int y) override { return row(y); }
    /// Row pointer that stays valid until releaseRow(y) (temp file), so several
    /// rows can be held at once. In memory the same as row().
    uint8_t* holdRow(int y);
    void releaseRow(int y);
    /// True when row pointers stay valid across row() calls (memory stores), so
    /// workers on several threads may read and write rows at the same time.
    bool rowsStable() const { return m_location != PixelStorage::tempFile; }

    // ---- palette ---------------------------------------------------------------------
    Rgb* palette() override { return m_palette.empty() ? nullptr : m_palette.data(); }
    const Rgb* palette() const { return m_palette.empty() ? nullptr : m_palette.data(); }
    int paletteCount() const override { return int(m_palette.size()); }
    void readPalette(int index, Rgb& out) const override;
    void writePalette(int index, Rgb c) override;
    void copyPaletteTo(ImageBase& target) override;

    // ---- per-container settings --------------------------------------------------------
    bool full() const { return m_full; }
    void setFull(bool full) { m_full = full; }
    /// Recomputes the full flag: every sample at its maximum.
    void updateFull();
    double greyRangeMin = 0;   // PixelFormat::grey16 -> 8 bit scaling; both 0 = not set
    double greyRangeMax = 0;
    int bwMode = 1;            // change to PixelFormat::bw1: 1 = automatic threshold, 0 = ordered dither
    int paletteSize = 256;     // entries built by a change to PixelFormat::palette8
    int rowAlignment = 32;     // bits
    int64_t memoryThreshold = -1;  // bytes; -1 = the process-wide default
    /// Keep rows in a platform-style bitmap (only PixelFormat::bw1, PixelFormat::palette8, PixelFormat::grey8, PixelFormat::rgb24, PixelFormat::rgba32).
    void setPlatformBitmap(bool on);
    /// Adopts an external block of pixels (not freed here); `topDown` says row 0
    /// is at the block's start rather than its end.
    void adoptExternal(uint8_t* block, int width, int height, PixelFormat format, bool topDown);
    bool isAlphaChannel() const { return m_isAlpha; }

    // ---- pixels ------------------------------------------------------------------------
    /// Blue, green, red of pixel (x, y) whatever the format; no bounds test.
    Rgb pixelRGB(int x, int y) const;
    /// Every sample set to trunc(v); PixelFormat::rgb24 reads v as a platform colour value.
    void fill(double value);
    /// The same inside the inclusive rectangle, clipped to the picture.
    void fillRect(int x1, int y1, int x2, int y2, double value);
    /// Copies a w x h block at (sx, sy) to (dx, dy) of `dest`, clipped to both;
    /// same formats only, plus PixelFormat::bw1 into PixelFormat::rgb24. With `maxCopy` each byte
    /// keeps the larger of the two values (used for alpha channels).
    void copyRect(Image& dest, int sx, int sy, int w, int h, int dx, int dy, bool maxCopy = false);

    /// Copies size, format, settings, pixels, palette and alpha from `source`.
    void assign(const Image& source);
    void assign(ImageBase& source) override;
    /// Takes every resource of `giver`, which is left empty.
    void moveFrom(Image& giver);

    // ---- alpha -----------------------------------------------------------------------
    bool hasAlpha() const { return m_alpha != nullptr; }
    /// The PixelFormat::grey8 alpha channel, created filled with 255 (full) when absent.
    Image& alphaChannel();
    const Image* alphaIfAny() const { return m_alpha.get(); }
    Image* alphaIfAny() { return m_alpha.get(); }
    /// Frees the alpha channel; with `blend` a PixelFormat::rgb24 picture is first blended
    /// onto `background`: c = bg + floor((c - bg) * a / 256).
    void removeAlpha(bool blend = false, Color background = kWhite);
    uint8_t alphaAt(int x, int y) const;
    void setAlphaAt(int x, int y, uint8_t value);

    // ---- raw container stream "PICBITMAPRAW" -------------------------------------------
    bool writeRaw(OutStream& out) const;
    /// False on a bad magic (container untouched), negative version, truncation
    /// or a failed allocation.
    bool readRaw(InStream& in);

    /// Internal: bytes of one sample-carrying row for raw copies.
    class Store;

private:
    uint8_t* rowSlow(int y) const;
    bool allocateStore(int width, int height, PixelFormat format);
    void releaseStore();
    void convertFormat(PixelFormat format);

    int m_width = 0;
    int m_height = 0;
    PixelFormat m_format = PixelFormat::none;
    size_t m_rowLength = 0;
    PixelStorage m_location = PixelStorage::memory;
    bool m_platform = false;   // location PixelStorage::platformBitmap requested
    bool m_full = false;
    bool m_isAlpha = false;
    bool m_fresh = false;      // unchanged since the last allocation

    uint8_t* m_base = nullptr;  // row 0 when rows are evenly spaced in one block
    ptrdiff_t m_stride = 0;     // bytes from row y to y + 1 (negative: bottom-up)
    std::unique_ptr<Store> m_store;
    std::vector<Rgb> m_palette;
    std::unique_ptr<Image> m_alpha;

    friend class PixelConverter;
};

}  // namespace brimvale
