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

#include "formats/pic_io_params.h"
#include "image/pic_bitmap.h"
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

class TPicPDFObject {
public:
    virtual ~TPicPDFObject() = default;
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
using PdfObjectPtr = std::unique_ptr<TPicPDFObject>;

class TPicPDFRefObject final : public TPicPDFObject {
public:
    explicit TPicPDFRefObject(int objectNumber, int generation = 0)
        : m_objectNumber(objectNumber), m_generation(generation) {}
    void write(PdfOutput& out) const override;

private:
    int m_objectNumber;
    int m_generation;
};

class TPicPDFNumericObject final : public TPicPDFObject {
public:
    explicit TPicPDFNumericObject(double value) : m_value(value) {}
    void write(PdfOutput& out) const override;
    /// Shortest decimal text with a "." and no exponent ("595", "0.5").
    static std::string format(double value);

private:
    double m_value;
};

class TPicPDFBooleanObject final : public TPicPDFObject {
public:
    explicit TPicPDFBooleanObject(bool value) : m_value(value) {}
    void write(PdfOutput& out) const override;

private:
    bool m_value;
};

class TPicPDFStringObject final : public TPicPDFObject {
public:
    explicit TPicPDFStringObject(std::string bytes) : m_bytes(std::move(bytes)) {}
    void write(PdfOutput& out) const override;
    /// "(" + text + ")" with the escapes of a literal string.
    static std::string format(std::string_view bytes);

private:
    std::string m_bytes;
};

class TPicPDFNameObject final : public TPicPDFObject {
public:
    explicit TPicPDFNameObject(std::string name) : m_name(std::move(name)) {}
    void write(PdfOutput& out) const override;
    /// "/" + name, bytes outside "!".."~", "#" and delimiters as #XX.
    static std::string format(std::string_view name);

private:
    std::string m_name;
};

class TPicPDFArrayObject final : public TPicPDFObject {
public:
    void write(PdfOutput& out) const override;
    void add(PdfObjectPtr item) { m_items.push_back(std::move(item)); }
    size_t size() const { return m_items.size(); }

private:
    std::vector<PdfObjectPtr> m_items;
};

class TPicPDFDictionaryObject : public TPicPDFObject {
public:
    void write(PdfOutput& out) const override;
    void add(std::string key, PdfObjectPtr value);
    /// Inserts at `position` (clamped to the end).
    void insert(size_t position, std::string key, PdfObjectPtr value);
    /// Replaces the value of `key`, or adds the entry at the end.
    void set(const std::string& key, PdfObjectPtr value);
    TPicPDFObject* find(std::string_view key) const;
    size_t size() const { return m_entries.size(); }

private:
    std::vector<std::pair<std::string, PdfObjectPtr>> m_entries;
};

/// A dictionary (created with its "Length" entry) and a byte block. The block
/// is either held here or produced while writing by `producer`, which must
/// write exactly `length` bytes and returns false to stop (cancel).
class TPicPDFStreamObject final : public TPicPDFObject {
public:
    TPicPDFStreamObject();
    void write(PdfOutput& out) const override;
    TPicPDFDictionaryObject& dictionary() { return m_dictionary; }
    std::vector<uint8_t>& data() { return m_data; }
    void setProducer(uint64_t length, std::function<bool(PdfOutput&)> producer);
    bool stopped() const { return m_stopped; }

private:
    uint64_t length() const { return m_producer ? m_producerLength : m_data.size(); }

    mutable TPicPDFDictionaryObject m_dictionary;
    std::vector<uint8_t> m_data;
    std::function<bool(PdfOutput&)> m_producer;
    uint64_t m_producerLength = 0;
    mutable bool m_stopped = false;
};

/// Writes one px24RGB or px1g picture (any alpha channel ignored) as a
/// one-page document with PdfPaperWidth/Height, PdfCompression and the
/// information strings; sets BitsPerSample and SamplesPerPixel.
void WritePdf(OutStream& out, TPicBitmap& bmp, TPicIOParams& params, ProgressRecord& progress);

/// The registry's writer: other pixel formats go to px24RGB (on a copy) first.
void writePdfStream(OutStream& out, TPicBitmap& bmp, TPicIOParams& params, ProgressRecord& progress);

}  // namespace brimvale
