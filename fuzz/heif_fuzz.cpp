// Feeds arbitrary bytes to the HEIF reader: the frame counter, parameters only, then the
// first frame and the second (with nativePixelFormat). They must fail
// cleanly, never crash.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#ifdef BRIMVALE_HAVE_HEIF
#include "formats/heif.h"
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
#ifdef BRIMVALE_HAVE_HEIF
    brimvale::fuzz::readFrames(brimvale::readHeifStream, brimvale::heifImageCount, data, size);
#else
    (void)data;
    (void)size;
#endif
    return 0;
}
