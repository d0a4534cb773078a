// Feeds arbitrary bytes to the WebP reader: the frame counter, parameters only, then the
// first frame and the second (with nativePixelFormat). They must fail
// cleanly, never crash.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#ifdef BRIMVALE_HAVE_WEBP
#include "formats/webp.h"
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
#ifdef BRIMVALE_HAVE_WEBP
    brimvale::fuzz::readFrames(brimvale::readWebpStream, brimvale::webpFrameCount, data, size);
#else
    (void)data;
    (void)size;
#endif
    return 0;
}
