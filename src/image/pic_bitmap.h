#pragma once
// The image container every reader fills, every operation changes and every
// writer reads: rows padded to 4 bytes, row 0 at the top, an optional 256-entry
// palette and an optional separate 8-bit alpha channel.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "image/pixel_format.h"

namespace brimvale {

class InStream;
class OutStream;
class TPicBitmap;

/// The container's abstract interface (what a platform bitmap also offers).
class TPicBaseBitmap {
public:
    virtual ~TPicBaseBitmap() = default;
    virtual uint8_t* scanline(int y) = 0;
    virtual int bitCount() const = 0;
    virtual int height() const = 0;
    virtual int width() const = 0;
    virtual TPixelFormat pixelFormat() const = 0;
    virtual size_t rowLength() const = 0;
    virtual TRGB* palette() = 0;
    /// Reads entry `index` into `out`; out of range leaves `out` untouched.
    virtual void readPalette(int index, TRGB& out) const = 0;
    /// Writes entry `index`; out of range is ignored.
    virtual void writePalette(int index, TRGB c) = 0;
    virtual int paletteCount() const = 0;
    virtual bool allocate(int width, int height, TPixelFormat format) = 0;
    virtual void assign(TPicBaseBitmap& source) = 0;
    /// Replaces the target's palette (entries, count, palette size setting) by ours.
    virtual void copyPaletteTo(TPicBaseBitmap& target) = 0;
};

class TPicBitmap : public TPicBaseBitmap {
public:
    TPicBitmap();
    TPicBitmap(int width, int height, TPixelFormat format);
    ~TPicBitmap() override;
    TPicBitmap(const TPicBitmap&) = delete;
    TPicBitmap& operator=(const TPicBitmap&) = delete;

    // ---- process-wide settings -------------------------------------------------
    /// Largest picture (width * height) allocate accepts; a lying file header can
    /// then never make us reserve tens of gigabytes. Default 2^30.
    static void setPixelLimit(uint64_t pixels);
    static uint64_t pixelLimit();
    /// Memory/temp-file threshold in bytes for containers left at -1;
    /// -1 means total physical memory / 1.3 (32 MiB when unknown).
    static void setDefaultMemoryThreshold(int64_t bytes);
    static int64_t defaultMemoryThreshold();
    /// Test hook: memory blocks larger than this many bytes fail to allocate,
    /// so the segment and temp-file fallbacks can be exercised. 0 = no limit.
    static void setLargestBlockForTesting(size_t bytes);
    /// Memory blocks the current store uses (1 = one block, >1 = segments, 0 = none).
    int memorySegments() const;

    // ---- shape -------------------------------------------------------------------
    int width() const override { return m_width; }
    int height() const override { return m_height; }
    TPixelFormat pixelFormat() const override { return m_format; }
    int bitCount() const override { return bitsPerPixel(m_format); }
    int channels() const { return channelsOf(m_format); }
    size_t rowLength() const override { return m_rowLength; }
    bool empty() const { return m_format == pxNone || m_width <= 0 || m_height <= 0; }
    TLocation location() const { return m_location; }

    /// Discards pixels, palette and alpha and makes a w x h picture of `format`.
    /// False (and 0 x 0) on failure: size < 1, pxNone, over the pixel limit, no
    /// memory and no temp file. Throws std::runtime_error for the formats a
    /// platform bitmap cannot hold.
    bool allocate(int width, int height, TPixelFormat format) override;
    /// Frees everything; the container becomes empty (platform-bitmap mode is kept).
    void clear();

    /// Keeps the top-left pixels; new area undefined; the alpha channel follows.
    void setWidth(int width);
    void setHeight(int height);
    /// Converts every pixel; nothing when the format is already `format`.
    void setPixelFormat(TPixelFormat format);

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
    bool rowsStable() const { return m_location != pxInTempFile; }

