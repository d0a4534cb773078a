/*
 * Decodes the plain and binary portable anymap formats (P1 to P6) into an Image, and encodes an
 * Image as a binary P4, P5 or P6 stream. A PnmSource wraps the input stream so that header text
 * and sample bytes are read through one buffer and the byte position can be reported. readHeader
 * parses the magic, the sizes and the maximum value, and collects comment lines on the way. Rows
 * are then read one at a time by readSampleRow or readBitmapRow and mapped into the chosen pixel
 * format through lookup tables. pnmHeaderTest runs the same tokenizer under fixed token and byte
 * limits.
 */
#include "formats/pnm.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "formats/writer_support.h"

namespace brimvale {

namespace {

// Tokens of more than 32 characters are rejected; token() then returns an empty string.
constexpr int kMaxTokenLength = 32;
// Detection stops after this many token attempts or this many consumed bytes, whichever comes
// first.
constexpr int kDetectTokens = 501;
constexpr int64_t kDetectBytes = 1 << 20;

// The same six characters that isspace accepts in the C locale, tested without depending on the
// current locale.
inline bool isSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Header text and binary samples from one buffered stream.
class PnmSource {
public:
    // Header text and binary samples come through one 4096-byte buffer. A negative stream position
    // is clamped to 0, so position() never reports a value below the bytes consumed.
    explicit PnmSource(InStream& in) : m_in(in), m_base(std::max<int64_t>(in.position(), 0)) {}

    // Returns -1 at the end of the data; otherwise it counts the byte in m_consumed, which
    // position() and the detection limit rely on.
    int next()
    {
        if (m_pos == m_end && !refill())
            return -1;
        ++m_consumed;
        return m_buf[m_pos++];
    }
    int peek()
    {
        if (m_pos == m_end && !refill())
            return -1;
        return m_buf[m_pos];
    }
    // Uses the buffered bytes first, then reads the rest straight into `dst`, bypassing the
    // buffer, which is already empty at that point. On a short read it returns false, but the
    // bytes that did arrive are still counted.
    bool block(uint8_t* dst, size_t n)
    {
        const size_t buffered = std::min(n, m_end - m_pos);
        std::memcpy(dst, m_buf + m_pos, buffered);
        m_pos += buffered;
        m_consumed += int64_t(buffered);
        if (buffered == n)
            return true;
        const size_t got = m_in.read(dst + buffered, n - buffered);
        m_consumed += int64_t(got);
        return got == n - buffered;
    }
    /// Bytes left in the stream, -1 when it cannot tell.
    int64_t remaining() const
    {
        // Adds the bytes still held in the buffer to what the stream reports, so the result stays
        // correct after the header has been buffered.
        const int64_t rest = m_in.remaining();
        return rest < 0 ? -1 : rest + int64_t(m_end - m_pos);
    }
    int64_t consumed() const { return m_consumed; }
    /// Stream position of the next byte handed out.
    int64_t position() const { return m_base + m_consumed; }

    /// Skips white space and comment lines (handing them to `comments` when
    /// given); false at the end of the data.
    bool skipSpace(std::vector<std::string>* comments)
    {
        for (;;) {
            const int c = peek();
            if (c < 0)
                return false;
            if (isSpace(c)) {
                next();
                continue;
            }
            if (c != '#')
                return true;
            next();
            std::string line;
            int d;
            // A comment runs to the line feed. Only its first 4096 characters are kept, but the
            // rest of the line is still consumed.
            while ((d = next()) >= 0 && d != '\n')
                if (comments && line.size() < 4096)
                    line += char(d);
            if (comments) {
                // Drops a CR from CRLF line ends and one leading blank, so "# text" is stored as
                // "text".
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                if (!line.empty() && line.front() == ' ')
                    line.erase(0, 1);
                comments->push_back(std::move(line));
            }
        }
    }

