#include "convert/batch_engine.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <new>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "convert/animation_steps.h"
#include "convert/format_options.h"
#include "convert/jpeg_xl_recompression.h"
#include "convert/lossless_turn.h"
#include "convert/metadata_step.h"
#include "convert/pipeline_steps.h"
#include "convert/quality_options.h"
#include "convert/staged_output.h"
#include "convert/streamed_steps.h"
#include "formats/gif.h"
#include "formats/registry.h"
#include "image/image_ops.h"
#include "platform/app_paths.h"
#include "platform/byte_stream.h"
#include "platform/system_info.h"

namespace brimvale {

namespace {

// Targets that keep an alpha channel in the file, so it is not flattened.
bool keepsAlpha(int fileType)
{
    switch (fileType) {
    case FileType::tiff:
    case FileType::gif:
    case FileType::ico:
    case FileType::cur:
    case FileType::png:
    case FileType::tga:
    case FileType::psd:
    case FileType::webp:
    case FileType::avif:
    case FileType::heif:
    case FileType::jpegXl:
        return true;
    default:
        return false;
    }
}

// Why nothing usable came out of a load.
std::string readFailure(const FilePlan& plan, const ImageFile& src)
{
    const std::string ext = toLowerAscii(dottedExtension(sourceEntryOf(plan.source).fileName));
    // Videos are read by their name but have no registry entry.
    const int type = ext == ".avi" ? int(FileType::avi) : fileTypeFromExtension(ext);
    if (!type)
        return ext.empty() ? "unknown file type (no extension)" : "unknown file type " + ext;
    if (!readerForType(type))
        return "no reader for " + ext + " in this build";
    if (src.aborting)   // a failed load always says why
        return "cannot read the " + ext + " file: " + src.status().reason;
    return "the file holds no picture";
}

// Why the output could not be written.
std::string writeFailure(const FilePlan& plan, const IoStatus& status)
{
    const std::string ext = toLowerAscii(plan.targetExtension);
    if (ext.empty())
        return "no output type: the file name has no extension";
    if (!fileTypeForWriting(ext))
        return "no writer for " + ext + " in this build";
    return "cannot write the " + ext + " file: " +
           (status.reason.empty() ? std::string("the writer failed") : status.reason);
}

// Rounds n / 100 to the nearest integer, halves to even (n >= 0).
int64_t roundPercent(int64_t n)
{
    int64_t q = n / 100;
    const int64_t rem = n % 100;
    if (rem > 50 || (rem == 50 && (q & 1)))
        ++q;
    return q;
}

// Why `path` cannot be a source: empty when it is a file we may open.
std::string sourceProblem(const std::string& path)
{
    struct stat st {};
    if (path.empty())
        return "file not found";
    if (::stat(path.c_str(), &st) != 0)
        return errno == ENOENT || errno == ENOTDIR ? std::string("file not found") : std::strerror(errno);
    if (S_ISDIR(st.st_mode))
        return "a folder, not a file";
    if (!S_ISREG(st.st_mode))
        return "not a regular file";
    return std::string();
}

// The same file by two names (another spelling, a link).
bool sameFile(const std::string& a, const std::string& b)
{
    if (a == b)
        return true;
    std::error_code ec;
    return std::filesystem::equivalent(a, b, ec) && !ec;
}

// Whether `output` (a file that is there) needs no new conversion of
// `source`; nullopt when no file is there.
std::optional<bool> outputIsCurrent(const std::string& output, const std::string& source, ResumeRule resume)
{
    struct stat out {}, in {};
    // Written over its own source, a file always has its output: no rule applies.
    if (::stat(output.c_str(), &out) != 0 || !S_ISREG(out.st_mode) || sameFile(output, source))
        return std::nullopt;
    if (resume == ResumeRule::skipExisting)
        return true;
    if (::stat(source.c_str(), &in) != 0)
        return true;
    // Not older: a copy with preserved times, or a coarse clock, counts as current.
    return std::pair(out.st_mtim.tv_sec, out.st_mtim.tv_nsec) >= std::pair(in.st_mtim.tv_sec, in.st_mtim.tv_nsec);
}

int64_t fileBytes(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : -1;
}

int clampToInt(int64_t v)
{
    return int(std::clamp<int64_t>(v, 0, INT32_MAX));
}

// ---- the per-file time budget ----

// Thrown from a pixel operation's progress report once the file's time is
// spent; the operations hold their buffers in owners, so unwinding is safe.
struct FileTimedOut : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The codecs stop at their next row once `aborting` is set, so a spent
// budget is noticed in their progress reports; pixel operations cannot be
// told to stop, so their reports throw instead. Only the converting thread
// acts: a report from a helper thread must not throw.
class FileDeadline {
public:
    explicit FileDeadline(int seconds)
        : m_seconds(seconds), m_end(std::chrono::steady_clock::now() + std::chrono::seconds(seconds)),
          m_owner(std::this_thread::get_id())
    {
    }
    bool active() const { return m_seconds > 0; }
    bool expired()
    {
        if (!m_expired && active() && std::chrono::steady_clock::now() >= m_end)
            m_expired = true;
        return m_expired;
    }
    std::string reason() const { return "took longer than " + std::to_string(m_seconds) + " s (--timeout)"; }
    /// Throws FileTimedOut once the time is spent (on the converting thread only).
    void check()
    {
        // Never while unwinding: a destructor reading a row must not end the program.
        if (onOwnerThread() && std::uncaught_exceptions() == 0 && expired())
            throw FileTimedOut(reason());
    }
    /// A progress hook that stops `file`'s codec once the time is spent,
    /// after passing the report on to `then`.
    std::function<void(int)> stopping(ImageFile& file, std::function<void(int)> then)
    {
        return [this, &file, then = std::move(then)](int percent) {
            if (then)
                then(percent);
            if (onOwnerThread() && expired())
                file.aborting = true;
        };
    }

private:
    bool onOwnerThread() const { return std::this_thread::get_id() == m_owner; }

