#pragma once
// Colour quantizer: a palette of at most n colours for a picture, and the
// palette index of any colour. Exact list, grey ramp, box method or a
// self-organising neural network.
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "image/pic_bitmap.h"

namespace brimvale {

class TPicQuantizer {
public:
    /// Process-wide: -1 automatic (box below 128 colours, else network),
    /// 0 always the network, 1 always the box method.
    static int Method;
    /// Process-wide network sampling quality: -1 automatic, else 0..100.
    static int NeuralQuality;

    /// Builds the palette of `colours` entries for `picture` (px24RGB, px8p or
    /// grey formats) into `palette` (an array of `colours` entries).
    TPicQuantizer(const TPicBitmap& picture, int colours, TRGB* palette);
    ~TPicQuantizer();
    TPicQuantizer(const TPicQuantizer&) = delete;
    TPicQuantizer& operator=(const TPicQuantizer&) = delete;

    /// Palette index of `c`. Not for concurrent calls: network searches are memoised.
    int colorIndex(TRGB c) const;

    enum class Kind { exact, grey, palette, box, neural };
    Kind kind() const { return m_kind; }

private:
    struct Impl;
    Kind m_kind = Kind::grey;
    int m_colours = 0;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace brimvale
