// Feeds arbitrary bytes to the PBM/PGM/PPM reader and header test: it must fail cleanly, never crash.
#include "formats/pnm.h"
#include "fuzz_support.h"

using namespace brimvale;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    MemoryInStream in(data, size);
    pnmHeaderTest(in);
    fuzz::readBothWays(readPnmStream, data, size);
    return 0;
}
