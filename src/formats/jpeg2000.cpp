// JPEG 2000 through OpenJPEG. Reading binds the library's stream to ours;
// writing encodes into memory (the JP2 writer seeks back to patch box
// lengths) and then hands the bytes to the output stream.
#include "formats/jpeg2000.h"

#include <openjpeg.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "formats/writer_support.h"

namespace brimvale {

namespace {

// Buffer size passed to opj_stream_create for both the input stream in readJpeg2000 and the output
// stream in writeJpeg2000.
constexpr size_t kStreamChunk = 64 * 1024;
// Compared against all 12 bytes read at the start of readJpeg2000; a full match selects the JP2
// decoder (OPJ_CODEC_JP2).
constexpr uint8_t kJp2Signature[12] = {0, 0, 0, 12, 0x6A, 0x50, 0x20, 0x20, 0x0D, 0x0A, 0x87, 0x0A};
constexpr uint8_t kCodestreamSignature[4] = {0xFF, 0x4F, 0xFF, 0x51};   // SOC, SIZ
// Empty code blocks cost almost nothing, so the ratio of samples to bytes has
// no hard bound; the library needs 4 bytes per sample, so keep a tiny file to
// what it can claim cheaply.
constexpr uint64_t kSamplesPerByte = 4096;
// Floor under the size check in readJpeg2000: a file may claim up to 3 << 22 = 12,582,912 samples
// however small it is, so a 100-byte file, which the ratio alone would hold to 409,600 samples,
// still gets 12,582,912.
constexpr uint64_t kAlwaysAllowedSamples = uint64_t(3) << 22;
// writeJpeg2000 starts numresolution at this value and lowers it for pictures too small to halve
// that often.
constexpr int kMaxResolutions = 6;   // the library's default number of levels + 1

// No-op handler that drops the library's info and warning messages.
void quiet(const char*, void*) {}

/// The library's first error text: later ones only say which step gave up.
void keepFirstError(const char* message, void* user)
{
    // user is the std::string handed to silence; once it holds text, later messages are ignored,
    // so the first cause is the one reported.
    auto* kept = static_cast<std::string*>(user);
    if (!kept->empty() || !message)
        return;
    // Copying can throw bad_alloc; an exception must not leave a callback invoked from C code, so
    // it is swallowed and the message is simply lost.
    try {
        std::string text = message;
        // Trailing newlines, spaces and full stops are trimmed, e.g. "Stream too short.\n" becomes
        // "Stream too short", so the text reads cleanly inside our own failure messages.
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '.'))
            text.pop_back();
        *kept = std::move(text);
    } catch (...) {
    }
}

/// Info and warnings are dropped; the first error text goes to `error`.
void silence(opj_codec_t* codec, std::string* error)
{
    opj_set_info_handler(codec, quiet, nullptr);
    opj_set_warning_handler(codec, quiet, nullptr);
    // Every later error on this codec reaches keepFirstError with this pointer, so the string must
    // stay alive while the codec is used.
    opj_set_error_handler(codec, keepFirstError, error);
}

// Formats dimensions for messages, e.g. 640 and 480 give "640 x 480".
std::string sizeText(uint64_t w, uint64_t h)
{
    return std::to_string(w) + " x " + std::to_string(h);
}

// Only e-YCC and CMYK get a name; any other colour space is printed as the integer value of its
// enum.
std::string colourSpaceName(OPJ_COLOR_SPACE space)
{
    switch (space) {
    case OPJ_CLRSPC_EYCC: return "e-YCC";
    case OPJ_CLRSPC_CMYK: return "CMYK";
    default: return std::to_string(int(space));
    }
}

// Codec, Stream and OpjImage each own one library handle and free it with the matching destroy
// call when they go out of scope, so every early return in the reader and writer releases what was
// created; a null handle is left alone.
struct Codec {
    opj_codec_t* p = nullptr;
    ~Codec() { if (p) opj_destroy_codec(p); }
};
struct Stream {
    opj_stream_t* p = nullptr;
    ~Stream() { if (p) opj_stream_destroy(p); }
};
struct OpjImage {
    opj_image_t* p = nullptr;
    ~OpjImage() { if (p) opj_image_destroy(p); }
};

// ---- reading: our stream behind the library's ----------------------------------------

