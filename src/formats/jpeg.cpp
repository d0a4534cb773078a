// JPEG through libjpeg's 6b interface. The library reads from and writes to our
// streams through its source and destination managers; its errors longjmp back
// to a guard around each library call and become a failure with its own text.
#include "formats/jpeg.h"

#include <algorithm>
#include <climits>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <jerror.h>

#include "formats/writer_support.h"

namespace brimvale {

namespace {

// Both the decoder's input buffer and the encoder's output buffer get this many bytes; the library
// refills or flushes them through the source and destination callbacks.
constexpr size_t kBufferSize = 64 * 1024;
// The opening read takes kSoiPositions + 2 bytes, so a three-byte start marker beginning at
// position 149 is still fully in the buffer.
constexpr size_t kSoiPositions = 150;   // the start-of-image may begin at positions 0..149
// Passed to jpeg_save_markers as the most bytes kept per marker; it is at least any segment's
// length, so saved segments are never cut.
constexpr unsigned kMarkerLimit = 0xFFFF;
// markersToWrite drops longer segments, which could not be written as one marker.
constexpr size_t kLongestMarker = 65533;  // 16-bit segment length minus its own two bytes
// A real progressive file has about ten scans; thousands only burn time.
constexpr int kMaxScans = 500;
// Huffman coding spends at least one bit per 8x8 block and scan, so a genuine
// file holds no more than about 512 pixels per byte. Allow eight times that
// (arithmetic coding packs tighter), and anything up to 16M pixels.
constexpr uint64_t kPixelsPerByte = 4096;
// Example: a 2,000-byte file may hold max(16,777,216, 2,000 x 4,096 = 8,192,000) pixels, so a
// 20,000,000-pixel header is refused, while any picture up to 16,777,216 pixels passes whatever
// the file size.
constexpr uint64_t kAlwaysAllowedPixels = uint64_t(1) << 24;

// Marker codes as they appear in saved and written segments: APP0, APP1, APP2, APP14 and the
// comment marker.
constexpr uint8_t kApp0 = 0xE0, kApp1 = 0xE1, kApp2 = 0xE2, kApp14 = 0xEE, kCom = 0xFE;
// Compared with memcmp over six bytes, so the two trailing zero bytes of the EXIF identifier are
// both checked.
constexpr char kExifId[] = "Exif\0";          // 6 bytes with the implicit NUL
constexpr char kIccId[] = "ICC_PROFILE";      // 12 bytes with the implicit NUL

// Base of Decoder and Encoder; cinfo.client_data points at it, which is how every library callback
// finds its own object.
struct JumpTarget {
    std::jmp_buf jump;
    // Kept so libraryErrorKind can sort the failure into a kind.
    int code = 0;                          // the library's message code of the error
    char message[JMSG_LENGTH_MAX] = {};    // and its text
};

// Replaces the library's error_exit, which must not return: it records the code and text, then
// longjmps back into the guard around the current call, which then reports failure.
[[noreturn]] void onError(j_common_ptr cinfo)
{
    auto* target = static_cast<JumpTarget*>(cinfo->client_data);
    target->code = cinfo->err->msg_code;
    (*cinfo->err->format_message)(cinfo, target->message);
    std::longjmp(target->jump, 1);
}

// Errors about size or memory become tooLarge, features the library lacks become unsupported, a
// write error becomes io; every other code counts as invalid data.
IoError libraryErrorKind(int code)
{
    switch (code) {
    case JERR_IMAGE_TOO_BIG:
    case JERR_WIDTH_OVERFLOW:
    case JERR_OUT_OF_MEMORY: return IoError::tooLarge;
    case JERR_ARITH_NOTIMPL:
    case JERR_BAD_PRECISION:
    case JERR_CONVERSION_NOTIMPL:
    case JERR_NOT_COMPILED:
    case JERR_SOF_UNSUPPORTED: return IoError::unsupported;
    case JERR_FILE_WRITE: return IoError::io;
    default: return IoError::invalid;
    }
}

/// Fails with the library's own text for the error it raised.
void failFromLibrary(ProgressRecord& progress, const JumpTarget& target, const char* fallback)
{
    // No text recorded: the caller's fallback wording is used, reported as invalid data.
    if (target.message[0] == 0) {
        progress.fail(IoError::invalid, fallback);
        return;
    }
    progress.fail(libraryErrorKind(target.code), target.message);
}

// Gives "W x H", e.g. "4000 x 3000", for messages.
std::string sizeText(uint64_t w, uint64_t h)
{
    return std::to_string(w) + " x " + std::to_string(h);
}

// The library's emit_message still counts warnings before it would call this, so silencing output
// leaves the count intact.
void onOutputMessage(j_common_ptr) {}   // warnings are counted, never printed

// Must run before jpeg_create_*, which already needs a working error manager; client_data is set
// from a JumpTarget reference, which decoderOf and encoderOf rely on.
void installErrorManager(jpeg_common_struct& cinfo, jpeg_error_mgr& err, JumpTarget& target)
{
    cinfo.err = jpeg_std_error(&err);
    err.error_exit = onError;
    err.output_message = onOutputMessage;
    cinfo.client_data = &target;
}

// ---- reading ---------------------------------------------------------------------------

struct Decoder : JumpTarget {
    // Created by jpeg_create_decompress only after the error manager is installed; the destructor
    // destroys it when created is set.
    jpeg_decompress_struct cinfo{};
    jpeg_error_mgr err{};
    jpeg_source_mgr source{};
    jpeg_progress_mgr monitor{};
    // The stream fillInput and skipInput read from.
    InStream* in = nullptr;
    // Holds the start-of-image probe first, then every refill.
    std::vector<uint8_t> buffer;
    // Set before jpeg_create_decompress so the destructor also cleans up after a create that
    // failed part way.
    bool created = false;
    bool endOfData = false;      // the stream ran dry and an end marker was made up
    bool missingData = false;    // the entropy decoder then lacked bits it needed
    // Set by onDecodeProgress so failDecode can report the scan limit rather than the error code
    // used to stop.
    bool tooManyScans = false;
    // The library's original emit_message, chained by onDecodeMessage so warnings are still
    // counted.
    void (*countWarning)(j_common_ptr, int) = nullptr;   // the library's own message handler

