#pragma once
// "brimvale watermark-template": designs a text watermark from the command
// line (a box and any number of styled texts, or an existing template to
// start from) and writes the three files the editor writes ("Wobj.w",
// "Wpng.w", "Wmsg.w"), through the same writer.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "watermark/watermark_template.h"

namespace CLI {
class App;
class Option;
}

namespace brimvale::cli {

struct CliEnvironment;

/// One --text with the style flags that apply to it.
struct TemplateText {
    std::string words;
    std::optional<std::pair<int, int>> at;   // top-left corner of its box; nullopt: centred on the box
    TextStyle style;
};

/// What the command was asked for; unset box values keep the editor's new
/// canvas (or the --from template's box).
struct WatermarkTemplateArgs {
    std::string folder;                     // empty: the settings folder
    std::string from;                       // a "Wobj.w" to start from
    std::optional<int> width, height;       // box size, 100..1000
    std::optional<Color> boxColour;
    std::optional<int> opacity;             // box transparency, 0 = invisible box
    std::vector<TemplateText> texts;
};

/// The subcommand, registered on `app`; after parsing, run() gives the exit
/// status when it was the command given.
class WatermarkTemplateCommand {
public:
    WatermarkTemplateCommand(CLI::App& app, CliEnvironment& env);
    bool parsed() const;
    int run();

private:
    /// Walks the options in the order given, so style flags land on the
    /// --text before them; false (after reporting) for a bad value.
    bool collect(WatermarkTemplateArgs& args);

    CLI::App* m_command = nullptr;
    CliEnvironment& m_env;
    std::string m_folder, m_from;
    CLI::Option* m_width = nullptr;
    CLI::Option* m_height = nullptr;
    CLI::Option* m_boxColour = nullptr;
    CLI::Option* m_opacity = nullptr;
    CLI::Option* m_text = nullptr;
    CLI::Option* m_at = nullptr;
    CLI::Option* m_font = nullptr;
    CLI::Option* m_size = nullptr;
    CLI::Option* m_colour = nullptr;
    CLI::Option* m_angle = nullptr;
    CLI::Option* m_align = nullptr;
    CLI::Option* m_bold = nullptr;
    CLI::Option* m_italic = nullptr;
    CLI::Option* m_underline = nullptr;
    CLI::Option* m_strike = nullptr;
    CLI::Option* m_shadow = nullptr;
};

/// Writes the three files for `args`; returns the exit status and reports on
/// `env`.
int makeWatermarkTemplate(const WatermarkTemplateArgs& args, CliEnvironment& env);

}  // namespace brimvale::cli
