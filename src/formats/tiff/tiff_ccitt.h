#pragma once
// CCITT bilevel coders used by TIFF: modified Huffman (T.4 1-D, each row
// byte-aligned), Group 3 one- and two-dimensional (T.4) and Group 4 (T.6).
// Rows are packed 1 bit per pixel, most significant bit first, 1 = black,
// `stride` bytes apart; bits past `width` in the last byte are zero.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace brimvale::ccitt {

enum class Mode {
    modifiedHuffman,  // TIFF compression 2
    group3,           // TIFF compression 3; two-dimensional when T4Options bit 0
    group4,           // TIFF compression 4
};

struct Options {
    Mode mode = Mode::group4;
    uint32_t t4Options = 0;  // bit 0: 2-D coding, bit 2: EOLs byte-aligned (fill bits)
    int fillOrder = 1;       // 1: most significant bit first, 2: least significant first
};

/// Decodes up to `rows` rows of `width` pixels from one strip or tile of
/// coded data into `out`. Never reads outside `data[0..size)` nor writes
/// outside `rows * stride` bytes of `out`. Returns the number of rows fully
/// decoded; a row cut short by bad or missing data is filled to its end with
/// white and not counted. Accepts optional EOL codes and fill bits in Group 3
/// data whatever `t4Options` says about them, and there resumes at the next
/// EOL after a bad row; other modes stop at a bad row. Rows not reached are
/// filled white. Needs `stride` >= (width + 7) / 8 (else returns 0).
int decode(const uint8_t* data, size_t size, const Options& options, int width, int rows, uint8_t* out,
           size_t stride);

/// Codes `rows` rows of `width` pixels as one strip and appends it to `out`:
/// modified Huffman pads every row to a byte; Group 3 1-D precedes every row
/// with EOL (readers need it to find the rows); Group 3 2-D precedes every row
/// with EOL and a tag bit (1-D for the first row of the strip, 2-D after) and
/// ends with one EOL; with `t4Options` bit 2 zero bits before each EOL make it
/// end on a byte boundary;
/// Group 4 codes every row against the previous one (the first against white)
/// and ends with EOFB. The strip ends padded with zero bits to a byte.
void encode(const uint8_t* in, size_t stride, int width, int rows, const Options& options,
            std::vector<uint8_t>& out);

}  // namespace brimvale::ccitt
