#include "formats/detect.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#ifdef BRIMVALE_HAVE_LIBRAW
#include "formats/camera_raw.h"
#endif
#include "formats/ico.h"
#include "formats/codec_params.h"
#include "formats/pnm.h"
#include "formats/psd/psd.h"
#include "formats/tga.h"
#include "formats/wbmp.h"
#include "formats/tiff/tiff_directory.h"
#include "formats/registry.h"
#include "formats/view_formats.h"
#include "platform/byte_stream.h"

namespace brimvale {

namespace {

// Enough for every test that looks at fixed offsets: the JPEG start-of-image
// search reaches byte 151, "DICM" sits at 128.
constexpr size_t kHeadSize = 256;
constexpr uint32_t kDcxSignature = 987654321;      // 0x3ADE68B1, little-endian
constexpr uint32_t kPlaceableWmfKey = 0x9AC6CDD7;  // placeable metafile header, 22 bytes
constexpr uint32_t kEmfSignature = 0x464D4520;     // " EMF" at offset 40, little-endian
constexpr int kDcxMaxPages = 1024;

/// The first bytes of the data, and the size of the whole stream.
struct Head {
    std::vector<uint8_t> bytes;
    int64_t size = 0;

    bool has(size_t offset, size_t n) const { return offset + n <= bytes.size(); }
    bool startsWith(const char* text, size_t n) const
    {
        return has(0, n) && std::memcmp(bytes.data(), text, n) == 0;
    }
    uint16_t le16(size_t at) const { return uint16_t(bytes[at] | (bytes[at + 1] << 8)); }
    uint16_t be16(size_t at) const { return uint16_t((bytes[at] << 8) | bytes[at + 1]); }
    uint32_t le32(size_t at) const { return uint32_t(le16(at)) | (uint32_t(le16(at + 2)) << 16); }
    uint32_t be32(size_t at) const { return (uint32_t(be16(at)) << 16) | be16(at + 2); }
};

// ---- first TIFF directory ------------------------------------------------------------

/// Byte order and first directory of a TIFF-like header.
bool readTiffDirectory(const Head& head, InStream& in, int64_t base, tiff::Directory& dir)
{
    if (head.size <= 8 || !head.has(0, 8))
        return false;
    tiff::Header header;
    header.base = base;
    header.size = head.size - base;
    if (head.startsWith("II", 2)) {
        header.firstOffset = head.le32(4);
        return header.firstOffset < head.size && dir.read(in, header, header.firstOffset);
    }
    if (head.startsWith("MM", 2) && head.has(8, 1)) {
        header.bigEndian = true;
        header.firstOffset = head.be32(4);
        // A big-endian header followed by 0xBA is not a TIFF directory chain.
        return header.firstOffset < head.size && head.bytes[8] != 0xBA && dir.read(in, header, header.firstOffset);
    }
    return false;
}

bool isTiff(const Head& head, InStream& in, int64_t base, tiff::Directory& dir)
{
    return readTiffDirectory(head, in, base, dir) && dir.has(256) && dir.has(257);
}

/// Camera files built on a TIFF directory: a DNG version tag, a raw-sensor
/// photometric value, or a small preview directory with sub-directories and EXIF.
bool isRawTiffDirectory(InStream& in, const tiff::Directory& dir)
{
    if (const tiff::Entry* e = dir.find(50706); e && e->type == 1 && e->count == 4)
        return true;
    if (const tiff::Entry* e = dir.find(262); e && e->type == 3 && e->count == 1) {
        const uint32_t v = dir.value(in, 262, 0);
        if (v == 32803 || v == 34892)
            return true;
    }
    if (dir.has(330) && dir.has(37398)) {
        const auto w = dir.value(in, 256), h = dir.value(in, 257);
        return w && h && *w < 200 && *h < 200;
    }
    return false;
}

bool isHdPhoto(const Head& head, InStream& in, int64_t base)
{
    if (head.size <= 8 || !head.has(0, 8) || !head.startsWith("II", 2))
        return false;
    tiff::Header header;
    header.base = base;
    header.size = head.size - base;
    tiff::Directory dir;
    if (!dir.read(in, header, head.le32(4)))
        return false;
    for (int tag : {48256, 48257, 48129, 48320, 48321})
        if (!dir.has(uint16_t(tag)))
            return false;
    return true;
}

// ---- other multi-byte tests ----------------------------------------------------------

bool isDcx(const Head& head, InStream& in, int64_t base)
{
    if (!head.has(0, 4) || head.le32(0) != kDcxSignature || !in.seek(base + 4))
        return false;
    // The page table ends at a 0 entry; the end of the data counts as one.
    for (int i = 0; i < kDcxMaxPages; ++i) {
        const uint32_t offset = in.u32le();
        if (offset == 0)
            break;
        if (offset >= head.size)
            return false;
    }
    return true;
}

bool isWmf(const Head& head)
{
    const size_t at = head.has(0, 4) && head.le32(0) == kPlaceableWmfKey ? 22 : 0;
    // Header: type 1, header size 9 words, ..., parameter count 0 at byte 16.
    return head.has(at, 18) && head.le16(at) == 1 && head.le16(at + 2) == 9 && head.le16(at + 16) == 0;
}

bool isEmf(const Head& head)
{
    return head.has(0, 4) && head.le32(0) == 1 && head.has(40, 4) && head.le32(40) == kEmfSignature;
}

bool isWebp(const Head& head)
{
    return head.startsWith("RIFF", 4) && head.has(8, 4) && std::memcmp(head.bytes.data() + 8, "WEBP", 4) == 0;
}

/// JPEG XL: a bare codestream (FF 0A) or the container's signature box.
bool isJpegXl(const Head& head)
{
    static const uint8_t kContainer[12] = {0, 0, 0, 12, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A};
    return (head.has(0, 2) && head.bytes[0] == 0xFF && head.bytes[1] == 0x0A) ||
           (head.has(0, 12) && std::memcmp(head.bytes.data(), kContainer, 12) == 0);
}

/// AVIF or HEIF by the brands of the leading ISOBMFF "ftyp" box: AV1 brands
/// make an AVIF, HEVC and the generic image brands a HEIF; 0 for neither.
int isobmffPictureType(const Head& head)
{
    if (!head.has(0, 16) || std::memcmp(head.bytes.data() + 4, "ftyp", 4) != 0)
        return FileType::unknown;
    const uint32_t boxSize = head.be32(0);
    if (boxSize < 16 || boxSize % 4 != 0)
        return FileType::unknown;
    const auto brandAt = [&](size_t at) { return std::string_view(reinterpret_cast<const char*>(head.bytes.data() + at), 4); };
    const auto isAv1 = [](std::string_view b) { return b == "avif" || b == "avis"; };
    const auto isHeif = [](std::string_view b) {
        return b == "heic" || b == "heix" || b == "heim" || b == "heis" || b == "hevc" || b == "hevx" || b == "mif1" ||
               b == "msf1";
    };
    // The major brand, then the compatible ones (from byte 16), AV1 first:
    // an AVIF often names "mif1" as its major brand.
    const std::string_view major = brandAt(8);
    if (isAv1(major))
        return FileType::avif;
    if (isHeif(major) && major != "mif1" && major != "msf1")
        return FileType::heif;
    bool heif = isHeif(major);
    for (size_t at = 16; at + 4 <= boxSize && head.has(at, 4); at += 4) {
        if (isAv1(brandAt(at)))
            return FileType::avif;
        heif = heif || isHeif(brandAt(at));
    }
    return heif ? FileType::heif : FileType::unknown;
}

bool hasJpegStartNearFront(const Head& head)
{
    for (size_t p = 0; p < 150 && head.has(p, 3); ++p)
        if (head.bytes[p] == 0xFF && head.bytes[p + 1] == 0xD8 && head.bytes[p + 2] == 0xFF)
            return true;
    return false;
}

// Targa, the portable anymaps and PSD are tested by their readers' own header
// checks.
bool isTargaHeader(InStream& in) { return tgaHeaderTest(in); }
bool isPortableAnymap(InStream& in) { return pnmHeaderTest(in); }
bool isLayeredDocument(InStream& in) { return isPsd(in); }

/// An objects block at the stream position: "PCV" and a version it may carry.
bool isVectorObjectFile(InStream& in)
{
    uint8_t head[kObjectsSignatureSize + 1];
    return in.read(head, sizeof head) == sizeof head &&
           std::memcmp(head, kObjectsSignature, kObjectsSignatureSize) == 0 &&
           head[kObjectsSignatureSize] >= kObjectsOldestVersion && head[kObjectsSignatureSize] <= kObjectsNewestVersion;
}

/// A layers block at the stream position: the signature, then a non-zero byte
/// (the low byte of the version, which readers take from 1 up).
bool isLayersFile(InStream& in)
{
    uint8_t head[kLayersSignatureSize + 1];
    return in.read(head, sizeof head) == sizeof head &&
           std::memcmp(head, kLayersSignature, kLayersSignatureSize) == 0 && head[kLayersSignatureSize] > 0;
}

/// The template file: a little-endian offset of the objects block within the
/// stream, the layers block right after that word, the objects block at the offset.
bool isLayersAndObjectsFile(InStream& in, int64_t base, int64_t size)
{
    const int32_t offset = int32_t(in.u32le());
    // The layers block sits between the offset word and the objects block.
    if (offset < 4 + int32_t(kLayersSignatureSize) || offset > size - base)
        return false;
    if (!isLayersFile(in))
        return false;
    return in.seek(base + offset) && isVectorObjectFile(in);
}

/// Camera-raw identification: the files a TIFF directory marks as raw (which
/// the TIFF test passed over), and whatever the raw decoder recognises.
bool isCameraRaw(const Head& head, InStream& in, int64_t base)
{
    tiff::Directory dir;
    if (isTiff(head, in, base, dir) && isRawTiffDirectory(in, dir))
        return true;
#ifdef BRIMVALE_HAVE_LIBRAW
    in.seek(base);
    return isCameraRawStream(in);
#else
    return false;
#endif
}

/// Puts the stream back at the entry position when a test is done.
class PositionGuard {
public:
    PositionGuard(InStream& in, int64_t pos) : m_in(in), m_pos(pos) {}
    ~PositionGuard() { m_in.seek(m_pos); }
    PositionGuard(const PositionGuard&) = delete;
    PositionGuard& operator=(const PositionGuard&) = delete;

private:
    InStream& m_in;
    int64_t m_pos;
};

int detect(InStream& in, int64_t base, const Head& h)
{
    // Runs one stream test and puts the stream back at the entry position.
    auto test = [&](auto&& fn) {
        const bool ok = fn();
        in.seek(base);
        return ok;
    };

    if (h.size > 12 && h.startsWith("JFIF\0", 5))
        return FileType::jpeg;
    if (h.size > 13 && h.startsWith("GIF", 3))
        return FileType::gif;
    if (h.size > 12 && h.startsWith("PCX2\0", 5))
        return FileType::pcx;
    if (h.size > 4 && h.startsWith("PCX\0", 4))
        return FileType::pcx;
    if (h.size > 14 && h.startsWith("BM", 2))
        return FileType::bmp;
    if (h.size > 128 && h.has(0, 2) && h.bytes[0] == 0x0A && h.bytes[1] <= 5)
        return FileType::pcx;
    if (h.size > 12 && h.startsWith("TIFF\0", 5))
        return FileType::tiff;
    if (test([&] { return isHdPhoto(h, in, base); }))
        return FileType::hdPhoto;
    if (test([&] {
            tiff::Directory dir;
            return isTiff(h, in, base, dir) && !isRawTiffDirectory(in, dir);
        }))
        return FileType::tiff;
    if (h.size > 8 && h.startsWith("\x89PNG", 4))
        return FileType::png;
    if (h.has(128, 4) && std::memcmp(h.bytes.data() + 128, "DICM", 4) == 0)
        return FileType::dicom;
    if (isWebp(h))
        return FileType::webp;
    if (const int type = isobmffPictureType(h))
        return type;
    if (isJpegXl(h))
        return FileType::jpegXl;
    if (test([&] { return icoDirectoryTest(in, 1); }))
        return FileType::ico;
    if (test([&] { return icoDirectoryTest(in, 2); }))
        return FileType::cur;
    if (test([&] { return isTargaHeader(in); }))
        return FileType::tga;
    if (test([&] { return isPortableAnymap(in); }))
        return FileType::pnm;
    if (h.has(0, 12) && h.be32(0) == 12 && h.be32(4) == 0x6A502020 && h.be32(8) == 0x0D0A870A)
        return FileType::jp2;
    if (h.has(0, 4) && h.be16(0) == 0xFF4F && h.be16(2) == 0xFF51)
        return FileType::j2k;
    if (h.startsWith("RIFF", 4) && h.has(8, 4) && std::memcmp(h.bytes.data() + 8, "AVI ", 4) == 0)
        return FileType::avi;
    if (test([&] { return isDcx(h, in, base); }))
        return FileType::dcx;
    if (isWmf(h))
        return FileType::wmf;
    if (isEmf(h))
        return FileType::emf;
    if (test([&] { return isLayeredDocument(in); }))
        return FileType::psd;
    if (test([&] { return isVectorObjectFile(in); }))
        return FileType::vectorObjects;
    if (test([&] { return isLayersFile(in); }))
        return FileType::layers;
    if (test([&] { return isLayersAndObjectsFile(in, base, h.size); }))
        return FileType::layersAndObjects;
    if (hasJpegStartNearFront(h))
        return FileType::jpeg;
    for (const auto& entry : fileFormatRegistry())
        if (entry->detectHook && test([&] { return entry->detectHook(in, entry->fileType); }))
            return entry->fileType;
    if (test([&] { return isCameraRaw(h, in, base); }))
        return FileType::cameraRaw;
    return FileType::unknown;
}

/// True when the data opens with the signature of `type`, a test no other
/// format passes by chance; weaker tests (PCX, Targa, icons, metafiles, a JPEG
/// start further in) answer false.
bool hasSignature(int type, const Head& h)
{
    switch (type) {
    case FileType::png: return h.startsWith("\x89PNG\r\n\x1a\n", 8);
    case FileType::gif: return h.startsWith("GIF87a", 6) || h.startsWith("GIF89a", 6);
    case FileType::jpeg: return h.has(0, 3) && h.bytes[0] == 0xFF && h.bytes[1] == 0xD8 && h.bytes[2] == 0xFF;
    case FileType::tiff: return h.startsWith("II*\0", 4) || h.startsWith("MM\0*", 4);
    case FileType::bmp: {
        if (!h.startsWith("BM", 2) || !h.has(14, 4))
            return false;
        const uint32_t info = h.le32(14);
        return info == 12 || info == 40 || info == 52 || info == 56 || info == 64 || info == 108 || info == 124;
    }
    case FileType::pnm:
        return h.has(0, 3) && h.bytes[0] == 'P' && h.bytes[1] >= '1' && h.bytes[1] <= '6' &&
               std::strchr(" \t\r\n", h.bytes[2]) && h.bytes[2] != 0;
    case FileType::jp2: return h.has(0, 12) && h.be32(0) == 12 && h.be32(4) == 0x6A502020 && h.be32(8) == 0x0D0A870A;
    case FileType::j2k: return h.has(0, 4) && h.be16(0) == 0xFF4F && h.be16(2) == 0xFF51;
    case FileType::psd: return h.startsWith("8BPS", 4);
    case FileType::dcx: return h.has(0, 4) && h.le32(0) == kDcxSignature;
    case FileType::dicom: return h.has(128, 4) && std::memcmp(h.bytes.data() + 128, "DICM", 4) == 0;
    case FileType::avi: return h.startsWith("RIFF", 4) && h.has(8, 4) && std::memcmp(h.bytes.data() + 8, "AVI ", 4) == 0;
    case FileType::webp: return isWebp(h);
    case FileType::avif:
    case FileType::heif: return isobmffPictureType(h) == type;
    case FileType::jpegXl: return isJpegXl(h);
    // Raw files on a TIFF directory (DNG and the like) carry its signature.
    case FileType::cameraRaw: return h.startsWith("II*\0", 4) || h.startsWith("MM\0*", 4);
    default: return false;
    }
}

/// The type by content and whether its signature makes it certain.
struct ContentType {
    int type = FileType::unknown;
    bool certain = false;
};

ContentType detectWithCertainty(InStream& in)
{
    ContentType c;
    c.type = detectStreamType(in);
    if (c.type == FileType::unknown)
        return c;
    const int64_t base = in.position();
    Head head;
    head.bytes.resize(132);   // up to the DICOM prefix
    head.bytes.resize(in.read(head.bytes.data(), head.bytes.size()));
    in.seek(base);
    c.certain = hasSignature(c.type, head);
    return c;
}

}  // namespace

int detectStreamType(InStream& in)
{
    const int64_t base = in.position();
    Head head;
    head.size = in.size();
    if (base < 0 || head.size < 0)
        return FileType::unknown;   // a stream that cannot tell where it is cannot be put back
    PositionGuard guard(in, base);
    try {
        head.bytes.resize(kHeadSize);
        head.bytes.resize(in.read(head.bytes.data(), kHeadSize));
        in.seek(base);
        return detect(in, base, head);
    } catch (...) {
        return FileType::unknown;
    }
}

int detectFileType(const std::string& fileName, bool verifyExtension)
{
    if (fileName.empty())
        return FileType::unknown;
    // Only regular files: opening a pipe or a device could block for ever.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(fileName, ec))
        return FileType::unknown;

    const FileFormatInfo* entry = findFileFormatByExtension(bareExtension(fileName));
    ContentType content;
    try {
        FileInStream in(fileName);
        if (in.isOpen()) {
            content = detectWithCertainty(in);
            // WBMP has no signature: only a name that says so, with a header
            // that fits the file size exactly, makes the content a WBMP.
            if (!content.certain && entry && entry->fileType == FileType::wbmp && wbmpHeaderTest(in))
                content = {FileType::wbmp, false};
        }
    } catch (...) {
        content = {};
    }

    if (entry && entry->fileType == FileType::cameraRaw && content.type == FileType::tiff)
        return FileType::cameraRaw;
    if (entry && !entry->internal)
        return entry->fileType;
    if (verifyExtension && content.type != FileType::unknown) {
        // A name the registry does not know says nothing against a signature.
        if (!entry)
            return content.certain ? content.type : FileType::unknown;
        if (content.type == FileType::ico || content.type == FileType::cur)
            return entry->fileType;
        if (entry->fileType != content.type)
            return FileType::unknown;
    }
    return content.type;
}

}  // namespace brimvale
