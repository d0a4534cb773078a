#include "formats/pic_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <vector>

#include "formats/detect.h"
#include "formats/gif.h"
#include "formats/ico.h"
#include "formats/pcx.h"
#include "formats/psd.h"
#include "formats/registry.h"
#include "formats/tiff.h"
#include "image/layers.h"
#include "image/pic_proc.h"
#include "platform/byte_stream.h"

namespace brimvale {

namespace {

/// Writers by extension. Deliberately not the registry: ".pix" and ".xif" are
/// found there for reading but have no writer, and ".win" writes Targa.
struct SaveTarget {
    const char* extension;
    int fileType;
};
const SaveTarget kSaveTargets[] = {
    {"jpg", FileTypeJpeg}, {"jpeg", FileTypeJpeg}, {"jpe", FileTypeJpeg}, {"jif", FileTypeJpeg},
    {"jp2", FileTypeJp2},
    {"j2k", FileTypeJ2k}, {"jpc", FileTypeJ2k}, {"j2c", FileTypeJ2k},
    {"pcx", FileTypePcx},
    {"dcx", FileTypeDcx},
    {"gif", FileTypeGif},
    {"tif", FileTypeTiff}, {"tiff", FileTypeTiff}, {"fax", FileTypeTiff}, {"g3f", FileTypeTiff},
    {"g3n", FileTypeTiff},
    {"png", FileTypePng},
    {"bmp", FileTypeBmp}, {"dib", FileTypeBmp}, {"rle", FileTypeBmp},
    {"tga", FileTypeTga}, {"targa", FileTypeTga}, {"vda", FileTypeTga}, {"icb", FileTypeTga},
    {"vst", FileTypeTga}, {"win", FileTypeTga},
    {"pxm", FileTypePnm}, {"pbm", FileTypePnm}, {"pgm", FileTypePnm}, {"ppm", FileTypePnm},
    {"ico", FileTypeIco},
    {"wbmp", FileTypeWbmp},
    {"ps", FileTypePs}, {"eps", FileTypePs},
    {"pdf", FileTypePdf},
    {"psd", FileTypePsd},
    {"hdp", FileTypeHdPhoto}, {"wdp", FileTypeHdPhoto},
};

int saveTypeOf(const std::string& lowerExtension)
{
    for (const SaveTarget& t : kSaveTargets)
        if (lowerExtension == t.extension)
            return t.fileType;
    return FileTypeUnknown;
}

bool isUrl(const std::string& name)
{
    const std::string lower = toLowerAscii(name.substr(0, 8));
    return lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0 || lower.rfind("ftp://", 0) == 0;
}

std::runtime_error openError(const char* what, const std::string& name, int err)
{
    return std::runtime_error(std::string(what) + " \"" + name + "\": " + std::strerror(err));
}

/// Buffered writes to a file descriptor it owns.
class FdOutStream final : public OutStream {
public:
    explicit FdOutStream(int fd) : m_fd(fd) { m_buffer.reserve(kBufferSize); }
    ~FdOutStream() override { close(); }
    FdOutStream(const FdOutStream&) = delete;
    FdOutStream& operator=(const FdOutStream&) = delete;

    bool write(const void* src, size_t n) override
    {
        if (m_failed || m_fd < 0)
            return false;
        const auto* p = static_cast<const uint8_t*>(src);
        if (m_buffer.size() + n > kBufferSize && !flush())
            return false;
        if (n >= kBufferSize)
            return writeAll(p, n);
        m_buffer.insert(m_buffer.end(), p, p + n);
        return true;
    }

    /// Flushes and closes; false when any write or the close failed.
    bool close()
    {
        if (m_fd < 0)
            return !m_failed;
        flush();
        if (::close(m_fd) != 0)
            m_failed = true;
        m_fd = -1;
        return !m_failed;
    }

private:
    static constexpr size_t kBufferSize = 1 << 16;

    bool flush()
    {
        const bool ok = writeAll(m_buffer.data(), m_buffer.size());
        m_buffer.clear();
        return ok;
    }
    bool writeAll(const uint8_t* p, size_t n)
    {
        while (n > 0 && !m_failed) {
            const ssize_t k = ::write(m_fd, p, n);
            if (k < 0 && errno == EINTR)
                continue;
            if (k <= 0) {
                m_failed = true;
                break;
            }
            p += k;
            n -= size_t(k);
        }
        return !m_failed;
    }

