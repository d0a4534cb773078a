// HD Photo through jxrlib. The library reads and writes whole pictures from
// and to its own stream type: the file is taken into memory to read, and the
// writer encodes into a growing buffer that is handed on at the end.
#include "formats/hd_photo.h"
#include "formats/decoders/decoder_module.h"
#include "formats/stream_bytes.h"
#include "formats/writer_support.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

extern "C" {
#include <JXRGlue.h>
}
// The library's headers define these as macros.
#undef min
#undef max

namespace brimvale {

namespace {

constexpr uint64_t kMaxHdPhotoFileBytes = uint64_t(1) << 30;
// Container header and first directory entry count: nothing shorter decodes.
constexpr size_t kLeastHdPhotoBytes = 10;

bool sameFormat(const PKPixelFormatGUID& a, const PKPixelFormatGUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

/// A decoder on a memory stream over bytes that outlive it.
class Decoder {
public:
    explicit Decoder(std::vector<uint8_t>& bytes)
    {
        if (Failed(CreateWS_Memory(&m_stream, bytes.data(), bytes.size())) ||
            Failed(PKCodecFactory_CreateCodec(&IID_PKImageWmpDecode, reinterpret_cast<void**>(&m_decoder))))
            return;
        m_ok = !Failed(m_decoder->Initialize(m_decoder, m_stream));
    }
    ~Decoder()
    {
        if (m_decoder)
            m_decoder->Release(&m_decoder);
        // The decoder leaves a stream it did not open to us.
        if (m_stream)
            CloseWS_Memory(&m_stream);
    }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    bool ok() const { return m_ok; }
    PKImageDecode* operator->() { return m_decoder; }
    PKImageDecode* get() { return m_decoder; }

private:
    WMPStream* m_stream = nullptr;
    PKImageDecode* m_decoder = nullptr;
    bool m_ok = false;
};

class Converter {
public:
    ~Converter()
    {
        if (m_converter)
            m_converter->Release(&m_converter);
    }
    bool start(PKImageDecode* decoder, const PKPixelFormatGUID& to)
    {
        return !Failed(PKCodecFactory_CreateFormatConverter(&m_converter)) &&
               !Failed(m_converter->Initialize(m_converter, decoder, nullptr, to));
    }
    PKFormatConverter* operator->() { return m_converter; }
    PKFormatConverter* get() { return m_converter; }

private:
    PKFormatConverter* m_converter = nullptr;
};

bool lookUp(const PKPixelFormatGUID& format, PKPixelInfo& info)
{
    info = PKPixelInfo{};
    info.pGUIDPixFmt = &format;
    return !Failed(PixelFormatLookup(&info, LOOKUP_FORWARD));
}

/// How a file's pixels are brought into ours: the layout asked of the library
/// and the picture format it fills.
struct Target {
    PKPixelFormatGUID library;
    PixelFormat format;
    bool alpha;
};

Target targetFor(const PKPixelFormatGUID& file, const PKPixelInfo& info)
{
    if (sameFormat(file, GUID_PKPixelFormat8bppGray) || sameFormat(file, GUID_PKPixelFormatBlackWhite))
        return {GUID_PKPixelFormat8bppGray, PixelFormat::grey8, false};
    if (sameFormat(file, GUID_PKPixelFormat16bppGray))
        return {GUID_PKPixelFormat16bppGray, PixelFormat::grey16, false};
    if (sameFormat(file, GUID_PKPixelFormat48bppRGB))
        return {GUID_PKPixelFormat48bppRGB, PixelFormat::rgb48, false};
    if (sameFormat(file, GUID_PKPixelFormat32bppCMYK))
        return {GUID_PKPixelFormat32bppCMYK, PixelFormat::cmyk, false};
    if (info.grBit & PK_pixfmtHasAlpha)
        return {GUID_PKPixelFormat32bppRGBA, PixelFormat::rgb24, true};
    return {GUID_PKPixelFormat24bppRGB, PixelFormat::rgb24, false};
}

/// Bytes one pixel takes in `format`, rounded up (black and white: 1).
size_t pixelBytes(const PKPixelFormatGUID& format)
{
    PKPixelInfo info;
    return lookUp(format, info) ? std::max<size_t>(1, (info.cbitUnit + 7) / 8) : 16;
}

/// One decoded row into the picture (and its alpha).
void storeRow(const uint8_t* s, const Target& t, int width, uint8_t* d, uint8_t* alpha)
{
    switch (t.format) {
    case PixelFormat::grey8:
        std::memcpy(d, s, size_t(width));
        return;
    case PixelFormat::grey16:
        std::memcpy(d, s, size_t(width) * 2);
        return;
    case PixelFormat::rgb48:
        std::memcpy(d, s, size_t(width) * 6);
        return;
    case PixelFormat::cmyk:
        // The file holds ink; the picture holds 255 - ink.
        for (size_t i = 0; i < size_t(width) * 4; ++i)
            d[i] = uint8_t(255 - s[i]);
        return;
    default:
        break;
    }
    const int step = t.alpha ? 4 : 3;
    for (int x = 0; x < width; ++x, s += step, d += 3) {
        d[0] = s[2];
        d[1] = s[1];
        d[2] = s[0];
        if (alpha)
            alpha[x] = s[3];
    }
}

// ---- the container ----

// The library asserts (and so ends the program) on directory values it does
// not expect. It is given a directory of our own instead: the few entries it
// needs, checked here, appended to the file with the header pointing to it.
namespace tag {
constexpr uint16_t pixelFormat = 0xBC01, transformation = 0xBC02, width = 0xBC80, height = 0xBC81,
                   resolutionX = 0xBC82, resolutionY = 0xBC83, imageOffset = 0xBCC0, imageBytes = 0xBCC1,
                   alphaOffset = 0xBCC2, alphaBytes = 0xBCC3;
}
constexpr uint16_t kByte = 1, kShort = 3, kLong = 4, kFloat = 11;
constexpr uint32_t kTransformations = 8;
constexpr uint16_t kMaxEntries = 4096;

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

struct Container {
    uint8_t pixelFormat[16] = {};
    bool havePixelFormat = false;
    uint32_t transformation = 0;
    uint32_t width = 0, height = 0;
    uint32_t resolutionX = 0, resolutionY = 0;   // float bits; 0 when absent
    uint32_t imageOffset = 0, imageBytes = 0;
    bool haveImageOffset = false, haveImageBytes = false;
    uint32_t alphaOffset = 0, alphaBytes = 0;
    bool haveAlphaOffset = false, haveAlphaBytes = false;
};

/// Reads the first directory; a reason when it is not one to hand on.
std::string readContainer(const std::vector<uint8_t>& bytes, Container& c)
{
    const uint64_t size = bytes.size();
    if (size < 8 || bytes[0] != 'I' || bytes[1] != 'I' || bytes[2] != 0xBC)
        return "HD Photo header";
    const uint32_t at = le32(&bytes[4]);
    if (uint64_t(at) + 2 > size)
        return "HD Photo directory offset " + std::to_string(at);
    const uint16_t count = le16(&bytes[at]);
    if (count == 0 || count > kMaxEntries || uint64_t(at) + 2 + uint64_t(count) * 12 > size)
        return "HD Photo directory";
    for (uint16_t i = 0; i < count; ++i) {
        const uint8_t* e = &bytes[at + 2 + size_t(i) * 12];
        const uint16_t id = le16(e), type = le16(e + 2);
        const uint32_t n = le32(e + 4);
        // One SHORT or LONG: the value itself.
        const bool oneNumber = n == 1 && (type == kShort || type == kLong);
        const uint32_t number = type == kShort ? le16(e + 8) : le32(e + 8);
        switch (id) {
        case tag::pixelFormat: {
            const uint32_t where = le32(e + 8);
            if (type != kByte || n != 16 || uint64_t(where) + 16 > size)
                return "HD Photo pixel format entry";
            std::memcpy(c.pixelFormat, &bytes[where], 16);
            c.havePixelFormat = true;
            break;
        }
        case tag::transformation:
            if (!(n == 1 && (type == kByte || type == kShort || type == kLong)))
                return "HD Photo orientation entry";
            c.transformation = type == kByte ? e[8] : number;
            if (c.transformation >= kTransformations)
                return "HD Photo orientation " + std::to_string(c.transformation);
            break;
        case tag::width:
        case tag::height:
            if (!oneNumber)
                return "HD Photo size entry";
            (id == tag::width ? c.width : c.height) = number;
            break;
        case tag::resolutionX:
        case tag::resolutionY:
            // A resolution that is no single number is left out, not fatal.
            if (type == kFloat && n == 1)
                (id == tag::resolutionX ? c.resolutionX : c.resolutionY) = le32(e + 8);
            break;
        case tag::imageOffset: c.imageOffset = number, c.haveImageOffset = oneNumber; break;
        case tag::imageBytes: c.imageBytes = number, c.haveImageBytes = oneNumber; break;
        case tag::alphaOffset: c.alphaOffset = number, c.haveAlphaOffset = oneNumber; break;
        case tag::alphaBytes: c.alphaBytes = number, c.haveAlphaBytes = oneNumber; break;
        default:
            break;   // metadata: not used here
        }
    }
    if (!c.havePixelFormat || !c.haveImageOffset || !c.haveImageBytes)
        return "HD Photo directory: no pixel format or image data";
    if (c.width == 0 || c.height == 0)
        return "HD Photo size " + std::to_string(c.width) + " x " + std::to_string(c.height);
    if (c.haveAlphaOffset != c.haveAlphaBytes)
        return "HD Photo alpha plane entries";
    return {};
}

/// Appends a directory of the checked entries to `bytes` and points the
/// header at it.
void appendDirectory(std::vector<uint8_t>& bytes, const Container& c)
{
    struct Entry {
        uint16_t id, type;
        uint32_t count, value;
    };
    std::vector<Entry> entries = {{tag::pixelFormat, kByte, 16, 0}, {tag::transformation, kLong, 1, c.transformation},
                                  {tag::width, kLong, 1, c.width}, {tag::height, kLong, 1, c.height}};
    if (c.resolutionX && c.resolutionY)
        entries.insert(entries.end(), {{tag::resolutionX, kFloat, 1, c.resolutionX},
                                       {tag::resolutionY, kFloat, 1, c.resolutionY}});
    entries.insert(entries.end(), {{tag::imageOffset, kLong, 1, c.imageOffset},
                                   {tag::imageBytes, kLong, 1, c.imageBytes}});
    if (c.haveAlphaOffset)
        entries.insert(entries.end(), {{tag::alphaOffset, kLong, 1, c.alphaOffset},
                                       {tag::alphaBytes, kLong, 1, c.alphaBytes}});
    if (bytes.size() & 1)
        bytes.push_back(0);
    const uint32_t at = uint32_t(bytes.size());
    const uint32_t formatAt = at + 2 + uint32_t(entries.size()) * 12 + 4;
    entries[0].value = formatAt;
    const auto put16 = [&bytes](uint32_t v) { bytes.insert(bytes.end(), {uint8_t(v), uint8_t(v >> 8)}); };
    const auto put32 = [&bytes](uint32_t v) {
        bytes.insert(bytes.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
    };
    put16(uint32_t(entries.size()));
    for (const Entry& e : entries) {
        put16(e.id);
        put16(e.type);
        put32(e.count);
        put32(e.value);
    }
    put32(0);
    bytes.insert(bytes.end(), c.pixelFormat, c.pixelFormat + 16);
    bytes[3] = 1;
    bytes[4] = uint8_t(at), bytes[5] = uint8_t(at >> 8), bytes[6] = uint8_t(at >> 16), bytes[7] = uint8_t(at >> 24);
}

// ---- decoding in a child process ----

// The library's decoder crashes and asserts on some damaged coded data; that
// must not end the program. It runs in a forked child that writes into
// memory shared with us and only ends with _exit.

/// Memory the child writes and this process reads.
class SharedMemory {
public:
    explicit SharedMemory(size_t size) : m_size(std::max<size_t>(size, 1))
    {
        void* p = mmap(nullptr, m_size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        m_data = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
    }
    ~SharedMemory()
    {
        if (m_data)
            munmap(m_data, m_size);
    }
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;
    uint8_t* data() const { return m_data; }

private:
    size_t m_size;
    uint8_t* m_data = nullptr;
};

enum class ChildEnd { done, refused, unsupported, crashed, cancelled, notStarted };
constexpr int kRefused = 1, kUnsupported = 2;

/// Runs `work` (which returns 0, kRefused or kUnsupported) in a child
/// process; a cancel ends the child.
template <class Work>
ChildEnd inChild(Work&& work, const ProgressRecord& progress)
{
    const pid_t pid = fork();
    if (pid < 0)
        return ChildEnd::notStarted;
    if (pid == 0) {
        // A crash of the library ends the child quietly: handlers inherited
        // from this process (a sanitizer's, a crash reporter's) would report
        // it as ours, though we expect it and report it ourselves.
        for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT})
            signal(sig, SIG_DFL);
        _exit(work());
    }
    int status = 0;
    for (long pause = 100'000;;) {
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            break;
        if (r < 0 && errno != EINTR)
            return ChildEnd::crashed;
        if (progress.cancelled()) {
            kill(pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return ChildEnd::cancelled;
        }
        const timespec wait{0, pause};
        nanosleep(&wait, nullptr);
        pause = std::min(pause * 2, 10'000'000L);
    }
    if (!WIFEXITED(status))
        return ChildEnd::crashed;
    switch (WEXITSTATUS(status)) {
    case 0: return ChildEnd::done;
    case kRefused: return ChildEnd::refused;
    case kUnsupported: return ChildEnd::unsupported;
    default: return ChildEnd::crashed;
    }
}

/// Reports a child that did not finish its work; false when it did.
bool childFailed(ChildEnd end, ProgressRecord& progress)
{
    switch (end) {
    case ChildEnd::done: return false;
    case ChildEnd::refused: progress.failInvalid("HD Photo data"); break;
    case ChildEnd::unsupported: progress.failUnsupported("HD Photo pixel layout"); break;
    case ChildEnd::crashed: progress.failInvalid("HD Photo data (the decoder stopped)"); break;
    case ChildEnd::cancelled: progress.fail(IoError::cancelled, "cancelled"); break;
    case ChildEnd::notStarted: progress.fail(IoError::io, "could not start the HD Photo decoder"); break;
    }
    return true;
}

/// What the child finds in the image header.
struct HeaderInfo {
    I32 width = 0, height = 0;
    Float resX = 0, resY = 0;
};

// ---- writing ----

/// A library stream over a growing buffer: the encoder seeks back to fill in
/// offsets, so it is kept whole until the end.
struct BufferStream {
    WMPStream base{};   // first: the library passes this pointer back
    std::vector<uint8_t> bytes;
    size_t pos = 0;

    static BufferStream* of(WMPStream* s) { return reinterpret_cast<BufferStream*>(s); }

    static ERR close(WMPStream** s)
    {
        // Owned by the writer, not by the encoder that closes it.
        *s = nullptr;
        return WMP_errSuccess;
    }
    static Bool eos(WMPStream* s) { return of(s)->pos >= of(s)->bytes.size(); }
    static ERR read(WMPStream* s, void* to, size_t n)
    {
        BufferStream* b = of(s);
        if (b->pos > b->bytes.size() || n > b->bytes.size() - b->pos)
            return WMP_errFileIO;
        std::memcpy(to, b->bytes.data() + b->pos, n);
        b->pos += n;
        return WMP_errSuccess;
    }
    static ERR write(WMPStream* s, const void* from, size_t n)
    {
        BufferStream* b = of(s);
        try {
            if (b->pos + n > b->bytes.size())
                b->bytes.resize(b->pos + n);
        } catch (const std::bad_alloc&) {
            return WMP_errOutOfMemory;
        }
        if (n)
            std::memcpy(b->bytes.data() + b->pos, from, n);
        b->pos += n;
        return WMP_errSuccess;
    }
    static ERR setPos(WMPStream* s, size_t at)
    {
        of(s)->pos = at;
        return WMP_errSuccess;
    }
    static ERR getPos(WMPStream* s, size_t* at)
    {
        *at = of(s)->pos;
        return WMP_errSuccess;
    }

    BufferStream()
    {
        base.fMem = FALSE;
        base.Close = close;
        base.EOS = eos;
        base.Read = read;
        base.Write = write;
        base.SetPos = setPos;
        base.GetPos = getPos;
    }
};

bool hasTransparentPixel(const Image& rgba32)
{
    for (int y = 0; y < rgba32.height(); ++y) {
        const uint8_t* p = rgba32.row(y);
        for (int x = 0; x < rgba32.width(); ++x)
            if (p[4 * x + 3] != 255)
                return true;
    }
    return false;
}

class Encoder {
public:
    Encoder() { PKCodecFactory_CreateCodec(&IID_PKImageWmpEncode, reinterpret_cast<void**>(&m_encoder)); }
    ~Encoder() { finish(); }
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;

    PKImageEncode* operator->() { return m_encoder; }
    PKImageEncode* get() { return m_encoder; }
    /// Releasing the encoder completes the file (and closes the stream).
    void finish()
    {
        if (m_encoder)
            m_encoder->Release(&m_encoder);
        m_encoder = nullptr;
    }

private:
    PKImageEncode* m_encoder = nullptr;
};

}  // namespace

void readHdPhotoStream(InStream& in, Image& bmp, CodecParams& params, bool paramsOnly, ProgressRecord& progress)
{
    std::vector<uint8_t> bytes;
    if (!readStreamRest(in, kMaxHdPhotoFileBytes, kLeastHdPhotoBytes, "an HD Photo file", bytes, progress))
        return;
    Container container;
    if (std::string why = readContainer(bytes, container); !why.empty()) {
        progress.failInvalid(why);
        return;
    }
    PKPixelFormatGUID fileFormat{};
    std::memcpy(&fileFormat, container.pixelFormat, sizeof fileFormat);
    PKPixelInfo info;
    if (!lookUp(fileFormat, info)) {
        progress.failUnsupported("HD Photo pixel format");
        return;
    }
    // The library decodes whatever part of the coded data is there: a file
    // cut short is found by the extents its directory gives. Its encoder
    // writes the end of the alpha plane where the plane's length belongs, so
    // that length is only held to the file's size.
    const uint64_t size = bytes.size();
    const bool imageInFile =
        container.imageBytes > 0 && uint64_t(container.imageOffset) + container.imageBytes <= size;
    const bool alphaInFile = !container.haveAlphaOffset || (container.alphaBytes > 0 &&
                                                            container.alphaOffset < size &&
                                                            container.alphaBytes <= size);
    if (!imageInFile || !alphaInFile) {
        progress.failTruncated(int64_t(size));
        return;
    }
    try {
        appendDirectory(bytes, container);
    } catch (const std::bad_alloc&) {
        progress.failTooLarge("no memory for the file");
        return;
    }
    SharedMemory headerMemory(sizeof(HeaderInfo));
    auto* header = reinterpret_cast<HeaderInfo*>(headerMemory.data());
    if (!header) {
        progress.failTooLarge("no memory for the decoder");
        return;
    }
    const ChildEnd headerEnd = inChild(
        [&] {
            Decoder decoder(bytes);
            HeaderInfo found;
            if (!decoder.ok() || Failed(decoder->GetSize(decoder.get(), &found.width, &found.height)))
                return kRefused;
            if (Failed(decoder->GetResolution(decoder.get(), &found.resX, &found.resY)))
                found.resX = found.resY = 0;
            *header = found;
            return 0;
        },
        progress);
    if (childFailed(headerEnd, progress))
        return;
    const I32 width = header->width, height = header->height;
    if (width <= 0 || height <= 0) {
        progress.failInvalid("HD Photo size " + std::to_string(width) + " x " + std::to_string(height));
        return;
    }
    if (Image::overPixelLimit(uint64_t(width), uint64_t(height))) {
        progress.failTooLarge(Image::pixelLimitText(uint64_t(width), uint64_t(height)));
        return;
    }
    params.width = width;
    params.height = height;
    params.bitsPerSample = int(info.uBitsPerSample ? info.uBitsPerSample : 8);
    params.samplesPerPixel = int(info.uSamplePerPixel ? info.uSamplePerPixel : info.cChannel);
    const Float resX = header->resX, resY = header->resY;
    // A resolution that does not fit the integer twin is damage, not a measure.
    constexpr Float kMaxResolution = 1e6;
    if (resX > 0 && resY > 0 && resX <= kMaxResolution && resY <= kMaxResolution) {
        params.setDpiXf(resX);
        params.setDpiYf(resY);
    } else {
        params.setDpi(kDefaultDpi);
    }
    if (paramsOnly)
        return;

    const Target target = targetFor(fileFormat, info);
    // The library decodes in the file's layout into the buffer, then converts
    // in place: rows wide enough for either.
    const size_t stride =
        (size_t(width) * std::max(pixelBytes(fileFormat), pixelBytes(target.library)) + 15) / 16 * 16;
    if (stride > UINT32_MAX) {
        progress.failTooLarge(Image::pixelLimitText(uint64_t(width), uint64_t(height)));
        return;
    }
    SharedMemory pixels(stride * size_t(height));
    if (!pixels.data()) {
        progress.failTooLarge("no memory for " + std::to_string(width) + " x " + std::to_string(height) + " pixels");
        return;
    }
    progress.report(5);
    const ChildEnd pixelsEnd = inChild(
        [&] {
            Decoder decoder(bytes);
            if (!decoder.ok())
                return kRefused;
            // Decode the alpha plane too, where there is one.
            decoder->WMP.wmiSCP.uAlphaMode = decoder->WMP.bHasAlpha ? 2 : 0;
            Converter converter;
            if (!converter.start(decoder.get(), target.library))
                return kUnsupported;
            const PKRect whole{0, 0, width, height};
            return Failed(converter->Copy(converter.get(), &whole, pixels.data(), U32(stride))) ? kRefused : 0;
        },
        progress);
    if (childFailed(pixelsEnd, progress))
        return;
    progress.report(90);
    if (!bmp.allocate(width, height, target.format)) {
        progress.failTooLarge("no memory for " + std::to_string(width) + " x " + std::to_string(height) + " pixels");
        return;
    }
    Image* alpha = target.alpha ? &bmp.alphaChannel() : nullptr;
    for (int y = 0; y < height; ++y)
        storeRow(pixels.data() + size_t(y) * stride, target, width, bmp.row(y), alpha ? alpha->row(y) : nullptr);
    progress.report(100);
}

void writeHdPhotoStream(OutStream& out, Image& bmp, CodecParams& params, ProgressRecord& progress)
{
    if (bmp.empty()) {
        progress.failInvalid("empty picture");
        return;
    }
    const int width = bmp.width(), height = bmp.height();
    // What the picture is written as: grey and the deep formats as they are
    // when opaque, everything else as colour. Four-channel pictures carry
    // their alpha in the pixels.
    const PixelFormat source = bmp.pixelFormat();
    const bool packedAlpha = source == PixelFormat::rgba32 && hasTransparentPixel(bmp);
    const bool alpha = packedAlpha || anyTransparent(bmp.alphaIfAny());
    PixelFormat format = PixelFormat::rgb24;
    if (packedAlpha)
        format = PixelFormat::rgba32;
    else if (!alpha && (source == PixelFormat::bw1 || source == PixelFormat::grey8))
        format = PixelFormat::grey8;
    else if (!alpha && (source == PixelFormat::grey16 || source == PixelFormat::rgb48 || source == PixelFormat::cmyk))
        format = source;
    Image copy;
    const Image* src = &bmp;
    if (format != bmp.pixelFormat()) {
        if (!copyAs(bmp, format, copy)) {
            progress.failTooLarge("no memory for a " + std::to_string(width) + " x " + std::to_string(height) +
                                  " copy");
            return;
        }
        src = &copy;
    }

    PKPixelFormatGUID layout = GUID_PKPixelFormat24bppBGR;
    size_t bytesPerPixel = 3;
    COLORFORMAT internal = YUV_444;
    switch (format) {
    case PixelFormat::grey8: layout = GUID_PKPixelFormat8bppGray; bytesPerPixel = 1; internal = Y_ONLY; break;
    case PixelFormat::grey16: layout = GUID_PKPixelFormat16bppGray; bytesPerPixel = 2; internal = Y_ONLY; break;
    case PixelFormat::rgb48: layout = GUID_PKPixelFormat48bppRGB; bytesPerPixel = 6; break;
    case PixelFormat::cmyk: layout = GUID_PKPixelFormat32bppCMYK; bytesPerPixel = 4; internal = CMYK; break;
    case PixelFormat::rgba32: layout = GUID_PKPixelFormat32bppBGRA; bytesPerPixel = 4; break;
    default:
        if (alpha) {
            layout = GUID_PKPixelFormat32bppBGRA;
            bytesPerPixel = 4;
        }
        break;
    }
    const size_t stride = size_t(width) * bytesPerPixel;
    std::vector<uint8_t> pixels;
    try {
        pixels.resize(stride * size_t(height));
    } catch (const std::bad_alloc&) {
        progress.failTooLarge("no memory for " + std::to_string(width) + " x " + std::to_string(height) + " pixels");
        return;
    }
    const Image* alphaImage = alpha ? bmp.alphaIfAny() : nullptr;
    for (int y = 0; y < height; ++y) {
        const uint8_t* s = src->row(y);
        uint8_t* d = pixels.data() + size_t(y) * stride;
        if (packedAlpha)
            std::memcpy(d, s, stride);
        else if (alphaImage)
            packBgra(s, alphaImage->row(y), d, width);
        else if (format == PixelFormat::cmyk)
            for (size_t i = 0; i < stride; ++i)
                d[i] = uint8_t(255 - s[i]);
        else
            std::memcpy(d, s, stride);
    }

    // Lossless: the smallest quantiser, one level of overlap filtering.
    CWMIStrCodecParam codec{};
    codec.bVerbose = FALSE;
    codec.cfColorFormat = internal;
    codec.bdBitDepth = BD_LONG;
    codec.bfBitstreamFormat = FREQUENCY;
    codec.bProgressiveMode = TRUE;
    codec.olOverlap = OL_ONE;
    codec.cNumOfSliceMinus1H = codec.cNumOfSliceMinus1V = 0;
    codec.sbSubband = SB_ALL;
    codec.uAlphaMode = alpha ? 2 : 0;
    codec.uiDefaultQPIndex = 1;
    codec.uiDefaultQPIndexAlpha = 1;

    BufferStream stream;
    Encoder encoder;
    const auto dpi = [](double v) { return Float(v > 0 && std::isfinite(v) ? v : kDefaultDpi); };
    progress.report(5);
    if (!encoder.get() || Failed(encoder->Initialize(encoder.get(), &stream.base, &codec, sizeof codec)) ||
        Failed(encoder->SetPixelFormat(encoder.get(), layout)) ||
        Failed(encoder->SetSize(encoder.get(), width, height)) ||
        Failed(encoder->SetResolution(encoder.get(), dpi(params.dpiXf), dpi(params.dpiYf)))) {
        progress.fail(IoError::unsupported, "the HD Photo encoder refused the picture");
        return;
    }
    if (alpha)
        encoder->WMP.wmiSCP_Alpha.uiDefaultQPIndex = 1;
    if (Failed(encoder->WritePixels(encoder.get(), U32(height), pixels.data(), U32(stride)))) {
        progress.fail(IoError::unsupported, "the HD Photo encoder failed");
        return;
    }
    encoder.finish();
    progress.report(95);
    if (!out.write(stream.bytes.data(), stream.bytes.size())) {
        progress.fail(IoError::io, "write failed");
        return;
    }
    progress.report(100);
}

}  // namespace brimvale

BRIMVALE_DECODER_MODULE_RW(brimvale::readHdPhotoStream, nullptr, nullptr, brimvale::writeHdPhotoStream);
