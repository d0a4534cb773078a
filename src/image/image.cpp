/*
 * Implements the image container's storage and its whole-picture operations. allocate checks the
 * size and the pixel limit, then allocateStore places the rows in one of three layouts: a single
 * 64-byte-aligned block stored bottom-up, equal separately allocated segments, or a temp file. It
 * chooses by a byte threshold and by which allocations succeed. row() uses m_base and m_stride
 * when the rows lie evenly spaced in one block; otherwise it falls to rowSlow, which finds the
 * segment or maps a window of file rows, and because a temp-file row pointer lasts only until the
 * next row() call, the copying methods here go through scratch rows. Process-wide limits live in
 * atomics and a mutex-guarded hint, a thread-local check can interrupt row mapping, and the
 * separate grey8 alpha Image is carried along by resizing, assign and moveFrom.
 */
#include "image/image.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>

#include <sys/mman.h>

#include "platform/system_info.h"
#include "platform/temp_file.h"

namespace brimvale {

namespace {

// Process-wide settings are atomics so any thread can read or change them without a lock; only the
// hint string, which is not atomic, needs g_hintMutex.
std::atomic<uint64_t> g_pixelLimit{Image::kDefaultPixelLimit};
// -1 leaves the threshold to be derived from physical memory in allocateStore.
std::atomic<int64_t> g_defaultThreshold{-1};
// 0 means no cap on block size; only the testing hook sets it.
std::atomic<size_t> g_largestBlock{0};
std::mutex g_hintMutex;
std::string g_pixelLimitHint;
// thread_local, so a check installed on one thread runs only for row mappings done on that same
// thread.
thread_local std::function<void()> t_rowCheck;

constexpr uint64_t kFallbackThreshold = 33554432;        // 32 MiB when memory size is unknown
constexpr uint64_t kSmallestSplitSegment = 10485760;     // below this, splitting is given up

// Large blocks come straight from the kernel with transparent huge pages
// asked for: a camera-size picture then costs a few dozen page faults
// instead of thousands, and its memory goes back to the system when freed.
constexpr size_t kMappedBlockBytes = size_t(2) << 20;

// Frees a Block the way it was obtained: munmap with the length it was mapped with, or delete[].
struct BlockDeleter {
    size_t mappedBytes = 0;   // 0: from new[]
    void operator()(uint8_t* p) const
    {
        if (mappedBytes)
            munmap(p, mappedBytes);
        else
            delete[] p;
    }
};
using Block = std::unique_ptr<uint8_t[], BlockDeleter>;

// Returns a null Block when the testing cap is exceeded, the mapping fails or the nothrow new[]
// fails, so callers can fall back to another layout instead of catching exceptions.
Block allocateBlock(size_t bytes)
{
    const size_t limit = g_largestBlock.load();
    if (limit != 0 && bytes > limit)
        return nullptr;
    // Blocks of 2 MiB and more are anonymous private mappings; the huge-page advice is only a hint
    // and its result is not checked.
    if (bytes >= kMappedBlockBytes) {
        void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            return nullptr;
#ifdef MADV_HUGEPAGE
        madvise(p, bytes, MADV_HUGEPAGE);
#endif
        return Block(static_cast<uint8_t*>(p), BlockDeleter{bytes});
    }
    return Block(new (std::nothrow) uint8_t[bytes]);
}

// Rounds p up to the next multiple of `to`; e.g. address 0x1005 with 64 gives 0x1040. Callers
// allocate 64 or 128 extra bytes, enough for the at most 63 bytes the rounding skips.
uint8_t* alignUp(uint8_t* p, size_t to)
{
    const auto v = reinterpret_cast<uintptr_t>(p);
    return reinterpret_cast<uint8_t*>((v + to - 1) / to * to);
}

}  // namespace

// Pixel storage: one aligned block, equal segments, or a temp file.
class Image::Store {
public:
    Block block;                                       // single block (pixel start aligned in it)
    std::vector<Block> segments;                       // split rows, top-down
    // First aligned row of each segment, parallel to `segments`.
    std::vector<uint8_t*> segmentStart;
    // Rows per segment; the last segment may use fewer rows than it holds.
    int segmentRows = 0;
    platform::TempFile file;
    platform::MappedRange current;   // a window of whole rows
    // -1 when no window is mapped; with windowRows it gives the rows [windowFirst, windowFirst +
    // windowRows) that `current` covers.
    int windowFirst = -1;
    int windowRows = 0;
    // Single-row mappings made by holdRow, keyed by row; they stay until releaseRow and window
    // changes do not touch them.
    std::map<int, platform::MappedRange> held;
    // The rows lie in a block adopted by adoptExternal; block and segments stay empty, so nothing
    // is freed here.
    bool external = false;
};

// ---- process-wide settings ---------------------------------------------------------

void Image::setPixelLimit(uint64_t pixels) { g_pixelLimit = pixels; }
uint64_t Image::pixelLimit() { return g_pixelLimit; }

void Image::setPixelLimitHint(std::string hint)
{
    std::lock_guard lock(g_hintMutex);
    g_pixelLimitHint = std::move(hint);
}

bool Image::overPixelLimit(uint64_t width, uint64_t height)
{
    // Each side fits 32 bits in every caller, so the product cannot wrap.
    return width * height > g_pixelLimit.load();
}

// The hint is read under the mutex because setPixelLimitHint may replace the string from another
// thread. E.g. 100000 x 20000 gives "100000 x 20000 pixels, the limit is 1000000000 pixels".
std::string Image::pixelLimitText(uint64_t width, uint64_t height)
{
    std::string text = std::to_string(width) + " x " + std::to_string(height) + " pixels, the limit is " +
                       std::to_string(g_pixelLimit.load()) + " pixels";
    std::lock_guard lock(g_hintMutex);
    if (!g_pixelLimitHint.empty())
        text += "; " + g_pixelLimitHint;
    return text;
}
void Image::setDefaultMemoryThreshold(int64_t bytes) { g_defaultThreshold = bytes; }
int64_t Image::defaultMemoryThreshold() { return g_defaultThreshold; }
void Image::setLargestBlockForTesting(size_t bytes) { g_largestBlock = bytes; }
// Stores into the calling thread's copy only.
void Image::setThreadRowCheck(std::function<void()> check) { t_rowCheck = std::move(check); }

// ---- life ----------------------------------------------------------------------------

Image::Image() = default;

Image::Image(int width, int height, PixelFormat format)
{
    allocate(width, height, format);
}

Image::~Image() = default;

// An adopted external block counts as one segment, like an owned block; a temp-file store has
// neither and reports its empty segment list, 0.
int Image::memorySegments() const
{
    if (!m_store)
        return 0;
    if (m_store->block || m_store->external)
        return 1;
    return int(m_store->segments.size());
}

// Dropping the store frees blocks or the temp file; m_base and m_stride are reset so row() goes to
// rowSlow, which returns null without a store.
void Image::releaseStore()
{
    m_store.reset();
    m_base = nullptr;
    m_stride = 0;
}

// m_platform is kept, so the emptied container still reports platform-bitmap storage when that
// mode was requested.
void Image::clear()
{
    releaseStore();
    m_palette.clear();
    m_alpha.reset();
    m_width = m_height = 0;
    m_format = PixelFormat::none;
    m_rowLength = 0;
    m_full = false;
    m_fresh = false;
    m_location = m_platform ? PixelStorage::platformBitmap : PixelStorage::memory;
}

// The reported location changes at once only while empty; a filled picture keeps its storage until
// the next allocation.
void Image::setPlatformBitmap(bool on)
{
    m_platform = on;
    if (empty())
        m_location = on ? PixelStorage::platformBitmap : PixelStorage::memory;
}

// Bad input leaves the container cleared. For a bottom-up block row 0 is the block's last row:
// height 3 with 12-byte rows puts m_base at block + 24 with stride -12, so row 2 is the block's
// start.
void Image::adoptExternal(uint8_t* block, int width, int height, PixelFormat format, bool topDown)
{
    clear();
    if (!block || width < 1 || height < 1 || format == PixelFormat::none)
        return;
    m_store = std::make_unique<Store>();
    m_store->external = true;
    m_width = width;
    m_height = height;
    m_format = format;
    m_rowLength = rowLengthFor(width, format, rowAlignment);
    m_location = PixelStorage::memory;
    if (topDown) {
        m_base = block;
        m_stride = ptrdiff_t(m_rowLength);
    } else {
        m_base = block + m_rowLength * size_t(height - 1);
        m_stride = -ptrdiff_t(m_rowLength);
    }
    // palette8 gets 256 value-initialised entries, as allocate does.
    if (format == PixelFormat::palette8)
        m_palette.assign(256, Rgb{});
}

// ---- allocate ------------------------------------------------------------------------

bool Image::allocate(int width, int height, PixelFormat format)
{
    // An untouched allocation of the same shape and without alpha is reused as is; its pixels are
    // not cleared.
    if (m_fresh && !m_alpha && width == m_width && height == m_height && format == m_format)
        return true;
    clear();
    if (width < 1 || height < 1 || format == PixelFormat::none || unsigned(format) >= unsigned(kPixelFormatCount))
        return false;
    // Both sides are widened before multiplying, so e.g. 65535 x 65535 (about 4.3e9) is compared
    // against the limit without wrapping.
    if (uint64_t(width) * uint64_t(height) > g_pixelLimit.load())
        return false;
    // Formats a platform bitmap cannot hold throw rather than return false; grey16 is narrowed to
    // grey8 before storage is allocated, so m_format ends as grey8.
    if (m_platform) {
        switch (format) {
        case PixelFormat::float32:
            throw std::runtime_error("a platform bitmap cannot hold floating-point pixels; keep the picture in memory instead");
        case PixelFormat::cmyk:
            throw std::runtime_error("a platform bitmap cannot hold CMYK pixels; keep the picture in memory instead");
        case PixelFormat::rgb48:
            throw std::runtime_error("a platform bitmap cannot hold 48-bit RGB pixels; keep the picture in memory instead");
        case PixelFormat::lab:
            throw std::runtime_error("a platform bitmap cannot hold CIE L*a*b* pixels; keep the picture in memory instead");
        case PixelFormat::grey16:
            format = PixelFormat::grey8;   // a platform bitmap keeps 16-bit grey as 8-bit
            break;
        default:
            break;
        }
    }
    // On failure the container stays as the clear() above left it, 0 x 0.
    if (!allocateStore(width, height, format))
        return false;
    m_width = width;
    m_height = height;
    m_format = format;
    if (format == PixelFormat::palette8)
        m_palette.assign(256, Rgb{});
    m_full = false;
    m_fresh = true;
    return true;
}

bool Image::allocateStore(int width, int height, PixelFormat format)
{
    // rowLengthFor pads each row to rowAlignment bits; the whole size is computed in 64 bits.
    const size_t rowLen = rowLengthFor(width, format, rowAlignment);
    const uint64_t size = uint64_t(rowLen) * uint64_t(height);
    auto store = std::make_unique<Store>();

    // Rows are stored bottom-up: m_base points at the last row in memory and the stride is
    // negative. E.g. height 100 with 400-byte rows gives m_base = start + 39600, and row(99) is
    // start.
    auto takeBlock = [&](Block raw) {
        uint8_t* start = alignUp(raw.get(), 64);
        store->block = std::move(raw);
        m_base = start + rowLen * size_t(height - 1);   // bottom-up
        m_stride = -ptrdiff_t(rowLen);
    };

    // A platform bitmap always gets a single block, never segments or a temp file; it is refused
    // when known physical memory is smaller than the picture.
    if (m_platform) {
        const uint64_t physical = platform::totalPhysicalMemory();
        if (physical != 0 && physical < size)
            return false;
        Block raw = allocateBlock(size_t(size) + 128);
        if (!raw)
            return false;
        takeBlock(std::move(raw));
        m_store = std::move(store);
        m_rowLength = rowLen;
        m_location = PixelStorage::platformBitmap;
        return true;
    }

    // Threshold order: this container's memoryThreshold, then the process default, then physical
    // memory / 1.3; e.g. 16 GiB of RAM gives about 12.3 GiB, and unknown memory gives 32 MiB.
    int64_t threshold = memoryThreshold >= 0 ? memoryThreshold : g_defaultThreshold.load();
    if (threshold < 0) {
        const uint64_t physical = platform::totalPhysicalMemory();
        threshold = physical ? int64_t(double(physical) / 1.3) : int64_t(kFallbackThreshold);
    }

    // On success rows are reached only through rowSlow's mappings, so m_base stays null.
    auto tryTempFile = [&]() {
        if (!store->file.create("IMG", size))
            return false;
        m_base = nullptr;
        m_stride = 0;
        m_location = PixelStorage::tempFile;
        return true;
    };

    bool placed = false;
    // Pictures at or above the threshold try the temp file first and fall back to memory if it
    // cannot be created.
    if (size >= uint64_t(threshold))
        placed = tryTempFile();
    if (!placed) {
        if (Block raw = allocateBlock(size_t(size) + 128)) {
            takeBlock(std::move(raw));
            m_location = PixelStorage::memory;
            placed = true;
        }
    }
    // E.g. height 1000 with 4000-byte rows: 4 segments of 250 rows (1,000,000 bytes) are tried; if
    // one fails, 8 segments would hold 500,000 bytes, below kSmallestSplitSegment, so splitting
    // stops. The first round of 4 is tried whatever its size.
    if (!placed) {
        // Split the rows into equal segments, doubling their number until they fit.
        for (int64_t count = 4; !placed;) {
            const int rows = int((height + count - 1) / count);
            const uint64_t segBytes = uint64_t(rows) * rowLen;
            if (count > 4 && segBytes < kSmallestSplitSegment)
                break;
            // pieces can be fewer than count: height 10 with count 8 gives 2 rows each and 5
            // pieces.
            const int pieces = (height + rows - 1) / rows;
            bool ok = true;
            for (int i = 0; i < pieces && ok; ++i) {
                Block raw = allocateBlock(size_t(segBytes) + 64);
                if (!raw) {
                    ok = false;
                } else {
                    store->segmentStart.push_back(alignUp(raw.get(), 64));
                    store->segments.push_back(std::move(raw));
                }
            }
            if (ok) {
                store->segmentRows = rows;
                m_base = nullptr;
                m_stride = 0;
                m_location = PixelStorage::memory;
                placed = true;
                break;
            }
            // A failed round frees every segment it got before the next, finer round.
            store->segments.clear();
            store->segmentStart.clear();
            // Once every segment is a single row there is nothing finer to try.
            if (count >= height)
                break;
            // count is capped at height, so the last round uses one-row segments.
            count = std::min<int64_t>(count * 2, height);
        }
    }
    // When memory fails the temp file is tried; for a picture at or above the threshold this is
    // its second attempt.
    if (!placed && m_location != PixelStorage::tempFile)
        placed = tryTempFile();
    if (!placed)
        return false;
    // The store is installed only on success; a failed call leaves m_store as clear() left it.
    m_store = std::move(store);
    m_rowLength = rowLen;
    return true;
}

// ---- rows ----------------------------------------------------------------------------

uint8_t* Image::rowSlow(int y) const
{
    // Reached only when m_base is null: segments, a temp file, or no store.
    Store* s = m_store.get();
    if (!s)
        return nullptr;
    // Segment lookup by division: with 250 rows per segment, row 610 is row 110 of segment 2.
    if (!s->segments.empty())
        return s->segmentStart[size_t(y / s->segmentRows)] + size_t(y % s->segmentRows) * m_rowLength;
    if (s->file.isOpen()) {
        // A row inside the current window is served without remapping, so successive rows share
        // one mapping.
        if (y >= s->windowFirst && y < s->windowFirst + s->windowRows && s->current.data())
            return s->current.data() + size_t(y - s->windowFirst) * m_rowLength;
        // A row held by holdRow is returned through its own mapping instead of moving the window.
        auto h = s->held.find(y);
        if (h != s->held.end())
            return h->second.data();
        if (t_rowCheck)
            t_rowCheck();   // before anything changes, so a throw leaves the store as it was
        // A window of rows per mapping: one mmap per row made walking a tall,
        // narrow picture cost more in page tables than in pixels.
        constexpr size_t kWindowBytes = size_t(1) << 20;
        // Rows per window, at least 1 even when a row exceeds 1 MiB; the inner max avoids dividing
        // by zero. E.g. 4000-byte rows give 262 rows, so row 600 maps rows 524 to 785, or to the
        // last row if that comes first.
        const int per = int(std::max<size_t>(1, kWindowBytes / std::max<size_t>(m_rowLength, 1)));
        const int first = y / per * per;
        const int count = std::min(per, m_height - first);
        s->current.unmap();   // writes the previous rows back
        // The window is marked empty before mapping, so a failed map leaves no stale window
        // behind.
        s->windowFirst = -1;
        s->windowRows = 0;
        // The window starts at first * rowLength in the file and covers count whole rows.
        uint8_t* p = s->current.map(s->file, uint64_t(first) * m_rowLength, size_t(count) * m_rowLength);
        if (!p)
            return nullptr;
        s->windowFirst = first;
        s->windowRows = count;
        p += size_t(y - first) * m_rowLength;
        return p;
    }
    return nullptr;
}

// In memory rows never move, so row(y) is enough; for a temp file the row gets its own single-row
// mapping in `held`, independent of the window row() remaps. Holding the same row twice returns
// the existing mapping, and one releaseRow ends the hold.
uint8_t* Image::holdRow(int y)
{
    if (m_location != PixelStorage::tempFile || !m_store)
        return row(y);
    Store* s = m_store.get();
    auto h = s->held.find(y);
    if (h != s->held.end())
        return h->second.data();
    platform::MappedRange range;
    uint8_t* p = range.map(s->file, uint64_t(y) * m_rowLength, m_rowLength);
    // A failed map stores nothing and returns null.
    if (p)
        s->held.emplace(y, std::move(range));
    return p;
}

// Erasing the entry drops the row's mapping; rows not held are ignored.
void Image::releaseRow(int y)
{
    if (m_location == PixelStorage::tempFile && m_store)
        m_store->held.erase(y);
}

// ---- palette ---------------------------------------------------------------------------

void Image::readPalette(int index, Rgb& out) const
{
    // Out-of-range indexes leave `out` as it was.
    if (index >= 0 && index < paletteCount())
        out = m_palette[size_t(index)];
}

void Image::writePalette(int index, Rgb c)
{
    if (index >= 0 && index < paletteCount())
        m_palette[size_t(index)] = c;
}

// An Image target takes the whole palette vector and paletteSize; any other target only gets the
// entries both palettes have, written one by one.
void Image::copyPaletteTo(ImageBase& target)
{
    if (auto* t = dynamic_cast<Image*>(&target)) {
        if (t == this)
            return;
        t->m_palette = m_palette;
        t->paletteSize = paletteSize;
        return;
    }
    for (int i = 0; i < std::min(paletteCount(), target.paletteCount()); ++i)
        target.writePalette(i, m_palette[size_t(i)]);
}

// ---- size changes ----------------------------------------------------------------------

namespace {

// A container that will receive another's content with the same settings.
void copySettings(const Image& from, Image& to)
{
    // Copies the per-container settings, rowAlignment included so the new rows get the same
    // padding, and asks for a platform bitmap when the source is one.
    to.greyRangeMin = from.greyRangeMin;
    to.greyRangeMax = from.greyRangeMax;
    to.bwMode = from.bwMode;
    to.paletteSize = from.paletteSize;
    to.rowAlignment = from.rowAlignment;
    to.memoryThreshold = from.memoryThreshold;
    to.setPlatformBitmap(from.location() == PixelStorage::platformBitmap);
}

}  // namespace

// Resizes by allocating a new picture and copying each row's first min(old, new) bytes, so
// narrowing keeps the left part and widening leaves the added right part undefined. The alpha
// channel is resized first through this same method.
void Image::setWidth(int width)
{
    if (width == m_width)
        return;
    if (m_alpha)
        m_alpha->setWidth(width);
    if (m_format == PixelFormat::none || m_height <= 0 || width <= 0) {
        m_width = width;
        return;
    }
    Image fresh;
    copySettings(*this, fresh);
    // If the new picture cannot be allocated, this one is cleared, pixels and alpha included.
    if (!fresh.allocate(width, m_height, m_format)) {
        auto alpha = std::move(m_alpha);
        clear();
        return;
    }
    const size_t n = std::min(m_rowLength, fresh.m_rowLength);
    for (int y = 0; y < m_height; ++y)
        std::memcpy(fresh.row(y), row(y), n);
    fresh.m_palette = m_palette;
    // moveFrom would take fresh's absent alpha, so the resized alpha is set aside and put back
    // afterwards.
    auto alpha = std::move(m_alpha);
    moveFrom(fresh);
    m_alpha = std::move(alpha);
    m_full = false;
}

// Keeps rows 0 to min(old, new) - 1, so shrinking drops bottom rows and growing leaves the new
// bottom rows undefined.
void Image::setHeight(int height)
{
    if (height == m_height)
        return;
    if (m_alpha)
        m_alpha->setHeight(height);
    if (m_format == PixelFormat::none || m_width <= 0 || height <= 0) {
        m_height = height;
        return;
    }
    Image fresh;
    copySettings(*this, fresh);
    if (!fresh.allocate(m_width, height, m_format)) {
        clear();
        return;
    }
    const int rows = std::min(m_height, height);
    for (int y = 0; y < rows; ++y)
        std::memcpy(fresh.row(y), row(y), m_rowLength);
    fresh.m_palette = m_palette;
    auto alpha = std::move(m_alpha);
    moveFrom(fresh);
    m_alpha = std::move(alpha);
    m_full = false;
}

// Takes store, palette, alpha, shape and row addressing; m_fresh is cleared so a later allocate of
// the same shape really reallocates. The giver ends empty, its platform mode unchanged.
void Image::moveFrom(Image& giver)
{
    if (&giver == this)
        return;
    m_store = std::move(giver.m_store);
    m_palette = std::move(giver.m_palette);
    m_alpha = std::move(giver.m_alpha);
    m_width = giver.m_width;
    m_height = giver.m_height;
    m_format = giver.m_format;
    m_rowLength = giver.m_rowLength;
    m_location = giver.m_location;
    m_full = giver.m_full;
    m_fresh = false;
    m_base = giver.m_base;
    m_stride = giver.m_stride;
    rowAlignment = giver.rowAlignment;
    // An alpha channel taken over is flagged as one, so assign never gives it an alpha of its own.
    if (m_alpha)
        m_alpha->m_isAlpha = true;
    giver.m_store.reset();
    giver.m_palette.clear();
    giver.m_base = nullptr;
    giver.m_stride = 0;
    giver.clear();
}

// ---- pixels ------------------------------------------------------------------------------

void Image::updateFull()
{
    // Any early return leaves the flag false; only a complete scan sets it.
    m_full = false;
    if (empty())
        return;
    const int w = m_width;
    for (int y = 0; y < m_height; ++y) {
        const uint8_t* p = row(y);
        switch (m_format) {
        // 1-bit pixels are read most significant bit first; only the width's bits are checked, not
        // the row padding.
        case PixelFormat::bw1: {
            for (int x = 0; x < w; ++x)
                if (!(p[x >> 3] & (0x80 >> (x & 7))))
                    return;
            break;
        }
        // 16-bit samples count as full only when both bytes are 0xFF, i.e. 65535.
        case PixelFormat::grey16:
        case PixelFormat::rgb48: {
            const size_t n = size_t(w) * size_t(channels());
            for (size_t i = 0; i < n; ++i)
                if (p[2 * i] != 0xFF || p[2 * i + 1] != 0xFF)
                    return;
            break;
        }
        // Floating-point pixels are full at 1.0 or above; memcpy reads each 4-byte value without
        // an aligned load.
        case PixelFormat::float32: {
            for (int x = 0; x < w; ++x) {
                float v;
                std::memcpy(&v, p + 4 * x, 4);
                if (v < 1.0f)
                    return;
            }
            break;
        }
        // Other formats need every byte of the width's samples at 0xFF; padding bytes are not
        // checked.
        default: {
            const size_t n = size_t(w) * size_t(bytesPerPixel(m_format));
            for (size_t i = 0; i < n; ++i)
                if (p[i] != 0xFF)
                    return;
            break;
        }
        }
    }
    m_full = true;
}

namespace {

// One row of `width` pixels of format `f` filled with the sample pattern for v.
// Returns whether every written sample is at its maximum.
bool buildFillRow(std::vector<uint8_t>& out, int width, PixelFormat f, double v, size_t rowLen)
{
    // Starts from zeros, so padding and any byte not set below stays 0.
    out.assign(rowLen, 0);
    // Truncation toward zero: 254.9 gives 254.
    const long long t = static_cast<long long>(v);   // trunc
    switch (f) {
    case PixelFormat::bw1:
        // bw1 fills whole bytes, padding included; any nonzero value sets every pixel.
        std::fill(out.begin(), out.end(), t != 0 ? 0xFF : 0x00);
        return t != 0;
    case PixelFormat::palette8:
    case PixelFormat::grey8:
        std::fill(out.begin(), out.begin() + width, uint8_t(t));
        // Values above 255 wrap: 256 writes 0.
        return uint8_t(t) == 255;
    case PixelFormat::grey16:
        for (int x = 0; x < width; ++x) {
            // Samples are written low byte first: 1000 becomes 0xE8, 0x03.
            out[2 * x] = uint8_t(t);
            out[2 * x + 1] = uint8_t(t >> 8);
        }
        return uint16_t(t) == 65535;
    case PixelFormat::float32: {
        const float fv = float(v);
        for (int x = 0; x < width; ++x)
            std::memcpy(&out[4 * size_t(x)], &fv, 4);
        return fv >= 1.0f;
    }
    default:
        break;
    }
    // Colour formats read v as a platform colour value; the high byte (system
    // colour flags) is ignored.
    const Rgb c = toRGB(Color(t) & 0xFFFFFF);
    const bool white = c.r == 255 && c.g == 255 && c.b == 255;
    for (int x = 0; x < width; ++x) {
        uint8_t* p = &out[size_t(x) * size_t(bytesPerPixel(f))];
        switch (f) {
        // Byte order in memory is blue, green, red; rgba32 sets its alpha byte to 255.
        case PixelFormat::rgb24: p[0] = c.b; p[1] = c.g; p[2] = c.r; break;
        case PixelFormat::rgba32: p[0] = c.b; p[1] = c.g; p[2] = c.r; p[3] = 255; break;
        case PixelFormat::rgb48:
            // Each 8-bit value is doubled into both bytes, so 0x80 becomes 0x8080 and 255 becomes
            // 65535.
            p[0] = p[1] = c.r; p[2] = p[3] = c.g; p[4] = p[5] = c.b;
            break;
        case PixelFormat::cmyk: {
            // Stores the colour scaled by its largest channel, with that channel as the fourth
            // byte: r 200, g 100, b 0 gives 255, 127, 0 and 200; black uses k 1 to avoid dividing
            // by zero and gives 0, 0, 0, 1.
            const int k = std::max({c.r, c.g, c.b}) == 0 ? 1 : std::max({c.r, c.g, c.b});
            p[0] = uint8_t(c.r * 255 / k); p[1] = uint8_t(c.g * 255 / k); p[2] = uint8_t(c.b * 255 / k); p[3] = uint8_t(k);
            break;
        }
        default:   // PixelFormat::lab: the container's own conversion is used by fill's caller
            break;
        }
    }
    return white;
}

}  // namespace

// Delegates to fillRect over the whole picture, so the full flag is set from whether the value is
// at its maximum.
void Image::fill(double value)
{
    if (empty())
        return;
    fillRect(0, 0, m_width - 1, m_height - 1, value);
}

void Image::fillRect(int x1, int y1, int x2, int y2, double value)
{
    if (empty())
        return;
    x1 = std::max(x1, 0);
    y1 = std::max(y1, 0);
    x2 = std::min(x2, m_width - 1);
    y2 = std::min(y2, m_height - 1);
    if (x1 > x2 || y1 > y2)
        return;
    // `whole` decides both whether complete rows (padding included) are copied and how m_full is
    // updated.
    const bool whole = x1 == 0 && y1 == 0 && x2 == m_width - 1 && y2 == m_height - 1;
    std::vector<uint8_t> pattern;
    bool atMax = false;
    if (m_format == PixelFormat::lab) {
        // Lab has no direct colour pattern: fill one pixel in RGB and convert it.
        Image one;
        // Each Lab pixel takes the converted 3 bytes of the 1x1 picture; atMax stays false, so
        // filling Lab never marks the picture full.
        one.allocate(1, 1, PixelFormat::rgb24);
        one.fill(value);
        one.setPixelFormat(PixelFormat::lab);
        pattern.assign(m_rowLength, 0);
        for (int x = 0; x < m_width; ++x)
            std::memcpy(&pattern[3 * size_t(x)], one.row(0), 3);
    } else {
        atMax = buildFillRow(pattern, m_width, m_format, value, m_rowLength);
    }
    for (int y = y1; y <= y2; ++y) {
        uint8_t* p = row(y);
        if (m_format == PixelFormat::bw1) {
            // The 1-bit pattern is all ones or all zeros, so its first byte decides set or clear.
            const bool set = pattern[0] != 0;
            if (whole) {
                std::memset(p, set ? 0xFF : 0, m_rowLength);
            } else {
                // Partial 1-bit fills change single bits, most significant first, leaving
                // neighbouring pixels in shared bytes alone.
                for (int x = x1; x <= x2; ++x) {
                    const uint8_t bit = uint8_t(0x80 >> (x & 7));
                    p[x >> 3] = set ? uint8_t(p[x >> 3] | bit) : uint8_t(p[x >> 3] & ~bit);
                }
            }
        } else {
            // A partial fill copies only columns x1..x2 from the pattern, which holds the same
            // value at every pixel offset.
            const size_t bpp = size_t(bytesPerPixel(m_format));
            if (whole)
                std::memcpy(p, pattern.data(), m_rowLength);
            else
                std::memcpy(p + bpp * size_t(x1), pattern.data() + bpp * size_t(x1), bpp * size_t(x2 - x1 + 1));
        }
    }
    // A whole fill sets the flag from the value; a partial fill at the maximum cannot lower any
    // sample and leaves the flag as it was, while any other partial fill clears it.
    if (whole)
        m_full = atMax;
    else if (!atMax)
        m_full = false;
}

void Image::copyRect(Image& dest, int sx, int sy, int w, int h, int dx, int dy, bool maxCopy)
{
    if (empty() || dest.empty())
        return;
    // Negative coordinates move both starts and shrink the block: dx = -3 with w 10 becomes sx +
    // 3, w 7, dx 0. Then w and h are cut to what fits in both pictures.
    if (dx < 0) { sx -= dx; w += dx; dx = 0; }
    if (dy < 0) { sy -= dy; h += dy; dy = 0; }
    if (sx < 0) { dx -= sx; w += sx; sx = 0; }
    if (sy < 0) { dy -= sy; h += sy; sy = 0; }
    w = std::min({w, m_width - sx, dest.m_width - dx});
    h = std::min({h, m_height - sy, dest.m_height - dy});
    if (w <= 0 || h <= 0)
        return;
    const bool same = m_format == dest.m_format;
    const bool expand = m_format == PixelFormat::bw1 && dest.m_format == PixelFormat::rgb24;
    // Any other pair of formats is ignored without a copy.
    if (!same && !expand)
        return;
    const bool inPlace = &dest == this;
    // Each source row is first copied whole into scratch; this also keeps a copy within one row of
    // one picture from reading bytes it has already overwritten.
    std::vector<uint8_t> scratch(m_rowLength);
    // Overlapping copies within one picture go bottom-up when moving down.
    const bool reverse = inPlace && dy > sy;
    for (int i = 0; i < h; ++i) {
        const int r = reverse ? h - 1 - i : i;
        std::memcpy(scratch.data(), row(sy + r), m_rowLength);   // temp-file rows map one at a time
        const uint8_t* s = scratch.data();
        uint8_t* d = dest.row(dy + r);
        if (expand) {
            for (int x = 0; x < w; ++x) {
                // A set 1-bit pixel becomes white (255, 255, 255), a clear one black.
                const int b = (s[(sx + x) >> 3] >> (7 - ((sx + x) & 7))) & 1;
                std::memset(d + 3 * size_t(dx + x), b ? 255 : 0, 3);
            }
        } else if (m_format == PixelFormat::bw1) {
            for (int x = 0; x < w; ++x) {
                const int b = (s[(sx + x) >> 3] >> (7 - ((sx + x) & 7))) & 1;
                const int dxx = dx + x;
                const uint8_t bit = uint8_t(0x80 >> (dxx & 7));
                // With maxCopy bits are only set, a bitwise OR of source into destination.
                if (b)
                    d[dxx >> 3] |= bit;
                else if (!maxCopy)
                    d[dxx >> 3] &= uint8_t(~bit);
            }
        } else {
            const size_t bpp = size_t(bytesPerPixel(m_format));
            // Max combining applies only to 1-byte samples; wider formats are copied plainly even
            // with maxCopy.
            if (maxCopy && bpp == 1) {
                for (int x = 0; x < w; ++x)
                    d[dx + x] = std::max(d[dx + x], s[sx + x]);
            } else {
                std::memmove(d + bpp * size_t(dx), s + bpp * size_t(sx), bpp * size_t(w));
            }
        }
    }
    // A max copy cannot lower a sample, so only a plain copy clears the destination's full flag.
    if (!maxCopy)
        dest.m_full = false;
}

// ---- assign ----------------------------------------------------------------------------

void Image::assign(ImageBase& source)
{
    // Image sources go to the typed overload, which also copies settings and alpha.
    if (auto* s = dynamic_cast<Image*>(&source)) {
        assign(static_cast<const Image&>(*s));
        return;
    }
    // A foreign bitmap: copy its pixels into our own store.
    if (source.pixelFormat() == PixelFormat::none || source.width() < 1 || source.height() < 1) {
        // An empty source clears this container unless it is a platform bitmap, which keeps its
        // content.
        if (m_location != PixelStorage::platformBitmap)
            clear();
        return;
    }
    if (!allocate(source.width(), source.height(), source.pixelFormat()))
        return;
    // Rows are copied up to the shorter row length, since the foreign bitmap may pad differently.
    const size_t n = std::min(m_rowLength, source.rowLength());
    for (int y = 0; y < m_height; ++y)
        std::memcpy(row(y), source.scanline(y), n);
    // Up to 256 entries are read; entries the source lacks stay as allocate set them.
    if (m_format == PixelFormat::palette8)
        for (int i = 0; i < std::min(256, source.paletteCount()); ++i)
            source.readPalette(i, m_palette[size_t(i)]);
    m_alpha.reset();
}

void Image::assign(const Image& source)
{
    // Assigning to itself does nothing.
    if (&source == this)
        return;
    if (source.empty()) {
        if (m_location != PixelStorage::platformBitmap)
            clear();
        return;
    }
    // Clearing m_fresh before allocate forces a real reallocation, and rowAlignment is taken first
    // so the new rows get the source's padding.
    m_fresh = false;
    rowAlignment = source.rowAlignment;
    if (!allocate(source.m_width, source.m_height, source.m_format))
        return;
    const size_t n = std::min(m_rowLength, source.m_rowLength);
    // With a temp file on either side, each row is copied into scratch first and written through a
    // separate row() call.
    if (source.m_location == PixelStorage::tempFile || m_location == PixelStorage::tempFile) {
        std::vector<uint8_t> scratch(source.m_rowLength);
        for (int y = 0; y < m_height; ++y) {
            std::memcpy(scratch.data(), source.row(y), source.m_rowLength);
            std::memcpy(row(y), scratch.data(), n);
        }
    } else {
        for (int y = 0; y < m_height; ++y)
            std::memcpy(row(y), source.row(y), n);
    }
    // Settings and palette are copied after the pixels; m_fresh is cleared again since the
    // container now holds content.
    m_full = source.m_full;
    bwMode = source.bwMode;
    greyRangeMin = source.greyRangeMin;
    greyRangeMax = source.greyRangeMax;
    m_palette = source.m_palette;
    paletteSize = source.paletteSize;
    m_fresh = false;
    // An alpha channel never gets an alpha of its own.
    if (m_isAlpha)
        return;
    if (source.m_alpha) {
        if (!m_alpha) {
            // A new alpha inherits this container's memoryThreshold, so it makes the same
            // memory/temp-file choice.
            m_alpha = std::make_unique<Image>();
            m_alpha->m_isAlpha = true;
            m_alpha->memoryThreshold = memoryThreshold;
        }
        m_alpha->assign(*source.m_alpha);
    } else {
        m_alpha.reset();
    }
}

// ---- alpha ---------------------------------------------------------------------------------

Image& Image::alphaChannel()
{
    // The new alpha starts at 255 everywhere, the same as having no alpha; on an empty picture it
    // stays empty.
    if (!m_alpha) {
        m_alpha = std::make_unique<Image>();
        m_alpha->m_isAlpha = true;
        m_alpha->memoryThreshold = memoryThreshold;
        if (!empty() && m_alpha->allocate(m_width, m_height, PixelFormat::grey8))
            m_alpha->fill(255);
        m_fresh = false;
    }
    return *m_alpha;
}

void Image::removeAlpha(bool blend, Color background)
{
    if (!m_alpha)
        return;
    // Blending happens only for rgb24 with a non-empty alpha not flagged full; otherwise the alpha
    // is just dropped.
    if (blend && m_format == PixelFormat::rgb24 && !m_alpha->empty() && !m_alpha->full()) {
        const Rgb bg = toRGB(background);
        // Ordered blue, green, red to match the byte order of rgb24 pixels.
        const int bgc[3] = {bg.b, bg.g, bg.r};
        std::vector<uint8_t> a(static_cast<size_t>(m_width));
        for (int y = 0; y < m_height; ++y) {
            std::memcpy(a.data(), m_alpha->row(y), size_t(m_width));
            uint8_t* p = row(y);
            for (int x = 0; x < m_width; ++x)
                for (int c = 0; c < 3; ++c) {
                    // floor division: an arithmetic shift rounds toward minus infinity
                    const int v = bgc[c] + (((int(p[3 * x + c]) - bgc[c]) * int(a[size_t(x)])) >> 8);
                    // E.g. background 255, colour 0, alpha 128: 255 + ((-255 * 128) >> 8) = 255 -
                    // 128 = 127; alpha 255 gives 255 - 255 = 0, the colour itself.
                    p[3 * x + c] = uint8_t(v);
                }
        }
    }
    m_alpha.reset();
}

uint8_t Image::alphaAt(int x, int y) const
{
    // Without alpha every pixel reads as opaque 255; there is no bounds test.
    return m_alpha ? m_alpha->row(y)[x] : 255;
}

void Image::setAlphaAt(int x, int y, uint8_t value)
{
    // Creates the alpha channel on first use; a value below 255 clears the full flag of both alpha
    // and picture, while 255 leaves them as they were.
    Image& a = alphaChannel();
    a.row(y)[x] = value;
    if (value < 255) {
        a.m_full = false;
        m_full = false;
    }
}

}  // namespace brimvale