    Decoder() = default;
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
    ~Decoder()
    {
        if (created)
            jpeg_destroy_decompress(&cinfo);
    }
};

// client_data was set from a JumpTarget*, so it is cast back to that type first and only then down
// to Decoder.
Decoder& decoderOf(j_decompress_ptr cinfo)
{
    return *static_cast<Decoder*>(static_cast<JumpTarget*>(cinfo->client_data));
}

// The stream needs no setup at the start or end of decoding.
void initSource(j_decompress_ptr) {}
void termSource(j_decompress_ptr) {}

// The library calls this whenever its input buffer is empty; it always reports data available,
// making up an end marker once the stream is dry.
boolean fillInput(j_decompress_ptr cinfo)
{
    Decoder& d = decoderOf(cinfo);
    size_t n = d.in->read(d.buffer.data(), d.buffer.size());
    if (n == 0) {
        // Hand the library an end-of-image marker, so whatever was decoded
        // comes out; a missing end marker alone costs nothing, missing coded
        // data shows as the decoder's complaint and is reported afterwards.
        d.endOfData = true;
        // Goes through onDecodeMessage, but only JWRN_HIT_MARKER sets missingData, so this warning
        // alone does not.
        WARNMS(cinfo, JWRN_JPEG_EOF);
        // The buffer holds 64 KiB, so the two marker bytes always fit.
        d.buffer[0] = 0xFF;
        d.buffer[1] = JPEG_EOI;
        n = 2;
    }
    d.source.next_input_byte = d.buffer.data();
    d.source.bytes_in_buffer = n;
    return TRUE;
}

// The library calls this to pass over segment data it does not want; bytes still buffered are
// consumed first.
void skipInput(j_decompress_ptr cinfo, long count)
{
    if (count <= 0)
        return;
    Decoder& d = decoderOf(cinfo);
    size_t n = size_t(count);
    // Example: skipping 100 bytes with 40 buffered falls through, empties the buffer and skips the
    // remaining 60 in the stream.
    if (n <= d.source.bytes_in_buffer) {
        d.source.next_input_byte += n;
        d.source.bytes_in_buffer -= n;
        return;
    }
    n -= d.source.bytes_in_buffer;
    d.source.next_input_byte = d.buffer.data();
    d.source.bytes_in_buffer = 0;
    // A negative position or size means the stream cannot report it, so seeking is not tried.
    const int64_t pos = d.in->position(), size = d.in->size();
    if (pos >= 0 && size >= 0) {
        // The target is clamped to the stream's size, and n is capped so pos + n cannot overflow
        // int64_t.
        d.in->seek(std::min<int64_t>(size, pos + int64_t(std::min<size_t>(n, size_t(INT64_MAX / 2)))));
        return;
    }
    // Without seeking, the bytes are read and dropped; at the end of data the loop stops and the
    // next fill makes up the end marker.
    while (n > 0) {
        const size_t got = d.in->read(d.buffer.data(), std::min(n, d.buffer.size()));
        if (got == 0)
            break;
        n -= got;
    }
}

// A negative level is a warning; JWRN_HIT_MARKER after the made-up end marker means the entropy
// decoder met it where coded bits should be, so data was missing.
void onDecodeMessage(j_common_ptr cinfo, int level)
{
    if (level < 0 && cinfo->err->msg_code == JWRN_HIT_MARKER) {
        Decoder& d = decoderOf(reinterpret_cast<j_decompress_ptr>(cinfo));
        if (d.endOfData)
            d.missingData = true;
    }
    // Always chains to the library's handler, so the warning count stays correct.
    decoderOf(reinterpret_cast<j_decompress_ptr>(cinfo)).countWarning(cinfo, level);
}

// The library calls the monitor as decoding proceeds; past kMaxScans scans it flags the decoder
// and aborts through the error path with a made-up code.
void onDecodeProgress(j_common_ptr cinfo)
{
    if (reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > kMaxScans) {
        decoderOf(reinterpret_cast<j_decompress_ptr>(cinfo)).tooManyScans = true;
        ERREXIT(cinfo, JERR_NOT_COMPILED);
    }
}

/// Offset of 0xFF 0xD8 0xFF starting at one of the first 150 positions, or -1.
long findStartOfImage(const uint8_t* p, size_t n)
{
    // i + 2 < n makes sure all three bytes of the pattern lie inside the n bytes read.
    for (size_t i = 0; i < kSoiPositions && i + 2 < n; ++i)
        if (p[i] == 0xFF && p[i + 1] == 0xD8 && p[i + 2] == 0xFF)
            return long(i);
    return -1;
}

// Reads the TIFF data in the byte order its header declares: "II" little-endian, "MM" big-endian.
uint32_t exifU32(const uint8_t* p, bool le)
{
    return le ? uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24
              : uint32_t(p[3]) | uint32_t(p[2]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[0]) << 24;
}

uint16_t exifU16(const uint8_t* p, bool le)
{
    return le ? uint16_t(p[0] | p[1] << 8) : uint16_t(p[1] | p[0] << 8);
}

struct ExifResolution {
    uint32_t xNum = 0, xDen = 0, yNum = 0, yDen = 0;
    // Stays 2 (inch) when the block has no ResolutionUnit tag.
    int unit = 2;   // ResolutionUnit: 1 none, 2 inch, 3 centimetre
};

/// Reads the resolution tags of the first directory of an APP1 EXIF block;
/// false when the block is not a readable EXIF directory.
bool parseExif(const std::vector<uint8_t>& data, ExifResolution& res)
{
    constexpr size_t kTiffStart = 6;   // after "Exif\0\0"
    // At least eight TIFF header bytes are needed: the byte order, the value 42 and the first
    // directory's offset.
    if (data.size() < kTiffStart + 8 || std::memcmp(data.data(), kExifId, 6) != 0)
        return false;
    const uint8_t* t = data.data() + kTiffStart;
    const size_t n = data.size() - kTiffStart;
    bool le;
    if (t[0] == 'I' && t[1] == 'I')
        le = true;
    else if (t[0] == 'M' && t[1] == 'M')
        le = false;
    else
        return false;
    if (exifU16(t + 2, le) != 42)
        return false;
    // Offsets inside the block count from the TIFF header, not from the start of the APP1 data.
    const uint32_t ifd = exifU32(t + 4, le);
    // Compares before subtracting, so an offset near 2^32 cannot wrap; two bytes must remain for
    // the entry count.
    if (ifd > n || n - ifd < 2)
        return false;
    const unsigned count = exifU16(t + ifd, le);
    // Each entry is 12 bytes; dividing avoids overflow in count * 12. Example: 30 bytes after the
    // count fit 2 entries, so a count of 3 is rejected.
    if ((n - ifd - 2) / 12 < count)
        return false;
    for (unsigned i = 0; i < count; ++i) {
        const uint8_t* e = t + ifd + 2 + 12 * i;
        const uint16_t tag = exifU16(e, le), type = exifU16(e + 2, le);
        if ((tag == 282 || tag == 283) && type == 5) {   // XResolution, YResolution: RATIONAL
            // A RATIONAL does not fit the 4-byte value field, so the field holds the offset of its
            // numerator and denominator.
            const uint32_t at = exifU32(e + 8, le);
            // An out-of-range value is skipped, leaving a zero denominator that exifDpi turns into
            // -1.
            if (at > n || n - at < 8)
                continue;
            (tag == 282 ? res.xNum : res.yNum) = exifU32(t + at, le);
            (tag == 282 ? res.xDen : res.yDen) = exifU32(t + at + 4, le);
        } else if (tag == 296 && type == 3) {   // ResolutionUnit: SHORT
            // A SHORT sits in the first two bytes of the value field itself.
            res.unit = exifU16(e + 8, le);
        }
    }
    return true;
}

/// trunc(num / den), times 2.54 for centimetres; -1 when undefined.
int exifDpi(uint32_t num, uint32_t den, int unit)
{
    if (den == 0)
        return -1;
    // Example: 118/1 per centimetre gives 118 x 254 / 100 = 299 dpi (299.72 truncated); unit 1 is
    // taken like inches. The result is clamped to INT_MAX.
    const uint64_t v = unit == 3 ? uint64_t(num) * 254 / (uint64_t(den) * 100) : uint64_t(num) / den;
    return int(std::min<uint64_t>(v, INT_MAX));
}

/// The kept markers into the parameters: ICC chunks joined, EXIF resolution,
/// every marker but the first APP0 into jpegMarkers.
void takeMarkers(const jpeg_decompress_struct& cinfo, CodecParams& params)
{
    // seq and count are the two bytes after the ICC identifier; data points into the library's
    // saved marker memory.
    struct IccChunk {
        int seq, count;
        const uint8_t* data;
        size_t size;
    };
    std::vector<IccChunk> icc;
    // Cleared first so a second read into the same parameters does not pile up markers.
    params.jpegMarkers.clear();
    bool firstApp0 = true;
    for (jpeg_saved_marker_ptr m = cinfo.marker_list; m; m = m->next) {
        const uint8_t type = m->marker;
        // Only the first APP0 is left out; any later APP0 segment is kept like other markers.
        if (type == kApp0 && firstApp0) {
            firstApp0 = false;
            continue;
        }
        JpegMarker kept;
        kept.type = type;
        kept.data.assign(m->data, m->data + m->data_length);
        // An ICC chunk needs the 12-byte identifier plus its sequence and count bytes, 14 in all,
        // before its payload.
        if (type == kApp2 && m->data_length >= 14 && std::memcmp(m->data, kIccId, 12) == 0)
            icc.push_back({m->data[12], m->data[13], m->data + 14, m->data_length - 14});
        if (type == kApp1) {
            ExifResolution res;
            if (parseExif(kept.data, res)) {
                params.hasExif = true;
                const int x = exifDpi(res.xNum, res.xDen, res.unit), y = exifDpi(res.yNum, res.yDen, res.unit);
                // EXIF resolution replaces the header's density only when that is 1 x 1 and both
                // EXIF values are defined. Example: JFIF density 1:1 and EXIF 300/1 inch give 300
                // x 300 dpi.
                if (params.dpiX == 1 && params.dpiY == 1 && x >= 0 && y >= 0) {
                    params.setDpiX(x);
                    params.setDpiY(y);
                }
            }
        }
        params.jpegMarkers.push_back(std::move(kept));
    }

    // The profile only when its chunks number 1..count, each once.
    if (icc.empty())
        return;
    // Every chunk must claim the count the first one claims, and that many chunks must be present.
    const int count = icc.front().count;
    if (count < 1 || int(icc.size()) != count)
        return;
    // Chunks may be stored out of order. Example: sequence numbers 2, 1, 3 sort to 1, 2, 3 and are
    // accepted; 1, 1, 3 fail the check below.
    std::sort(icc.begin(), icc.end(), [](const IccChunk& a, const IccChunk& b) { return a.seq < b.seq; });
    for (int i = 0; i < count; ++i)
        if (icc[size_t(i)].seq != i + 1 || icc[size_t(i)].count != count)
            return;
    // iccChunks keeps the pieces apart, inputIcc the joined profile, both in sequence order.
    params.iccChunks.clear();
    params.inputIcc.clear();
    for (const IccChunk& c : icc) {
        params.iccChunks.emplace_back(c.data, c.data + c.size);
        params.inputIcc.insert(params.inputIcc.end(), c.data, c.data + c.size);
    }
}

/// Scale denominator: jpegScale 1..4 give 1, 2, 4, 8; 0 the smallest picture
/// still at least the requested Width x Height.
int scaleDenominator(const CodecParams& params, unsigned fileWidth, unsigned fileHeight)
{
    // jpegScale 1 and unknown values fall to the default of 1.
    switch (params.jpegScale) {
    case 2: return 2;
    case 3: return 4;
    case 4: return 8;
    case 0:
        // Tries 8, 4, then 2. Example: a 4000 x 3000 file with 800 x 600 requested: an eighth
        // gives 500 x 375, too small; a quarter gives 1000 x 750, so 4.
        if (params.width > 0 && params.height > 0)
            for (int n = 3; n > 0; --n)
                if ((fileWidth >> n) >= unsigned(params.width) && (fileHeight >> n) >= unsigned(params.height))
                    return 1 << n;
        return 1;
    default: return 1;
    }
}

// Values 0..2 select a method; any other keeps the library's current choice.
J_DCT_METHOD dctMethod(uint8_t v, J_DCT_METHOD fallback)
{
    switch (v) {
    case 0: return JDCT_ISLOW;
    case 1: return JDCT_IFAST;
    case 2: return JDCT_FLOAT;
    default: return fallback;
    }
}

/// Stored CMYK (each byte 255 - ink) to blue, green, red.
void cmykRowTo24(const uint8_t* src, uint8_t* dst, int width)
{
    // Each ink complement is multiplied by the black complement. Example: stored cyan 255 (no
    // cyan) and black 128 give red 128; red, green, blue come from the first three bytes and are
    // written blue first.
    for (int x = 0; x < width; ++x, src += 4, dst += 3) {
        dst[2] = uint8_t(src[0] * src[3] / 255);
        dst[1] = uint8_t(src[1] * src[3] / 255);
        dst[0] = uint8_t(src[2] * src[3] / 255);
    }
}

// ---- writing ---------------------------------------------------------------------------

struct Encoder : JumpTarget {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr err{};
    // Its callbacks move the 64 KiB buffer's contents to out.
    jpeg_destination_mgr dest{};
    OutStream* out = nullptr;
    std::vector<uint8_t> buffer;
    bool created = false;
    // Set when out refuses data, so failEncode reports an io failure instead of the library's
    // code.
    bool writeFailed = false;