    int m_seconds = 0;
    std::chrono::steady_clock::time_point m_end;
    std::thread::id m_owner;
    bool m_expired = false;
};

// Lets the rows of temp-file pictures check the time budget while the pixel
// operations run: converting a huge picture's pixel format reports no progress.
class RowDeadline {
public:
    explicit RowDeadline(FileDeadline& deadline)
    {
        if (deadline.active())
            Image::setThreadRowCheck([&deadline] { deadline.check(); });
    }
    ~RowDeadline() { Image::setThreadRowCheck({}); }
    RowDeadline(const RowDeadline&) = delete;
    RowDeadline& operator=(const RowDeadline&) = delete;
};

// Puts a file's progress hooks in place for one conversion and restores the
// previous ones after it (the converter's files live from batch to batch).
class DeadlineHooks {
public:
    DeadlineHooks(FileDeadline& deadline, ImageFile& source, ImageFile& output)
        : m_source(source), m_output(output), m_oldSource(source.onProgress), m_oldOutput(output.onProgress)
    {
        if (!deadline.active())
            return;
        m_source.onProgress = deadline.stopping(source, m_oldSource);
        m_output.onProgress = deadline.stopping(output, m_oldOutput);
    }
    ~DeadlineHooks()
    {
        m_source.onProgress = std::move(m_oldSource);
        m_output.onProgress = std::move(m_oldOutput);
    }
    DeadlineHooks(const DeadlineHooks&) = delete;
    DeadlineHooks& operator=(const DeadlineHooks&) = delete;

private:
    ImageFile& m_source;
    ImageFile& m_output;
    std::function<void(int)> m_oldSource, m_oldOutput;
};

// ---- pipeline steps on the work picture ----

// True when a 1-bit picture may reach the writer as it is under true colour:
// the TIFF writer widens its rows as it writes them, with the same bytes a
// 24-bit copy would give, and no later step reads or makes other colours.
bool bilevelReachesWriter(const ConvertSettings& s, const BatchContext& ctx, int targetType)
{
    return targetType == FileType::tiff && !(s.resize && s.filter >= 0 && s.filter < kFilterCount) &&
           s.brightness == ToneChange::noChange && s.contrast == ToneChange::noChange &&
           !(ctx.hooks && ctx.frameReady) && ctx.watermark == WatermarkKind::none;
}

void applyColourMode(ImageOps& proc, Image& bmp, CodecParams& out, int mode, int targetType,
                     bool& flattenAllowed, bool keepBilevel)
{
    if (targetType == FileType::jpeg)
        out.jpegColorSpace = uint8_t(jpegColorSpaceFor(mode));
    const ColourModeItem* item = colourMode(mode);
    if (!item)
        return;
    // A 32768 x 32767 scan is 134 MB in one bit, 3.2 GB in 24.
    const bool widen = item->processing == ColourProcessing::trueColour;
    if (!(widen && keepBilevel && bmp.pixelFormat() == PixelFormat::bw1))
        convertColourMode(proc, bmp, mode, targetType, flattenAllowed);
    out.bitsPerSample = item->bitsPerSample;
    out.samplesPerPixel = item->samplesPerPixel;
    if (targetType == FileType::ico)
        out.icoBitCounts[0] = item->icoBitCount;
}

void applyEncoderOptions(const ConvertSettings& s, const ExplicitEncoder* given, CodecParams& out,
                         int targetType)
{
    if (showsEncoderOptions(s.format)) {
        const int selection = s.encoder.selection(s.format);
        switch (targetType) {
        case FileType::tiff:
            if (const std::optional<int> code = tiffCompressionCode(selection))
                out.tiffCompression = uint8_t(*code);
            break;
        case FileType::png:
            out.pngCompression = pngCompressionLevel(selection);
            break;
        case FileType::jpeg:
            // No selection keeps the previous quality.
            if (const std::optional<int> q = jpegQualityFor(selection))
                out.jpegQuality = *q;
            break;
        default:
            break;
        }
    }
    if (!given)
        return;
    if (targetType == FileType::jpeg && given->jpegQuality)
        out.jpegQuality = *given->jpegQuality;
    if (targetType == FileType::png && given->pngCompression)
        out.pngCompression = *given->pngCompression;
    if (targetType == FileType::png && given->pngFilter)
        out.pngFilter = uint8_t(*given->pngFilter);
    if (targetType == FileType::tiff && given->tiffCompression)
        out.tiffCompression = uint8_t(*given->tiffCompression);
}

void setIconSizes(CodecParams& out, int width, int height)
{
    const std::vector<int> sizes = iconSizesFor(width, height);
    size_t i = 0;
    for (; i < sizes.size() && i < size_t(CodecParams::kIcoSlots); ++i) {
        out.icoSizes[i] = {sizes[i], sizes[i]};
        out.icoBitCounts[i] = out.icoBitCounts[0];
    }
    if (i < size_t(CodecParams::kIcoSlots)) {
        out.icoSizes[i] = {0, 0};
        out.icoBitCounts[i] = 0;
    }
}

// Clears the work picture and copies the source into its layer 0: pixels with
// alpha and the resolution; the other I/O parameters stay the output's own.
void prepareWork(Converter& c)
{
    c.sourceHadAlpha = false;
    LayeredPicture& work = c.work();
    while (work.layerCount() > 1)
        work.removeLayer(work.layerCount() - 1);
    work.setCurrentLayer(0);
    Image& base = work.layer(0).bitmap;
    if (base.allocate(1, 1, PixelFormat::rgb24))
        base.fill(double(work.background));
    base.removeAlpha(false);
    // The source's pixels are not read again for this file, so they move
    // instead of being copied: one full-size picture less in memory.
    Image& source = *c.source().bitmap();
    c.sourceHadAlpha = source.hasAlpha();
    base.moveFrom(source);
    work.background = kWhite;
    const CodecParams& in = c.source().params();
    CodecParams& out = c.outputParams();
    out.dpiX = in.dpiX;
    out.dpiY = in.dpiY;
    out.dpiXf = in.dpiXf;
    out.dpiYf = in.dpiYf;
}

// Steps from colour keying to the resolution, on the prepared work picture.
void processWork(Converter& c, const FilePlan& plan, const BatchContext& ctx, bool& flattenAllowed,
                 FileDeadline& deadline, StreamedStep doneWhileRead)
{
    const ConvertSettings& s = *ctx.settings;
    LayeredPicture& work = c.work();
    CodecParams& out = c.outputParams();
    {
        const RowDeadline rowDeadline(deadline);
        Image& bmp = work.layer(0).bitmap;
        ImageOps proc(&bmp);
        proc.fillColor = kWhite;
        proc.threadCount = ctx.resampleThreads;
        if (deadline.active())
            proc.onProgress = [&deadline](int) { deadline.check(); };

        // Icon keying; pixels of exactly the key colour then turn grey, still transparent.
        if (plan.targetType == FileType::ico && showsIconTransparency(s.format) && s.iconTransparent &&
            !bmp.empty())
            greyKeyPixels(bmp, keyTransparentColour(proc, bmp, s.transparencyTolerance));

        applyColourMode(proc, bmp, out, s.colourMode, plan.targetType, flattenAllowed,
                        bilevelReachesWriter(s, ctx, plan.targetType));
        applyEncoderOptions(s, ctx.encoder, out, plan.targetType);
        applyQualityOptions(s, ctx.encoder, out, plan.targetType);

        if (doneWhileRead != StreamedStep::rotation)
            rotateAsSet(proc, s);
        else
            flipAsSet(proc, s);   // the turn came with the rows, the mirror follows it

        // Icon sizes follow the requested size, or the picture's when nothing is resized.
        // Rows resized while read: the request follows from the size read.
        const bool resizedWhileRead = doneWhileRead == StreamedStep::resize;
        int w = resizedWhileRead ? c.source().params().width : bmp.width();
        int h = resizedWhileRead ? c.source().params().height : bmp.height();
        if (s.resize && s.filter >= 0 && s.filter < kFilterCount) {
            const ResizeRequest r = resizeRequestFor(s, w, h);
            if (!resizedWhileRead)
                proc.resample(r.width, r.height, ResampleFilter(s.filter));
            if (r.cut)
                proc.resizeCanvas(s.width, s.height, 1, 1, 255);
            w = r.width;
            h = r.height;
        }
        if (plan.targetType == FileType::ico)
            setIconSizes(out, w, h);

        adjustToneAsSet(proc, s);
    }

    const bool merge = plan.targetType != FileType::psd;
    deadline.check();
    if (ctx.hooks && ctx.frameReady)
        ctx.hooks->applyFrame(work, merge);
    deadline.check();
    if (ctx.hooks) {
        if (ctx.watermark == WatermarkKind::image)
            ctx.hooks->applyImageWatermark(work, s.watermarkFile, merge);
        else if (ctx.watermark == WatermarkKind::text)
            ctx.hooks->applyTextWatermark(work);
    }

    // Layer 0 may have been replaced by a merge.
    Image& result = work.layer(0).bitmap;
    if (flattenAllowed && c.sourceHadAlpha && !keepsAlpha(plan.targetType))
        result.removeAlpha(true, work.background);

    if (s.setDpi)
        out.setDpi(s.dpi);
    deadline.check();
}

// ---- parallel batches ----

// Files that must run one after the other on one worker: in replace mode two
// sources may name the same output, or an output may be another entry's
// source; list order then decides as in a one-by-one batch.
std::vector<std::vector<size_t>> chainsOf(const std::vector<FilePlan>& plans)
{
    std::vector<size_t> parent(plans.size());
    std::iota(parent.begin(), parent.end(), size_t(0));
    auto find = [&](size_t i) {
        while (parent[i] != i)
            i = parent[i] = parent[parent[i]];
        return i;
    };
    auto key = [](const std::string& path) {
        std::error_code ec;
        std::filesystem::path p = std::filesystem::weakly_canonical(path, ec);
        return ec ? path : p.string();
    };
    std::unordered_map<std::string, size_t> owner;
    auto link = [&](const std::string& path, size_t i) {
        if (path.empty())
            return;
        auto [it, fresh] = owner.emplace(key(path), i);
        if (!fresh) {
            const size_t a = find(it->second), b = find(i);
            if (a != b)
                parent[std::max(a, b)] = std::min(a, b);
        }
    };
    for (size_t i = 0; i < plans.size(); ++i) {
        link(plans[i].source, i);
        link(plans[i].output, i);
    }
    std::vector<std::vector<size_t>> chains;
    std::unordered_map<size_t, size_t> chainOfRoot;
    for (size_t i = 0; i < plans.size(); ++i) {
        const size_t root = find(i);
        auto [it, fresh] = chainOfRoot.emplace(root, chains.size());
        if (fresh)
            chains.emplace_back();
        chains[it->second].push_back(i);
    }
    return chains;
}

class SerialObserver {
public:
    explicit SerialObserver(BatchObserver& o) : m_o(o) {}
    template <typename F>
    auto call(F&& f)
    {
        std::lock_guard lock(m_mutex);
        return f(m_o);
    }

private:
    BatchObserver& m_o;
    std::mutex m_mutex;
};

}  // namespace

// ---- public helpers ----

SourceEntry sourceEntryOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    SourceEntry e;
    if (slash == std::string::npos) {
        e.fileName = path;
    } else {
        e.folder = path.substr(0, slash + 1);
        e.fileName = path.substr(slash + 1);
    }
    return e;
}

