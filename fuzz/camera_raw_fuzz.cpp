// Feeds arbitrary bytes to the camera raw identification and reader, at full
// and half size: they must fail cleanly, never crash.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#ifdef BRIMVALE_HAVE_LIBRAW
#include "formats/camera_raw.h"
#endif

using namespace brimvale;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
#ifdef BRIMVALE_HAVE_LIBRAW
    fuzz::applyLimits();
    {
        MemoryInStream in(data, size);
        isCameraRawStream(in);
    }
    for (bool half : {false, true}) {
        Image bmp;
        CodecParams params;
        fuzz::readOnce(readCameraRawStream, data, size, bmp, params, [half](CodecParams& p) { p.rawHalfSize = half; });
    }
#else
    (void)data;
    (void)size;
#endif
    return 0;
}
