/*
 * Loads, saves and updates the options held in ConvertSettings. loadSettings reads each key of the
 * CONVERT section through small helpers that reject list indices outside their list, clamp numbers
 * to their SpinRange and map radio values, taking fallbacks from a default-constructed
 * ConvertSettings. saveSettings writes the stored keys back into a loaded IniFile so content it
 * does not own survives. The destination history lives in its own plain-text file, read line by
 * line and written with CR LF endings. rememberDestination keeps that history most recent first
 * and at most kDestinationHistoryMax long.
 */
#include "convert/convert_settings.h"

#include <algorithm>
#include <fstream>
#include <string_view>

#include "platform/app_paths.h"
#include "platform/file_replace.h"
#include "platform/ini_file.h"

namespace brimvale {

namespace {

// The fallback is also range-checked, so a fallback outside the list gives -1 as well. Worked
// example with count 3: stored 2 gives 2, while stored 3 or -5 gives -1.
int listIndex(const platform::IniFile& ini, const char* key, int fallback, int count)
{
    const int v = ini.readInteger(kSettingsSection, key, fallback);
    return v >= 0 && v < count ? v : -1;
}

// Out-of-range values are clamped, never rejected. With kDpiRange a stored 600 reads as 500 and 5
// reads as 10. whenEmpty plays no part here.
int spinValue(const platform::IniFile& ini, const char* key, int fallback, SpinRange range)
{
    return range.clamp(ini.readInteger(kSettingsSection, key, fallback));
}

bool flag(const platform::IniFile& ini, const char* key, bool fallback)
{
    return ini.readBool(kSettingsSection, key, fallback);
}

// The history file is a few short lines; anything past this is not read.
constexpr std::streamoff kHistoryMaxBytes = 1 << 20;

}  // namespace

ConvertSettings loadSettings(const platform::IniFile& ini, int frameCount)
{
    // d supplies every key's fallback, so the defaults live only in the struct's member
    // initialisers.
    const ConvertSettings d;
    ConvertSettings s;
    const char* sec = kSettingsSection;

    s.useSourceFolder = flag(ini, "OrPath", d.useSourceFolder);
    s.lastSourceFolder = ini.readString(sec, "CurPath", d.lastSourceFolder);
    s.lastWatermarkFolder = ini.readString(sec, "SYPath", d.lastWatermarkFolder);
    // An empty stored folder, or an absent key with the empty default, both become the program
    // folder.
    if (s.lastWatermarkFolder.empty())
        s.lastWatermarkFolder = platform::programFolder();
    // Kept as stored: a value outside the list only shows no selection.
    s.encoder.jpeg = ini.readInteger(sec, "JPEG_Com", d.encoder.jpeg);
    s.encoder.png = ini.readInteger(sec, "PNG_Com", d.encoder.png);
    s.encoder.tiff = ini.readInteger(sec, "Tiff_Com", d.encoder.tiff);
    s.encoder.webp = ini.readInteger(sec, "WEBP_Com", d.encoder.webp);
    s.encoder.avif = ini.readInteger(sec, "AVIF_Com", d.encoder.avif);
    s.encoder.heic = ini.readInteger(sec, "HEIC_Com", d.encoder.heic);
    s.encoder.jxl = ini.readInteger(sec, "JXL_Com", d.encoder.jxl);
    s.previewMode = listIndex(ini, "Prev", d.previewMode, kPreviewModeCount);

    s.format = listIndex(ini, "Type", d.format, kFormatCount);
    s.colourMode = listIndex(ini, "Color", d.colourMode, kColourModeCount);
    s.setDpi = flag(ini, "DPI", d.setDpi);
    s.dpi = spinValue(ini, "DPIvalue", d.dpi, kDpiRange);

    // A transparency box hidden by a non-icon format is not switched on.
    s.iconTransparent = showsIconTransparency(s.format) && flag(ini, "ICOTRAN", d.iconTransparent);
    s.transparencyTolerance = spinValue(ini, "ICOTRAND", d.transparencyTolerance, kToleranceRange);

    s.resize = flag(ini, "Resize", d.resize);
    // Stored as a bool: true gives scale and false gives fixedSize. An absent key falls back to
    // the default, scale.
    s.resizeMode = flag(ini, "UseScale", d.resizeMode == ResizeMode::scale) ? ResizeMode::scale
                                                                           : ResizeMode::fixedSize;
    s.scalePercent = spinValue(ini, "Scale", d.scalePercent, kScaleRange);
    s.resizeCut = flag(ini, "ResizeCut", d.resizeCut);
    s.width = spinValue(ini, "Width", d.width, kSizeRange);
    s.height = spinValue(ini, "Height", d.height, kSizeRange);
    s.filter = listIndex(ini, "Filter", d.filter, kFilterCount);
    // A collision choice outside the two keeps the safe default, auto-rename.
    const int rule = ini.readInteger(sec, "FileExists", int(d.collision));
    s.collision = rule == 0 ? CollisionRule::replace : rule == 1 ? CollisionRule::autoRename : d.collision;
    s.rotate = flag(ini, "Rotate90", d.rotate);
    s.rotation = listIndex(ini, "RotateIdx", d.rotation, kRotationCount);
    const int flip = ini.readInteger(sec, "Flip", int(d.flip));
    // Any value other than 1 or 2, including a malformed one, gives none.
    s.flip = flip == 1 ? FlipDirection::horizontal : flip == 2 ? FlipDirection::vertical : FlipDirection::none;
    s.jpegTrim = flag(ini, "JpegTrim", d.jpegTrim);
    s.autoOrient = flag(ini, "AutoOrient", d.autoOrient);
    const int metadata = ini.readInteger(sec, "Metadata", int(d.metadataPolicy));
    // Values other than 1 and 2 give keep.
    s.metadataPolicy = metadata == 1 ? MetadataPolicy::strip : metadata == 2 ? MetadataPolicy::keepIcc : MetadataPolicy::keep;
    // Only 1 selects sRGB; every other value keeps the source's colours.
    s.colourSpace = ini.readInteger(sec, "ColourSpace", int(d.colourSpace)) == 1 ? ColourSpace::srgb : ColourSpace::keep;

    s.watermarkKind = listIndex(ini, "ShuiYinType", d.watermarkKind, kWatermarkKindCount);
    s.watermark = flag(ini, "ShuiYin", d.watermark);
    const std::string file = ini.readString(sec, "ShuiYinFile", d.watermarkFile);
    // A file that no longer exists keeps the default path, so the next save writes that default in
    // place of the stale one.
    if (platform::fileExists(file))
        s.watermarkFile = file;
    s.watermarkMarginX = spinValue(ini, "ShuiYinLR", d.watermarkMarginX, kMarginRange);
    s.watermarkMarginY = spinValue(ini, "ShuiYinTB", d.watermarkMarginY, kMarginRange);
    s.watermarkTransparency = spinValue(ini, "ShuiYinTrans", d.watermarkTransparency, kWatermarkTransRange);
    s.watermarkScale = spinValue(ini, "ShuiYinScale", d.watermarkScale, kWatermarkScaleRange);
    const int pos = ini.readInteger(sec, "ShuiYinPos", d.watermarkPosition);
    // Worked example: a stored 0 or 10 keeps 5, the centre, from the member initialiser.
    if (pos >= 1 && pos <= 9)
        s.watermarkPosition = pos;

    s.frame = flag(ini, "Frame", d.frame);
    // A negative frameCount is treated as an empty list, so any stored FrameIdx then reads as -1.
    s.frameIndex = listIndex(ini, "FrameIdx", d.frameIndex, std::max(frameCount, 0));
    return s;
}

ConvertSettings loadSettings(int frameCount)
{
    platform::IniFile ini;
    ini.load(platform::findSettingsFile(kSettingsFileName));
    return loadSettings(ini, frameCount);
}

void saveSettings(const ConvertSettings& s, platform::IniFile& ini)
{
    const char* sec = kSettingsSection;
    // The destination, its history and the brightness and contrast fields are not written here.
    // The history goes to its own file.
    ini.writeBool(sec, "OrPath", s.useSourceFolder);
    ini.writeString(sec, "CurPath", s.lastSourceFolder);
    ini.writeString(sec, "SYPath", s.lastWatermarkFolder);
    ini.writeInteger(sec, "Prev", s.previewMode);
    ini.writeInteger(sec, "Type", s.format);
    ini.writeInteger(sec, "Color", s.colourMode);
    ini.writeBool(sec, "DPI", s.setDpi);
    ini.writeInteger(sec, "DPIvalue", s.dpi);
    ini.writeBool(sec, "ICOTRAN", s.iconTransparent);
    ini.writeInteger(sec, "ICOTRAND", s.transparencyTolerance);
    ini.writeBool(sec, "Resize", s.resize);
    ini.writeInteger(sec, "Scale", s.scalePercent);
    ini.writeBool(sec, "UseScale", s.resizeMode == ResizeMode::scale);
    ini.writeBool(sec, "ResizeCut", s.resizeCut);
    ini.writeInteger(sec, "Width", s.width);
    ini.writeInteger(sec, "Height", s.height);
    ini.writeInteger(sec, "Filter", s.filter);
    ini.writeInteger(sec, "JPEG_Com", s.encoder.jpeg);
    ini.writeInteger(sec, "PNG_Com", s.encoder.png);
    ini.writeInteger(sec, "Tiff_Com", s.encoder.tiff);
    ini.writeInteger(sec, "FileExists", int(s.collision));
    ini.writeBool(sec, "Rotate90", s.rotate);
    ini.writeInteger(sec, "RotateIdx", s.rotation);
    ini.writeBool(sec, "ShuiYin", s.watermark);
    ini.writeInteger(sec, "ShuiYinType", s.watermarkKind);
    ini.writeString(sec, "ShuiYinFile", s.watermarkFile);
    ini.writeInteger(sec, "ShuiYinLR", s.watermarkMarginX);
    ini.writeInteger(sec, "ShuiYinTB", s.watermarkMarginY);
    ini.writeInteger(sec, "ShuiYinTrans", s.watermarkTransparency);
    ini.writeInteger(sec, "ShuiYinScale", s.watermarkScale);
    ini.writeInteger(sec, "ShuiYinPos", s.watermarkPosition);
    ini.writeBool(sec, "Frame", s.frame);
    ini.writeInteger(sec, "FrameIdx", s.frameIndex);
    // Options added later go last, after the keys older files have.
    ini.writeInteger(sec, "WEBP_Com", s.encoder.webp);
    ini.writeInteger(sec, "AVIF_Com", s.encoder.avif);
    ini.writeInteger(sec, "HEIC_Com", s.encoder.heic);
    ini.writeInteger(sec, "JXL_Com", s.encoder.jxl);
    ini.writeInteger(sec, "Flip", int(s.flip));
    ini.writeBool(sec, "JpegTrim", s.jpegTrim);
    ini.writeBool(sec, "AutoOrient", s.autoOrient);
    ini.writeInteger(sec, "Metadata", int(s.metadataPolicy));
    ini.writeInteger(sec, "ColourSpace", int(s.colourSpace));
}

bool saveSettings(const ConvertSettings& settings)
{
    if (!platform::ensureSettingsFolder())
        return false;
    const std::string path = platform::settingsFilePath(kSettingsFileName);
    // Rewrite in place: other sections and keys of an existing file survive.
    platform::IniFile ini;
    ini.load(path);
    saveSettings(settings, ini);
    return ini.save(path);
}

void loadDestinationHistory(ConvertSettings& settings)
{
    std::ifstream in(platform::findSettingsFile(kHistoryFileName), std::ios::binary);
    if (!in)
        return;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.seekg(0, std::ios::beg);
    // tellg gives -1 when the position cannot be found, and a failed seek back to the start also
    // stops here.
    if (size < 0 || !in)
        return;
    std::string data(size_t(std::min(size, kHistoryMaxBytes)), '\0');
    in.read(data.data(), std::streamsize(data.size()));
    // Only a hard stream error aborts. A short read keeps the bytes that did arrive.
    if (in.bad())
        return;
    // gcount trims the buffer to the bytes actually read, so a file shorter than expected leaves
    // no trailing zeros.
    data.resize(size_t(in.gcount()));

    std::string_view text(data);
    // A leading three-byte marker is dropped so it does not become part of the first path.
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);
    std::vector<std::string> lines;
    // Empty lines are kept as items: "a\n\nb" gives a, an empty item and b. A final line break
    // adds no item, because text is then empty.
    while (!text.empty() && lines.size() < size_t(kDestinationHistoryMax)) {
        const size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.emplace_back(line);
    }
    // An empty file clears the history but leaves the destination as it was.
    settings.destinationHistory = std::move(lines);
    if (!settings.destinationHistory.empty())
        settings.destination = settings.destinationHistory.front();
}

