#pragma once
// Pieces the writers share: a scratch copy in the pixel format a writer
// needs, colour and transparency scans, BGRA rows, and the guard around
// library calls that report errors by a long jump.
#include <csetjmp>
#include <cstdint>
#include <vector>

#include "image/image.h"

namespace brimvale {

/// `data` as one zlib stream at `level` (zlib's scale, libdeflate's coder)
/// into `out` of `room` bytes; the size written, 0 when it did not fit.
size_t deflateWhole(const uint8_t* data, size_t size, int level, uint8_t* out, size_t room);
/// The same appended to `out`; false when memory ran out.
bool appendDeflated(const uint8_t* data, size_t size, int level, std::vector<uint8_t>& out);

/// `source` converted to `format` into `copy` (`copy` itself may be the
/// source); false when the conversion failed, for want of memory.
bool copyAs(const Image& source, PixelFormat format, Image& copy);

/// The distinct colours of a PixelFormat::rgb24 picture in the order they
/// are met; false (and a partial list) when there are more than two.
bool atMostTwoColours(const Image& rgb24, std::vector<Rgb>& colours);

/// Black and white, 1 = white, from a PixelFormat::rgb24 picture whose
/// pixels are all black or white; false for want of memory. Built here, as
/// the automatic threshold would turn an all-black picture white.
bool bilevelFromBlackWhite(const Image& rgb24, Image& bw);

/// True when `alpha` (may be null) has a pixel that is not fully opaque.
bool anyTransparent(const Image* alpha);

/// One row of blue, green, red pixels and their alpha (null: opaque) as
/// blue, green, red, alpha bytes.
void packBgra(const uint8_t* bgr, const uint8_t* alpha, uint8_t* bgra, int width);

/// Runs `f`, a sequence of library calls; false when the library raised an
/// error and long-jumped to `jump`. setjmp is called here, in a frame that
/// lives until `f` returns. Nothing with a destructor may live inside `f`.
template <class F>
[[gnu::noinline]] bool guarded(std::jmp_buf& jump, F&& f)
{
    if (setjmp(jump))
        return false;
    f();
    return true;
}

}  // namespace brimvale
