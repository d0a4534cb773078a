#pragma once
// 24-bit pictures for tests, their colours a function of x and y, written
// through our own writers.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "formats/image_file.h"
#include "image/image.h"

namespace brimvale::test {

using PixelFn = std::function<Rgb(int x, int y)>;

/// Colours that change along x and y and with `seed`: neighbours differ, and
/// so do pictures of different seeds.
inline PixelFn seeded(int seed)
{
    return [seed](int x, int y) {
        return Rgb{uint8_t(x * 7 + seed * 31), uint8_t(y * 5 + seed * 17), uint8_t((x ^ y) + seed)};
    };
}

inline void fillPicture(Image& bmp, int w, int h, const PixelFn& pixel)
{
    ASSERT_TRUE(bmp.allocate(w, h, PixelFormat::rgb24));
    for (int y = 0; y < h; ++y) {
        uint8_t* p = bmp.row(y);
        for (int x = 0; x < w; ++x, p += 3) {
            const Rgb c = pixel(x, y);
            p[0] = c.b;
            p[1] = c.g;
            p[2] = c.r;
        }
    }
}

/// Writes a w x h picture in the format its extension names, its folder created first.
inline void writePicture(const std::string& path, int w, int h, const PixelFn& pixel = seeded(0), int dpi = 0)
{
    ImageFile io;
    ASSERT_NO_FATAL_FAILURE(fillPicture(*io.bitmap(), w, h, pixel));
    if (dpi)
        io.setDpi(dpi);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    io.saveImage(path);
    ASSERT_FALSE(io.aborting) << path;
}

inline void writeSeededPicture(const std::string& path, int w, int h, int seed)
{
    writePicture(path, w, h, seeded(seed));
}

}  // namespace brimvale::test
