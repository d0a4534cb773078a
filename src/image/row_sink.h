#pragma once
// Rows handed over one at a time, top row first, instead of a whole picture:
// a step that needs only a few rows at once takes them as a decoder makes
// them, and the whole source never has to be in memory.
#include <cstdint>

#include "image/pixel_format.h"

namespace brimvale {

class RowSink {
public:
    virtual ~RowSink() = default;
    /// Before the rows. False declines them: the reader fills its picture as usual.
    virtual bool begin(int width, int height, PixelFormat format) = 0;
    /// Row `y` in the layout of the format given to begin(); the bytes stay
    /// the caller's and are valid during the call only.
    virtual void row(int y, const uint8_t* pixels) = 0;
};

}  // namespace brimvale
