#pragma once
// The quantizer's methods, one class each: a builder that fills the palette
// and the lookup its row mapping uses. Shared by quantizer.cpp,
// quantizer_box.cpp and quantizer_neural.cpp.
#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "image/image.h"

namespace brimvale::quantizing {

// Rows of a colour picture as blue, green, red bytes; 24-bit rows are read in
// place, 32-bit and 48-bit ones through a scratch row.
class ColourRows {
public:
    explicit ColourRows(const Image& bmp);
    /// Valid until the next call; nullptr when the row cannot be read.
    const uint8_t* row(int y);

private:
    const Image& m_bmp;
    std::vector<uint8_t> m_scratch;
};

inline uint32_t packedAt(const uint8_t* p) { return packRGB(p[2], p[1], p[0]); }

// ---- box method: variance-driven splitting of the 32x32x32 colour cube ------------

constexpr int kLevels = 32;                       // 5-bit levels per channel
constexpr int kCells = kLevels * kLevels * kLevels;

inline int cellOf(int r, int g, int b) { return (r * kLevels + g) * kLevels + b; }

class BoxMap {
public:
    /// Splits the colour cube of `picture` into at most n (and 256) boxes; entry
    /// k of `palette` becomes the mean of box k, the rest stay as they are.
    void build(const Image& picture, int n, std::vector<Rgb>& palette);
    int index(const uint8_t* bgr) const { return m_cellBox[size_t(cellOf(bgr[2] >> 3, bgr[1] >> 3, bgr[0] >> 3))]; }

private:
    std::vector<uint16_t> m_cellBox;   // 5-bit cube cell -> box
};

// ---- neural network: self-organising map of n neurons -----------------------------

class NeuralIndex {
public:
    /// Trains n neurons on `picture` at sampling `quality` (-1 automatic, else
    /// 0..100) and writes them to `palette`.
    void build(const Image& picture, int n, int quality, std::vector<Rgb>& palette);

    /// Nearest palette entry. A photograph repeats colours a lot, so searches
    /// are memoised, which makes this unsuitable for concurrent calls.
    int index(const uint8_t* bgr) const
    {
        const uint32_t key = packedAt(bgr) + 1;
        const size_t slot = (key * 0x9E3779B1u) >> (32 - kMemoBits);
        if (m_memoKey[slot] != key) {
            m_memoKey[slot] = key;
            m_memoIndex[slot] = search(Rgb{bgr[0], bgr[1], bgr[2]});
        }
        return m_memoIndex[slot];
    }

    // A palette entry in the green-sorted search list.
    struct GreenEntry {
        int b, g, r, index;
    };

private:
    int search(Rgb c) const;

    std::vector<GreenEntry> m_byGreen;      // palette sorted by green
    std::array<int, 256> m_greenStart{};    // where the search starts for a green
    static constexpr int kMemoBits = 16;
    mutable std::vector<uint32_t> m_memoKey;  // packed colour + 1, 0 = empty
    mutable std::vector<int> m_memoIndex;
};

}  // namespace brimvale::quantizing
