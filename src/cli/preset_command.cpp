// "brimvale preset": save, list, show and delete named sets of convert flags.
#include "cli/preset_command.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <filesystem>
#include <set>

#include "cli/cli_app.h"
#include "convert/presets.h"
#include "platform/app_paths.h"
#include "platform/ini_file.h"

namespace brimvale::cli {

namespace {

namespace fs = std::filesystem;

// Flags about one run, not about the pictures: never stored in a preset.
const std::set<std::string> kRunOnlyFlags{"--help", "--preset", "--settings", "--dry-run",
                                          "--report", "--shard", "--resume"};

// A given flag (first) drops the preset's flags (second) that only make
// sense with the preset's value of it, or that it replaces.
constexpr std::pair<const char*, const char*> kDependentFlags[] = {
    {"--format", "--quality"},         {"--format", "--png-level"},     {"--format", "--png-filter"},
    {"--format", "--tiff-compression"}, {"--format", "--ico-transparent"}, {"--format", "--ico-tolerance"},
    {"--format", "--lossless"},        {"--format", "--speed"},         {"--format", "--distance"},
    {"--lossless", "--quality"},       {"--distance", "--quality"},     {"--quality", "--lossless"},
    {"--quality", "--distance"},       {"--resize", "--cut"},
    {"--text-watermark", "--wm-scale"}, {"--text-watermark", "--wm-opacity"},
};

// Flags naming files: stored as absolute paths, so the preset works from any folder.
const std::set<std::string> kFileFlags{"--watermark", "--text-watermark", "--frame"};

// Used to compare --format values without regard to case; each char goes through unsigned char so
// bytes above 127 do not reach std::tolower as negative values.
std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

std::string absolutePath(const std::string& path)
{
    // If the path cannot be made absolute, it is kept as given rather than failing the save.
    std::error_code ec;
    const fs::path p = fs::absolute(path, ec);
    // lexically_normal folds "." and ".." without touching the disk, so "./art/../logo.png" run
    // from /work is stored as "/work/logo.png".
    return ec ? path : p.lexically_normal().string();
}

// The flags given to `command`, one "--name" or "--name=value" each, as the
// command line replays them.
std::vector<std::string> givenFlags(const CLI::App& command)
{
    // Only options actually used on this command line are replayed: positionals (the files),
    // unused options and kRunOnlyFlags are skipped.
    std::vector<std::string> flags;
    for (const CLI::Option* o : command.get_options()) {
        if (o->get_positional() || o->count() == 0)
            continue;
        const std::string name = o->get_name();
        if (kRunOnlyFlags.count(name))
            continue;
        // Counted but holding no value: the bare name alone reproduces it.
        if (o->results().empty()) {   // an option whose value may be left out
            flags.push_back(name);
            continue;
        }
        for (const std::string& value : o->results()) {
            // A switch that takes no value records "true" as its result, and is replayed as the
            // bare name, since "--name=true" would hand it a value.
            if (o->get_expected_max() == 0 && value == "true") {
                flags.push_back(name);
                continue;
            }
            // A frame name from the list stays a name; a file becomes a path.
            const bool file = kFileFlags.count(name) && !value.empty() && platform::fileExists(value) &&
                              (name != "--frame" || value.find('/') != std::string::npos || fs::path(value).has_extension());
            // Each value becomes its own token, so an option given three times yields three
            // "--name=value" entries in order.
            flags.push_back(name + "=" + (file ? absolutePath(value) : value));
        }
    }
    return flags;
}

// Text before the first '='; the whole token when there is none.
std::string flagName(const std::string& token)
{
    return token.substr(0, token.find('='));
}

// "--name" and "--name=" both give an empty value, so callers cannot tell them apart.
std::string flagValue(const std::string& token)
{
    const size_t eq = token.find('=');
    return eq == std::string::npos ? std::string() : token.substr(eq + 1);
}

}  // namespace

// All three NAME positionals write the same m_name. require_subcommand(1) makes exactly one of
// save, list, show and delete run per call.
PresetCommand::PresetCommand(CLI::App& app, CliEnvironment& env) : m_env(env)
{
    m_preset = app.add_subcommand("preset", "Save, list, show and delete named sets of convert flags");
    m_preset->require_subcommand(1);
    m_save = m_preset->add_subcommand("save", "Store the convert flags given after NAME as preset NAME "
                                              "(an existing one is replaced)");
    m_save->add_option("name", m_name, "Preset name")->type_name("NAME")->required();
    m_save->footer("Use it with: brimvale convert FILES --preset NAME [flags that override it]");
    m_list = m_preset->add_subcommand("list", "The stored presets, one name per line");
    m_show = m_preset->add_subcommand("show", "The flags a preset stands for");
    m_show->add_option("name", m_name, "Preset name")->type_name("NAME")->required();
    m_delete = m_preset->add_subcommand("delete", "Remove a preset");
    m_delete->add_option("name", m_name, "Preset name")->type_name("NAME")->required();
    m_preset->footer("Presets are files NAME.ini in the folder Presets of the settings folder; the window's\n"
                     "Presets menu reads and writes the same files.");
}

// Save is asked about separately because it needs the ConvertSettings that save() takes; list,
// show and delete go through run().
bool PresetCommand::saveParsed() const
{
    return m_save->parsed();
}

bool PresetCommand::otherParsed() const
{
    return m_list->parsed() || m_show->parsed() || m_delete->parsed();
}

// The name is checked before anything touches disk (exit 2). Existence is read before writing, so
// the message can say "replaced" instead of "saved". A failed write exits 1.
int PresetCommand::save(const ConvertSettings& settings)
{
    if (const std::string problem = presetNameProblem(m_name); !problem.empty()) {
        m_env.err << "brimvale preset save: " << problem << '\n';
        return kExitUsage;
    }
    const bool existed = presetExists(m_name);
    // The flags come from the save subcommand's own options, so only what followed NAME is stored.
    const std::vector<std::string> flags = givenFlags(*m_save);
    if (const std::string problem = savePreset(m_name, settings, flags); !problem.empty()) {
        m_env.err << "brimvale preset save: " << problem << '\n';
        return kExitFailed;
    }
    m_env.out << "preset \"" << m_name << "\" " << (existed ? "replaced" : "saved") << ": " << quoteArguments(flags)
              << '\n';
    return kExitOk;
}

// With none of list, show or delete parsed, nothing runs and the status is a usage error.
int PresetCommand::run()
{
    if (m_list->parsed())
        return list();
    if (m_show->parsed())
        return show();
    if (m_delete->parsed())
        return remove();
    return kExitUsage;
}

int PresetCommand::list()
{
    for (const std::string& name : listPresets())
        m_env.out << name << '\n';
    return kExitOk;
}

// Shows either the stored flag list or, for a window preset that has no flag list, its destination
// and every key of the settings section.
int PresetCommand::show()
{
    if (const std::string problem = presetNameProblem(m_name); !problem.empty()) {
        m_env.err << "brimvale preset show: " << problem << '\n';
        return kExitUsage;
    }
    Preset preset;
    if (const std::string problem = loadPreset(m_name, 0, preset); !problem.empty()) {
        m_env.err << "brimvale preset show: " << problem << '\n';
        return kExitFailed;
    }
    m_env.out << "preset  " << m_name << '\n' << "file    " << presetPath(m_name) << '\n';
    if (preset.arguments) {
        m_env.out << "flags   " << quoteArguments(*preset.arguments) << '\n';
        return kExitOk;
    }
    // Saved by the window: no flags, only its options as Convert.ini keeps them.
    m_env.out << "saved by the window; its options:\n";
    if (!preset.destination.empty())
        m_env.out << "  destination " << preset.destination << '\n';
    // The file is read again directly because Preset exposes only the destination of a window
    // preset's options, not its other keys.
    platform::IniFile ini;
    ini.load(presetPath(m_name));
    for (const std::string& key : ini.keys(kSettingsSection))
        m_env.out << "  " << key << '=' << ini.readString(kSettingsSection, key, "") << '\n';
    return kExitOk;
}

int PresetCommand::remove()
{
    if (const std::string problem = presetNameProblem(m_name); !problem.empty()) {
        m_env.err << "brimvale preset delete: " << problem << '\n';
        return kExitUsage;
    }
    if (const std::string problem = deletePreset(m_name); !problem.empty()) {
        m_env.err << "brimvale preset delete: " << problem << '\n';
        return kExitFailed;
    }
    m_env.out << "preset \"" << m_name << "\" deleted\n";
    return kExitOk;
}

// Returns args with the preset's surviving flags inserted, args unchanged for a window preset, or
// nullopt after printing why on a load error or a flag this command does not know.
std::optional<std::vector<std::string>> withPresetFlags(const std::vector<std::string>& args, CLI::App& command,
                                                        const std::string& name, CliEnvironment& env)
{
    Preset preset;
    if (const std::string problem = loadPreset(name, 0, preset); !problem.empty()) {
        env.err << "brimvale: --preset: " << problem << "\n";
        return std::nullopt;
    }
    if (!preset.arguments)
        return args;   // saved by the window: its options are the base the flags start from

    // Options already counted on the command line, before the preset is merged in.
    std::vector<const CLI::Option*> given;
    for (const CLI::Option* o : command.get_options())
        if (!o->get_positional() && o->count() > 0)
            given.push_back(o);
    auto isGiven = [&](const std::string& flag) {
        return std::any_of(given.begin(), given.end(), [&](const CLI::Option* o) { return o->get_name() == flag; });
    };
    // The last --format token of the preset wins, lowercased; empty when the preset sets no
    // format.
    std::string presetFormat;
    for (const std::string& token : *preset.arguments)
        if (flagName(token) == "--format")
            presetFormat = lower(flagValue(token));
    const CLI::Option* format = command.get_option_no_throw("--format");
    // A preset with "--format=JPG" and a command giving "--format jpg" compare equal, so the
    // preset's --quality stays. Giving "--format png" sets formatChanged and drops it.
    const bool formatChanged = format && format->count() > 0 && !format->results().empty() &&
                               lower(format->results().back()) != presetFormat;

    std::vector<std::string> kept;
    for (const std::string& token : *preset.arguments) {
        const std::string flag = flagName(token);
        // A token not starting with "-", or naming an option this command lacks, fails the whole
        // run rather than being skipped silently.
        const CLI::Option* stored = token.rfind("-", 0) == 0 ? command.get_option_no_throw(flag) : nullptr;
        if (!stored) {
            env.err << "brimvale: --preset: preset \"" << name << "\" holds \"" << token
                    << "\", which this command does not take\n";
            return std::nullopt;
        }
        // A preset flag gives way when the same flag was given, or when a given option excludes
        // it.
        bool overridden = isGiven(flag);
        for (const CLI::Option* g : given)
            overridden = overridden || g->get_excludes().count(const_cast<CLI::Option*>(stored)) > 0;
        // The given flag drops the preset's dependent one, e.g. a given --resize drops the
        // preset's --cut. --format only does so when it actually changes the format.
        for (const auto& [cause, dependent] : kDependentFlags)
            if (flag == dependent && isGiven(cause) && (std::string_view(cause) != "--format" || formatChanged))
                overridden = true;
        if (!overridden)
            kept.push_back(token);
    }
    // After everything given (a bare flag there cannot take a following word
    // as its value), before any "--" that ends the options.
    std::vector<std::string> out = args;
    // With no "--" present, find returns end() and the kept flags go after everything given.
    const auto end = std::find(out.begin(), out.end(), "--");
    out.insert(end, kept.begin(), kept.end());
    return out;
}

}  // namespace brimvale::cli