int BatchSummary::converted() const
{
    return int(std::count_if(results.begin(), results.end(), [](const FileResult& r) { return r.ok && !r.skipped; }));
}

int BatchSummary::failed() const
{
    return int(std::count_if(results.begin(), results.end(), [](const FileResult& r) { return !r.ok; }));
}

int BatchSummary::skipped() const
{
    return int(std::count_if(results.begin(), results.end(), [](const FileResult& r) { return r.skipped; }));
}

Converter::Converter()
{
    m_output.attachBitmap(&m_work.layer(0).bitmap);
    m_output.attachLayers(&m_work);   // PSD output keeps the frame and watermark layers
}

ImageFile& Converter::output()
{
    m_output.attachBitmap(&m_work.layer(0).bitmap);
    return m_output;
}

int bestIconIndex(const std::string& fileName, const CodecParams& params)
{
    const int n = std::min(imageCountOfFile(fileName), CodecParams::kIcoSlots);
    int best = 0, bestWidth = 0, bestBits = 0;
    for (int i = 0; i < n; ++i) {
        const int w = params.icoSizes[size_t(i)][0];
        if (w == 0)
            break;
        const int bits = params.icoBitCounts[size_t(i)];
        if (w > bestWidth || (w == bestWidth && bits > bestBits)) {
            best = i;
            bestWidth = w;
            bestBits = bits;
        }
    }
    return best;
}

