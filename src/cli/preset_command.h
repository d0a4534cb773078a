#pragma once
// "brimvale preset save|list|show|delete": named sets of convert flags in the
// settings folder, and how "--preset NAME" lays a preset's flags under the
// ones given on the command line.
#include <optional>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace brimvale {
struct ConvertSettings;
}

namespace brimvale::cli {

struct CliEnvironment;

class PresetCommand {
public:
    PresetCommand(CLI::App& app, CliEnvironment& env);
    /// "preset save": the convert flags are registered on it by the caller.
    CLI::App& saveCommand() { return *m_save; }
    bool saveParsed() const;
    /// "preset list", "show" or "delete" was given.
    bool otherParsed() const;
    /// Stores the flags given to "preset save" with the settings they make.
    int save(const ConvertSettings& settings);
    int run();

private:
    int list();
    int show();
    int remove();

    CliEnvironment& m_env;
    CLI::App* m_preset = nullptr;
    CLI::App* m_save = nullptr;
    CLI::App* m_list = nullptr;
    CLI::App* m_show = nullptr;
    CLI::App* m_delete = nullptr;
    std::string m_name;
};

/// `args` (a whole command line, parsed into `command`, which names preset
/// `name` with --preset) with the preset's stored flags appended, except
/// those a given flag overrides: the same flag, one that excludes it, or one
/// that changes what it depends on (a different -f drops the preset's
/// encoder flags). nullopt after reporting why on env.err.
std::optional<std::vector<std::string>> withPresetFlags(const std::vector<std::string>& args, CLI::App& command,
                                                        const std::string& name, CliEnvironment& env);

}  // namespace brimvale::cli
