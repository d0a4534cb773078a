/*
 * Loads and saves pictures for TPicIO, choosing a reader or writer by extension, by detected
 * content or from the registry's added formats. Every public operation follows the same order:
 * beginOperation clears Aborting and the status, the codec runs with a ProgressRecord that points
 * at both, finishFailures supplies a reason if the codec stopped silently, and FinishWork reports
 * 100 percent and the finish event. Built-in reads pass through loadFile and runLoader, which fill
 * in missing DPI values and may resample to square pixels. Writes pass through saveFile, which
 * writes to a staged file and then commits or discards it. ImageCountOfFile counts the frames of a
 * few multi-image formats.
 */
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
#include "platform/file_replace.h"

namespace brimvale {

namespace {

bool isUrl(const std::string& name)
{
    const std::string lower = toLowerAscii(name.substr(0, 8));
    return lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0 || lower.rfind("ftp://", 0) == 0;
}

// Only ENOENT and ENOTDIR count as not found. FileInStream's own kNotRegular code is grouped with
// EISDIR, and any other error becomes a generic io failure.
IoError openErrorKind(int err)
{
    if (err == ENOENT || err == ENOTDIR)
        return IoError::notFound;
    if (err == FileInStream::kNotRegular || err == EISDIR)
        return IoError::notRegular;
    return IoError::io;
}

}  // namespace

// m_bitmap starts out pointing at the owned bitmap. The parameters are reset to that bitmap's
// size.
TPicIO::TPicIO() : m_ownBitmap(std::make_unique<TPicBitmap>()), m_bitmap(m_ownBitmap.get())
{
    m_params.ResetToDefaults(m_bitmap->width(), m_bitmap->height());
}

TPicIO::~TPicIO() = default;

// The flag is also kept outside m_params because each read copies it back into
// params.NativePixelFormat before the codec runs.
void TPicIO::SetNativePixelFormat(bool on)
{
    m_nativePixelFormat = on;
    m_params.NativePixelFormat = on;
}

// The hook is installed only if OnProgress is set now, and it checks OnProgress again on each
// call. The record holds pointers to Aborting and m_status, so it must not outlive this object.
ProgressRecord TPicIO::makeProgress()
{
    ProgressRecord progress;
    if (OnProgress)
        progress.hook = [this](int percent) {
            if (OnProgress)
                OnProgress(percent);
        };
    progress.aborting = &Aborting;
    progress.status = &m_status;
    return progress;
}

// This runs on success and failure paths alike, so handlers always see 100 before the finish
// event.
void TPicIO::FinishWork()
{
    if (OnProgress)
        OnProgress(100);
    if (OnFinishWork)
        OnFinishWork();
}

// This must come first in every operation, because the later steps decide between success and
// failure by testing Aborting.
void TPicIO::beginOperation()
{
    Aborting = false;
    m_status = IoStatus{};
}

// A codec that stopped without saying why still leaves a reason.
void TPicIO::finishFailures()
{
    if (Aborting && m_status.ok())
        m_status.fail(IoError::invalid, "damaged or unsupported data");
}

// The caller learns why from the exception's text and from status().
void TPicIO::throwOpenFailure(const FileInStream& in)
{
    Aborting = true;
    m_status.fail(openErrorKind(in.openError()), in.errorText());
    throw std::runtime_error(m_status.reason);
}

// It returns void so that callers can write "return failAndFinish(...)" and stop in one step.
void TPicIO::failAndFinish(IoError error, std::string reason)
{
    Aborting = true;
    m_status.fail(error, std::move(reason));
    FinishWork();
}

namespace {

// For example, ("reader", "xyz") gives "no reader for .xyz in this build".
std::string noCodecText(const char* what, const std::string& extension)
{
    if (extension.empty())
        return std::string("no ") + what + " for a name without extension";
    return std::string("no ") + what + " for ." + extension + " in this build";
}

}  // namespace

// ---- reading ---------------------------------------------------------------------------

void TPicIO::ReadImageParams(const std::string& fileName)
{
    int type = FileTypeUnknown;
    // A detection exception is treated as an unknown type, so the read below still runs and
    // reports its own status.
    try {
        type = DetectFileType(fileName, true);
    } catch (...) {
        type = FileTypeUnknown;
    }
    ReadImageParamsAs(fileName, type);
}

void TPicIO::ReadImageParamsAs(const std::string& fileName, int fileType)
{
    beginOperation();
    m_params.FileType = fileType;
    m_params.ClearMetadata();
    try {
        // A built-in reader is preferred. The registry's readHook is used only when no built-in
        // reader exists for the type.
        Reader reader = builtinReader(fileType);
        if (!reader)
            if (const TPicFileFormatInfo* entry = findFileFormat(fileType))
                reader = entry->readHook;
        FileInStream in(fileName);
        if (!in.isOpen()) {
            Aborting = true;
            m_status.fail(openErrorKind(in.openError()), in.errorText());
        } else if (reader) {
            // A scratch picture: a parameters-only read must leave ours alone.
            TPicBitmap scratch;
            ProgressRecord progress = makeProgress();
            reader(in, scratch, m_params, true, progress);
        } else {
            Aborting = true;
            m_status.fail(IoError::noCodec, "not a readable picture");
        }
    } catch (const std::exception& e) {
        Aborting = true;
        m_status.fail(IoError::invalid, e.what());
    } catch (...) {
        Aborting = true;
    }
    finishFailures();
    // On failure the type is reset to unknown, but the file name is still recorded.
    if (Aborting)
        m_params.FileType = FileTypeUnknown;
    m_params.FileName = fileName;
    FinishWork();
}

void TPicIO::LoadImage(const std::string& fileName)
{
    beginOperation();
    // A missing bitmap is reported with the same "no file name" text.
    if (!m_bitmap || fileName.empty())
        return failAndFinish(IoError::noCodec, "no file name");
    // Addresses are not fetched and videos have no reader here.
    if (isUrl(fileName))
        return failAndFinish(IoError::unsupported, "web addresses are not read");
    const std::string extension = toLowerAscii(fileExtension(fileName));
    // AVI is rejected before the registry lookup, so a registered hook for it is never reached.
    if (extension == "avi")
        return failAndFinish(IoError::noCodec, noCodecText("reader", extension));

    const TPicFileFormatInfo* entry = findFileFormatByExtension(extension);
    if (!entry) {
        // A name we do not know, but content we are sure of, is read by its content.
        const int content = DetectFileType(fileName, true);
        // A zero detection result, or a detected type with no built-in reader, falls through to
        // the no-codec failure.
        if (const PicReadFn reader = content ? builtinReader(content) : PicReadFn{})
            return loadFile(fileName, content, reader);
        return failAndFinish(IoError::noCodec, noCodecText("reader", extension));
    }
    // Internal formats always use the built-in reader for their type, and their readHook is
    // ignored.
    if (entry->internal) {
        const PicReadFn reader = builtinReader(entry->fileType);
        if (!reader)
            return failAndFinish(IoError::noCodec, noCodecText("reader", extension));
        return loadFile(fileName, entry->fileType, reader);
    }

    // An added format: its hook reads, and its failures only set Aborting.
    m_params.FileName.clear();
    m_params.FileType = FileTypeUnknown;
    m_params.ClearMetadata();
    if (!entry->readHook)
        return failAndFinish(IoError::noCodec, noCodecText("reader", extension));
    FileInStream in(fileName);
    if (!in.isOpen())
        throwOpenFailure(in);
    m_params.FileName = fileName;
    m_params.FileType = entry->fileType;
    m_params.NativePixelFormat = m_nativePixelFormat;
    ProgressRecord progress = makeProgress();
    try {
        entry->readHook(in, *m_bitmap, m_params, false, progress);
    } catch (const std::exception& e) {
        Aborting = true;
        m_status.fail(IoError::invalid, e.what());
    } catch (...) {
        Aborting = true;
    }
    finishFailures();
    // DPI values below 2 are treated as absent and replaced, but only when the hook succeeded.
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
    beginOperation();
    const PicReadFn reader = builtinReader(fileType);
    if (!m_bitmap || !reader)
        return failAndFinish(IoError::noCodec, "no reader for this type");
    runLoader(in, fileType, reader);
    // A stream has no name, so any earlier file name is dropped. This step is skipped if runLoader
    // throws.
    m_params.FileName.clear();
}

void TPicIO::loadFile(const std::string& fileName, int fileType, const Reader& reader)
{
    FileInStream in(fileName);
    if (!in.isOpen())
        throwOpenFailure(in);
    runLoader(in, fileType, reader);
    // The file name is recorded only when runLoader returns without throwing.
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
    } catch (const std::bad_alloc&) {
        Aborting = true;
        m_status.fail(IoError::tooLarge, "out of memory");
        FinishWork();
        throw;
    } catch (const std::exception& e) {
        Aborting = true;
        m_status.fail(IoError::invalid, e.what());
        FinishWork();
        throw;
    } catch (...) {
        Aborting = true;
        finishFailures();
        FinishWork();
        throw;
    }
    // The DPI fix and the file type also apply when a reader only set Aborting without throwing.
    finishFailures();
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
    // Nothing changes if the read aborted or produced no layers.
    if (Aborting || read.empty())
        return;
    LayeredPicture& picture = *m_layers;
    size_t next = 0;
    // Example: with 3 layers and 2 read layers, replacing removes layers 2 and 1, layer 0 takes
    // read[0], and read[1] is appended, leaving 2 layers. Without replacing, both read layers are
    // appended, giving 5.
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
    // Example: 100x50 at 300x150 dpi gives dx > dy, so h = lrint(50*300/150) = 100. The picture
    // becomes 100x100 at 300 dpi.
    const int dx = m_params.DpiX, dy = m_params.DpiY;
    if (dx == dy || m_bitmap->empty())
        return;
    // Stretch the axis of the lower resolution up to the higher one.
    int w = m_bitmap->width(), h = m_bitmap->height();
    if (dx > dy)
        h = int(std::lrint(double(h) * dx / dy));
    else
        w = int(std::lrint(double(w) * dy / dx));
    // If the result is empty or over the pixel limit, the picture and its unequal DPI are left
    // unchanged.
    if (w < 1 || h < 1 || uint64_t(w) * uint64_t(h) > TPicBitmap::pixelLimit())
        return;
    TPicProc proc(m_bitmap);
    proc.Resample(w, h, FilteredAdjustDPI ? rfTriangle : rfNone);
    m_params.SetDpi(std::max(dx, dy));
}

