/*
 * Reads and writes WBMP type 0 pictures, which are a header of four multi-byte integers (type,
 * fixed header, width, height) followed by 1-bit rows padded to whole bytes. wbmpHeaderTest parses
 * that header, checks that the remaining bytes match the rows exactly, and rewinds. readWbmpStream
 * fills params and, unless only parameters are wanted, copies the rows into a bw1 image.
 * writeWbmpStream converts to bw1 if needed, shrinks the picture to at most 255 pixels per side,
 * then writes the header and the raw rows.
 */
#include "formats/wbmp.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "formats/writer_support.h"
#include "image/image_ops.h"

namespace brimvale {

namespace {

// A multi-byte integer holds at most four bytes of seven bits here (28 bits):
// more continuation bytes mean a corrupt header, not a larger picture.
constexpr int kMaxIntegerBytes = 4;
// Larger pictures are shrunk to this size on their larger side when written.
constexpr int kMaxWrittenSide = 255;

// ended means the stream ran out inside an integer; tooLong means four bytes all had their
// continuation bit set.
enum class IntResult { ok, ended, tooLong };

// Seven bits per byte, most significant group first, top bit = more follow.
IntResult readMultiByte(InStream& in, uint32_t& value)
{
    value = 0;
    for (int i = 0; i < kMaxIntegerBytes; ++i) {
        uint8_t b;
        if (!in.readExact(&b, 1))
            return IntResult::ended;
        // Each byte shifts the earlier groups up seven bits; for example, bytes 0x81 0x00 give (1
        // << 7) | 0 = 128.
        value = (value << 7) | (b & 0x7F);
        if (!(b & 0x80))
            return IntResult::ok;
    }
    return IntResult::tooLong;
}

// Five groups of seven bits cover any 32-bit value; for example, 300 splits into groups 0x2C and
// 0x02 and is written as 0x82 0x2C.
void putMultiByte(std::vector<uint8_t>& out, uint32_t value)
{
    uint8_t groups[5];
    int n = 0;
    do {
        groups[n++] = uint8_t(value & 0x7F);
        value >>= 7;
    } while (value);
    // The groups are collected least significant first, so they are emitted in reverse, with the
    // continuation bit on every byte but the last.
    while (n > 1)
        out.push_back(uint8_t(groups[--n] | 0x80));
    out.push_back(groups[0]);
}

}  // namespace

// The size must match exactly; for example, width 10 and height 3 give 2 bytes per row, so 6 bytes
// must remain. A stream whose position is unknown is rejected, because it could not be rewound.
bool wbmpHeaderTest(InStream& in)
{
    const int64_t start = in.position();
    if (start < 0)
        return false;
    uint32_t type = 1, fixedHeader = 1, width = 0, height = 0;
    const bool ok = readMultiByte(in, type) == IntResult::ok && readMultiByte(in, fixedHeader) == IntResult::ok &&
                    readMultiByte(in, width) == IntResult::ok && readMultiByte(in, height) == IntResult::ok &&
                    type == 0 && fixedHeader == 0 && width > 0 && height > 0 && in.remaining() >= 0 &&
                    uint64_t(in.remaining()) == (uint64_t(width) + 7) / 8 * height;
    // The position is restored whether or not the test passed, so the caller reads from the start
    // again.
    in.seek(start);
    return ok;
}

void readWbmpStream(InStream& in, Image& bmp, CodecParams& params, bool paramsOnly,
                    ProgressRecord& progress)
{
    uint32_t type = 0, fixedHeader = 0, width = 0, height = 0;
    // Binding each name to its variable lets one loop read the four fields in order and name the
    // one that failed.
    const struct {
        const char* name;
        uint32_t& value;
    } fields[] = {{"type", type}, {"fixed header", fixedHeader}, {"width", width}, {"height", height}};
    for (const auto& f : fields) {
        const IntResult r = readMultiByte(in, f.value);
        if (r == IntResult::ended) {
            progress.failTruncated(in.position());
            return;
        }
        if (r == IntResult::tooLong) {
            progress.failInvalid(std::string(f.name) + " (more than four bytes)");
            return;
        }
    }
    if (type != 0) {
        progress.failUnsupported("type " + std::to_string(type));
        return;
    }
    if (fixedHeader != 0) {
        progress.failUnsupported("fixed header " + std::to_string(fixedHeader));
        return;
    }
    if (width == 0 || height == 0) {
        progress.failInvalid("size " + std::to_string(width) + " x " + std::to_string(height));
        return;
    }
    params.width = int(width);
    params.height = int(height);
    params.bitsPerSample = 1;
    params.samplesPerPixel = 1;
    params.setDpiX(0);   // no resolution in the file
    params.setDpiY(0);

    const size_t rowBytes = (size_t(width) + 7) / 8;
    const int64_t remaining = in.remaining();
    if (Image::overPixelLimit(uint64_t(width), uint64_t(height))) {
        progress.failTooLarge(Image::pixelLimitText(uint64_t(width), uint64_t(height)));
        return;
    }
    // A negative remaining count means the size is unknown, so the check is skipped and a short
    // file fails inside the row loop instead.
    if (remaining >= 0 && uint64_t(remaining) < uint64_t(rowBytes) * height) {
        // The rows cannot all be there: say where the data ends.
        progress.failTruncated(in.position() + remaining);
        return;
    }
    if (paramsOnly)
        return;
    if (!bmp.allocate(int(width), int(height), PixelFormat::bw1)) {
        progress.failTooLarge("no memory for " + std::to_string(width) + " x " + std::to_string(height) + " pixels");
        return;
    }
    const int h = int(height);
    // Each row then counts for 100 / h of the progress.
    progress.scale = 100.0 / h;
    std::vector<uint8_t> line(rowBytes);
    for (int y = 0; y < h; ++y) {
        if (progress.cancelled())
            return;
        if (!in.readExact(line.data(), rowBytes)) {
            progress.failTruncated(in.position());
            return;
        }
        std::memcpy(bmp.row(y), line.data(), rowBytes);
        progress.rowDone(y);
    }
}

void writeWbmpStream(OutStream& out, Image& bmp, CodecParams& params, ProgressRecord& progress)
{
    if (bmp.empty()) {
        progress.failInvalid("picture (empty)");
        return;
    }
    Image copy;
    const Image* src = &bmp;
    if (bmp.pixelFormat() != PixelFormat::bw1) {
        copyAs(bmp, PixelFormat::bw1, copy);
        src = &copy;
    }
    const int w0 = src->width();
    const int h0 = src->height();
    Image small;
    // The aspect ratio is kept; for example, 1000 x 400 becomes 255 x (400 * 255 / 1000) = 102.
    // The 64-bit product cannot overflow, and the max with 1 keeps a 1000 x 2 picture from
    // shrinking to zero rows.
    if (w0 > kMaxWrittenSide || h0 > kMaxWrittenSide) {
        int w = kMaxWrittenSide, h = kMaxWrittenSide;
        if (h0 < w0)
            h = int(int64_t(h0) * kMaxWrittenSide / w0);
        else
            w = int(int64_t(w0) * kMaxWrittenSide / h0);
        resampleInto(*src, small, std::max(w, 1), std::max(h, 1), ResampleFilter::none, 1);
        if (small.empty()) {
            progress.failTooLarge("no memory to shrink " + std::to_string(w0) + " x " + std::to_string(h0) + " to 255 pixels");
            return;
        }
        src = &small;
    }

    const int w = src->width();
    const int h = src->height();
    // The two zero bytes are the type and the fixed header, each a one-byte multi-byte integer.
    std::vector<uint8_t> head{0, 0};
    putMultiByte(head, uint32_t(w));
    putMultiByte(head, uint32_t(h));
    if (!out.write(head.data(), head.size())) {
        progress.fail(IoError::io, "write failed");
        return;
    }
    const size_t rowBytes = (size_t(w) + 7) / 8;
    out.reserveMore(rowBytes * size_t(h));
    for (int y = 0; y < h; ++y) {
        if (progress.cancelled())
            return;
        progress.report(int(int64_t(y) * 100 / h));
        if (!out.write(src->row(y), rowBytes)) {
            progress.fail(IoError::io, "write failed");
            return;
        }
    }
}

}  // namespace brimvale
