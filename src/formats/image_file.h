#pragma once
// Loads and saves one picture by file name, dispatching to the reader or
// writer the registry gives for the name's extension, and reads a file's
// parameters without its pixels. Which codec handles what lives in
// formats/registry.h.
#include <functional>
#include <memory>
#include <string>

#include "formats/codec_params.h"
#include "formats/registry.h"
#include "image/image.h"
#include "platform/file_replace.h"

namespace brimvale {

class InStream;
class FileInStream;
class OutStream;
class LayeredPicture;

class ImageFile {
public:
    ImageFile();
    ~ImageFile();
    ImageFile(const ImageFile&) = delete;
    ImageFile& operator=(const ImageFile&) = delete;

    /// The picture readers fill and writers read: this file object's own unless
    /// another is attached; nullptr when detached (loads and saves then fail).
    Image* bitmap() const { return m_bitmap; }
    /// Works on `bmp` (not owned) instead of the own picture; nullptr detaches.
    void attachBitmap(Image* bmp) { m_bitmap = bmp; }
    void useOwnBitmap() { m_bitmap = m_ownBitmap.get(); }
    /// A layered picture (not owned; nullptr detaches) for documents with
    /// layers: a PSD save writes all its layers and a merged copy of them
    /// (without one, the picture alone and no layers); a PSD load with
    /// psdLoadLayers puts the document's layers into it.
    void attachLayers(LayeredPicture* layers) { m_layers = layers; }
    LayeredPicture* layers() const { return m_layers; }

    CodecParams& params() { return m_params; }
    const CodecParams& params() const { return m_params; }

    /// True after a failed or cancelled load or save, false after a good one.
    /// Setting it during an operation (from onProgress) stops it at the next row.
    bool aborting = false;
    /// Runs on the picture and its parameters at the end of every read of
    /// pixels by a built-in reader (file or stream), before the finish is
    /// reported, even after a failure; e.g. squaring the pixels
    /// (convert/square_pixels.h).
    std::function<void(Image& picture, CodecParams& params)> afterLoad;
    /// Keep paletted and grey pictures as PixelFormat::palette8/PixelFormat::grey8; copied into the parameters.
    bool nativePixelFormat() const { return m_nativePixelFormat; }
    void setNativePixelFormat(bool on);

    /// Rows of the next pictures read go to `sink` (not owned; null ends it)
    /// where the reader can stream them and the sink takes them: the picture
    /// then stays empty. See streamedRows().
    void setRowSink(RowSink* sink) { m_rowSink = sink; }
    /// Whether the last load handed its rows to the sink.
    bool streamedRows() const { return m_streamedRows; }

    /// The outcome of the last load or save: why it failed, when it did.
    const IoStatus& status() const { return m_status; }

    /// Percentage 0..100 while reading and writing.
    std::function<void(int percent)> onProgress;
    /// Raised at the end of every load and save.
    std::function<void()> onFinishWork;

    /// Detects the type (verifying the extension) and reads the parameters
    /// only. Never throws; any failure leaves fileType 0.
    void readImageParams(const std::string& fileName);
    /// Parameters-only read with the reader of `fileType`. Never throws; a
    /// failure (no reader, unopenable file, bad data) leaves fileType 0.
    void readImageParamsAs(const std::string& fileName, int fileType);
    /// Reads the file with the reader of its extension; the content is not
    /// consulted. No reader: `aborting` set, with status() saying why. Throws
    /// std::runtime_error (its text the reason) when the file cannot be opened;
    /// a reader's exception passes through after finishWork.
    void loadImage(const std::string& fileName);
    /// Writes the picture with the writer of the name's extension. The data
    /// goes to a temporary file beside the target, put in place under the
    /// commit rule only when the writer succeeded: a failed or cancelled save
    /// leaves an existing target as it was and no partial file. No writer:
    /// `aborting` set, nothing written. Throws std::runtime_error (`aborting` set) when
    /// the file cannot be created. After a good save params().fileName is the
    /// path actually written.
    void saveImage(const std::string& fileName);
    /// How saveImage puts its file in place: replacing (the default), or never
    /// over an existing file, taking `nextName`'s answers instead.
    void setCommitRule(platform::CommitMode mode, std::function<std::string()> nextName = {});
    /// Reads a `fileType` picture from the stream's position; fileName is emptied.
    void loadFromStream(InStream& in, int fileType);
    /// Writes the picture as `fileType`; no writer for it: `aborting` set.
    void saveToStream(OutStream& out, int fileType);

    /// Reports 100 percent, then raises onFinishWork.
    void finishWork();
    void setImageIndex(int index) { m_params.setImageIndex(index); }
    void setImageCount(int count) { m_params.setImageCount(count); }
    void setDpi(int dpi) { m_params.setDpi(dpi); }
    void setDpiX(int dpi) { m_params.setDpiX(dpi); }
    void setDpiY(int dpi) { m_params.setDpiY(dpi); }

    /// A progress record for one operation, bound to onProgress and `aborting`.
    ProgressRecord makeProgress();

private:
    using Reader = ReadHook;
    using Writer = WriteHook;

    void failAndFinish(IoError error, std::string reason);
    [[noreturn]] void throwOpenFailure(const FileInStream& in);
    void beginOperation();
    void finishFailures();
    void recordException();
    void loadFile(const std::string& fileName, int fileType, const Reader& reader);
    void runLoader(InStream& in, int fileType, const Reader& reader);
    void saveFile(const std::string& fileName, int fileType, const Writer& writer);
    void loadPsdLayers(InStream& in, ProgressRecord& progress);
    Writer layeredPsdWriter();

    std::unique_ptr<Image> m_ownBitmap;
    Image* m_bitmap = nullptr;
    LayeredPicture* m_layers = nullptr;
    CodecParams m_params;
    IoStatus m_status;
    platform::CommitMode m_commitMode = platform::CommitMode::replace;
    std::function<std::string()> m_nextName;
    bool m_nativePixelFormat = false;
    RowSink* m_rowSink = nullptr;
    bool m_streamedRows = false;
};

}  // namespace brimvale