std::vector<int> iconSizesFor(int width, int height)
{
    const int l = width <= 0 ? height : height <= 0 ? width : std::min(width, height);
    const int largest = l >= 256 ? 256 : l >= 128 ? 128 : l >= 64 ? 64 : l >= 48 ? 48 : l >= 32 ? 32 : 16;
    std::vector<int> sizes;
    for (int g = 16; g <= largest; g = g <= 63 ? g + 16 : g * 2)
        sizes.push_back(g);
    return sizes;
}

ResizeRequest resizeRequestFor(const ConvertSettings& s, int w0, int h0)
{
    ResizeRequest r;
    if (s.resizeMode == ResizeMode::scale) {
        r.width = clampToInt(roundPercent(int64_t(s.scalePercent) * w0));
        r.height = -1;
        return r;
    }
    const int wt = s.width, ht = s.height;
    // wt / w0 > ht / h0, compared exactly.
    const bool wider = int64_t(wt) * h0 > int64_t(ht) * w0;
    if (wider == s.resizeCut) {
        r.width = wt;
        r.height = -1;
    } else {
        r.width = -1;
        r.height = ht;
    }
    r.cut = s.resizeCut && !(wt == w0 && ht == h0);
    return r;
}

// ---- start command ----

StartDecision startCheck(const std::vector<SourceEntry>& entries, const ConvertSettings& s)
{
    if (entries.empty())
        return StartDecision::noEntries;
    if (std::none_of(entries.begin(), entries.end(), [](const SourceEntry& e) { return e.checked; }))
        return StartDecision::nothingChecked;
    if (!s.useSourceFolder && !platform::folderExists(s.destination))
        return StartDecision::destinationMissing;
    return s.collision == CollisionRule::replace ? StartDecision::confirmReplacing : StartDecision::confirm;
}

