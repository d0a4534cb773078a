/*
 * Stores each preset as an ini file in a folder under the settings folder. Every operation checks
 * the name first, so a name with "/" or a leading dot never forms a path. Saving builds the whole
 * ini in memory and writes it once; loading resets the Preset and reads the settings, destination
 * and optional flag line back. quoteArguments and splitArguments turn the flag list into one line
 * and back.
 */
#include "convert/presets.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "platform/app_paths.h"
#include "platform/ini_file.h"

namespace brimvale {

namespace {

namespace fs = std::filesystem;

// A file name holds at most 255 bytes, the extension included.
constexpr size_t kLongestName = 255 - 4;

bool plainWordCharacter(char c)
{
    // Characters a POSIX shell reads literally outside quotes; words made only of these need no
    // quoting.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
}

}  // namespace

std::string presetNameProblem(std::string_view name)
{
    if (name.empty())
        return "a preset name may not be empty";
    if (name.find('/') != std::string_view::npos)
        return "a preset name may not contain \"/\"";
    // This also rules out "." and "..".
    if (name.front() == '.')
        return "a preset name may not start with a dot";
    // The limit counts bytes, so a multibyte UTF-8 name reaches it in fewer characters.
    if (name.size() > kLongestName)
        return "a preset name may have at most " + std::to_string(kLongestName) + " bytes";
    for (const char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return "a preset name may not contain control characters";
    return std::string();
}

std::string presetFolder()
{
    return platform::settingsFolder() + kPresetFolderName + "/";
}

std::string presetPath(std::string_view name)
{
    return presetFolder() + std::string(name) + kPresetExtension;
}

std::vector<std::string> listPresets()
{
    std::vector<std::string> names;
    std::error_code ec;
    const std::string_view ext = kPresetExtension;
    // A missing or unreadable folder sets ec, so the list just ends, empty if nothing was read.
    for (fs::directory_iterator it(presetFolder(), ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code e;
        const std::string file = it->path().filename().string();
        // A file must be longer than ".ini" and end in exactly ".ini", letter case included; a
        // file named ".ini" alone is skipped.
        if (!it->is_regular_file(e) || file.size() <= ext.size() || file.compare(file.size() - ext.size(), ext.size(), ext) != 0)
            continue;
        std::string name = file.substr(0, file.size() - ext.size());
        // Skipping names that fail the check keeps every listed name loadable and deletable.
        if (presetNameProblem(name).empty())
            names.push_back(std::move(name));
    }
    // Plain byte order: uppercase names sort before lowercase.
    std::sort(names.begin(), names.end());
    return names;
}

bool presetExists(std::string_view name)
{
    return presetNameProblem(name).empty() && platform::fileExists(presetPath(name));
}

std::string savePreset(std::string_view name, const ConvertSettings& settings,
                       const std::optional<std::vector<std::string>>& arguments)
{
    if (std::string problem = presetNameProblem(name); !problem.empty())
        return problem;
    platform::IniFile ini;
    saveSettings(settings, ini);
    ini.writeString(kPresetSection, "Destination", settings.destination);
    if (arguments) {
        // The ini value is a single line. The check runs before any folder or file is touched, so
        // a rejected flag writes nothing.
        for (const std::string& a : *arguments)
            if (a.find_first_of("\r\n") != std::string::npos)
                return "a preset cannot keep a line break in \"" + a + "\"";
        ini.writeString(kPresetSection, "Arguments", quoteArguments(*arguments));
    }
    std::error_code ec;
    fs::create_directories(presetFolder(), ec);
    // Success is judged by the folder existing afterwards, so an already present folder passes; ec
    // only adds detail to the message.
    if (!platform::folderExists(presetFolder()))
        return "cannot create the presets folder " + presetFolder() + (ec ? ": " + ec.message() : std::string());
    if (!ini.save(presetPath(name)))
        return "cannot write " + presetPath(name);
    return std::string();
}

std::string loadPreset(std::string_view name, int frameCount, Preset& preset)
{
    if (std::string problem = presetNameProblem(name); !problem.empty())
        return problem;
    const std::string path = presetPath(name);
    platform::IniFile ini;
    if (!platform::fileExists(path))
        return "no preset named \"" + std::string(name) + "\"";
    if (!ini.load(path))
        return "cannot read the preset file " + path;
    // The reset keeps fields from an earlier load out. An error after this point leaves the preset
    // partly filled.
    preset = Preset{};
    preset.settings = loadSettings(ini, frameCount);
    preset.destination = ini.readString(kPresetSection, "Destination", "");
    preset.settings.destination = preset.destination;
    // An absent key leaves arguments nullopt, which marks a preset saved by the window.
    if (const std::optional<std::string> line = ini.value(kPresetSection, "Arguments")) {
        preset.arguments = splitArguments(*line);
        if (!preset.arguments)
            return "the preset file " + path + " is damaged (an unclosed quote in Arguments)";
    }
    return std::string();
}

std::string deletePreset(std::string_view name)
{
    if (std::string problem = presetNameProblem(name); !problem.empty())
        return problem;
    const std::string path = presetPath(name);
    if (!platform::fileExists(path))
        return "no preset named \"" + std::string(name) + "\"";
    std::error_code ec;
    // remove returns false when nothing was removed, which is reported as a failure too.
    if (!fs::remove(path, ec) || ec)
        return "cannot remove " + path + (ec ? ": " + ec.message() : std::string());
    return std::string();
}

std::string quoteArguments(const std::vector<std::string>& arguments)
{
    std::string line;
    for (const std::string& a : arguments) {
        if (!line.empty())
            line += ' ';
        // An empty argument must be quoted so it comes back as the word ''.
        if (!a.empty() && std::all_of(a.begin(), a.end(), plainWordCharacter)) {
            line += a;
            continue;
        }
        line += '\'';
        for (const char c : a)
            line += c == '\'' ? std::string("'\\''") : std::string(1, c);
        line += '\'';
    }
    return line;
}

std::optional<std::vector<std::string>> splitArguments(std::string_view line)
{
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        // Runs of blanks give no empty words; only a quoted empty string does, since a quote sets
        // inWord.
        if (c == ' ' || c == '\t') {
            if (inWord)
                words.push_back(std::move(word));
            word.clear();
            inWord = false;
            continue;
        }
        inWord = true;
        if (c == '\'') {
            // Everything up to the next single quote is copied unchanged, backslashes included.
            const size_t close = line.find('\'', i + 1);
            if (close == std::string_view::npos)
                return std::nullopt;
            word += line.substr(i + 1, close - i - 1);
            i = close;
        } else if (c == '"') {
            for (++i;; ++i) {
                if (i >= line.size())
                    return std::nullopt;
                if (line[i] == '"')
                    break;
                // Inside double quotes a backslash escapes only " and \; before any other
                // character it is kept as written.
                if (line[i] == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\'))
                    ++i;
                word += line[i];
            }
        } else if (c == '\\') {
            // A backslash at the end of the line has nothing to escape, so the whole line is
            // rejected.
            if (++i >= line.size())
                return std::nullopt;
            word += line[i];
        } else {
            word += c;
        }
    }
    if (inWord)
        words.push_back(std::move(word));
    return words;
}

}  // namespace brimvale
