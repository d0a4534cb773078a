// JPEG strips and tiles through libjpeg's 6b interface. The page's table
// stream is read once; libjpeg keeps tables across the abbreviated strip
// streams that follow. Library errors longjmp back to a guard around each
// sequence of library calls.
#include "formats/tiff/tiff_jpeg.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>
#include <jerror.h>

#include "formats/writer_support.h"

namespace brimvale::tiff {

namespace {

// A frame may be larger than its strip or tile by padding to whole blocks, not more.
constexpr unsigned kFrameSlack = 64;
// Upper bound on input scans, checked by onProgress while the library reads; a stream with more is
// refused instead of being read scan after scan.
constexpr int kMaxScans = 500;
// Handed to the library by fillInput whenever the stream is exhausted, so it meets an orderly end
// instead of asking for more data.
const JOCTET kEndOfImage[2] = {0xFF, JPEG_EOI};

// Base of State. Its address is stored as client_data, so the C callbacks reach the jump buffer
// and the error texts without knowing State.
struct JumpTarget {
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX] = {};   // the library's text of its last error
    // Set by this file's own checks. error() prefers it over message, and decode clears both
    // before each stream.
    const char* problem = nullptr;        // or why a readable stream did not fit
};

// Installed as error_exit and never returns to the library: it formats the error into message and
// jumps to the buffer armed around the current library calls, whose guard then reports failure.
[[noreturn]] void onError(j_common_ptr cinfo)
{
    auto* target = static_cast<JumpTarget*>(cinfo->client_data);
    (*cinfo->err->format_message)(cinfo, target->message);
    std::longjmp(target->jump, 1);
}

// Warnings and trace output are dropped, including the JWRN_JPEG_EOF raised by fillInput, so a cut
// stream fails only if the library cannot finish it.
void onMessage(j_common_ptr) {}

// Runs as the progress monitor; the cast holds because only the decompress object in this file
// installs it. The problem text is set before ERREXIT, so error() reports the scan limit and not
// the message of the code used to force the exit.
void onProgress(j_common_ptr cinfo)
{
    if (reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > kMaxScans) {
        static_cast<JumpTarget*>(cinfo->client_data)->problem = "more than 500 JPEG scans";
        ERREXIT(cinfo, JERR_NOT_COMPILED);
    }
}

// The whole stream is already in memory through setSource, so starting and ending the input need
// no work.
void initSource(j_decompress_ptr) {}
void termSource(j_decompress_ptr) {}

boolean fillInput(j_decompress_ptr cinfo)
{
    // Out of data: an end-of-image marker lets the library finish what it has.
    WARNMS(cinfo, JWRN_JPEG_EOF);
    cinfo->src->next_input_byte = kEndOfImage;
    cinfo->src->bytes_in_buffer = 2;
    // Returning TRUE means data is always supplied and the library never suspends; a cut stream
    // stops at the marker with the rows read so far kept.
    return TRUE;
}

// A skip within the buffer moves past the bytes. A skip beyond its end counts as running out:
// fillInput replaces the buffer with the end marker. Example: with 10 bytes left, a skip of 20
// leaves only FF D9.
void skipInput(j_decompress_ptr cinfo, long count)
{
    if (count <= 0)
        return;
    jpeg_source_mgr* src = cinfo->src;
    if (size_t(count) > src->bytes_in_buffer) {
        fillInput(cinfo);
        return;
    }
    src->next_input_byte += count;
    src->bytes_in_buffer -= size_t(count);
}

}  // namespace

// One per decoder. created lets the destructor skip jpeg_destroy_decompress when creation failed;
// ready records that the shared tables were taken.
struct JpegStripDecoder::State : JumpTarget {
    jpeg_decompress_struct cinfo{};
    jpeg_error_mgr err{};
    jpeg_source_mgr source{};
    jpeg_progress_mgr monitor{};
    bool created = false;
    bool ready = false;
    // The page's photometric value, which decode maps to JPEG and output colour spaces; -1 or an
    // unlisted value leaves the library's own guess.
    int photometric = 0;

    // Points the source at the caller's buffer, which must stay alive for the library calls that
    // read it.
    void setSource(const uint8_t* data, size_t size)
    {
        source.next_input_byte = data;
        source.bytes_in_buffer = size;
    }
};

JpegStripDecoder::JpegStripDecoder(const std::vector<uint8_t>& tables, int photometric)
    : m_state(std::make_unique<State>())
{
    State& s = *m_state;
    s.photometric = photometric;
    // The error manager is installed before jpeg_create_decompress, so a failure during creation
    // already jumps back instead of exiting.
    s.cinfo.err = jpeg_std_error(&s.err);
    s.err.error_exit = onError;
    s.err.output_message = onMessage;
    // Upcast because the callbacks cast client_data back to JumpTarget.
    s.cinfo.client_data = static_cast<JumpTarget*>(&s);
    s.source.init_source = initSource;
    s.source.fill_input_buffer = fillInput;
    s.source.skip_input_data = skipInput;
    s.source.resync_to_restart = jpeg_resync_to_restart;
    s.source.term_source = termSource;
    s.monitor.progress_monitor = onProgress;
    if (!guarded(s.jump, [&] {
            jpeg_create_decompress(&s.cinfo);
            s.created = true;
            // src and progress are set only after creation, because jpeg_create_decompress zeroes
            // the object apart from its error manager and client data.
            s.cinfo.src = &s.source;
            s.cinfo.progress = &s.monitor;
        }))
        return;
    // With no shared tables, every strip stream must carry its own.
    if (tables.empty()) {
        s.ready = true;
        return;
    }
    s.ready = guarded(s.jump, [&] {
        s.setSource(tables.data(), tables.size());
        // FALSE lets a tables-only stream pass. The abort then returns the object to its start
        // state, with the tables kept for the strips.
        jpeg_read_header(&s.cinfo, FALSE);
        jpeg_abort_decompress(&s.cinfo);
    });
}

