#include "formats/pic_io_params.h"

namespace brimvale {

void TPicIOParams::ClearMetadata()
{
    JpegMarkers.clear();
    IccChunks.clear();
    InputICC.clear();
    HasExif = false;
    Comments.clear();
    IptcData.clear();
    XmpText.clear();
}

void TPicIOParams::ResetToDefaults(int imageWidth, int imageHeight)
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
        TPicIOParams fresh = [] {
            Flag flag;
            return TPicIOParams();
        }();
        *this = std::move(fresh);
    }
    // Defaults a member initialiser cannot give.
    IcoSizes = {};
    IcoSizes[0] = {64, 64};
    IcoBitCounts = {};
    IcoBitCounts[0] = 8;
    TgaDate = std::time(nullptr);
    Width = imageWidth;
    Height = imageHeight;
}

void TPicIOParams::SetImageIndex(int index)
{
    ImageIndex = index;
    TiffImageIndex = index;
    GifImageIndex = index;
    DcxImageIndex = index;
    IcoImageIndex = index;
    CurImageIndex = index;
}

void TPicIOParams::SetImageCount(int count)
{
    ImageCount = count;
    TiffImageCount = count;
    GifImageCount = count;
}

}  // namespace brimvale
