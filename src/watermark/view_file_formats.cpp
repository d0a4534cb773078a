/*
 * Lets the converter read and write the layer and object template files as if they were ordinary
 * pictures. Each reader first pulls the rest of the stream into memory with readRest. It then
 * decodes the bytes into a temporary TextLayer or object list and hands back either the layers
 * merged into layer 0 (flatten, then deliver) or a new picture with the objects drawn on white.
 * Each writer wraps the given picture in a one-layer view with oneLayerView and encodes it with
 * deflated layers. registerViewFileFormats binds these functions to the three registry entries,
 * and the objects entry gets a reader only.
 */
#include "watermark/view_file_formats.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "formats/codec_params.h"
#include "formats/view_formats.h"
#include "platform/byte_stream.h"
#include "watermark/text_layer.h"
#include "watermark/vector_file.h"

namespace brimvale {

namespace {

/// The rest of the stream; false (with the reason recorded) when it cannot be
/// read or is larger than any template.
bool readRest(InStream& in, std::vector<uint8_t>& data, ProgressRecord& progress)
{
    // A negative size takes the chunked path below. There the limit is checked before each append,
    // so the buffer never grows past kLargestTemplateFile.
    const int64_t size = in.remaining();
    if (size > int64_t(kLargestTemplateFile)) {
        progress.fail(IoError::tooLarge, "file larger than " + std::to_string(kLargestTemplateFile >> 20) + " MB");
        return false;
    }
    if (size >= 0) {
        data.resize(size_t(size));
        // A short read is reported together with the stream position where it stopped.
        if (!in.readExact(data.data(), data.size())) {
            progress.failTruncated(in.position());
            return false;
        }
        return true;
    }
    uint8_t chunk[65536];
    for (size_t got; (got = in.read(chunk, sizeof chunk)) > 0;) {
        if (data.size() + got > kLargestTemplateFile) {
            progress.fail(IoError::tooLarge, "file too large");
            return false;
        }
        data.insert(data.end(), chunk, chunk + got);
    }
    return true;
}

void describe(const Image& picture, CodecParams& params)
{
    params.width = picture.width();
    params.height = picture.height();
    // A one-bit picture is described as 1 bit with 1 sample. Every other picture is described as 8
    // bits with 3 samples, or 4 samples when it has alpha.
    params.bitsPerSample = picture.pixelFormat() == PixelFormat::bw1 ? 1 : 8;
    params.samplesPerPixel = picture.pixelFormat() == PixelFormat::bw1 ? 1 : picture.hasAlpha() ? 4 : 3;
    // The files hold no resolution: the loader's default applies.
    params.setDpiX(0);
    params.setDpiY(0);
}

/// Merges every layer into layer 0; false when a merge could not be done.
bool flatten(TextLayer& view)
{
    while (view.layerCount() > 1) {
        const int before = view.layerCount();
        // Each merge must lower the count; if it does not, the loop would never end, so it stops
        // with false. For example, three layers take two merges to reach one.
        view.mergeLayers(0, 1);
        if (view.layerCount() >= before)
            return false;
    }
    view.setCurrentLayer(0);
    // Even when the merges succeed, an empty layer 0 still counts as a failure.
    return !view.layer(0).bitmap.empty();
}

/// Hands the flattened view to the caller: `bmp` gets layer 0 (unless
/// parameters only), `params` its size.
void deliver(TextLayer& view, Image& bmp, CodecParams& params, bool paramsOnly, ProgressRecord& progress)
{
    if (!flatten(view)) {
        progress.fail(IoError::tooLarge, "layers could not be merged");
        return;
    }
    Image& merged = view.layer(0).bitmap;
    describe(merged, params);
    if (!paramsOnly)
        bmp.assign(merged);
}

void readLayers(InStream& in, Image& bmp, CodecParams& params, bool paramsOnly, ProgressRecord& progress)
{
    std::vector<uint8_t> file;
    if (!readRest(in, file, progress))
        return;
    TextLayer view;
    if (!readLayersFile(view, file))
        return progress.failInvalid("layers file");
    deliver(view, bmp, params, paramsOnly, progress);
}

void readLayersAndObjectsFile(InStream& in, Image& bmp, CodecParams& params, bool paramsOnly,
                              ProgressRecord& progress)
{
    std::vector<uint8_t> file;
    if (!readRest(in, file, progress))
        return;
    TextLayer view;
    if (!readLayersAndObjects(view, file))
        return progress.failInvalid("layers and objects file");
    // The objects go onto the merged picture: the size is known before drawing.
    if (!flatten(view))
        return progress.fail(IoError::tooLarge, "layers could not be merged");
    if (!paramsOnly)
        view.drawObjectsIntoPicture(true);
    deliver(view, bmp, params, paramsOnly, progress);
}

void readObjects(InStream& in, Image& bmp, CodecParams& params, bool paramsOnly, ProgressRecord& progress)
{
    std::vector<uint8_t> block;
    if (!readRest(in, block, progress))
        return;
    std::vector<VectorObject> objects;
    double scale = 1.0;
    if (!readObjectsBlock(block, objects, scale))
        return progress.failInvalid("objects file");
    // The picture reaches from (0, 0) to the farthest corner of any object.
    int64_t width = 0, height = 0;
    for (const VectorObject& o : objects) {
        // right and bottom are inclusive, hence the +1: an object with right 99 and bottom 49
        // gives at least 100 x 50. The 64-bit sum keeps the +1 from overflowing at INT32_MAX.
        width = std::max<int64_t>(width, int64_t(o.right) + 1);
        height = std::max<int64_t>(height, int64_t(o.bottom) + 1);
    }
    // With no objects, or with every object lying left of or above the origin, the width or height
    // stays at 0 or below.
    if (width <= 0 || height <= 0)
        return progress.failInvalid("objects file (no object inside the picture area)");
    // The size is checked against the int range and the pixel limit before the int casts and the
    // allocation below.
    if (width > INT32_MAX || height > INT32_MAX || Image::overPixelLimit(uint64_t(width), uint64_t(height)))
        return progress.fail(IoError::tooLarge, "objects reach too far: " + std::to_string(width) + " x " +
                                                    std::to_string(height));
    params.width = int(width);
    params.height = int(height);
    params.bitsPerSample = 8;
    params.samplesPerPixel = 3;
    params.setDpiX(0);
    params.setDpiY(0);
    if (paramsOnly)
        return;
    if (!bmp.allocate(int(width), int(height), PixelFormat::rgb24))
        return progress.fail(IoError::tooLarge, "no memory for the picture");
    bmp.fill(double(kWhite));
    // The objects are drawn directly onto the white picture; no TextLayer is involved.
    drawObjectsIntoPicture(objects, bmp, true);
}

/// A view holding one layer: a copy of the picture (true colour unless one bit).
bool oneLayerView(const Image& picture, TextLayer& view, ProgressRecord& progress)
{
    if (picture.empty()) {
        progress.failInvalid("picture (empty)");
        return false;
    }
    Image& layer = view.layer(0).bitmap;
    layer.assign(picture);
    if (layer.empty()) {
        progress.fail(IoError::tooLarge, "no memory for a copy of the picture");
        return false;
    }
    // Any format other than one-bit or rgb24 is converted to rgb24.
    if (layer.pixelFormat() != PixelFormat::bw1 && layer.pixelFormat() != PixelFormat::rgb24)
        layer.setPixelFormat(PixelFormat::rgb24);
    return true;
}

void writeFile(OutStream& out, const std::vector<uint8_t>& file, ProgressRecord& progress)
{
    // Only a failed write is reported, as an io error.
    if (!out.write(file.data(), file.size()))
        progress.fail(IoError::io, "write failed");
}

void writeLayers(OutStream& out, Image& bmp, CodecParams&, ProgressRecord& progress)
{
    TextLayer view;
    if (!oneLayerView(bmp, view, progress))
        return;
    std::vector<uint8_t> file;
    if (!writeLayersFile(view, file, kLayersDeflate))
        return progress.fail(IoError::io, "layer picture not encoded");
    writeFile(out, file, progress);
}

void writeLayersAndObjectsFile(OutStream& out, Image& bmp, CodecParams&, ProgressRecord& progress)
{
    TextLayer view;
    if (!oneLayerView(bmp, view, progress))
        return;
    std::vector<uint8_t> file;
    if (!writeLayersAndObjects(view, file, kLayersDeflate))
        return progress.fail(IoError::io, "layer picture not encoded");
    writeFile(out, file, progress);
}

}  // namespace

void registerViewFileFormats()
{
    // The empty writer slot means the registry cannot write a picture as an objects file.
    installViewFormat(FileType::vectorObjects, readObjects, {});
    installViewFormat(FileType::layers, readLayers, writeLayers);
    installViewFormat(FileType::layersAndObjects, readLayersAndObjectsFile, writeLayersAndObjectsFile);
}

}  // namespace brimvale
