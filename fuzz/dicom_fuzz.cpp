// Feeds arbitrary bytes to the DICOM reader, parameters only and in full: it
// must fail cleanly, never crash.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#ifdef BRIMVALE_HAVE_DCMTK
#include "formats/dicom.h"
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
#ifdef BRIMVALE_HAVE_DCMTK
    brimvale::fuzz::readParamsThenWhole(brimvale::readDicomStream, data, size);
#else
    (void)data;
    (void)size;
#endif
    return 0;
}
