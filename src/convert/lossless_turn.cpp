#include "convert/lossless_turn.h"

#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>

#include "convert/batch_engine.h"
#include "convert/format_options.h"
#include "convert/staged_output.h"
#include "image/image.h"

namespace brimvale {

namespace {

// A turn as the matrix it applies to centred coordinates, y pointing down:
// (x, y) goes to (a x + b y, c x + d y). Composing turns multiplies matrices,
// so the table below is the whole group and needs no case-by-case rules.
struct Matrix {
    int a, b, c, d;
    friend bool operator==(const Matrix&, const Matrix&) = default;
};

constexpr std::array<Matrix, 8> kMatrices{{
    {1, 0, 0, 1},     // none
    {-1, 0, 0, 1},    // flipHorizontal
    {1, 0, 0, -1},    // flipVertical
    {0, 1, 1, 0},     // transpose: across the top-left to bottom-right diagonal
    {0, -1, -1, 0},   // transverse: across the other diagonal
    {0, -1, 1, 0},    // rotate90: the top edge becomes the right edge
    {-1, 0, 0, -1},   // rotate180
    {0, 1, -1, 0},    // rotate270
}};

constexpr Matrix times(const Matrix& m, const Matrix& n)
{
    return {m.a * n.a + m.b * n.c, m.a * n.b + m.b * n.d, m.c * n.a + m.d * n.c, m.c * n.b + m.d * n.d};
}

constexpr int kColourGrey256 = 2;

// The same order as JpegTurn.
constexpr std::array<int, 8> kTjOps{TJXOP_NONE,       TJXOP_HFLIP, TJXOP_VFLIP,  TJXOP_TRANSPOSE,
                                    TJXOP_TRANSVERSE, TJXOP_ROT90, TJXOP_ROT180, TJXOP_ROT270};

// ---- markers ----

uint16_t be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }

// The payload of each marker segment before the first scan, in file order.
// Bounded by the data: a length running past the end stops the walk.
template <class Fn>
void forEachHeaderSegment(std::span<const uint8_t> jpeg, Fn&& fn)
{
    if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8)
        return;
    size_t pos = 2;
    while (pos + 4 <= jpeg.size()) {
        if (jpeg[pos] != 0xFF)
            return;
        const uint8_t marker = jpeg[pos + 1];
        if (marker == 0xFF) {   // fill byte
            ++pos;
            continue;
        }
        if (marker == 0xDA || marker == 0xD9)
            return;
        const size_t length = be16(&jpeg[pos + 2]);
        if (length < 2 || pos + 2 + length > jpeg.size())
            return;
        if (!fn(marker, pos + 4, length - 2))
            return;
        pos += 2 + length;
    }
}

// Where the EXIF orientation's value sits in `jpeg`, with the block's byte order.
struct OrientationField {
    size_t offset = 0;
    bool bigEndian = false;
    int value = 0;
};

std::optional<OrientationField> findOrientation(std::span<const uint8_t> jpeg)
{
    std::optional<OrientationField> found;
    forEachHeaderSegment(jpeg, [&](uint8_t marker, size_t start, size_t size) {
        static constexpr uint8_t kExifId[6] = {'E', 'x', 'i', 'f', 0, 0};
        if (marker != 0xE1 || size < 6 + 8 || std::memcmp(&jpeg[start], kExifId, 6) != 0)
            return true;
        const uint8_t* tiff = &jpeg[start + 6];
        const size_t n = size - 6;
        const bool big = tiff[0] == 'M' && tiff[1] == 'M';
        if (!big && !(tiff[0] == 'I' && tiff[1] == 'I'))
            return false;
        auto u16 = [&](size_t at) { return big ? uint16_t((tiff[at] << 8) | tiff[at + 1]) : uint16_t(tiff[at] | (tiff[at + 1] << 8)); };
        auto u32 = [&](size_t at) { return big ? uint32_t(u16(at)) << 16 | u16(at + 2) : uint32_t(u16(at + 2)) << 16 | u16(at); };
        if (u16(2) != 42)
            return false;
        const uint32_t ifd = u32(4);
        if (ifd < 8 || ifd > n - 2)
            return false;
        const size_t count = u16(ifd);
        for (size_t i = 0; i < count; ++i) {
            const size_t entry = ifd + 2 + 12 * i;
            if (entry + 12 > n)
                break;
            // SHORT (3), one value, held in the entry itself.
            if (u16(entry) == 0x0112 && u16(entry + 2) == 3 && u32(entry + 4) == 1) {
                found = OrientationField{start + 6 + entry + 8, big, u16(entry + 8)};
                break;
            }
        }
        return false;   // only the first Exif block counts
    });
    return found;
}