bool startAllowed(StartDecision decision)
{
    return decision == StartDecision::confirm || decision == StartDecision::confirmReplacing;
}

bool PipelineHooks::insertGifFrame(ImageFile& work, std::vector<uint8_t>& gif)
{
    work.aborting = false;
    ProgressRecord progress = work.makeProgress();
    const int frames = brimvale::insertGifFrame(gif, *work.bitmap(), work.params(), progress);
    if (frames == 0 && !work.aborting)
        progress.fail(IoError::invalid, "the animation being written is not a GIF");
    return frames > 0 && !work.aborting;
}

// ---- planning ----

FilePlan planFile(int index, const SourceEntry& entry, const ConvertSettings& s, ImageFile& source,
                  ReservedPaths* reserved, ResumeRule resume)
{
    FilePlan plan;
    plan.index = index;
    plan.source = entry.path();
    plan.sourceProblem = sourceProblem(plan.source);
    plan.sourceExists = plan.sourceProblem.empty();
    if (!plan.sourceExists)
        return plan;

    source.setImageIndex(0);
    source.readImageParams(plan.source);
    if (s.format == kFormatAsOriginal) {
        plan.targetExtension = dottedExtension(entry.fileName);
        plan.targetType = fileTypeFromExtension(plan.targetExtension);
    } else {
        plan.targetExtension = std::string(formatExtension(s.format));
        plan.targetType = formatFileType(s.format);
    }
    plan.sourceType = fileTypeFromExtension(bareExtension(entry.fileName));
    const CodecParams& p = source.params();
    if (plan.sourceType == FileType::ico) {
        plan.imageIndex = bestIconIndex(plan.source, p);
        source.setImageIndex(plan.imageIndex);
    }
    // A header that could not be read says nothing about frames.
    if (plan.sourceType == FileType::gif && p.fileType != FileType::unknown)
        plan.remainingFrames = std::max(p.imageCount - 1, 0);

    OutputPathRequest request;
    request.useSourceFolder = s.useSourceFolder;
    request.destinationText = s.destination;
    plan.makeFolder = !s.useSourceFolder && !entry.outputSubfolder.empty();
    if (plan.makeFolder)
        request.destinationText = destinationFolder(false, "", s.destination) + entry.outputSubfolder;
    request.rule = s.collision;
    request.sourceFolder = entry.folder;
    request.fileName = entry.fileName;
    request.targetExtension = plan.targetExtension;
    request.sourceType = plan.sourceType;
    request.remainingFrames = plan.remainingFrames;
    request.sourcePath = plan.source;
    plan.outputFolder = destinationFolder(s.useSourceFolder, entry.folder, request.destinationText);
    plan.outputBase = stripExtension(entry.fileName);
    bool replaceOutdated = false;
    if (resume != ResumeRule::convertAll) {
        static const ReservedPaths kNone;
        const std::string planned = plannedOutputPath(request, reserved ? *reserved : kNone);
        if (const std::optional<bool> current = outputIsCurrent(planned, plan.source, resume)) {
            if (reserved)
                reserved->insert(planned);
            plan.output = planned;
            plan.skip = *current;
            replaceOutdated = !*current;
        }
    }
    if (plan.skip)
        return plan;
    if (!replaceOutdated)
        plan.output = reserved ? outputPath(request, *reserved) : outputPath(request);
    // Replace mode replaces only the name it asked for; a name chosen to avoid
    // a file (auto-rename, or a GIF that must not overwrite its own frames) never does.
    plan.commit = replaceOutdated || (s.collision == CollisionRule::replace &&
                                      plan.output == plan.outputFolder + plan.outputBase + plan.targetExtension)
                      ? platform::CommitMode::replace
                      : platform::CommitMode::keepExisting;

    // Writing a multi-page file over itself would keep only its first page.
    if ((plan.sourceType == FileType::tiff || plan.sourceType == FileType::dcx) && plan.commit == platform::CommitMode::replace &&
        sameFile(plan.output, plan.source)) {
        const int pages = imageCountOfFile(plan.source);
        if (pages > 1)
            plan.refusal = "it has " + std::to_string(pages) +
                           " pages and would be replaced by its first page alone; write the output elsewhere or "
                           "rename it";
    }
    return plan;
}

std::vector<FilePlan> planBatch(const BatchJob& job)
{
    std::vector<FilePlan> plans;
    if (!outputFormat(job.settings.format))
        return plans;
    ImageFile source;
    ReservedPaths reserved = job.reservedAhead;
    for (size_t i = 0; i < job.entries.size(); ++i)
        if (job.entries[i].checked)
            plans.push_back(planFile(int(i), job.entries[i], job.settings, source, &reserved, job.resume));
    return plans;
}

// ---- one file ----

