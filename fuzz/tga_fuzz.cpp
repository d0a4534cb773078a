// Feeds arbitrary bytes to the Targa reader and header test: it must fail cleanly, never crash.
#include "formats/tga.h"
#include "fuzz_support.h"

using namespace brimvale;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    MemoryInStream in(data, size);
    tgaHeaderTest(in);
    fuzz::readBothWays(readTgaStream, data, size);
    return 0;
}
