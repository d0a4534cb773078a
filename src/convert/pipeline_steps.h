#pragma once
// The picture steps of the conversion pipeline that the batch and the live
// preview share, so the preview shows what the batch will do: transparency
// keying for icons, the colour mode's processing, the rotation and the tone.
// Each works through `proc`, which acts on `bmp` (and records undo states when
// the caller's processing does).
#include "convert/convert_settings.h"
#include "image/image.h"
#include "image/image_ops.h"

namespace brimvale {

/// Makes every pixel whose red, green and blue each lie within `tolerance`
/// (clamped to 0..255) of the bottom-left pixel's colour fully transparent.
/// Returns that key colour. `bmp` must not be empty.
Rgb keyTransparentColour(ImageOps& proc, const Image& bmp, int tolerance);

/// Pixels of exactly `key` become (192, 192, 192), keeping their alpha; only a
/// PixelFormat::rgb24 picture is touched.
void greyKeyPixels(Image& bmp, Rgb key);

/// The processing of colour mode `mode` (the colour list's index): ordered
/// dither, grey levels, reduced colours, true colour; 32-bit gives a BMP target
/// (`targetType`) a fresh opaque alpha channel, which must then survive the
/// alpha flattening (`flattenAllowed` is cleared). A mode outside the list
/// does nothing.
void convertColourMode(ImageOps& proc, Image& bmp, int mode, int targetType, bool& flattenAllowed);

/// The rotation of the settings (90, -90 or 180 degrees), when it is on,
/// then the flip (flipAsSet): the mirror applies to the turned picture.
void rotateAsSet(ImageOps& proc, const ConvertSettings& settings);

/// The flip of the settings alone, for a picture already turned while read.
void flipAsSet(ImageOps& proc, const ConvertSettings& settings);

/// Brightness, then contrast, as the settings ask.
void adjustToneAsSet(ImageOps& proc, const ConvertSettings& settings);

}  // namespace brimvale
