// JPEG XL through libjxl. The file is taken whole and read in two passes over
// memory: the first takes the header, the colour profile, the frame count and
// the metadata boxes without decoding pixels; the second decodes the one
// frame wanted.
#include "formats/jpeg_xl.h"
#include "formats/decoders/decoder_module.h"
#include "formats/decoders/packed_pixels.h"
#include "formats/stream_bytes.h"

#include <jxl/decode.h>
#include <jxl/decode_cxx.h>
#include <jxl/encode.h>
#include <jxl/encode_cxx.h>
#include <jxl/thread_parallel_runner.h>
#include <jxl/thread_parallel_runner_cxx.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace brimvale {

namespace {

// Reads and writes JPEG XL pictures held wholly in memory. readJpegXlStream loads the stream,
// checks the signature and fills CodecParams from readInfo's Info. Unless only the parameters are
// wanted, it then runs decodeFrame on the same bytes with a fresh decoder. The writer packs an
// Image into 8-bit samples, describes its size, channels and colour to a libjxl encoder, adds the
// EXIF and XMP boxes and one frame, and drains the encoder with encodeAll. recompressJpegAsJpegXl
// feeds raw JPEG bytes to the encoder instead of pixels and shares encodeAll and the final write.
// A file may be at most 1 GiB (1 << 30 bytes).
constexpr uint64_t kMaxJxlFileBytes = uint64_t(1) << 30;
constexpr size_t kLeastJxlBytes = 2;               // the codestream signature FF 0A
constexpr size_t kMaxBoxBytes = size_t(16) << 20;  // an EXIF or XMP block larger than this is dropped
// Passed to sizeAllowed, which also applies the Image pixel limit; either bound refuses a picture
// before any pixel buffer exists.
constexpr int64_t kMaxJxlSide = int64_t(1) << 30;
// Worker threads per picture: batches run files side by side already.
constexpr size_t kMaxThreads = 4;

// The worker count is the library's default capped at kMaxThreads: a machine whose default is 16
// gets 4 workers, one whose default is 2 keeps 2. The null argument selects libjxl's default
// memory manager. A null result is reported by the callers as out of memory.
JxlThreadParallelRunnerPtr makeRunner()
{
    return JxlThreadParallelRunnerMake(nullptr, std::min(JxlThreadParallelRunnerDefaultNumWorkerThreads(), kMaxThreads));
}

// Box types are four bytes with no terminating zero, so exactly four characters are compared
// rather than strings; "xml " carries its trailing space.
bool sameType(const JxlBoxType type, const char* name) { return std::memcmp(type, name, 4) == 0; }

/// True for the sRGB encoding (colour or grey), which needs no profile.
bool isSrgb(const JxlColorEncoding& c)
{
    // Grey encodings have no primaries, so the primaries test applies only to RGB. Anything else,
    // for example sRGB primaries with a linear transfer, fails here and makes readInfo keep an ICC
    // profile.
    return (c.color_space == JXL_COLOR_SPACE_RGB || c.color_space == JXL_COLOR_SPACE_GRAY) &&
           c.white_point == JXL_WHITE_POINT_D65 && c.transfer_function == JXL_TRANSFER_FUNCTION_SRGB &&
           (c.color_space == JXL_COLOR_SPACE_GRAY || c.primaries == JXL_PRIMARIES_SRGB);
}

/// What the first pass finds.
struct Info {
    // Filled at the JXL_DEC_BASIC_INFO event; its sizes, channel counts and alpha_bits later set
    // both CodecParams and decodeFrame's pixel layout.
    JxlBasicInfo basic{};
    // Counts each JXL_DEC_FRAME event of the first pass; still zero when the data ends, it is
    // reported as a truncated file.
    int frames = 0;
    // icc and xmp are filled during the pass, while exif is set only at the end, from the raw box
    // through exifFromTiffHeader.
    PictureMetadata metadata;
};

/// A box being read into memory, grown while the decoder asks for room.
class BoxReader {
public:
    /// Starts collecting the current box into `target`.
    void start(JxlDecoder* dec, std::vector<uint8_t>* target)
    {
        m_target = target;
        // Each box starts with 4096 bytes; the decoder writes into this buffer directly, so it
        // must not be reallocated until released.
        m_buffer.assign(4096, 0);
        JxlDecoderSetBoxBuffer(dec, m_buffer.data(), m_buffer.size());
    }
    /// The decoder needs more room for the current box; false when it is too large.
    bool grow(JxlDecoder* dec)
    {
        // JxlDecoderReleaseBoxBuffer returns how many bytes were left unwritten, so used is what
        // the decoder filled: a full 4096-byte buffer gives 0 unwritten and used 4096.
        const size_t used = m_buffer.size() - JxlDecoderReleaseBoxBuffer(dec);
        // Starting from 4096, the buffer reaches 16 MiB after twelve doublings. The next request,
        // which would need 32 MiB, drops the box, and its target keeps whatever it held before.
        if (m_buffer.size() * 2 > kMaxBoxBytes) {
            m_target = nullptr;
            m_buffer.clear();
            return false;
        }
        // The filled bytes stay in place and the decoder gets only the new room after them, e.g.
        // 4096 bytes at offset 4096 once the buffer is 8192 long.
        m_buffer.resize(m_buffer.size() * 2);
        JxlDecoderSetBoxBuffer(dec, m_buffer.data() + used, m_buffer.size() - used);
        return true;
    }
    /// Ends the current box, if one is being read.
    void finish(JxlDecoder* dec)
    {
        if (!m_target)
            return;
        // Trims the buffer to what the decoder wrote before moving it out, so the target holds
        // exactly the box content.
        const size_t used = m_buffer.size() - JxlDecoderReleaseBoxBuffer(dec);
        m_buffer.resize(used);
        *m_target = std::move(m_buffer);
        m_target = nullptr;
    }
    bool active() const { return m_target != nullptr; }

private:
    // Where the finished box goes; null while no box is wanted, which makes finish do nothing and
    // active return false.
    std::vector<uint8_t>* m_target = nullptr;
    std::vector<uint8_t> m_buffer;
};

/// Reports why the decoder stopped: the data ended, or was refused.
void failDecoder(JxlDecoderStatus status, size_t size, ProgressRecord& progress)
{
    // Both passes leave the input open, so the data running out shows as NEED_MORE_INPUT and is
    // reported as truncation; any other status means the bytes were refused.
    if (status == JXL_DEC_NEED_MORE_INPUT)
        progress.failTruncated(int64_t(size));
    else
        progress.failInvalid("JPEG XL data");
}

/// First pass: header, profile, frames and boxes, no pixels.
bool readInfo(const std::vector<uint8_t>& bytes, Info& info, ProgressRecord& progress)
{
    // No parallel runner is set for this pass, since no pixels are decoded here.
    const JxlDecoderPtr dec = JxlDecoderMake(nullptr);
    if (!dec) {
        progress.failTooLarge("no memory for the JPEG XL decoder");
        return false;
    }
    // Subscribing to frames without JXL_DEC_FULL_IMAGE lets the decoder pass over each frame's
    // pixels. Decompressing boxes makes Brotli-compressed "brob" boxes arrive with their inner
    // type and plain content.
    if (JxlDecoderSubscribeEvents(dec.get(), JXL_DEC_BASIC_INFO | JXL_DEC_COLOR_ENCODING | JXL_DEC_FRAME |
                                                 JXL_DEC_BOX) != JXL_DEC_SUCCESS ||
        JxlDecoderSetDecompressBoxes(dec.get(), JXL_TRUE) != JXL_DEC_SUCCESS ||
        JxlDecoderSetInput(dec.get(), bytes.data(), bytes.size()) != JXL_DEC_SUCCESS) {
        progress.fail(IoError::unsupported, "the JPEG XL decoder could not start");
        return false;
    }
    // The input is left open, so that data ending early shows as a need for more.
    std::vector<uint8_t> exif;
    BoxReader box;
    bool haveBasic = false;
    for (;;) {
        const JxlDecoderStatus status = JxlDecoderProcessInput(dec.get());
        // Any event other than the two box events means the current box's content is complete, so
        // it is closed before the event is handled.
        if (status != JXL_DEC_BOX_NEED_MORE_OUTPUT && status != JXL_DEC_BOX)
            box.finish(dec.get());
        switch (status) {
        case JXL_DEC_BASIC_INFO:
            if (JxlDecoderGetBasicInfo(dec.get(), &info.basic) != JXL_DEC_SUCCESS) {
                progress.failInvalid("JPEG XL header");
                return false;
            }
            haveBasic = true;
            // sizeAllowed reports its own reason, zero sides as invalid and oversized ones as too
            // large.
            if (!packed::sizeAllowed(info.basic.xsize, info.basic.ysize, kMaxJxlSide, "JPEG XL", progress))
                return false;
            break;
        case JXL_DEC_COLOR_ENCODING: {
            JxlColorEncoding encoding;
            // The encoded form is asked for only to recognise sRGB; when it cannot be given, the
            // profile is read as ICC.
            const bool known = JxlDecoderGetColorAsEncodedProfile(dec.get(), nullptr, JXL_COLOR_PROFILE_TARGET_DATA,
                                                                  &encoding) == JXL_DEC_SUCCESS;
            size_t size = 0;
            // An ICC profile is kept only when the colour is not plain sRGB and the profile is 1
            // byte to 16 MiB. A failed copy leaves icc empty rather than partly filled.
            if (!(known && isSrgb(encoding)) &&
                JxlDecoderGetICCProfileSize(dec.get(), nullptr, JXL_COLOR_PROFILE_TARGET_DATA, &size) ==
                    JXL_DEC_SUCCESS &&
                size > 0 && size <= kMaxBoxBytes) {
                info.metadata.icc.resize(size);
                if (JxlDecoderGetColorAsICCProfile(dec.get(), nullptr, JXL_COLOR_PROFILE_TARGET_DATA,
                                                   info.metadata.icc.data(), size) != JXL_DEC_SUCCESS)
                    info.metadata.icc.clear();
            }
            break;
        }
        case JXL_DEC_FRAME: ++info.frames; break;
        case JXL_DEC_BOX: {
            // A new box ends the previous one first. Two Exif boxes therefore each fill exif in
            // turn, the later replacing the earlier; boxes of other types get no buffer and are
            // skipped.
            box.finish(dec.get());
            JxlBoxType type;
            // JXL_TRUE asks for the decompressed type, so a compressed box is matched by the type
            // of its content.
            if (JxlDecoderGetBoxType(dec.get(), type, JXL_TRUE) != JXL_DEC_SUCCESS)
                break;
            if (sameType(type, "Exif"))
                box.start(dec.get(), &exif);
            else if (sameType(type, "xml "))
                box.start(dec.get(), &info.metadata.xmp);
            break;
        }
        // A box that outgrows the limit is dropped, and the loop goes on with the rest of the
        // file.
        case JXL_DEC_BOX_NEED_MORE_OUTPUT: box.grow(dec.get()); break;
        case JXL_DEC_NEED_MORE_INPUT:
        case JXL_DEC_SUCCESS:
            // The end of the data after a frame: an unbounded last box ends
            // there. Frames cut short show in the second pass.
            if (!haveBasic || info.frames == 0) {
                // Data ending before the header or any frame is read is reported as truncated,
                // with the full byte count.
                progress.failTruncated(int64_t(bytes.size()));
                return false;
            }
            // exifFromTiffHeader skips the box's 4-byte offset to the TIFF header; an absent or
            // dropped box leaves exif empty, and so the result is empty.
            info.metadata.exif = packed::exifFromTiffHeader(exif.data(), exif.size());
            // The decoder turns the picture upright.
            info.metadata.orientation = 1;
            return true;
        // Errors, and any status not handled above, go to failDecoder.
        default: failDecoder(status, bytes.size(), progress); return false;
        }
    }
}

/// Second pass: frame `index` as 8-bit samples.
bool decodeFrame(const std::vector<uint8_t>& bytes, const Info& info, int index, Image& bmp, ProgressRecord& progress)
{
    // A second decoder, this time with the thread runner, reads the same bytes from the start;
    // only Info carries over from the first pass.
    const JxlDecoderPtr dec = JxlDecoderMake(nullptr);
    const JxlThreadParallelRunnerPtr runner = makeRunner();
    if (!dec || !runner) {
        progress.failTooLarge("no memory for the JPEG XL decoder");
        return false;
    }
    // Only JXL_DEC_FULL_IMAGE is subscribed, so the loop sees just the buffer request, the
    // finished frame or the end. Unpremultiplying makes premultiplied alpha arrive as straight
    // alpha.
    if (JxlDecoderSubscribeEvents(dec.get(), JXL_DEC_FULL_IMAGE) != JXL_DEC_SUCCESS ||
        JxlDecoderSetParallelRunner(dec.get(), JxlThreadParallelRunner, runner.get()) != JXL_DEC_SUCCESS ||
        JxlDecoderSetUnpremultiplyAlpha(dec.get(), JXL_TRUE) != JXL_DEC_SUCCESS ||
        JxlDecoderSetInput(dec.get(), bytes.data(), bytes.size()) != JXL_DEC_SUCCESS) {
        progress.fail(IoError::unsupported, "the JPEG XL decoder could not start");
        return false;
    }
    // Skipping index frames makes the next full image the wanted one: index 2 skips two frames and
    // decodes the third.
    if (index > 0)
        JxlDecoderSkipFrames(dec.get(), size_t(index));
    const int width = int(info.basic.xsize), height = int(info.basic.ysize);
    // Mirrors readJpegXlStream's samplesPerPixel: grey with alpha gives 2, colour with alpha 4.
    const int channels = (info.basic.num_color_channels == 1 ? 1 : 3) + (info.basic.alpha_bits > 0 ? 1 : 0);
    // Alignment 0 asks for rows without padding, so the stride is width times channels; a
    // 1000-pixel-wide RGBA frame has 4000-byte rows.
    const JxlPixelFormat format{uint32_t(channels), JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
    const size_t stride = size_t(width) * size_t(channels);
    std::vector<uint8_t> pixels;
    for (;;) {
        const JxlDecoderStatus status = JxlDecoderProcessInput(dec.get());
        switch (status) {
        case JXL_DEC_NEED_IMAGE_OUT_BUFFER: {
            size_t size = 0;
            // The decoder's buffer size must equal stride × height, e.g. 4000 × 500 = 2,000,000
            // bytes; any other figure is treated as a malformed frame.
            if (JxlDecoderImageOutBufferSize(dec.get(), &format, &size) != JXL_DEC_SUCCESS ||
                size != stride * size_t(height)) {
                progress.failInvalid("JPEG XL frame size");
                return false;
            }
            // This is the one frame-sized allocation here, so its bad_alloc is turned into an
            // out-of-memory report instead of escaping.
            try {
                pixels.resize(size);
            } catch (const std::bad_alloc&) {
                progress.failTooLarge("no memory for " + packed::sizeText(width, height) + " pixels");
                return false;
            }
            if (JxlDecoderSetImageOutBuffer(dec.get(), &format, pixels.data(), size) != JXL_DEC_SUCCESS) {
                progress.failInvalid("JPEG XL frame layout");
                return false;
            }
            progress.report(20);
            break;
        }
        case JXL_DEC_FULL_IMAGE:
            progress.report(80);
            // keepGrey is true, so a grey frame becomes PixelFormat::grey8; readJpegXlStream
            // widens it afterwards when asked to.
            return packed::store(pixels.data(), stride, width, height, channels, true, bmp, progress);
        // Reaching the end without a full image means the skip went past the last frame.
        case JXL_DEC_SUCCESS: progress.failInvalid("JPEG XL file: frame " + std::to_string(index + 1) + " missing"); return false;
        default: failDecoder(status, bytes.size(), progress); return false;
        }
    }
}

/// Drains the encoder into `file`.
bool encodeAll(JxlEncoder* enc, std::vector<uint8_t>& file, ProgressRecord& progress)
{
    // The output starts at 64 KiB and doubles each time the encoder asks for more room.
    file.resize(64 * 1024);
    size_t used = 0;
    for (;;) {
        uint8_t* next = file.data() + used;
        size_t room = file.size() - used;
        const JxlEncoderStatus status = JxlEncoderProcessOutput(enc, &next, &room);
        // The encoder advances next as it writes, and used is kept as an offset because the resize
        // below may move the buffer. Example: after a first round fills 65536 bytes, the buffer
        // grows to 131072 and the encoder continues at offset 65536 with 65536 bytes of room.
        used = size_t(next - file.data());
        if (status == JXL_ENC_SUCCESS)
            break;
        if (status != JXL_ENC_NEED_MORE_OUTPUT) {
            progress.fail(IoError::unsupported,
                          "the JPEG XL encoder failed (error " + std::to_string(int(JxlEncoderGetError(enc))) + ")");
            return false;
        }
        try {
            file.resize(file.size() * 2);
        } catch (const std::bad_alloc&) {
            progress.failTooLarge("no memory for the JPEG XL file");
            return false;
        }
    }
    // Trims the spare room, so file holds exactly the encoded bytes.
    file.resize(used);
    return true;
}

/// The EXIF and XMP blocks as boxes; an "Exif" box starts with the offset of
/// the TIFF header, 0 here.
bool addBoxes(JxlEncoder* enc, const PictureMetadata& meta)
{
    // With neither block present, box output is never switched on.
    if (meta.exif.empty() && meta.xmp.empty())
        return true;
    // Boxes must be enabled before any box is added; JXL_FALSE below stores each box uncompressed.
    if (JxlEncoderUseBoxes(enc) != JXL_ENC_SUCCESS)
        return false;
    if (!meta.exif.empty()) {
        // The four zero bytes are the offset field that exifFromTiffHeader reads when decoding, so
        // the TIFF header follows it directly.
        std::vector<uint8_t> box(4, 0);
        box.insert(box.end(), meta.exif.begin(), meta.exif.end());
        if (JxlEncoderAddBox(enc, "Exif", box.data(), box.size(), JXL_FALSE) != JXL_ENC_SUCCESS)
            return false;
    }
    if (!meta.xmp.empty() && JxlEncoderAddBox(enc, "xml ", meta.xmp.data(), meta.xmp.size(), JXL_FALSE) != JXL_ENC_SUCCESS)
        return false;
    return true;
}

}  // namespace

void readJpegXlStream(InStream& in, Image& bmp, CodecParams& params, bool paramsOnly, ProgressRecord& progress)
{
    // The whole stream is read into memory, between 2 bytes and 1 GiB; readStreamRest reports its
    // own failures.
    std::vector<uint8_t> bytes;
    if (!readStreamRest(in, kMaxJxlFileBytes, kLeastJxlBytes, "a JPEG XL file", bytes, progress))
        return;
    // Accepts both a bare codestream and the container; too few bytes or any other start is
    // refused.
    if (JxlSignatureCheck(bytes.data(), bytes.size()) < JXL_SIG_CODESTREAM) {
        progress.failInvalid("JPEG XL signature");
        return;
    }
    Info info;
    if (!readInfo(bytes, info, progress))
        return;
    const bool alpha = info.basic.alpha_bits > 0;
    const bool grey = info.basic.num_color_channels == 1;
    params.width = int(info.basic.xsize);
    params.height = int(info.basic.ysize);
    // This is the file's own depth, which may be above 8 although decodeFrame always delivers
    // 8-bit samples.
    params.bitsPerSample = int(info.basic.bits_per_sample);
    params.samplesPerPixel = (grey ? 1 : 3) + (alpha ? 1 : 0);
    params.setImageCount(info.frames);
    // The metadata moves out of info here; decodeFrame needs only info.basic afterwards.
    params.metadata = std::move(info.metadata);
    if (paramsOnly)
        return;
    // A negative imageIndex selects the first frame; a 3-frame file asked for index 3 is refused
    // as "frame 4: the file has 3".
    const int index = std::max(params.imageIndex, 0);
    if (index >= info.frames) {
        progress.failInvalid("frame " + std::to_string(index + 1) + ": the file has " + std::to_string(info.frames));
        return;
    }
    progress.report(10);
    // Grey results are widened to RGB unless the caller asked for the native pixel format.
    if (decodeFrame(bytes, info, index, bmp, progress) && !params.nativePixelFormat &&
        bmp.pixelFormat() == PixelFormat::grey8)
        bmp.setPixelFormat(PixelFormat::rgb24);
}

void writeJpegXlStream(OutStream& out, Image& bmp, CodecParams& params, ProgressRecord& progress)
{
    packed::Pixels px;
    // allowGrey lets grey and 1-bit pictures go in as 1 or 2 channels, which JPEG XL encodes
    // directly.
    if (!packed::pack(bmp, true, px, progress))
        return;
    const JxlEncoderPtr enc = JxlEncoderMake(nullptr);
    const JxlThreadParallelRunnerPtr runner = makeRunner();
    if (!enc || !runner) {
        progress.failTooLarge("no memory for the JPEG XL encoder");
        return;
    }
    // pack gives 1 to 4 channels, so 1 and 2 mean grey.
    const bool grey = px.channels <= 2;
    const bool alpha = packed::hasAlpha(px.channels);
    const bool lossless = params.jxlLossless;
    JxlBasicInfo info;
    // Fills the remaining fields with the library's defaults before size and channels are set.
    JxlEncoderInitBasicInfo(&info);
    info.xsize = uint32_t(px.width);
    info.ysize = uint32_t(px.height);
    info.bits_per_sample = 8;
    info.num_color_channels = grey ? 1 : 3;
    // Alpha is one extra 8-bit channel, taken from the last sample of each packed pixel.
    info.num_extra_channels = alpha ? 1 : 0;
    info.alpha_bits = alpha ? 8 : 0;
    // Lossless keeps the samples as they are; lossy works in the codec's own colour space.
    info.uses_original_profile = lossless ? JXL_TRUE : JXL_FALSE;
    bool ok = JxlEncoderSetParallelRunner(enc.get(), JxlThreadParallelRunner, runner.get()) == JXL_ENC_SUCCESS &&
              JxlEncoderSetBasicInfo(enc.get(), &info) == JXL_ENC_SUCCESS;
    const PictureMetadata& meta = params.metadata;
    // A profile carried from the source wins; without one the picture is declared sRGB, in its
    // grey form for 1- or 2-channel pictures.
    if (ok && !meta.icc.empty()) {
        ok = JxlEncoderSetICCProfile(enc.get(), meta.icc.data(), meta.icc.size()) == JXL_ENC_SUCCESS;
    } else if (ok) {
        JxlColorEncoding srgb;
        JxlColorEncodingSetToSRGB(&srgb, grey ? JXL_TRUE : JXL_FALSE);
        ok = JxlEncoderSetColorEncoding(enc.get(), &srgb) == JXL_ENC_SUCCESS;
    }
    if (!ok) {
        progress.fail(IoError::unsupported, "the JPEG XL encoder refused the picture's layout or colour profile");
        return;
    }
    if (!addBoxes(enc.get(), meta)) {
        progress.fail(IoError::unsupported, "the JPEG XL encoder refused the metadata");
        return;
    }
    JxlEncoderFrameSettings* frame = JxlEncoderFrameSettingsCreate(enc.get(), nullptr);
    // A distance above zero is clamped to 0.1..25, so 40 becomes 25 and 0.05 becomes 0.1;
    // otherwise the quality setting is turned into a distance.
    const double distance =
        params.jxlDistance > 0 ? std::clamp(params.jxlDistance, 0.1, 25.0) : jpegXlDistanceFor(params.jxlQuality);
    // In lossless mode the distance is not used.
    ok = frame && (lossless ? JxlEncoderSetFrameLossless(frame, JXL_TRUE) == JXL_ENC_SUCCESS
                            : JxlEncoderSetFrameDistance(frame, float(distance)) == JXL_ENC_SUCCESS);
    // The layout pack produced: no row padding, and byte order does not matter for 8-bit samples.
    const JxlPixelFormat format{uint32_t(px.channels), JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
    progress.report(10);
    if (!ok || JxlEncoderAddImageFrame(frame, &format, px.bytes.data(), px.bytes.size()) != JXL_ENC_SUCCESS) {
        progress.fail(IoError::unsupported, "the JPEG XL encoder refused the picture");
        return;
    }
    // Closing the input tells the encoder no further frames or boxes follow, so
    // JxlEncoderProcessOutput can end with JXL_ENC_SUCCESS.
    JxlEncoderCloseInput(enc.get());
    // The packed pixels are freed before the output buffer starts growing.
    px.bytes = {};
    std::vector<uint8_t> file;
    if (encodeAll(enc.get(), file, progress))
        packed::writeEncoded(out, file, progress);
}

// Transcodes JPEG bytes without decoding them to pixels; storing the JPEG metadata keeps what is
// needed to rebuild the JPEG from the result. Every failure before the write returns false without
// reporting into progress.
bool recompressJpegAsJpegXl(OutStream& out, const uint8_t* jpeg, size_t size, CodecParams& params,
                            ProgressRecord& progress)
{
    const JxlEncoderPtr enc = JxlEncoderMake(nullptr);
    const JxlThreadParallelRunnerPtr runner = makeRunner();
    if (!enc || !runner)
        return false;
    if (JxlEncoderSetParallelRunner(enc.get(), JxlThreadParallelRunner, runner.get()) != JXL_ENC_SUCCESS ||
        JxlEncoderStoreJPEGMetadata(enc.get(), JXL_TRUE) != JXL_ENC_SUCCESS)
        return false;
    JxlEncoderFrameSettings* frame = JxlEncoderFrameSettingsCreate(enc.get(), nullptr);
    if (!frame || JxlEncoderAddJPEGFrame(frame, jpeg, size) != JXL_ENC_SUCCESS)
        return false;
    JxlEncoderCloseInput(enc.get());
    std::vector<uint8_t> file;
    // Encoder failures go to a private record, so progress hears only the outcome of the write;
    // the local flag handed to it as its abort pointer is never set.
    ProgressRecord quiet;
    bool stopped = false;
    quiet.aborting = &stopped;
    if (!encodeAll(enc.get(), file, quiet))
        return false;
    (void)params;
    // True means encoding succeeded; a failed write is reported only through progress.
    packed::writeEncoded(out, file, progress);
    return true;
}

}  // namespace brimvale

// Set beside the WebP registration, the frame-counter and animation-writer slots are empty here,
// and the last slot holds the JPEG recompressor.
BRIMVALE_DECODER_MODULE_EXTRA(brimvale::readJpegXlStream, nullptr, nullptr, brimvale::writeJpegXlStream, nullptr,
                              brimvale::recompressJpegAsJpegXl);