    Encoder() = default;
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;
    ~Encoder()
    {
        if (created)
            jpeg_destroy_compress(&cinfo);
    }
};

// Same two-step cast as decoderOf: client_data was set from a JumpTarget*.
Encoder& encoderOf(j_compress_ptr cinfo)
{
    return *static_cast<Encoder*>(static_cast<JumpTarget*>(cinfo->client_data));
}

// Called by the library when compression starts: the whole buffer is offered.
void initDestination(j_compress_ptr cinfo)
{
    Encoder& e = encoderOf(cinfo);
    e.dest.next_output_byte = e.buffer.data();
    e.dest.free_in_buffer = e.buffer.size();
}

// Called when the buffer is full; the library expects the whole buffer written whatever
// free_in_buffer says.
boolean emptyOutput(j_compress_ptr cinfo)
{
    Encoder& e = encoderOf(cinfo);
    if (!e.out->write(e.buffer.data(), e.buffer.size())) {
        e.writeFailed = true;
        ERREXIT(cinfo, JERR_FILE_WRITE);
    }
    e.dest.next_output_byte = e.buffer.data();
    e.dest.free_in_buffer = e.buffer.size();
    return TRUE;
}

// Called from jpeg_finish_compress to flush the partial buffer. Example: with 1,000 bytes still
// free, 64 x 1024 - 1,000 = 64,536 bytes are written.
void termDestination(j_compress_ptr cinfo)
{
    Encoder& e = encoderOf(cinfo);
    const size_t n = e.buffer.size() - e.dest.free_in_buffer;
    if (n > 0 && !e.out->write(e.buffer.data(), n)) {
        e.writeFailed = true;
        ERREXIT(cinfo, JERR_FILE_WRITE);
    }
}

// EXIF means an APP1 segment whose first six bytes match the EXIF identifier.
bool isExifBlock(const JpegMarker& m)
{
    return m.type == kApp1 && m.data.size() >= 6 && std::memcmp(m.data.data(), kExifId, 6) == 0;
}

/// The markers to write: sorted by type (stable), the EXIF block first among
/// the APP1 markers, APP14 left out (the library writes its own), and only
/// APPn and COM segments that fit a segment length.
std::vector<const JpegMarker*> markersToWrite(const JpegMarkerList& list)
{
    std::vector<const JpegMarker*> v;
    for (const JpegMarker& m : list) {
        // APP0 through APP15 have codes 0xE0..0xEF.
        const bool app = m.type >= kApp0 && m.type <= 0xEF;
        if ((app || m.type == kCom) && m.type != kApp14 && m.data.size() <= kLongestMarker)
            v.push_back(&m);
    }
    // Stable, so markers of one type keep the order they were read in; APP0 segments come first.
    std::stable_sort(v.begin(), v.end(), [](const JpegMarker* a, const JpegMarker* b) { return a->type < b->type; });
    const auto firstApp1 = std::find_if(v.begin(), v.end(), [](const JpegMarker* m) { return m->type == kApp1; });
    const auto exif = std::find_if(v.begin(), v.end(), [](const JpegMarker* m) { return isExifBlock(*m); });
    // The APP1 markers sit together after sorting, so rotating moves the EXIF block to the front
    // of that run and shifts the others back one. Example: XMP then EXIF become EXIF then XMP.
    if (exif != v.end() && firstApp1 != v.end() && exif != firstApp1)
        std::rotate(firstApp1, exif, exif + 1);
    return v;
}

/// Blue, green, red to stored CMYK (each byte 255 - ink), black generation
/// from the largest channel.
void rowToCmyk(const uint8_t* src, uint8_t* dst, int width)
{
    // Example: blue 0, green 64, red 128 give k 128 and stored bytes 255, 127, 0, 128; pure black
    // has k 0 and is stored as all zeros.
    for (int x = 0; x < width; ++x, src += 3, dst += 4) {
        const int b = src[0], g = src[1], r = src[2];
        const int k = std::max({r, g, b});
        if (k == 0) {
            std::memset(dst, 0, 4);
            continue;
        }
        dst[0] = uint8_t(r * 255 / k);
        dst[1] = uint8_t(g * 255 / k);
        dst[2] = uint8_t(b * 255 / k);
        dst[3] = uint8_t(k);
    }
}

// The value is cut to the 16 bits of a JFIF density field; zero is replaced by kDefaultDpi.
uint16_t densityOf(int dpi)
{
    const uint16_t v = uint16_t(dpi);
    return v == 0 ? uint16_t(kDefaultDpi) : v;
}

/// Why decoding stopped: data that ran out is a truncated file, anything
/// else the library's complaint.
void failDecode(ProgressRecord& progress, const Decoder& d, const char* fallback)
{
    // The scan limit is checked first because it stops decoding with a made-up error code; data
    // that ran out is reported as truncated at the stream position.
    if (d.tooManyScans)
        progress.failTooLarge("more than " + std::to_string(kMaxScans) + " JPEG scans");
    else if (d.endOfData)
        progress.failTruncated(d.in->position());
    else
        failFromLibrary(progress, d, fallback);
}

// A refusing stream is reported as io with its own text; anything else carries the library's
// message.
void failEncode(ProgressRecord& progress, const Encoder& e)
{
    if (e.writeFailed)
        progress.fail(IoError::io, "write failed");
    else
        failFromLibrary(progress, e, "JPEG encoder failed");
}

}  // namespace

void readJpegStream(InStream& in, Image& bmp, CodecParams& params, bool paramsOnly, ProgressRecord& progress)
{
    Decoder d;
    d.in = &in;
    d.buffer.resize(kBufferSize);
    // Negative when the stream cannot say; the pixels-per-byte check below is then skipped.
    const int64_t streamSize = in.size();
    const size_t head = in.read(d.buffer.data(), kSoiPositions + 2);
    const long soi = findStartOfImage(d.buffer.data(), head);
    // Fewer than three bytes cannot hold the marker, so that case is reported as truncated rather
    // than invalid.
    if (soi < 0) {
        if (head < 3)
            progress.failTruncated(int64_t(head));
        else
            progress.fail(IoError::invalid, "no JPEG start-of-image marker in the first " + std::to_string(kSoiPositions)
                                              + " bytes");
        return;
    }

    // jpeg_decompress_struct begins with the fields common to both structs, which is why it can be
    // handled as a jpeg_common_struct here.
    installErrorManager(*reinterpret_cast<jpeg_common_struct*>(&d.cinfo), d.err, d);
    d.countWarning = d.err.emit_message;
    d.err.emit_message = onDecodeMessage;
    d.created = true;   // destroying a half-created decompressor is safe
    if (!guarded(d.jump, [&] { jpeg_create_decompress(&d.cinfo); })) {
        failFromLibrary(progress, d, "JPEG decoder failed");
        return;
    }
    d.source.init_source = initSource;
    d.source.fill_input_buffer = fillInput;
    d.source.skip_input_data = skipInput;
    d.source.resync_to_restart = jpeg_resync_to_restart;
    d.source.term_source = termSource;
    // Decoding starts at the marker, skipping any leading bytes, and reuses the bytes already read
    // rather than reading them again.
    d.source.next_input_byte = d.buffer.data() + soi;
    d.source.bytes_in_buffer = head - size_t(soi);
    d.cinfo.src = &d.source;
    // Installed before the header is read, so the scan limit guards the whole decode.
    d.monitor.progress_monitor = onDecodeProgress;
    d.cinfo.progress = &d.monitor;

    const bool headerRead = guarded(d.jump, [&] {
        // COM and all sixteen APPn markers are saved whole, for takeMarkers to copy out.
        jpeg_save_markers(&d.cinfo, JPEG_COM, kMarkerLimit);
        for (int i = 0; i < 16; ++i)
            jpeg_save_markers(&d.cinfo, JPEG_APP0 + i, kMarkerLimit);
        // TRUE makes a stream holding only tables an error instead of a header without a picture.
        jpeg_read_header(&d.cinfo, TRUE);
    });
    if (!headerRead) {
        failDecode(progress, d, "invalid JPEG header");
        return;
    }
    jpeg_decompress_struct& c = d.cinfo;

    const bool native = params.nativePixelFormat;
    J_COLOR_SPACE outSpace;
    PixelFormat format = PixelFormat::rgb24;
    bool cmykTo24 = false;
    // jpegColorSpace uses the same codes writeJpegStream maps back: 0 RGB, 1 grey, 2 YCbCr, 3
    // CMYK, 4 YCCK. Without nativePixelFormat grey comes out as 24-bit and CMYK is converted row
    // by row.
    switch (c.jpeg_color_space) {
    case JCS_GRAYSCALE:
        params.jpegColorSpace = 1;
        params.samplesPerPixel = 1;
        outSpace = native ? JCS_GRAYSCALE : JCS_EXT_BGR;
        format = native ? PixelFormat::grey8 : PixelFormat::rgb24;
        break;
    case JCS_RGB:
        params.jpegColorSpace = 0;
        params.samplesPerPixel = 3;
        outSpace = JCS_EXT_BGR;
        break;
    case JCS_YCbCr:
        params.jpegColorSpace = 2;
        params.samplesPerPixel = 3;
        outSpace = JCS_EXT_BGR;
        break;
    case JCS_CMYK:
    case JCS_YCCK:
        params.jpegColorSpace = c.jpeg_color_space == JCS_CMYK ? 3 : 4;
        params.samplesPerPixel = 4;
        outSpace = JCS_CMYK;
        format = native ? PixelFormat::cmyk : PixelFormat::rgb24;
        cmykTo24 = !native;
        break;
    default:
        progress.failUnsupported("JPEG colour space " + std::to_string(int(c.jpeg_color_space)) + " with "
                                 + std::to_string(c.num_components) + " components");
        return;
    }
    params.setImageCount(1);
    params.bitsPerSample = 8;

    c.dct_method = dctMethod(params.jpegDctMethod, c.dct_method);
    // Unit 2 is dots per centimetre. Example: 118 gives 118 x 254 / 100 = 299 dpi. Unit 1 (inch)
    // and 0 (aspect only) are taken as they stand.
    if (c.density_unit == 2) {
        params.setDpiX(int(c.X_density * 254 / 100));   // dots per centimetre, truncated
        params.setDpiY(int(c.Y_density * 254 / 100));
    } else {
        params.setDpiX(c.X_density);
        params.setDpiY(c.Y_density);
    }
    params.jpegProgressive = c.progressive_mode;
    params.storedWidth = int(c.image_width);
    params.storedHeight = int(c.image_height);
    // Chosen and recorded before the parameters-only return, so that read also shows the scale a
    // full load would use.
    const int denominator = scaleDenominator(params, c.image_width, c.image_height);
    params.jpegScaleUsed = denominator;
    takeMarkers(c, params);   // saved markers live only until decompression ends

    // A parameters-only read reports the stored size, not the scaled one.
    if (paramsOnly) {
        params.width = int(c.image_width);
        params.height = int(c.image_height);
        return;
    }

    c.scale_num = 1;
    c.scale_denom = unsigned(denominator);
    c.out_color_space = outSpace;
    // Works out the scaled size so the limits below are checked before any pixels are allocated.
    // Example: 4000 x 3000 at denominator 4 gives 1000 x 750.
    if (!guarded(d.jump, [&] { jpeg_calc_output_dimensions(&c); })) {
        failDecode(progress, d, "invalid JPEG header");
        return;
    }
    if (Image::overPixelLimit(c.output_width, c.output_height)) {
        progress.failTooLarge(Image::pixelLimitText(c.output_width, c.output_height));
        return;
    }
    const uint64_t filePixels = uint64_t(c.image_width) * c.image_height;
    // The ratio uses the stored size, not the scaled output, so scaling cannot lift a file past
    // the check.
    if (streamSize >= 0 && filePixels > std::max(kAlwaysAllowedPixels, uint64_t(streamSize) * kPixelsPerByte)) {
        progress.failTooLarge(sizeText(c.image_width, c.image_height) + " pixels in a " + std::to_string(streamSize)
                              + "-byte JPEG file");
        return;
    }
    if (!guarded(d.jump, [&] { jpeg_start_decompress(&c); })) {
        failDecode(progress, d, "invalid JPEG data");
        return;
    }
    const int w = int(c.output_width), h = int(c.output_height);
    params.width = w;
    params.height = h;
    // Rows a sink takes are never held together: the picture stays empty.
    RowSink* const sink = progress.rowSink && progress.rowSink->begin(w, h, format) ? progress.rowSink : nullptr;
    if (!sink && !bmp.allocate(w, h, format)) {
        progress.failTooLarge("no memory for " + sizeText(w, h) + " pixels");
        return;
    }

    // CMYK rows are decoded into scratch (4 bytes a pixel) and converted into the target; sink
    // rows go through line.
    std::vector<uint8_t> scratch(cmykTo24 ? size_t(w) * 4 : 0);
    std::vector<uint8_t> line(sink ? rowLengthFor(w, format) : 0);
    // rowDone(y) times scale gives the percentage, e.g. 500 of 1000 rows gives 50.
    progress.scale = 100.0 / h;
    int y = 0;
    bool failed = false;
    // A cancelled loop ends with y < h, so jpeg_finish_decompress is skipped and no failure is
    // reported here.
    for (; y < h && !progress.cancelled(); ++y) {
        uint8_t* const target = sink ? line.data() : bmp.row(y);
        JSAMPROW rowPtr = cmykTo24 ? scratch.data() : target;
        JDIMENSION got = 0;
        // A call that returns no row counts as a failure just like a library error.
        if (!guarded(d.jump, [&] { got = jpeg_read_scanlines(&c, &rowPtr, 1); }) || got != 1) {
            failed = true;
            break;
        }
        if (cmykTo24)
            cmykRowTo24(scratch.data(), target, w);
        if (sink)
            sink->row(y, target);
        progress.rowDone(y + 1);
    }
    // Finishing reads the rest up to the end marker, so a short tail can only show up through it.
    if (y == h && !guarded(d.jump, [&] { jpeg_finish_decompress(&c); }))
        failed = true;
    // Missing coded data counts as truncation even when every row came out, since the decoder had
    // to make up the gaps.
    if (failed)
        failDecode(progress, d, "invalid JPEG scan data");
    else if (d.missingData)
        progress.failTruncated(in.position());
}

// Writes through an 8-bit BGR copy when the picture has another format; the colour space, density,
// quality and markers all come from params.
void writeJpegStream(OutStream& out, Image& bmp, CodecParams& params, ProgressRecord& progress)
{
    if (bmp.empty()) {
        progress.fail(IoError::invalid, "no picture to write");
        return;
    }
    // The library's own limit, said in the picture's terms before it starts.
    if (bmp.width() > JPEG_MAX_DIMENSION || bmp.height() > JPEG_MAX_DIMENSION) {
        progress.failTooLarge(sizeText(bmp.width(), bmp.height()) + ", JPEG allows at most "
                              + std::to_string(JPEG_MAX_DIMENSION) + " pixels a side");
        return;
    }
    Image copy;
    Image* src = &bmp;
    // Conversion needs a second full picture; failing to get it is reported as too large.
    if (bmp.pixelFormat() != PixelFormat::rgb24) {
        if (!copyAs(bmp, PixelFormat::rgb24, copy)) {
            progress.failTooLarge("no memory for " + sizeText(bmp.width(), bmp.height()) + " pixels");
            return;
        }
        src = &copy;
    }
    const int w = src->width(), h = src->height();

    J_COLOR_SPACE fileSpace = JCS_RGB;
    // 0 and any value not listed write RGB.
    switch (params.jpegColorSpace) {
    case 1: fileSpace = JCS_GRAYSCALE; break;
    case 2: fileSpace = JCS_YCbCr; break;
    case 3: fileSpace = JCS_CMYK; break;
    case 4: fileSpace = JCS_YCCK; break;
    default: break;
    }
    const bool cmyk = fileSpace == JCS_CMYK || fileSpace == JCS_YCCK;
    // Chosen before the encoder is created; the pointers refer into params.jpegMarkers, which must
    // stay unchanged until the markers are written.
    const std::vector<const JpegMarker*> markers = markersToWrite(params.jpegMarkers);
    std::vector<uint8_t> scratch(cmyk ? size_t(w) * 4 : 0);

    Encoder e;
    e.out = &out;
    e.buffer.resize(kBufferSize);
    installErrorManager(*reinterpret_cast<jpeg_common_struct*>(&e.cinfo), e.err, e);
    // Set before jpeg_create_compress, as in the decoder, so the destructor also cleans up a
    // create that failed part way.
    e.created = true;
    jpeg_compress_struct& c = e.cinfo;
    const bool started = guarded(e.jump, [&] {
        jpeg_create_compress(&c);
        e.dest.init_destination = initDestination;
        e.dest.empty_output_buffer = emptyOutput;
        e.dest.term_destination = termDestination;
        c.dest = &e.dest;
        c.image_width = JDIMENSION(w);
        c.image_height = JDIMENSION(h);
        c.input_components = cmyk ? 4 : 3;
        c.in_color_space = cmyk ? JCS_CMYK : JCS_EXT_BGR;   // our rows are blue, green, red
        // jpeg_set_colorspace resets the component table, so the sampling factors can only be set
        // after it.
        jpeg_set_defaults(&c);
        jpeg_set_colorspace(&c, fileSpace);
        // Density is always written in dots per inch.
        c.density_unit = 1;   // dots per inch
        c.X_density = densityOf(params.dpiX);
        c.Y_density = densityOf(params.dpiY);
        c.dct_method = dctMethod(params.jpegDctMethod, c.dct_method);
        c.optimize_coding = params.jpegOptimalHuffman;
        c.smoothing_factor = std::clamp(params.jpegSmoothing, 0, 100);
        // TRUE keeps quantisation values within baseline's 8-bit range.
        jpeg_set_quality(&c, params.jpegQuality, TRUE);
        if (fileSpace == JCS_YCbCr) {
            // jpegChromaSampling 0, 1, 2 give luma factors 2x1, 2x2 and 1x1; 3 and above keep what
            // jpeg_set_colorspace chose.
            static constexpr int kLuma[3][2] = {{2, 1}, {2, 2}, {1, 1}};   // h x v
            if (params.jpegChromaSampling < 3) {
                c.comp_info[0].h_samp_factor = kLuma[params.jpegChromaSampling][0];
                c.comp_info[0].v_samp_factor = kLuma[params.jpegChromaSampling][1];
            }
            // With both chroma components at 1x1, the luma factors alone set the subsampling.
            for (int i = 1; i < 3; ++i)
                c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
        }
        // The Adobe marker records the colour transform of CMYK and YCCK data for readers.
        if (cmyk)
            c.write_Adobe_marker = TRUE;
        if (params.jpegProgressive)
            jpeg_simple_progression(&c);
        // TRUE writes all tables; markers can only be written after this call and before the first
        // scanline.
        jpeg_start_compress(&c, TRUE);
        for (const JpegMarker* m : markers)
            jpeg_write_marker(&c, m->type, m->data.data(), unsigned(m->data.size()));
    });
    if (!started) {
        failEncode(progress, e);
        return;
    }

    progress.scale = 100.0 / h;
    for (int y = 0; y < h; ++y) {
        // No failure is recorded here; the cancellation stays with the progress record.
        if (progress.cancelled())
            return;   // no end-of-image: the file shows it was cut short
        // Rows are blue, green, red; for CMYK they are converted into scratch first.
        JSAMPROW rowPtr = src->row(y);
        if (cmyk) {
            rowToCmyk(rowPtr, scratch.data(), w);
            rowPtr = scratch.data();
        }
        if (!guarded(e.jump, [&] { jpeg_write_scanlines(&c, &rowPtr, 1); })) {
            failEncode(progress, e);
            return;
        }
        progress.rowDone(y + 1);
    }
    // Finishing writes the end marker and flushes the last buffer through termDestination.
    if (!guarded(e.jump, [&] { jpeg_finish_compress(&c); }))
        failEncode(progress, e);
}

}  // namespace brimvale
