#pragma once
// "brimvale watermark-template": designs a one-text watermark from the command
// line and writes the three files the editor writes ("Wobj.w", "Wpng.w",
// "Wmsg.w").
#include <string>

namespace CLI {
class App;
}

namespace brimvale::cli {

struct CliEnvironment;

/// The options of the command, with the editor's defaults.
struct WatermarkTemplateArgs {
    std::string folder;              // empty: the settings folder
    std::string words;
    std::string face = "Tahoma";
    int points = 8;
    std::string colour = "000000";     // RRGGBB
    std::string boxColour = "FFFFFF";  // RRGGBB
    double angle = 0;                // degrees, -90..90
    bool shadow = false;
    int opacity = 0;                 // box transparency, 0 = invisible box
};

/// The subcommand, registered on `app`; after parsing, run() gives the exit
/// status when it was the command given.
class WatermarkTemplateCommand {
public:
    WatermarkTemplateCommand(CLI::App& app, CliEnvironment& env);
    bool parsed() const;
    int run();

private:
    CLI::App* m_command = nullptr;
    CliEnvironment& m_env;
    WatermarkTemplateArgs m_args;
};

/// Writes the three files for `args`; returns the exit status and reports on
/// `env`.
int writeWatermarkTemplate(const WatermarkTemplateArgs& args, CliEnvironment& env);

}  // namespace brimvale::cli
