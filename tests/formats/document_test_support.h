#pragma once
// Small pictures of each kind the document writers (PDF, PostScript) take.
#include <random>

#include "format_test_support.h"

namespace brimvale::formattest {

enum class Kind { rgb24, bilevel, grey8, palette8 };

inline const char* kindName(Kind k)
{
    switch (k) {
    case Kind::rgb24: return "px24RGB";
    case Kind::bilevel: return "px1g";
    case Kind::grey8: return "px8g";
    case Kind::palette8: return "px8p";
    }
    return "?";
}

inline void makePicture(Image& bmp, Kind kind, int w, int h)
{
    switch (kind) {
    case Kind::rgb24:
        makePattern(bmp, w, h);
        break;
    case Kind::bilevel: {
        ASSERT_TRUE(bmp.allocate(w, h, PixelFormat::bw1));
        std::mt19937 rng(7);
        for (int y = 0; y < h; ++y) {
            uint8_t* p = bmp.row(y);
            std::memset(p, 0, bmp.rowLength());
            for (int x = 0; x < w; ++x) {
                // blocks and noise: long runs for the fax coders and short ones
                const bool white = ((x / 5 + y / 3) % 2 == 0) != (rng() % 11 == 0);
                if (white)
                    p[x >> 3] |= uint8_t(0x80 >> (x & 7));
            }
            // set padding bits: the writer must not let them through to the coders
            if (w % 8)
                p[(w - 1) >> 3] |= uint8_t(0xFF >> (w % 8));
        }
        break;
    }
    case Kind::grey8:
        ASSERT_TRUE(bmp.allocate(w, h, PixelFormat::grey8));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                bmp.row(y)[x] = uint8_t((x * 7 + y * 13) & 0xFF);
        break;
    case Kind::palette8:
        ASSERT_TRUE(bmp.allocate(w, h, PixelFormat::palette8));
        for (int i = 0; i < 256; ++i)
            bmp.writePalette(i, Rgb{uint8_t(i), uint8_t(255 - i), uint8_t(i * 3)});
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                bmp.row(y)[x] = uint8_t((x * 5 + y * 11) % 256);
        break;
    }
}

}  // namespace brimvale::formattest