FileResult convertOneFile(Converter& c, const FilePlan& plan, const BatchContext& ctx)
{
    const auto started = std::chrono::steady_clock::now();
    FileResult result;
    result.index = plan.index;
    result.source = plan.source;
    result.output = plan.output;
    result.inputBytes = fileBytes(plan.source);
    // Measured on every way out.
    struct Stopwatch {
        FileResult& r;
        std::chrono::steady_clock::time_point t0;
        ~Stopwatch() { r.milliseconds = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count(); }
    } stopwatch{result, started};
    std::vector<std::string> reasons;
    if (plan.skip && plan.sourceExists) {
        result.ok = true;
        result.skipped = true;
        result.outputBytes = fileBytes(plan.output);
        return result;
    }
    if (!plan.sourceExists) {
        result.reason = plan.sourceProblem.empty() ? "file not found" : plan.sourceProblem;
        result.failures = 1;
        return result;
    }
    if (!plan.refusal.empty()) {
        result.reason = plan.refusal;
        result.failures = 1;
        return result;
    }
    if (plan.makeFolder) {
        std::error_code ec;
        std::filesystem::create_directories(plan.outputFolder, ec);
        if (ec) {
            result.reason = "cannot create the folder " + plan.outputFolder + ": " + ec.message();
            result.failures = 1;
            return result;
        }
    }

    // The next free name, should another writer take ours before it is in place.
    const std::function<std::string()> nextName = [&] {
        static const ReservedPaths kNone;
        return uniqueOutputPath(plan.outputFolder, plan.outputBase, plan.targetExtension,
                                ctx.reserved ? *ctx.reserved : kNone);
    };

    // An animation is built in memory, frame by frame, and put in place once
    // complete: a failure at any frame leaves nothing behind.
    const bool animation = plan.targetType == FileType::gif && plan.sourceType == FileType::gif && plan.remainingFrames > 0;
    std::vector<uint8_t> gif;
    // A GIF animation to WebP: every frame on the whole screen, written at the end.
    const bool webpAnimation = animatesToWebp(plan);
    GifToWebpAnimation webpFrames;
    bool written = false;
    FileDeadline deadline(ctx.timeoutSeconds);
    const DeadlineHooks deadlineHooks(deadline, c.source(), c.output());
    try {
        MetadataPass metadata(*ctx.settings, plan.source, plan.targetExtension, result.warnings);
        // A JPEG only turned or mirrored turns in its compressed blocks: nothing
        // is decoded, nothing of its quality lost. Any other file, or one the
        // transform cannot take whole, goes the decoding way below.
        LosslessTurnResult lossless =
            metadata.allowsUndecodedCopy() ? turnLosslesslyIfAsked(plan, ctx, nextName) : LosslessTurnResult{};
        if (!lossless.attempted && metadata.allowsUndecodedCopy())
            lossless = recompressToJpegXlIfAsked(plan, ctx, nextName);
        if (lossless.attempted) {
            written = lossless.written;
            if (written) {
                result.output = lossless.committedPath;
                CodecParams unused;
                metadata.beforeWrite(unused, lossless.widthOut, lossless.heightOut, result.warnings);
                metadata.afterWrite(result.output, result.warnings, true);
            } else
                reasons.push_back(writeFailure(plan, lossless.writeStatus));
            result.widthIn = lossless.widthIn;
            result.heightIn = lossless.heightIn;
            result.widthOut = lossless.widthOut;
            result.heightOut = lossless.heightOut;
        }
        bool flattenAllowed = true;
        bool laterFrame = false;
        int remaining = plan.remainingFrames;
        ImageFile& src = c.source();
        // After a frame of an animation: true when another is still to be read.
        const auto anotherFrame = [&] {
            deadline.check();
            if (remaining < 1)
                return false;
            laterFrame = true;
            --remaining;
            return true;
        };
        for (; !lossless.attempted;) {
            if (webpAnimation)
                src.setImageIndex(webpAnimationFrameIndex(plan, remaining));
            else if (plan.sourceType == FileType::gif)
                src.setImageIndex(plan.targetType == FileType::gif ? remaining : 0);
            else
                src.setImageIndex(plan.imageIndex);
            // The turn or the resize may take the rows as they are decoded;
            // the picture as read is then never whole.
            Image stepped;
            const StreamedRead streamed = animation || webpAnimation || metadata.needsWholePicture()
                                              ? StreamedRead{}
                                              : streamedStepFor(*ctx.settings, plan.targetType, stepped);
            src.setRowSink(streamed.sink.get());
            metadata.beforeRead(src);
            src.loadImage(plan.source);
            src.setRowSink(nullptr);
            const StreamedStep doneWhileRead = src.streamedRows() ? streamed.step : StreamedStep::none;
            if (doneWhileRead != StreamedStep::none && !src.aborting)
                src.bitmap()->moveFrom(stepped);
            // Writing a half-read picture would report a damaged source as converted.
            if (src.aborting || !src.bitmap() || src.bitmap()->empty()) {
                reasons.push_back(deadline.expired() ? deadline.reason() : readFailure(plan, src));
                break;
            }
            if (webpAnimation && !webpFrames.composeFrame(src)) {
                reasons.push_back(readFailure(plan, src));
                break;
            }
            if (!laterFrame) {
                result.widthIn = src.params().width;
                result.heightIn = src.params().height;
            }
            deadline.check();
            // Upright and in the colours the output shows, before every other step.
            metadata.afterRead(src, result.warnings);

            try {
                prepareWork(c);
            } catch (const std::exception& e) {
                reasons.push_back(std::string("the picture could not be prepared: ") + e.what());
            }

            processWork(c, plan, ctx, flattenAllowed, deadline, doneWhileRead);

            ImageFile& out = c.output();
            if (!laterFrame && out.bitmap()) {
                result.widthOut = out.bitmap()->width();
                result.heightOut = out.bitmap()->height();
            }
            if (plan.targetType == FileType::gif && plan.sourceType == FileType::gif) {
                CodecParams& p = c.outputParams();
                // Every frame keeps its own delay: the timing is part of the animation.
                p.gifDelayTime = src.params().gifDelayTime;
                if (!laterFrame) {
                    p.gifWinWidth = out.bitmap()->width();
                    p.gifWinHeight = out.bitmap()->height();
                }
            }
            if (webpAnimation) {
                if (!webpFrames.addFrame(*out.bitmap(), src.params().gifDelayTime)) {
                    reasons.push_back("out of memory");
                    break;
                }
                if (anotherFrame())
                    continue;
                metadata.beforeWrite(c.outputParams(), out.bitmap()->width(), out.bitmap()->height(), result.warnings);
                const GifToWebpAnimation::Written done = webpFrames.write(plan, c.outputParams(), nextName);
                if (done.ok) {
                    written = true;
                    result.output = done.path;
                    metadata.afterWrite(result.output, result.warnings);
                } else {
                    reasons.push_back(deadline.expired() ? deadline.reason() : writeFailure(plan, done.status));
                }
                break;
            }
            if (!animation) {
                metadata.beforeWrite(c.outputParams(), out.bitmap()->width(), out.bitmap()->height(), result.warnings);
                out.setCommitRule(plan.commit, nextName);
                out.saveImage(plan.output);
                if (out.aborting) {
                    reasons.push_back(deadline.expired() ? deadline.reason() : writeFailure(plan, out.status()));
                } else {
                    written = true;
                    result.output = out.params().fileName;
                    metadata.afterWrite(result.output, result.warnings);
                }
                break;
            }
            if (!laterFrame) {
                MemoryOutStream stream;
                out.saveToStream(stream, FileType::gif);
                gif = std::move(stream.bytes());
            } else if (!ctx.hooks || !ctx.hooks->insertGifFrame(out, gif)) {
                out.aborting = true;
            }
            if (out.aborting) {
                reasons.push_back(deadline.expired() ? deadline.reason() : writeFailure(plan, out.status()));
                break;
            }
            if (anotherFrame())
                continue;
            IoStatus status;
            if (writeStagedOutput(plan, gif, nextName, result.output, status))
                written = true;
            else
                reasons.push_back(writeFailure(plan, status));
            break;
        }
    } catch (const std::bad_alloc&) {
        reasons.push_back("out of memory");
    } catch (const std::exception& e) {
        reasons.push_back(e.what());
    } catch (...) {
        reasons.push_back("unexpected error");
    }
    if (!written && reasons.empty())
        reasons.push_back(writeFailure(plan, IoStatus{}));
    if (deadline.expired()) {
        // A picture that ran out of time is likely huge: its memory and
        // temporary files go now, not when the next file replaces it.
        c.work().layer(0).bitmap.clear();
        if (Image* source = c.source().bitmap())
            source->clear();
    }

    result.ok = written && reasons.empty();
    if (written)
        result.outputBytes = fileBytes(result.output);
    result.failures = int(reasons.size());
    for (const std::string& r : reasons)
        result.reason += (result.reason.empty() ? "" : "; ") + r;
    return result;
}

