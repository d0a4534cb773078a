/*
 * Writes a picture as a one-page PDF 1.4 file. writePdf adds objects to a PdfDocument in a fixed
 * order (catalog, resources, image, content, page, pages, info), so each gets its number from its
 * place. bilevelImage or colourImage fills the image stream according to the compression code.
 * PdfDocument::write then serializes everything through PdfOutput, which buffers text and counts
 * bytes so the cross-reference table gets exact offsets. Compressed image data is built in memory
 * beforehand, while uncompressed rows are produced during the write by a callback whose byte count
 * must match the announced length.
 */
#include "formats/pdf.h"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "formats/jpeg.h"
#include "formats/tiff/tiff_ccitt.h"
#include "formats/tiff/tiff_lzw.h"
#include "formats/writer_support.h"

namespace brimvale {

namespace {

// PdfOutput's buffer is written out once it reaches 64 KiB.
constexpr size_t kFlushAt = 1 << 16;

// The values of params.pdfCompression. For 1-bit pictures kJpeg becomes kGroup3TwoD; colour
// pictures treat kRunLength, kGroup4, kGroup3TwoD and unknown values as uncompressed.
enum PdfCompression {
    kNone = 0,
    kRunLength = 1,
    kGroup4 = 2,
    kGroup3TwoD = 3,
    kJpeg = 4,
    kLzw = 5,
    kDeflate = 6,
};

PdfObjectPtr numeric(double v) { return std::make_unique<PdfNumber>(v); }
PdfObjectPtr name(std::string n) { return std::make_unique<PdfName>(std::move(n)); }
PdfObjectPtr ref(int n) { return std::make_unique<PdfReference>(n); }
PdfObjectPtr boolean(bool b) { return std::make_unique<PdfBoolean>(b); }

// A one-element filter array, used for RunLengthDecode.
PdfObjectPtr filterArray(const char* filter)
{
    auto a = std::make_unique<PdfArray>();
    a->add(name(filter));
    return a;
}

/// The indirect objects of one document, numbered by their place in the list.
class PdfDocument {
public:
    // Numbers start at 1 in the order of adding, so the first object added (the catalog) is the
    // /Root the trailer names. The document keeps ownership; the pointer lives as long as the
    // document.
    template <typename T>
    T* add(std::unique_ptr<T> object)
    {
        T* p = object.get();
        m_objects.push_back(std::move(object));
        p->setNumber(int(m_objects.size()));
        return p;
    }