/// The signature bytes already taken from the stream are served first.
struct Source {
    InStream* in = nullptr;
    int64_t base = -1;   // stream position of the first byte, -1 when unknown
    // head holds the bytes readJpeg2000 read for the signature test; headSize is how many were
    // actually read, headPos how many sourceRead has already replayed to the library.
    uint8_t head[12] = {};
    size_t headSize = 0, headPos = 0;
    // failDecode uses this to report a truncated file rather than the library's own error text.
    bool hitEnd = false;   // the library asked for bytes past the end
};

// Replays unserved head bytes first, then fills the rest from the stream; e.g. a first request for
// 100 bytes with headSize 12 copies 12 bytes and asks the stream for up to 88.
OPJ_SIZE_T sourceRead(void* dst, OPJ_SIZE_T n, void* user)
{
    auto* s = static_cast<Source*>(user);
    auto* out = static_cast<uint8_t*>(dst);
    size_t got = 0;
    if (s->headPos < s->headSize) {
        got = std::min(n, s->headSize - s->headPos);
        std::memcpy(out, s->head + s->headPos, got);
        s->headPos += got;
    }
    if (got < n)
        got += s->in->read(out + got, n - got);
    // Only a read that produced no bytes at all counts as the end; (OPJ_SIZE_T)-1 is the library's
    // end-of-data value, and a short nonzero count is passed back as is.
    if (got == 0) {
        s->hitEnd = true;
        return OPJ_SIZE_T(-1);
    }
    return got;
}

// Positions are relative to base, the byte where the signature began, so position 0 is the first
// signature byte even when the image starts partway into the stream; fails when base is unknown,
// pos is negative or the stream cannot seek.
OPJ_BOOL sourceSeek(OPJ_OFF_T pos, void* user)
{
    auto* s = static_cast<Source*>(user);
    if (s->base < 0 || pos < 0 || !s->in->seek(s->base + pos))
        return OPJ_FALSE;
    // After a seek the stream is already at the requested byte, so replaying head bytes would
    // serve them twice.
    s->headPos = s->headSize;   // the stream itself now serves every byte
    return OPJ_TRUE;
}

OPJ_OFF_T sourceSkip(OPJ_OFF_T n, void* user)
{
    auto* s = static_cast<Source*>(user);
    // With a known position and size a skip becomes a seek: logical is the library's offset
    // (stream position minus base minus head bytes not yet replayed), the target is clamped to
    // 0..size-base, and the distance actually moved is returned. E.g. base 0, all 12 head bytes
    // served, position 12, skip 100 in a 50-byte stream: logical 12, target 50, returns 38.
    const int64_t pos = s->in->position(), size = s->in->size();
    if (s->base >= 0 && pos >= 0 && size >= 0) {
        const int64_t logical = pos - s->base - int64_t(s->headSize - s->headPos);
        const int64_t target = std::clamp<int64_t>(logical + n, 0, size - s->base);
        return sourceSeek(target, user) ? target - logical : -1;
    }
    // Without position or size only forward skips are possible, done by reading and discarding
    // through sourceRead so unserved head bytes are consumed first.
    if (n < 0)
        return -1;
    OPJ_OFF_T done = 0;
    uint8_t scratch[4096];
    while (done < n) {
        const OPJ_SIZE_T got = sourceRead(scratch, OPJ_SIZE_T(std::min<OPJ_OFF_T>(n - done, sizeof scratch)), user);
        if (got == OPJ_SIZE_T(-1))
            break;
        done += OPJ_OFF_T(got);
    }
    // A skip that passed some bytes before the data ran out reports that partial count; one that
    // passed none reports -1.
    return done > 0 || n == 0 ? done : -1;
}

// ---- writing: a seekable memory sink --------------------------------------------------

struct Sink {
    // bytes is the whole encoded file so far; pos is the write position, which can lie before the
    // end after the encoder seeks back.
    std::vector<uint8_t> bytes;
    size_t pos = 0;
    // Set when growing the buffer throws, so writeJpeg2000 reports lack of memory instead of the
    // library's error text.
    bool outOfMemory = false;
};

// Grows the buffer to cover pos + n, then writes from pos; writing after a seek back overwrites
// earlier bytes without moving the end. E.g. size 100, pos 40, n 8: no growth, bytes 40 to 47
// replaced, pos becomes 48.
OPJ_SIZE_T sinkWrite(void* src, OPJ_SIZE_T n, void* user)
{
    auto* s = static_cast<Sink*>(user);
    try {
        if (s->bytes.size() < s->pos + n)
            s->bytes.resize(s->pos + n);
    } catch (const std::bad_alloc&) {
        s->outOfMemory = true;
        return OPJ_SIZE_T(-1);
    }
    std::memcpy(s->bytes.data() + s->pos, src, n);
    s->pos += n;
    return n;
}

