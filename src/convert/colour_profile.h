#pragma once
// Converting a picture from the colours its ICC profile describes to sRGB with
// Little CMS, for outputs that cannot carry the profile (or when sRGB is asked
// for), so the colours look the same without it.
#include <string>
#include <vector>

#include "image/image.h"

namespace brimvale {

/// The colour space an ICC profile's header names.
enum class ProfileSpace { invalid, rgb, grey, cmyk, other };

/// Parses the profile; invalid when Little CMS refuses it.
ProfileSpace profileSpaceOf(const std::vector<uint8_t>& icc);

/// Converts `picture` from `icc`'s colours to sRGB with the perceptual intent
/// (Little CMS's tools' default), without black point compensation:
/// rgb24, rgba32 and rgb48 pixels and palette8 palettes with an RGB profile;
/// cmyk pixels (255 - ink) with a CMYK profile become rgb24. Grey and one-bit
/// pictures are left alone (true). False, with the picture unchanged and
/// `why` set, when the profile is unreadable or does not fit the pixels.
bool convertToSrgb(Image& picture, const std::vector<uint8_t>& icc, std::string& why);

}  // namespace brimvale
