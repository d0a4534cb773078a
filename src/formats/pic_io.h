#pragma once
// The I/O component: loads and saves one picture by file name, dispatching to
// the reader or writer of the name's extension, and reads a file's parameters
// without its pixels.
#include <functional>
#include <memory>
#include <string>

#include "formats/pic_io_params.h"
#include "image/pic_bitmap.h"
#include "platform/file_replace.h"

namespace brimvale {

class InStream;
class FileInStream;
class OutStream;
class LayeredPicture;

class TPicIO {
public:
    TPicIO();
    ~TPicIO();
    TPicIO(const TPicIO&) = delete;
    TPicIO& operator=(const TPicIO&) = delete;

    /// The picture readers fill and writers read: the component's own unless
    /// another is attached; nullptr when detached (loads and saves then fail).
    TPicBitmap* bitmap() const { return m_bitmap; }
    /// Works on `bmp` (not owned) instead of the own picture; nullptr detaches.
    void attachBitmap(TPicBitmap* bmp) { m_bitmap = bmp; }
    void useOwnBitmap() { m_bitmap = m_ownBitmap.get(); }
    /// A layered picture (not owned; nullptr detaches) for documents with
    /// layers: a PSD save writes all its layers and a merged copy of them
    /// (without one, the picture alone and no layers); a PSD load with
    /// PsdLoadLayers puts the document's layers into it.
    void attachLayers(LayeredPicture* layers) { m_layers = layers; }
    LayeredPicture* layers() const { return m_layers; }

    TPicIOParams& params() { return m_params; }
    const TPicIOParams& params() const { return m_params; }

    /// True after a failed or cancelled load or save, false after a good one.
    /// Setting it during an operation (from OnProgress) stops it at the next row.
    bool Aborting = false;
    /// Resample a loaded picture whose horizontal and vertical resolutions
    /// differ to square pixels (with a triangle filter when FilteredAdjustDPI).
    bool AutoAdjustDPI = false;
    bool FilteredAdjustDPI = false;
    /// Keep paletted and grey pictures as px8p/px8g; copied into the parameters.
    bool NativePixelFormat() const { return m_nativePixelFormat; }
    void SetNativePixelFormat(bool on);

    /// The outcome of the last load or save: why it failed, when it did.
    const IoStatus& status() const { return m_status; }

    /// Percentage 0..100 while reading and writing.
    std::function<void(int percent)> OnProgress;
    /// Raised at the end of every load and save.
    std::function<void()> OnFinishWork;

    /// Detects the type (verifying the extension) and reads the parameters
    /// only. Never throws; any failure leaves FileType 0.
    void ReadImageParams(const std::string& fileName);
    /// Parameters-only read with the reader of `fileType`. Never throws; a
    /// failure (no reader, unopenable file, bad data) leaves FileType 0.
    void ReadImageParamsAs(const std::string& fileName, int fileType);
    /// Reads the file with the reader of its extension; the content is not
    /// consulted. No reader: Aborting, with status() saying why. Throws
    /// std::runtime_error (its text the reason) when the file cannot be opened;
    /// a reader's exception passes through after FinishWork.
    void LoadImage(const std::string& fileName);
    /// Writes the picture with the writer of the name's extension. The data
    /// goes to a temporary file beside the target, put in place under the
    /// commit rule only when the writer succeeded: a failed or cancelled save
    /// leaves an existing target as it was and no partial file. No writer:
    /// Aborting, nothing written. Throws std::runtime_error (Aborting set) when
    /// the file cannot be created. After a good save params().FileName is the
    /// path actually written.
    void SaveImage(const std::string& fileName);
    /// How SaveImage puts its file in place: replacing (the default), or never
    /// over an existing file, taking `nextName`'s answers instead.
    void setCommitRule(platform::CommitMode mode, std::function<std::string()> nextName = {});
    /// Reads a `fileType` picture from the stream's position; FileName is emptied.
    void LoadFromStream(InStream& in, int fileType);
    /// Writes the picture as `fileType`; no writer for it: Aborting.
    void SaveToStream(OutStream& out, int fileType);

    /// Reports 100 percent, then raises OnFinishWork.
    void FinishWork();
    void SetImageIndex(int index) { m_params.SetImageIndex(index); }
    void SetImageCount(int count) { m_params.SetImageCount(count); }
    void SetDpi(int dpi) { m_params.SetDpi(dpi); }
    void SetDpiX(int dpi) { m_params.SetDpiX(dpi); }
    void SetDpiY(int dpi) { m_params.SetDpiY(dpi); }

    /// A progress record for one operation, bound to OnProgress and Aborting.
    ProgressRecord makeProgress();

private:
    using Reader = std::function<void(InStream&, TPicBitmap&, TPicIOParams&, bool, ProgressRecord&)>;
    using Writer = std::function<void(OutStream&, TPicBitmap&, TPicIOParams&, ProgressRecord&)>;

    void failAndFinish(IoError error, std::string reason);
    [[noreturn]] void throwOpenFailure(const FileInStream& in);
    void beginOperation();
    void finishFailures();
    void loadFile(const std::string& fileName, int fileType, const Reader& reader);
    void runLoader(InStream& in, int fileType, const Reader& reader);
    void saveFile(const std::string& fileName, int fileType, const Writer& writer);
    void adjustToSquarePixels();
    void loadPsdLayers(InStream& in, ProgressRecord& progress);
    Writer layeredPsdWriter();

    std::unique_ptr<TPicBitmap> m_ownBitmap;
    TPicBitmap* m_bitmap = nullptr;
    LayeredPicture* m_layers = nullptr;
    TPicIOParams m_params;
    IoStatus m_status;
    platform::CommitMode m_commitMode = platform::CommitMode::replace;
    std::function<std::string()> m_nextName;
    bool m_nativePixelFormat = false;
};

/// Frames or pages of a multi-image file (ICO so far), by its extension; 0 when
/// the file cannot be read or its format has no counter.
int ImageCountOfFile(const std::string& fileName);

}  // namespace brimvale