    /// The next token, ending at white space or a comment; empty at the end
    /// or when it runs too long.
    std::string token(std::vector<std::string>* comments)
    {
        std::string t;
        if (!skipSpace(comments))
            return t;
        // The byte that ends the token (white space or '#') is left unread for the next call.
        for (int c = peek(); c >= 0 && !isSpace(c) && c != '#'; c = peek()) {
            // Reaching the 33rd character gives an empty result; the 32 characters already taken
            // stay consumed.
            if (int(t.size()) >= kMaxTokenLength)
                return {};
            t += char(next());
        }
        return t;
    }

    /// A decimal number token; -1 when it is not one.
    int64_t number(std::vector<std::string>* comments)
    {
        const std::string t = token(comments);
        // At most 10 digits, so the value fits in int64_t (at most 9999999999). The callers check
        // the range themselves.
        if (t.empty() || t.size() > 10)
            return -1;
        int64_t v = 0;
        for (char c : t) {
            if (c < '0' || c > '9')
                return -1;
            v = v * 10 + (c - '0');
        }
        return v;
    }

private:
    // Returns false when the stream yields nothing; m_pos and m_end are then both 0, so next() and
    // peek() keep reporting the end.
    bool refill()
    {
        m_pos = 0;
        m_end = m_in.read(m_buf, sizeof m_buf);
        return m_end > 0;
    }

