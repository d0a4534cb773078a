// Feeds arbitrary bytes to the metafile reader, parameters only and in full: it
// must fail cleanly, never crash.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#ifdef BRIMVALE_HAVE_LIBWMF
#include "formats/wmf.h"
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
#ifdef BRIMVALE_HAVE_LIBWMF
    brimvale::fuzz::readParamsThenWhole(brimvale::readWmfStream, data, size);
#else
    (void)data;
    (void)size;
#endif
    return 0;
}