    // ---- palette ---------------------------------------------------------------------
    TRGB* palette() override { return m_palette.empty() ? nullptr : m_palette.data(); }
    const TRGB* palette() const { return m_palette.empty() ? nullptr : m_palette.data(); }
    int paletteCount() const override { return int(m_palette.size()); }
    void readPalette(int index, TRGB& out) const override;
    void writePalette(int index, TRGB c) override;
    void copyPaletteTo(TPicBaseBitmap& target) override;

    // ---- per-container settings --------------------------------------------------------
    bool full() const { return m_full; }
    void setFull(bool full) { m_full = full; }
    /// Recomputes the full flag: every sample at its maximum.
    void updateFull();
    double greyRangeMin = 0;   // pxGray16 -> 8 bit scaling; both 0 = not set
    double greyRangeMax = 0;
    int bwMode = 1;            // change to px1g: 1 = automatic threshold, 0 = ordered dither
    int paletteSize = 256;     // entries built by a change to px8p
    int rowAlignment = 32;     // bits
    int64_t memoryThreshold = -1;  // bytes; -1 = the process-wide default
    /// Keep rows in a platform-style bitmap (only px1g, px8p, px8g, px24RGB, pxRGBA32).
    void setPlatformBitmap(bool on);
    /// Adopts an external block of pixels (not freed here); `topDown` says row 0
    /// is at the block's start rather than its end.
    void adoptExternal(uint8_t* block, int width, int height, TPixelFormat format, bool topDown);
    bool isAlphaChannel() const { return m_isAlpha; }

    // ---- pixels ------------------------------------------------------------------------
    /// Blue, green, red of pixel (x, y) whatever the format; no bounds test.
    TRGB pixelRGB(int x, int y) const;
    /// Every sample set to trunc(v); px24RGB reads v as a platform colour value.
    void fill(double value);
    /// The same inside the inclusive rectangle, clipped to the picture.
    void fillRect(int x1, int y1, int x2, int y2, double value);
    /// Copies a w x h block at (sx, sy) to (dx, dy) of `dest`, clipped to both;
    /// same formats only, plus px1g into px24RGB. With `maxCopy` each byte
    /// keeps the larger of the two values (used for alpha channels).
    void copyRect(TPicBitmap& dest, int sx, int sy, int w, int h, int dx, int dy, bool maxCopy = false);

    /// Copies size, format, settings, pixels, palette and alpha from `source`.
    void assign(const TPicBitmap& source);
    void assign(TPicBaseBitmap& source) override;
    /// Takes every resource of `giver`, which is left empty.
    void moveFrom(TPicBitmap& giver);

    // ---- alpha -----------------------------------------------------------------------
    bool hasAlpha() const { return m_alpha != nullptr; }
    /// The px8g alpha channel, created filled with 255 (full) when absent.
    TPicBitmap& alphaChannel();
    const TPicBitmap* alphaIfAny() const { return m_alpha.get(); }
    TPicBitmap* alphaIfAny() { return m_alpha.get(); }
    /// Frees the alpha channel; with `blend` a px24RGB picture is first blended
    /// onto `background`: c = bg + floor((c - bg) * a / 256).
    void removeAlpha(bool blend = false, TColor background = kWhite);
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
    bool allocateStore(int width, int height, TPixelFormat format);
    void releaseStore();
    void convertFormat(TPixelFormat format);

    int m_width = 0;
    int m_height = 0;
    TPixelFormat m_format = pxNone;
    size_t m_rowLength = 0;
    TLocation m_location = pxInMemory;
    bool m_platform = false;   // location pxTBitmap requested
    bool m_full = false;
    bool m_isAlpha = false;
    bool m_fresh = false;      // unchanged since the last allocation

    uint8_t* m_base = nullptr;  // row 0 when rows are evenly spaced in one block
    ptrdiff_t m_stride = 0;     // bytes from row y to y + 1 (negative: bottom-up)
    std::unique_ptr<Store> m_store;
    std::vector<TRGB> m_palette;
    std::unique_ptr<TPicBitmap> m_alpha;

    friend class PixelConverter;
};

}  // namespace brimvale