    InStream& m_in;
    int64_t m_base;
    uint8_t m_buf[4096];
    size_t m_pos = 0;
    size_t m_end = 0;
    int64_t m_consumed = 0;
};

struct PnmHeader {
    // The magic digit. The predicates below derive everything else from it: 1 and 4 are bitmaps, 1
    // to 3 are text, and 3 and 6 have three channels.
    int kind = 0;   // 1..6
    int width = 0, height = 0;
    // Stays 1 for bitmaps, which have no maximum value field.
    int maxValue = 1;
    bool bitmap() const { return kind == 1 || kind == 4; }
    bool text() const { return kind <= 3; }
    int channels() const { return kind == 3 || kind == 6 ? 3 : 1; }
};

int magicKind(const std::string& t)
{
    // For example "P5" gives 5; "P7", "P0" or "P55" give 0.
    return t.size() == 2 && t[0] == 'P' && t[1] >= '1' && t[1] <= '6' ? t[1] - '0' : 0;
}

// Why a header number is not usable: the data ended, or what stands there.
void failNumber(PnmSource& src, ProgressRecord& progress, const char* field, int64_t value)
{
    // A missing token (-1) with no data left counts as truncation. Any other -1 is text that is
    // not a number, and a value >= 0 was out of range.
    if (src.peek() < 0 && value < 0)
        progress.failTruncated(src.position());
    else if (value < 0)
        progress.failInvalid(std::string(field) + " (not a number)");
    else
        progress.failInvalid(std::string(field) + " " + std::to_string(value));
}

// Reads magic, width, height and, except for bitmaps, the maximum value, in that order. Comments
// anywhere between them go to `comments`. Returns false after reporting the failure on `progress`.
bool readHeader(PnmSource& src, PnmHeader& h, std::vector<std::string>& comments, ProgressRecord& progress)
{
    const std::string magic = src.token(&comments);
    h.kind = magicKind(magic);
    if (!h.kind) {
        // An empty stream, or one with only white space and comments, is reported as truncated
        // rather than invalid.
        if (magic.empty() && src.peek() < 0)
            progress.failTruncated(src.position());
        else if (magic.size() == 2 && magic[0] == 'P' && magic[1] == '7')
            progress.failUnsupported("magic P7 (arbitrary map)");
        else
            progress.failInvalid("magic number (not P1 to P6)");
        return false;
    }
    const int64_t w = src.number(&comments);
    // Zero or anything that does not fit an int is refused, and so is a non-number (-1).
    if (w <= 0 || w > 0x7FFFFFFF) {
        failNumber(src, progress, "width", w);
        return false;
    }
    const int64_t ht = src.number(&comments);
    if (ht <= 0 || ht > 0x7FFFFFFF) {
        failNumber(src, progress, "height", ht);
        return false;
    }
    h.width = int(w);
    h.height = int(ht);
    if (!h.bitmap()) {
        const int64_t m = src.number(&comments);
        if (m <= 0 || m > 65535) {
            failNumber(src, progress, "maximum value", m);
            return false;
        }
        h.maxValue = int(m);
    }
    // Text samples need no separator handling here: number() skips leading white space itself.
    if (h.text())
        return true;
    // One white space byte separates the header from binary samples.
    const int c = src.peek();
    // A comment directly after the maximum value is skipped, together with any white space that
    // follows it.
    if (c == '#')
        src.skipSpace(&comments);
    else if (c >= 0 && isSpace(c))
        src.next();
    return true;
}

enum class RowResult { ok, ended, invalid };

// Row of samples, each below 65536, from text or binary.
RowResult readSampleRow(PnmSource& src, const PnmHeader& h, std::vector<uint16_t>& samples, std::vector<uint8_t>& raw)
{
    // `samples` must already hold width x channels entries; the caller sizes it once.
    const size_t n = samples.size();
    if (h.text()) {
        for (size_t i = 0; i < n; ++i) {
            if (!src.skipSpace(nullptr))
                return RowResult::ended;
            const int64_t v = src.number(nullptr);
            if (v < 0)
                return RowResult::invalid;
            // Text values above the maximum are clamped, so every sample is a valid index into the
            // caller's lookup tables of maxValue + 1 entries.
            samples[i] = uint16_t(std::min<int64_t>(v, h.maxValue));
        }
        return RowResult::ok;
    }
    // Above 255 each sample is two bytes, high byte first: bytes 0x01 0x2C give 300.
    const bool wide = h.maxValue > 255;
    raw.resize(n * (wide ? 2 : 1));
    if (!src.block(raw.data(), raw.size()))
        return RowResult::ended;
    if (wide)
        for (size_t i = 0; i < n; ++i)
            samples[i] = uint16_t(std::min<int>((raw[2 * i] << 8) | raw[2 * i + 1], h.maxValue));
    else
        for (size_t i = 0; i < n; ++i)
            samples[i] = uint16_t(std::min<int>(raw[i], h.maxValue));
    return RowResult::ok;
}

// A bitmap row as PixelFormat::bw1 bytes (1 = white).
RowResult readBitmapRow(PnmSource& src, const PnmHeader& h, uint8_t* dst, size_t rowBytes)
{
    // In the file a 1 bit is black, while in PixelFormat::bw1 it is white, so binary rows are
    // inverted byte by byte.
    if (!h.text()) {
        if (!src.block(dst, rowBytes))
            return RowResult::ended;
        for (size_t i = 0; i < rowBytes; ++i)
            dst[i] = uint8_t(~dst[i]);
    } else {
        // Starts all white and clears the bit of each '1', most significant bit first. Since
        // exactly one character is read per pixel, text like "0110" without blanks also decodes.
        std::memset(dst, 0xFF, rowBytes);
        for (int x = 0; x < h.width; ++x) {
            if (!src.skipSpace(nullptr))
                return RowResult::ended;
            const int c = src.next();
            if (c != '0' && c != '1')
                return RowResult::invalid;
            if (c == '1')
                dst[x >> 3] &= uint8_t(~(0x80 >> (x & 7)));
        }
    }
    // Clears the padding bits of the last byte. For width 10, tail is 2 and 0xFF00 >> 2 truncated
    // to a byte is 0xC0, which keeps the two pixel bits.
    if (const int tail = h.width & 7)
        dst[rowBytes - 1] &= uint8_t(0xFF00 >> tail);
    return RowResult::ok;
}

bool writeText(OutStream& out, const std::string& s) { return out.write(s.data(), s.size()); }

std::string sizeText(uint64_t w, uint64_t h)
{
    return std::to_string(w) + " x " + std::to_string(h);
}

}  // namespace

// Accepts when a magic is followed by two positive decimal numbers. The stream is read through a
// PnmSource, with no row data touched.
bool pnmHeaderTest(InStream& in)
{
    PnmSource src(in);
    int tokens = 0;
    auto nextToken = [&](std::string& t) {
        // Each attempt counts against kDetectTokens, and the byte limit counts everything consumed
        // so far, comments included.
        while (tokens < kDetectTokens && src.consumed() < kDetectBytes) {
            ++tokens;
            if (!src.skipSpace(nullptr))
                return false;
            t = src.token(nullptr);
            if (!t.empty())
                return true;
            if (src.peek() != '#')
                return false;   // a token too long
        }
        return false;
    };
    std::string t;
    if (!nextToken(t) || !magicKind(t))
        return false;
    for (int i = 0; i < 2; ++i) {
        // Same 10-digit limit as number(); leading zeros are allowed and there is no upper bound
        // on the value.
        if (!nextToken(t) || t.size() > 10)
            return false;
        int64_t v = 0;
        for (char c : t) {
            if (c < '0' || c > '9')
                return false;
            v = v * 10 + (c - '0');
        }
        if (v <= 0)
            return false;
    }
    return true;
}

// The header always fills params, even when paramsOnly stops before any pixels are allocated.
void readPnmStream(InStream& in, Image& bmp, CodecParams& params, bool paramsOnly, ProgressRecord& progress)
{
    PnmSource src(in);
    PnmHeader h;
    std::vector<std::string> comments;
    if (!readHeader(src, h, comments, progress))
        return;
    params.pnmComments = std::move(comments);
    params.width = h.width;
    params.height = h.height;
    // For example a maximum value of 1023 reports 16 bits and one of 255 reports 8; bitmaps report
    // 1.
    params.bitsPerSample = h.bitmap() ? 1 : (h.maxValue > 255 ? 16 : 8);
    params.samplesPerPixel = h.channels();
    params.setImageCount(1);
    if (paramsOnly)
        return;

    const int w = h.width;
    const int channels = h.channels();
    const size_t bitmapRow = (size_t(w) + 7) / 8;
    const size_t samplesPerRow = size_t(w) * size_t(channels);
    // Every pixel takes at least one byte of text; binary rows have a fixed size.
    const uint64_t rowBytes = h.bitmap() ? (h.text() ? uint64_t(w) : bitmapRow)
                                         : uint64_t(samplesPerRow) * (h.text() ? 1 : (h.maxValue > 255 ? 2 : 1));
    const int64_t available = src.remaining();
    // The pixel limit is checked before the size check and before allocating.
    if (Image::overPixelLimit(uint64_t(w), uint64_t(h.height))) {
        progress.failTooLarge(Image::pixelLimitText(uint64_t(w), uint64_t(h.height)));
        return;
    }
    // A lower bound only: binary P6 at 100 x 50 with maximum 255 needs 300 bytes per row, so fewer
    // than 15000 remaining bytes fail at once. Text assumes one byte per sample and is allowed one
    // extra byte.
    if (available >= 0 && rowBytes * uint64_t(h.height) > uint64_t(available) + (h.text() ? 1 : 0)) {
        progress.failTruncated(src.position() + available);   // the rows cannot all be there
        return;
    }

    const bool wide = h.maxValue > 255;
    // Without nativePixelFormat, grey and 16-bit data are also converted to PixelFormat::rgb24.
    PixelFormat format = PixelFormat::rgb24;
    if (h.bitmap())
        format = PixelFormat::bw1;
    else if (params.nativePixelFormat)
        format = channels == 1 ? (wide ? PixelFormat::grey16 : PixelFormat::grey8) : (wide ? PixelFormat::rgb48 : PixelFormat::rgb24);
    if (!bmp.allocate(w, h.height, format)) {
        progress.failTooLarge("no memory for " + sizeText(uint64_t(w), uint64_t(h.height)) + " pixels");
        return;
    }

    std::vector<uint8_t> to8(size_t(h.maxValue) + 1);
    std::vector<uint16_t> to16;
    // Scales to 0..255 by truncation: maximum 15 maps 7 to 7 * 255 / 15 = 119.
    for (int v = 0; v <= h.maxValue; ++v)
        to8[size_t(v)] = uint8_t(v * 255 / h.maxValue);
    // For maximum 1023, 512 becomes 512 * 65535 / 1023 = 32799. int64_t keeps v * 65535 from
    // overflowing for maximum 65535.
    if (format == PixelFormat::grey16 || format == PixelFormat::rgb48) {
        to16.resize(size_t(h.maxValue) + 1);
        for (int v = 0; v <= h.maxValue; ++v)
            to16[size_t(v)] = uint16_t(int64_t(v) * 65535 / h.maxValue);
    }

    std::vector<uint16_t> samples(samplesPerRow);
    std::vector<uint8_t> raw;
    std::vector<uint8_t> bits(bitmapRow);
    // Each rowDone(y) call then advances progress by 100 / height percent.
    progress.scale = 100.0 / h.height;
    for (int y = 0; y < h.height; ++y) {
        if (progress.cancelled())
            return;
        // Only one of `bits` or `samples` is filled per row, according to the header kind.
        const RowResult r = h.bitmap() ? readBitmapRow(src, h, bits.data(), bitmapRow)
                                       : readSampleRow(src, h, samples, raw);
        if (r == RowResult::ended) {
            progress.failTruncated(src.position());
            return;
        }
        if (r == RowResult::invalid) {
            progress.failInvalid("sample in row " + std::to_string(y + 1) + (h.bitmap() ? " (not 0 or 1)" : " (not a number)"));
            return;
        }
        uint8_t* dst = bmp.row(y);
        switch (format) {
        case PixelFormat::bw1:
            std::memcpy(dst, bits.data(), bitmapRow);
            break;
        case PixelFormat::grey8:
            for (size_t i = 0; i < samplesPerRow; ++i)
                dst[i] = to8[samples[i]];
            break;
        // The Image stores 16-bit samples low byte first. For rgb48 the channels keep their file
        // order; only the byte order changes.
        case PixelFormat::grey16:
        case PixelFormat::rgb48:
            for (size_t i = 0; i < samplesPerRow; ++i) {
                const uint16_t v = to16[samples[i]];
                dst[2 * i] = uint8_t(v);
                dst[2 * i + 1] = uint8_t(v >> 8);
            }
            break;
        // PixelFormat::rgb24 takes its three bytes in reverse file order: the file's red goes to
        // the third byte. Grey is copied into all three bytes.
        default:
            if (channels == 1)
                for (int x = 0; x < w; ++x)
                    dst[3 * x] = dst[3 * x + 1] = dst[3 * x + 2] = to8[samples[size_t(x)]];
            else
                for (int x = 0; x < w; ++x) {
                    dst[3 * x] = to8[samples[3 * size_t(x) + 2]];
                    dst[3 * x + 1] = to8[samples[3 * size_t(x) + 1]];
                    dst[3 * x + 2] = to8[samples[3 * size_t(x)]];
                }
            break;
        }
        progress.rowDone(y);
    }
}

// Writes one binary picture and always ends the header with a line feed. The written form is
// chosen from params first and the pixel format second.
void writePnmStream(OutStream& out, Image& bmp, CodecParams& params, ProgressRecord& progress)
{
    if (bmp.empty()) {
        progress.fail(IoError::invalid, "empty picture");
        return;
    }
    const PixelFormat f = bmp.pixelFormat();
    enum class Kind { bitmap, grey, rgb16From8, rgb48, rgb8 } kind;
    // Examples: a PixelFormat::bw1 image is always P4; 8 bits with 1 sample is P5; 16 bits with 3
    // samples over PixelFormat::rgb24 is P6 65535. A PixelFormat::grey16 image with 16 bits and 1
    // sample falls to rgb8 and is written from an rgb24 copy.
    if ((params.bitsPerSample == 1 && params.samplesPerPixel == 1) || f == PixelFormat::bw1)
        kind = Kind::bitmap;
    else if (params.bitsPerSample == 8 && params.samplesPerPixel == 1)
        kind = Kind::grey;
    else if (params.bitsPerSample == 16 && params.samplesPerPixel == 3 && f == PixelFormat::rgb24)
        kind = Kind::rgb16From8;
    else if (f == PixelFormat::rgb48)
        kind = Kind::rgb48;
    else
        kind = Kind::rgb8;

    // rgb16From8 still reads from PixelFormat::rgb24 and widens each byte while writing.
    const PixelFormat wanted = kind == Kind::bitmap ? PixelFormat::bw1
                                : kind == Kind::grey ? PixelFormat::grey8
                                : kind == Kind::rgb48 ? PixelFormat::rgb48
                                                      : PixelFormat::rgb24;
    Image copy;
    Image* src = &bmp;
    // The copy is made only when the formats differ, so `src` points either at `bmp` or at `copy`.
    if (f != wanted) {
        if (!copyAs(bmp, wanted, copy)) {
            progress.failTooLarge("no memory for a copy of the " +
                                  sizeText(uint64_t(bmp.width()), uint64_t(bmp.height())) + " picture");
            return;
        }
        src = &copy;
    }

    const int w = src->width();
    const int h = src->height();
    // With comments {"a"} a grey picture starts "P5 \n# a\n640 480 255\n". Each comment sits on
    // its own line, between the magic and the sizes.
    std::string head = kind == Kind::bitmap ? "P4 " : kind == Kind::grey ? "P5 " : "P6 ";
    for (const std::string& line : params.pnmComments)
        head += "\n# " + line + "\n";
    head += std::to_string(w) + " " + std::to_string(h);
    if (kind != Kind::bitmap)
        head += kind == Kind::rgb16From8 || kind == Kind::rgb48 ? " 65535" : " 255";
    head += "\n";
    if (!writeText(out, head)) {
        progress.fail(IoError::io, "write failed");
        return;
    }

    // The default case covers rgb16From8 and rgb48, both 2 bytes x 3 channels per pixel.
    size_t lineBytes = 0;
    switch (kind) {
    case Kind::bitmap: lineBytes = (size_t(w) + 7) / 8; break;
    case Kind::grey: lineBytes = size_t(w); break;
    case Kind::rgb8: lineBytes = size_t(w) * 3; break;
    default: lineBytes = size_t(w) * 6; break;
    }
    std::vector<uint8_t> line(lineBytes);
    progress.scale = 100.0 / h;
    for (int y = 0; y < h; ++y) {
        if (progress.cancelled())
            return;
        const uint8_t* s = src->row(y);
        switch (kind) {
        // Inverts back to the file's 1 = black convention and clears the padding bits, as on
        // reading.
        case Kind::bitmap:
            for (size_t i = 0; i < lineBytes; ++i)
                line[i] = uint8_t(~s[i]);
            if (const int tail = w & 7)
                line[lineBytes - 1] &= uint8_t(0xFF00 >> tail);
            break;
        case Kind::grey:
            std::memcpy(line.data(), s, lineBytes);
            break;
        case Kind::rgb8:
            // Reverses the byte order so that the file gets red first.
            for (int x = 0; x < w; ++x) {
                line[3 * size_t(x)] = s[3 * x + 2];
                line[3 * size_t(x) + 1] = s[3 * x + 1];
                line[3 * size_t(x) + 2] = s[3 * x];
            }
            break;
        // Channel c = 0 takes the third source byte (red). Writing a byte twice, for example 0x80,
        // gives 0x8080 = 32896.
        case Kind::rgb16From8:
            for (int x = 0; x < w; ++x)
                for (int c = 0; c < 3; ++c) {
                    // byte * 257 repeats the byte in both halves
                    line[6 * size_t(x) + 2 * size_t(c)] = s[3 * x + 2 - c];
                    line[6 * size_t(x) + 2 * size_t(c) + 1] = s[3 * x + 2 - c];
                }
            break;
        // Swaps the two bytes of every sample, from the low-byte-first memory layout to the file's
        // high byte first.
        case Kind::rgb48:
            for (size_t i = 0; i < size_t(w) * 3; ++i) {
                line[2 * i] = s[2 * i + 1];
                line[2 * i + 1] = s[2 * i];
            }
            break;
        }
        // A failed write stops at that row; the rows already written stay in the stream.
        if (!out.write(line.data(), line.size())) {
            progress.fail(IoError::io, "write failed");
            return;
        }
        progress.rowDone(y);
    }
}

}  // namespace brimvale
