#pragma once
// Colour quantizer: a palette of at most n colours for a picture, and the
// palette index of any colour or of a whole row. Exact list, grey ramp, the
// source's own palette, box method (quantizer_box.cpp) or a self-organising
// neural network (quantizer_neural.cpp).
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "image/image.h"

namespace brimvale {

class Quantizer {
public:
    /// Process-wide: -1 automatic (box below 128 colours, else network),
    /// 0 always the network, 1 always the box method.
    static int method;
    /// Process-wide network sampling quality: -1 automatic, else 0..100.
    static int neuralQuality;

    /// Builds the palette of `colours` entries for `picture` (PixelFormat::rgb24, PixelFormat::palette8 or
    /// grey formats) into `palette` (an array of `colours` entries).
    Quantizer(const Image& picture, int colours, Rgb* palette);
    ~Quantizer();
    Quantizer(const Quantizer&) = delete;
    Quantizer& operator=(const Quantizer&) = delete;

    /// Palette index of `c`. Not for concurrent calls: network searches are memoised.
    int colorIndex(Rgb c) const;
    /// Palette indices of a row of `width` rgb24 pixels (bytes blue, green, red),
    /// the same as colorIndex gives pixel by pixel. Not for concurrent calls.
    void mapRow(const uint8_t* bgr24, uint8_t* indices, int width) const;
    /// The same for palettes of more than 256 colours.
    void mapRow(const uint8_t* bgr24, uint16_t* indices, int width) const;

    enum class Kind { exact, grey, palette, box, neural };
    Kind kind() const { return m_kind; }

private:
    struct Impl;
    template <typename Index>
    void mapPixels(const uint8_t* bgr24, Index* indices, int width) const;

    Kind m_kind = Kind::grey;
    int m_colours = 0;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace brimvale
