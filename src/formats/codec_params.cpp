#include "formats/codec_params.h"

namespace brimvale {

void CodecParams::clearMetadata()
{
    jpegMarkers.clear();
    iccChunks.clear();
    inputIcc.clear();
    hasExif = false;
    comments.clear();
    iptcData.clear();
    xmpText.clear();
}

void CodecParams::resetToDefaults(int imageWidth, int imageHeight)
{
    // The member initialisers are the defaults, so a reset copies a freshly
    // built record. Building it runs this function again (from the
    // constructor); the flag stops the recursion there.
    static thread_local bool s_buildingFresh = false;
    if (!s_buildingFresh) {
        struct Flag {
            Flag() { s_buildingFresh = true; }
            ~Flag() { s_buildingFresh = false; }
        };
        CodecParams fresh = [] {
            Flag flag;
            return CodecParams();
        }();
        *this = std::move(fresh);
    }
    // Defaults a member initialiser cannot give.
    icoSizes = {};
    icoSizes[0] = {64, 64};
    icoBitCounts = {};
    icoBitCounts[0] = 8;
    tgaDate = std::time(nullptr);
    width = imageWidth;
    height = imageHeight;
}

void CodecParams::setImageIndex(int index)
{
    imageIndex = index;
    tiffImageIndex = index;
    gifImageIndex = index;
    dcxImageIndex = index;
    icoImageIndex = index;
    curImageIndex = index;
}

void CodecParams::setImageCount(int count)
{
    imageCount = count;
    tiffImageCount = count;
    gifImageCount = count;
}

}  // namespace brimvale
