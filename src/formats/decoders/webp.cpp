// WebP through libwebp. The library decodes from memory, so the file is
// taken whole; the demuxer finds the frames and the metadata chunks, the
// animation decoder composes animation frames on the canvas, and the muxer
// adds metadata chunks to what the encoder wrote.
#include "formats/webp.h"
#include "formats/decoders/decoder_module.h"
#include "formats/decoders/packed_pixels.h"
#include "formats/stream_bytes.h"

#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace brimvale {

namespace {

// Reads WebP files whole into memory and writes still or animated ones. readWebpStream asks the
// demuxer for the canvas size, format flags, frame count and the ICCP, EXIF and XMP chunks. It
// then decodes either frame 1 with WebPDecode or, for animations, replays the animation decoder up
// to the wanted frame; both paths end in packed::store. The writers pack the Image into 3 or 4
// samples, import them into a WebPPicture and encode into memory or assemble an animation. They
// then pass the bytes through the muxer for metadata before one final write. A file may be at most
// 1 GiB.
constexpr uint64_t kMaxWebpFileBytes = uint64_t(1) << 30;
// "RIFF", the size, "WEBP" and one chunk header: nothing shorter decodes.
constexpr size_t kLeastWebpBytes = 20;
// The format stores each side in 14 bits.
constexpr int kMaxWebpSide = WEBP_MAX_DIMENSION;

// These let unique_ptr hand each libwebp object back to its own delete function on every return
// path.
struct DemuxDeleter {
    void operator()(WebPDemuxer* d) const { WebPDemuxDelete(d); }
};
struct AnimDecoderDeleter {
    void operator()(WebPAnimDecoder* d) const { WebPAnimDecoderDelete(d); }
};
struct AnimEncoderDeleter {
    void operator()(WebPAnimEncoder* e) const { WebPAnimEncoderDelete(e); }
};
struct MuxDeleter {
    void operator()(WebPMux* m) const { WebPMuxDelete(m); }
};
using Demuxer = std::unique_ptr<WebPDemuxer, DemuxDeleter>;

/// Owns a picture the encoder fills or an output buffer the library allocated.
struct Picture {
    // pic is zeroed before WebPPictureInit runs, since members are initialised in declaration
    // order. ok records whether the header and library versions matched, which importPixels checks
    // first.
    WebPPicture pic{};
    bool ok = WebPPictureInit(&pic) != 0;
    // Frees the pixel planes the import allocated.
    ~Picture() { WebPPictureFree(&pic); }
};
struct Memory {
    WebPMemoryWriter writer{};
    // Collects the bytes WebPMemoryWrite appends during WebPEncode; they must be copied out before
    // the destructor clears them.
    Memory() { WebPMemoryWriterInit(&writer); }
    ~Memory() { WebPMemoryWriterClear(&writer); }
};
struct Assembled {
    WebPData data{};
    // Holds a buffer the muxer or animation encoder allocated; WebPDataClear releases it, so
    // callers copy into a vector first.
    Assembled() { WebPDataInit(&data); }
    ~Assembled() { WebPDataClear(&data); }
};

// RIFF sizes are little-endian: bytes 10 00 00 00 give 16.
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

/// Why bytes that the demuxer refuses are no WebP: cut short when the RIFF
/// header promises more than there is.
void failUnreadable(const std::vector<uint8_t>& bytes, ProgressRecord& progress)
{
    // Fewer than 12 bytes, or no "RIFF" and "WEBP" tags, means the data is not WebP at all.
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WEBP", 4) != 0)
        progress.failInvalid("WebP signature");
    else if (uint64_t(le32(bytes.data() + 4)) + 8 > bytes.size())
        progress.failTruncated(int64_t(bytes.size()));
    else
        progress.failInvalid("WebP data");
}

std::vector<uint8_t> chunk(WebPDemuxer* demux, const char* fourcc)
{
    std::vector<uint8_t> out;
    WebPChunkIterator it;
    // Index 1 asks for the first chunk of that type; later duplicates are ignored and a missing
    // chunk gives an empty vector.
    if (WebPDemuxGetChunk(demux, fourcc, 1, &it)) {
        // Copied before the iterator is released, so the result does not point into the demuxer's
        // data.
        out.assign(it.chunk.bytes, it.chunk.bytes + it.chunk.size);
        WebPDemuxReleaseChunkIterator(&it);
    }
    return out;
}

/// A still picture's one frame, decoded as red, green, blue (and alpha).
bool decodeStill(const WebPIterator& frame, bool alpha, bool keepGrey, Image& bmp, ProgressRecord& progress)
{
    WebPDecoderConfig config;
    // Fails when the compiled header and the library disagree on the ABI version.
    if (!WebPInitDecoderConfig(&config)) {
        progress.fail(IoError::unsupported, "the WebP decoder does not match its header");
        return false;
    }
    // Alpha is decoded only when the file has it, giving 4 samples a pixel instead of 3.
    config.output.colorspace = alpha ? MODE_RGBA : MODE_RGB;
    const VP8StatusCode status = WebPDecode(frame.fragment.bytes, frame.fragment.size, &config);
    // Release frees the library-allocated output on every return after the decode, including the
    // error cases.
    struct Release {
        WebPDecBuffer* buffer;
        ~Release() { WebPFreeDecBuffer(buffer); }
    } release{&config.output};
    switch (status) {
    case VP8_STATUS_OK: break;
    case VP8_STATUS_NOT_ENOUGH_DATA: progress.failTruncated(-1); return false;
    case VP8_STATUS_OUT_OF_MEMORY: progress.failTooLarge("no memory for the WebP decoder"); return false;
    case VP8_STATUS_UNSUPPORTED_FEATURE: progress.failUnsupported("WebP feature"); return false;
    default: progress.failInvalid("WebP data"); return false;
    }
    const WebPRGBABuffer& rgba = config.output.u.RGBA;
    progress.report(80);
    // Rows are rgba.stride bytes apart, as the library laid them out; with 3 or 4 channels store
    // always builds rgb24, so keepGrey changes nothing here.
    return packed::store(rgba.rgba, size_t(rgba.stride), config.output.width, config.output.height, alpha ? 4 : 3,
                         keepGrey, bmp, progress);
}

/// Frame `index` of an animation as shown: composed over the earlier ones.
bool decodeAnimationFrame(const std::vector<uint8_t>& bytes, int index, Image& bmp, int& delayMs,
                          ProgressRecord& progress)
{
    WebPAnimDecoderOptions options;
    if (!WebPAnimDecoderOptionsInit(&options)) {
        progress.fail(IoError::unsupported, "the WebP decoder does not match its header");
        return false;
    }
    // The canvas always comes as RGBA, which is why store below is told 4 samples.
    options.color_mode = MODE_RGBA;
    options.use_threads = 0;
    const WebPData data{bytes.data(), bytes.size()};
    // data points into bytes, which must outlive the decoder; the decoder is destroyed only at
    // return, after store has copied the canvas.
    std::unique_ptr<WebPAnimDecoder, AnimDecoderDeleter> decoder(WebPAnimDecoderNew(&data, &options));
    WebPAnimInfo info;
    if (!decoder || !WebPAnimDecoderGetInfo(decoder.get(), &info)) {
        progress.failInvalid("WebP animation");
        return false;
    }
    uint8_t* canvas = nullptr;
    int timestamp = 0, previous = 0;
    // The animation decoder cannot seek, so every frame up to index is decoded in turn, each
    // composed over the canvas the earlier ones left.
    for (int i = 0; i <= index; ++i) {
        previous = timestamp;
        if (progress.cancelled()) {
            progress.fail(IoError::cancelled, "cancelled");
            return false;
        }
        if (!WebPAnimDecoderGetNext(decoder.get(), &canvas, &timestamp)) {
            progress.failInvalid("WebP animation frame " + std::to_string(i + 1));
            return false;
        }
        // Progress runs from 10 to 80 over the frames: for index 3 it reports 27, 45, 62 and 80.
        progress.report(int(10 + 70 * int64_t(i + 1) / (index + 1)));
    }
    // The delay is the step between the last two timestamps: 100 then 150 gives 50, and frame 0
    // gets its own timestamp, since previous starts at 0.
    delayMs = timestamp - previous;
    // The canvas rows are canvas_width × 4 bytes with no padding; alpha becomes the picture's
    // alpha channel only if some pixel is not opaque.
    return packed::store(canvas, size_t(info.canvas_width) * 4, int(info.canvas_width), int(info.canvas_height), 4,
                         false, bmp, progress);
}

WebPConfig encoderConfig(const CodecParams& params)
{
    WebPConfig config;
    // Starts from the library's defaults, which the settings below override.
    WebPConfigInit(&config);
    if (params.webpLossless) {
        config.lossless = 1;
        config.quality = 75;   // effort, not fidelity: the library's default
        config.exact = 1;      // lossless down to the colour under transparent pixels
    } else {
        // Lossy quality is clamped to 1..100: 0 becomes 1, 150 becomes 100.
        config.quality = float(std::clamp(params.webpQuality, 1, 100));
    }
    // Method 4, on the library's 0..6 scale, trades speed against size in both modes.
    config.method = 4;
    return config;
}

int cancelHook(int /*percent*/, const WebPPicture* picture)
{
    // user_data holds the writer's ProgressRecord; returning 0 makes WebPEncode stop with
    // VP8_ENC_ERROR_USER_ABORT, which the writer reports as cancelled.
    const auto* progress = static_cast<const ProgressRecord*>(picture->user_data);
    return progress->cancelled() ? 0 : 1;
}

/// Brings the packed pixels into the encoder's picture.
bool importPixels(const packed::Pixels& px, Picture& picture, bool lossless, ProgressRecord& progress)
{
    if (!picture.ok) {
        progress.fail(IoError::unsupported, "the WebP encoder does not match its header");
        return false;
    }
    picture.pic.width = px.width;
    picture.pic.height = px.height;
    // Lossless encoding works on ARGB and lossy on YUV, so this picks the form the import converts
    // into.
    picture.pic.use_argb = lossless ? 1 : 0;
    // Grey pictures come packed as colour: WebP has no grey layout.
    const bool ok = px.channels == 4 ? WebPPictureImportRGBA(&picture.pic, px.bytes.data(), int(px.stride()))
                                     : WebPPictureImportRGB(&picture.pic, px.bytes.data(), int(px.stride()));
    // Any import failure is reported as out of memory.
    if (!ok) {
        progress.failTooLarge("no memory for the WebP encoder");
        return false;
    }
    return true;
}

bool sizeWritable(const Image& bmp, ProgressRecord& progress)
{
    // WEBP_MAX_DIMENSION is the largest side the format holds; a 20000 × 100 picture is refused
    // with its size and the limit in the message.
    if (bmp.width() > kMaxWebpSide || bmp.height() > kMaxWebpSide) {
        progress.failUnsupported("size for WebP: " + packed::sizeText(bmp.width(), bmp.height()) +
                                 " pixels, at most " + std::to_string(kMaxWebpSide) + " a side");
        return false;
    }
    return true;
}

std::string encoderError(WebPEncodingError e)
{
    // USER_ABORT can come from cancelHook; codes without a message of their own show their number.
    switch (e) {
    case VP8_ENC_ERROR_OUT_OF_MEMORY:
    case VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY: return "no memory for the WebP encoder";
    case VP8_ENC_ERROR_BAD_DIMENSION: return "the WebP encoder refused the picture's size";
    case VP8_ENC_ERROR_PARTITION0_OVERFLOW:
    case VP8_ENC_ERROR_PARTITION_OVERFLOW: return "the picture does not fit a lossy WebP at this quality";
    case VP8_ENC_ERROR_USER_ABORT: return "cancelled";
    default: return "the WebP encoder failed (error " + std::to_string(int(e)) + ")";
    }
}

/// Adds the metadata blocks to an encoded file; `file` is replaced on success.
bool addMetadata(const PictureMetadata& meta, std::vector<uint8_t>& file, ProgressRecord& progress)
{
    // With no block to add, the file is returned unchanged.
    if (meta.icc.empty() && meta.exif.empty() && meta.xmp.empty())
        return true;
    const WebPData image{file.data(), file.size()};
    // copy_data 0 makes the mux refer to file's bytes, so file must stay intact until
    // WebPMuxAssemble has built its own buffer; it is replaced only then.
    std::unique_ptr<WebPMux, MuxDeleter> mux(WebPMuxCreate(&image, 0));
    bool ok = mux != nullptr;
    // After the first failure ok stays false and the later chunks are skipped; empty blocks are
    // never added, and each chunk's bytes are copied into the mux.
    const auto set = [&](const char* fourcc, const std::vector<uint8_t>& bytes) {
        if (ok && !bytes.empty()) {
            const WebPData d{bytes.data(), bytes.size()};
            ok = WebPMuxSetChunk(mux.get(), fourcc, &d, 1) == WEBP_MUX_OK;
        }
    };
    set("ICCP", meta.icc);
    set("EXIF", meta.exif);
    set("XMP ", meta.xmp);
    Assembled out;
    if (!ok || WebPMuxAssemble(mux.get(), &out.data) != WEBP_MUX_OK) {
        progress.fail(IoError::unsupported, "the WebP metadata could not be added");
        return false;
    }
    // The assembled file, with the added chunks, replaces the encoder's output.
    file.assign(out.data.bytes, out.data.bytes + out.data.size);
    return true;
}

}  // namespace

