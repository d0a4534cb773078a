// AVI frames through libavformat and libavcodec. The demuxer reads our stream
// through its own I/O callbacks, so it never opens a file or address itself,
// and only the AVI demuxer is offered the data.
#include "formats/avi.h"
#include "formats/decoders/decoder_module.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace brimvale {

namespace {

// Size of the read buffer handed to avio; the AVIO context owns it afterwards, and the destructor
// frees whatever buffer the context holds then.
constexpr int kIoBufferSize = 64 * 1024;

std::string sizeText(uint64_t w, uint64_t h)
{
    return std::to_string(w) + " x " + std::to_string(h);
}

// av_log_set_level changes a process-wide setting, so it runs once under call_once even when
// several conversions run at the same time.
void quietLibrary()
{
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

// base is the stream position at open time; offsets given to the demuxer are relative to it, so
// the container appears to start at 0 even inside a larger stream.
struct Source {
    InStream* in = nullptr;
    int64_t base = 0;
};

int sourceRead(void* opaque, uint8_t* buf, int size)
{
    auto* s = static_cast<Source*>(opaque);
    const size_t got = s->in->read(buf, size_t(size));
    // An empty read is turned into AVERROR_EOF, the end marker avio expects from a read callback.
    return got == 0 ? AVERROR_EOF : int(got);
}

int64_t sourceSeek(void* opaque, int64_t offset, int whence)
{
    auto* s = static_cast<Source*>(opaque);
    const int64_t size = s->in->size();
    // AVSEEK_SIZE asks only for the length: with base 100 and a 1100-byte stream the answer is
    // 1000; an unknown (negative) or smaller size gives ENOSYS.
    if (whence & AVSEEK_SIZE)
        return size >= s->base ? size - s->base : AVERROR(ENOSYS);
    // AVSEEK_FORCE is only a hint and is dropped so the comparisons below see the plain mode.
    whence &= ~AVSEEK_FORCE;
    int64_t target = 0;
    // Each mode gives a target relative to base: with base 100 and the stream at 300, SEEK_CUR
    // with offset 50 gives 250, so the stream goes to 350 and 250 is returned.
    if (whence == SEEK_SET)
        target = offset;
    else if (whence == SEEK_CUR)
        target = s->in->position() - s->base + offset;
    else if (whence == SEEK_END && size >= 0)
        target = size - s->base + offset;
    else
        return AVERROR(EINVAL);
    // A negative target and a failed seek both report EIO.
    if (target < 0 || !s->in->seek(s->base + target))
        return AVERROR(EIO);
    return target;
}

/// Nested opens (a playlist or subtitle inside the container naming other
/// files or addresses) are refused: a picture file never reaches out.
int refuseOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**)
{
    return AVERROR(EPERM);
}

/// The demuxer on our stream, the chosen video stream and its decoder.
class Video {
public:
    // With AVFMT_FLAG_CUSTOM_IO, closing the format context leaves the AVIO context alone, so it
    // and its buffer are freed here after the codec and format contexts.
    ~Video()
    {
        avcodec_free_context(&m_codec);
        avformat_close_input(&m_format);
        if (m_io) {
            // The buffer is taken from m_io rather than from the pointer first allocated, since
            // avio may swap its buffer.
            av_freep(&m_io->buffer);
            avio_context_free(&m_io);
        }
    }

    /// Opens the container; an error text on failure, empty on success.
    std::string open(InStream& in)
    {
        quietLibrary();
        m_source.in = &in;
        // A negative position is treated as 0.
        m_source.base = std::max<int64_t>(in.position(), 0);
        auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBufferSize));
        if (!buffer)
            return "no memory";
        // Read-only context with no write callback; seeking is offered only when the stream knows
        // its size, otherwise avio sees an unseekable source.
        m_io = avio_alloc_context(buffer, kIoBufferSize, 0, &m_source, sourceRead, nullptr,
                                  in.size() >= 0 ? sourceSeek : nullptr);
        if (!m_io) {
            av_free(buffer);
            return "no memory";
        }
        m_format = avformat_alloc_context();
        if (!m_format)
            return "no memory";
        // The demuxer reads through m_io and leaves it open on close; io_open is replaced so any
        // nested open is refused.
        m_format->pb = m_io;
        m_format->flags |= AVFMT_FLAG_CUSTOM_IO;
        m_format->io_open = refuseOpen;
        // The AVI demuxer is forced, so no probing runs and no other demuxer is offered the data.
        const AVInputFormat* avi = av_find_input_format("avi");
        if (!avi)
            return "this build's video library has no AVI support";
        // Copied to any demuxer opened inside: no protocol at all.
        AVDictionary* options = nullptr;
        av_dict_set(&options, "protocol_whitelist", "none", 0);
        const int rc = avformat_open_input(&m_format, nullptr, avi, &options);
        av_dict_free(&options);
        if (rc < 0)
            return "not an AVI video";   // the context was freed
        if (avformat_find_stream_info(m_format, nullptr) < 0)
            return "AVI streams unreadable";
        // The library's preferred video stream; its index filters packets in both countFrames and
        // decodeFrame.
        m_stream = av_find_best_stream(m_format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        if (m_stream < 0)
            return "no video stream in the AVI file";
        return {};
    }

