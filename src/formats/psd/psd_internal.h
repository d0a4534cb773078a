#pragma once
// Records, colour-mode table and PackBits coding shared by the Photoshop
// document reader and writer. All file integers are big-endian.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "image/pixel_format.h"

namespace brimvale::psd {

constexpr size_t kHeaderSize = 26;
constexpr int kMaxChannels = 24;      // header channel count 1..24
constexpr int kMaxSide = 30000;       // largest width or height a document may have
constexpr int kMaxLayerChannels = 56;

// Colour modes of the header.
enum Mode : uint16_t {
    modeBitmap = 0,
    modeGrey = 1,
    modeIndexed = 2,
    modeRgb = 3,
    modeCmyk = 4,
    modeMultichannel = 7,
    modeDuotone = 8,
    modeLab = 9,
};

// Channel ids of a layer beside the colour channels 0, 1, 2 ...
constexpr int kAlphaId = -1;
constexpr int kUserMaskId = -2;

// Resource ids.
constexpr uint16_t kResResolution = 1005;
constexpr uint16_t kResIptc = 1028;
constexpr uint16_t kResIcc = 1039;
constexpr uint16_t kResTransparencyIndex = 1047;
constexpr uint16_t kResXmp = 1060;

struct Header {
    uint16_t channels = 0;
    uint32_t height = 0;
    uint32_t width = 0;
    uint16_t depth = 0;
    uint16_t mode = 0;

    /// Parses the 26 header bytes; false unless signature, version, channel
    /// count, depth and mode are in range.
    bool parse(const uint8_t* p);
};

/// Where one file channel goes in a picture row.
struct ChannelTarget {
    enum Kind : uint8_t {
        ignore,
        bits,       // 1-bit row, inverted (the file's 1 is black)
        byte,       // one byte per pixel from 8-bit data
        high,       // the high byte of 16-bit data
        word,       // 16-bit data into a little-endian word
        alpha8,     // 8-bit data into the alpha channel
        alphaHigh,  // the high byte of 16-bit data into the alpha channel
    };
    Kind kind = ignore;
    int offset = 0;   // byte offset of the sample inside the pixel
    int stride = 0;   // bytes per pixel of the picture
};

/// Picture format for a depth and colour mode; PixelFormat::none when unsupported.
PixelFormat formatFor(int depth, int mode);
/// What channel `c` (-1 alpha) of a document of `depth` and `mode` becomes.
ChannelTarget targetFor(int depth, int mode, int c);
/// Bytes of one channel row of `width` samples.
inline size_t rowBytesFor(int64_t width, int depth) { return size_t((width * depth + 7) / 8); }
/// Places one decoded channel row into the picture row or alpha row.
void placeRow(const ChannelTarget& t, const uint8_t* src, int width, uint8_t* pixels, uint8_t* alpha);

/// Smallest PackBits byte count that can decode to `rowBytes` bytes (a run
/// packet gives at most 128 bytes from two).
inline size_t minPackedBytes(size_t rowBytes) { return 2 * ((rowBytes + 127) / 128); }
/// Unpacks PackBits `src[0..n)` into `out[0..outLen)`; header -128 is skipped
/// and bytes past the row are discarded. False when the data end before the
/// row is full.
bool unpackBits(const uint8_t* src, size_t n, uint8_t* out, size_t outLen);
/// Appends the PackBits coding of one row: runs of 4 to 128 equal bytes as
/// runs, everything else as literal packets of at most 128 bytes.
void packBits(const uint8_t* src, size_t n, std::vector<uint8_t>& out);

/// Colour mode and depth a picture format is written with; false when none.
struct WriteMode {
    uint16_t mode = 0;
    uint16_t depth = 0;
    uint16_t channels = 0;   // colour channels
};
bool writeModeFor(PixelFormat f, WriteMode& out);

}  // namespace brimvale::psd