// ---- the batch ----

BatchSummary runBatch(const BatchJob& job, Converter& converter, BatchObserver& observer, PipelineHooks* hooks)
{
    const ConvertSettings& s = job.settings;
    const int total = int(job.entries.size());
    BatchSummary summary;

    observer.stateChanged(BatchState::ready, "");
    observer.setProgress(0, total);
    observer.setPanelVisible(true);
    if (job.startDelayMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(job.startDelayMs));

    // However the batch ends, the panel is hidden at its end.
    struct PanelGuard {
        BatchObserver& o;
        bool shown = true;
        void hide()
        {
            if (std::exchange(shown, false))
                o.setPanelVisible(false);
        }
        ~PanelGuard() { hide(); }
    } panel{observer};

    if (!outputFormat(s.format))
        return summary;   // no format chosen: nothing happens, no summary
    summary.ran = true;

    // The registry is built on first use: build it before any worker reads it.
    (void)fileFormatRegistry();
    initMetadataLibrary();   // the XMP toolkit is set up on this thread, before any worker

    // Partial files of a killed earlier run into the same folders go first.
    {
        std::vector<std::string> folders;
        if (!s.useSourceFolder) {
            folders.push_back(destinationFolder(false, "", s.destination));
            std::unordered_set<std::string> seen;
            for (const SourceEntry& e : job.entries)
                if (e.checked && !e.outputSubfolder.empty() && seen.insert(e.outputSubfolder).second)
                    folders.push_back(folders.front() + e.outputSubfolder);
        } else {
            std::unordered_set<std::string> seen;   // a list of 50,000 files may span thousands of folders
            for (const SourceEntry& e : job.entries)
                if (e.checked && seen.insert(e.folder).second)
                    folders.push_back(e.folder);
        }
        for (const std::string& folder : folders) {
            const std::vector<std::string> removed = platform::removeStaleParts(folder);
            if (removed.empty())
                continue;
            observer.staleFilesRemoved(folder, removed);
            for (const std::string& name : removed)
                summary.staleRemoved.push_back(folder + name);
        }
    }

    PipelineHooks noHooks;
    BatchContext ctx;
    ctx.timeoutSeconds = std::max(0, job.timeoutSeconds);
    ctx.settings = &s;
    ctx.encoder = &job.encoder;
    ctx.hooks = hooks ? hooks : &noHooks;
    ctx.frameReady = s.frame && s.frameIndex >= 0 && ctx.hooks->prepareFrame(s);
    ctx.watermark = s.watermark ? ctx.hooks->prepareWatermark(s) : WatermarkKind::none;

    const int jobs = std::max(1, job.jobs);
    std::vector<FileResult> results;

    if (jobs == 1 && !job.planAhead) {
        for (int i = 0; i < total; ++i) {
            if (observer.cancelRequested()) {
                summary.cancelled = true;
                break;
            }
            const SourceEntry& entry = job.entries[size_t(i)];
            if (entry.checked) {
                if (platform::fileExists(entry.path())) {
                    observer.stateChanged(BatchState::processing, entry.fileName);
                    observer.fileStarted(i, entry.path());
                }
                const FilePlan plan = planFile(i, entry, s, converter.source(), nullptr, job.resume);
                results.push_back(convertOneFile(converter, plan, ctx));
                observer.fileDone(results.back());
            }
            observer.setProgress(i + 1, total);
        }
    } else {
        std::vector<FilePlan> plans;
        ReservedPaths reserved = job.reservedAhead;
        for (int i = 0; i < total; ++i)
            if (job.entries[size_t(i)].checked)
                plans.push_back(planFile(i, job.entries[size_t(i)], s, converter.source(), &reserved, job.resume));
        ctx.reserved = &reserved;
        const std::vector<std::vector<size_t>> chains = chainsOf(plans);
        const int workers = std::clamp(jobs, 1, std::max(1, int(chains.size())));
        ctx.resampleThreads = std::max(1, platform::physicalCoreCount() / workers);

        SerialObserver serial(observer);
        std::atomic<int> done{total - int(plans.size())};   // unchecked entries count as visited
        std::atomic<size_t> nextChain{0};
        std::atomic<bool> stop{false};
        std::vector<std::optional<FileResult>> slots(plans.size());
        observer.setProgress(done, total);

        struct Worker {
            std::unique_ptr<Converter> converter;
            int lastIndex = -1;
        };
        std::vector<Worker> pool(static_cast<size_t>(workers));
        for (Worker& w : pool) {
            w.converter = std::make_unique<Converter>();
            w.converter->outputParams() = converter.outputParams();
        }

        auto run = [&](Worker& w) {
            for (;;) {
                const size_t k = nextChain.fetch_add(1);
                if (k >= chains.size())
                    return;
                for (size_t p : chains[k]) {
                    if (stop || serial.call([](BatchObserver& o) { return o.cancelRequested(); })) {
                        stop = true;
                        return;
                    }
                    const FilePlan& plan = plans[p];
                    if (plan.sourceExists)
                        serial.call([&](BatchObserver& o) {
                            o.stateChanged(BatchState::processing, sourceEntryOf(plan.source).fileName);
                            o.fileStarted(plan.index, plan.source);
                        });
                    slots[p] = convertOneFile(*w.converter, plan, ctx);
                    w.lastIndex = std::max(w.lastIndex, plan.index);
                    const int visited = ++done;
                    serial.call([&](BatchObserver& o) {
                        o.fileDone(*slots[p]);
                        o.setProgress(visited, total);
                    });
                }
            }
        };
        {
            std::vector<std::thread> threads;
            for (size_t t = 1; t < pool.size(); ++t)
                threads.emplace_back(run, std::ref(pool[t]));
            run(pool[0]);
            for (std::thread& t : threads)
                t.join();
        }
        summary.cancelled = stop;

        // The long-lived converter continues from where the last file left the parameters.
        const Worker* last = nullptr;
        for (const Worker& w : pool)
            if (w.lastIndex >= 0 && (!last || w.lastIndex > last->lastIndex))
                last = &w;
        if (last) {
            converter.outputParams() = last->converter->outputParams();
            converter.source().params() = last->converter->source().params();
        }
        for (std::optional<FileResult>& r : slots)
            if (r)
                results.push_back(std::move(*r));
    }

    observer.stateChanged(BatchState::idle, "");
    observer.setProgress(0, total);
    panel.hide();

    summary.results = std::move(results);
    for (const FileResult& r : summary.results) {
        if (r.ok)
            continue;
        // A file failing at two steps is named twice, once per failure.
        for (int k = 0; k < std::max(1, r.failures); ++k)
            summary.failedList += "\r\n" + r.source;
    }
    return summary;
}

}  // namespace brimvale
