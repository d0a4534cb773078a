#pragma once
// The T.4 code words: run lengths of white and black runs (terminating codes
// 0..63, make-up codes 64..2560 in steps of 64, the last thirteen shared by
// both colours) and the two-dimensional mode codes. Each code is its bits,
// right-aligned, and its length.
#include <cstdint>

namespace brimvale::ccitt {

struct Code {
    uint16_t bits;
    uint8_t length;
};

constexpr int kMakeUpCount = 40;   // 64, 128 ... 2560
constexpr int kMaxMakeUp = 2560;

extern const Code kWhiteTerminating[64];
extern const Code kBlackTerminating[64];
extern const Code kWhiteMakeUp[kMakeUpCount];   // entry i codes (i + 1) * 64
extern const Code kBlackMakeUp[kMakeUpCount];

constexpr Code kEol{0b000000000001, 12};
constexpr Code kPass{0b0001, 4};
constexpr Code kHorizontal{0b001, 3};
extern const Code kVertical[7];   // a1 - b1 = -3 .. 3

}  // namespace brimvale::ccitt
