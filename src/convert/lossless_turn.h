#pragma once
// JPEG to JPEG turns and mirrors in the compressed blocks: the coefficients
// are moved, never decoded, so nothing of the picture's quality is lost and a
// 12 MP photo turns several times faster than decode, turn and encode.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "convert/convert_settings.h"
#include "formats/codec_params.h"

namespace brimvale {

struct FilePlan;
struct BatchContext;

/// The eight ways to lay a picture on its grid; turns are clockwise.
enum class JpegTurn : uint8_t {
    none, flipHorizontal, flipVertical, transpose, transverse, rotate90, rotate180, rotate270,
};

/// `first`, then `then`, as one turn.
JpegTurn combineTurns(JpegTurn first, JpegTurn then);
/// The turn that puts a picture with EXIF orientation 1..8 upright; none for other values.
JpegTurn orientationCorrection(int orientation);
/// The settings' rotation followed by their flip (none when neither is set).
JpegTurn turnOfSettings(const ConvertSettings& settings);

/// What besides the settings decides whether a file may take the lossless path.
struct LosslessRequest {
    int sourceType = 0;
    int targetType = 0;
    bool frame = false;       // a frame is laid over the picture
    bool watermark = false;   // a watermark is laid on it
};

/// The request for a file of a batch: its types, and whether the batch lays a
/// frame or a watermark on its pictures.
LosslessRequest losslessRequestFor(const FilePlan& plan, const BatchContext& ctx);

/// True when the settings ask only for what a turn of the compressed blocks
/// does: JPEG to JPEG, a rotation or a flip, no resize, tone, frame,
/// watermark or icon keying, and true colour (or 256 greys, for grey sources,
/// which turnJpegBytes checks). A resolution is fine: it is written into the header.
bool losslessTurnAsked(const ConvertSettings& settings, const LosslessRequest& request);

/// True when `turn` moves every block of a w x h picture whole with MCUs of
/// mcuWidth x mcuHeight; with `trim` the partial blocks at the edges that
/// would not move whole are dropped instead, which needs at least one whole
/// MCU in each such direction.
bool turnIsExact(JpegTurn turn, int width, int height, int mcuWidth, int mcuHeight, bool trim);

/// EXIF orientation (1..8) of a JPEG's Exif block; 0 when there is none or it
/// cannot be read.
int jpegExifOrientation(std::span<const uint8_t> jpeg);

struct JpegTurnOptions {
    JpegTurn turn = JpegTurn::none;
    bool trim = false;          // drop partial edge blocks rather than refuse
    bool autoOrient = false;    // undo the EXIF orientation first; the output then says 1
    bool greyOnly = false;      // refuse a colour source (256 greys asked)
    int dpi = 0;                // > 0: the header's density becomes this many dots per inch
};

enum class JpegTurnOutcome {
    done,
    notExact,       // partial edge blocks would not move whole (and no trim)
    notSuitable,    // a source the decoding path treats differently (CMYK, colour for grey)
    unreadable,     // not a JPEG the transform reads cleanly; the decoding path says why
};

struct TurnedJpeg {
    std::vector<uint8_t> bytes;
    int widthIn = 0, heightIn = 0;
    int widthOut = 0, heightOut = 0;
};

/// Turns the JPEG `in` as `options` say. Every marker of the source is kept
/// (EXIF, ICC profile, comments).
JpegTurnOutcome turnJpegBytes(std::span<const uint8_t> in, const JpegTurnOptions& options, TurnedJpeg& out);

/// The batch's entry: for a file the lossless path may take, turns it and puts
/// the result in place under the plan's commit rule.
struct LosslessTurnResult {
    bool attempted = false;   // false: the file takes the decoding path
    bool written = false;
    std::string committedPath;
    IoStatus writeStatus;     // why it could not be written
    int widthIn = 0, heightIn = 0, widthOut = 0, heightOut = 0;
};
LosslessTurnResult turnLosslesslyIfAsked(const FilePlan& plan, const BatchContext& ctx,
                                         const std::function<std::string()>& nextName);

}  // namespace brimvale