// The JFIF header's density, in dots per inch; false when there is no JFIF header.
bool setJfifDensity(std::vector<uint8_t>& jpeg, int dpi)
{
    const uint16_t v = uint16_t(std::clamp(dpi, 1, 65535));
    bool set = false;
    forEachHeaderSegment(jpeg, [&](uint8_t marker, size_t start, size_t size) {
        static constexpr uint8_t kJfifId[5] = {'J', 'F', 'I', 'F', 0};
        if (marker != 0xE0 || size < 14 || std::memcmp(&jpeg[start], kJfifId, 5) != 0)
            return true;
        jpeg[start + 7] = 1;   // units: dots per inch
        jpeg[start + 8] = uint8_t(v >> 8);
        jpeg[start + 9] = uint8_t(v);
        jpeg[start + 10] = uint8_t(v >> 8);
        jpeg[start + 11] = uint8_t(v);
        set = true;
        return false;
    });
    return set;
}

// ---- TurboJPEG ----

struct TjHandle {
    tjhandle h = tjInitTransform();
    ~TjHandle()
    {
        if (h)
            tjDestroy(h);
    }
};

struct TjBuffer {
    unsigned char* p = nullptr;
    unsigned long size = 0;
    ~TjBuffer() { tjFree(p); }
};

// Files past this are not read whole into memory; the decoding path streams them.
constexpr uint64_t kMaxSourceBytes = uint64_t(1) << 30;

}  // namespace

JpegTurn combineTurns(JpegTurn first, JpegTurn then)
{
    const Matrix m = times(kMatrices[size_t(then)], kMatrices[size_t(first)]);
    for (size_t i = 0; i < kMatrices.size(); ++i)
        if (kMatrices[i] == m)
            return JpegTurn(i);
    return JpegTurn::none;   // unreachable: the eight form a group
}

JpegTurn orientationCorrection(int orientation)
{
    static constexpr JpegTurn kCorrection[9] = {
        JpegTurn::none,      JpegTurn::none,       JpegTurn::flipHorizontal, JpegTurn::rotate180, JpegTurn::flipVertical,
        JpegTurn::transpose, JpegTurn::rotate90,   JpegTurn::transverse,     JpegTurn::rotate270,
    };
    return orientation >= 1 && orientation <= 8 ? kCorrection[orientation] : JpegTurn::none;
}

JpegTurn turnOfSettings(const ConvertSettings& s)
{
    // Our "90" turns counter-clockwise, "-90" clockwise.
    static constexpr JpegTurn kRotations[kRotationCount] = {JpegTurn::rotate270, JpegTurn::rotate90, JpegTurn::rotate180};
    JpegTurn t = JpegTurn::none;
    if (s.rotate && s.rotation >= 0 && s.rotation < kRotationCount)
        t = kRotations[s.rotation];
    if (s.flip == FlipDirection::horizontal)
        t = combineTurns(t, JpegTurn::flipHorizontal);
    else if (s.flip == FlipDirection::vertical)
        t = combineTurns(t, JpegTurn::flipVertical);
    return t;
}

bool losslessTurnAsked(const ConvertSettings& s, const LosslessRequest& r)
{
    if (r.sourceType != FileType::jpeg || r.targetType != FileType::jpeg)
        return false;
    const bool rotation = s.rotate && s.rotation >= 0 && s.rotation < kRotationCount;
    if (!rotation && s.flip == FlipDirection::none)
        return false;
    if (s.resize && s.filter >= 0 && s.filter < kFilterCount)
        return false;
    if (s.colourMode != kColourTrue && s.colourMode != kColourGrey256)
        return false;
    const bool tone = (s.brightness != ToneChange::noChange && s.brightnessAmount != 0) ||
                      (s.contrast != ToneChange::noChange && s.contrastAmount != 0);
    return !tone && !r.frame && !r.watermark && !(showsIconTransparency(s.format) && s.iconTransparent);
}

bool turnIsExact(JpegTurn turn, int width, int height, int mcuWidth, int mcuHeight, bool trim)
{
    if (width < 1 || height < 1 || mcuWidth < 1 || mcuHeight < 1)
        return false;
    // Blocks that move to the far side must be whole: the right edge for
    // mirrors across a vertical line, the bottom for those across a horizontal one.
    bool needWidth = false, needHeight = false;
    switch (turn) {
    case JpegTurn::flipHorizontal:
    case JpegTurn::rotate270: needWidth = true; break;
    case JpegTurn::flipVertical:
    case JpegTurn::rotate90: needHeight = true; break;
    case JpegTurn::transverse:
    case JpegTurn::rotate180: needWidth = needHeight = true; break;
    case JpegTurn::none:
    case JpegTurn::transpose: break;
    }
    auto fits = [trim](int size, int mcu) { return trim ? size >= mcu : size % mcu == 0; };
    return (!needWidth || fits(width, mcuWidth)) && (!needHeight || fits(height, mcuHeight));
}

int jpegExifOrientation(std::span<const uint8_t> jpeg)
{
    const std::optional<OrientationField> f = findOrientation(jpeg);
    return f && f->value >= 1 && f->value <= 8 ? f->value : 0;
}

