// Feeds arbitrary bytes to the HD Photo reader, parameters only and in full: it
// must fail cleanly, never crash.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#ifdef BRIMVALE_HAVE_JXR
#include "formats/hd_photo.h"
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
#ifdef BRIMVALE_HAVE_JXR
    brimvale::fuzz::readParamsThenWhole(brimvale::readHdPhotoStream, data, size);
#else
    (void)data;
    (void)size;
#endif
    return 0;
}
