/*
 * Converts a picture's pixels or palette from an embedded ICC profile to sRGB using Little CMS.
 * Profiles and transforms are held in unique_ptrs with deleters that close them, so every early
 * return releases them. convertToSrgb opens the profile, then checks its colour space against the
 * pixel format. It then does one of three things: transforms the palette entries, rebuilds CMYK
 * rows into a new rgb24 image, or transforms RGB rows in place. Each failure sets a reason and
 * leaves the picture untouched.
 */
#include "convert/colour_profile.h"

#include <lcms2.h>

#include <memory>

namespace brimvale {

namespace {

struct ProfileCloser {
    void operator()(void* p) const { cmsCloseProfile(p); }
};
using Profile = std::unique_ptr<void, ProfileCloser>;

struct TransformDeleter {
    void operator()(void* t) const { cmsDeleteTransform(t); }
};
using Transform = std::unique_ptr<void, TransformDeleter>;

Profile openProfile(const std::vector<uint8_t>& icc)
{
    // Empty data, or a size beyond the 32-bit length Little CMS accepts, gives a null Profile.
    // Callers treat a null Profile as a damaged profile.
    if (icc.empty() || icc.size() > UINT32_MAX)
        return Profile();
    return Profile(cmsOpenProfileFromMem(icc.data(), cmsUInt32Number(icc.size())));
}

ProfileSpace spaceOf(void* profile)
{
    switch (cmsGetColorSpace(profile)) {
    case cmsSigRgbData: return ProfileSpace::rgb;
    case cmsSigGrayData: return ProfileSpace::grey;
    case cmsSigCmykData: return ProfileSpace::cmyk;
    default: return ProfileSpace::other;
    }
}

// The target is always a fresh sRGB profile, opened for each call and closed when srgb leaves
// scope once the transform exists.
Transform makeTransform(void* from, cmsUInt32Number fromType, cmsUInt32Number toType)
{
    const Profile srgb(cmsCreate_sRGBProfile());
    if (!srgb)
        return Transform();
    // No cache: one transform per picture, and the pixels rarely repeat in order.
    return Transform(cmsCreateTransform(from, fromType, srgb.get(), toType, INTENT_PERCEPTUAL, cmsFLAGS_NOCACHE));
}

void transformRows(Image& bmp, void* transform)
{
    // Source and destination are the same row buffer, which works only because callers build the
    // transform with the same format on both sides.
    const cmsUInt32Number w = cmsUInt32Number(bmp.width());
    for (int y = 0; y < bmp.height(); ++y) {
        uint8_t* row = bmp.row(y);
        cmsDoTransform(transform, row, row, w);
    }
}

}  // namespace

ProfileSpace profileSpaceOf(const std::vector<uint8_t>& icc)
{
    const Profile p = openProfile(icc);
    return p ? spaceOf(p.get()) : ProfileSpace::invalid;
}

bool convertToSrgb(Image& bmp, const std::vector<uint8_t>& icc, std::string& why)
{
    const Profile profile = openProfile(icc);
    if (!profile) {
        why = "the colour profile is damaged";
        return false;
    }
    const ProfileSpace space = spaceOf(profile.get());
    const PixelFormat f = bmp.pixelFormat();
    // The profile is checked first, so a damaged profile fails even for grey, one-bit or empty
    // pictures. Those pictures otherwise succeed unchanged, whatever space the profile names.
    if (bmp.empty() || f == PixelFormat::bw1 || f == PixelFormat::grey8 || f == PixelFormat::grey16)
        return true;
    const bool cmykPixels = f == PixelFormat::cmyk;
    // Worked examples: an RGB profile on cmyk pixels, a CMYK profile on rgb24 pixels, and a grey
    // profile on rgb24 pixels each fail here.
    if ((space == ProfileSpace::cmyk) != cmykPixels || (space != ProfileSpace::rgb && space != ProfileSpace::cmyk)) {
        why = "the colour profile does not describe the picture's colours";
        return false;
    }

    if (f == PixelFormat::palette8) {
        Rgb* palette = bmp.palette();
        const Transform t = makeTransform(profile.get(), TYPE_BGR_8, TYPE_BGR_8);
        if (!t) {
            why = "the colour profile cannot be used";
            return false;
        }
        // The palette is handed to Little CMS as packed 3-byte entries, so Rgb must have no
        // padding.
        static_assert(sizeof(Rgb) == 3);
        // A palette picture without a palette still counts as converted.
        if (palette)
            cmsDoTransform(t.get(), palette, palette, cmsUInt32Number(bmp.paletteCount()));
        return true;
    }
    if (cmykPixels) {
        // Stored as 255 - ink: Little CMS's reversed flavour.
        const Transform t = makeTransform(profile.get(), TYPE_CMYK_8_REV, TYPE_BGR_8);
        // Four-channel input and three-channel output cannot share rows, so a new rgb24 image is
        // filled and then moved into bmp. If allocation fails, the original stays intact.
        Image rgb;
        if (!t || !rgb.allocate(bmp.width(), bmp.height(), PixelFormat::rgb24)) {
            why = !t ? "the colour profile cannot be used" : "out of memory";
            return false;
        }
        for (int y = 0; y < bmp.height(); ++y) {
            // Each row is held only while it is read and released before the next one is taken.
            const uint8_t* src = bmp.holdRow(y);
            cmsDoTransform(t.get(), src, rgb.row(y), cmsUInt32Number(bmp.width()));
            bmp.releaseRow(y);
        }
        bmp.moveFrom(rgb);
        return true;
    }
    cmsUInt32Number type = 0;
    switch (f) {
    case PixelFormat::rgb24: type = TYPE_BGR_8; break;
    case PixelFormat::rgba32: type = TYPE_BGRA_8; break;
    // The 48-bit format uses RGB order with 16 bits per channel, unlike the BGR order of the 8-bit
    // types.
    case PixelFormat::rgb48: type = TYPE_RGB_16; break;
    // Any other pixel format fails here with the picture unchanged.
    default:
        why = "the picture's colours cannot be converted with a profile";
        return false;
    }
    const Transform t = makeTransform(profile.get(), type, type);
    if (!t) {
        why = "the colour profile cannot be used";
        return false;
    }
    transformRows(bmp, t.get());
    return true;
}

}  // namespace brimvale