// Seeking past the end grows the buffer with zero bytes up to pos, so no gap is left
// uninitialised; negative positions are refused.
OPJ_BOOL sinkSeek(OPJ_OFF_T pos, void* user)
{
    auto* s = static_cast<Sink*>(user);
    if (pos < 0)
        return OPJ_FALSE;
    try {
        if (s->bytes.size() < size_t(pos))
            s->bytes.resize(size_t(pos));
    } catch (const std::bad_alloc&) {
        s->outOfMemory = true;
        return OPJ_FALSE;
    }
    s->pos = size_t(pos);
    return OPJ_TRUE;
}

OPJ_OFF_T sinkSkip(OPJ_OFF_T n, void* user)
{
    auto* s = static_cast<Sink*>(user);
    // A skip is a seek relative to pos, so a negative n moves back; the full n is reported on
    // success.
    return sinkSeek(OPJ_OFF_T(s->pos) + n, user) ? n : -1;
}

// ---- samples ------------------------------------------------------------------------------

/// Maps a component's samples to 8 bits: a table up to 16 bits, a shift above.
class ToByte {
public:
    // Precision is clamped to 1..31 to keep the shifts below defined; signed components are moved
    // up by half their range, e.g. signed 12-bit samples get offset 2048 and max 4095.
    explicit ToByte(const opj_image_comp_t& c)
        : m_prec(int(std::clamp<OPJ_UINT32>(c.prec, 1, 31))),
          m_offset(c.sgnd ? int64_t(1) << (m_prec - 1) : 0),
          m_max((int64_t(1) << m_prec) - 1)
    {
        // Up to 16 bits a table of at most 65,536 entries rounds each value to the nearest byte:
        // for 12 bits, 4095 maps to 255 and 2048 to (2048 * 255 + 2047) / 4095 = 128.
        if (m_prec <= 16) {
            m_table.resize(size_t(m_max) + 1);
            for (int64_t v = 0; v <= m_max; ++v)
                m_table[size_t(v)] = uint8_t((v * 255 + m_max / 2) / m_max);
        }
    }
    uint8_t operator()(OPJ_INT32 sample) const
    {
        // Samples outside the declared precision are clamped after the offset, so the table index
        // stays within 0..m_max.
        const int64_t v = std::clamp<int64_t>(int64_t(sample) + m_offset, 0, m_max);
        // Above 16 bits the top 8 bits are kept by shifting, which truncates; 20-bit samples shift
        // right by 12.
        return m_table.empty() ? uint8_t(v >> (m_prec - 8)) : m_table[size_t(v)];
    }

private:
    int m_prec;
    int64_t m_offset, m_max;
    std::vector<uint8_t> m_table;
};

enum class Family { grey, rgb, ycc, other };

// Unknown and unspecified spaces are guessed from the component count: three or more are treated
// as RGB, fewer as grey; any space not listed becomes Family::other, which the reader refuses.
Family familyOf(const opj_image_t& img)
{
    switch (img.color_space) {
    case OPJ_CLRSPC_GRAY: return Family::grey;
    case OPJ_CLRSPC_SRGB: return Family::rgb;
    case OPJ_CLRSPC_SYCC: return Family::ycc;
    case OPJ_CLRSPC_UNKNOWN:
    case OPJ_CLRSPC_UNSPECIFIED: return img.numcomps >= 3 ? Family::rgb : Family::grey;
    default: return Family::other;
    }
}

uint8_t clamp8(int v)
{
    return uint8_t(std::clamp(v, 0, 255));
}

/// sYCC (full range) to blue, green, red; 16 fractional bits.
void yccToBgr(int y, int cb, int cr, uint8_t* bgr)
{
    // Chroma is centred on 128, so neutral grey has cb = cr = 0 here.
    cb -= 128;
    cr -= 128;
    // Constants are the conversion coefficients times 65536; adding 32768 before the shift rounds,
    // e.g. cr 228 becomes 100 and adds (9188100 + 32768) >> 16 = 140 to y.
    const int r = y + ((91881 * cr + 32768) >> 16);
    // Subtracting 32768 inside the shift rounds the amount taken from y as well.
    const int g = y - ((22554 * cb + 46802 * cr - 32768) >> 16);
    const int b = y + ((116130 * cb + 32768) >> 16);
    // Stored blue first, the byte order the rgb24 rows use throughout this file.
    bgr[0] = clamp8(b);
    bgr[1] = clamp8(g);
    bgr[2] = clamp8(r);
}

