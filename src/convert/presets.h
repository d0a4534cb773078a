#pragma once
// Named sets of conversion options, one file each: "Presets/NAME.ini" in the
// settings folder. The file holds the section CONVERT exactly as Convert.ini
// (what the window reads), and a section PRESET with the destination and,
// for presets saved from the command line, the convert flags they were made
// of ("Arguments", shell-quoted, one --name=value per flag): some options
// exist only as flags (explicit encoder values, effects, the text watermark
// template), and replaying the flags keeps them.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "convert/convert_settings.h"

namespace brimvale {

constexpr const char* kPresetFolderName = "Presets";
constexpr const char* kPresetExtension = ".ini";
constexpr const char* kPresetSection = "PRESET";

struct Preset {
    ConvertSettings settings;            // as loadSettings reads the CONVERT section
    std::string destination;             // empty: none stored (also in settings.destination)
    /// The convert flags saved with it; nullopt for a preset saved by the window.
    std::optional<std::vector<std::string>> arguments;
};

/// Empty when `name` can name a preset, else why not (empty, a "/", a
/// leading dot, a control character, too long).
std::string presetNameProblem(std::string_view name);

/// The presets folder (ends in "/"), not created here.
std::string presetFolder();
/// The file of preset `name` (which must be valid).
std::string presetPath(std::string_view name);
/// The names of the stored presets, sorted; files with invalid names are left out.
std::vector<std::string> listPresets();
bool presetExists(std::string_view name);

/// Writes preset `name`, replacing any earlier one of that name whole (its
/// old keys do not linger). `arguments` nullopt: no flags are stored. Empty
/// text on success, else why not; a failed write leaves the earlier file.
std::string savePreset(std::string_view name, const ConvertSettings& settings,
                       const std::optional<std::vector<std::string>>& arguments);
/// Reads preset `name`; `frameCount` bounds its frame index. Empty text on
/// success, else why not (missing, unreadable, damaged arguments).
std::string loadPreset(std::string_view name, int frameCount, Preset& preset);
/// Empty text when removed, else why not.
std::string deletePreset(std::string_view name);

/// Arguments as one line a POSIX shell would split back into them: plain
/// words stay bare, others go in single quotes.
std::string quoteArguments(const std::vector<std::string>& arguments);
/// The reverse: blanks separate words; single quotes keep everything, double
/// quotes keep all but \" and \\, a backslash outside quotes keeps the next
/// character. nullopt for an unclosed quote or a trailing backslash.
std::optional<std::vector<std::string>> splitArguments(std::string_view line);

}  // namespace brimvale
