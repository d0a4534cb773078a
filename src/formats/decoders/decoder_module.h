#pragma once
// What a decoder module gives the program: its functions, found by one
// exported name once the module is loaded. The modules carry the decoders
// whose libraries are large (LibRaw, DCMTK, FFmpeg and all they pull in):
// loaded at start, those cost every run of the program 60 ms and 26 MB.
#include "formats/registry.h"

namespace brimvale {

struct DecoderModule {
    CodecReadFn read = nullptr;
    /// A content test, where the decoder has one.
    bool (*recognises)(InStream& in) = nullptr;
    /// Frames or pages, where the format has several.
    int (*frameCount)(InStream& in) = nullptr;
    /// The writer, for the formats a module also writes.
    CodecWriteFn write = nullptr;
};

}  // namespace brimvale

/// Each module defines this (and nothing else visible) as its table.
#define BRIMVALE_DECODER_MODULE(read, recognises, frameCount)                                         \
    extern "C" __attribute__((visibility("default"))) const brimvale::DecoderModule brimvaleDecoderModule{ \
        read, recognises, frameCount}
/// The same for a module that also writes the format.
#define BRIMVALE_DECODER_MODULE_RW(read, recognises, frameCount, write)                                \
    extern "C" __attribute__((visibility("default"))) const brimvale::DecoderModule brimvaleDecoderModule{ \
        read, recognises, frameCount, write}