/// Whether the stream's last two bytes are known not to be the
/// end-of-codestream marker. The library checks lengths against the stream
/// size and gives up before reading past the end, so a missing end marker is
/// what shows a cut file.
bool missingEoc(const Source& src)
{
    // A size or base that is unknown returns false, letting failDecode fall back to the library's
    // message.
    const int64_t size = src.in->size();
    if (size < 0 || src.base < 0)
        return false;   // cannot tell
    // Fewer than two bytes after base cannot hold the end marker.
    if (size < src.base + 2)
        return true;
    uint8_t tail[2];
    // A failed seek or read counts as unknown; moving the stream here is harmless because this
    // runs only after decoding has failed.
    if (!src.in->seek(size - 2) || !src.in->readExact(tail, 2))
        return false;
    return tail[0] != 0xFF || tail[1] != 0xD9;
}

/// Why the library gave up: data that ran out is a truncated file, anything
/// else the library's own text.
void failDecode(ProgressRecord& progress, const Source& src, const std::string& error, const char* fallback)
{
    // Either sign of running out makes the failure a truncation, reported at the stream size when
    // known, else at the current position.
    if (src.hitEnd || missingEoc(src))
        progress.failTruncated(src.in->size() >= 0 ? src.in->size() : src.in->position());
    else if (!error.empty())
        progress.fail(IoError::invalid, error);
    else
        progress.fail(IoError::invalid, fallback);
}

