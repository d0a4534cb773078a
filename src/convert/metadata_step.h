#pragma once
// The source's metadata through one file's conversion: read before the
// picture (the read must know whether a turn or a colour conversion follows),
// the upright turn and the conversion to sRGB right after it, the output's
// metadata prepared for its final size before the write, and put into the
// finished file after it.
#include <string>
#include <vector>

#include "convert/convert_settings.h"
#include "convert/metadata_io.h"
#include "formats/image_file.h"

namespace brimvale {

/// Turns a picture read from `path` upright as its EXIF orientation (or, for
/// a TIFF, the page's own orientation in `params`) says, as a conversion
/// would; the preview shows it so. Returns the orientation applied (1: none).
int turnUprightAsRead(Image& picture, const std::string& path, const CodecParams& params);

class MetadataPass {
public:
    /// Reads the metadata of `sourcePath` when its type has any; damaged
    /// blocks go to `warnings`.
    MetadataPass(const ConvertSettings& settings, const std::string& sourcePath, const std::string& targetExtension,
                 std::vector<std::string>& warnings);

    /// Whether the read must hand over the picture whole (no step may take its
    /// rows while it is decoded): a turn or a CMYK profile conversion comes first.
    bool needsWholePicture() const { return m_knownTurn || m_cmykProfile; }
    /// Whether the file's pixels may go to the output undecoded (a lossless
    /// JPEG turn): stored upright, and no colour conversion is due.
    bool allowsUndecodedCopy() const;

    /// Before the load: a CMYK JPEG with a profile is read as CMYK, so its
    /// colours convert through the profile.
    void beforeRead(ImageFile& source);
    /// After a good load: turns the picture upright and converts its colours
    /// to sRGB where its profile will not reach the output (or sRGB is asked for).
    void afterRead(ImageFile& source, std::vector<std::string>& warnings);
    /// Before the write of a `width` x `height` output: the metadata it gets;
    /// a writer that embeds metadata itself finds it in `out.metadata`.
    void beforeWrite(CodecParams& out, int width, int height, std::vector<std::string>& warnings);
    /// After a good write to `path`: the metadata into the file (a failure is a
    /// warning). `copiedMetadata`: the file may hold the source's own blocks
    /// (an undecoded copy), which then go even when none are to be written.
    void afterWrite(const std::string& path, std::vector<std::string>& warnings, bool copiedMetadata = false) const;

    int orientationApplied() const { return m_applied; }

private:
    const ConvertSettings& m_settings;
    std::string m_sourceExtension;   // lower case, no dot
    std::string m_targetExtension;
    MetadataCarrier m_carrier = MetadataCarrier::none;
    PictureMetadata m_source;
    PictureMetadata m_prepared;
    bool m_knownTurn = false;        // an EXIF orientation other than 1 read before the load
    bool m_cmykProfile = false;
    bool m_toSrgb = false;           // the pixels are now sRGB: the source profile no longer fits
    int m_applied = 1;
    bool m_nativeBefore = false;     // the source file's own setting, restored after the load
};

}  // namespace brimvale