    int m_fd;
    bool m_failed = false;
    std::vector<uint8_t> m_buffer;
};

/// A new file that replaces `target` only on commit(). The data goes to a
/// hidden temporary file in the target's folder (same file system, so the
/// rename is atomic); until then an existing target is left alone, and a
/// file that is never committed is removed.
class ReplacingFile {
public:
    /// Throws std::runtime_error when the temporary file cannot be created.
    explicit ReplacingFile(const std::string& target)
    {
        namespace fs = std::filesystem;
        fs::path path(target);
        std::error_code ec;
        // Write through a symbolic link to the file it names, as an in-place write would.
        if (fs::is_symlink(path, ec) && fs::exists(path, ec))
            path = fs::canonical(path, ec);
        if (ec)
            path = fs::path(target);
        if (fs::is_directory(path, ec))
            throw openError("Cannot create file", target, EISDIR);
        m_target = path.string();

        struct stat old {};
        const bool replacing = ::stat(m_target.c_str(), &old) == 0;
        const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
        // Room for the prefix and suffix within a 255-byte file name.
        const std::string base = path.filename().string().substr(0, 200);

        std::random_device seed;
        std::mt19937_64 rng((uint64_t(seed()) << 32) ^ seed() ^ uint64_t(::getpid()));
        static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
        int err = EEXIST;
        for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
            std::string suffix(6, 'x');
            for (char& c : suffix)
                c = kChars[rng() % (sizeof(kChars) - 1)];
            const std::string temp = (folder / ("." + base + "." + suffix + ".part")).string();
            // 0666 lets the umask decide the mode of a new file, as a plain create would.
            const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd >= 0) {
                m_temp = temp;
                if (replacing)
                    (void)::fchmod(fd, old.st_mode & 07777);
                m_stream = std::make_unique<FdOutStream>(fd);
                return;
            }
            err = errno;
        }
        throw openError("Cannot create file", target, err);
    }

    ~ReplacingFile() { discard(); }
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;

    OutStream& stream() { return *m_stream; }

    /// Closes the data and puts it in place; false (nothing changed) on failure.
    bool commit()
    {
        if (m_temp.empty())
            return false;
        if (!m_stream->close() || ::rename(m_temp.c_str(), m_target.c_str()) != 0) {
            discard();
            return false;
        }
        m_temp.clear();
        return true;
    }

    /// Removes the temporary file; the target stays as it was.
    void discard()
    {
        if (m_temp.empty())
            return;
        m_stream->close();
        ::unlink(m_temp.c_str());
        m_temp.clear();
    }

private:
    std::string m_target;
    std::string m_temp;
    std::unique_ptr<FdOutStream> m_stream;
};

}  // namespace

TPicIO::TPicIO() : m_ownBitmap(std::make_unique<TPicBitmap>()), m_bitmap(m_ownBitmap.get())
{
    m_params.ResetToDefaults(m_bitmap->width(), m_bitmap->height());
}

TPicIO::~TPicIO() = default;

void TPicIO::SetNativePixelFormat(bool on)
{
    m_nativePixelFormat = on;
    m_params.NativePixelFormat = on;
}

ProgressRecord TPicIO::makeProgress()
{
    ProgressRecord progress;
    if (OnProgress)
        progress.hook = [this](int percent) {
            if (OnProgress)
                OnProgress(percent);
        };
    progress.aborting = &Aborting;
    return progress;
}

void TPicIO::FinishWork()
{
    if (OnProgress)
        OnProgress(100);
    if (OnFinishWork)
        OnFinishWork();
}

void TPicIO::failAndFinish()
{
    Aborting = true;
    FinishWork();
}

// ---- reading ---------------------------------------------------------------------------

void TPicIO::ReadImageParams(const std::string& fileName)
{
    int type = FileTypeUnknown;
    try {
        type = DetectFileType(fileName, true);
    } catch (...) {
        type = FileTypeUnknown;
    }
    ReadImageParamsAs(fileName, type);
}

