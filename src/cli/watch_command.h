#pragma once
// "brimvale watch IN -o OUT [convert flags]": a hot folder. Converts the
// pictures already in IN, then every picture that appears there once it is
// completely written (closed by its writer, or moved in, and unchanged for a
// settling time), and keeps running until interrupted; --once converts what
// is there and ends.
#include <functional>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace brimvale {
struct BatchSummary;
struct ConvertSettings;
}

namespace brimvale::cli {

struct CliEnvironment;

/// Converts `files` with the command's flags; returns convert's exit status
/// and fills `summary` (empty when no batch ran).
using ConvertFiles = std::function<int(const std::vector<std::string>& files, BatchSummary& summary)>;

class WatchCommand {
public:
    WatchCommand(CLI::App& app, CliEnvironment& env);
    /// The subcommand, for the convert flags to be registered on.
    CLI::App& command() { return *m_command; }
    bool parsed() const;
    /// Watches until cancelled (exit 130) or, with --once, until what was
    /// there is converted (convert's status). `settings` give the output
    /// folder, whose files are never taken as new pictures.
    int run(const ConvertSettings& settings, bool recursive, bool quiet, const ConvertFiles& convert);

private:
    CLI::App* m_command = nullptr;
    CliEnvironment& m_env;
    std::string m_folder;
    bool m_once = false;
    bool m_newOnly = false;
    int m_settleMs = 500;
};

}  // namespace brimvale::cli