// ---- writing ---------------------------------------------------------------------------

void TPicIO::setCommitRule(platform::CommitMode mode, std::function<std::string()> nextName)
{
    // Both values are passed to StagedFile::commit on every later save.
    m_commitMode = mode;
    m_nextName = std::move(nextName);
}

void TPicIO::SaveImage(const std::string& fileName)
{
    beginOperation();
    if (!m_bitmap || fileName.empty())
        return failAndFinish(IoError::noCodec, "no file name");
    const std::string extension = toLowerAscii(fileExtension(fileName));
    // A nonzero type means the extension belongs to a built-in writer, and this check comes before
    // any registry lookup.
    if (const int type = builtinWriteType(extension)) {
        const PicWriteFn writer = builtinWriter(type);
        if (!writer)
            return failAndFinish(IoError::noCodec, noCodecText("writer", extension));
        // With a layer list attached, PSD saves the layers rather than the flat bitmap.
        if (type == FileTypePsd && m_layers)
            return saveFile(fileName, type, layeredPsdWriter());
        return saveFile(fileName, type, writer);
    }
    // Only an added format may write an extension missing from the table above.
    const TPicFileFormatInfo* entry = findFileFormatByExtension(extension);
    if (!entry || entry->internal || !entry->writeHook)
        return failAndFinish(IoError::noCodec, noCodecText("writer", extension));
    // The conversion is applied to m_bitmap itself, so the picture stays converted after the save.
    if (m_bitmap->pixelFormat() != px1g && m_bitmap->pixelFormat() != px24RGB)
        m_bitmap->setPixelFormat(px24RGB);
    saveFile(fileName, entry->fileType, entry->writeHook);
}