void readJpeg2000(InStream& in, Image& bmp, CodecParams& params, bool paramsOnly, ProgressRecord& progress)
{
    Source src;
    src.in = &in;
    // base is taken before the signature read so that sourceSeek and sourceSkip count offsets from
    // the first signature byte.
    src.base = in.position();
    // A short file can return fewer than 12 bytes; the checks below use headSize, not the array
    // size.
    src.headSize = in.read(src.head, sizeof src.head);
    OPJ_CODEC_FORMAT kind;
    if (src.headSize == sizeof src.head && std::memcmp(src.head, kJp2Signature, sizeof kJp2Signature) == 0)
        kind = OPJ_CODEC_JP2;
    else if (src.headSize >= 4 && std::memcmp(src.head, kCodestreamSignature, 4) == 0)
        kind = OPJ_CODEC_J2K;
    else {
        // Fewer than 4 bytes cannot hold even the codestream signature, so that is reported as
        // truncation rather than as a wrong format.
        if (src.headSize < 4)
            progress.failTruncated(in.position());
        else
            progress.fail(IoError::invalid, "no JPEG 2000 signature");
        return;
    }

    Codec codec{opj_create_decompress(kind)};
    Stream stream{opj_stream_create(kStreamChunk, OPJ_TRUE)};
    if (!codec.p || !stream.p) {
        progress.failTooLarge("no memory for the JPEG 2000 decoder");
        return;
    }
    std::string error;
    // Installed before any library call that can fail, so the first error text is captured.
    silence(codec.p, &error);
    // src is declared before stream and so outlives it; no free function is given because the
    // library does not own src.
    opj_stream_set_user_data(stream.p, &src, nullptr);
    opj_stream_set_read_function(stream.p, sourceRead);
    opj_stream_set_skip_function(stream.p, sourceSkip);
    opj_stream_set_seek_function(stream.p, sourceSeek);
    const int64_t size = in.size();
    // The length is known only when both size and base are; 0 means unknown, which also turns off
    // the sample cap below.
    const uint64_t streamBytes = src.base >= 0 && size >= src.base ? uint64_t(size - src.base) : 0;
    if (streamBytes > 0)
        opj_stream_set_user_data_length(stream.p, streamBytes);

    opj_dparameters_t dp;
    opj_set_default_decoder_parameters(&dp);
    OpjImage image;
    // Strict mode keeps the library from decoding a partial codestream; failDecode then separates
    // truncation from other errors.
    if (!opj_setup_decoder(codec.p, &dp) || !opj_decoder_set_strict_mode(codec.p, OPJ_TRUE)
        || !opj_read_header(stream.p, codec.p, &image.p) || !image.p) {
        failDecode(progress, src, error, "invalid JPEG 2000 header");
        return;
    }
    // Checked before comps[0] is read for bitsPerSample.
    if (image.p->numcomps == 0) {
        progress.failInvalid("JPEG 2000 component count 0");
        return;
    }
    if (image.p->x1 <= image.p->x0 || image.p->y1 <= image.p->y0) {
        progress.failInvalid("JPEG 2000 image area " + std::to_string(image.p->x0) + "," + std::to_string(image.p->y0)
                             + " to " + std::to_string(image.p->x1) + "," + std::to_string(image.p->y1));
        return;
    }

    const opj_image_t& head = *image.p;
    const Family headFamily = familyOf(head);
    if (headFamily == Family::other) {
        progress.failUnsupported("JPEG 2000 colour space " + colourSpaceName(head.color_space));
        return;
    }
    // Both differences are positive after the area check; a side above INT32_MAX cannot fit the
    // int dimensions used for the bitmap.
    const uint64_t w64 = head.x1 - head.x0, h64 = head.y1 - head.y0;
    if (w64 > INT32_MAX || h64 > INT32_MAX) {
        progress.failTooLarge(sizeText(w64, h64) + " pixels");
        return;
    }
    const int w = int(w64), h = int(h64);
    // params describe the header: bitsPerSample comes from the first component only, and the DPI
    // is the default because no resolution is read here.
    params.setImageCount(1);
    params.bitsPerSample = int(head.comps[0].prec);
    params.samplesPerPixel = headFamily == Family::grey ? 1 : 3;
    params.setDpiX(kDefaultDpi);
    params.setDpiY(kDefaultDpi);
    params.width = params.storedWidth = w;
    params.height = params.storedHeight = h;
    // With paramsOnly nothing is decoded and bmp is not touched.
    if (paramsOnly)
        return;

    // Each component counts at its own size, so subsampled chroma counts less: 1000 x 1000 with
    // two chroma components subsampled 2 x 2 gives 1,000,000 + 2 * 250,000 = 1,500,000.
    uint64_t samples = 0;
    for (OPJ_UINT32 i = 0; i < head.numcomps; ++i)
        samples += uint64_t(head.comps[i].w) * head.comps[i].h;
    if (w64 * h64 > Image::pixelLimit()) {
        progress.failTooLarge(Image::pixelLimitText(w64, h64));
        return;
    }
    // E.g. a 1000-byte file may claim max(12,582,912, 4,096,000) = 12,582,912 samples, a
    // 10,000-byte file 40,960,000.
    if (streamBytes > 0 && samples > std::max(kAlwaysAllowedSamples, streamBytes * kSamplesPerByte)) {
        progress.failTooLarge(sizeText(w64, h64) + " pixels in a " + std::to_string(streamBytes)
                              + "-byte JPEG 2000 file");
        return;
    }
    if (!opj_decode(codec.p, stream.p, image.p) || !opj_end_decompress(codec.p, stream.p)) {
        failDecode(progress, src, error, "invalid JPEG 2000 data");
        return;
    }

    // Decoding may have changed the components (palette, channel definitions).
    const opj_image_t& img = *image.p;
    const Family family = familyOf(img);
    if (img.numcomps == 0) {
        progress.failInvalid("JPEG 2000 component count 0");
        return;
    }
    if (family == Family::other) {
        progress.failUnsupported("JPEG 2000 colour space " + colourSpaceName(img.color_space));
        return;
    }
    const OPJ_UINT32 n = img.numcomps;
    const bool grey = family == Family::grey;
    // Component indices for the three channels: 0,1,2 with three or more components, 0,1,1 with
    // two, 0,0,0 with one; grey reads only used[0], and components beyond the third are ignored.
    OPJ_UINT32 used[3] = {0, std::min<OPJ_UINT32>(1, n - 1), 0};
    used[2] = n >= 3 ? 2 : used[1];
    const int channels = grey ? 1 : 3;
    for (int c = 0; c < channels; ++c) {
        const opj_image_comp_t& comp = img.comps[used[c]];
        // The mapping below divides by dx and dy and clamps to w - 1 and h - 1, so each chosen
        // component needs data and nonzero sizes and steps.
        if (!comp.data || comp.w == 0 || comp.h == 0 || comp.dx == 0 || comp.dy == 0) {
            progress.fail(IoError::invalid, "JPEG 2000 component " + std::to_string(used[c]) + " has no samples");
            return;
        }
    }
    // Uses the header values saved in params, so a one-component 1-bit file decodes to a bw1
    // bitmap.
    const bool oneBit = params.bitsPerSample == 1 && params.samplesPerPixel == 1;
    if (!bmp.allocate(w, h, oneBit ? PixelFormat::bw1 : PixelFormat::rgb24)) {
        progress.failTooLarge("no memory for " + sizeText(uint64_t(w), uint64_t(h)) + " pixels");
        return;
    }

    // Per component: a sample-to-byte map and the sample column of every pixel
    // (components may be subsampled or offset on the reference grid).
    std::vector<ToByte> toByte;
    std::vector<std::vector<uint32_t>> column(static_cast<size_t>(channels));
    for (int c = 0; c < channels; ++c) {
        const opj_image_comp_t& comp = img.comps[used[c]];
        toByte.emplace_back(comp);
        column[size_t(c)].resize(size_t(w));
        for (int x = 0; x < w; ++x) {
            // Pixel x sits at img.x0 + x on the reference grid; dividing by dx gives the
            // component's grid position and subtracting comp.x0 its column, e.g. img.x0 0, dx 2,
            // comp.x0 0 maps x = 5 to column 2.
            const int64_t cx = int64_t((uint64_t(img.x0) + uint64_t(x)) / comp.dx) - int64_t(comp.x0);
            column[size_t(c)][size_t(x)] = uint32_t(std::clamp<int64_t>(cx, 0, int64_t(comp.w) - 1));
        }
    }

    // 100 / h, e.g. 0.5 for a 200-row picture.
    progress.scale = 100.0 / h;
    for (int y = 0; y < h; ++y) {
        // A cancel leaves bmp allocated, with rows from y onward not written.
        if (progress.cancelled())
            return;
        const OPJ_INT32* rows[3];
        for (int c = 0; c < channels; ++c) {
            const opj_image_comp_t& comp = img.comps[used[c]];
            // Rows use the same mapping as columns, giving one source row per channel for this
            // output row.
            const int64_t cy = int64_t((uint64_t(img.y0) + uint64_t(y)) / comp.dy) - int64_t(comp.y0);
            rows[c] = comp.data + size_t(std::clamp<int64_t>(cy, 0, int64_t(comp.h) - 1)) * comp.w;
        }
        uint8_t* dst = bmp.row(y);
        if (oneBit) {
            // The row is cleared because bits are only ORed in; a sample mapping to 128 or more
            // sets its bit, most significant first: x = 10 sets 0x20 in byte 1.
            std::memset(dst, 0, bmp.rowLength());
            for (int x = 0; x < w; ++x)
                if (toByte[0](rows[0][column[0][size_t(x)]]) >= 128)
                    dst[x >> 3] |= uint8_t(0x80 >> (x & 7));
        } else if (grey) {
            for (int x = 0; x < w; ++x)
                std::memset(dst + 3 * x, toByte[0](rows[0][column[0][size_t(x)]]), 3);
        } else {
            for (int x = 0; x < w; ++x) {
                const uint8_t a = toByte[0](rows[0][column[0][size_t(x)]]);
                const uint8_t b = toByte[1](rows[1][column[1][size_t(x)]]);
                const uint8_t c = toByte[2](rows[2][column[2][size_t(x)]]);
                if (family == Family::ycc) {
                    yccToBgr(a, b, c, dst + 3 * x);
                } else {
                    // RGB components are stored reversed, so byte 0 is blue from the third
                    // component.
                    dst[3 * x] = c;
                    dst[3 * x + 1] = b;
                    dst[3 * x + 2] = a;
                }
            }
        }
        progress.rowDone(y + 1);
    }
}