int webpFrameCount(InStream& in)
{
    std::vector<uint8_t> bytes;
    // A private ProgressRecord keeps read failures out of any caller's progress; any failure,
    // including unreadable data, gives 0 frames.
    ProgressRecord quiet;
    if (!readStreamRest(in, kMaxWebpFileBytes, kLeastWebpBytes, "a WebP file", bytes, quiet))
        return 0;
    const WebPData data{bytes.data(), bytes.size()};
    Demuxer demux(WebPDemux(&data));
    return demux ? int(WebPDemuxGetI(demux.get(), WEBP_FF_FRAME_COUNT)) : 0;
}

void readWebpStream(InStream& in, Image& bmp, CodecParams& params, bool paramsOnly, ProgressRecord& progress)
{
    std::vector<uint8_t> bytes;
    if (!readStreamRest(in, kMaxWebpFileBytes, kLeastWebpBytes, "a WebP file", bytes, progress))
        return;
    const WebPData data{bytes.data(), bytes.size()};
    // The demuxer keeps pointers into bytes, so bytes must outlive it and every iterator taken
    // from it.
    Demuxer demux(WebPDemux(&data));
    if (!demux) {
        failUnreadable(bytes, progress);
        return;
    }
    const int width = int(WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_WIDTH));
    const int height = int(WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_HEIGHT));
    const uint32_t flags = WebPDemuxGetI(demux.get(), WEBP_FF_FORMAT_FLAGS);
    const int frames = int(WebPDemuxGetI(demux.get(), WEBP_FF_FRAME_COUNT));
    // The canvas size is the picture's size for stills and animations alike, and it is checked
    // before any frame is decoded.
    if (!packed::sizeAllowed(width, height, kMaxWebpSide, "WebP", progress))
        return;
    if (frames < 1) {
        progress.failInvalid("WebP file without a picture");
        return;
    }
    WebPIterator frame;
    if (!WebPDemuxGetFrame(demux.get(), 1, &frame)) {
        progress.failInvalid("WebP frame");
        return;
    }
    // Alpha is assumed when either the file's flags or the first frame say so.
    const bool alpha = (flags & ALPHA_FLAG) || frame.has_alpha;
    const int firstDelay = frame.duration;
    // Released now; a still fetches frame 1 again below, after the metadata is read.
    WebPDemuxReleaseIterator(&frame);

    params.width = width;
    params.height = height;
    params.bitsPerSample = 8;
    params.samplesPerPixel = alpha ? 4 : 3;
    params.setImageCount(frames);
    // The first frame's duration is reported even with paramsOnly; a decoded animation frame
    // replaces it with its own delay.
    params.webpDelay = firstDelay;
    // Metadata of an earlier file is cleared first, so blocks this file lacks end up empty.
    params.metadata = PictureMetadata{};
    params.metadata.icc = chunk(demux.get(), "ICCP");
    // Some writers put the JPEG APP1 prefix before the TIFF header.
    const std::vector<uint8_t> exif = chunk(demux.get(), "EXIF");
    params.metadata.exif = packed::exifFromTiffHeader(exif.data(), exif.size());
    params.metadata.xmp = chunk(demux.get(), "XMP ");
    if (paramsOnly)
        return;

    // A negative imageIndex means the first frame; index 5 of a 5-frame file fails as "frame 6:
    // the file has 5".
    const int index = std::max(params.imageIndex, 0);
    if (index >= frames) {
        progress.failInvalid("frame " + std::to_string(index + 1) + ": the file has " + std::to_string(frames));
        return;
    }
    progress.report(10);
    // Animations go through the composing decoder even for frame 1, so the result is always the
    // full canvas.
    if (flags & ANIMATION_FLAG) {
        int delay = 0;
        if (decodeAnimationFrame(bytes, index, bmp, delay, progress))
            params.webpDelay = delay;
        return;
    }
    if (!WebPDemuxGetFrame(demux.get(), 1, &frame)) {
        progress.failInvalid("WebP frame");
        return;
    }
    decodeStill(frame, alpha, false, bmp, progress);
    // The iterator stays held through the decode because its fragment points into the demuxed
    // bytes.
    WebPDemuxReleaseIterator(&frame);
}

