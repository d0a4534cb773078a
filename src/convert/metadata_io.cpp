/*
 * Carries a source file's metadata through Exiv2 into byte blocks (EXIF, XMP, IPTC, ICC), adjusts
 * them for an output and writes them into a finished output file. EXIF moves between the functions
 * as an encoded blob: it is decoded, stripped of the source's IFD0 structure tags and
 * other-picture groups, then re-encoded in the source's byte order. Exiv2's global log reaches the
 * warnings of the call running on the current thread through a thread-local pointer that LogScope
 * sets, and a process-wide mutex serialises the XMP toolkit. Every public entry except
 * metadataCarrierFor calls initMetadataLibrary before touching Exiv2, so the log handler and the
 * lock are installed first. Failures become warnings or a false result rather than exceptions.
 */
#include "convert/metadata_io.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>

// Exiv2 0.27 still names std::auto_ptr in its headers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>
#pragma GCC diagnostic pop

#include "platform/file_replace.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace brimvale {

namespace {

// Exiv2 reports damaged blocks it skips through one global log; the messages
// of the file a thread works on go to that file's warnings.
thread_local std::vector<std::string>* t_log = nullptr;

// Installed as Exiv2's log handler. It keeps a message only at error level or above and only while
// a LogScope is active on this thread. Trailing whitespace is trimmed and all-blank messages are
// dropped, so "bad IFD\n" becomes "metadata: bad IFD".
void logToFile(int level, const char* text)
{
    if (!t_log || level < Exiv2::LogMsg::error || !text)
        return;
    std::string line(text);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())))
        line.pop_back();
    if (!line.empty())
        t_log->push_back("metadata: " + line);
}

// Points this thread's log at `warnings` for the scope's lifetime and restores the previous target
// afterwards, so nested scopes unwind correctly. Copying is disabled so each scope restores
// exactly once.
class LogScope {
public:
    explicit LogScope(std::vector<std::string>& warnings) : m_old(t_log) { t_log = &warnings; }
    ~LogScope() { t_log = m_old; }
    LogScope(const LogScope&) = delete;
    LogScope& operator=(const LogScope&) = delete;

private:
    std::vector<std::string>* m_old;
};

// Shared by all threads; lockXmp turns Exiv2's lock and unlock requests into calls on it.
std::mutex g_xmpMutex;

// The XMP toolkit is not thread-safe: Exiv2 takes this lock around it.
void lockXmp(void*, bool lock)
{
    if (lock)
        g_xmpMutex.lock();
    else
        g_xmpMutex.unlock();
}

// Tags of a TIFF's own structure (and the blocks carried separately): they
// describe the source file's pixels, not the picture, and never go to an output.
bool isStructureTag(uint16_t tag)
{
    // Built once on first use. Callers test it only against tags in the "Image" (IFD0) group, so
    // the same numbers elsewhere are untouched.
    static const std::set<uint16_t> kTags = {
        0x00FE, 0x00FF,                          // NewSubfileType, SubfileType
        0x0100, 0x0101, 0x0102, 0x0103,          // ImageWidth, ImageLength, BitsPerSample, Compression
        0x0106, 0x0107, 0x0108, 0x0109, 0x010A,  // Photometric, Threshholding, CellWidth/Length, FillOrder
        0x0111, 0x0115, 0x0116, 0x0117,          // StripOffsets, SamplesPerPixel, RowsPerStrip, StripByteCounts
        0x0118, 0x0119, 0x011C,                  // Min/MaxSampleValue, PlanarConfiguration
        0x0122, 0x0123, 0x0124, 0x0125,          // GrayResponse, T4Options, T6Options
        0x013D, 0x0140, 0x0142, 0x0143, 0x0144, 0x0145,   // Predictor, ColorMap, tiles
        0x014A, 0x0152, 0x0153, 0x015B,          // SubIFDs, ExtraSamples, SampleFormat, JPEGTables
        0x0200, 0x0201, 0x0202,                  // old-style JPEG
        0x02BC, 0x83BB, 0x8649, 0x8773,          // XMP, IPTC, Photoshop resources, ICC profile
    };
    return kTags.count(tag) != 0;
}

// Groups that are the source file's other pictures (pages, previews, thumbnails).
bool isOtherPictureGroup(const std::string& group)
{
    if (group.rfind("SubImage", 0) == 0 || group.rfind("Thumbnail", 0) == 0 || group.rfind("SubThumb", 0) == 0)
        return true;
    // A digit must follow "Image", so IFD0's own group "Image" is kept while "Image2", "Image3"
    // and so on are dropped.
    return group.size() > 5 && group.rfind("Image", 0) == 0 && std::isdigit(static_cast<unsigned char>(group[5]));
}

