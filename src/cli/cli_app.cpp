/*
 * Builds the brimvale command line with CLI11 and runs the chosen subcommand. The convert, info
 * and formats subcommands are handled here, while preset, watch, report and watermark-template
 * come from their own command classes. Convert flags are added to three separate ConvertArgs:
 * plain convert, "preset save" and "watch". A preset's stored flags are spliced into the
 * arguments, which are then parsed a second time. buildSettings lays the flags over a preset, a
 * settings file or the defaults to produce ConvertSettings and an ExplicitEncoder. runConvert then
 * sets the process-wide picture limits, expands and slices the inputs, checks the start, and
 * either prints a dry-run plan or runs the batch with a progress display and an optional JSON
 * Lines report.
 */
#include "cli/cli_app.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <map>
#include <system_error>
#include <unordered_set>

#include "cli/preset_command.h"
#include "cli/progress_display.h"
#include "cli/report_command.h"
#include "cli/report_writer.h"
#include "cli/shard.h"
#include "cli/watch_command.h"
#include "cli/watermark_template_command.h"
#include "convert/batch_engine.h"
#include "convert/batch_texts.h"
#include "convert/convert_settings.h"
#include "convert/format_options.h"
#include "convert/presets.h"
#include "formats/detect.h"
#include "formats/image_file.h"
#include "formats/registry.h"
#include "platform/app_paths.h"
#include "platform/ini_file.h"
#include "platform/system_info.h"
#include "sourcelist/source_list.h"
#include "watermark/image_watermark.h"
#include "watermark/text_layer.h"
#include "watermark/text_watermark.h"
#include "watermark/watermark_hooks.h"

#ifndef BRIMVALE_VERSION
// Fallback used in the --version text when the build defines no version.
#define BRIMVALE_VERSION "unknown"
#endif

namespace brimvale::cli {

namespace {

namespace fs = std::filesystem;

// Names on the command line for the positions of the format, colour, filter,
// rotation and collision lists that settings files store.
const std::vector<std::string> kFormatNames{"original", "bmp", "wbmp", "jpg", "png", "tif", "gif", "pcx",
                                            "tga", "ico", "psd", "jp2", "j2k", "dcx", "pdf",
                                            "webp", "avif", "heic", "jxl"};
// The position of a name is what buildSettings stores in colourMode, so this order must match the
// numbering of the settings' colour modes.
const std::vector<std::string> kColourNames{"bw", "gray16", "gray256", "color16", "color256", "truecolor", "32bit"};
// Index 5 is "lanczos", which is why kFilterLanczos is 5; the index found here becomes
// ConvertSettings::filter.
const std::vector<std::string> kFilterNames{"none", "triangle", "hermite", "bell", "spline", "lanczos",
                                            "mitchell", "nearest", "linear", "fastlinear", "bilinear", "bicubic"};
// Stored as the rotation index: "90" gives 0, "-90" gives 1, "180" gives 2. The check for these
// names is case-sensitive, which costs nothing for digits.
const std::vector<std::string> kRotationNames{"90", "-90", "180"};
// Index 0 ("h") becomes a horizontal flip; anything else becomes vertical.
const std::vector<std::string> kFlipNames{"h", "v"};
// buildSettings compares only against "replace"; any other accepted name means automatic renaming.
const std::vector<std::string> kCollisionNames{"replace", "rename"};
// TIFF compression names and the codes the writer takes.
const std::vector<std::string> kTiffNames{"none", "ccitt1d", "g3", "g3-2d", "g4", "lzw", "packbits"};
// Runs parallel to kTiffNames and must stay the same length (seven). For example, "packbits" at
// index 6 gives writer code 8.
constexpr int kTiffCodes[] = {0, 1, 2, 3, 4, 5, 8};
// Unlike the other encoder lists, this one's index is applied even when the flag is absent, so
// command-line runs default to 3 (adaptive).
const std::vector<std::string> kPngFilterNames{"none", "sub", "paeth", "adaptive"};   // the writer's values 0..3
// The index of "lanczos" in kFilterNames. It is the filter when neither a preset nor a settings
// file supplies one.
constexpr int kFilterLanczos = 5;

// Linear, case-sensitive, exact search; returns the position of the name, or -1 when it is absent.
int indexOf(const std::vector<std::string>& names, const std::string& name)
{
    const auto it = std::find(names.begin(), names.end(), name);
    return it == names.end() ? -1 : int(it - names.begin());
}

// Joins the names with "|" for the help's type column; for example {"h", "v"} gives "h|v", and an
// empty list gives "".
std::string joined(const std::vector<std::string>& names)
{
    std::string s;
    for (const std::string& n : names)
        s += (s.empty() ? "" : "|") + n;
    return s;
}

// Accepts only a whole decimal integer. The empty string, a trailing character ("12a"), a sign or
// space that from_chars rejects, and out-of-range values all return false.
bool parseWhole(std::string_view text, int& value)
{
    if (text.empty())
        return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Checking that end reached the end of the text is what rejects partial numbers such as "10,"
    // or "5x".
    return ec == std::errc() && end == text.data() + text.size();
}

// Prints "brimvale <command>: <message>" and the help hint to the error stream, then returns the
// usage exit code, so callers can return its result directly.
int usageError(CliEnvironment& env, const std::string& command, const std::string& message)
{
    env.err << "brimvale " << command << ": " << message << "\nRun with --help for more information.\n";
    return kExitUsage;
}

// Uses the registry's description for the type. AVI gets a fixed name, and every other
// unregistered type reads "unknown".
std::string typeDescription(int fileType)
{
    if (const FileFormatInfo* e = findFileFormat(fileType))
        return e->description;
    // Videos are read but have no registry entry to name them.
    return fileType == FileType::avi ? "AVI video" : "unknown";
}

// Turns the registry's ";"-separated extension list into lowercase words separated by spaces, for
// example "JPG;JPEG" into "jpg jpeg".
std::string lowerExtensions(const FileFormatInfo& e)
{
    std::string s = toLowerAscii(e.extensions);
    std::replace(s.begin(), s.end(), ';', ' ');
    return s;
}

// ---- convert ----

struct ConvertArgs {
    std::vector<std::string> inputs;
    // A format given on the command line takes effect only when given() is true, so this default
    // never overrides a preset or settings file.
    std::string format = "original";
    std::string out;
    bool nextToSource = false;
    // Read only when the flag was given; otherwise the collision rule of the base settings stands.
    std::string onExists = "rename";
    std::string colour = "truecolor";
    // Zero is never used: the value is read only when --quality was given, and its range check is
    // 1..100.
    int quality = 0;
    bool lossless = false;
    int speed = 6;
    // Only applied when given. Zero is allowed and means lossless.
    double distance = 1.0;
    int pngLevel = 0;
    // Applied even when not given (see buildSettings), so the default filter here is in effect for
    // every command-line run.
    std::string pngFilter = "adaptive";
    // Empty unless given; it is only looked up in kTiffNames when the flag is present.
    std::string tiffCompression;
    int dpi = 0;
    bool icoTransparent = false;
    int icoTolerance = 0;
    std::string resize;
    bool cut = false;
    std::string filter = "lanczos";
    std::string rotate;
    std::string flip;
    bool jpegTrim = false;
    std::string metadata = "keep";
    std::string colourSpace = "keep";
    bool noAutoOrient = false;
    int brightness = 0;
    int contrast = 0;
    std::string frame;
    std::string watermarkFile;
    std::string textWatermark;
    // Anchor 5 is the middle position in the 1..9 grid.
    int wmPos = 5;
    // The raw "H,V" text; parseMargins validates it in applyWatermarkFlags.
    std::string wmMargin;
    int wmScale = 100;
    int wmOpacity = 255;
    // Empty with the flag given means the window's saved settings file.
    std::string settingsFile;
    std::string preset;
    bool recursive = false;
    bool mirror = false;
    bool skipExisting = false;
    bool update = false;
    // "-" sends the report to the environment's output stream instead of a file.
    std::string report;
    /// The report goes after what the file holds (the watch's later groups).
    bool appendReport = false;
    // "K/N" text, validated by parseShard in runConvert.
    std::string shard;
    bool dryRun = false;
    // Zero means not given; runConvert then falls back to the environment's default or the core
    // count.
    int jobs = 0;
    bool quiet = false;
    uint64_t maxPixels = Image::kDefaultPixelLimit;
    // Size text such as "512M", turned into bytes by parseByteSize; left empty, the limit comes
    // from defaultMemoryLimit.
    std::string memoryLimit;
    // Zero means no limit; it is only copied when the flag is given.
    int timeout = 0;