    // Valid only after open succeeded, since it indexes streams with m_stream.
    const AVCodecParameters& parameters() const { return *m_format->streams[m_stream]->codecpar; }

    /// Video packets of the chosen stream, counted by reading them all.
    int countFrames()
    {
        // Reading every packet leaves the demuxer at the end, so this Video cannot decode
        // afterwards and readAviStream opens a second one; it counts packets of the stream, not
        // decoded frames.
        AVPacket* packet = av_packet_alloc();
        if (!packet)
            return 0;
        int n = 0;
        while (av_read_frame(m_format, packet) >= 0) {
            if (packet->stream_index == m_stream)
                ++n;
            av_packet_unref(packet);
        }
        av_packet_free(&packet);
        return n;
    }

    std::string openDecoder()
    {
        const AVCodec* decoder = avcodec_find_decoder(parameters().codec_id);
        if (!decoder)
            return "video codec " + std::string(avcodec_get_name(parameters().codec_id)) + " not in this build";
        m_codec = avcodec_alloc_context3(decoder);
        if (!m_codec || avcodec_parameters_to_context(m_codec, &parameters()) < 0)
            return "no memory";
        m_codec->thread_count = 1;   // conversions already run one file per core
        if (avcodec_open2(m_codec, decoder, nullptr) < 0)
            return "cannot open the " + std::string(decoder->name) + " decoder";
        return {};
    }

    /// Decodes frames in order until number `index` (from 0); false when the
    /// video ends first or the decoder fails. `decoded` says how many came.
    bool decodeFrame(int index, AVFrame* frame, int& decoded, ProgressRecord& progress)
    {
        AVPacket* packet = av_packet_alloc();
        if (!packet)
            return false;
        decoded = 0;
        bool draining = false, found = false;
        // Each pass sends at most one packet, then takes every frame the decoder has ready;
        // cancellation is checked between passes.
        while (!found && !progress.cancelled()) {
            if (!draining) {
                const int rc = av_read_frame(m_format, packet);
                // At the end of input a null packet puts the decoder into draining, so the frames
                // it still holds come out.
                if (rc < 0) {
                    draining = true;
                    avcodec_send_packet(m_codec, nullptr);
                } else {
                    const bool ours = packet->stream_index == m_stream;
                    const int sent = ours ? avcodec_send_packet(m_codec, packet) : 0;
                    av_packet_unref(packet);
                    // A packet the decoder rejects as invalid data, or cannot take yet, is
                    // dropped; any other send error ends the loop with found still false.
                    if (sent < 0 && sent != AVERROR(EAGAIN) && sent != AVERROR_INVALIDDATA)
                        break;
                }
            }
            for (;;) {
                const int rc = avcodec_receive_frame(m_codec, frame);
                // EAGAIN means the decoder needs more input, so the outer loop reads the next
                // packet.
                if (rc == AVERROR(EAGAIN))
                    break;
                if (rc < 0) {
                    av_packet_free(&packet);
                    return false;   // end of the drained decoder, or a decoder error
                }
                // Frames are counted in the order the decoder outputs them; the wanted one stays
                // referenced in frame for the caller, and each earlier one is released.
                if (decoded++ == index) {
                    found = true;
                    break;
                }
                av_frame_unref(frame);
                // Progress rises to 90 over the frames before the wanted one: with index 9, the
                // third frame reports 90*3/10 = 27.
                if (index > 0)
                    progress.report(int(90LL * decoded / (index + 1)));
            }
        }
        av_packet_free(&packet);
        return found;
    }

private:
    Source m_source;
    AVIOContext* m_io = nullptr;
    AVFormatContext* m_format = nullptr;
    AVCodecContext* m_codec = nullptr;
    int m_stream = -1;
};

// Owns one AVFrame; p is null when allocation fails, which readAviStream checks before use.
struct Frame {
    AVFrame* p = av_frame_alloc();
    ~Frame() { av_frame_free(&p); }
};

// sws_freeContext does nothing on null, so a Scaler whose context was never made can still be
// destroyed.
struct Scaler {
    SwsContext* p = nullptr;
    ~Scaler() { sws_freeContext(p); }
};

}  // namespace

int aviFrameCount(InStream& in)
{
    Video video;
    // Returns 0 whenever the container cannot be opened, the same as a video with no packets.
    return video.open(in).empty() ? video.countFrames() : 0;
}

