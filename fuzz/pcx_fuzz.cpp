// Feeds arbitrary bytes to the PCX and multi-page PCX readers: it must fail cleanly, never crash.
#include "formats/pcx.h"
#include "fuzz_support.h"

using namespace brimvale;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::readBothWays(readPcxStream, data, size);
    fuzz::readBothWays(readDcxStream, data, size);
    return 0;
}
