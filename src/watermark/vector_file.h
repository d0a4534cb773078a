#pragma once
// The "Layers and objects" template file: a 4-byte offset of the objects
// block, the "PICTURELAYERS" block (version 6) and the "PCV" objects block.
// All integers little-endian.
#include <cstdint>
#include <span>
#include <vector>

#include "formats/view_formats.h"
#include "watermark/text_layer.h"

namespace brimvale {

constexpr int32_t kLayersVersion = 6;
constexpr uint8_t kObjectsVersion = kObjectsNewestVersion;   // written; read: kObjectsOldestVersion .. this
/// A file larger than this is not taken for a template.
constexpr size_t kLargestTemplateFile = size_t(1) << 29;

/// Encodes the layers and objects of `view` as a whole template file.
/// `compression` is kLayersDeflate, kLayersRaw or a file type id with a writer
/// (TIFF, 1, is written as PNG). False when a layer picture cannot be encoded.
bool writeLayersAndObjects(TextLayer& view, std::vector<uint8_t>& file, int compression);

/// Decodes a whole template file into `view`, replacing its layers and objects.
/// On false `view` is unchanged.
bool readLayersAndObjects(TextLayer& view, std::span<const uint8_t> file);

/// The "Layers" file alone: the layers block at offset 0 (picture positions
/// count from there). `compression` as for writeLayersAndObjects.
bool writeLayersFile(TextLayer& view, std::vector<uint8_t>& file, int compression);

/// Decodes a "Layers" file into `view`, replacing its layers; its objects
/// stay. On false `view` is unchanged.
bool readLayersFile(TextLayer& view, std::span<const uint8_t> file);

/// The objects block alone: "PCV", version, length, scale, picture table and
/// the deflated object records of `objects` (written in the order given).
void writeObjectsBlock(const std::vector<VectorObject>& objects, double measureScale, std::vector<uint8_t>& out);

/// Reads an objects block that starts at `block[0]` and runs to the end of the
/// span. Text objects, also those nested in groups, are kept in file order;
/// group markers and the kinds this system does not draw are read and left
/// out. False for a bad header, a version outside '1'..'R', pictures in the
/// picture table, a class-specific block, or data cut short.
bool readObjectsBlock(std::span<const uint8_t> block, std::vector<VectorObject>& objects, double& measureScale);

}  // namespace brimvale
