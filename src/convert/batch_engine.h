#pragma once
// The batch driver: the start checks, the batch loop and the per-file
// pipeline (read, colour keying for icons, colour mode, encoder options,
// rotation, resize, icon sizes, brightness and contrast, frame, watermark,
// alpha flattening, resolution, write). It returns outcomes and reports
// progress to a BatchObserver; the words shown for them are in
// convert/batch_texts.h, the window's side in convert/batch_window.h.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "convert/convert_settings.h"
#include "formats/image_file.h"
#include "image/layers.h"
#include "platform/file_replace.h"

namespace brimvale {

/// One entry of the source list.
struct SourceEntry {
    std::string folder;     // ends in "/", or empty for a name relative to the working folder
    std::string fileName;   // name and extension, no folder
    bool checked = true;
    /// Folder under the destination the output goes to ("a/b/", mirroring a
    /// source tree); empty for the destination itself. Not used next to the source.
    std::string outputSubfolder;

    std::string path() const { return folder + fileName; }
};

/// Splits a path into folder (with its "/") and file name.
SourceEntry sourceEntryOf(const std::string& path);

/// What happened to one checked entry.
struct FileResult {
    int index = -1;            // position in the list
    std::string source;        // full source path
    std::string output;        // chosen output path; empty when none was chosen
    bool ok = false;
    std::string reason;        // why it failed (several reasons joined by "; ")
    int failures = 0;          // failed steps: a failed preparation and a missing output are two
    /// Not converted because its output was already there (ok stays true).
    bool skipped = false;
    int64_t inputBytes = -1;   // -1: unknown
    int64_t outputBytes = -1;
    int widthIn = 0, heightIn = 0;     // as read; 0 when nothing was read
    int widthOut = 0, heightOut = 0;   // as written
    double milliseconds = 0;
    /// What was dropped without failing the file (damaged metadata, a colour
    /// profile that could not be used); ok stays true.
    std::vector<std::string> warnings;
};

/// Which files a batch leaves alone because their output is already there.
/// "There" means the name the file gets in a batch into an empty folder (the
/// base name, or the "_N" name another file of the list makes it take), so
/// a re-run never makes renamed copies of what it wrote before.
enum class ResumeRule {
    convertAll,
    skipExisting,   // that output exists
    update,         // it exists and is not older than its source; an older one is replaced
};

/// Where the batch is, for the label above the progress bar.
enum class BatchState {
    ready,        // the panel was just shown
    processing,   // a file starts (with its name)
    idle,         // the batch is over
};

/// Receives the progress of a batch. The driver calls it from one thread at a
/// time (calls from parallel workers are serialised).
class BatchObserver {
public:
    virtual ~BatchObserver() = default;
    /// `fileName` (name and extension, no folder) only while processing.
    virtual void stateChanged(BatchState state, const std::string& fileName) {}
    /// Entries visited, checked or not, out of all entries.
    virtual void setProgress(int done, int total) {}
    /// The progress panel is shown for the batch and hidden at its end.
    virtual void setPanelVisible(bool visible) {}
    /// A checked entry starts its pipeline.
    virtual void fileStarted(int index, const std::string& source) {}
    virtual void fileDone(const FileResult& result) {}
    /// Asked between files: true ends the batch after the files in work.
    virtual bool cancelRequested() { return false; }
    /// Partial files left by a killed earlier run were removed from `folder`.
    virtual void staleFilesRemoved(const std::string& folder, const std::vector<std::string>& names) {}
};

enum class WatermarkKind { none, image, text };

/// The steps later features plug in: frame and watermarks laid on as layers,
/// and the insertion of earlier GIF frames into an output file. The defaults
/// do nothing. The apply and insert calls may come from several workers at
/// once, each with its own pictures.
class PipelineHooks {
public:
    virtual ~PipelineHooks() = default;
    /// Once per batch: reads the frame picture; false means no frame.
    virtual bool prepareFrame(const ConvertSettings& settings) { return false; }
    /// Once per batch: which watermark the batch applies.
    virtual WatermarkKind prepareWatermark(const ConvertSettings& settings) { return WatermarkKind::none; }
    virtual void applyFrame(LayeredPicture& work, bool merge) {}
    virtual void applyImageWatermark(LayeredPicture& work, const std::string& file, bool merge) {}
    virtual void applyTextWatermark(LayeredPicture& work) {}
    /// Puts the work picture into the animation `gif` (a whole GIF file held
    /// in memory) as a new frame at the position of the parameters'
    /// gifImageIndex. False, with the reason in the work's status, on failure.
    virtual bool insertGifFrame(ImageFile& work, std::vector<uint8_t>& gif);
};

/// Encoder values given outright (command line) instead of the option list's
/// choice. They apply to every output of their type: with a chosen format
/// whose list they belong to, and in as-original mode.
struct ExplicitEncoder {
    std::optional<int> jpegQuality;       // 1..100
    std::optional<int> pngCompression;    // 0..9
    std::optional<int> pngFilter;         // 0 none, 1 Sub, 2 Paeth, 3 adaptive
    std::optional<int> tiffCompression;   // 0, 1, 2, 3, 4, 5, 8
    std::optional<int> webpQuality;       // 1..100
    std::optional<bool> webpLossless;
    std::optional<int> avifQuality;       // 1..100
    std::optional<int> avifSpeed;         // 0..10
    std::optional<int> heifQuality;       // 1..100
    std::optional<int> jxlQuality;        // 1..100
    std::optional<double> jxlDistance;    // 0.1..25
    std::optional<bool> jxlLossless;
};

/// One batch: the list and the options, read once at its start.
struct BatchJob {
    std::vector<SourceEntry> entries;
    ConvertSettings settings;
    ExplicitEncoder encoder;
    /// Pause after the panel is shown, so it is seen even for a quick batch.
    int startDelayMs = 0;
    /// Files converted at once, each worker with its own pictures and output
    /// parameters.
    int jobs = 1;
    /// Name every output before converting any, reserved in list order. Always
    /// on with more than one job; one job then gives the same names. Off: each
    /// name is chosen when its file's turn comes.
    bool planAhead = false;
    /// Seconds one file may take before it fails and the batch goes on; 0 = no limit.
    int timeoutSeconds = 0;
    ResumeRule resume = ResumeRule::convertAll;
    /// Names held for outputs that are not in `entries` (other slices of a
    /// list shared between machines), as if reserved before the first entry.
    ReservedPaths reservedAhead;
};

/// Per-file decisions made before the frame loop.
struct FilePlan {
    int index = -1;
    std::string source;
    bool sourceExists = false;
    std::string sourceProblem;     // why not, when it does not ("file not found", "a folder, not a file")
    std::string targetExtension;   // with its dot, in the case it was obtained in
    int targetType = 0;
    int sourceType = 0;
    int imageIndex = 0;            // the image to read (icons: the best one)
    int remainingFrames = 0;       // r: GIF frames still to read after the first written
    std::string output;
    /// Where `output` came from, to find the next free name should another
    /// writer take it before ours is in place.
    std::string outputFolder;
    std::string outputBase;
    /// replace: the output takes its name whatever is there; keepExisting: it
    /// never replaces a file (auto-rename, or a GIF that must not overwrite its source).
    platform::CommitMode commit = platform::CommitMode::keepExisting;
    /// Why the file must not be converted as planned; empty when it may.
    std::string refusal;
    /// Its output is already there (ResumeRule): nothing to do.
    bool skip = false;
    /// The output folder may not exist yet (a mirrored subfolder).
    bool makeFolder = false;
};

struct BatchSummary {
    bool ran = false;              // false: no format chosen, the batch ended at once
    bool cancelled = false;
    /// Partial files of killed earlier runs removed from the output folders.
    std::vector<std::string> staleRemoved;
    std::vector<FileResult> results;      // checked entries, in list order
    /// Every failure appends CR LF and the source path, so a file can be named twice.
    std::string failedList;
    int converted() const;   // skipped files not included
    int failed() const;
    int skipped() const;
};

/// The pictures one converter works with: the source picture, the layered
/// work picture and the output parameters, which a step that does not set a
/// field leaves as the previous file or batch left it. One per worker.
class Converter {
public:
    Converter();
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    ImageFile& source() { return m_source; }
    LayeredPicture& work() { return m_work; }
    /// The output file, attached to the work picture's layer 0.
    ImageFile& output();
    CodecParams& outputParams() { return m_output.params(); }
    /// Whether the picture last moved into the work picture had an alpha channel
    /// (the source picture gives its pixels up to the work picture).
    bool sourceHadAlpha = false;

private:
    ImageFile m_source;
    LayeredPicture m_work;
    ImageFile m_output;
};

/// What stays fixed for a batch.
struct BatchContext {
    const ConvertSettings* settings = nullptr;
    const ExplicitEncoder* encoder = nullptr;
    PipelineHooks* hooks = nullptr;
    bool frameReady = false;
    WatermarkKind watermark = WatermarkKind::none;
    int resampleThreads = 0;       // 0: the resampler's default
    /// Names planned for the batch (planning ahead), which a file whose name
    /// was taken meanwhile must not take either; nullptr when not planned.
    const ReservedPaths* reserved = nullptr;
    /// Seconds one file may take; 0 = no limit.
    int timeoutSeconds = 0;
};

// ---- start command ----

/// Outcome of the start checks, in the order they are made.
enum class StartDecision {
    noEntries,            // the list is empty
    nothingChecked,       // no entry is checked
    destinationMissing,   // the destination folder does not exist (not writing next to the sources)
    confirm,              // may start, after a Yes
    confirmReplacing,     // may start, after a Yes to a question that warns of overwriting
};

/// The checks of the start command: an empty list, no entry checked, a
/// missing destination folder (when not writing next to the sources);
/// otherwise the confirmation, which warns of overwriting in replace mode.
StartDecision startCheck(const std::vector<SourceEntry>& entries, const ConvertSettings& settings);
/// True for the decisions that let the batch start after a Yes.
bool startAllowed(StartDecision decision);

// ---- the batch ----

/// Runs a batch. `converter` is the long-lived one (its output parameters
/// carry over to the next batch); parallel workers get their own, starting
/// from its output parameters, and the one that converted the last file hands
/// its parameters back. A per-file failure never ends the batch.
BatchSummary runBatch(const BatchJob& job, Converter& converter, BatchObserver& observer,
                      PipelineHooks* hooks = nullptr);

/// Steps 1 to 8 of one entry: existence, parameters, target, source type,
/// best icon, frames left, output path. `reserved` (planning ahead) holds the
/// names given to earlier entries and receives this one; nullptr names by the
/// files that exist now. A format outside the list gives no target. With a
/// resume rule, a file whose output is there is planned as skipped, and an
/// outdated output (update) is replaced under its own name.
FilePlan planFile(int index, const SourceEntry& entry, const ConvertSettings& settings, ImageFile& source,
                  ReservedPaths* reserved, ResumeRule resume = ResumeRule::convertAll);

/// The names a batch would write, without converting: one plan per checked
/// entry, named ahead in list order. Empty when no format is chosen.
std::vector<FilePlan> planBatch(const BatchJob& job);

/// The frame loop and the output check of one planned file on `converter`.
/// Failures are returned in the result, never thrown.
FileResult convertOneFile(Converter& converter, const FilePlan& plan, const BatchContext& context);

/// Index of the icon image to convert: the widest, among equally wide ones
/// the deepest, among equal ones the first; 0 for an icon without entries.
int bestIconIndex(const std::string& fileName, const CodecParams& params);

/// Sizes written into an icon for a picture of (W, H), -1 on a side that
/// follows from the other: 16, 32, 48, 64, 128, 256 up to the largest not
/// above the smaller side (at least 16).
std::vector<int> iconSizesFor(int width, int height);

/// The resample request of the resize step for a w0 x h0 picture, and
/// whether a centred canvas cut to the fixed size follows.
struct ResizeRequest {
    int width = 0;    // -1: follows from the height
    int height = 0;   // -1: follows from the width
    bool cut = false;
};
ResizeRequest resizeRequestFor(const ConvertSettings& settings, int w0, int h0);

}  // namespace brimvale
