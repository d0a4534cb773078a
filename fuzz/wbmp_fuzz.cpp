// Feeds arbitrary bytes to the WBMP reader: it must fail cleanly, never crash.
#include "formats/wbmp.h"
#include "fuzz_support.h"

using namespace brimvale;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Image bmp;
    CodecParams params;
    fuzz::readOnce(readWbmpStream, data, size, bmp, params);
    return 0;
}
