/*
 * Loads and saves pictures through codec functions picked by file extension or by detected
 * content, keeping format parameters in m_params and the outcome in m_status. Each public
 * operation first calls beginOperation to clear `aborting` and the status, and ends in finishWork,
 * which reports 100 percent and then calls onFinishWork. A failure sets `aborting` plus a reason,
 * and exceptions from codecs become the status through recordException; most loading and saving
 * paths then rethrow them. Files are read through loadImage, loadFile and runLoader, and written
 * through saveImage and saveFile into a staged file that is committed only when no failure was
 * recorded. When m_layers is set, PSD goes through loadPsdLayers and layeredPsdWriter.
 */
#include "formats/image_file.h"

#include <cerrno>
#include <stdexcept>

#include "formats/detect.h"
#include "formats/psd/psd.h"
#include "formats/registry.h"
#include "image/layers.h"
#include "platform/byte_stream.h"
#include "platform/file_replace.h"

namespace brimvale {

namespace {

/// Passes rows on to the caller's sink and notes whether it took them.
class StreamWatch final : public RowSink {
public:
    // m_taken refers to the caller's flag (m_streamedRows), so the watch must not outlive it.
    StreamWatch(RowSink* sink, bool& taken) : m_sink(sink), m_taken(taken) {}
    // begin and row forward to m_sink without a check, so the wrapper is handed out only when
    // there is a caller sink; otherwise the codec gets no sink at all.
    RowSink* sink() { return m_sink ? this : nullptr; }
    bool begin(int width, int height, PixelFormat format) override
    {
        // The sink's answer is kept, so after a load m_streamedRows tells whether the rows went to
        // the caller instead of only into the picture.
        m_taken = m_sink->begin(width, height, format);
        return m_taken;
    }
    void row(int y, const uint8_t* pixels) override { m_sink->row(y, pixels); }

private:
    RowSink* m_sink;
    bool& m_taken;
};

bool isUrl(const std::string& name)
{
    const std::string lower = toLowerAscii(name.substr(0, 8));
    return lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0 || lower.rfind("ftp://", 0) == 0;
}

IoError openErrorKind(int err)
{
    // The error number from opening decides the kind; for example ENOTDIR (a path part is a file)
    // counts as not found.
    if (err == ENOENT || err == ENOTDIR)
        return IoError::notFound;
    // kNotRegular is the stream's own code, checked alongside the errno values.
    if (err == FileInStream::kNotRegular || err == EISDIR)
        return IoError::notRegular;
    return IoError::io;
}

}  // namespace

ImageFile::ImageFile() : m_ownBitmap(std::make_unique<Image>()), m_bitmap(m_ownBitmap.get())
{
    // m_bitmap starts on the owned picture, and the parameters start from its size.
    m_params.resetToDefaults(m_bitmap->width(), m_bitmap->height());
}

ImageFile::~ImageFile() = default;

void ImageFile::setNativePixelFormat(bool on)
{
    m_nativePixelFormat = on;
    // Both copies are set because each load copies m_nativePixelFormat into m_params, which would
    // otherwise overwrite a value set only there.
    m_params.nativePixelFormat = on;
}

ProgressRecord ImageFile::makeProgress()
{
    ProgressRecord progress;
    // A hook exists only if onProgress was set when the record was made, and it checks again at
    // call time, so clearing onProgress later silences it. The record points into this object and
    // must not outlive it.
    if (onProgress)
        progress.hook = [this](int percent) {
            if (onProgress)
                onProgress(percent);
        };
    progress.aborting = &aborting;
    progress.status = &m_status;
    return progress;
}

void ImageFile::finishWork()
{
    if (onProgress)
        onProgress(100);
    if (onFinishWork)
        onFinishWork();
}

void ImageFile::beginOperation()
{
    // Without this reset, a failure left from the previous operation would stop the next codec at
    // once.
    aborting = false;
    m_status = IoStatus{};
}

// A codec that stopped without saying why still leaves a reason.
void ImageFile::finishFailures()
{
    // The generic reason is used only when none was given, so a more specific one is kept.
    if (aborting && m_status.ok())
        m_status.fail(IoError::invalid, "damaged or unsupported data");
}

// The caller learns why from the exception's text and from status().
void ImageFile::throwOpenFailure(const FileInStream& in)
{
    aborting = true;
    m_status.fail(openErrorKind(in.openError()), in.errorText());
    throw std::runtime_error(m_status.reason);
}

// Called in a catch block: the exception in flight becomes the status.
void ImageFile::recordException()
{
    aborting = true;
    try {
        // Rethrowing the exception in flight lets the handlers sort it; outside a catch block this
        // would call std::terminate. bad_alloc comes first because it also derives from
        // std::exception. An unknown exception sets no reason, and finishFailures then supplies
        // the generic one.
        throw;
    } catch (const std::bad_alloc&) {
        m_status.fail(IoError::tooLarge, "out of memory");
    } catch (const std::exception& e) {
        m_status.fail(IoError::invalid, e.what());
    } catch (...) {
    }
    finishFailures();
}

void ImageFile::failAndFinish(IoError error, std::string reason)
{
    aborting = true;
    m_status.fail(error, std::move(reason));
    finishWork();
}

namespace {

std::string noCodecText(const char* what, const std::string& extension)
{
    if (extension.empty())
        return std::string("no ") + what + " for a name without extension";
    // For example ("reader", "xyz") gives "no reader for .xyz in this build".
    return std::string("no ") + what + " for ." + extension + " in this build";
}

}  // namespace

// ---- reading ---------------------------------------------------------------------------

void ImageFile::readImageParams(const std::string& fileName)
{
    int type = FileType::unknown;
    try {
        type = detectFileType(fileName, true);
    } catch (...) {
        type = FileType::unknown;
    }
    readImageParamsAs(fileName, type);
}

void ImageFile::readImageParamsAs(const std::string& fileName, int fileType)
{
    beginOperation();
    m_params.fileType = fileType;
    m_params.clearMetadata();
    try {
        const Reader reader = readerForType(fileType);
        FileInStream in(fileName);
        if (!in.isOpen()) {
            aborting = true;
            m_status.fail(openErrorKind(in.openError()), in.errorText());
        } else if (reader) {
            // A scratch picture: a parameters-only read must leave ours alone.
            Image scratch;
            ProgressRecord progress = makeProgress();
            // true asks for parameters only; the pixels land in `scratch`, which is dropped.
            reader(in, scratch, m_params, true, progress);
        } else {
            aborting = true;
            m_status.fail(IoError::noCodec, "not a readable picture");
        }
    } catch (...) {
        // Nothing is rethrown here: failure shows only in status() and `aborting`.
        recordException();
    }
    finishFailures();
    // The type is reset on failure, but the name is still stored so the caller can see which file
    // was tried.
    if (aborting)
        m_params.fileType = FileType::unknown;
    m_params.fileName = fileName;
    finishWork();
}

void ImageFile::loadImage(const std::string& fileName)
{
    beginOperation();
    if (!m_bitmap || fileName.empty())
        return failAndFinish(IoError::noCodec, "no file name");
    // Addresses are not fetched.
    if (isUrl(fileName))
        return failAndFinish(IoError::unsupported, "web addresses are not read");
    // Lowered so that "PHOTO.JPG" finds the "jpg" entry.
    const std::string extension = toLowerAscii(bareExtension(fileName));
    // Videos have no registry entry: frame imageIndex is read when this build
    // has the video reader.
    if (extension == "avi") {
        const CodecReadFn reader = builtinReader(FileType::avi);
        if (!reader)
            return failAndFinish(IoError::noCodec, noCodecText("reader", extension));
        return loadFile(fileName, FileType::avi, reader);
    }

    const FileFormatInfo* entry = findFileFormatByExtension(extension);
    if (!entry) {
        // A name we do not know, but content we are sure of, is read by its content.
        const int content = detectFileType(fileName, true);
        // A zero from detection is taken as no type, and then no reader is looked up.
        if (const CodecReadFn reader = content ? builtinReader(content) : CodecReadFn{})
            return loadFile(fileName, content, reader);
        return failAndFinish(IoError::noCodec, noCodecText("reader", extension));
    }
    if (entry->internal) {
        const CodecReadFn reader = builtinReader(entry->fileType);
        if (!reader)
            return failAndFinish(IoError::noCodec, noCodecText("reader", extension));
        return loadFile(fileName, entry->fileType, reader);
    }

    // An added format: its hook reads, and its failures only set `aborting`.
    m_params.fileName.clear();
    m_params.fileType = FileType::unknown;
    m_params.clearMetadata();
    if (!entry->readHook)
        return failAndFinish(IoError::noCodec, noCodecText("reader", extension));
    FileInStream in(fileName);
    if (!in.isOpen())
        throwOpenFailure(in);
    m_params.fileName = fileName;
    m_params.fileType = entry->fileType;
    m_params.nativePixelFormat = m_nativePixelFormat;
    ProgressRecord progress = makeProgress();
    try {
        // Unlike runLoader, an exception from the hook is recorded and not rethrown.
        entry->readHook(in, *m_bitmap, m_params, false, progress);
    } catch (...) {
        recordException();
    }
    finishFailures();
    // Here DPI defaults are applied only on success; a value of 0 or 1 becomes kDefaultDpi.
    if (!aborting) {
        if (m_params.dpiX < 2)
            m_params.setDpiX(kDefaultDpi);
        if (m_params.dpiY < 2)
            m_params.setDpiY(kDefaultDpi);
    }
    finishWork();
}

void ImageFile::loadFromStream(InStream& in, int fileType)
{
    beginOperation();
    const CodecReadFn reader = builtinReader(fileType);
    if (!m_bitmap || !reader)
        return failAndFinish(IoError::noCodec, "no reader for this type");
    runLoader(in, fileType, reader);
    // A stream has no name, so any previous file name is cleared.
    m_params.fileName.clear();
}

void ImageFile::loadFile(const std::string& fileName, int fileType, const Reader& reader)
{
    FileInStream in(fileName);
    if (!in.isOpen())
        throwOpenFailure(in);
    runLoader(in, fileType, reader);
    m_params.fileName = fileName;
}

void ImageFile::runLoader(InStream& in, int fileType, const Reader& reader)
{
    m_params.clearMetadata();
    // Layers added to a layered picture leave its picture as it is.
    const bool layers = fileType == FileType::psd && m_layers && m_params.psdLoadLayers;
    // For a layered load the picture is not cleared, because the new layers are added beside it.
    if (!layers)
        m_bitmap->clear();
    m_params.nativePixelFormat = m_nativePixelFormat;
    ProgressRecord progress = makeProgress();
    // Reset before each load, so a stale true from an earlier load cannot remain.
    m_streamedRows = false;
    StreamWatch watch(m_rowSink, m_streamedRows);
    // Layered loads stream no rows to the caller.
    progress.rowSink = layers ? nullptr : watch.sink();
    try {
        if (layers)
            loadPsdLayers(in, progress);
        else
            reader(in, *m_bitmap, m_params, false, progress);
    } catch (...) {
        recordException();
        finishWork();
        // The caller gets both the recorded status and the original exception; the DPI defaults,
        // afterLoad and the type are skipped.
        throw;
    }
    finishFailures();
    // Reached also when the reader only set `aborting`, so afterLoad still runs on such a failed
    // read.
    if (m_params.dpiX < 2)
        m_params.setDpiX(kDefaultDpi);
    if (m_params.dpiY < 2)
        m_params.setDpiY(kDefaultDpi);
    if (afterLoad)
        afterLoad(*m_bitmap, m_params);
    m_params.fileType = fileType;
    finishWork();
}

void ImageFile::loadPsdLayers(InStream& in, ProgressRecord& progress)
{
    PsdLayerList read;
    readPsd(in, *m_bitmap, m_params, &read, true, progress);
    // An aborted or empty read leaves the layer list unchanged.
    if (aborting || read.empty())
        return;
    LayeredPicture& picture = *m_layers;
    size_t next = 0;
    // For example, with 3 layers and 4 read: replacing removes layers 2 and 1, layer 0 takes
    // read[0], and read[1..3] are appended, giving 4 layers; without replacing, all 4 are
    // appended, giving 7.
    if (m_params.psdReplaceLayers) {
        // Layer 0 keeps its record: the picture pointer may be its bitmap.
        while (picture.layerCount() > 1)
            picture.removeLayer(picture.layerCount() - 1);
        picture.layer(0).takeFrom(*read[next++]);
    }
    for (; next < read.size(); ++next)
        picture.insertLayer(picture.layerCount(), std::move(read[next]));
    // The first layer becomes current after each layered load.
    picture.setCurrentLayer(0);
}

// ---- writing ---------------------------------------------------------------------------

void ImageFile::setCommitRule(platform::CommitMode mode, std::function<std::string()> nextName)
{
    m_commitMode = mode;
    // Used only when saveFile commits the staged file.
    m_nextName = std::move(nextName);
}

void ImageFile::saveImage(const std::string& fileName)
{
    beginOperation();
    if (!m_bitmap || fileName.empty())
        return failAndFinish(IoError::noCodec, "no file name");
    const std::string extension = toLowerAscii(bareExtension(fileName));
    const WriterChoice choice = writerForExtension(extension);
    if (!choice.write)
        return failAndFinish(IoError::noCodec, noCodecText("writer", extension));
    // Layered PSD output is used only for the built-in PSD writer, not for an added format
    // claiming the extension.
    if (choice.fileType == FileType::psd && m_layers && !choice.added)
        return saveFile(fileName, choice.fileType, layeredPsdWriter());
    // Added formats take one-bit or true-colour pictures only.
    if (choice.added && m_bitmap->pixelFormat() != PixelFormat::bw1 && m_bitmap->pixelFormat() != PixelFormat::rgb24)
        m_bitmap->setPixelFormat(PixelFormat::rgb24);
    saveFile(fileName, choice.fileType, choice.write);
}

void ImageFile::saveToStream(OutStream& out, int fileType)
{
    beginOperation();
    // Writes go straight to `out`, with no staging, so a failed write can leave partial output
    // there.
    const CodecWriteFn writer = builtinWriter(fileType);
    if (!m_bitmap || !writer)
        return failAndFinish(IoError::noCodec, "no writer for this type");
    ProgressRecord progress = makeProgress();
    try {
        if (fileType == FileType::psd && m_layers)
            layeredPsdWriter()(out, *m_bitmap, m_params, progress);
        else
            writer(out, *m_bitmap, m_params, progress);
    } catch (...) {
        recordException();
        finishWork();
        throw;
    }
    finishFailures();
    m_params.fileType = fileType;
    finishWork();
}

ImageFile::Writer ImageFile::layeredPsdWriter()
{
    // The Image argument is ignored and the layers are written instead; the lambda captures
    // `this`.
    return [this](OutStream& out, Image&, CodecParams& params, ProgressRecord& progress) {
        writeLayeredPsd(out, *m_layers, params, progress);
    };
}

void ImageFile::saveFile(const std::string& fileName, int fileType, const Writer& writer)
{
    platform::StagedFile file(fileName);
    if (!file.isOpen()) {
        aborting = true;
        m_status.fail(IoError::io, "cannot create \"" + fileName + "\": " + file.error());
        throw std::runtime_error(m_status.reason);
    }
    ProgressRecord progress = makeProgress();
    try {
        writer(file.stream(), *m_bitmap, m_params, progress);
    } catch (...) {
        recordException();
        // Discarding keeps a partly written file from replacing the target.
        file.discard();
        finishWork();
        throw;
    }
    // The stored name is the path the file actually went to, which may differ from fileName
    // depending on the commit mode and m_nextName.
    if (!aborting && file.commit(m_commitMode, m_nextName)) {
        m_params.fileName = file.committedPath() == fileName ? fileName : file.committedPath();
    } else {
        // The system's reason (a full disk) explains a writer's failure best.
        if (const std::string why = file.error(); !why.empty()) {
            // Status is cleared first so the system's reason replaces any reason the writer left.
            m_status = IoStatus{};
            m_status.fail(IoError::io, why);
        }
        aborting = true;
        file.discard();
        // If neither the writer nor the file gave a reason, the generic one is set here.
        finishFailures();
        m_params.fileName = fileName;
    }
    m_params.fileType = fileType;
    finishWork();
}

}  // namespace brimvale