// ---- writing ------------------------------------------------------------------------------

/// Reads the option text back into encoder settings: "rate=" is the size as a
/// fraction of the raw samples (1 or more, or nonsense, lossless), "prg=" the
/// progression order.
void applyOptions(std::string_view text, opj_cparameters_t& cp)
{
    while (!text.empty()) {
        // Options are separated by single spaces; the min covers the last option, which has no
        // space after it.
        const size_t end = std::min(text.find(' '), text.size());
        const std::string_view option = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        const size_t eq = option.find('=');
        // Tokens without '=' and unknown keys are skipped.
        if (eq == std::string_view::npos)
            continue;
        const std::string_view key = option.substr(0, eq), value = option.substr(eq + 1);
        if (key == "rate") {
            double rate = 1.0;
            // from_chars leaves rate at 1.0 when the value is not a number, which makes the output
            // lossless; rate 0.25 gives ratio 4.
            std::from_chars(value.data(), value.data() + value.size(), rate);
            // The library takes a compression ratio; 0 marks the layer lossless.
            cp.tcp_rates[0] = (rate > 0 && rate < 1) ? float(1.0 / rate) : 0.0f;
        } else if (key == "prg") {
            // Any other prg value leaves the library's default order.
            if (value == "lrcp")
                cp.prog_order = OPJ_LRCP;
            else if (value == "rlcp")
                cp.prog_order = OPJ_RLCP;
        }
    }
}