void TPicIO::ReadImageParamsAs(const std::string& fileName, int fileType)
{
    m_params.FileType = fileType;
    m_params.ClearMetadata();
    try {
        Reader reader = builtinReader(fileType);
        if (!reader)
            if (const TPicFileFormatInfo* entry = findFileFormat(fileType))
                reader = entry->readHook;
        Aborting = true;
        FileInStream in(fileName);
        if (!in.isOpen())
            throw openError("Cannot open file", fileName, errno);
        Aborting = false;
        if (reader) {
            // A scratch picture: a parameters-only read must leave ours alone.
            TPicBitmap scratch;
            ProgressRecord progress = makeProgress();
            reader(in, scratch, m_params, true, progress);
        } else {
            Aborting = true;
        }
        if (Aborting)
            m_params.FileType = FileTypeUnknown;
    } catch (...) {
        m_params.FileType = FileTypeUnknown;
    }
    m_params.FileName = fileName;
    FinishWork();
}

void TPicIO::LoadImage(const std::string& fileName)
{
    if (!m_bitmap || fileName.empty())
        return failAndFinish();
    // Addresses are not fetched and videos have no reader here.
    if (isUrl(fileName))
        return failAndFinish();
    const std::string extension = toLowerAscii(fileExtension(fileName));
    if (extension == "avi")
        return failAndFinish();

    const TPicFileFormatInfo* entry = findFileFormatByExtension(extension);
    if (!entry)
        return failAndFinish();
    if (entry->internal) {
        const PicReadFn reader = builtinReader(entry->fileType);
        if (!reader)
            return failAndFinish();
        return loadFile(fileName, entry->fileType, reader);
    }

    // An added format: its hook reads, and its failures only set Aborting.
    m_params.FileName.clear();
    m_params.FileType = FileTypeUnknown;
    m_params.ClearMetadata();
    if (!entry->readHook)
        return failAndFinish();
    Aborting = true;
    FileInStream in(fileName);
    if (!in.isOpen())
        throw openError("Cannot open file", fileName, errno);
    Aborting = false;
    m_params.FileName = fileName;
    m_params.FileType = entry->fileType;
    m_params.NativePixelFormat = m_nativePixelFormat;
    ProgressRecord progress = makeProgress();
    try {
        entry->readHook(in, *m_bitmap, m_params, false, progress);
    } catch (...) {
        Aborting = true;
    }
    if (!Aborting) {
        if (m_params.DpiX < 2)
            m_params.SetDpiX(DefaultDpi);
        if (m_params.DpiY < 2)
            m_params.SetDpiY(DefaultDpi);
    }
    FinishWork();
}

void TPicIO::LoadFromStream(InStream& in, int fileType)
{
    const PicReadFn reader = builtinReader(fileType);
    if (!m_bitmap || !reader)
        return failAndFinish();
    Aborting = false;
    runLoader(in, fileType, reader);
    m_params.FileName.clear();
}

void TPicIO::loadFile(const std::string& fileName, int fileType, const Reader& reader)
{
    Aborting = true;
    FileInStream in(fileName);
    if (!in.isOpen())
        throw openError("Cannot open file", fileName, errno);
    Aborting = false;
    runLoader(in, fileType, reader);
    m_params.FileName = fileName;
}

void TPicIO::runLoader(InStream& in, int fileType, const Reader& reader)
{
    m_params.ClearMetadata();
    // Layers added to a layered picture leave its picture as it is.
    const bool layers = fileType == FileTypePsd && m_layers && m_params.PsdLoadLayers;
    if (!layers)
        m_bitmap->clear();
    m_params.NativePixelFormat = m_nativePixelFormat;
    ProgressRecord progress = makeProgress();
    try {
        if (layers)
            loadPsdLayers(in, progress);
        else
            reader(in, *m_bitmap, m_params, false, progress);
    } catch (...) {
        FinishWork();
        throw;
    }
    if (m_params.DpiX < 2)
        m_params.SetDpiX(DefaultDpi);
    if (m_params.DpiY < 2)
        m_params.SetDpiY(DefaultDpi);
    if (AutoAdjustDPI)
        adjustToSquarePixels();
    m_params.FileType = fileType;
    FinishWork();
}

