// Brightness and contrast through per-channel lookup tables, and the plain clear.
#include <array>
#include <cmath>
#include <cstdio>
#include <string>

#include "image/colour_reduce.h"
#include "image/extended_real.h"
#include "image/image_ops.h"

namespace brimvale {

namespace {

using Table = std::array<uint8_t, 256>;

// Rewrites every pixel of a PixelFormat::rgb24 picture through one table per channel.
void applyTables(Image& bmp, const Table& red, const Table& green, const Table& blue,
                 const std::function<void(int)>& report)
{
    const int w = bmp.width();
    const int h = bmp.height();
    for (int y = 0; y < h; ++y) {
        uint8_t* p = bmp.row(y);
        if (!p)
            return;
        for (int x = 0; x < w; ++x, p += 3) {
            p[0] = blue[p[0]];
            p[1] = green[p[1]];
            p[2] = red[p[2]];
        }
        report(int(int64_t(y + 1) * 100 / h));
    }
}

Table offsetTable(int offset)
{
    // Offsets beyond +-255 clamp the same way; limiting them keeps the sum in range.
    const int d = offset < -256 ? -256 : (offset > 256 ? 256 : offset);
    Table t{};
    for (int i = 0; i < 256; ++i)
        t[size_t(i)] = clampByte(i + d);
    return t;
}

// clamp(round((i - avg) * k + avg)), halves to even. Only k is a double: the
// product stays extended, so 1.3 held as a double (a hair above 1.3) maps
// 5 above the average to 6.5000000000000002 above it, which rounds up.
Table contrastTable(int avg, double k)
{
    Table t{};
    for (int i = 0; i < 256; ++i) {
        // The average itself never moves, even for an infinite factor.
        const long double v = i == avg ? avg : (i - avg) * static_cast<long double>(k) + avg;
        t[size_t(i)] = v <= 0 ? 0 : (v >= 255 ? 255 : uint8_t(roundEvenX(v)));
    }
    return t;
}

std::string printfCaption(const char* format, double value)
{
    char text[400];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

}  // namespace

void ImageOps::adjustBrightness(int dr, int dg, int db)
{
    Image* bmp = bitmap();
    if (!bmp || bmp->empty())
        return;
    char caption[64];
    std::snprintf(caption, sizeof caption, "IntensityRGBall %d, %d, %d", dr, dg, db);
    if (!startOperation(caption, {PixelFormat::rgb24}))
        return;
    applyTables(*bmp, offsetTable(dr), offsetTable(dg), offsetTable(db), [this](int p) { progress(p); });
}

void ImageOps::adjustContrast(double amount)
{
    Image* bmp = bitmap();
    if (!bmp || bmp->empty() || std::isnan(amount))
        return;
    if (!startOperation(printfCaption("Contrast %f", amount), {PixelFormat::rgb24}))
        return;
    const AverageColour avg = averageColour(*bmp);
    // Worked out extended, then kept as a double.
    const long double a = amount;
    const double k = double(a >= 0 ? a / 10 + 1 : 1 - std::sqrt(-a) / 10);
    applyTables(*bmp, contrastTable(avg.r, k), contrastTable(avg.g, k), contrastTable(avg.b, k),
                [this](int p) { progress(p); });
}

void ImageOps::clear()
{
    Image* bmp = bitmap();
    if (!bmp || bmp->empty())
        return;
    autoUndo("Clear");
    // The background is a colour, so the picture takes a colour format first.
    if (!adapt({PixelFormat::rgb24}))
        return;
    bmp->fill(double(fillColor));
}

}  // namespace brimvale