void writeJpeg2000(OutStream& out, Image& bmp, CodecParams& params, ProgressRecord& progress, OPJ_CODEC_FORMAT kind)
{
    if (bmp.empty()) {
        progress.fail(IoError::invalid, "no picture to write");
        return;
    }
    // A bw1 picture forces 1-bit grey output whatever params ask, and the change stays visible in
    // params to the caller.
    if (bmp.pixelFormat() == PixelFormat::bw1) {
        params.bitsPerSample = 1;
        params.j2kColorSpace = 0;
    }
    Image copy;
    Image* img = &bmp;
    // Other formats are encoded from a temporary rgb24 copy; bmp itself is left as it is.
    if (bmp.pixelFormat() != PixelFormat::bw1 && bmp.pixelFormat() != PixelFormat::rgb24) {
        if (!copyAs(bmp, PixelFormat::rgb24, copy)) {
            progress.failTooLarge("no memory for " + sizeText(uint64_t(bmp.width()), uint64_t(bmp.height())) + " pixels");
            return;
        }
        img = &copy;
    }
    const int w = img->width(), h = img->height();
    const bool oneBit = img->pixelFormat() == PixelFormat::bw1;
    // A precision outside 1..16 falls back to 8 bits.
    const int prec = params.bitsPerSample >= 1 && params.bitsPerSample <= 16 ? params.bitsPerSample : 8;
    const bool grey = params.j2kColorSpace == 0;
    const Image* alpha = bmp.alphaIfAny();
    bool withAlpha = false;
    // An alpha component is written only for colour output and only when some alpha byte is below
    // 255; fully opaque alpha is dropped.
    if (!grey && alpha && !alpha->empty())
        for (int y = 0; y < alpha->height() && !withAlpha; ++y) {
            const uint8_t* a = alpha->row(y);
            withAlpha = std::any_of(a, a + alpha->width(), [](uint8_t v) { return v != 255; });
        }
    const OPJ_UINT32 comps = grey ? 1 : (withAlpha ? 4 : 3);

    // Four entries cover the largest case, RGB plus alpha; unused entries stay zero.
    opj_image_cmptparm_t cmpt[4];
    std::memset(cmpt, 0, sizeof cmpt);
    for (OPJ_UINT32 i = 0; i < comps; ++i) {
        cmpt[i].dx = cmpt[i].dy = 1;
        cmpt[i].w = OPJ_UINT32(w);
        cmpt[i].h = OPJ_UINT32(h);
        cmpt[i].prec = OPJ_UINT32(prec);
        cmpt[i].sgnd = 0;
    }
    OpjImage image{opj_image_create(comps, cmpt, grey ? OPJ_CLRSPC_GRAY : OPJ_CLRSPC_SRGB)};
    if (!image.p) {
        progress.failTooLarge("no memory for " + sizeText(uint64_t(w), uint64_t(h)) + " pixels");
        return;
    }
    image.p->x0 = image.p->y0 = 0;
    image.p->x1 = OPJ_UINT32(w);
    image.p->y1 = OPJ_UINT32(h);
    if (withAlpha)
        image.p->comps[3].alpha = 1;   // opacity

    // byte * largest / 255, truncated
    const int largest = (1 << prec) - 1;
    // E.g. for 12 bits, largest 4095, byte 128 maps to 128 * 4095 / 255 = 2055; for 1 bit only 255
    // maps to 1.
    OPJ_INT32 scale[256];
    for (int v = 0; v < 256; ++v)
        scale[v] = OPJ_INT32(v * largest / 255);

    progress.scale = 100.0 / h;
    for (int y = 0; y < h; ++y) {
        if (progress.cancelled())
            return;
        const uint8_t* src = img->row(y);
        const size_t at = size_t(y) * size_t(w);
        if (oneBit) {
            OPJ_INT32* g = image.p->comps[0].data + at;
            for (int x = 0; x < w; ++x)
                g[x] = (src[x >> 3] & (0x80 >> (x & 7))) ? scale[255] : 0;
        } else if (grey) {
            OPJ_INT32* g = image.p->comps[0].data + at;
            for (int x = 0; x < w; ++x)
                g[x] = scale[greyOf(src[3 * x + 2], src[3 * x + 1], src[3 * x])];
        } else {
            OPJ_INT32* r = image.p->comps[0].data + at;
            OPJ_INT32* g = image.p->comps[1].data + at;
            OPJ_INT32* b = image.p->comps[2].data + at;
            for (int x = 0; x < w; ++x) {
                b[x] = scale[src[3 * x]];
                g[x] = scale[src[3 * x + 1]];
                r[x] = scale[src[3 * x + 2]];
            }
            if (withAlpha) {
                const uint8_t* a = alpha->row(y);
                OPJ_INT32* o = image.p->comps[3].data + at;
                for (int x = 0; x < w; ++x)
                    o[x] = scale[a[x]];
            }
        }
        progress.rowDone(y + 1);
    }

    opj_cparameters_t cp;
    opj_set_default_encoder_parameters(&cp);
    cp.tcp_numlayers = 1;
    cp.cp_disto_alloc = 1;   // also keeps the lossless path of the library from crashing
    // 0 selects the reversible 5/3 wavelet.
    cp.irreversible = 0;
    // The multiple-component transform applies only when there are at least three components.
    cp.tcp_mct = comps >= 3 ? 1 : 0;
    cp.numresolution = kMaxResolutions;
    // Levels drop until the smaller side keeps at least one sample at the coarsest level: a
    // smaller side of 20 gives 20 >> 5 = 0, then 20 >> 4 = 1, so 5 resolutions.
    while (cp.numresolution > 1 && (std::min(w, h) >> (cp.numresolution - 1)) == 0)
        --cp.numresolution;
    // Rate and progression go through their option text, so the writer follows the same rules as
    // the text produced by j2kOptionText.
    applyOptions(j2kOptionText(params.j2kRate, params.j2kProgression), cp);

    Sink sink;
    Codec codec{opj_create_compress(kind)};
    Stream stream{opj_stream_create(kStreamChunk, OPJ_FALSE)};
    if (!codec.p || !stream.p) {
        progress.failTooLarge("no memory for the JPEG 2000 encoder");
        return;
    }
    std::string error;
    silence(codec.p, &error);
    // sink is declared before stream and so outlives it.
    opj_stream_set_user_data(stream.p, &sink, nullptr);
    opj_stream_set_write_function(stream.p, sinkWrite);
    opj_stream_set_skip_function(stream.p, sinkSkip);
    opj_stream_set_seek_function(stream.p, sinkSeek);
    if (!opj_setup_encoder(codec.p, &cp, image.p) || !opj_start_compress(codec.p, image.p, stream.p)
        || !opj_encode(codec.p, stream.p) || !opj_end_compress(codec.p, stream.p)) {
        if (sink.outOfMemory)
            progress.failTooLarge("no memory for the encoded JPEG 2000 data");
        else
            progress.fail(IoError::invalid, error.empty() ? std::string("JPEG 2000 encoder failed") : error);
        return;
    }
    // out receives bytes only after encoding fully succeeds, so a failure or a cancel during
    // sample filling writes nothing.
    if (!out.write(sink.bytes.data(), sink.bytes.size()))
        progress.fail(IoError::io, "write failed");
}

}  // namespace