bool saveDestinationHistory(const ConvertSettings& settings)
{
    if (!platform::ensureSettingsFolder())
        return false;
    std::string text;
    // Empty items are written as empty lines and come back as empty items on load.
    for (const std::string& item : settings.destinationHistory) {
        if (item.find_first_of("\r\n") != std::string::npos)
            continue;   // a line break cannot be kept in a line
        text += item;
        text += "\r\n";
    }
    return platform::replaceFile(platform::settingsFilePath(kHistoryFileName), text);
}

void rememberDestination(std::vector<std::string>& history, const std::string& text)
{
    const auto found = std::find(history.begin(), history.end(), text);
    // When the text is already first, the list is returned unchanged, without even the length cut.
    if (found == history.begin() && found != history.end())
        return;
    if (found != history.end())
        history.erase(found);
    // Worked example: [a, b, c] with b becomes [a, c], then [b, a, c]. With ten items and a new
    // text, the insert makes eleven and the cut drops the last.
    history.insert(history.begin(), text);
    if (history.size() > size_t(kDestinationHistoryMax))
        history.resize(size_t(kDestinationHistoryMax));
}

void rememberDestination(ConvertSettings& settings)
{
    rememberDestination(settings.destinationHistory, settings.destination);
    // The history is never empty after the call above, so front() is valid here.
    settings.destination = settings.destinationHistory.front();
}

}  // namespace brimvale