    /// Header, objects, cross-reference table and trailer. False when a stream
    /// producer stopped, a write failed or an offset does not fit ten digits.
    bool write(PdfOutput& out, int infoNumber) const
    {
        out.text("%PDF-1.4\n%\xC8\xD2\xF0\xFE\n");
        for (const PdfObjectPtr& object : m_objects) {
            // The offset of "N 0 obj" is what the cross-reference entry must hold.
            object->setOffset(out.position());
            out.text(std::to_string(object->number()));
            out.text(" 0 obj\n");
            object->write(out);
            out.text("\nendobj\n");
            // A producer that stopped or wrote the wrong length makes every later offset wrong, so
            // writing stops here.
            if (auto* stream = dynamic_cast<const PdfStream*>(object.get()); stream && stream->stopped())
                return false;
            if (out.failed())
                return false;
        }
        const uint64_t xref = out.position();
        // The count includes object 0, the free head entry.
        const std::string count = std::to_string(m_objects.size() + 1);
        out.text("xref\n0 " + count + "\n0000000000 65535 f \n");
        for (const PdfObjectPtr& object : m_objects) {
            // Entries have room for ten digits of offset.
            if (object->offset() > 9999999999ULL)
                return false;
            char line[21];
            std::snprintf(line, sizeof line, "%010llu 00000 n \n", static_cast<unsigned long long>(object->offset()));
            // Each entry is exactly 20 bytes; the array's 21st byte takes snprintf's terminating
            // NUL.
            out.text(std::string_view(line, 20));
        }
        out.text("trailer\n<< /Size " + count + "\n/Root 1 0 R\n/Info " + std::to_string(infoNumber) +
                 " 0 R\n>>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n");
        return out.flush();
    }

private:
    std::vector<PdfObjectPtr> m_objects;
};

/// Text for a document information string: ASCII as it is, other UTF-8 text
/// as UTF-16BE with its byte order mark (what PDF readers take for Unicode).
std::string infoText(const std::string& utf8)
{
    if (std::all_of(utf8.begin(), utf8.end(), [](char c) { return uint8_t(c) < 0x80; }))
        return utf8;
    std::string out = "\xFE\xFF";
    auto put16 = [&out](uint32_t u) {
        out += char(u >> 8);
        out += char(u & 0xFF);
    };
    for (size_t i = 0; i < utf8.size();) {
        const uint8_t b = uint8_t(utf8[i]);
        const int extra = b < 0x80 ? 0 : (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : -1;
        // A bad lead byte or a sequence cut off at the end returns the bytes unchanged.
        if (extra < 0 || i + size_t(extra) >= utf8.size())
            return utf8;   // not UTF-8: keep the bytes
        // The lead byte keeps 5, 4 or 3 payload bits for 1, 2 or 3 continuation bytes.
        uint32_t u = extra == 0 ? b : b & (0x3F >> extra);
        for (int k = 1; k <= extra; ++k) {
            const uint8_t c = uint8_t(utf8[i + size_t(k)]);
            if ((c & 0xC0) != 0x80)
                return utf8;
            u = (u << 6) | (c & 0x3F);
        }
        i += size_t(extra) + 1;
        // Code points past U+FFFF become surrogate pairs: U+1F600 gives D83D DE00.
        if (u >= 0x10000) {
            u -= 0x10000;
            put16(0xD800 + (u >> 10));
            put16(0xDC00 + (u & 0x3FF));
        } else {
            put16(u);
        }
    }
    return out;
}

std::string creationDate()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    // Local time with no zone offset, in the PDF date form D:YYYYMMDDHHmmSS.
    std::strftime(text, sizeof text, "D:%Y%m%d%H%M%S", &local);
    return text;
}

/// Row y of a 1-bit picture with the bits past the width cleared.
void bilevelRow(const Image& bmp, int y, uint8_t* dst, size_t rowBytes)
{
    std::memcpy(dst, bmp.row(y), rowBytes);
    // With w = 13, five bits of the last byte are used and 0xFF << 3 keeps 0xF8.
    if (const int used = bmp.width() % 8)
        dst[rowBytes - 1] &= uint8_t(0xFF << (8 - used));
}

// The picture's rows are blue, green, red; PDF's DeviceRGB wants red first.
void rowToRgb(const uint8_t* bgr, uint8_t* rgb, int width)
{
    for (int x = 0; x < width; ++x, bgr += 3, rgb += 3) {
        rgb[0] = bgr[2];
        rgb[1] = bgr[1];
        rgb[2] = bgr[0];
    }
}

/// Deflates rows handed to add() into `out`.
class Deflater {
public:
    explicit Deflater(std::vector<uint8_t>& out) : m_out(out)
    {
        // A failed init is remembered, and every later add() or finish() then returns false.
        m_ok = deflateInit(&m_z, Z_DEFAULT_COMPRESSION) == Z_OK;
    }
    ~Deflater() { deflateEnd(&m_z); }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;
    bool add(const uint8_t* data, size_t size) { return run(data, size, Z_NO_FLUSH); }
    bool finish() { return run(nullptr, 0, Z_FINISH); }

private:
    // Drains output in 16 KiB pieces until deflate leaves space in a piece, and with Z_FINISH
    // until the stream end; a stream error disables the coder for good.
    bool run(const uint8_t* data, size_t size, int flush)
    {
        if (!m_ok)
            return false;
        m_z.next_in = const_cast<Bytef*>(data);
        m_z.avail_in = uInt(size);
        uint8_t chunk[16384];
        int rc;
        do {
            m_z.next_out = chunk;
            m_z.avail_out = sizeof chunk;
            rc = deflate(&m_z, flush);
            if (rc == Z_STREAM_ERROR) {
                m_ok = false;
                return false;
            }
            m_out.insert(m_out.end(), chunk, chunk + (sizeof chunk - m_z.avail_out));
        } while (m_z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
        return true;
    }

    std::vector<uint8_t>& m_out;
    z_stream m_z{};
    bool m_ok = false;
};

// Up to this many uncompressed bytes an image is gathered and deflated at once
// by libdeflate, faster than zlib at the same level; larger ones stream
// through zlib, so memory never holds a second copy of a huge picture.
constexpr uint64_t kWholeStreamLimit = uint64_t(64) << 20;


/// Codes the rows `fetch` gives with LZW (one code stream) or deflate into
/// `out`. False when cancelled or when the coder fails.
template <typename Fetch>
bool codeRows(int compression, std::vector<uint8_t>& out, int rows, size_t rowBytes, ProgressRecord& progress,
              Fetch fetch)
{
    // LZW always streams row by row; deflate under the limit gathers all rows and compresses them
    // at level 6 in one call.
    if (compression != kLzw && uint64_t(rowBytes) * uint64_t(rows) <= kWholeStreamLimit) {
        std::vector<uint8_t> all;
        try {
            all.resize(rowBytes * size_t(rows));
        } catch (const std::bad_alloc&) {
            return false;
        }
        for (int y = 0; y < rows; ++y) {
            if (progress.cancelled())
                return false;
            fetch(y, all.data() + rowBytes * size_t(y));
            // Progress counts finished rows, hence y + 1.
            progress.rowDone(y + 1);
        }
        return appendDeflated(all.data(), all.size(), 6, out);
    }
    std::vector<uint8_t> row(rowBytes);
    if (compression == kLzw) {
        tifflzw::Encoder lzw(out);
        for (int y = 0; y < rows; ++y) {
            if (progress.cancelled())
                return false;
            fetch(y, row.data());
            lzw.add(row.data(), rowBytes);
            progress.rowDone(y + 1);
        }
        lzw.finish();
        return true;
    }
    Deflater zip(out);
    for (int y = 0; y < rows; ++y) {
        if (progress.cancelled())
            return false;
        fetch(y, row.data());
        if (!zip.add(row.data(), rowBytes))
            return false;
        progress.rowDone(y + 1);
    }
    return zip.finish();
}

/// Fills the image XObject of a 1-bit picture. False when cancelled or failed.
bool bilevelImage(PdfStream& image, const Image& bmp, int compression, ProgressRecord& progress)
{
    const int w = bmp.width(), h = bmp.height();
    const size_t rowBytes = (size_t(w) + 7) / 8;
    PdfDictionary& dict = image.dictionary();
    if (compression == kJpeg)
        compression = kGroup3TwoD;
    std::vector<uint8_t>& data = image.data();

    if (compression == kRunLength || compression == kGroup4 || compression == kGroup3TwoD) {
        // Run-length and CCITT coding take every row in one buffer.
        std::vector<uint8_t> rows(rowBytes * size_t(h));
        for (int y = 0; y < h; ++y) {
            if (progress.cancelled())
                return false;
            bilevelRow(bmp, y, rows.data() + rowBytes * size_t(y), rowBytes);
            progress.rowDone(y + 1);
        }
        if (compression == kRunLength) {
            runLengthEncode(rows.data(), rows.size(), data);
            dict.add("Filter", filterArray("RunLengthDecode"));
        } else {
            ccitt::Options options;
            options.mode = compression == kGroup4 ? ccitt::Mode::group4 : ccitt::Mode::group3;
            options.t4Options = compression == kGroup4 ? 0 : 1;
            ccitt::encode(rows.data(), rowBytes, w, h, options, data);
            // The CCITT data is zero-padded to a multiple of four bytes: 10 bytes become 12.
            data.resize((data.size() + 3) / 4 * 4, 0);
            dict.add("Filter", name("CCITTFaxDecode"));
            auto parms = std::make_unique<PdfDictionary>();
            // K -1 declares pure two-dimensional Group 4 coding, K 1 Group 3 with two-dimensional
            // lines.
            parms->add("K", numeric(compression == kGroup4 ? -1 : 1));
            parms->add("BlackIs1", boolean(true));   // the container's 1 bits are white
            parms->add("Columns", numeric(w));
            parms->add("Rows", numeric(h));
            parms->add("EndOfLine", boolean(false));
            parms->add("Uncompressed", boolean(true));
            parms->add("EncodedByteAlign", boolean(false));
            parms->add("EndOfBlock", boolean(false));
            dict.add("DecodeParms", std::move(parms));
        }
    } else if (compression == kLzw || compression == kDeflate) {
        const bool coded = codeRows(compression, data, h, rowBytes, progress,
                                    [&bmp, rowBytes](int y, uint8_t* dst) { bilevelRow(bmp, y, dst, rowBytes); });
        if (!coded)
            return false;
        dict.add("Filter", name(compression == kLzw ? "LZWDecode" : "FlateDecode"));
    } else {
        const Image* src = &bmp;
        // The announced length must equal what the producer writes, rowBytes * h, or PdfStream
        // marks the stream stopped and the document write ends.
        image.setProducer(uint64_t(rowBytes) * uint64_t(h), [src, h, rowBytes, &progress](PdfOutput& out) {
            std::vector<uint8_t> row(rowBytes);
            for (int y = 0; y < h; ++y) {
                if (progress.cancelled() || out.failed())
                    return false;
                bilevelRow(*src, y, row.data(), rowBytes);
                out.bytes(row.data(), rowBytes);
                progress.rowDone(y + 1);
            }
            return true;
        });
    }
    dict.add("ColorSpace", name("DeviceGray"));
    dict.add("BitsPerComponent", numeric(1));
    return true;
}

/// Fills the image XObject of a PixelFormat::rgb24 picture. False when cancelled or failed.
bool colourImage(PdfStream& image, Image& bmp, CodecParams& params, int compression,
                 ProgressRecord& progress)
{
    const int w = bmp.width(), h = bmp.height();
    const size_t rowBytes = size_t(w) * 3;
    PdfDictionary& dict = image.dictionary();
    std::vector<uint8_t>& data = image.data();
    bool grey = false;

    if (compression == kJpeg) {
        // Four-channel JPEG would need a CMYK space and its inversion; YCbCr shows the same picture.
        const uint8_t space = params.jpegColorSpace;
        // Colour spaces 3 and 4 are set to 2 for this write only and put back below, whether or
        // not it succeeded.
        if (space == 3 || space == 4)
            params.jpegColorSpace = 2;
        // Colour space 1 gives a grey JPEG, which the dictionary then declares as DeviceGray.
        grey = params.jpegColorSpace == 1;
        MemoryOutStream jpeg;
        writeJpegStream(jpeg, bmp, params, progress);
        params.jpegColorSpace = space;
        if (progress.cancelled())
            return false;
        data = std::move(jpeg.bytes());
        dict.add("Filter", name("DCTDecode"));
    } else if (compression == kLzw || compression == kDeflate) {
        const bool coded = codeRows(compression, data, h, rowBytes, progress,
                                    [&bmp, w](int y, uint8_t* dst) { rowToRgb(bmp.row(y), dst, w); });
        if (!coded)
            return false;
        dict.add("Filter", name(compression == kLzw ? "LZWDecode" : "FlateDecode"));
    } else {
        // Uncompressed rows go straight to the file: no copy of a large picture in memory.
        const Image* src = &bmp;
        image.setProducer(uint64_t(rowBytes) * uint64_t(h), [src, w, h, rowBytes, &progress](PdfOutput& out) {
            std::vector<uint8_t> row(rowBytes);
            for (int y = 0; y < h; ++y) {
                if (progress.cancelled() || out.failed())
                    return false;
                rowToRgb(src->row(y), row.data(), w);
                out.bytes(row.data(), rowBytes);
                progress.rowDone(y + 1);
            }
            return true;
        });
    }
    dict.add("ColorSpace", name(grey ? "DeviceGray" : "DeviceRGB"));
    dict.add("BitsPerComponent", numeric(8));
    return true;
}

}  // namespace

// ---- placement and run-length ---------------------------------------------------------------

PdfPlacement fitPictureToPage(double paperWidth, double paperHeight, int pictureWidth, int pictureHeight)
{
    PdfPlacement p;
    // A picture without size leaves the default placement.
    if (pictureWidth < 1 || pictureHeight < 1)
        return p;
    const double sy = paperHeight / double(pictureHeight);
    const double sx = paperWidth / double(pictureWidth);
    // One scale for both axes, the smaller, so the whole picture fits: a 1000 x 500 picture on 595
    // x 842 points scales by 0.595 to 595 x 297 (297.5 truncated).
    const double s = std::min(sy, sx);
    // The products stay at 64-bit significand precision up to the truncation.
    constexpr long double kMax = 1e15L;
    const long double pw = std::min(static_cast<long double>(pictureWidth) * s, kMax);
    const long double ph = std::min(static_cast<long double>(pictureHeight) * s, kMax);
    // Sizes are truncated, at least 1 point.
    p.w = std::max<int64_t>(1, static_cast<int64_t>(pw));
    p.h = std::max<int64_t>(1, static_cast<int64_t>(ph));
    // The picture sits at the page's left edge with its top on the top edge: 842 - 297 gives y =
    // 545.
    p.y = paperHeight - double(p.h);
    return p;
}

// PDF run-length coding: a run of 2 to 128 equal bytes is 257 - length then the byte, a literal of
// 1 to 128 bytes is length - 1 then the bytes, and 128 ends the data. AA AA AA 01 02 gives FE AA
// 01 01 02 80. Callers coding in pieces pass finish false for all but the last.
void runLengthEncode(const uint8_t* data, size_t size, std::vector<uint8_t>& out, bool finish)
{
    size_t i = 0;
    while (i < size) {
        if (i + 1 < size && data[i + 1] == data[i]) {
            size_t j = i + 2;
            while (j < size && j - i < 128 && data[j] == data[i])
                ++j;
            out.push_back(uint8_t(257 - (j - i)));
            out.push_back(data[i]);
            i = j;
        } else {
            // The literal takes the first byte of the next equal pair too.
            size_t j = i + 1;
            while (j < size && j - i < 128 && data[j] != data[j - 1])
                ++j;
            out.push_back(uint8_t(j - i - 1));
            out.insert(out.end(), data + i, data + j);
            i = j;
        }
    }
    if (finish)
        out.push_back(128);
}

// ---- output ----------------------------------------------------------------------------------

void PdfOutput::text(std::string_view s)
{
    m_buffer.append(s);
    // The position counts every byte handed in, even after a write failure, so offsets stay
    // consistent.
    m_position += s.size();
    if (m_buffer.size() >= kFlushAt)
        flush();
}

void PdfOutput::bytes(const uint8_t* data, size_t size)
{
    // Small blocks join the buffer; larger ones flush it first so bytes keep their order, then go
    // straight to the stream without a copy.
    if (size < 4096) {
        m_buffer.append(reinterpret_cast<const char*>(data), size);
        m_position += size;
        if (m_buffer.size() >= kFlushAt)
            flush();
        return;
    }
    flush();
    if (!m_failed && !m_out.write(data, size))
        m_failed = true;
    m_position += size;
}

bool PdfOutput::flush()
{
    // After a failure buffered bytes are dropped and every later flush returns false.
    if (!m_buffer.empty() && !m_failed && !m_out.write(m_buffer.data(), m_buffer.size()))
        m_failed = true;
    m_buffer.clear();
    return !m_failed;
}

// ---- objects ---------------------------------------------------------------------------------

void PdfReference::write(PdfOutput& out) const
{
    out.text(std::to_string(m_objectNumber) + ' ' + std::to_string(m_generation) + " R");
}

std::string PdfNumber::format(double value)
{
    // Fixed notation never uses an exponent: 1e20 is written as twenty-one digits, 0.5 as "0.5".
    // NaN and infinities become 0.
    if (!std::isfinite(value) || value == 0)
        return "0";   // also no "-0"
    // Room for the longest fixed form of any double.
    char text[400];
    const auto r = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
    return r.ec == std::errc() ? std::string(text, r.ptr) : "0";
}

void PdfNumber::write(PdfOutput& out) const { out.text(format(m_value)); }

void PdfBoolean::write(PdfOutput& out) const { out.text(m_value ? "true" : "false"); }

std::string PdfString::format(std::string_view bytes)
{
    // Parentheses, backslash and these control characters are escaped; every other byte, including
    // the UTF-16 bytes from infoText, goes out as it is.
    std::string s = "(";
    for (const char c : bytes) {
        switch (c) {
        case '\b': s += "\\b"; break;
        case '\t': s += "\\t"; break;
        case '\n': s += "\\n"; break;
        case '\f': s += "\\f"; break;
        case '\r': s += "\\r"; break;
        case '(': s += "\\("; break;
        case ')': s += "\\)"; break;
        case '\\': s += "\\\\"; break;
        default: s += c;
        }
    }
    return s + ')';
}

void PdfString::write(PdfOutput& out) const { out.text(format(m_bytes)); }

std::string PdfName::format(std::string_view name)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    static constexpr std::string_view kDelimiters = "#()<>[]{}/%";
    std::string s = "/";
    for (const char c : name) {
        const uint8_t b = uint8_t(c);
        // '#' and the delimiters would end or change the name.
        if (b < '!' || b > '~' || kDelimiters.find(c) != std::string_view::npos) {
            s += '#';
            s += kHex[b >> 4];
            s += kHex[b & 15];
        } else {
            s += c;
        }
    }
    return s;
}

void PdfName::write(PdfOutput& out) const { out.text(format(m_name)); }

void PdfArray::write(PdfOutput& out) const
{
    out.text("[");
    for (const PdfObjectPtr& item : m_items) {
        item->write(out);
        // Every item is followed by a space, the last one too.
        out.text(" ");
    }
    out.text("]");
}

void PdfDictionary::write(PdfOutput& out) const
{
    out.text("<< ");
    // Entries come out in the order they were added.
    for (const auto& [key, value] : m_entries) {
        out.text(PdfName::format(key));
        out.text(" ");
        value->write(out);
        out.text("\n");
    }
    out.text(">>");
}

void PdfDictionary::add(std::string key, PdfObjectPtr value)
{
    // Does not check for an existing key; set() replaces one.
    m_entries.emplace_back(std::move(key), std::move(value));
}

void PdfDictionary::insert(size_t position, std::string key, PdfObjectPtr value)
{
    // A position past the end appends.
    position = std::min(position, m_entries.size());
    m_entries.emplace(m_entries.begin() + ptrdiff_t(position), std::move(key), std::move(value));
}

void PdfDictionary::set(const std::string& key, PdfObjectPtr value)
{
    // Replaces the first entry with the key, else appends.
    for (auto& entry : m_entries)
        if (entry.first == key) {
            entry.second = std::move(value);
            return;
        }
    add(key, std::move(value));
}

PdfObject* PdfDictionary::find(std::string_view key) const
{
    // Linear search; null when the key is absent.
    for (const auto& entry : m_entries)
        if (entry.first == key)
            return entry.second.get();
    return nullptr;
}

// Length comes first so set() finds it at write time; writePdf later puts Type and Subtype in
// front of it.
PdfStream::PdfStream() { m_dictionary.add("Length", numeric(0)); }

void PdfStream::setProducer(uint64_t length, std::function<bool(PdfOutput&)> producer)
{
    m_producerLength = length;
    m_producer = std::move(producer);
}

void PdfStream::write(PdfOutput& out) const
{
    // The dictionary is rewritten with the final length just before it is written out.
    m_dictionary.set("Length", numeric(double(length())));
    m_dictionary.write(out);
    out.text("\nstream\n");
    // A producer writes its bytes during the document write, so the object holding them must still
    // exist then.
    if (m_producer) {
        const uint64_t start = out.position();
        // A short or long block would break every offset after it.
        m_stopped = !m_producer(out) || out.position() - start != m_producerLength;
    } else {
        out.bytes(m_data.data(), m_data.size());
    }
    out.text("\nendstream");
}

// ---- the document ----------------------------------------------------------------------------

void writePdf(OutStream& out, Image& bmp, CodecParams& params, ProgressRecord& progress)
{
    // Only PixelFormat::rgb24 and PixelFormat::bw1 are taken; writePdfStream converts other
    // formats first.
    const PixelFormat format = bmp.pixelFormat();
    const double paperWidth = params.pdfPaperWidth, paperHeight = params.pdfPaperHeight;
    // A page needs a size; past 1e9 points the placement numbers lose their meaning.
    const bool paperOk = paperWidth >= 1 && paperHeight >= 1 && paperWidth <= 1e9 && paperHeight <= 1e9;
    if (bmp.empty()) {
        progress.fail(IoError::invalid, "no picture to write");
        return;
    }
    if (format != PixelFormat::rgb24 && format != PixelFormat::bw1) {
        progress.failUnsupported("PDF page from pixel format " + std::to_string(int(format)));
        return;
    }
    if (!paperOk) {
        progress.failInvalid("paper size " + PdfNumber::format(paperWidth) + " x "
                             + PdfNumber::format(paperHeight) + " points");
        return;
    }
    const bool bilevel = format == PixelFormat::bw1;
    // The sample layout of the page is written back into params.
    params.bitsPerSample = bilevel ? 1 : 8;
    params.samplesPerPixel = bilevel ? 1 : 3;
    const int w = bmp.width(), h = bmp.height();
    // Progress runs from 0 to 100 over the image rows.
    progress.scale = 100.0 / h;

    PdfDocument doc;
    // Added first, so it is object 1, the /Root the trailer names.
    auto* catalog = doc.add(std::make_unique<PdfDictionary>());
    catalog->add("Type", name("Catalog"));

    auto* resources = doc.add(std::make_unique<PdfDictionary>());
    {
        auto procSet = std::make_unique<PdfArray>();
        procSet->add(name("PDF"));
        procSet->add(name("ImageB"));
        resources->add("ProcSet", std::move(procSet));
        resources->add("XObject", std::make_unique<PdfDictionary>());
    }
    // The entry was just added as a PdfDictionary, so the cast holds.
    auto* xobjects = static_cast<PdfDictionary*>(resources->find("XObject"));

    auto* image = doc.add(std::make_unique<PdfStream>());
    const bool filled = bilevel ? bilevelImage(*image, bmp, params.pdfCompression, progress)
                                : colourImage(*image, bmp, params, params.pdfCompression, progress);
    if (!filled) {
        // A false return without cancellation is reported as lack of memory.
        if (!progress.cancelled())   // cancelled, or the JPEG coder said why
            progress.failTooLarge("no memory for Deflate compression");
        return;
    }
    PdfDictionary& imageDict = image->dictionary();
    // Type and Subtype are put first, ahead of Length and the filter entries.
    imageDict.insert(0, "Type", name("XObject"));
    imageDict.insert(1, "Subtype", name("Image"));
    imageDict.add("Width", numeric(w));
    imageDict.add("Height", numeric(h));
    const int imageNumber = 1;
    // The content stream draws the image by this resource name.
    xobjects->add("lm" + std::to_string(imageNumber), ref(image->number()));

    const PdfPlacement place = fitPictureToPage(paperWidth, paperHeight, w, h);
    auto* content = doc.add(std::make_unique<PdfStream>());
    {
        // The matrix maps the unit square the image fills to place.w by place.h points with its
        // lower left corner at (0, place.y).
        const std::string text = "q\n" + PdfNumber::format(double(place.w)) + " 0 0 " +
                                 PdfNumber::format(double(place.h)) + " 0 " +
                                 PdfNumber::format(place.y) + " cm\n/lm" +
                                 std::to_string(imageNumber) + " Do\nQ";
        content->data().assign(text.begin(), text.end());
    }

    auto* page = doc.add(std::make_unique<PdfDictionary>());
    page->add("Type", name("Page"));
    page->add("Resources", ref(resources->number()));
    {
        auto box = std::make_unique<PdfArray>();
        box->add(numeric(0));
        box->add(numeric(0));
        box->add(numeric(paperWidth));
        box->add(numeric(paperHeight));
        page->add("MediaBox", std::move(box));
    }
    page->add("Contents", ref(content->number()));

    auto* pages = doc.add(std::make_unique<PdfDictionary>());
    pages->add("Type", name("Pages"));
    {
        auto kids = std::make_unique<PdfArray>();
        kids->add(ref(page->number()));
        pages->add("Kids", std::move(kids));
    }
    pages->add("Count", numeric(1));
    catalog->add("Pages", ref(pages->number()));
    // The page's parent can only be named once the pages object has its number.
    page->add("Parent", ref(pages->number()));

    auto* info = doc.add(std::make_unique<PdfDictionary>());
    const std::pair<const char*, const std::string*> strings[] = {
        {"Title", &params.pdfTitle},       {"Author", &params.pdfAuthor},   {"Subject", &params.pdfSubject},
        {"Keywords", &params.pdfKeywords}, {"Creator", &params.pdfCreator}, {"Producer", &params.pdfProducer},
    };
    // Only non-empty fields appear in the info dictionary.
    for (const auto& [key, value] : strings)
        if (!value->empty())
            info->add(key, std::make_unique<PdfString>(infoText(*value)));
    // The creation date is added to every file.
    info->add("CreationDate", std::make_unique<PdfString>(creationDate()));

    PdfOutput output(out);
    // A failed output is a write error; a write that stopped otherwise, when not cancelled, is put
    // down to offsets past ten digits.
    if ((!doc.write(output, info->number()) || output.failed()) && !progress.cancelled()) {
        if (output.failed())
            progress.fail(IoError::io, "write failed");
        else
            progress.failTooLarge("PDF file past 9999999999 bytes, which its cross-reference table cannot address");
    }
}

void writePdfStream(OutStream& out, Image& bmp, CodecParams& params, ProgressRecord& progress)
{
    if (bmp.empty()) {
        progress.fail(IoError::invalid, "no picture to write");
        return;
    }
    if (bmp.pixelFormat() == PixelFormat::rgb24 || bmp.pixelFormat() == PixelFormat::bw1)
        return writePdf(out, bmp, params, progress);
    // Any other pixel format is converted to a three-byte copy, which lives until the write ends.
    Image copy;
    if (!copyAs(bmp, PixelFormat::rgb24, copy)) {
        progress.failTooLarge("no memory for " + std::to_string(bmp.width()) + " x " + std::to_string(bmp.height())
                              + " pixels");
        return;
    }
    writePdf(out, copy, params, progress);
}

}  // namespace brimvale
