/*
 * Decides whether a JPEG bound for JPEG XL can be recompressed from its coded data instead of
 * being decoded, and carries out that recompression. jpegXlRecompressionAsked checks the settings
 * and request for any pixel-changing step. recompressToJpegXlIfAsked reads the source whole,
 * rejects files that auto-orient would turn or that are not JPEG by their own header, encodes them
 * in memory, and writes the result through the staged output. When it does not mark a file
 * attempted, that file goes down the decoding path.
 */
#include "convert/jpeg_xl_recompression.h"

#include <vector>

#include "convert/batch_engine.h"
#include "convert/format_options.h"
#include "convert/staged_output.h"
#include "formats/image_file.h"
#include "platform/byte_stream.h"
#ifdef BRIMVALE_HAVE_JXL
#include "formats/jpeg_xl.h"
#endif

namespace brimvale {

namespace {

// Larger JPEGs take the decoding path, which works in bounded memory.
constexpr uint64_t kMaxRecompressedBytes = uint64_t(256) << 20;

}  // namespace

bool jpegXlRecompressionAsked(const ConvertSettings& s, const LosslessRequest& r)
{
    if (r.sourceType != FileType::jpeg || r.targetType != FileType::jpegXl)
        return false;
    // A rotation or resize counts only when its index is valid, the same test that
    // losslessTurnAsked uses.
    const bool rotation = s.rotate && s.rotation >= 0 && s.rotation < kRotationCount;
    const bool resize = s.resize && s.filter >= 0 && s.filter < kFilterCount;
    const bool tone = (s.brightness != ToneChange::noChange && s.brightnessAmount != 0) ||
                      (s.contrast != ToneChange::noChange && s.contrastAmount != 0);
    // No colour mode at all leaves the pixels as read, like true colour.
    const bool colours = colourMode(s.colourMode) && s.colourMode != kColourTrue;
    // Unlike the lossless JPEG turn, any metadata change or colour-space conversion also rules
    // this path out.
    return !rotation && s.flip == FlipDirection::none && !resize && !tone && !colours && !r.frame && !r.watermark &&
           s.metadataPolicy == MetadataPolicy::keep && s.colourSpace == ColourSpace::keep;
}

LosslessTurnResult recompressToJpegXlIfAsked(const FilePlan& plan, const BatchContext& ctx,
                                             const std::function<std::string()>& nextName)
{
    LosslessTurnResult r;
#ifdef BRIMVALE_HAVE_JXL
    const ConvertSettings& s = *ctx.settings;
    if (!jpegXlRecompressionAsked(s, losslessRequestFor(plan, ctx)))
        return r;
    std::vector<uint8_t> jpeg;
    // Sources over the limit, unreadable sources, or those under 4 bytes fall back to decoding.
    if (!readWholeSource(plan.source, kMaxRecompressedBytes, jpeg) || jpeg.size() < 4)
        return r;
    // A picture the reading path would turn upright must take that path.
    if (s.autoOrient && jpegExifOrientation(jpeg) > 1)
        return r;
    ImageFile header;
    // The header reader must itself see a JPEG; the plan's source type alone is not enough.
    header.readImageParams(plan.source);
    if (header.params().fileType != FileType::jpeg)
        return r;
    MemoryOutStream encoded;
    bool aborting = false;
    IoStatus status;
    ProgressRecord progress;
    // The encoder reports an abort through these locals.
    progress.aborting = &aborting;
    progress.status = &status;
    CodecParams params;
    if (!recompressJpegAsJpegXl(encoded, jpeg.data(), jpeg.size(), params, progress))
        return r;

    // Set only once the encoder has accepted the data. Width and height are the same in and out,
    // because nothing changes the pixels.
    r.attempted = true;
    r.widthIn = r.widthOut = header.params().width;
    r.heightIn = r.heightOut = header.params().height;
    // After an abort, the status is reported and nothing is written.
    if (aborting) {
        r.writeStatus = status;
        return r;
    }
    r.written = writeStagedOutput(plan, encoded.bytes(), nextName, r.committedPath, r.writeStatus);
#else
    (void)plan;
    (void)ctx;
    (void)nextName;
#endif
    // Without JPEG XL support, r stays default, so every file takes the decoding path.
    return r;
}

}  // namespace brimvale
