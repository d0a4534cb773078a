#pragma once
// What a decoder module gives the program: its functions, found by one
// exported name once the module is loaded. The modules carry the decoders
// whose libraries are large (LibRaw, DCMTK, FFmpeg and all they pull in):
// loaded at start, those cost every run of the program 60 ms and 26 MB. The
// WebP, AVIF, HEIF and JPEG XL codecs live here for the same reason.
#include "formats/registry.h"

namespace brimvale {

struct AnimationFrame;

struct DecoderModule {
    CodecReadFn read = nullptr;
    /// A content test, where the decoder has one.
    bool (*recognises)(InStream& in) = nullptr;
    /// Frames or pages, where the format has several.
    int (*frameCount)(InStream& in) = nullptr;
    /// The writer, for the formats a module also writes.
    CodecWriteFn write = nullptr;
    /// Animated WebP: frames written as one animation.
    void (*writeAnimation)(OutStream& out, const AnimationFrame* frames, size_t count, CodecParams& params,
                           ProgressRecord& progress) = nullptr;
    /// JPEG XL: a whole JPEG file recompressed without loss; false when the
    /// library refuses that JPEG (nothing written, nothing reported).
    bool (*recompressJpeg)(OutStream& out, const uint8_t* jpeg, size_t size, CodecParams& params,
                           ProgressRecord& progress) = nullptr;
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
/// The same with the extra entry points of one format.
#define BRIMVALE_DECODER_MODULE_EXTRA(read, recognises, frameCount, write, writeAnimation, recompressJpeg)       \
    extern "C" __attribute__((visibility("default"))) const brimvale::DecoderModule brimvaleDecoderModule{ \
        read, recognises, frameCount, write, writeAnimation, recompressJpeg}