std::string j2kOptionText(double rate, uint8_t progression)
{
    char number[64];
    // Up to 15 significant digits, e.g. 0.1 gives "rate=0.1".
    const auto r = std::to_chars(number, number + sizeof number, rate, std::chars_format::general, 15);
    std::string text = "rate=";
    text.append(number, r.ptr);
    // Progression values other than 0 and 1 add no prg option, leaving the library's default
    // order.
    if (progression == 0)
        text += " prg=lrcp";
    else if (progression == 1)
        text += " prg=rlcp";
    return text;
}

void readJp2Stream(InStream& in, Image& bmp, CodecParams& params, bool paramsOnly, ProgressRecord& progress)
{
    // Both readers share one path that picks JP2 or raw codestream from the signature, so either
    // entry accepts either form.
    readJpeg2000(in, bmp, params, paramsOnly, progress);
}

void readJ2kStream(InStream& in, Image& bmp, CodecParams& params, bool paramsOnly, ProgressRecord& progress)
{
    readJpeg2000(in, bmp, params, paramsOnly, progress);
}

void writeJp2Stream(OutStream& out, Image& bmp, CodecParams& params, ProgressRecord& progress)
{
    // The writers differ only in the codec kind, which decides whether the output is a JP2 file or
    // a raw codestream.
    writeJpeg2000(out, bmp, params, progress, OPJ_CODEC_JP2);
}

void writeJ2kStream(OutStream& out, Image& bmp, CodecParams& params, ProgressRecord& progress)
{
    writeJpeg2000(out, bmp, params, progress, OPJ_CODEC_J2K);
}

}  // namespace brimvale
