/*
 * Builds a palette of at most n colours and then maps pixels to palette indices. The constructor
 * picks one method in a fixed order: n of 0, a palette8 source, a picture without colour, a
 * picture with at most n distinct colours, then box or network depending on the static settings.
 * Only the chosen method object inside Impl is built. All three lookup entry points go through
 * mapPixels, which dispatches on m_kind once per call. ColourRows turns rgb24, rgba32 and rgb48
 * rows into blue, green, red bytes for the builders here.
 */
#include "image/quantizer.h"

#include <algorithm>
#include <vector>

#include "image/quantizer_internal.h"

namespace brimvale {

// Both settings are read only in the constructor, so a change affects quantizers built afterwards.
int Quantizer::method = -1;
int Quantizer::neuralQuality = -1;

namespace quantizing {

ColourRows::ColourRows(const Image& bmp) : m_bmp(bmp)
{
    // An rgb24 picture is read in place, so it gets no scratch row. A negative width gives an
    // empty scratch row.
    if (bmp.pixelFormat() != PixelFormat::rgb24)
        m_scratch.resize(size_t(std::max(bmp.width(), 0)) * 3);
}

const uint8_t* ColourRows::row(int y)
{
    const uint8_t* p = m_bmp.row(y);
    // Unreadable rows pass through as nullptr, and the callers skip them.
    if (!p || m_bmp.pixelFormat() == PixelFormat::rgb24)
        return p;
    uint8_t* d = m_scratch.data();
    const int w = m_bmp.width();
    // Alpha (p[3]) is dropped. Blue, green and red are already in output order.
    if (m_bmp.pixelFormat() == PixelFormat::rgba32) {
        for (int x = 0; x < w; ++x, p += 4, d += 3) {
            d[0] = p[0];
            d[1] = p[1];
            d[2] = p[2];
        }
    } else {   // PixelFormat::rgb48: red, green, blue words, little-endian; keep the high bytes
        // Each little-endian word keeps its high byte. Red is at bytes 0–1, so red 0x12AB (stored
        // AB 12) gives p[1] = 0x12 in d[2].
        for (int x = 0; x < w; ++x, p += 6, d += 3) {
            d[0] = p[5];
            d[1] = p[3];
            d[2] = p[1];
        }
    }
    return m_scratch.data();
}

}  // namespace quantizing

namespace {

using quantizing::ColourRows;
using quantizing::packedAt;

bool isColourFormat(PixelFormat f) { return f == PixelFormat::rgb24 || f == PixelFormat::rgba32 || f == PixelFormat::rgb48; }

// Open-addressing map from a packed colour to its position in a list.
class ColourTable {
public:
    // Sizes the table to the smallest power of two of at least 16 slots and at least 2 * entries +
    // 2. Example: 5 entries need 12, which gives 16 slots, and 100 entries need 202, which gives
    // 256. At least half the slots stay free, so probing always reaches an empty slot and the
    // loops end.
    void reset(size_t entries)
    {
        m_bits = 4;
        while ((size_t(1) << m_bits) < entries * 2 + 2)
            ++m_bits;
        m_keys.assign(size_t(1) << m_bits, 0);
        m_values.assign(m_keys.size(), 0);
    }
    // Returns -1 before the first reset or when the colour is absent.
    int find(uint32_t packed) const
    {
        if (m_keys.empty())
            return -1;
        // A packed colour is at most 0xFFFFFF, so adding 1 never wraps to the free-slot value.
        const uint32_t key = packed + 1;   // 0 marks a free slot
        // Linear probing wraps around through the power-of-two mask.
        for (size_t i = slot(key);; i = (i + 1) & mask()) {
            if (m_keys[i] == key)
                return m_values[i];
            if (m_keys[i] == 0)
                return -1;
        }
    }
    /// False when the colour is already present. The table must have room.
    bool insert(uint32_t packed, int value)
    {
        const uint32_t key = packed + 1;
        size_t i = slot(key);
        for (; m_keys[i] != 0; i = (i + 1) & mask())
            if (m_keys[i] == key)
                return false;
        m_keys[i] = key;
        m_values[i] = value;
        return true;
    }

private:
    size_t mask() const { return m_keys.size() - 1; }
    // Takes the top m_bits bits of the 32-bit product, giving an index below the table size.
    size_t slot(uint32_t key) const { return size_t((key * 0x9E3779B1u) >> (32 - m_bits)); }
    int m_bits = 0;
    std::vector<uint32_t> m_keys;
    std::vector<int> m_values;
};

// A palette picture counts as grey when every entry has equal red, green and blue, which includes
// a palette with no entries. Any format other than rgb24, rgba32 or rgb48, and any empty picture,
// is treated as grey.
bool pictureIsGrey(const Image& pic)
{
    if (pic.pixelFormat() == PixelFormat::palette8) {
        for (int i = 0; i < pic.paletteCount(); ++i) {
            Rgb c;
            pic.readPalette(i, c);
            if (c.r != c.g || c.g != c.b)
                return false;
        }
        return true;
    }
    if (!isColourFormat(pic.pixelFormat()) || pic.empty())
        return true;
    ColourRows rows(pic);
    for (int y = 0; y < pic.height(); ++y) {
        const uint8_t* p = rows.row(y);
        if (!p)
            continue;
        for (int x = 0; x < pic.width(); ++x, p += 3)
            if (p[0] != p[1] || p[1] != p[2])
                return false;
    }
    return true;
}

// ---- grey ramp: n evenly spaced greys, indexed by the red channel ----------------

class GreyRamp {
public:
    // Entry i is 256 / n * i, truncated. For n = 4 this gives 0, 64, 128 and 192.
    void build(int n, std::vector<Rgb>& palette)
    {
        m_n = n;
        for (int i = 0; i < n; ++i) {
            const uint8_t v = uint8_t(int((long double)256 / n * i));
            palette[size_t(i)] = Rgb{v, v, v};
        }
    }
    // Only red is used. Example: red 200 with n = 4 gives 800 / 256 = 3. An unbuilt ramp (m_n 0)
    // maps everything to 0.
    int index(const uint8_t* bgr) const { return m_n > 0 ? bgr[2] * m_n / 256 : 0; }

private:
    int m_n = 0;
};

// ---- palette source: its own first n entries, matched exactly ---------------------

class SourcePalette {
public:
    // Takes the first min(n, paletteCount) entries. The caller's entries past that stay as they
    // were.
    void build(const Image& picture, int n, std::vector<Rgb>& palette)
    {
        const int count = std::min(n, picture.paletteCount());
        m_entries.resize(size_t(count));
        for (int i = 0; i < count; ++i)
            picture.readPalette(i, m_entries[size_t(i)]);
        std::copy(m_entries.begin(), m_entries.end(), palette.begin());
    }
    // Rgb and the pixel bytes are both in blue, green, red order, so the bytes fill the fields
    // directly. A colour that matches no entry gets index 0.
    int index(const uint8_t* bgr) const
    {
        const Rgb c{bgr[0], bgr[1], bgr[2]};
        for (size_t i = 0; i < m_entries.size(); ++i)
            if (m_entries[i] == c)
                return int(i);
        return 0;
    }

private:
    std::vector<Rgb> m_entries;
};

// ---- exact list: every colour of a picture with at most n of them ----------------

class ExactColours {
public:
    /// The colours in order of first appearance; false (and an empty list) at
    /// the (n + 1)-th colour, with `palette` cleared again.
    bool build(const Image& picture, int n, std::vector<Rgb>& palette)
    {
        const int width = picture.width();
        const int height = picture.height();
        ColourRows rows(picture);
        // At most n + 1 inserts happen before the build gives up, so min(n, pixel count) + 1
        // entries is enough room.
        m_seen.reset(size_t(std::min<uint64_t>(uint64_t(n), uint64_t(width) * uint64_t(height))) + 1);
        int found = 0;
        for (int y = 0; y < height && found <= n; ++y) {
            const uint8_t* p = rows.row(y);
            if (!p)
                continue;
            // Skips repeated neighbours within a row; 0xFFFFFFFF is never a packed colour, so each
            // row's first pixel is always looked up.
            uint32_t last = 0xFFFFFFFFu;
            for (int x = 0; x < width; ++x, p += 3) {
                const uint32_t c = packedAt(p);
                if (c == last)
                    continue;
                last = c;
                // The position stored for a colour is its order of first appearance, which matches
                // its palette entry.
                if (!m_seen.insert(c, found))
                    continue;
                if (found < n)
                    palette[size_t(found)] = unpackRGB(c);
                // Example with n = 2: the row red, red, blue, green gives red 0 and blue 1, then
                // green makes found 3, so the build fails.
                if (++found > n)
                    break;
            }
        }
        if (found <= n)
            return true;
        m_seen = ColourTable{};
        std::fill(palette.begin(), palette.end(), Rgb{});
        return false;
    }
    int index(uint32_t packed) const
    {
        const int i = m_seen.find(packed);
        // A colour never seen during the build maps to 0.
        return i < 0 ? 0 : i;
    }

private:
    ColourTable m_seen;   // colour -> position in the list
};

}  // namespace

// Holds one object per method. Only the one matching m_kind is built; the others stay empty.
struct Quantizer::Impl {
    GreyRamp grey;
    SourcePalette palette;
    ExactColours exact;
    quantizing::BoxMap box;
    quantizing::NeuralIndex neural;
};

// The one place a method is chosen.
Quantizer::Quantizer(const Image& picture, int colours, Rgb* palette)
    : m_colours(std::max(colours, 0)), m_impl(std::make_unique<Impl>())
{
    const int n = m_colours;
    // With no colours, the ramp is never built and the palette is not written, so every lookup
    // returns 0.
    if (n == 0) {
        m_kind = Kind::grey;
        return;
    }
    // Value-initialised to black, so entries a method leaves unset are copied out as black.
    std::vector<Rgb> pal(static_cast<size_t>(n));
    if (picture.pixelFormat() == PixelFormat::palette8) {
        m_kind = Kind::palette;
        m_impl->palette.build(picture, n, pal);
    } else if (pictureIsGrey(picture)) {
        m_kind = Kind::grey;
        m_impl->grey.build(n, pal);
    } else if (m_impl->exact.build(picture, n, pal)) {
        m_kind = Kind::exact;
    } else if (method == 1 || (method != 0 && n < 128)) {
        m_kind = Kind::box;
        m_impl->box.build(picture, n, pal);
    } else {
        m_kind = Kind::neural;
        m_impl->neural.build(picture, n, neuralQuality, pal);
    }
    // A null palette still builds the lookups; only the copy is skipped.
    if (palette)
        std::copy(pal.begin(), pal.end(), palette);
}

Quantizer::~Quantizer() = default;

// One switch per row; each method's lookup runs in its own loop.
template <typename Index>
void Quantizer::mapPixels(const uint8_t* bgr24, Index* indices, int width) const
{
    const Impl& impl = *m_impl;
    switch (m_kind) {
    case Kind::exact: {
        // Runs of one colour are common; look each run up once.
        uint32_t last = 0xFFFFFFFFu;
        Index lastIndex = 0;
        for (int x = 0; x < width; ++x, bgr24 += 3) {
            const uint32_t c = packedAt(bgr24);
            if (c != last) {
                last = c;
                lastIndex = Index(impl.exact.index(c));
            }
            indices[x] = lastIndex;
        }
        return;
    }
    case Kind::grey:
        for (int x = 0; x < width; ++x, bgr24 += 3)
            indices[x] = Index(impl.grey.index(bgr24));
        return;
    case Kind::palette:
        for (int x = 0; x < width; ++x, bgr24 += 3)
            indices[x] = Index(impl.palette.index(bgr24));
        return;
    case Kind::box:
        for (int x = 0; x < width; ++x, bgr24 += 3)
            indices[x] = Index(impl.box.index(bgr24));
        return;
    case Kind::neural:
        for (int x = 0; x < width; ++x, bgr24 += 3)
            indices[x] = Index(impl.neural.index(bgr24));
        return;
    }
}

int Quantizer::colorIndex(Rgb c) const
{
    // Builds a one-pixel row so that a single colour goes through the same lookup as a whole row.
    const uint8_t bgr[3] = {c.b, c.g, c.r};
    int index = 0;
    mapPixels(bgr, &index, 1);
    return index;
}

// Index(...) converts each index to the element type, so this overload holds indices below 256.
void Quantizer::mapRow(const uint8_t* bgr24, uint8_t* indices, int width) const
{
    mapPixels(bgr24, indices, width);
}

void Quantizer::mapRow(const uint8_t* bgr24, uint16_t* indices, int width) const
{
    mapPixels(bgr24, indices, width);
}

}  // namespace brimvale