JpegStripDecoder::~JpegStripDecoder()
{
    // Only an object that jpeg_create_decompress finished is destroyed.
    if (m_state && m_state->created)
        jpeg_destroy_decompress(&m_state->cinfo);
}

bool JpegStripDecoder::ready() const
{
    return m_state->ready;
}

std::string JpegStripDecoder::error() const
{
    // A failed check of this file takes precedence over the library's text; both are empty when
    // nothing failed.
    if (m_state->problem)
        return m_state->problem;
    return m_state->message;
}

int JpegStripDecoder::decode(const uint8_t* data, size_t size, int width, int rows, int components, uint8_t* out,
                             size_t stride)
{
    State& s = *m_state;
    // Cleared so that error() speaks only of this stream.
    s.message[0] = 0;
    s.problem = nullptr;
    // This also refuses every stream when the shared tables could not be read.
    if (!s.ready || !data || size == 0 || width <= 0 || rows <= 0) {
        s.problem = "no JPEG data";
        return -1;
    }
    jpeg_decompress_struct& cinfo = s.cinfo;
    int decoded = -1;
    const bool ok = guarded(s.jump, [&] {
        s.setSource(data, size);
        // TRUE makes a tables-only stream return JPEG_HEADER_TABLES_ONLY, which is refused here
        // because it carries no image.
        if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) {
            s.problem = "JPEG stream without an image";
            return;
        }
        // Set after the header and before jpeg_start_decompress, so the TIFF photometric overrides
        // what the library guessed from the stream's markers.
        switch (s.photometric) {
        case 6:
            cinfo.jpeg_color_space = JCS_YCbCr;
            cinfo.out_color_space = JCS_RGB;
            break;
        case 2:
            cinfo.jpeg_color_space = JCS_RGB;
            cinfo.out_color_space = JCS_RGB;
            break;
        case 0:
        case 1:
            cinfo.jpeg_color_space = JCS_GRAYSCALE;
            cinfo.out_color_space = JCS_GRAYSCALE;
            break;
        case 5:
            cinfo.jpeg_color_space = JCS_CMYK;
            cinfo.out_color_space = JCS_CMYK;
            break;
        default:
            break;
        }
        // YCbCr must be coded as three components. Every other case needs exactly the samples per
        // pixel.
        const int wanted = s.photometric == 6 ? 3 : components;
        if (cinfo.num_components != wanted) {
            s.problem = "JPEG component count does not match the samples per pixel";
            return;
        }
        // Example: a strip 100 wide with 16 rows accepts a frame of up to 164 by 80; anything
        // larger is refused before decoding.
        if (cinfo.image_width > unsigned(width) + kFrameSlack || cinfo.image_height > unsigned(rows) + kFrameSlack) {
            s.problem = "JPEG frame larger than its strip or tile";
            return;
        }
        jpeg_start_decompress(&cinfo);
        // Checked after the start, because colour conversion decides the output count.
        if (cinfo.output_components != components) {
            s.problem = "JPEG component count does not match the samples per pixel";
            return;
        }
        // A one-row buffer from the image pool, freed by jpeg_abort_decompress after the loop.
        JSAMPARRAY line = (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE,
                                                     cinfo.output_width * JDIMENSION(components), 1);
        // Uses the narrower of frame and strip. A frame padded to 104 for a strip of 100 copies
        // 100 * components bytes a row; a narrower frame leaves the right-hand columns untouched.
        const size_t copy = size_t(std::min<unsigned>(cinfo.output_width, unsigned(width))) * size_t(components);
        int y = 0;
        // Rows past `rows` are still read, so bottom padding is consumed without being stored.
        while (cinfo.output_scanline < cinfo.output_height) {
            if (jpeg_read_scanlines(&cinfo, line, 1) != 1)
                break;
            if (y < rows)
                std::memcpy(out + size_t(y) * stride, line[0], copy);
            ++y;
        }
        decoded = std::min(y, rows);
    });
    // The stream's own failure is the one to tell, not a complaint while cleaning up.
    char kept[JMSG_LENGTH_MAX];
    std::memcpy(kept, s.message, sizeof kept);
    // Returns the object to its post-tables state for the next stream, also after a failure; it is
    // guarded because the abort itself may raise an error.
    guarded(s.jump, [&] { jpeg_abort_decompress(&cinfo); });
    std::memcpy(s.message, kept, sizeof kept);
    // Gives the rows decoded only when the guarded block finished; a library error or a failed
    // check gives -1.
    return ok ? decoded : -1;
}

}  // namespace brimvale::tiff