void writeWebpStream(OutStream& out, Image& bmp, CodecParams& params, ProgressRecord& progress)
{
    packed::Pixels px;
    // allowGrey false makes grey pictures arrive as 3-sample colour.
    if (!packed::pack(bmp, false, px, progress) || !sizeWritable(bmp, progress))
        return;
    const WebPConfig config = encoderConfig(params);
    Picture picture;
    if (!importPixels(px, picture, config.lossless, progress))
        return;
    // The picture now holds converted copies of the samples, so the packed bytes are freed before
    // encoding.
    px.bytes = {};
    progress.report(20);
    Memory memory;
    // Encoded bytes are appended to memory.writer as they are produced, and the hook is polled
    // during encoding so a cancellation stops it.
    picture.pic.writer = WebPMemoryWrite;
    picture.pic.custom_ptr = &memory.writer;
    picture.pic.user_data = &progress;
    picture.pic.progress_hook = cancelHook;
    if (!WebPEncode(&config, &picture.pic)) {
        const WebPEncodingError e = picture.pic.error_code;
        // A user abort counts as a cancellation, any other code as unsupported, each with
        // encoderError's message.
        progress.fail(e == VP8_ENC_ERROR_USER_ABORT ? IoError::cancelled : IoError::unsupported, encoderError(e));
        return;
    }
    // Copied out before memory's destructor clears the writer's buffer.
    std::vector<uint8_t> file(memory.writer.mem, memory.writer.mem + memory.writer.size);
    progress.report(90);
    if (addMetadata(params.metadata, file, progress))
        packed::writeEncoded(out, file, progress);
}

