#pragma once
// Helpers of the WebP, AVIF, HEIF and JPEG XL tests: a picture with an alpha
// ramp, the peer tools' decodings read back and held against ours, pixel
// distances, and damaged files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "formats/detect.h"
#include "formats/format_test_support.h"
#include "formats/png.h"

namespace brimvale::formattest {

inline int detectBytes(const std::vector<uint8_t>& bytes)
{
    MemoryInStream in(bytes.data(), bytes.size());
    return detectStreamType(in);
}

/// The pattern with an alpha channel holding fully transparent, partial and
/// opaque pixels.
inline void makeAlphaPattern(Image& bmp, int w, int h)
{
    makePattern(bmp, w, h);
    Image& a = bmp.alphaChannel();
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            a.row(y)[x] = uint8_t(x < 3 ? 0 : x > w - 4 ? 255 : (x * 37 + y * 11) & 0xFF);
}

/// Runs `command` (its output discarded) and reads the PNG it wrote; empty on failure.
inline Rgba peerPng(const std::string& command, const fs::path& png)
{
    if (!run(command + " >/dev/null 2>&1"))
        return Rgba{};
    return readPng(png);
}

/// What a peer decoder makes of `file`: the file written as dir/peer-in.<ext>
/// and given to `decoder`, which writes dir/peer-out.png (after `outFlag` when
/// the tool wants one); empty on failure.
inline Rgba peerDecoded(const ScratchDir& dir, const std::vector<uint8_t>& file, const std::string& ext,
                        const std::string& decoder, const std::string& outFlag = "")
{
    const fs::path in = dir / ("peer-in." + ext), out = dir / "peer-out.png";
    writeBytes(in, file);
    return peerPng(decoder + " " + quoted(in) + " " + (outFlag.empty() ? "" : outFlag + " ") + quoted(out), out);
}

/// Largest channel difference over pixels that are not fully transparent in
/// both (alpha compared too); 256 for different sizes.
inline int worstDifference(const Rgba& a, const Rgba& b)
{
    if (a.width != b.width || a.height != b.height || a.px.size() != b.px.size() || a.px.empty())
        return 256;
    int worst = 0;
    for (size_t i = 0; i < a.px.size(); i += 4) {
        if (a.px[i + 3] == 0 && b.px[i + 3] == 0)
            continue;
        for (size_t c = 0; c < 4; ++c)
            worst = std::max(worst, std::abs(int(a.px[i + c]) - int(b.px[i + c])));
    }
    return worst;
}

/// Mean channel difference over colour channels of opaque pixels of both.
inline double meanColourDifference(const Rgba& a, const Rgba& b)
{
    if (a.width != b.width || a.height != b.height || a.px.size() != b.px.size())
        return 256;
    double sum = 0;
    size_t n = 0;
    for (size_t i = 0; i < a.px.size(); i += 4) {
        if (a.px[i + 3] != 255 || b.px[i + 3] != 255)
            continue;
        for (size_t c = 0; c < 3; ++c)
            sum += std::abs(int(a.px[i + c]) - int(b.px[i + c]));
        n += 3;
    }
    return n ? sum / double(n) : 256;
}

/// A PNG of `bmp` (its alpha too) for the peer encoders.
inline void writePngFile(const fs::path& p, Image& bmp)
{
    CodecParams params;
    writeBytes(p, writeChecked(writePngStream, bmp, params));
}

/// A file we wrote of `picture` against `peer`, a peer's decoding of it: the
/// peer sees the picture (its very pixels when `lossless`, else within a mean
/// colour difference of `mean`), and our reader, reading into `ours`, gives the
/// peer's pixels (the very same when `tolerance` is 0), with alpha exactly when
/// the picture has it.
template <typename Reader>
void expectPeerAndOursAgree(Reader reader, const std::vector<uint8_t>& file, const Rgba& peer, const Image& picture,
                            bool lossless, double mean, int tolerance, Decoded& ours)
{
    ASSERT_FALSE(peer.px.empty());
    const Rgba wanted = toRgba(picture);
    if (lossless)
        EXPECT_TRUE(samePixels(peer, wanted));
    else
        EXPECT_LT(meanColourDifference(peer, wanted), mean);
    decodeInto(ours, reader, file);
    ASSERT_FALSE(ours.aborting) << ours.status.reason;
    if (tolerance == 0)
        EXPECT_TRUE(samePixels(toRgba(ours.bmp), peer));
    else
        EXPECT_LE(worstDifference(toRgba(ours.bmp), peer), tolerance);
    EXPECT_EQ(ours.bmp.hasAlpha(), picture.hasAlpha());
}

/// A damaged file, and the error its reader must stop with (any, when unset).
struct DamagedFile {
    const char* name;
    std::vector<uint8_t> bytes;
    std::optional<IoError> error = std::nullopt;
};

/// Each damaged file stops the reader with a reason, and with its error where one is named.
template <typename Reader>
void expectDamagedFilesFail(Reader reader, const std::vector<DamagedFile>& files)
{
    for (const DamagedFile& f : files) {
        SCOPED_TRACE(f.name);
        Decoded d;
        decodeInto(d, reader, f.bytes);
        EXPECT_TRUE(d.aborting);
        EXPECT_FALSE(d.status.reason.empty());
        if (f.error) {
            EXPECT_EQ(d.status.error, *f.error) << d.status.reason;
        }
    }
}

}  // namespace brimvale::formattest
