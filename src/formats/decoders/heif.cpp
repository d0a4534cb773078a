// HEIF through libheif (HEVC decoded by libde265, encoded by x265 as
// packaged). The library parses from memory, so the file is taken whole.
#include "formats/heif.h"
#include "formats/decoders/decoder_module.h"
#include "formats/decoders/packed_pixels.h"
#include "formats/stream_bytes.h"

#include <libheif/heif.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace brimvale {

namespace {

// Reads and writes HEIF files through libheif. Reading pulls the whole stream into a byte vector
// and lets a context parse it in place. It orders the top-level pictures primary first, picks one
// by params.imageIndex and fills params and metadata, then decodes to 8-bit interleaved RGB or
// RGBA and hands the rows to packed::store. Writing packs the Image into interleaved bytes, copies
// them row by row into a libheif image, encodes it with the HEVC encoder, attaches Exif and XMP,
// and gathers the serialised file in memory before writeEncoded. The byte vector must outlive its
// context, and the unique_ptr aliases release each library object on every early return.
constexpr uint64_t kMaxHeifFileBytes = uint64_t(1) << 30;
constexpr size_t kLeastHeifBytes = 16;   // the ftyp box
// Largest width or height accepted, passed to packed::sizeAllowed before any decoding.
constexpr int64_t kMaxHeifSide = 65535;

// Each deleter hands its object to the matching libheif free or release call, so a unique_ptr can
// own it and release it on every return path.
struct ContextDeleter {
    void operator()(heif_context* c) const { heif_context_free(c); }
};
struct HandleDeleter {
    void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};
struct ImageDeleter {
    void operator()(heif_image* i) const { heif_image_release(i); }
};
struct EncoderDeleter {
    void operator()(heif_encoder* e) const { heif_encoder_release(e); }
};
struct DecodingOptionsDeleter {
    void operator()(heif_decoding_options* o) const { heif_decoding_options_free(o); }
};
struct EncodingOptionsDeleter {
    void operator()(heif_encoding_options* o) const { heif_encoding_options_free(o); }
};
using Context = std::unique_ptr<heif_context, ContextDeleter>;
using Handle = std::unique_ptr<heif_image_handle, HandleDeleter>;
using Picture = std::unique_ptr<heif_image, ImageDeleter>;

/// The library registers its codecs once per process.
void initialiseOnce()
{
    // A function-local static is initialised exactly once even under concurrent first calls, so
    // heif_init runs once per process; its returned error is not looked at.
    static const bool done = [] {
        heif_init(nullptr);
        return true;
    }();
    (void)done;
}

/// libheif's dav1d glue keeps the coded data of an AV1 picture it fails to
/// decode (1.15: a leak per damaged file); its aom decoder does not, so AV1
/// goes there when the library has it.
const char* preferredAv1Decoder()
{
    // Queried once and cached; at most 16 descriptors are inspected, and a null result leaves the
    // library's default decoder in charge.
    static const char* const id = []() -> const char* {
        const heif_decoder_descriptor* decoders[16];
        const int n = heif_get_decoder_descriptors(heif_compression_AV1, decoders, 16);
        for (int i = 0; i < n; ++i)
            if (const char* name = heif_decoder_descriptor_get_id_name(decoders[i]); name && std::strcmp(name, "aom") == 0)
                return "aom";
        return nullptr;
    }();
    return id;
}

// Maps a libheif error onto a ProgressRecord failure; the text falls back to the numeric code when
// the library gave no message. For example, Invalid_input with End_of_data becomes a truncated
// failure, while Invalid_input with any other subcode is reported as invalid.
void fail(const heif_error& e, const std::string& what, ProgressRecord& progress)
{
    const std::string text = what + ": " + (e.message ? e.message : "error " + std::to_string(int(e.code)));
    switch (e.code) {
    case heif_error_Invalid_input:
        if (e.subcode == heif_suberror_End_of_data)
            progress.fail(IoError::truncated, "truncated (" + text + ")");
        else
            progress.failInvalid(text);
        break;
    case heif_error_Memory_allocation_error: progress.failTooLarge(text); break;
    case heif_error_Unsupported_filetype:
    case heif_error_Unsupported_feature: progress.failUnsupported(text); break;
    default: progress.failInvalid(text); break;
    }
}

/// A context that has read the file (which must outlive it: not copied).
Context readContext(const std::vector<uint8_t>& bytes, ProgressRecord& progress)
{
    initialiseOnce();
    Context ctx(heif_context_alloc());
    if (!ctx) {
        progress.failTooLarge("no memory for the HEIF decoder");
        return nullptr;
    }
    // The context reads the caller's buffer without copying it, which is why bytes must stay alive
    // as long as the returned context.
    const heif_error e = heif_context_read_from_memory_without_copy(ctx.get(), bytes.data(), bytes.size(), nullptr);
    if (e.code != heif_error_Ok) {
        fail(e, "HEIF file", progress);
        return nullptr;
    }
    return ctx;
}

/// The top-level pictures, the primary one first.
std::vector<heif_item_id> pictureIds(heif_context* ctx)
{
    // A negative count is treated as zero, and the vector is then shrunk to the number of IDs the
    // library actually wrote.
    const int n = heif_context_get_number_of_top_level_images(ctx);
    std::vector<heif_item_id> ids(static_cast<size_t>(std::max(n, 0)));
    if (n > 0)
        ids.resize(size_t(heif_context_get_list_of_top_level_image_IDs(ctx, ids.data(), n)));
    heif_item_id primary = 0;
    if (heif_context_get_primary_image_ID(ctx, &primary).code == heif_error_Ok) {
        const auto it = std::find(ids.begin(), ids.end(), primary);
        if (it != ids.end())
            std::rotate(ids.begin(), it, it + 1);
    }
    return ids;
}

std::vector<uint8_t> metadataBlock(const heif_image_handle* handle, const char* type, const char* contentType)
{
    // Returns the first block of the given type whose content type matches (any content type when
    // contentType is null), that is non-empty and reads without error; otherwise it returns an
    // empty vector.
    const int n = heif_image_handle_get_number_of_metadata_blocks(handle, type);
    if (n <= 0)
        return {};
    std::vector<heif_item_id> ids(static_cast<size_t>(n));
    heif_image_handle_get_list_of_metadata_block_IDs(handle, type, ids.data(), n);
    for (heif_item_id id : ids) {
        const char* content = heif_image_handle_get_metadata_content_type(handle, id);
        if (contentType && (!content || std::strcmp(content, contentType) != 0))
            continue;
        std::vector<uint8_t> data(heif_image_handle_get_metadata_size(handle, id));
        if (!data.empty() && heif_image_handle_get_metadata(handle, id, data.data()).code == heif_error_Ok)
            return data;
    }
    return {};
}

void readMetadata(const heif_image_handle* handle, PictureMetadata& meta)
{
    // Reset first so that fields of an earlier picture cannot carry over when this one lacks a
    // block.
    meta = PictureMetadata{};
    const std::vector<uint8_t> exif = metadataBlock(handle, "Exif", nullptr);
    meta.exif = packed::exifFromTiffHeader(exif.data(), exif.size());
    meta.xmp = metadataBlock(handle, "mime", "application/rdf+xml");
    // A profile that fails to read is dropped rather than kept half-filled.
    if (const size_t size = heif_image_handle_get_raw_color_profile_size(handle); size > 0) {
        meta.icc.resize(size);
        if (heif_image_handle_get_raw_color_profile(handle, meta.icc.data()).code != heif_error_Ok)
            meta.icc.clear();
    }
    // The decoder applies the file's rotation and mirroring.
    meta.orientation = 1;
}

// Writer callback for heif_context_write: user is the output vector. An allocation failure is
// returned as a libheif error, because a C++ exception must not unwind through the C library.
heif_error writeToVector(heif_context*, const void* data, size_t size, void* user)
{
    auto* bytes = static_cast<std::vector<uint8_t>*>(user);
    try {
        const auto* p = static_cast<const uint8_t*>(data);
        bytes->insert(bytes->end(), p, p + size);
    } catch (const std::bad_alloc&) {
        return {heif_error_Memory_allocation_error, heif_suberror_Unspecified, "no memory for the file"};
    }
    return {heif_error_Ok, heif_suberror_Unspecified, "ok"};
}

}  // namespace

