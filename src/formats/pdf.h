#pragma once
// PDF 1.4 writer: one picture as a one-page document. The document is a small
// tree of PDF objects built in memory, then written with a cross-reference
// table. The page fit and the run-length coder are shared with PostScript.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "formats/codec_params.h"
#include "image/image.h"
#include "platform/byte_stream.h"

namespace brimvale {

/// Where the picture lands on the page: w x h points with its top-left corner
/// at the page's top-left corner (PDF y counts from the bottom).
struct PdfPlacement {
    int64_t w = 1;
    int64_t h = 1;
    double y = 0;
};

/// Scales the picture to touch the page on at least one side, keeping its
/// aspect ratio. The quotients are doubles; each product is truncated at
/// extended precision (13 x 13 on A4 gives 594, not 595).
PdfPlacement fitPictureToPage(double paperWidth, double paperHeight, int pictureWidth, int pictureHeight);

/// Appends the PDF/PostScript RunLengthDecode coding of `data` to `out`:
/// runs of up to 128 equal bytes, literals of up to 128 bytes, then the end
/// byte 128 when `finish` is set.
void runLengthEncode(const uint8_t* data, size_t size, std::vector<uint8_t>& out, bool finish = true);

/// What the objects are written to: a stream with a byte count (the offsets
/// of the cross-reference table) and a text buffer.
class PdfOutput {
public:
    explicit PdfOutput(OutStream& out) : m_out(out) {}
    void text(std::string_view s);
    void bytes(const uint8_t* data, size_t size);
    /// Hands the buffer to the stream; false once any write failed.
    bool flush();
    uint64_t position() const { return m_position; }
    bool failed() const { return m_failed; }

private:
    OutStream& m_out;
    std::string m_buffer;
    uint64_t m_position = 0;
    bool m_failed = false;
};

class PdfObject {
public:
    virtual ~PdfObject() = default;
    virtual void write(PdfOutput& out) const = 0;
    /// 0 until the object joins a document's list, then its 1-based place there.
    int number() const { return m_number; }
    void setNumber(int n) { m_number = n; }
    uint64_t offset() const { return m_offset; }
    void setOffset(uint64_t o) { m_offset = o; }

private:
    int m_number = 0;
    uint64_t m_offset = 0;
};
using PdfObjectPtr = std::unique_ptr<PdfObject>;

class PdfReference final : public PdfObject {
public:
    explicit PdfReference(int objectNumber, int generation = 0)
        : m_objectNumber(objectNumber), m_generation(generation) {}
    void write(PdfOutput& out) const override;

private:
    int m_objectNumber;
    int m_generation;
};

class PdfNumber final : public PdfObject {
public:
    explicit PdfNumber(double value) : m_value(value) {}
    void write(PdfOutput& out) const override;
    /// Shortest decimal text with a "." and no exponent ("595", "0.5").
    static std::string format(double value);

private:
    double m_value;
};

class PdfBoolean final : public PdfObject {
public:
    explicit PdfBoolean(bool value) : m_value(value) {}
    void write(PdfOutput& out) const override;

private:
    bool m_value;
};

class PdfString final : public PdfObject {
public:
    explicit PdfString(std::string bytes) : m_bytes(std::move(bytes)) {}
    void write(PdfOutput& out) const override;
    /// "(" + text + ")" with the escapes of a literal string.
    static std::string format(std::string_view bytes);

private:
    std::string m_bytes;
};

class PdfName final : public PdfObject {
public:
    explicit PdfName(std::string name) : m_name(std::move(name)) {}
    void write(PdfOutput& out) const override;
    /// "/" + name, bytes outside "!".."~", "#" and delimiters as #XX.
    static std::string format(std::string_view name);

private:
    std::string m_name;
};

class PdfArray final : public PdfObject {
public:
    void write(PdfOutput& out) const override;
    void add(PdfObjectPtr item) { m_items.push_back(std::move(item)); }
    size_t size() const { return m_items.size(); }

private:
    std::vector<PdfObjectPtr> m_items;
};

class PdfDictionary : public PdfObject {
public:
    void write(PdfOutput& out) const override;
    void add(std::string key, PdfObjectPtr value);
    /// Inserts at `position` (clamped to the end).
    void insert(size_t position, std::string key, PdfObjectPtr value);
    /// Replaces the value of `key`, or adds the entry at the end.
    void set(const std::string& key, PdfObjectPtr value);
    PdfObject* find(std::string_view key) const;
    size_t size() const { return m_entries.size(); }

private:
    std::vector<std::pair<std::string, PdfObjectPtr>> m_entries;
};

/// A dictionary (created with its "Length" entry) and a byte block. The block
/// is either held here or produced while writing by `producer`, which must
/// write exactly `length` bytes and returns false to stop (cancel).
class PdfStream final : public PdfObject {
public:
    PdfStream();
    void write(PdfOutput& out) const override;
    PdfDictionary& dictionary() { return m_dictionary; }
    std::vector<uint8_t>& data() { return m_data; }
    void setProducer(uint64_t length, std::function<bool(PdfOutput&)> producer);
    bool stopped() const { return m_stopped; }

private:
    uint64_t length() const { return m_producer ? m_producerLength : m_data.size(); }

    mutable PdfDictionary m_dictionary;
    std::vector<uint8_t> m_data;
    std::function<bool(PdfOutput&)> m_producer;
    uint64_t m_producerLength = 0;
    mutable bool m_stopped = false;
};

/// Writes one PixelFormat::rgb24 or PixelFormat::bw1 picture (any alpha channel ignored) as a
/// one-page document with pdfPaperWidth/Height, pdfCompression and the
/// information strings; sets bitsPerSample and samplesPerPixel.
void writePdf(OutStream& out, Image& bmp, CodecParams& params, ProgressRecord& progress);

/// The registry's writer: other pixel formats go to PixelFormat::rgb24 (on a copy) first.
void writePdfStream(OutStream& out, Image& bmp, CodecParams& params, ProgressRecord& progress);

}  // namespace brimvale
