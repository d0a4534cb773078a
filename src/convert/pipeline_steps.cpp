/*
 * Runs the picture steps that the batch and the preview share, each through an ImageOps acting on
 * the picture. Keying takes the bottom-left colour as transparent, colour modes map to ImageOps
 * reductions, and rotation always runs before the flip.
 */
#include "convert/pipeline_steps.h"

#include <algorithm>

#include "convert/format_options.h"
#include "formats/codec_params.h"
#include "image/flip.h"

namespace brimvale {

Rgb keyTransparentColour(ImageOps& proc, const Image& bmp, int tolerance)
{
    // Row height-1 with column 0 is the bottom-left pixel; an empty picture would give row -1.
    const Rgb key = bmp.pixelRGB(0, bmp.height() - 1);
    const int t = std::clamp(tolerance, 0, 255);
    // Each channel's range is clamped to 0..255: key red 250 with tolerance 10 gives 240..255.
    auto low = [t](uint8_t v) { return uint8_t(std::max(int(v) - t, 0)); };
    auto high = [t](uint8_t v) { return uint8_t(std::min(int(v) + t, 255)); };
    proc.setTransparentColors(packRGB(low(key.r), low(key.g), low(key.b)),
                              packRGB(high(key.r), high(key.g), high(key.b)), 0);
    return key;
}

void greyKeyPixels(Image& bmp, Rgb key)
{
    if (bmp.pixelFormat() != PixelFormat::rgb24)
        return;
    const int w = bmp.width();
    for (int y = 0; y < bmp.height(); ++y) {
        uint8_t* p = bmp.row(y);
        for (int x = 0; x < w; ++x, p += 3)
            if (p[0] == key.b && p[1] == key.g && p[2] == key.r)
                p[0] = p[1] = p[2] = 192;
    }
}

void convertColourMode(ImageOps& proc, Image& bmp, int mode, int targetType, bool& flattenAllowed)
{
    const ColourModeItem* item = colourMode(mode);
    if (!item)
        return;
    switch (item->processing) {
    case ColourProcessing::blackWhiteOrdered:
        // A 1-bit picture is its own dither (black stays black, white never
        // gets a dot): widening it to 24 bits and back would give the same bits.
        if (bmp.pixelFormat() != PixelFormat::bw1)
            proc.toBlackWhiteOrdered();
        break;
    case ColourProcessing::grey16:
        proc.toGrey();
        proc.reduceColours(16, false);
        break;
    case ColourProcessing::grey256:
        proc.toGrey();
        proc.reduceColours(256, false);
        break;
    case ColourProcessing::colours16:
        proc.reduceColours(16, false);
        break;
    case ColourProcessing::colours256:
        proc.reduceColours(256, false);
        break;
    case ColourProcessing::trueColour:
        proc.toTrueColour();
        break;
    case ColourProcessing::bits32:
        // Only a non-empty BMP target gets the channel; other targets keep their format and
        // flattenAllowed.
        if (targetType == FileType::bmp && !bmp.empty()) {
            if (bmp.hasAlpha())
                bmp.removeAlpha(true, kWhite);
            // A fresh opaque channel, not marked full, so the writer keeps a fourth byte.
            bmp.alphaChannel().setFull(false);
            flattenAllowed = false;
        }
        break;
    }
}

void rotateAsSet(ImageOps& proc, const ConvertSettings& s)
{
    // Setting index 0, 1 or 2 picks 90, -90 or 180. An index outside them skips the turn, but the
    // flip still runs.
    static constexpr int kAngles[kRotationCount] = {90, -90, 180};
    if (s.rotate && s.rotation >= 0 && s.rotation < kRotationCount)
        proc.rotate(kAngles[s.rotation]);
    flipAsSet(proc, s);
}

void flipAsSet(ImageOps& proc, const ConvertSettings& s)
{
    Image* bmp = proc.bitmap();
    // A null or empty bitmap leaves the flip undone.
    if (!bmp || bmp->empty())
        return;
    switch (s.flip) {
    case FlipDirection::horizontal: flipHorizontal(*bmp); break;
    case FlipDirection::vertical: flipVertical(*bmp); break;
    case FlipDirection::none: break;
    }
}

void adjustToneAsSet(ImageOps& proc, const ConvertSettings& s)
{
    switch (s.brightness) {
    // The same amount goes to all three channels; decrease passes it negated.
    case ToneChange::increase: proc.adjustBrightness(s.brightnessAmount, s.brightnessAmount, s.brightnessAmount); break;
    case ToneChange::decrease: proc.adjustBrightness(-s.brightnessAmount, -s.brightnessAmount, -s.brightnessAmount); break;
    case ToneChange::noChange: break;
    }
    switch (s.contrast) {
    case ToneChange::increase: proc.adjustContrast(s.contrastAmount); break;
    case ToneChange::decrease: proc.adjustContrast(-s.contrastAmount); break;
    case ToneChange::noChange: break;
    }
}

}  // namespace brimvale