int heifImageCount(InStream& in)
{
    std::vector<uint8_t> bytes;
    // A private ProgressRecord keeps failures silent; any failure simply yields a count of zero.
    ProgressRecord quiet;
    if (!readStreamRest(in, kMaxHeifFileBytes, kLeastHeifBytes, "a HEIF file", bytes, quiet))
        return 0;
    const Context ctx = readContext(bytes, quiet);
    return ctx ? std::max(heif_context_get_number_of_top_level_images(ctx.get()), 0) : 0;
}

void readHeifStream(InStream& in, Image& bmp, CodecParams& params, bool paramsOnly, ProgressRecord& progress)
{
    std::vector<uint8_t> bytes;
    if (!readStreamRest(in, kMaxHeifFileBytes, kLeastHeifBytes, "a HEIF file", bytes, progress))
        return;
    const Context ctx = readContext(bytes, progress);
    if (!ctx)
        return;
    const std::vector<heif_item_id> ids = pictureIds(ctx.get());
    if (ids.empty()) {
        progress.failInvalid("HEIF file without a picture");
        return;
    }
    // A negative index selects the first picture. The message counts from one: index 3 in a file
    // of two pictures reads "picture 4: the file has 2".
    const int index = std::max(params.imageIndex, 0);
    if (size_t(index) >= ids.size()) {
        progress.failInvalid("picture " + std::to_string(index + 1) + ": the file has " + std::to_string(ids.size()));
        return;
    }
    heif_image_handle* raw = nullptr;
    if (const heif_error e = heif_context_get_image_handle(ctx.get(), ids[size_t(index)], &raw); e.code != heif_error_Ok) {
        fail(e, "HEIF picture", progress);
        return;
    }
    const Handle handle(raw);
    const int width = heif_image_handle_get_width(handle.get());
    const int height = heif_image_handle_get_height(handle.get());
    if (!packed::sizeAllowed(width, height, kMaxHeifSide, "HEIF", progress))
        return;
    // Params are filled before the paramsOnly return, so a parameter-only read still gets the
    // size, depth, channel count, picture count and metadata.
    const bool alpha = heif_image_handle_has_alpha_channel(handle.get());
    params.width = width;
    params.height = height;
    // Floored at 1, so a failed or negative depth query cannot set a zero or negative depth.
    params.bitsPerSample = std::max(heif_image_handle_get_luma_bits_per_pixel(handle.get()), 1);
    params.samplesPerPixel = alpha ? 4 : 3;
    params.setImageCount(int(ids.size()));
    readMetadata(handle.get(), params.metadata);
    if (paramsOnly)
        return;

    progress.report(10);
    // An overlay or grid item names its own canvas, which the library
    // allocates before it composes: bound that canvas by the picture's stored
    // size (before cropping and rotation), or a small file could claim
    // hundreds of megabytes. The bound holds for every side the decoder
    // meets, so it leaves room for coded sizes padded to whole blocks and for
    // grid tiles that overhang the picture; 32768 is the library's default.
    const int storedSide = std::max({width, height, heif_image_handle_get_ispe_width(handle.get()),
                                     heif_image_handle_get_ispe_height(handle.get())});
    // Example: a 4000 x 3000 picture with a stored size of 4032 x 3024 gives 4032 + 2016 + 128 =
    // 6176. The cap of 32768 applies once the largest side reaches about 21760.
    heif_context_set_maximum_image_size_limit(ctx.get(), std::min(storedSide + storedSide / 2 + 128, 32768));
    std::unique_ptr<heif_decoding_options, DecodingOptionsDeleter> options(heif_decoding_options_alloc());
    heif_image* decoded = nullptr;
    // 8-bit interleaved output: deeper files are reduced to 8 bits.
    const auto decode = [&] {
        return heif_decode_image(handle.get(), &decoded, heif_colorspace_RGB,
                                 alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, options.get());
    };
    // The library names no codec per picture: try the AV1 one we prefer,
    // then the default for whatever the picture is coded in.
    options->decoder_id = preferredAv1Decoder();
    // The first attempt forces the aom decoder when it exists; a picture in another codec then
    // fails with Unsupported_codec and is decoded again with the library's default.
    heif_error e = decode();
    if (options->decoder_id && e.code == heif_error_Unsupported_feature &&
        e.subcode == heif_suberror_Unsupported_codec) {
        options->decoder_id = nullptr;
        e = decode();
    }
    // Wrapped before the error checks so that any image the library produced is released on every
    // path.
    const Picture picture(decoded);
    // Checked before the general failure so that the message names the picture's own size;
    // trailing whitespace is trimmed from the library's text.
    if (e.subcode == heif_suberror_Security_limit_exceeded) {
        std::string detail = e.message ? e.message : "";
        while (!detail.empty() && std::isspace(static_cast<unsigned char>(detail.back())))
            detail.pop_back();
        progress.failInvalid("HEIF picture (a part is far larger than the picture's " + std::to_string(width) +
                             " x " + std::to_string(height) + " pixels: " + detail + ")");
        return;
    }
    if (e.code != heif_error_Ok || !picture) {
        fail(e, "HEIF picture", progress);
        return;
    }
    progress.report(80);
    int stride = 0;
    const uint8_t* pixels = heif_image_get_plane_readonly(picture.get(), heif_channel_interleaved, &stride);
    const int w = heif_image_get_width(picture.get(), heif_channel_interleaved);
    const int h = heif_image_get_height(picture.get(), heif_channel_interleaved);
    // Guards against a decoder whose output plane is missing or differs from the size already
    // reported in params.
    if (!pixels || stride <= 0 || w != width || h != height) {
        progress.failInvalid("HEIF picture (the decoder gave no pixels of the announced size)");
        return;
    }
    // 100 is reported only when store succeeds; on failure store is left to record the error.
    if (packed::store(pixels, size_t(stride), w, h, alpha ? 4 : 3, false, bmp, progress))
        progress.report(100);
}