void dropSourceStructure(Exiv2::ExifData& exif)
{
    // erase returns the next element, so the iterator advances only when an entry is kept;
    // otherwise entries would be skipped or a dead iterator used.
    for (auto it = exif.begin(); it != exif.end();) {
        const bool own = it->groupName() == "Image" && isStructureTag(it->tag());
        if (own || isOtherPictureGroup(it->groupName()))
            it = exif.erase(it);
        else
            ++it;
    }
}

std::vector<uint8_t> encodeExif(const Exiv2::ExifData& exif, Exiv2::ByteOrder order)
{
    Exiv2::Blob blob;
    // An unknown byte order (invalidByteOrder) is encoded little-endian.
    Exiv2::ExifParser::encode(blob, order == Exiv2::invalidByteOrder ? Exiv2::littleEndian : order, exif);
    return std::vector<uint8_t>(blob.begin(), blob.end());
}

Exiv2::ByteOrder decodeExif(Exiv2::ExifData& exif, const std::vector<uint8_t>& blob)
{
    // Returns the byte order the blob was written in, so a later encodeExif can keep it.
    return Exiv2::ExifParser::decode(exif, blob.data(), uint32_t(blob.size()));
}

int orientationOf(const Exiv2::ExifData& exif)
{
    // A missing, empty or out-of-range value counts as 1 (upright); a stored 9, for example, gives
    // 1.
    const auto it = exif.findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
    if (it == exif.end() || it->count() == 0)
        return 1;
    const long v = it->toLong();
    return v >= 1 && v <= 8 ? int(v) : 1;
}

// Only replaces an entry the data already holds; it never adds a key the source lacked.
template <typename Data, typename Key>
void setIfPresent(Data& data, const char* key, const std::string& value)
{
    const auto it = data.findKey(Key(key));
    if (it != data.end())
        it->setValue(value);
}

bool needsTurnValue(int orientation)
{
    // 1 and any value outside 2..8 need nothing recorded, so they are written as 1.
    return orientation >= 2 && orientation <= 8;
}

std::string lowerExtension(const std::string& extension)
{
    // ".JPG" becomes "jpg"; only one leading dot is removed.
    std::string e = extension;
    if (!e.empty() && e[0] == '.')
        e.erase(0, 1);
    for (char& c : e)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return e;
}

bool readWholeFile(const std::string& path, std::vector<uint8_t>& bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // Only a hard stream error counts as failure, so an empty file gives true and no bytes.
    return !in.bad();
}

}  // namespace

void initMetadataLibrary()
{
    static std::once_flag once;
    // call_once makes concurrent first calls wait for a single setup. One handler serves every
    // thread because it dispatches through the thread-local pointer.
    std::call_once(once, [] {
        Exiv2::XmpParser::initialize(lockXmp, nullptr);
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::error);
        Exiv2::LogMsg::setHandler(logToFile);
#ifdef EXV_ENABLE_BMFF
        Exiv2::enableBMFF(true);
#endif
    });
}

PictureMetadata readFileMetadata(const std::string& path, std::vector<std::string>& warnings)
{
    initMetadataLibrary();
    PictureMetadata m;
    const LogScope log(warnings);
    // The scope is created before the open, so Exiv2 errors logged while opening or reading
    // already go to this file's warnings.
    Exiv2::Image::AutoPtr image;
    try {
        image = Exiv2::ImageFactory::open(path);
        if (!image.get())
            return m;
        image->readMetadata();
    } catch (const Exiv2::AnyError& e) {
        // An unknown type is no damage: most of ours have no metadata.
        if (e.code() != Exiv2::kerFileContainsUnknownImageType && e.code() != Exiv2::kerDataSourceOpenFailed)
            warnings.push_back(std::string("metadata dropped: ") + e.what());
        return m;
    } catch (const std::exception& e) {
        warnings.push_back(std::string("metadata dropped: ") + e.what());
        return m;
    }
    // Each block on its own: a damaged one does not take the others with it.
    try {
        Exiv2::ExifData exif = image->exifData();
        if (!exif.empty()) {
            // Orientation is read before pruning. Tag 0x0112 is not a structure tag, so it also
            // stays in the blob.
            m.orientation = orientationOf(exif);
            dropSourceStructure(exif);
            // An EXIF that held only structure tags leaves m.exif empty rather than producing an
            // empty encoding.
            if (!exif.empty())
                m.exif = encodeExif(exif, image->byteOrder());
        }
    } catch (const std::exception& e) {
        // Clears any partial result so a half-read block is never kept.
        m.exif.clear();
        warnings.push_back(std::string("EXIF dropped: ") + e.what());
    }
    try {
        const std::string& xmp = image->xmpPacket();
        m.xmp.assign(xmp.begin(), xmp.end());
    } catch (const std::exception& e) {
        warnings.push_back(std::string("XMP dropped: ") + e.what());
    }
    try {
        if (!image->iptcData().empty()) {
            const Exiv2::DataBuf iptc = Exiv2::IptcParser::encode(image->iptcData());
            if (iptc.size_ > 0)
                m.iptc.assign(iptc.pData_, iptc.pData_ + iptc.size_);
        }
    } catch (const std::exception& e) {
        warnings.push_back(std::string("IPTC dropped: ") + e.what());
    }
    try {
        if (image->iccProfileDefined()) {
            const Exiv2::DataBuf* icc = image->iccProfile();
            if (icc && icc->size_ > 0)
                m.icc.assign(icc->pData_, icc->pData_ + icc->size_);
        }
    } catch (const std::exception& e) {
        warnings.push_back(std::string("colour profile dropped: ") + e.what());
    }
    return m;
}

