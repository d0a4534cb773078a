#include "convert/metadata_step.h"

#include <set>

#include "convert/colour_profile.h"
#include "image/orientation.h"
#include "formats/registry.h"

namespace brimvale {

namespace {

bool isJpegExtension(const std::string& e)
{
    return e == "jpg" || e == "jpeg" || e == "jpe" || e == "jfif";
}

// Types whose metadata Exiv2 reads from the file.
bool hasFileMetadata(const std::string& e)
{
    static const std::set<std::string> kTypes = {"jpg", "jpeg", "jpe", "jfif", "png", "tif", "tiff", "webp",
                                                 "psd", "jp2", "avif", "heic", "heif", "hif", "jxl"};
    return kTypes.count(e) != 0;
}

// Types whose readers deliver the pixels as stored, not as the EXIF
// orientation shows them (TIFF's own orientation comes with its page).
bool turnsByExif(const std::string& e)
{
    return isJpegExtension(e) || e == "png" || e == "webp";
}

}  // namespace

int turnUprightAsRead(Image& picture, const std::string& path, const CodecParams& params)
{
    const std::string e = toLowerAscii(bareExtension(path));
    int orientation = 1;
    if (e == "tif" || e == "tiff") {
        orientation = params.tiffOrientation;
    } else if (turnsByExif(e)) {
        std::vector<std::string> ignored;
        orientation = readFileMetadata(path, ignored).orientation;
    }
    if (!needsTurn(orientation))
        return 1;
    turnUpright(picture, orientation);
    return orientation;
}

MetadataPass::MetadataPass(const ConvertSettings& s, const std::string& sourcePath, const std::string& targetExtension,
                           std::vector<std::string>& warnings)
    : m_settings(s), m_sourceExtension(toLowerAscii(bareExtension(sourcePath))),
      m_targetExtension(toLowerAscii(bareExtension(targetExtension))), m_carrier(metadataCarrierFor(targetExtension))
{
    if (!hasFileMetadata(m_sourceExtension))
        return;
    m_source = readFileMetadata(sourcePath, warnings);
    m_knownTurn = s.autoOrient && turnsByExif(m_sourceExtension) && needsTurn(m_source.orientation);
    m_cmykProfile = isJpegExtension(m_sourceExtension) && profileSpaceOf(m_source.icc) == ProfileSpace::cmyk;
}

bool MetadataPass::allowsUndecodedCopy() const
{
    const bool profileDropped = m_settings.metadataPolicy == MetadataPolicy::strip ||
                                m_settings.colourSpace == ColourSpace::srgb || !carriesProfile(m_carrier);
    return !m_knownTurn && !m_cmykProfile && !(profileDropped && !m_source.icc.empty());
}

void MetadataPass::beforeRead(ImageFile& source)
{
    m_nativeBefore = source.nativePixelFormat();
    if (m_cmykProfile)
        source.setNativePixelFormat(true);
}

void MetadataPass::afterRead(ImageFile& source, std::vector<std::string>& warnings)
{
    if (m_cmykProfile)
        source.setNativePixelFormat(m_nativeBefore);
    const CodecParams& in = source.params();
    // What Exiv2 could not read may have come with the pixels: readers of
    // the container formats find their metadata themselves.
    if (m_source.empty() && !in.metadata.empty()) {
        m_source = in.metadata;
        if (!turnsByExif(m_sourceExtension))
            m_source.orientation = 0;   // those readers deliver the picture upright
    }
    if (m_source.icc.empty() && !in.inputIcc.empty())
        m_source.icc = in.inputIcc;

    Image& picture = *source.bitmap();
    if (m_settings.autoOrient) {
        if (m_sourceExtension == "tif" || m_sourceExtension == "tiff")
            m_applied = in.tiffOrientation;   // 1 when the reader turned it already
        else if (turnsByExif(m_sourceExtension))
            m_applied = m_source.orientation;
        if (needsTurn(m_applied))
            turnUpright(picture, m_applied);
        else
            m_applied = 1;
    }

    // The profile reaches the output only when it is kept and the type holds one.
    const bool profileKept = m_settings.metadataPolicy != MetadataPolicy::strip && carriesProfile(m_carrier) &&
                             m_settings.colourSpace == ColourSpace::keep;
    const bool cmyk = picture.pixelFormat() == PixelFormat::cmyk;
    if (!m_source.icc.empty() && (!profileKept || cmyk)) {
        std::string why;
        if (convertToSrgb(picture, m_source.icc, why))
            m_toSrgb = picture.pixelFormat() != PixelFormat::bw1 && picture.pixelFormat() != PixelFormat::grey8 &&
                       picture.pixelFormat() != PixelFormat::grey16;
        else
            warnings.push_back("colours not converted to sRGB: " + why);
    }
    if (picture.pixelFormat() == PixelFormat::cmyk)
        picture.setPixelFormat(PixelFormat::rgb24);
}

void MetadataPass::beforeWrite(CodecParams& out, int width, int height, std::vector<std::string>& warnings)
{
    m_prepared = PictureMetadata{};
    if (m_carrier != MetadataCarrier::none) {
        PictureMetadata source = m_source;
        if (m_toSrgb)
            source.icc.clear();   // the pixels are sRGB now: no profile says so best
        // Not turned (--no-auto-orient): the pixels are as stored, and so is the tag that shows them upright.
        const bool storedAsTagged = turnsByExif(m_sourceExtension) || m_sourceExtension == "tif" ||
                                    m_sourceExtension == "tiff";
        const int stored = m_settings.autoOrient || !storedAsTagged ? 1 : m_source.orientation;
        m_prepared = prepareOutputMetadata(source, m_settings.metadataPolicy, width, height, warnings, stored);
    }
    out.metadata = m_carrier == MetadataCarrier::byCodec ? m_prepared : PictureMetadata{};
    // Exiv2 writes no profile into a PSD: our writer does. Set for every file,
    // so no earlier file's profile stays in the output parameters.
    out.inputIcc = m_targetExtension == "psd" ? m_prepared.icc : std::vector<uint8_t>{};
}

void MetadataPass::afterWrite(const std::string& path, std::vector<std::string>& warnings, bool copiedMetadata) const
{
    // Our writers put no metadata of their own into these files.
    if (m_carrier == MetadataCarrier::byFile && (copiedMetadata || !m_prepared.empty()))
        applyOutputMetadata(path, m_prepared, warnings);
}

}  // namespace brimvale
