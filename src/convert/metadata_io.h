#pragma once
// Carrying EXIF, XMP, IPTC and the ICC profile from a source file to its
// output through Exiv2: read from the source file, prepared for the output
// (orientation reset, sizes updated, thumbnail dropped, the policy applied)
// and written into the finished output file. Metadata that cannot be read or
// written never fails a picture: it is dropped, with a warning.
#include <string>
#include <vector>

#include "convert/convert_settings.h"
#include "formats/codec_params.h"

namespace brimvale {

/// Sets up the metadata library. Call once on the main thread before any
/// worker reads or writes metadata; later calls do nothing.
void initMetadataLibrary();

/// Reads the metadata of the file at `path` (any type Exiv2 knows). Never
/// throws: an unreadable file or block gives less (or nothing), with why in
/// `warnings`. EXIF keeps no strip, tile or sub-image tags of the source's own
/// structure; `orientation` comes from its IFD0 Orientation (0 when it has none).
PictureMetadata readFileMetadata(const std::string& path, std::vector<std::string>& warnings);

/// The metadata an output of `width` x `height` gets under `policy`: strip
/// gives none, keepIcc the profile alone; keep gives everything, with the
/// EXIF and XMP orientation (where present) `storedOrientation`, the one the
/// output's pixels are stored in (1 once turned upright), the EXIF and XMP
/// pixel sizes the output's and the EXIF thumbnail dropped. A block that
/// cannot be parsed is dropped, with a warning. `orientation` of the result is 0.
PictureMetadata prepareOutputMetadata(const PictureMetadata& source, MetadataPolicy policy, int width, int height,
                                      std::vector<std::string>& warnings, int storedOrientation = 1);

/// How an output type gets its metadata.
enum class MetadataCarrier {
    none,     // the format cannot hold it (GIF, BMP, PCX ...)
    byFile,   // written into the finished file: JPEG, PNG, TIFF, PSD
    byCodec,  // the writer embeds CodecParams::metadata itself: WebP, AVIF, HEIF, JPEG XL
};
/// By the output's extension (with or without its dot, any case).
MetadataCarrier metadataCarrierFor(const std::string& extension);

/// Whether the output type can carry an ICC profile (every carrier can).
inline bool carriesProfile(MetadataCarrier c) { return c != MetadataCarrier::none; }

/// Makes the metadata of the finished file at `path` (a byFile type) exactly
/// `metadata`: what the writer put there is replaced, and empty blocks remove
/// theirs. For a TIFF the file's own tags (size, resolution, strips) win over
/// the EXIF's. The file is replaced whole (staged, then renamed) only when
/// all went well; on failure it stays as it was, `warnings` says why and the
/// result is false.
bool applyOutputMetadata(const std::string& path, const PictureMetadata& metadata, std::vector<std::string>& warnings);

}  // namespace brimvale