PictureMetadata prepareOutputMetadata(const PictureMetadata& source, MetadataPolicy policy, int width, int height,
                                      std::vector<std::string>& warnings, int storedOrientation)
{
    // Computed before the policy checks. A storedOrientation of 6 writes "6", while 0 or 1 writes
    // "1".
    const std::string orientation = std::to_string(needsTurnValue(storedOrientation) ? storedOrientation : 1);
    PictureMetadata out;
    // strip yields nothing and keepIcc only the profile; only the remaining policy goes on to
    // parse EXIF and XMP.
    if (policy == MetadataPolicy::strip)
        return out;
    out.icc = source.icc;
    if (policy == MetadataPolicy::keepIcc)
        return out;
    initMetadataLibrary();
    const LogScope log(warnings);
    const std::string w = std::to_string(width), h = std::to_string(height);
    if (!source.exif.empty()) {
        try {
            Exiv2::ExifData exif;
            const Exiv2::ByteOrder order = decodeExif(exif, source.exif);
            // The embedded thumbnail describes the source's pixels and goes before the rest is
            // pruned.
            Exiv2::ExifThumb(exif).erase();
            dropSourceStructure(exif);
            setIfPresent<Exiv2::ExifData, Exiv2::ExifKey>(exif, "Exif.Image.Orientation", orientation);
            // Pixel sizes are added only when other entries survived, so pure structure data
            // yields no block rather than one holding just sizes. Negative sizes are written as 0.
            if (!exif.empty()) {
                exif["Exif.Photo.PixelXDimension"] = uint32_t(std::max(width, 0));
                exif["Exif.Photo.PixelYDimension"] = uint32_t(std::max(height, 0));
                out.exif = encodeExif(exif, order);
            }
        } catch (const std::exception& e) {
            warnings.push_back(std::string("EXIF dropped: ") + e.what());
        }
    }
    if (!source.xmp.empty()) {
        try {
            Exiv2::XmpData xmp;
            const std::string packet(source.xmp.begin(), source.xmp.end());
            // A nonzero result from decode means the packet did not parse.
            if (Exiv2::XmpParser::decode(xmp, packet) != 0) {
                warnings.push_back("XMP dropped: it cannot be parsed");
            } else {
                using K = Exiv2::XmpKey;
                setIfPresent<Exiv2::XmpData, K>(xmp, "Xmp.tiff.Orientation", orientation);
                setIfPresent<Exiv2::XmpData, K>(xmp, "Xmp.tiff.ImageWidth", w);
                setIfPresent<Exiv2::XmpData, K>(xmp, "Xmp.tiff.ImageLength", h);
                setIfPresent<Exiv2::XmpData, K>(xmp, "Xmp.exif.PixelXDimension", w);
                setIfPresent<Exiv2::XmpData, K>(xmp, "Xmp.exif.PixelYDimension", h);
                std::string text;
                // Encoding happens only when entries remain; a failed encode drops the XMP without
                // a warning.
                if (!xmp.empty() && Exiv2::XmpParser::encode(text, xmp) == 0)
                    out.xmp.assign(text.begin(), text.end());
            }
        } catch (const std::exception& e) {
            warnings.push_back(std::string("XMP dropped: ") + e.what());
        }
    }
    // IPTC passes through unchanged: it is never decoded here.
    out.iptc = source.iptc;
    return out;
}