void writeAnimatedWebp(OutStream& out, std::span<const AnimationFrame> frames, CodecParams& params,
                       ProgressRecord& progress)
{
    // The first frame sets the canvas size; a missing or empty first picture is refused.
    if (frames.empty() || !frames[0].picture || frames[0].picture->empty()) {
        progress.failInvalid("animation (no frames)");
        return;
    }
    const int width = frames[0].picture->width(), height = frames[0].picture->height();
    if (!sizeWritable(*frames[0].picture, progress))
        return;
    WebPAnimEncoderOptions options;
    if (!WebPAnimEncoderOptionsInit(&options)) {
        progress.fail(IoError::unsupported, "the WebP encoder does not match its header");
        return;
    }
    options.anim_params.loop_count = 0;   // for ever
    std::unique_ptr<WebPAnimEncoder, AnimEncoderDeleter> encoder(WebPAnimEncoderNew(width, height, &options));
    if (!encoder) {
        progress.failTooLarge("no memory for the WebP encoder");
        return;
    }
    // Every frame is encoded with the same settings as a still.
    const WebPConfig config = encoderConfig(params);
    int timestamp = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        const Image* picture = frames[i].picture;
        // Every frame must have the first frame's size; no scaling or placement is done.
        if (!picture || picture->width() != width || picture->height() != height) {
            progress.failInvalid("animation frame " + std::to_string(i + 1) + " (not the size of the first)");
            return;
        }
        packed::Pixels px;
        Picture frame;
        if (!packed::pack(*picture, false, px, progress) || !importPixels(px, frame, config.lossless, progress))
            return;
        // Each frame is given its start time in milliseconds: with delays 100, -5 and 40 the
        // frames start at 0, 100 and 100, a negative delay counting as 0.
        if (!WebPAnimEncoderAdd(encoder.get(), &frame.pic, timestamp, &config)) {
            progress.fail(IoError::unsupported, std::string("WebP animation frame ") + std::to_string(i + 1) + ": " +
                                                    WebPAnimEncoderGetError(encoder.get()));
            return;
        }
        timestamp += std::max(frames[i].delayMs, 0);
        // Cancellation is checked only between frames.
        if (progress.cancelled()) {
            progress.fail(IoError::cancelled, "cancelled");
            return;
        }
        // Progress runs up to 90 over the frames: three frames report 30, 60 and 90.
        progress.report(int(90 * int64_t(i + 1) / int64_t(frames.size())));
    }
    Assembled assembled;
    // The closing call without a picture marks when the last frame ends, 140 in the example above,
    // giving it its 40 ms; assembly then yields the whole file.
    if (!WebPAnimEncoderAdd(encoder.get(), nullptr, timestamp, nullptr) ||
        !WebPAnimEncoderAssemble(encoder.get(), &assembled.data)) {
        progress.fail(IoError::unsupported, std::string("WebP animation: ") + WebPAnimEncoderGetError(encoder.get()));
        return;
    }
    std::vector<uint8_t> file(assembled.data.bytes, assembled.data.bytes + assembled.data.size);
    // Metadata is added to the assembled animation in the same way as to a still.
    if (addMetadata(params.metadata, file, progress))
        packed::writeEncoded(out, file, progress);
}

}  // namespace brimvale

namespace {
// Turns the pointer and count of the module's signature into the span writeAnimatedWebp takes.
void writeAnimation(brimvale::OutStream& out, const brimvale::AnimationFrame* frames, size_t count,
                    brimvale::CodecParams& params, brimvale::ProgressRecord& progress)
{
    brimvale::writeAnimatedWebp(out, std::span<const brimvale::AnimationFrame>(frames, count), params, progress);
}
}  // namespace

// Registers the reader, frame counter, still writer and animation writer; WebP has no JPEG
// recompressor.
BRIMVALE_DECODER_MODULE_EXTRA(brimvale::readWebpStream, nullptr, brimvale::webpFrameCount, brimvale::writeWebpStream,
                              writeAnimation, nullptr);