    // Maps each flag's short name to its CLI11 option so that given() can tell a given flag from a
    // default value. addConvertFlags fills it.
    std::map<std::string, CLI::Option*> opt;
    // Uses the option's count, so a flag given with its default value still counts as given. A
    // name missing from the map reads as not given.
    bool given(const std::string& name) const
    {
        const auto it = opt.find(name);
        return it != opt.end() && it->second->count() > 0;
    }
};

// Declared ahead of its definition because addConvertCommand calls it.
void addConvertFlags(CLI::App& command, ConvertArgs& a);

CLI::App* addConvertCommand(CLI::App& app, ConvertArgs& a)
{
    CLI::App* c = app.add_subcommand("convert", "Convert pictures, or the pictures in folders, into one format");
    // The positional inputs are required, so a convert without any file or folder fails in
    // parsing.
    c->add_option("inputs", a.inputs, "Pictures to convert, and folders whose pictures are converted")
        ->type_name("FILE|FOLDER")
        ->required();
    addConvertFlags(*c, a);
    c->footer("Outputs are named after their sources with the format's extension. A folder gives its\n"
              "readable pictures. Exit status: 0 all converted, 1 some failed, 2 usage error.\n"
              "Example: brimvale convert photos -f jpg --quality 85 --resize 1600x1200 -o small");
    return c;
}

// Every convert flag but the inputs; "preset save" and "watch" take them too.
void addConvertFlags(CLI::App& command, ConvertArgs& a)
{
    // Every option is recorded in a.opt under a short key so that buildSettings can ask whether
    // the user gave it.
    CLI::App* c = &command;
    auto& o = a.opt;
    // capture_default_str shows "original" in the help. The empty description keeps CLI11 from
    // listing the set a second time next to the type name.
    o["format"] = c->add_option("-f,--format", a.format, "Output format; original keeps each file's own")
                      ->check(CLI::IsMember(kFormatNames, CLI::ignore_case).description(""))
                      ->type_name(joined(kFormatNames))
                      ->capture_default_str();
    o["out"] = c->add_option("-o,--out", a.out, "Folder the outputs go to (created when missing)")->type_name("DIR");
    o["next"] = c->add_flag("--next-to-source", a.nextToSource, "Write each output next to its source");
    // -o and --next-to-source exclude each other, so buildSettings never sees both set.
    o["out"]->excludes(o["next"]);
    o["on-exists"] = c->add_option("--on-exists", a.onExists,
                                   "When the output name exists: replace it, or rename (name_1, name_2 ...)")
                         ->check(CLI::IsMember(kCollisionNames, CLI::ignore_case).description(""))
                         ->type_name(joined(kCollisionNames))
                         ->capture_default_str();
    o["color"] = c->add_option("--color", a.colour, "Colour mode")
                     ->check(CLI::IsMember(kColourNames, CLI::ignore_case).description(""))
                     ->type_name(joined(kColourNames))
                     ->capture_default_str();
    // No default is captured: each format has its own default quality, listed in the help text.
    o["quality"] = c->add_option("--quality", a.quality,
                                 "JPEG, WebP, AVIF, HEIC and JPEG XL quality (defaults 90, 90, 60, 80, 90; "
                                 "also for such files with -f original)")
                       ->check(CLI::Range(1, 100).description(""))
                       ->type_name("1..100");
    o["lossless"] = c->add_flag("--lossless", a.lossless, "WebP and JPEG XL: lossless (also with -f original)");
    o["speed"] = c->add_option("--speed", a.speed, "AVIF encoder speed, 0 slowest and smallest (default 6)")
                     ->check(CLI::Range(0, 10).description(""))
                     ->type_name("0..10");
    // A float range: --distance 0.5 is accepted, and 0 later selects lossless.
    o["distance"] = c->add_option("--distance", a.distance,
                                  "JPEG XL distance instead of --quality: 1 is visually lossless, 0 lossless")
                        ->check(CLI::Range(0.0, 25.0).description(""))
                        ->type_name("0..25");
    o["png-level"] = c->add_option("--png-level", a.pngLevel, "PNG compression level (default 5, also for PNG files with -f original)")
                         ->check(CLI::Range(0, 9).description(""))
                         ->type_name("0..9");
    o["png-filter"] = c->add_option("--png-filter", a.pngFilter,
                                    "PNG row filter; adaptive picks the best per row (also for PNG files with -f original)")
                          ->check(CLI::IsMember(kPngFilterNames, CLI::ignore_case).description(""))
                          ->type_name(joined(kPngFilterNames))
                          ->capture_default_str();
    // No captured default: an empty value means the base settings' TIFF choice stays.
    o["tiff"] = c->add_option("--tiff-compression", a.tiffCompression, "TIFF compression (default lzw, also for TIFF files with -f original)")
                    ->check(CLI::IsMember(kTiffNames, CLI::ignore_case).description(""))
                    ->type_name(joined(kTiffNames));
    o["dpi"] = c->add_option("--dpi", a.dpi, "Resolution written into the outputs")
                   ->check(CLI::Range(10, 500).description(""))
                   ->type_name("10..500");
    o["ico-transparent"] = c->add_flag("--ico-transparent", a.icoTransparent,
                                       "Icons: the bottom-left colour becomes transparent");
    o["ico-tolerance"] = c->add_option("--ico-tolerance", a.icoTolerance,
                                       "Icons: how far a colour may differ from it per channel (default 0)")
                             ->check(CLI::Range(0, 255).description(""))
                             ->type_name("0..255");
    o["resize"] = c->add_option("--resize", a.resize,
                                "Resize by a percentage, or to fit inside W x H (cover and cut with --cut)")
                      ->type_name("PCT%|WxH");
    o["cut"] = c->add_flag("--cut", a.cut, "With --resize WxH: cover W x H, then cut what sticks out");
    o["filter"] = c->add_option("--filter", a.filter, "Resampling filter")
                      ->check(CLI::IsMember(kFilterNames, CLI::ignore_case).description(""))
                      ->type_name(joined(kFilterNames))
                      ->capture_default_str();
    o["rotate"] = c->add_option("--rotate", a.rotate, "Rotate: 90 counter-clockwise, -90 clockwise, or 180")
                      ->check(CLI::IsMember(kRotationNames).description(""))
                      ->type_name("90|-90|180");
    o["flip"] = c->add_option("--flip", a.flip, "Mirror after the rotation: h left-right, v top-bottom")
                    ->check(CLI::IsMember(kFlipNames, CLI::ignore_case).description(""))
                    ->type_name("h|v");
    o["jpeg-trim"] = c->add_flag("--jpeg-trim", a.jpegTrim,
                                 "A lossless JPEG turn drops the partial edge blocks instead of re-encoding");
    o["metadata"] = c->add_option("--metadata", a.metadata,
                                  "EXIF, XMP, IPTC and colour profile of the sources: keep, strip, or keep-icc (the profile only)")
                        ->check(CLI::IsMember({"keep", "strip", "keep-icc"}).description(""))
                        ->type_name("keep|strip|keep-icc")
                        ->capture_default_str();
    o["colour-space"] = c->add_option("--colour-space", a.colourSpace,
                                      "keep the source's colour profile where the output holds one, or convert every output to sRGB")
                            ->check(CLI::IsMember({"keep", "srgb"}).description(""))
                            ->type_name("keep|srgb")
                            ->capture_default_str();
    o["no-auto-orient"] = c->add_flag("--no-auto-orient", a.noAutoOrient,
                                      "Keep the pixels as stored instead of turning them upright by the EXIF orientation");
    o["brightness"] = c->add_option("--brightness", a.brightness, "Brighter (positive) or darker (negative)")
                          ->check(CLI::Range(-100, 100).description(""))
                          ->type_name("-100..100");
    o["contrast"] = c->add_option("--contrast", a.contrast, "More (positive) or less (negative) contrast")
                        ->check(CLI::Range(-100, 100).description(""))
                        ->type_name("-100..100");
    o["frame"] = c->add_option("--frame", a.frame, "Frame laid over every picture: a name from the frame list, "
                                                   "or a picture file")
                     ->type_name("NAME|FILE");
    o["watermark"] = c->add_option("--watermark", a.watermarkFile, "Lay a picture on every output as a watermark")
                         ->check(CLI::ExistingFile.description(""))
                         ->type_name("FILE");
    // expected(0, 1) lets the flag appear without a value. a.textWatermark then stays empty and
    // the default template path is used.
    o["text-watermark"] = c->add_option("--text-watermark", a.textWatermark,
                                        "Lay a text watermark template (the saved Wobj.w when no FILE)")
                              ->expected(0, 1)
                              ->type_name("[FILE]");
    // Only one watermark source per run; applyWatermarkFlags relies on this when it sets
    // watermarkKind.
    o["watermark"]->excludes(o["text-watermark"]);
    o["wm-pos"] = c->add_option("--wm-pos", a.wmPos,
                                "Watermark anchor: 1 top left, 2 top, 3 top right ... 9 bottom right (default 5)")
                      ->check(CLI::Range(1, 9).description(""))
                      ->type_name("1..9");
    o["wm-margin"] = c->add_option("--wm-margin", a.wmMargin,
                                   "Watermark distance from the side and the top or bottom edge (default 0,0)")
                         ->type_name("H,V");
    // The range comes from the watermark's own scale constants, so the help text "10..10000" must
    // be kept in step with them.
    o["wm-scale"] = c->add_option("--wm-scale", a.wmScale,
                                  "Picture watermark size in per cent of its own (default 100)")
                        ->check(CLI::Range(kWatermarkScaleRange.min, kWatermarkScaleRange.max).description(""))
                        ->type_name("10..10000");
    o["wm-opacity"] = c->add_option("--wm-opacity", a.wmOpacity, "Picture watermark opacity, 255 opaque (default 255)")
                          ->check(CLI::Range(0, 255).description(""))
                          ->type_name("0..255");
    o["settings"] = c->add_option("--settings", a.settingsFile,
                                  "Start from the options of a Convert.ini (without FILE: the window's saved "
                                  "settings and its last destination); the flags given override them")
                        ->expected(0, 1)
                        ->check(CLI::ExistingFile.description(""))
                        ->type_name("[FILE]");
    o["recursive"] = c->add_flag("-r,--recursive", a.recursive, "Take the pictures of subfolders too");
    o["mirror"] = c->add_flag("--mirror", a.mirror,
                              "With -r: each output goes to the subfolder of -o its source has under the folder given");
    // Mirroring puts outputs under the -o folder, which makes no sense next to the sources.
    o["mirror"]->excludes(o["next"]);
    o["skip-existing"] = c->add_flag("--skip-existing", a.skipExisting,
                                     "Leave a file alone when its output is there (a re-run converts only what is missing)");
    o["update"] = c->add_flag("--update", a.update,
                              "Leave a file alone when its output is there and not older than it; replace older ones");
    // The two resume rules exclude each other, so runConvert's choice between them never meets
    // both.
    o["update"]->excludes(o["skip-existing"]);
    o["report"] = c->add_option("--report", a.report,
                                "Write a JSON Lines report: one line per file, then a summary (- for standard output)")
                      ->type_name("FILE|-");
    o["shard"] = c->add_option("--shard", a.shard,
                               "Convert only slice K of N (0 <= K < N) of the inputs, for running one batch on "
                               "several machines")
                     ->type_name("K/N");
    o["dry-run"] = c->add_flag("--dry-run", a.dryRun, "Print each output path; write nothing");
    // A dry run writes nothing, a report included.
    o["dry-run"]->excludes(o["report"]);
    o["jobs"] = c->add_option("-j,--jobs", a.jobs, "Files converted at once (default: the core count)")
                    ->check(CLI::Range(1, 1024).description(""))
                    ->type_name("N");
    o["quiet"] = c->add_flag("-q,--quiet", a.quiet, "Show only failures");
    // Accepts 1 up to 2^40 pixels; the default shown is Image's own default limit.
    o["max-pixels"] = c->add_option("--max-pixels", a.maxPixels,
                                    "Largest picture read, in pixels (width x height); a file claiming more "
                                    "fails at once")
                          ->check(CLI::Range(uint64_t(1), uint64_t(1) << 40).description(""))
                          ->type_name("N")
                          ->capture_default_str();
    o["memory-limit"] = c->add_option("--memory-limit", a.memoryLimit,
                                      "Memory per job for pictures; larger ones are kept in temporary files "
                                      "(default: half the memory shared by the jobs, at least 256M)")
                            ->type_name("SIZE");
    o["timeout"] = c->add_option("--timeout", a.timeout,
                                 "A file still converting after this long fails and the batch goes on "
                                 "(default: no limit)")
                       ->check(CLI::Range(1, 86400).description(""))
                       ->type_name("SECONDS");
    o["preset"] = c->add_option("--preset", a.preset,
                                "Start from a saved preset (brimvale preset save); the flags given override it")
                      ->type_name("NAME");
    // A preset and a settings file would both replace the base settings, so only one may be given.
    o["preset"]->excludes(o["settings"]);
}

// "512M", "2G", "1048576": bytes with an optional K, M, G or T (powers of 1024); 0 when not such a size.
uint64_t parseByteSize(std::string_view text)
{
    // Bytes by default. A recognised suffix picks a power of 1024 and is removed before the digits
    // are parsed.
    uint64_t unit = 1;
    if (!text.empty()) {
        switch (text.back()) {
        case 'k': case 'K': unit = uint64_t(1) << 10; break;
        case 'm': case 'M': unit = uint64_t(1) << 20; break;
        case 'g': case 'G': unit = uint64_t(1) << 30; break;
        case 't': case 'T': unit = uint64_t(1) << 40; break;
        default: break;
        }
        // The suffix is removed only when it was recognised; "12X" keeps its "X" and then fails
        // the whole-number check.
        if (unit != 1)
            text.remove_suffix(1);
    }
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A lone suffix such as "M" leaves empty text and returns 0. The cap keeps results at or below
    // 2^50 bytes, so "1048576T" returns 0 instead of overflowing. Example: "512M" gives 512 * 2^20
    // = 536870912.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > (uint64_t(1) << 50) / unit)
        return 0;
    return value * unit;
}

// One MiB. Smaller limits are refused, and so is a parse failure, which comes back as 0.
constexpr uint64_t kSmallestMemoryLimit = uint64_t(1) << 20;
// 256 MiB: the per-job floor when the machine's memory split among many jobs would be smaller.
constexpr uint64_t kDefaultMemoryFloor = uint64_t(256) << 20;

// Per job: half the machine's memory shared among the jobs, at least 256 MiB.
uint64_t defaultMemoryLimit(int jobs)
{
    const uint64_t physical = platform::totalPhysicalMemory();
    // Example: 16 GiB of memory and 4 jobs give 16 / 2 / 4 = 2 GiB per job. 1 GiB and 8 jobs give
    // 64 MiB, which is raised to the 256 MiB floor. A job count below 1 counts as 1.
    return std::max(kDefaultMemoryFloor, physical / 2 / uint64_t(std::max(jobs, 1)));
}

// The pixel limit and the memory threshold are process-wide: set for one
// batch, restored after it (in-process callers run several).
class PictureLimits {
public:
    // The current limit and threshold are saved before they are replaced, so the destructor puts
    // back whatever was in force before this batch.
    PictureLimits(uint64_t maxPixels, uint64_t memoryPerJob)
        : m_pixels(Image::pixelLimit()), m_threshold(Image::defaultMemoryThreshold())
    {
        Image::setPixelLimit(maxPixels);
        // The hint is set together with the limit and cleared by the destructor.
        Image::setPixelLimitHint("--max-pixels raises it");
        // A step holds its source, its result and perhaps an alpha channel: each
        // may take a third of the budget before it goes to a temporary file.
        Image::setDefaultMemoryThreshold(int64_t(std::min<uint64_t>(memoryPerJob / 3, INT64_MAX)));
    }
    // Runs on every return from runConvert after construction, early usage errors and cancellation
    // included.
    ~PictureLimits()
    {
        Image::setPixelLimit(m_pixels);
        Image::setPixelLimitHint(std::string());
        Image::setDefaultMemoryThreshold(m_threshold);
    }
    // Not copyable, so the saved values are restored exactly once.
    PictureLimits(const PictureLimits&) = delete;
    PictureLimits& operator=(const PictureLimits&) = delete;

private:
    uint64_t m_pixels;
    int64_t m_threshold;
};

// "H,V", each 0..1000.
bool parseMargins(std::string_view text, int& h, int& v)
{
    // Example: "10,20" gives h=10, v=20. "10" has no comma and fails. "10,20,30" fails because
    // "20,30" is not a whole number. Both values must be inside kMarginRange.
    const size_t comma = text.find(',');
    return comma != std::string_view::npos && parseWhole(text.substr(0, comma), h) &&
           parseWhole(text.substr(comma + 1), v) && h >= kMarginRange.min && h <= kMarginRange.max &&
           v >= kMarginRange.min && v <= kMarginRange.max;
}

// The frame of --frame: an entry of the list by name, else a picture file,
// which becomes the custom entry for this run.
std::string chooseFrame(const std::string& frame, FrameList& frames, ConvertSettings& s)
{
    // A name is used only when its entry has a path and that file exists; otherwise the text is
    // tried as a picture file.
    int index = frames.find(frame);
    if (index < 0 || frames.entries[size_t(index)].path.empty() ||
        !platform::fileExists(frames.entries[size_t(index)].path)) {
        // Neither a usable name nor a file: the message lists the names of the non-custom entries,
        // or says the list is empty.
        if (!platform::fileExists(frame)) {
            std::string names;
            for (const FrameEntry& e : frames.entries)
                if (!e.isCustom())
                    names += (names.empty() ? "" : ", ") + e.name;
            return "--frame: no frame named \"" + frame + "\" and no such file" +
                   (names.empty() ? std::string(" (the frame list is empty)") : " (frames: " + names + ")");
        }
        // The custom entry is reused when there is one, and appended otherwise; either way its
        // file and path become the given file for this run.
        index = frames.find(kCustomFrameName);
        if (index < 0) {
            frames.entries.push_back({std::string(kCustomFrameName), frame, frame});
            // The entry just appended is the last one.
            index = frames.size() - 1;
        }
        FrameEntry& custom = frames.entries[size_t(index)];
        custom.file = frame;
        custom.path = frame;
    }
    // Reached both for a named entry and for a file; the batch then uses frameIndex.
    s.frame = true;
    s.frameIndex = index;
    // An empty text means the frame was chosen; any other text is the usage error.
    return std::string();
}

// The frame and watermark flags; an empty text when they make sense together.
std::string applyWatermarkFlags(ConvertArgs& a, ConvertSettings& s, WatermarkHooks& hooks)
{
    // The frame is resolved first so that s.frameIndex is set before the readability check at the
    // end.
    if (a.given("frame"))
        if (std::string problem = chooseFrame(a.frame, hooks.frames(), s); !problem.empty())
            return problem;
    if (a.given("watermark")) {
        s.watermark = true;
        // Kind 0 is a picture watermark and kind 1 is a text template; the two flags exclude each
        // other, so only one of these blocks runs.
        s.watermarkKind = 0;
        s.watermarkFile = a.watermarkFile;
    }
    if (a.given("text-watermark")) {
        s.watermark = true;
        s.watermarkKind = 1;
        hooks.setTemplateFile(a.textWatermark);
    }
    // The watermark may also come from the preset or settings file already in s, so these flags
    // are accepted without a watermark flag when the base settings have one.
    for (const char* name : {"wm-pos", "wm-margin", "wm-scale", "wm-opacity"})
        if (a.given(name) && !s.watermark)
            return std::string("--") + name + " needs --watermark or --text-watermark";
    // Scale and opacity are only for picture watermarks. A settings file with a text watermark
    // plus --wm-scale is an error.
    for (const char* name : {"wm-scale", "wm-opacity"})
        if (a.given(name) && s.watermarkKind != 0)
            return std::string("--") + name + " applies to a picture watermark (--watermark)";
    if (a.given("wm-pos"))
        s.watermarkPosition = a.wmPos;
    if (a.given("wm-margin") && !parseMargins(a.wmMargin, s.watermarkMarginX, s.watermarkMarginY))
        return "--wm-margin: expected H,V (0..1000 each), not \"" + a.wmMargin + "\"";
    if (a.given("wm-scale"))
        s.watermarkScale = a.wmScale;
    if (a.given("wm-opacity"))
        s.watermarkTransparency = a.wmOpacity;

    // What the flags name must be usable; the batch would skip it silently.
    if (a.given("watermark")) {
        // A trial read of each named picture or template, so a bad file becomes a usage error
        // before the batch starts.
        Image picture;
        if (!readWatermarkPicture(a.watermarkFile, picture))
            return "--watermark: " + a.watermarkFile + " is not a readable picture";
    }
    if (a.given("text-watermark")) {
        // With no file given, the saved template at textWatermarkTemplatePath is checked, which is
        // the same file the hooks fall back to.
        const std::string file = a.textWatermark.empty() ? textWatermarkTemplatePath() : a.textWatermark;
        TextLayer tmpl;
        if (!platform::fileExists(file))
            return "--text-watermark: no template " + file;
        if (!tmpl.loadLayersAndObjects(file))
            return "--text-watermark: " + file + " is not a text watermark template";
    }
    if (a.given("frame")) {
        Image picture;
        // The path comes from the list entry chooseFrame chose, so named frames and picture files
        // are checked the same way.
        const std::string path = hooks.frames().pathOf(s.frameIndex);
        if (!readWatermarkPicture(path, picture))
            return "--frame: " + path + " is not a readable picture";
    }
    return std::string();
}

// The options of the command line laid over the defaults (or a settings
// file); an empty text when they make sense together, else why not.
std::string buildSettings(ConvertArgs& a, ConvertSettings& s, ExplicitEncoder& encoder, WatermarkHooks& hooks,
                          bool needDestination = true)
{
    // The order matters: a base (preset, settings file, or defaults with lanczos), then each given
    // flag over it, then per-format encoder choices and their checks, then the watermark flags.
    // Later steps read what earlier ones set in s.
    if (a.given("preset")) {
        // The preset's options are the base; its stored flags joined the command line.
        Preset preset;
        // The preset is loaded against the current frame count, which loadPreset receives as its
        // second argument.
        if (std::string problem = loadPreset(a.preset, hooks.frames().size(), preset); !problem.empty())
            return "--preset: " + problem;
        s = preset.settings;
    } else if (a.given("settings")) {
        // Without a file: what the window saved, destination history included.
        const bool windows = a.settingsFile.empty();
        // With no file, the window's own settings file is located; its destination history is then
        // loaded too.
        const std::string file = windows ? platform::findSettingsFile(kSettingsFileName) : a.settingsFile;
        platform::IniFile ini;
        // A missing file gives one of two messages, depending on whether the window's file or a
        // named one was meant.
        if (!ini.load(file))
            return windows ? "the window has saved no settings yet (" + file + ")"
                           : "cannot read the settings file " + file;
        s = loadSettings(ini, hooks.frames().size());
        if (windows)
            loadDestinationHistory(s);
    } else {
        // Without a preset or settings file, s keeps its defaults except for the filter, which
        // becomes lanczos.
        s.filter = kFilterLanczos;
    }
    if (a.given("format"))
        s.format = indexOf(kFormatNames, a.format);
    if (a.given("out")) {
        s.destination = a.out;
        // -o replaces the base destination and turns off writing next to the sources, which a
        // settings file may have turned on.
        s.useSourceFolder = false;
    }
    if (a.nextToSource)
        s.useSourceFolder = true;
    if (a.given("on-exists"))
        s.collision = a.onExists == "replace" ? CollisionRule::replace : CollisionRule::autoRename;
    if (a.given("color"))
        s.colourMode = indexOf(kColourNames, a.colour);
    if (a.given("dpi")) {
        s.setDpi = true;
        s.dpi = a.dpi;
    }
    // These boolean flags can only switch an option on; a base setting that is on stays on when
    // the flag is absent.
    if (a.icoTransparent)
        s.iconTransparent = true;
    if (a.given("ico-tolerance"))
        s.transparencyTolerance = a.icoTolerance;
    if (a.given("resize")) {
        // Example: "50%" gives a scale of 50 per cent, and "1600x1200" gives a fixed size of 1600
        // by 1200.
        const std::optional<ResizeArgument> r = parseResizeArgument(a.resize);
        if (!r)
            return "--resize: expected PCT% (1..10000) or WxH (1..1000000 each), not \"" + a.resize + "\"";
        s.resize = true;
        if (r->scale) {
            s.resizeMode = ResizeMode::scale;
            s.scalePercent = r->percent;
        } else {
            s.resizeMode = ResizeMode::fixedSize;
            s.width = r->width;
            s.height = r->height;
        }
    }
    if (a.cut)
        s.resizeCut = true;
    if (a.given("filter"))
        s.filter = indexOf(kFilterNames, a.filter);
    if (a.given("rotate")) {
        s.rotate = true;
        s.rotation = indexOf(kRotationNames, a.rotate);
    }
    if (a.given("flip"))
        s.flip = indexOf(kFlipNames, a.flip) == 0 ? FlipDirection::horizontal : FlipDirection::vertical;
    if (a.jpegTrim)
        s.jpegTrim = true;
    if (a.given("metadata"))
        s.metadataPolicy = a.metadata == "strip" ? MetadataPolicy::strip
                           : a.metadata == "keep-icc" ? MetadataPolicy::keepIcc
                                                      : MetadataPolicy::keep;
    if (a.given("colour-space"))
        s.colourSpace = a.colourSpace == "srgb" ? ColourSpace::srgb : ColourSpace::keep;
    if (a.noAutoOrient)
        s.autoOrient = false;
    // Splits a signed amount into a direction and a size: -30 gives decrease with amount 30, and 0
    // gives noChange with amount 0.
    auto tone = [](int v, ToneChange& change, int& amount) {
        change = v > 0 ? ToneChange::increase : v < 0 ? ToneChange::decrease : ToneChange::noChange;
        amount = v < 0 ? -v : v;
    };
    if (a.given("brightness"))
        tone(a.brightness, s.brightness, s.brightnessAmount);
    if (a.given("contrast"))
        tone(a.contrast, s.contrast, s.contrastAmount);

    // Can only fail through a base settings file whose format is out of range, since -f is
    // restricted to the names listed.
    if (!outputFormat(s.format))
        return "the settings file chooses no output format: give -f";
    // "preset save" passes false here: a preset may leave the destination open.
    if (needDestination && !s.useSourceFolder && s.destination.empty())
        return "no destination: give -o DIR or --next-to-source";
    // For -f original, the encoder first takes the remembered JPEG, PNG and TIFF choices of the
    // settings, as if each format had been chosen.
    const bool original = s.format == kFormatAsOriginal;
    if (original) {
        // As-original outputs get the encoder choices a chosen JPEG, PNG or TIFF
        // format would get, so "original" never means "worse".
        encoder.jpegQuality = jpegQualityFor(s.encoder.selection(kFormatJpeg));
        // A negative level means the selection gives no level, and the encoder's own default
        // stays.
        if (const int level = pngCompressionLevel(s.encoder.selection(kFormatPng)); level >= 0)
            encoder.pngCompression = level;
        encoder.tiffCompression = tiffCompressionCode(s.encoder.selection(kFormatTif));
    }
    // For WebP and JPEG XL, a lossless choice keeps the encoder's quality untouched, and a lossy
    // one also sets the quality.
    if (original) {
        // The newer formats' remembered list choices too.
        if (const auto c = qualityChoiceFor(kFormatWebp, s.encoder.selection(kFormatWebp))) {
            encoder.webpLossless = c->lossless;
            if (!c->lossless)
                encoder.webpQuality = c->quality;
        }
        if (const auto c = qualityChoiceFor(kFormatAvif, s.encoder.selection(kFormatAvif)))
            encoder.avifQuality = c->quality;
        if (const auto c = qualityChoiceFor(kFormatHeic, s.encoder.selection(kFormatHeic)))
            encoder.heifQuality = c->quality;
        if (const auto c = qualityChoiceFor(kFormatJxl, s.encoder.selection(kFormatJxl))) {
            encoder.jxlLossless = c->lossless;
            if (!c->lossless)
                encoder.jxlQuality = c->quality;
        }
    }
    // With -f original, --quality is given to all five formats that take one. WebP and JPEG XL
    // also switch to lossy here.
    if (a.given("quality")) {
        const bool qualityFormat = s.format == kFormatJpeg || s.format == kFormatWebp || s.format == kFormatAvif ||
                                   s.format == kFormatHeic || s.format == kFormatJxl;
        if (!qualityFormat && !original)
            return "--quality applies to JPEG output and to WebP, AVIF, HEIC and JPEG XL output (-f jpg, webp, "
                   "avif, heic, jxl or original)";
        if (s.format == kFormatJpeg || original)
            encoder.jpegQuality = a.quality;
        if (s.format == kFormatWebp || original) {
            encoder.webpQuality = a.quality;
            encoder.webpLossless = false;
        }
        if (s.format == kFormatAvif || original)
            encoder.avifQuality = a.quality;
        if (s.format == kFormatHeic || original)
            encoder.heifQuality = a.quality;
        if (s.format == kFormatJxl || original) {
            encoder.jxlQuality = a.quality;
            encoder.jxlLossless = false;
        }
    }
    // This runs after the quality step. With -f original and both flags, the lossy formats keep
    // --quality while WebP and JPEG XL end up lossless. With -f webp or jxl, the two flags are
    // refused together.
    if (a.lossless) {
        if (s.format != kFormatWebp && s.format != kFormatJxl && !original)
            return "--lossless applies to WebP and JPEG XL output (-f webp, jxl or original)";
        if (a.given("quality") && s.format != kFormatJpeg && !original)
            return "--lossless and --quality exclude each other";
        if (s.format == kFormatWebp || original)
            encoder.webpLossless = true;
        if (s.format == kFormatJxl || original)
            encoder.jxlLossless = true;
    }
    if (a.given("speed")) {
        if (s.format != kFormatAvif && !original)
            return "--speed applies to AVIF output (-f avif or original)";
        encoder.avifSpeed = a.speed;
    }
    // Example: --distance 1.5 gives lossy JPEG XL at distance 1.5, while --distance 0 gives
    // lossless and keeps the encoder's distance.
    if (a.given("distance")) {
        if (s.format != kFormatJxl && !original)
            return "--distance applies to JPEG XL output (-f jxl or original)";
        if (a.given("quality") || a.lossless)
            return "--distance excludes --quality and --lossless";
        // Distance 0 is lossless, as the reference encoder reads it.
        encoder.jxlLossless = a.distance == 0;
        if (a.distance > 0)
            encoder.jxlDistance = a.distance;
    }
    if (a.given("png-level")) {
        if (s.format != kFormatPng && !original)
            return "--png-level applies to PNG output (-f png or -f original)";
        encoder.pngCompression = a.pngLevel;
    }
    // Only the check depends on the flag being given; the value is applied on the next line either
    // way.
    if (a.given("png-filter") && s.format != kFormatPng && !original)
        return "--png-filter applies to PNG output (-f png or -f original)";
    // The command line's default filter too: the window and settings files keep theirs.
    encoder.pngFilter = indexOf(kPngFilterNames, a.pngFilter);
    if (a.given("tiff")) {
        if (s.format != kFormatTif && !original)
            return "--tiff-compression applies to TIFF output (-f tif or -f original)";
        // Example: "g4" is index 4 and gives code 4, "packbits" is index 6 and gives code 8.
        // IsMember ensures the name is in kTiffNames.
        encoder.tiffCompression = kTiffCodes[indexOf(kTiffNames, a.tiffCompression)];
    }
    // Only the flag is checked: an icon transparency taken from a settings file is not refused for
    // other formats.
    if (a.icoTransparent && s.format != kFormatIco)
        return "--ico-transparent needs -f ico";
    // Transparency may come from the flag or the base settings, but the output must be an icon.
    if (a.given("ico-tolerance") && !(s.iconTransparent && s.format == kFormatIco))
        return "--ico-tolerance needs --ico-transparent";
    // The fixed size may come from --resize WxH or from the base settings.
    if (a.cut && !(s.resize && s.resizeMode == ResizeMode::fixedSize))
        return "--cut needs --resize WxH";
    // Watermark flags come last because their checks depend on s.watermark and watermarkKind as
    // set by the base settings.
    return applyWatermarkFlags(a, s, hooks);
}

// result receives the batch summary for callers that run several batches, such as the watch.
int runConvert(ConvertArgs& a, CliEnvironment& env, BatchSummary* result = nullptr)
{
    BatchJob job;
    job.planAhead = true;
    // An explicit -j wins; otherwise the environment's default is used when it is positive, and
    // the physical core count when it is not.
    job.jobs = a.given("jobs") ? a.jobs : env.defaultJobs > 0 ? env.defaultJobs : platform::physicalCoreCount();
    ConvertSettings& s = job.settings;
    WatermarkHooks hooks;
    if (const std::string problem = buildSettings(a, s, job.encoder, hooks); !problem.empty())
        return usageError(env, "convert", problem);
    // Computed after the job count, because the default splits memory among the jobs.
    uint64_t memoryPerJob = defaultMemoryLimit(job.jobs);
    if (a.given("memory-limit")) {
        memoryPerJob = parseByteSize(a.memoryLimit);
        // A parse failure comes back as 0 and is refused by this check as well.
        if (memoryPerJob < kSmallestMemoryLimit)
            return usageError(env, "convert", "--memory-limit: expected a size of at least 1M such as 512M or 2G, not \"" +
                                                  a.memoryLimit + "\"");
    }
    job.timeoutSeconds = a.given("timeout") ? a.timeout : 0;
    // Lives until runConvert returns, so every read in this batch runs under these limits and the
    // previous ones come back afterwards.
    const PictureLimits limits(a.maxPixels, memoryPerJob);

    std::optional<ShardSpec> shard;
    // parseShard's result is kept for takeSlice and for the empty-slice message.
    if (a.given("shard") && !(shard = parseShard(a.shard)))
        return usageError(env, "convert", "--shard: expected K/N with 0 <= K < N, not \"" + a.shard + "\"");
    // --update takes precedence in this expression, although the two flags exclude each other on
    // the command line.
    job.resume = a.update ? ResumeRule::update : a.skipExisting ? ResumeRule::skipExisting : ResumeRule::convertAll;
    ReportContext reportContext;
    // Expands folders, keeps only this slice's share, and records in reportContext the full list
    // size and which outputs collide across slices.
    takeSlice(expandInputTree(a.inputs, a.recursive), a.mirror, shard, job, reportContext);
    std::ofstream reportFile;
    std::optional<ReportWriter> report;
    // Opened once the batch may start, so that a usage error leaves no report behind.
    auto openReport = [&]() -> std::string {
        if (!a.given("report"))
            return {};
        if (a.report != "-") {
            reportFile.open(a.report, std::ios::binary | (a.appendReport ? std::ios::app : std::ios::trunc));
            // errno comes from the failed open just before this, which gives the system's reason.
            if (!reportFile)
                return "--report: cannot write " + a.report + ": " + std::strerror(errno);
        }
        report.emplace(a.report == "-" ? env.out : reportFile, reportContext);
        return {};
    };
    // A slice may hold none of the files: that is a finished slice, not an error.
    if (shard && job.entries.empty() && reportContext.listSize > 0) {
        if (const std::string problem = openReport(); !problem.empty())
            return usageError(env, "convert", problem);
        if (!a.quiet)
            env.err << "slice " << shard->text() << " holds none of the " << reportContext.listSize << " files\n";
        if (report)
            report->finish(BatchSummary{}, 0);
        return kExitOk;
    }

    // The command line makes its output folder; the start checks then see it.
    const bool folderMissing = !s.useSourceFolder && !platform::folderExists(s.destination);
    // The folder is made only for a real batch with files in it, so a dry run or a usage error
    // creates nothing.
    if (folderMissing && !a.dryRun && !job.entries.empty()) {
        std::error_code ec;
        fs::create_directories(s.destination, ec);
        if (ec)
            return usageError(env, "convert", "cannot create the output folder " + s.destination + ": " + ec.message());
    }
    // The start check runs on a copy. A dry run pretends outputs go next to the sources, so a
    // destination that was not created is not refused.
    ConvertSettings checked = s;
    if (a.dryRun)
        checked.useSourceFolder = true;   // a dry run needs no folder
    if (const StartDecision d = startCheck(job.entries, checked); !startAllowed(d)) {
        std::string why = startText(d, checked.destination, kLanguageEnglish).text;
        // With no entries, the refusal gets a note saying that none of the inputs gave a readable
        // picture.
        if (job.entries.empty())
            why += " (no readable pictures among the inputs)";
        return usageError(env, "convert", why);
    }

    // Each plan is printed or reported as failed. One failure makes the exit status 1, but the
    // remaining plans are still printed.
    if (a.dryRun) {
        int status = kExitOk;
        for (const FilePlan& plan : planBatch(job)) {
            if (!plan.sourceExists) {
                env.err << "FAILED " << printable(plan.source) << ": " << plan.sourceProblem << '\n';
                status = kExitFailed;
                continue;
            }
            if (!plan.refusal.empty()) {
                env.err << "FAILED " << printable(plan.source) << ": " << plan.refusal << '\n';
                status = kExitFailed;
                continue;
            }
            // Plans that the resume rule leaves alone are still listed, marked as skipped.
            env.out << printable(plan.source) << " -> " << printable(plan.output)
                    << (plan.skip ? " (there: skipped)" : "") << '\n';
        }
        return status;
    }

    if (const std::string problem = openReport(); !problem.empty())
        return usageError(env, "convert", problem);
    Converter converter;
    BatchSummary summary;
    {
        // The display and the observer live only for the batch, so they end before the summary
        // lines below are written.
        ProgressDisplay display(env.err, env.errIsTerminal, env.columns, a.quiet, env.cancel);
        ReportingObserver reporting(display, report ? &*report : nullptr);
        summary = runBatch(job, converter, reporting, &hooks);
    }
    if (report) {
        // The report's summary is given the number of entries in this slice, not the size of the
        // whole list.
        report->finish(summary, int(job.entries.size()));
        if (!report->good()) {
            env.err << "brimvale convert: the report " << a.report << " could not be written completely\n";
        }
    }
    // Handed back before the messages are printed; the watch passes this pointer to collect each
    // group's result.
    if (result)
        *result = summary;
    const int converted = summary.converted();
    const int failed = summary.failed();
    if (!a.quiet)
        for (const FileResult& r : summary.results)
            for (const std::string& w : r.warnings)
                env.err << "warning: " << printable(r.source) << ": " << printable(w) << '\n';
    if (failed > 0) {
        env.err << failed << (failed == 1 ? " file" : " files") << " failed:\n";
        for (const FileResult& r : summary.results)
            if (!r.ok)
                env.err << "  " << printable(r.source) << ": " << printable(r.reason) << '\n';
    }
    const int skipped = summary.skipped();
    const std::string skippedText = skipped > 0 ? ", " + std::to_string(skipped) + " skipped (output there)" : "";
    // Counts the entries that reportContext marked as sharing an output name with another slice.
    if (const int conflicts = int(std::count(reportContext.conflict.begin(), reportContext.conflict.end(), true)))
        env.err << "warning: " << conflicts << (conflicts == 1 ? " file shares its" : " files share their")
                << " output name with files of other slices" << (report ? " (\"conflict\" in the report)" : "")
                << '\n';
    // Example: 10 entries with 3 converted, 1 failed and 2 skipped leave 4 not started.
    if (summary.cancelled)
        env.err << "cancelled: " << converted << " converted, " << failed << " failed" << skippedText << ", "
                << int(job.entries.size()) - converted - failed - skipped << " not started\n";
    else if (!a.quiet)
        env.err << converted << " of " << summary.results.size() << (summary.results.size() == 1 ? " file" : " files")
                << " converted" << skippedText << '\n';
    // Cancellation is reported first, then an incomplete report, then failed files.
    if (summary.cancelled)
        return kExitCancelled;
    if (report && !report->good())
        return kExitFailed;
    return failed > 0 ? kExitFailed : kExitOk;
}

// ---- info ----

int runInfo(const std::vector<std::string>& files, CliEnvironment& env)
{
    // One missing or unreadable file makes the status 1, but the remaining files are still
    // described.
    int status = kExitOk;
    for (const std::string& file : files) {
        if (!platform::fileExists(file)) {
            env.err << file << ": file not found\n";
            status = kExitFailed;
            continue;
        }
        ImageFile io;
        // Reads only the parameters, with the type taken from the content.
        io.readImageParams(file);
        const std::string ext = toLowerAscii(dottedExtension(file));
        const int named = fileTypeFromExtension(ext);
        const bool namedReadable = named && readerForType(named);
        int byContent = FileType::unknown;
        // Only when the content gives no type: detection is tried again, and any exception it
        // throws counts as unknown.
        if (io.params().fileType == FileType::unknown) {
            try {
                byContent = detectFileType(file, false);
            } catch (...) {
            }
            // Nothing in the content speaks against the name: read it as the
            // name says, as convert does.
            if (namedReadable && byContent == FileType::unknown)
                io.readImageParamsAs(file, named);
        }
        const CodecParams& p = io.params();
        // At most one reason is added: no reader in this build, then content that contradicts the
        // name, then the reader's own reason unless the error was noCodec.
        if (p.fileType == FileType::unknown) {
            env.err << file << ": not a readable picture";
            if (named && !namedReadable)
                env.err << " (no reader for " << ext << " in this build)";
            else if (byContent && byContent != named)
                env.err << " (the content looks like " << typeDescription(byContent) << ", the name says "
                        << (ext.empty() ? "nothing" : ext) << ")";
            else if (io.status().error != IoError::noCodec && !io.status().reason.empty())
                env.err << " (" << io.status().reason << ")";
            env.err << '\n';
            status = kExitFailed;
            continue;
        }
        // Parameters report zero frames for single pictures, which are shown as 1.
        int frames = p.imageCount > 0 ? p.imageCount : 1;
        // Icons and cursors are counted from the file's directory, and never shown as fewer than
        // 1.
        if (p.fileType == FileType::ico || p.fileType == FileType::cur)
            frames = std::max(imageCountOfFile(file), 1);
        // The resolution a full read ends with: the loader replaces one below 2.
        const int dpiX = p.dpiX < 2 ? kDefaultDpi : p.dpiX;
        const int dpiY = p.dpiY < 2 ? kDefaultDpi : p.dpiY;
        env.out << file << '\n'
                << "  type        " << typeDescription(p.fileType) << " (id " << p.fileType << ")\n"
                << "  size        " << p.width << " x " << p.height << '\n'
                << "  bits        " << p.bitsPerSample << " per sample, " << p.samplesPerPixel
                << (p.samplesPerPixel == 1 ? " sample" : " samples") << " per pixel\n"
                << "  resolution  " << dpiX << " x " << dpiY << " dpi\n"
                << "  frames      " << frames << '\n';
        if (p.fileType == FileType::ico) {
            env.out << "  icons      ";
            // Slots are printed until the first one with zero width, up to kIcoSlots.
            for (int i = 0; i < CodecParams::kIcoSlots && p.icoSizes[size_t(i)][0] > 0; ++i)
                env.out << ' ' << p.icoSizes[size_t(i)][0] << 'x' << p.icoSizes[size_t(i)][1] << '/'
                        << p.icoBitCounts[size_t(i)];
            env.out << '\n';
        }
    }
    return status;
}

// ---- formats ----

int runFormats(CliEnvironment& env)
{
    // The minimums are the lengths of the "format" and "extensions" headers, so the header row
    // lines up too.
    size_t nameWidth = 6, extWidth = 10;
    for (const auto& e : fileFormatRegistry()) {
        nameWidth = std::max(nameWidth, e->description.size());
        extWidth = std::max(extWidth, lowerExtensions(*e).size());
    }
    auto row = [&](const std::string& id, const std::string& name, const std::string& ext, const char* read,
                   const char* write) {
        // The id is right-aligned in three columns ("7" becomes two spaces then "7"). The read
        // column is padded to six characters ("yes" plus three spaces).
        env.out << std::string(3 - std::min<size_t>(3, id.size()), ' ') << id << "  " << name
                << std::string(nameWidth - name.size() + 2, ' ') << ext << std::string(extWidth - ext.size() + 2, ' ')
                << read << std::string(6 - std::string_view(read).size(), ' ') << write << '\n';
    };
    row("id", "format", "extensions", "read", "write");
    for (const auto& e : fileFormatRegistry())
        row(std::to_string(e->fileType), e->description, lowerExtensions(*e), e->readHook ? "yes" : "no",
            e->writeHook ? "yes" : "no");
    env.out << "\nconvert -f:";
    // One entry per -f position, in kFormatNames order. "original" always writes; any other
    // position without a registered writer is marked "(no writer)".
    for (int i = 0; i < kFormatCount; ++i) {
        const int type = formatFileType(i);
        const FileFormatInfo* e = findFileFormat(type);
        const bool writes = i == kFormatAsOriginal || (e && e->writeHook);
        env.out << ' ' << kFormatNames[size_t(i)] << (writes ? "" : " (no writer)");
        // Commas go between the names, with none after the last.
        if (i + 1 < kFormatCount)
            env.out << ',';
    }
    env.out << '\n';
    return kExitOk;
}

}  // namespace

// A trailing "%" makes a percentage that is returned with only the percent set. Otherwise the text
// must be W, an "x" or "X", then H. Example: "1600x1200" gives 1600 and 1200, and "x100" fails
// because the width is empty.
std::optional<ResizeArgument> parseResizeArgument(std::string_view text)
{
    ResizeArgument r;
    if (!text.empty() && text.back() == '%') {
        int pct = 0;
        if (!parseWhole(text.substr(0, text.size() - 1), pct) || pct < kScaleRange.min || pct > kScaleRange.max)
            return std::nullopt;
        r.percent = pct;
        return r;
    }
    // The first "x" or "X" splits the text, so "10x20x30" fails because "20x30" is not a whole
    // number.
    const size_t x = text.find_first_of("xX");
    if (x == std::string_view::npos)
        return std::nullopt;
    int w = 0, h = 0;
    if (!parseWhole(text.substr(0, x), w) || !parseWhole(text.substr(x + 1), h))
        return std::nullopt;
    // Both sides must be inside kSizeRange; a zero or over-large side returns nothing.
    if (w < kSizeRange.min || w > kSizeRange.max || h < kSizeRange.min || h > kSizeRange.max)
        return std::nullopt;
    r.scale = false;
    r.width = w;
    r.height = h;
    return r;
}

// Only the paths of the expanded tree, dropping the relative paths and subfolders.
std::vector<std::string> expandInputs(const std::vector<std::string>& inputs, bool recursive)
{
    std::vector<std::string> files;
    for (InputFile& f : expandInputTree(inputs, recursive))
        files.push_back(std::move(f.path));
    return files;
}

// Plain files are kept as given, and folders are replaced by their pictures. Each entry remembers
// the folder it came from.
std::vector<InputFile> expandInputTree(const std::vector<std::string>& inputs, bool recursive)
{
    std::vector<InputFile> files;
    // Each file once, however it is named (again, through a link, "./x"), as the window's list takes them.
    std::unordered_set<std::string> seen;
    auto add = [&](const std::string& path, const std::string& root) {
        std::error_code e;
        // Files are deduplicated by their canonical absolute path. When resolving fails, the path
        // as written is the key, so such files are deduplicated only by exact text.
        const fs::path resolved = fs::weakly_canonical(fs::absolute(path, e), e);
        if (!seen.insert(e ? path : resolved.string()).second)
            return;
        InputFile f{path, path, {}};
        if (!root.empty()) {
            // Example: root "photos" and file "photos/trip/a.jpg" give "/trip/a.jpg", which
            // becomes "trip/a.jpg" after the leading slashes are removed, with subfolder "trip/".
            // A file directly in the root gets an empty subfolder.
            f.relative = path.compare(0, root.size(), root) == 0 ? path.substr(root.size())
                                                                 : fs::path(path).lexically_relative(root).string();
            f.relative.erase(0, f.relative.find_first_not_of('/'));
            if (const size_t slash = f.relative.rfind('/'); slash != std::string::npos)
                f.subfolder = f.relative.substr(0, slash + 1);
        }
        files.push_back(std::move(f));
    };
    for (const std::string& input : inputs) {
        std::error_code ec;
        // Anything that is not a folder is added as a file, a missing path or a failed check
        // included; later steps report it.
        if (!fs::is_directory(input, ec)) {
            add(input, {});
            continue;
        }
        for (const std::string& f : picturesInFolder(input, recursive))
            add(f, input);
    }
    return files;
}

// Declared ahead because runCli calls it; it is also called recursively after a preset's flags are
// spliced in.
static int runCommandLine(const std::vector<std::string>& args, CliEnvironment& env, bool presetApplied);

// The first parse of a command line always allows preset expansion.
int runCli(const std::vector<std::string>& args, CliEnvironment& env)
{
    return runCommandLine(args, env, false);
}

static int runCommandLine(const std::vector<std::string>& args, CliEnvironment& env, bool presetApplied)
{
    CLI::App app{"Brimvale converts batches of pictures: format, colour mode, size, rotation, tone, frame, watermark,\n"
                 "resolution.",
                 "brimvale"};
    app.set_version_flag("--version", std::string("brimvale ") + BRIMVALE_VERSION);
    // Exactly one subcommand: a bare "brimvale" or two subcommands is a parse error.
    app.require_subcommand(1);

    ConvertArgs convertArgs;
    CLI::App* convert = addConvertCommand(app, convertArgs);
    std::vector<std::string> infoFiles;
    CLI::App* info = app.add_subcommand("info", "Show the detected type and the parameters of pictures");
    info->add_option("files", infoFiles, "Pictures to describe")->type_name("FILE")->required();
    CLI::App* formats = app.add_subcommand("formats", "List the file formats: which are read and which written");
    WatermarkTemplateCommand watermarkTemplate(app, env);
    PresetCommand preset(app, env);
    ConvertArgs presetArgs;
    // "preset save" and "watch" get the full set of convert flags, each in its own ConvertArgs so
    // their given() results stay separate.
    addConvertFlags(preset.saveCommand(), presetArgs);
    WatchCommand watch(app, env);
    ReportCommand report(app, env);
    ConvertArgs watchArgs;
    addConvertFlags(watch.command(), watchArgs);
    // Listed here for --help; the program's entry runs the window itself.
    CLI::App* gui = app.add_subcommand("gui", "Open the window (--lang en|zh; brimvale without arguments on a desktop)");
    // Extra arguments such as "--lang" are accepted so that "gui" parses and reaches its own
    // message below.
    gui->allow_extras();

    // An unknown first word gets a message listing the commands. Words starting with "-", such as
    // --help or --version, are left to CLI11.
    if (!args.empty() && !args[0].empty() && args[0][0] != '-' && args[0] != "convert" && args[0] != "info" &&
        args[0] != "formats" && args[0] != "watermark-template" && args[0] != "gui" && args[0] != "preset" &&
        args[0] != "watch" && args[0] != "report") {
        env.err << "brimvale: unknown command \"" << args[0]
                << "\" (commands: convert, preset, watch, report, info, formats, watermark-template, gui)\n"
                << "Run with --help for more information.\n";
        return kExitUsage;
    }

    // The pointers come from args, which outlives the parse; the program name goes first, as CLI11
    // expects.
    std::vector<const char*> argv{"brimvale"};
    for (const std::string& a : args)
        argv.push_back(a.c_str());
    try {
        app.parse(int(argv.size()), argv.data());
    } catch (const CLI::ParseError& e) {
        // app.exit prints the help, version or error text. Help and version carry exit code 0 and
        // become success; every other parse error is a usage error.
        app.exit(e, env.out, env.err);
        return e.get_exit_code() == 0 ? kExitOk : kExitUsage;
    }

    // A preset's stored flags join the command line, under the given ones, and it is read again.
    if (!presetApplied)
        for (auto [command, flags] : {std::pair{convert, &convertArgs}, std::pair{&preset.saveCommand(), &presetArgs},
                                      std::pair{&watch.command(), &watchArgs}})
            if (command->parsed() && flags->given("preset")) {
                // The expanded arguments are parsed afresh with presetApplied set, so the second
                // run does not expand again. A failed expansion is a usage error.
                const auto expanded = withPresetFlags(args, *command, flags->preset, env);
                return expanded ? runCommandLine(*expanded, env, true) : kExitUsage;
            }

    if (convert->parsed())
        return runConvert(convertArgs, env);
    if (preset.saveParsed()) {
        ConvertSettings s;
        ExplicitEncoder encoder;
        WatermarkHooks hooks;
        // Checked like a convert, but without needing a destination, then stored.
        if (const std::string problem = buildSettings(presetArgs, s, encoder, hooks, false); !problem.empty())
            return usageError(env, "preset save", problem);
        return preset.save(s);
    }
    if (preset.otherParsed())
        return preset.run();
    if (watch.parsed()) {
        // The flags are checked once, before anything is watched.
        BatchJob checked;
        WatermarkHooks hooks;
        if (const std::string problem = buildSettings(watchArgs, checked.settings, checked.encoder, hooks);
            !problem.empty())
            return usageError(env, "watch", problem);
        const bool quiet = watchArgs.quiet;
        // The user's quiet choice goes to the watch, and each batch runs quiet.
        watchArgs.quiet = true;   // the watch reports each file itself
        return watch.run(checked.settings, watchArgs.recursive, quiet,
                         [&](const std::vector<std::string>& files, BatchSummary& summary) {
                             // Each group the watch hands over becomes the inputs of one convert
                             // run.
                             watchArgs.inputs = files;
                             const int status = runConvert(watchArgs, env, &summary);
                             // One report per group of files, one after the other in the file.
                             watchArgs.appendReport = true;
                             return status;
                         });
    }
    if (report.parsed())
        return report.run();
    if (info->parsed())
        return runInfo(infoFiles, env);
    if (formats->parsed())
        return runFormats(env);
    if (watermarkTemplate.parsed())
        return watermarkTemplate.run();
    if (gui->parsed()) {
        // The subcommand exists only for the help listing; reaching it here is a usage error.
        env.err << "brimvale: the window is opened by the brimvale program itself\n";
        return kExitUsage;
    }
    // Returned when none of the subcommand branches above took the parse.
    return kExitUsage;
}

}  // namespace brimvale::cli