void writeHeifStream(OutStream& out, Image& bmp, CodecParams& params, ProgressRecord& progress)
{
    packed::Pixels px;
    if (!packed::pack(bmp, false, px, progress))
        return;
    initialiseOnce();
    Context ctx(heif_context_alloc());
    if (!ctx) {
        progress.failTooLarge("no memory for the HEIF encoder");
        return;
    }
    heif_encoder* rawEncoder = nullptr;
    if (heif_context_get_encoder_for_format(ctx.get(), heif_compression_HEVC, &rawEncoder).code != heif_error_Ok ||
        !rawEncoder) {
        progress.fail(IoError::noCodec, "this libheif has no HEVC encoder: HEIC cannot be written");
        return;
    }
    const std::unique_ptr<heif_encoder, EncoderDeleter> encoder(rawEncoder);
    // Quality is clamped to 1..100: a setting of 0 becomes 1 and 150 becomes 100.
    heif_encoder_set_lossy_quality(encoder.get(), std::clamp(params.heifQuality, 1, 100));
    // Level 0 silences the encoder's own logging.
    heif_encoder_set_logging_level(encoder.get(), 0);

    const bool alpha = px.channels == 4;
    heif_image* rawImage = nullptr;
    heif_error e = heif_image_create(px.width, px.height, heif_colorspace_RGB,
                                     alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, &rawImage);
    const Picture image(rawImage);
    if (e.code == heif_error_Ok)
        e = heif_image_add_plane(image.get(), heif_channel_interleaved, px.width, px.height, 8);
    if (e.code != heif_error_Ok) {
        fail(e, "HEIF picture", progress);
        return;
    }
    int stride = 0;
    uint8_t* plane = heif_image_get_plane(image.get(), heif_channel_interleaved, &stride);
    // The library's stride may include padding, so it must be at least one packed row; rows are
    // then copied one at a time into their padded positions.
    if (!plane || size_t(stride) < px.stride()) {
        progress.failTooLarge("no memory for the HEIF picture");
        return;
    }
    for (int y = 0; y < px.height; ++y)
        std::memcpy(plane + size_t(y) * size_t(stride), px.bytes.data() + size_t(y) * px.stride(), px.stride());
    // The packed copy is freed before encoding, since the image now holds the pixels.
    px.bytes = {};
    const PictureMetadata& meta = params.metadata;
    if (!meta.icc.empty())
        heif_image_set_raw_color_profile(image.get(), "prof", meta.icc.data(), meta.icc.size());
    progress.report(20);

    std::unique_ptr<heif_encoding_options, EncodingOptionsDeleter> options(heif_encoding_options_alloc());
    heif_image_handle* rawHandle = nullptr;
    e = heif_context_encode_image(ctx.get(), image.get(), encoder.get(), options.get(), &rawHandle);
    const Handle handle(rawHandle);
    if (e.code != heif_error_Ok) {
        fail(e, "the HEIC encoder", progress);
        return;
    }
    // e is still Ok after a successful encode; Exif is added first, then XMP, and the first
    // failure stops the sequence.
    if (!meta.exif.empty())
        e = heif_context_add_exif_metadata(ctx.get(), handle.get(), meta.exif.data(), int(meta.exif.size()));
    if (e.code == heif_error_Ok && !meta.xmp.empty())
        e = heif_context_add_XMP_metadata(ctx.get(), handle.get(), meta.xmp.data(), int(meta.xmp.size()));
    if (e.code != heif_error_Ok) {
        fail(e, "HEIF metadata", progress);
        return;
    }
    progress.report(90);
    std::vector<uint8_t> file;
    // Version 1 writer; heif_context_write passes &file to writeToVector as its user pointer.
    heif_writer writer{1, writeToVector};
    if (e = heif_context_write(ctx.get(), &writer, &file); e.code != heif_error_Ok) {
        fail(e, "HEIF file", progress);
        return;
    }
    // The whole file is assembled in memory and handed to the stream in one call.
    packed::writeEncoded(out, file, progress);
}

}  // namespace brimvale

// Registers the reader, no second reader, the picture counter and the writer with the module
// table.
BRIMVALE_DECODER_MODULE_RW(brimvale::readHeifStream, nullptr, brimvale::heifImageCount, brimvale::writeHeifStream);