void TPicIO::loadPsdLayers(InStream& in, ProgressRecord& progress)
{
    PsdLayerList read;
    ReadPsd(in, *m_bitmap, m_params, &read, true, progress);
    if (Aborting || read.empty())
        return;
    LayeredPicture& picture = *m_layers;
    size_t next = 0;
    if (m_params.PsdReplaceLayers) {
        // Layer 0 keeps its record: the picture pointer may be its bitmap.
        while (picture.layerCount() > 1)
            picture.removeLayer(picture.layerCount() - 1);
        picture.layer(0).takeFrom(*read[next++]);
    }
    for (; next < read.size(); ++next)
        picture.insertLayer(picture.layerCount(), std::move(read[next]));
    picture.setCurrentLayer(0);
}

void TPicIO::adjustToSquarePixels()
{
    const int dx = m_params.DpiX, dy = m_params.DpiY;
    if (dx == dy || m_bitmap->empty())
        return;
    // Stretch the axis of the lower resolution up to the higher one.
    int w = m_bitmap->width(), h = m_bitmap->height();
    if (dx > dy)
        h = int(std::lrint(double(h) * dx / dy));
    else
        w = int(std::lrint(double(w) * dy / dx));
    if (w < 1 || h < 1 || uint64_t(w) * uint64_t(h) > TPicBitmap::pixelLimit())
        return;
    TPicProc proc(m_bitmap);
    proc.Resample(w, h, FilteredAdjustDPI ? rfTriangle : rfNone);
    m_params.SetDpi(std::max(dx, dy));
}

// ---- writing ---------------------------------------------------------------------------

void TPicIO::SaveImage(const std::string& fileName)
{
    if (!m_bitmap || fileName.empty())
        return failAndFinish();
    const std::string extension = toLowerAscii(fileExtension(fileName));
    if (const int type = saveTypeOf(extension)) {
        const PicWriteFn writer = builtinWriter(type);
        if (!writer)
            return failAndFinish();
        if (type == FileTypePsd && m_layers)
            return saveFile(fileName, type, layeredPsdWriter());
        return saveFile(fileName, type, writer);
    }
    // Only an added format may write an extension missing from the table above.
    const TPicFileFormatInfo* entry = findFileFormatByExtension(extension);
    if (!entry || entry->internal || !entry->writeHook)
        return failAndFinish();
    if (m_bitmap->pixelFormat() != px1g && m_bitmap->pixelFormat() != px24RGB)
        m_bitmap->setPixelFormat(px24RGB);
    saveFile(fileName, entry->fileType, entry->writeHook);
}

void TPicIO::SaveToStream(OutStream& out, int fileType)
{
    const PicWriteFn writer = builtinWriter(fileType);
    if (!m_bitmap || !writer)
        return failAndFinish();
    Aborting = false;
    ProgressRecord progress = makeProgress();
    try {
        if (fileType == FileTypePsd && m_layers)
            layeredPsdWriter()(out, *m_bitmap, m_params, progress);
        else
            writer(out, *m_bitmap, m_params, progress);
    } catch (...) {
        FinishWork();
        throw;
    }
    m_params.FileType = fileType;
    FinishWork();
}

TPicIO::Writer TPicIO::layeredPsdWriter()
{
    return [this](OutStream& out, TPicBitmap&, TPicIOParams& params, ProgressRecord& progress) {
        WriteLayeredPsd(out, *m_layers, params, progress);
    };
}

void TPicIO::saveFile(const std::string& fileName, int fileType, const Writer& writer)
{
    Aborting = true;
    ReplacingFile file(fileName);
    Aborting = false;
    ProgressRecord progress = makeProgress();
    try {
        writer(file.stream(), *m_bitmap, m_params, progress);
    } catch (...) {
        Aborting = true;
        file.discard();
        FinishWork();
        throw;
    }
    if (Aborting || !file.commit()) {
        Aborting = true;
        file.discard();
    }
    m_params.FileName = fileName;
    m_params.FileType = fileType;
    FinishWork();
}

// ---- frame counters --------------------------------------------------------------------

int ImageCountOfFile(const std::string& fileName)
{
    const int type = FileTypeFromExtension(fileExtension(fileName));
    try {
        FileInStream in(fileName);
        if (!in.isOpen())
            return 0;
        switch (type) {
        case FileTypeIco: return icoImageCount(in);
        case FileTypeGif: return gifImageCount(in);
        case FileTypeDcx: return dcxPageCount(in);
        case FileTypeTiff: return tiffPageCount(in);
        default: return 0;
        }
    } catch (...) {
        return 0;
    }
}

}  // namespace brimvale
