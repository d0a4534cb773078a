#pragma once
// Every option of a conversion, with the value it takes when the settings file
// lacks it, and its persistence: Convert.ini (section CONVERT) and the
// destination history "DPath.his", both in the settings folder.
#include <string>
#include <vector>

#include "convert/format_options.h"
#include "convert/output_naming.h"

namespace brimvale::platform {
class IniFile;
}

namespace brimvale {

enum class ResizeMode : int { scale = 0, fixedSize = 1 };
enum class ToneChange : int { increase = 0, decrease = 1, noChange = 2 };
/// Mirror applied after the rotation, in the same step.
enum class FlipDirection : int { none = 0, horizontal = 1, vertical = 2 };
/// What the outputs carry of the source's EXIF, XMP, IPTC and ICC profile.
enum class MetadataPolicy : int { keep = 0, strip = 1, keepIcc = 2 };
/// keep: colours stay in the source's profile where the output can carry it;
/// srgb: every output is converted to sRGB (and carries no profile).
enum class ColourSpace : int { keep = 0, srgb = 1 };

/// Range of an integer box, and the value an empty entry counts as.
struct SpinRange {
    int min;
    int max;
    int whenEmpty;
    int clamp(int v) const { return v < min ? min : v > max ? max : v; }
};

constexpr SpinRange kDpiRange{10, 500, 10};
constexpr SpinRange kToleranceRange{0, 255, 255};
constexpr SpinRange kScaleRange{1, 10000, 100};
constexpr SpinRange kSizeRange{1, 1000000, 1};
constexpr SpinRange kToneAmountRange{0, 100, 0};
constexpr SpinRange kMarginRange{0, 1000, 0};
constexpr SpinRange kWatermarkTransRange{0, 255, 255};
constexpr SpinRange kWatermarkScaleRange{10, 10000, 100};   // steps of 10

constexpr int kFilterCount = 12;           // ResampleFilter::none .. ResampleFilter::bicubic
constexpr int kRotationCount = 3;          // 90 (counter-clockwise), -90 (clockwise), 180
constexpr int kWatermarkKindCount = 2;     // image, text
constexpr int kPreviewModeCount = 3;       // source, effect, none
constexpr int kDestinationHistoryMax = 10;

/// List choices are indices, -1 when nothing is selected. Members start at the
/// values a missing settings file gives.
struct ConvertSettings {
    // General
    bool useSourceFolder = false;                      // OrPath
    std::string destination;                           // text of the destination box
    std::vector<std::string> destinationHistory;       // most recent first, at most 10
    CollisionRule collision = CollisionRule::autoRename;   // FileExists
    int format = kFormatAsOriginal;                    // Type, 0..14
    EncoderIndices encoder;                            // JPEG_Com, PNG_Com, Tiff_Com
    int colourMode = kColourTrue;                      // Color, 0..6
    bool setDpi = false;                               // DPI
    int dpi = 72;                                      // DPIvalue
    bool iconTransparent = false;                      // ICOTRAN, only with ICO output
    int transparencyTolerance = 0;                     // ICOTRAND

    // Resize and rotation
    bool resize = false;                               // Resize
    ResizeMode resizeMode = ResizeMode::scale;         // UseScale (on = scale)
    int scalePercent = 100;                            // Scale
    bool resizeCut = false;                            // ResizeCut
    int width = 640;                                   // Width
    int height = 480;                                  // Height
    int filter = 0;                                    // Filter, 0..11
    bool rotate = false;                               // Rotate90
    int rotation = 0;                                  // RotateIdx, 0..2
    FlipDirection flip = FlipDirection::none;          // Flip: 0 none, 1 left-right, 2 top-bottom
    bool jpegTrim = false;                             // JpegTrim: a lossless JPEG turn drops partial edge blocks
    bool autoOrient = true;                            // AutoOrient: turn by the EXIF orientation on reading
    MetadataPolicy metadataPolicy = MetadataPolicy::keep;   // Metadata: 0 keep, 1 strip, 2 keep the ICC profile only
    ColourSpace colourSpace = ColourSpace::keep;       // ColourSpace: 0 keep, 1 sRGB

    // Effects: never stored, every run starts with no change
    ToneChange brightness = ToneChange::noChange;
    int brightnessAmount = 0;
    ToneChange contrast = ToneChange::noChange;
    int contrastAmount = 0;

    // Watermark and frame
    bool watermark = false;                            // ShuiYin
    int watermarkKind = 0;                             // ShuiYinType: 0 image, 1 text
    std::string watermarkFile;                         // ShuiYinFile
    int watermarkMarginX = 0;                          // ShuiYinLR, output pixels
    int watermarkMarginY = 0;                          // ShuiYinTB
    int watermarkTransparency = 255;                   // ShuiYinTrans, 255 opaque
    int watermarkScale = 100;                          // ShuiYinScale, per cent
    int watermarkPosition = 5;                         // ShuiYinPos: 1..9, 5 the centre
    bool frame = false;                                // Frame
    int frameIndex = -1;                               // FrameIdx, into the frame list

    // Window
    int previewMode = 0;                               // Prev: 0 source, 1 effect, 2 none
    std::string lastSourceFolder;                      // CurPath
    std::string lastWatermarkFolder;                   // SYPath

    bool operator==(const ConvertSettings&) const = default;
};

constexpr const char* kSettingsFileName = "Convert.ini";
constexpr const char* kSettingsSection = "CONVERT";
constexpr const char* kHistoryFileName = "DPath.his";

/// Reads the options from an initialisation file. An absent key or a value
/// that is not an integer gives the value a missing file gives. A list index
/// outside its list selects nothing (-1); a radio choice outside its items takes
/// that default; a number outside its box's range is clamped to it. Icon
/// transparency is read only when the format is ICO; the watermark file only
/// when a file exists there; an empty watermark folder becomes the program
/// folder; a position outside 1..9 leaves the centre. `frameCount` is the
/// length of the frame list, which bounds FrameIdx.
ConvertSettings loadSettings(const platform::IniFile& ini, int frameCount);
/// The same from Convert.ini (the settings folder's, else a shipped one); a
/// missing file gives every default.
ConvertSettings loadSettings(int frameCount);

/// Writes every key, in the fixed order, into `ini` (keys already there keep their place).
void saveSettings(const ConvertSettings& settings, platform::IniFile& ini);
/// Updates Convert.ini in the settings folder, creating the folder; false when
/// the file could not be written.
bool saveSettings(const ConvertSettings& settings);

/// Reads "DPath.his" into the history (at most its first 10 lines); when there
/// is at least one line the destination becomes the first. A missing or
/// unreadable file leaves both as they are.
void loadDestinationHistory(ConvertSettings& settings);
/// Writes the history to "DPath.his", one line per item ended by CR LF; false on failure.
bool saveDestinationHistory(const ConvertSettings& settings);

/// Puts `text` at the top of the history: an equal item (exact comparison)
/// moves there, a new one is inserted, and the list is cut to 10 items.
void rememberDestination(std::vector<std::string>& history, const std::string& text);
/// The same for the current destination of `settings`.
void rememberDestination(ConvertSettings& settings);

}  // namespace brimvale
