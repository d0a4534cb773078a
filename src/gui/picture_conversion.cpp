/*
 * Turns the program's Image into a QImage for display, and loads a picture file into one; every
 * failure yields a null QImage, so callers test isNull().
 */
#include "gui/picture_conversion.h"

#include <cstring>

#include "formats/image_file.h"
#include "image/image.h"
#include "image/image_ops.h"

namespace brimvale::gui {

QImage toQImage(const Image& source)
{
    if (source.empty())
        return {};
    const int w = source.width();
    const int h = source.height();
    const Image* alpha = source.alphaIfAny();
    // With an alpha image, each pixel's alpha byte is taken from that image's row; without one,
    // pixels are fully opaque (255).
    QImage out(w, h, alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    if (out.isNull())
        return {};
    // Only rgb24 rows are read directly, bytes in blue, green, red order; any other format goes
    // through pixelRGB() per pixel.
    const bool bgr = source.pixelFormat() == PixelFormat::rgb24;
    for (int y = 0; y < h; ++y) {
        auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
        const uint8_t* row = bgr ? source.row(y) : nullptr;
        const uint8_t* a = alpha ? alpha->row(y) : nullptr;
        for (int x = 0; x < w; ++x) {
            int r, g, b;
            if (row) {
                b = row[3 * x];
                g = row[3 * x + 1];
                r = row[3 * x + 2];
            } else {
                const Rgb c = source.pixelRGB(x, y);
                r = c.r;
                g = c.g;
                b = c.b;
            }
            line[x] = qRgba(r, g, b, a ? a[x] : 255);
        }
    }
    return out;
}

QImage loadPicture(const std::string& path)
{
    ImageFile file;
    // A thrown load error, an aborted load or a missing bitmap all return a null QImage.
    try {
        file.loadImage(path);
    } catch (const std::exception&) {
        return {};
    }
    if (file.aborting || !file.bitmap())
        return {};
    return toQImage(*file.bitmap());
}

}  // namespace brimvale::gui