JpegTurnOutcome turnJpegBytes(std::span<const uint8_t> in, const JpegTurnOptions& options, TurnedJpeg& out)
{
    if (in.empty())
        return JpegTurnOutcome::unreadable;
    TjHandle tj;
    if (!tj.h)
        return JpegTurnOutcome::unreadable;
    int width = 0, height = 0, subsamp = -1, colourspace = -1;
    auto* data = const_cast<unsigned char*>(in.data());   // TurboJPEG 2.1 takes no const source
    if (tjDecompressHeader3(tj.h, data, in.size(), &width, &height, &subsamp, &colourspace) != 0 || subsamp < 0 ||
        subsamp >= TJ_NUMSAMP || width < 1 || height < 1)
        return JpegTurnOutcome::unreadable;
    // Past the pixel limit the decoding path refuses it, with its reason.
    if (Image::overPixelLimit(uint64_t(width), uint64_t(height)))
        return JpegTurnOutcome::unreadable;
    // The decoding path writes CMYK as YCbCr and 256 greys as grey: the same file only from these.
    if (colourspace == TJCS_CMYK || colourspace == TJCS_YCCK)
        return JpegTurnOutcome::notSuitable;
    if (options.greyOnly && colourspace != TJCS_GRAY)
        return JpegTurnOutcome::notSuitable;

    JpegTurn turn = options.turn;
    std::optional<OrientationField> orientation;
    if (options.autoOrient) {
        orientation = findOrientation(in);
        if (orientation)
            turn = combineTurns(orientationCorrection(orientation->value), turn);
    }
    if (!turnIsExact(turn, width, height, tjMCUWidth[subsamp], tjMCUHeight[subsamp], options.trim))
        return JpegTurnOutcome::notExact;

    tjtransform t{};
    t.op = kTjOps[size_t(turn)];
    t.options = options.trim ? TJXOPT_TRIM : TJXOPT_PERFECT;
    TjBuffer result;
    // A warning means damaged data: the decoding path reports that rather than
    // this path turning it silently. Scans are limited as the reader limits them.
    if (tjTransform(tj.h, data, in.size(), 1, &result.p, &result.size, &t,
                    TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS) != 0 ||
        !result.p || result.size < 4)
        return JpegTurnOutcome::unreadable;
    out.bytes.assign(result.p, result.p + result.size);

    if (orientation && orientation->value != 1) {
        // The picture is upright now; the tag copied from the source must say so.
        if (const std::optional<OrientationField> copied = findOrientation(out.bytes)) {
            out.bytes[copied->offset] = copied->bigEndian ? 0 : 1;
            out.bytes[copied->offset + 1] = copied->bigEndian ? 1 : 0;
        }
    }
    if (options.dpi > 0)
        setJfifDensity(out.bytes, options.dpi);

    int w = 0, h = 0, outSubsamp = 0, outColourspace = 0;
    if (tjDecompressHeader3(tj.h, out.bytes.data(), out.bytes.size(), &w, &h, &outSubsamp, &outColourspace) != 0)
        return JpegTurnOutcome::unreadable;
    out.widthIn = width;
    out.heightIn = height;
    out.widthOut = w;
    out.heightOut = h;
    return JpegTurnOutcome::done;
}

LosslessRequest losslessRequestFor(const FilePlan& plan, const BatchContext& ctx)
{
    LosslessRequest request;
    request.sourceType = plan.sourceType;
    request.targetType = plan.targetType;
    request.frame = ctx.hooks && ctx.frameReady;
    request.watermark = ctx.hooks && ctx.watermark != WatermarkKind::none;
    return request;
}

LosslessTurnResult turnLosslesslyIfAsked(const FilePlan& plan, const BatchContext& ctx,
                                         const std::function<std::string()>& nextName)
{
    LosslessTurnResult r;
    const ConvertSettings& s = *ctx.settings;
    if (!losslessTurnAsked(s, losslessRequestFor(plan, ctx)))
        return r;
    std::vector<uint8_t> source;
    if (!readWholeSource(plan.source, kMaxSourceBytes, source))
        return r;
    JpegTurnOptions options;
    options.turn = turnOfSettings(s);
    options.trim = s.jpegTrim;
    options.autoOrient = s.autoOrient;
    options.greyOnly = s.colourMode == kColourGrey256;
    options.dpi = s.setDpi ? s.dpi : 0;
    TurnedJpeg turned;
    if (turnJpegBytes(source, options, turned) != JpegTurnOutcome::done)
        return r;

    r.attempted = true;
    r.widthIn = turned.widthIn;
    r.heightIn = turned.heightIn;
    r.widthOut = turned.widthOut;
    r.heightOut = turned.heightOut;
    r.written = writeStagedOutput(plan, turned.bytes, nextName, r.committedPath, r.writeStatus);
    return r;
}

}  // namespace brimvale
