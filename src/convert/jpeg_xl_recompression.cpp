#include "convert/jpeg_xl_recompression.h"

#include <fstream>
#include <iterator>
#include <vector>

#include "convert/batch_engine.h"
#include "convert/format_options.h"
#include "formats/image_file.h"
#include "platform/byte_stream.h"
#include "platform/file_replace.h"
#ifdef BRIMVALE_HAVE_JXL
#include "formats/jpeg_xl.h"
#endif

namespace brimvale {

namespace {

// Larger JPEGs take the decoding path, which works in bounded memory.
constexpr std::streamoff kMaxRecompressedBytes = std::streamoff(256) << 20;

bool readWholeFile(const std::string& path, std::vector<uint8_t>& bytes)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        return false;
    const std::streamoff size = in.tellg();
    if (size < 4 || size > kMaxRecompressedBytes)
        return false;
    bytes.resize(size_t(size));
    in.seekg(0);
    return bool(in.read(reinterpret_cast<char*>(bytes.data()), size));
}

}  // namespace

bool jpegXlRecompressionAsked(const ConvertSettings& s, const LosslessRequest& r)
{
    if (r.sourceType != FileType::jpeg || r.targetType != FileType::jpegXl)
        return false;
    const bool rotation = s.rotate && s.rotation >= 0 && s.rotation < kRotationCount;
    const bool resize = s.resize && s.filter >= 0 && s.filter < kFilterCount;
    const bool tone = (s.brightness != ToneChange::noChange && s.brightnessAmount != 0) ||
                      (s.contrast != ToneChange::noChange && s.contrastAmount != 0);
    // No colour mode at all leaves the pixels as read, like true colour.
    const bool colours = colourMode(s.colourMode) && s.colourMode != kColourTrue;
    return !rotation && s.flip == FlipDirection::none && !resize && !tone && !colours && !r.frame && !r.watermark &&
           s.metadataPolicy == MetadataPolicy::keep && s.colourSpace == ColourSpace::keep;
}

LosslessTurnResult recompressToJpegXlIfAsked(const FilePlan& plan, const BatchContext& ctx,
                                             const std::function<std::string()>& nextName)
{
    LosslessTurnResult r;
#ifdef BRIMVALE_HAVE_JXL
    const ConvertSettings& s = *ctx.settings;
    LosslessRequest request;
    request.sourceType = plan.sourceType;
    request.targetType = plan.targetType;
    request.frame = ctx.hooks && ctx.frameReady;
    request.watermark = ctx.hooks && ctx.watermark != WatermarkKind::none;
    if (!jpegXlRecompressionAsked(s, request))
        return r;
    std::vector<uint8_t> jpeg;
    if (!readWholeFile(plan.source, jpeg))
        return r;
    // A picture the reading path would turn upright must take that path.
    if (s.autoOrient && jpegExifOrientation(jpeg) > 1)
        return r;
    ImageFile header;
    header.readImageParams(plan.source);
    if (header.params().fileType != FileType::jpeg)
        return r;
    MemoryOutStream encoded;
    bool aborting = false;
    IoStatus status;
    ProgressRecord progress;
    progress.aborting = &aborting;
    progress.status = &status;
    CodecParams params;
    if (!recompressJpegAsJpegXl(encoded, jpeg.data(), jpeg.size(), params, progress))
        return r;

    r.attempted = true;
    r.widthIn = r.widthOut = header.params().width;
    r.heightIn = r.heightOut = header.params().height;
    if (aborting) {
        r.writeStatus = status;
        return r;
    }
    platform::StagedFile file(plan.output);
    if (file.isOpen() && file.stream().write(encoded.bytes().data(), encoded.bytes().size()) &&
        file.commit(plan.commit, nextName)) {
        r.written = true;
        r.committedPath = file.committedPath();
    } else {
        r.writeStatus.fail(IoError::io, file.error().empty() ? "write failed" : file.error());
    }
#else
    (void)plan;
    (void)ctx;
    (void)nextName;
#endif
    return r;
}

}  // namespace brimvale
