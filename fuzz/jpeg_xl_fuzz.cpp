// Feeds arbitrary bytes to the JPEG XL reader: parameters only, then the
// first frame and the second (with nativePixelFormat). They must fail
// cleanly, never crash.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#ifdef BRIMVALE_HAVE_JXL
#include "formats/jpeg_xl.h"
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
#ifdef BRIMVALE_HAVE_JXL
    brimvale::fuzz::readFrames(brimvale::readJpegXlStream, nullptr, data, size);
#else
    (void)data;
    (void)size;
#endif
    return 0;
}