void readAviStream(InStream& in, Image& bmp, CodecParams& params, bool paramsOnly,
                   ProgressRecord& progress)
{
    // Saved before the first pass consumes the stream, so the second pass can start from the same
    // place.
    const int64_t base = in.position();
    int frames = 0;
    {
        // Counting reads the whole container: a second pass decodes.
        Video counter;
        if (const std::string error = counter.open(in); !error.empty()) {
            progress.failInvalid("video: " + error);
            return;
        }
        const AVCodecParameters& p = counter.parameters();
        // The header size is checked before the packets are read; a negative side shows as 0 in
        // the message.
        if (p.width < 1 || p.height < 1) {
            progress.failInvalid("video frame size " + sizeText(uint64_t(std::max(p.width, 0)), uint64_t(std::max(p.height, 0))));
            return;
        }
        if (Image::overPixelLimit(uint64_t(p.width), uint64_t(p.height))) {
            progress.failTooLarge(Image::pixelLimitText(uint64_t(p.width), uint64_t(p.height)));
            return;
        }
        params.width = p.width;
        params.height = p.height;
        frames = counter.countFrames();
    }
    params.bitsPerSample = 8;
    params.samplesPerPixel = 3;
    params.setDpi(kDefaultDpi);
    // The count is recorded before the zero check, so a caller that only asked for parameters
    // still sees 0 frames.
    params.setImageCount(frames);
    if (frames == 0) {
        progress.failInvalid("video: no frames");
        return;
    }
    if (paramsOnly)
        return;
    const int index = params.imageIndex;
    if (index < 0 || index >= frames) {
        progress.failInvalid("frame number " + std::to_string(index) + " of a video of " + std::to_string(frames) +
                             " frames");
        return;
    }

    // A negative start or a failed seek means the stream cannot be replayed, and decoding needs a
    // second pass from base.
    if (base < 0 || !in.seek(base)) {
        progress.failUnsupported("video stream that cannot be read twice");
        return;
    }
    Video video;
    // open and openDecoder run in turn; the first non-empty error text reaches the else branch.
    if (std::string error = video.open(in); error.empty() && (error = video.openDecoder()).empty()) {
        Frame frame;
        int decoded = 0;
        if (!frame.p) {
            progress.failTooLarge("no memory for a video frame");
            return;
        }
        // After a failed decode, cancellation is told apart from bad data, and decoded tells how
        // far the decoder got.
        if (!video.decodeFrame(index, frame.p, decoded, progress)) {
            if (progress.cancelled())
                progress.fail(IoError::cancelled, "cancelled");
            else
                progress.failInvalid("video: frame " + std::to_string(index) + " could not be decoded (" +
                                     std::to_string(decoded) + " decoded)");
            return;
        }
        const int w = frame.p->width, h = frame.p->height;
        // The decoded frame can differ from the header size, so the limit is checked again on its
        // own width and height.
        if (w < 1 || h < 1 || Image::overPixelLimit(uint64_t(w), uint64_t(h))) {
            progress.failTooLarge(Image::pixelLimitText(uint64_t(std::max(w, 0)), uint64_t(std::max(h, 0))));
            return;
        }
        Scaler scaler;
        // Same width and height in and out: the scaler only converts the frame's pixel format to
        // packed 3-byte pixels.
        scaler.p = sws_getContext(w, h, AVPixelFormat(frame.p->format), w, h, AV_PIX_FMT_BGR24,
                                  SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr, nullptr);
        if (!scaler.p) {
            progress.failUnsupported("video pixel format " + std::to_string(frame.p->format));
            return;
        }
        if (!bmp.allocate(w, h, PixelFormat::rgb24)) {
            progress.failTooLarge("no memory for " + sizeText(uint64_t(w), uint64_t(h)) + " pixels");
            return;
        }
        // Converted into one block, then copied row by row: the picture's rows
        // need not be one block.
        progress.scale = 100.0 / h;
        // With w = 640, each packed row is 1920 bytes, and the block holds h of them.
        const size_t lineSize = size_t(w) * 3;
        std::vector<uint8_t> block(lineSize * size_t(h));
        uint8_t* dst[4] = {block.data(), nullptr, nullptr, nullptr};
        int dstStride[4] = {int(lineSize), 0, 0, 0};
        // sws_scale returns the number of output rows written; anything but h counts as failure.
        if (sws_scale(scaler.p, frame.p->data, frame.p->linesize, 0, h, dst, dstStride) != h) {
            progress.failInvalid("video frame conversion");
            return;
        }
        for (int y = 0; y < h; ++y) {
            std::memcpy(bmp.row(y), block.data() + size_t(y) * lineSize, lineSize);
            progress.rowDone(y);
        }
        // The sizes are set again from the decoded frame, which may differ from the header values
        // stored earlier.
        params.width = w;
        params.height = h;
    } else {
        progress.failInvalid("video: " + error);
    }
}

}  // namespace brimvale

// Exposes readAviStream and aviFrameCount as this module's table; the null argument leaves one
// slot empty.
BRIMVALE_DECODER_MODULE(brimvale::readAviStream, nullptr, brimvale::aviFrameCount);