MetadataCarrier metadataCarrierFor(const std::string& extension)
{
    const std::string e = lowerExtension(extension);
    // Exiv2 0.27 rewrites a WebP with a broken extended header: its writer adds the chunks.
    static const std::set<std::string> kByFile = {"jpg", "jpeg", "jpe", "jfif", "png", "tif", "tiff", "psd"};
    static const std::set<std::string> kByCodec = {"webp", "avif", "heic", "heif", "hif", "jxl"};
    // Anything in neither set, including an empty extension, gets none.
    if (kByFile.count(e))
        return MetadataCarrier::byFile;
    if (kByCodec.count(e))
        return MetadataCarrier::byCodec;
    return MetadataCarrier::none;
}

bool applyOutputMetadata(const std::string& path, const PictureMetadata& m, std::vector<std::string>& warnings)
{
    initMetadataLibrary();
    // Exiv2's log goes to this local list and is appended to `warnings` only on failure, so a good
    // write adds none of its noise.
    std::vector<std::string> log;
    bool ok = false;
    {
        const LogScope scope(log);
        try {
            std::vector<uint8_t> bytes;
            if (!readWholeFile(path, bytes))
                throw std::runtime_error("the output cannot be read back");
            // Opening from the in-memory bytes makes writeMetadata change that copy, not the file;
            // the disk file stays as it was until replaceFile.
            auto image = Exiv2::ImageFactory::open(bytes.data(), long(bytes.size()));
            if (!image.get())
                throw std::runtime_error("the output's type is unknown");
            image->readMetadata();
            const bool tiff = image->mimeType() == "image/tiff";

            Exiv2::ExifData exif;
            if (!m.exif.empty())
                decodeExif(exif, m.exif);
            // Merge order decides precedence, because a key is added only if absent. The file's
            // IFD0 structure tags come first, then its other IFD0 tags except the Exif and GPS IFD
            // pointers, then the source EXIF. So a file XResolution of 300 beats a source value of
            // 72.
            if (tiff) {
                // The file's own IFD0 tags (size, strips, resolution) win.
                Exiv2::ExifData merged;
                for (const Exiv2::Exifdatum& d : image->exifData())
                    if (d.groupName() == "Image" && isStructureTag(d.tag()))
                        merged.add(d);
                for (const Exiv2::Exifdatum& d : image->exifData())
                    if (d.groupName() == "Image" && !isStructureTag(d.tag()) && d.tag() != 0x8769 && d.tag() != 0x8825)
                        merged.add(d);
                for (const Exiv2::Exifdatum& d : exif)
                    if (merged.findKey(Exiv2::ExifKey(d.key())) == merged.end())
                        merged.add(d);
                exif = std::move(merged);
            }
            // Outside TIFF the EXIF is replaced whole, and an empty m.exif removes the file's own.
            image->setExifData(exif);

            if (m.xmp.empty()) {
                // Both the raw packet and the parsed data are cleared, so no XMP survives the
                // write.
                image->clearXmpPacket();
                image->clearXmpData();
            } else {
                image->setXmpPacket(std::string(m.xmp.begin(), m.xmp.end()));
            }
            Exiv2::IptcData iptc;
            // An empty m.iptc sets empty data, which removes the file's IPTC. A block that fails
            // to decode aborts the whole write.
            if (!m.iptc.empty() && Exiv2::IptcParser::decode(iptc, m.iptc.data(), uint32_t(m.iptc.size())) != 0)
                throw std::runtime_error("the IPTC block is damaged");
            image->setIptcData(iptc);
            if (m.icc.empty()) {
                image->clearIccProfile();
            } else {
                Exiv2::DataBuf icc(m.icc.data(), long(m.icc.size()));
                image->setIccProfile(icc, false);
            }
            image->writeMetadata();

            Exiv2::BasicIo& io = image->io();
            if (io.open() != 0)
                throw std::runtime_error("the result cannot be read");
            // The rewritten image is read back whole from the memory io and becomes the file's new
            // content.
            const Exiv2::DataBuf result = io.read(long(io.size()));
            io.close();
            if (result.size_ <= 0)
                throw std::runtime_error("the result is empty");
            if (!platform::replaceFile(path, std::string_view(reinterpret_cast<const char*>(result.pData_),
                                                              size_t(result.size_))))
                throw std::runtime_error("the output cannot be replaced");
            ok = true;
        } catch (const std::exception& e) {
            warnings.push_back(std::string("metadata not written: ") + e.what());
        }
    }
    // Exiv2's log lines follow the "metadata not written" warning, giving its reason in more
    // detail.
    if (!ok)
        warnings.insert(warnings.end(), log.begin(), log.end());
    return ok;
}

}  // namespace brimvale
