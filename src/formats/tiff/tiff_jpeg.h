#pragma once
// JPEG-coded strips and tiles of TIFF files: one decompressor per page that
// first takes the page's shared tables (an abbreviated stream), then decodes
// each strip or tile stream into 8-bit samples.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace brimvale::tiff {

class JpegStripDecoder {
public:
    /// `photometric` of the page says how the coded components are to be
    /// taken: 6 YCbCr (converted to RGB), 2 RGB, 0/1 grey, 5 CMYK; other
    /// values let the stream decide. `tables` may be empty.
    JpegStripDecoder(const std::vector<uint8_t>& tables, int photometric);
    ~JpegStripDecoder();
    JpegStripDecoder(const JpegStripDecoder&) = delete;
    JpegStripDecoder& operator=(const JpegStripDecoder&) = delete;

    /// False when the shared tables could not be read.
    bool ready() const;

    /// Decodes one stream into `rows` rows of `width` pixels of `components`
    /// bytes each, `stride` bytes apart; columns and rows the stream lacks
    /// stay untouched. Returns the rows decoded, -1 when the stream is unusable
    /// (wrong component count, frame much larger than the strip, bad data).
    int decode(const uint8_t* data, size_t size, int width, int rows, int components, uint8_t* out,
               size_t stride);

    /// Why the tables or the last stream could not be used: the library's
    /// message, or what did not fit the page; empty when nothing failed.
    std::string error() const;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

}  // namespace brimvale::tiff