void TPicIO::SaveToStream(OutStream& out, int fileType)
{
    beginOperation();
    const PicWriteFn writer = builtinWriter(fileType);
    if (!m_bitmap || !writer)
        return failAndFinish(IoError::noCodec, "no writer for this type");
    ProgressRecord progress = makeProgress();
    try {
        if (fileType == FileTypePsd && m_layers)
            layeredPsdWriter()(out, *m_bitmap, m_params, progress);
        else
            writer(out, *m_bitmap, m_params, progress);
    } catch (const std::exception& e) {
        Aborting = true;
        m_status.fail(IoError::invalid, e.what());
        FinishWork();
        throw;
    } catch (...) {
        Aborting = true;
        finishFailures();
        FinishWork();
        throw;
    }
    finishFailures();
    m_params.FileType = fileType;
    FinishWork();
}

TPicIO::Writer TPicIO::layeredPsdWriter()
{
    // The lambda captures this and ignores its bitmap argument, so m_layers must be set whenever
    // it is called.
    return [this](OutStream& out, TPicBitmap&, TPicIOParams& params, ProgressRecord& progress) {
        WriteLayeredPsd(out, *m_layers, params, progress);
    };
}

void TPicIO::saveFile(const std::string& fileName, int fileType, const Writer& writer)
{
    platform::StagedFile file(fileName);
    if (!file.isOpen()) {
        Aborting = true;
        m_status.fail(IoError::io, "cannot create \"" + fileName + "\": " + file.error());
        // If the staged file cannot be created, the function throws without calling FinishWork.
        throw std::runtime_error(m_status.reason);
    }
    ProgressRecord progress = makeProgress();
    try {
        // The writer fills the staging stream, and nothing appears under fileName until commit
        // succeeds.
        writer(file.stream(), *m_bitmap, m_params, progress);
    } catch (const std::exception& e) {
        Aborting = true;
        m_status.fail(IoError::invalid, e.what());
        file.discard();
        FinishWork();
        throw;
    } catch (...) {
        Aborting = true;
        file.discard();
        finishFailures();
        FinishWork();
        throw;
    }
    // Commit is attempted only if the writer did not abort. FileName becomes the path that was
    // actually committed, which the commit rule may change.
    if (!Aborting && file.commit(m_commitMode, m_nextName)) {
        m_params.FileName = file.committedPath() == fileName ? fileName : file.committedPath();
    } else {
        // The system's reason (a full disk) explains a writer's failure best.
        if (const std::string why = file.error(); !why.empty()) {
            // The status is reset first, so the system's reason replaces whatever the writer
            // reported.
            m_status = IoStatus{};
            m_status.fail(IoError::io, why);
        }
        Aborting = true;
        file.discard();
        finishFailures();
        // On failure the requested name is still recorded, and the file type is set in both
        // branches.
        m_params.FileName = fileName;
    }
    m_params.FileType = fileType;
    FinishWork();
}

// ---- frame counters --------------------------------------------------------------------

int ImageCountOfFile(const std::string& fileName)
{
    // The type comes from the extension only, not from the content. Unlisted types, open failures
    // and any exception all give 0.
    const int type = FileTypeFromExtension(fileExtension(fileName));
    try {
        FileInStream in(fileName);
        if (!in.isOpen())
            return 0;
        switch (type) {
        case FileTypeIco:
        case FileTypeCur: return icoImageCount(in);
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
