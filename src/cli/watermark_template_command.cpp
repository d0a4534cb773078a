// "brimvale watermark-template": a box with styled texts, written as the
// template ("Wobj.w"), the rendered box with alpha ("Wpng.w") and the box
// colour and words ("Wmsg.w"), as the text watermark editor does on OK.
#include "cli/watermark_template_command.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "cli/cli_app.h"
#include "platform/app_paths.h"
#include "platform/text_render.h"
#include "watermark/text_layer.h"
#include "watermark/text_watermark.h"

namespace brimvale::cli {

namespace {

// Used both as the subcommand name and as the prefix of every message.
constexpr const char* kCommand = "watermark-template";
// Room around a centred, shadowed text for the blurred shadow.
constexpr int kShadowRoom = 10;
// How far outside the box a text's corner may be put.
constexpr int kLargestOffset = 2 * kLargestBox;

int usage(CliEnvironment& env, const std::string& message)
{
    // The callers in collect ignore the returned status and return false themselves.
    env.err << "brimvale " << kCommand << ": " << message << "\nRun with --help for more information.\n";
    return kExitUsage;
}

// "RRGGBB" (an optional leading "#") as a platform colour.
std::optional<Color> parseColour(std::string_view text)
{
    // Example: "#FF8000" parses to 0xFF8000, giving red 255, green 128 and blue 0.
    if (!text.empty() && text[0] == '#')
        text.remove_prefix(1);
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    // The length test comes after parsing, so "12345" and "1234567" fail even though they parse.
    // from_chars takes no sign or "0x", so those fail as well.
    if (text.size() != 6 || ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return rgbColor(uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value));
}

bool parseInt(std::string_view text, int& value)
{
    // The whole text must be consumed. Empty text fails, and so does a value too large for int,
    // which sets ec.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

// "X,Y", each within kLargestOffset of the box.
std::optional<std::pair<int, int>> parsePoint(std::string_view text)
{
    // Only the first comma splits the text, so "10,20,30" fails: "20,30" is not wholly a number.
    const size_t comma = text.find(',');
    int x = 0, y = 0;
    if (comma == std::string_view::npos || !parseInt(text.substr(0, comma), x) ||
        !parseInt(text.substr(comma + 1), y) || std::abs(x) > kLargestOffset || std::abs(y) > kLargestOffset)
        return std::nullopt;
    return std::pair{x, y};
}

// Keys are lower case; collect lower-cases the --align value before looking it up.
const std::map<std::string, uint8_t> kAlignments = {
    {"left", kAlignLeft}, {"center", kAlignCentre}, {"centre", kAlignCentre}, {"right", kAlignRight}};

// Places the texts and, unless given or taken from --from, sizes the box so
// they fit: the editor's new canvas, grown up to the largest box.
void layOut(TextLayer& canvas, const WatermarkTemplateArgs& a, std::vector<VectorObject>& texts,
            BoxSettings& box, bool sized)
{
    // Texts are built at 0,0 and moved only after the box size is known.
    for (size_t i = 0; i < a.texts.size(); ++i)
        texts.push_back(makeTextObject(a.texts[i].style, a.texts[i].words, 0, 0));
    // A box loaded with --from keeps its size here. Only --width and --height, applied earlier,
    // change it.
    if (!sized) {
        for (size_t i = 0; i < texts.size(); ++i) {
            const VectorObject& o = texts[i];
            // The shadow margin applies only to centred texts. A text placed with --at reaches
            // exactly to its corner plus its size.
            const int room = a.texts[i].style.shadow ? 2 * kShadowRoom : 0;
            const auto& at = a.texts[i].at;
            // Example: a 120-wide shadowed text without --at needs 140. With --at 50,... it needs
            // 170. The box only grows from the BoxSettings default.
            if (!a.width)
                box.width = std::max(box.width, at ? at->first + o.width() : o.width() + room);
            if (!a.height)
                box.height = std::max(box.height, at ? at->second + o.height() : o.height() + room);
        }
        // Texts that need more than kLargestBox are cut, and the warning in makeWatermarkTemplate
        // reports them.
        box.width = std::clamp(box.width, kSmallestBox, kLargestBox);
        box.height = std::clamp(box.height, kSmallestBox, kLargestBox);
    }
    setCanvasBox(canvas, box);
    for (size_t i = 0; i < texts.size(); ++i) {
        VectorObject& o = texts[i];
        const auto& at = a.texts[i].at;
        // Example: a 100-wide text in a 260 box is placed at x 80. The integer division makes the
        // offset negative when the text is wider than the box.
        o.moveBy(at ? at->first : (box.width - o.width()) / 2, at ? at->second : (box.height - o.height()) / 2);
        canvas.addObject(o);
    }
}

}  // namespace

int makeWatermarkTemplate(const WatermarkTemplateArgs& a, CliEnvironment& env)
{
    // --from alone is allowed: the template is written again with its own texts and any new box
    // settings.
    if (a.texts.empty() && a.from.empty())
        return usage(env, "give --text WORDS (or --from FILE to start from a template)");
    for (const TemplateText& t : a.texts)
        if (t.words.empty())
            return usage(env, "--text: the words are empty");
    if (!platform::ensureTextRendering()) {
        env.err << "brimvale " << kCommand << ": text cannot be drawn in this process\n";
        return kExitFailed;
    }

    TextLayer canvas;
    BoxSettings box;
    bool sized = false;
    if (!a.from.empty()) {
        if (!platform::fileExists(a.from))
            return usage(env, "--from: no template " + a.from);
        if (!canvas.loadLayersAndObjects(a.from))
            return usage(env, "--from: " + a.from + " is not a text watermark template");
        // The box colour from the words file beside it, else from the box itself.
        const std::string words =
            (std::filesystem::path(a.from).parent_path() / std::string(kTemplateWordsFile)).string();
        // The box colour comes from the words file if it can be read, otherwise from the top-left
        // pixel of layer 0, otherwise white.
        const Image& bitmap = canvas.layer(0).bitmap;
        Color colour = bitmap.empty() ? kWhite : toColor(bitmap.pixelRGB(0, 0));
        if (platform::fileExists(words))
            colour = readTemplateColour(words).value_or(colour);
        keepBoxOnly(canvas, colour);
        box = canvasBox(canvas, colour);
        // Marks the loaded box as already sized, so layOut does not grow it to fit the texts.
        sized = true;
    } else {
        newCanvas(canvas);
    }
    // Explicit values override both the default box and a loaded one.
    if (a.width)
        box.width = *a.width;
    if (a.height)
        box.height = *a.height;
    if (a.boxColour)
        box.colour = *a.boxColour;
    // The --opacity value, already limited to 0..255 by the option check, is stored as given in
    // the transparency field.
    if (a.opacity)
        box.transparency = uint8_t(*a.opacity);

    std::vector<VectorObject> texts;
    layOut(canvas, a, texts, box, sized);
    // The check runs after layOut because only then are the texts on the canvas.
    if (textHasBoxColour(canvas, box.colour))
        return usage(env, "Please do not set text colors same as background color.");
    for (size_t i = 0; i < texts.size(); ++i) {
        const VectorObject& o = texts[i];
        // right and bottom are compared with >=, so the last column and row of the box count as
        // outside. An overflowing text is only warned about; the files are still written.
        if (o.left < 0 || o.top < 0 || o.right >= box.width || o.bottom >= box.height)
            env.err << "brimvale " << kCommand << ": warning: text " << i + 1 << " (\"" << o.text << "\", "
                    << o.width() << " x " << o.height() << " at " << o.left << ',' << o.top
                    << ") does not fit in the " << box.width << " x " << box.height << " box and is cut\n";
    }

    std::string folder = a.folder;
    if (folder.empty()) {
        platform::ensureSettingsFolder();
        folder = platform::settingsFolder();
    } else {
        std::error_code ec;
        // A creation error is ignored here; the folderExists test below catches it. The slash is
        // needed because the output names are appended directly to the folder.
        std::filesystem::create_directories(folder, ec);
        if (folder.back() != '/')
            folder += '/';
    }
    if (!platform::folderExists(folder)) {
        env.err << "brimvale " << kCommand << ": cannot create the folder " << folder << '\n';
        return kExitFailed;
    }
    // A non-empty string is the save error, passed through unchanged.
    if (const std::string problem = saveTextWatermarkTemplate(canvas, box.colour, folder); !problem.empty()) {
        env.err << "brimvale " << kCommand << ": " << problem << '\n';
        return kExitFailed;
    }
    env.out << "Wrote " << folder << kTextWatermarkTemplateFile << ", " << folder << kTemplatePictureFile << " and "
            << folder << kTemplateWordsFile << '\n';
    return kExitOk;
}

WatermarkTemplateCommand::WatermarkTemplateCommand(CLI::App& app, CliEnvironment& env) : m_env(env)
{
    CLI::App* c = app.add_subcommand(kCommand, "Write a text watermark (for convert --text-watermark): "
                                               "Wobj.w, Wpng.w and Wmsg.w");
    m_command = c;
    // TakeAll keeps every occurrence of an option, which collect needs to replay them in order.
    const auto each = CLI::MultiOptionPolicy::TakeAll;
    c->add_option("-o,--out", m_folder, "Folder the three files go to (default: the settings folder)")
        ->type_name("DIR");
    c->add_option("--from", m_from, "Start from a template (its Wmsg.w beside it gives the box colour); "
                                    "its texts stay and the --text given are added")
        ->type_name("FILE");
    // These options have no bound variables. collect reads their raw results from the Option
    // pointers.
    m_width = c->add_option("--width", "Box width (default 260, or wider when the texts need it)")
                  ->check(CLI::Range(kSmallestBox, kLargestBox).description(""))
                  ->type_name("100..1000");
    m_height = c->add_option("--height", "Box height (default 100, or taller when the texts need it)")
                   ->check(CLI::Range(kSmallestBox, kLargestBox).description(""))
                   ->type_name("100..1000");
    m_boxColour = c->add_option("--box-color", "Box colour (default FFFFFF)")->type_name("RRGGBB");
    m_opacity = c->add_option("--opacity", "Box opacity, 0: only the texts show (default 0)")
                    ->check(CLI::Range(0, 255).description(""))
                    ->type_name("0..255");

    m_text = c->add_option("--text", "Add a text with these words; the style options after it apply to it")
                 ->type_name("WORDS")
                 ->multi_option_policy(each);
    m_at = c->add_option("--at", "Top-left corner of the text's box in the box (default: centred)")
               ->type_name("X,Y")
               ->multi_option_policy(each);
    m_font = c->add_option("--font", "Font family (default Tahoma)")->type_name("FAMILY")->multi_option_policy(each);
    m_size = c->add_option("--size", "Font size in points (default 8)")
                 ->check(CLI::Range(kSmallestFontSize, kLargestFontSize).description(""))
                 ->type_name("PT")
                 ->multi_option_policy(each);
    m_colour = c->add_option("--color", "Text colour (default 000000)")->type_name("RRGGBB")->multi_option_policy(each);
    m_angle = c->add_option("--angle", "Rotation in degrees, counter-clockwise (default 0)")
                  ->check(CLI::Range(-90.0, 90.0).description(""))
                  ->type_name("-90..90")
                  ->multi_option_policy(each);
    m_align = c->add_option("--align", "Alignment in the text's box (default left)")
                  ->check(CLI::IsMember({"left", "center", "centre", "right"}, CLI::ignore_case).description(""))
                  ->type_name("left|center|right")
                  ->multi_option_policy(each);
    auto flag = [&](const char* name, const char* what) {
        const std::string description = what;
        // disable_flag_override makes the flags reject an explicit value such as "--bold=false".
        return c->add_flag(name, description)->multi_option_policy(each)->disable_flag_override();
    };
    m_bold = flag("--bold", "Bold");
    m_italic = flag("--italic", "Italic");
    m_underline = flag("--underline", "Underlined");
    m_strike = flag("--strike", "Struck out");
    m_shadow = flag("--shadow", "Soft shadow under the text");
    c->footer("Each --text adds a text; --at, --font, --size, --color, --angle, --align, --bold, --italic,\n"
              "--underline, --strike and --shadow after it style that text, and given before the first\n"
              "--text they are the defaults of every text. A text's box is 100 x 50 or as large as its\n"
              "words need. The output opens in the window's text watermark editor.\n"
              "Example: brimvale watermark-template --width 300 --text Brimvale --size 20 --bold --at 10,10\n"
              "         --text \"(c) 2026\" --color 0000FF --angle 30 --shadow --at 150,40 -o wm");
}

bool WatermarkTemplateCommand::parsed() const
{
    return m_command->parsed();
}

bool WatermarkTemplateCommand::collect(WatermarkTemplateArgs& a)
{
    a.folder = m_folder;
    a.from = m_from;
    // For the single-value options the last occurrence wins. The range checks ran during parsing,
    // so parseInt failing here just leaves the field unset.
    auto single = [](CLI::Option* o) { return o->results().back(); };
    int value = 0;
    if (m_width->count() && parseInt(single(m_width), value))
        a.width = value;
    if (m_height->count() && parseInt(single(m_height), value))
        a.height = value;
    if (m_opacity->count() && parseInt(single(m_opacity), value))
        a.opacity = value;
    if (m_boxColour->count()) {
        a.boxColour = parseColour(single(m_boxColour));
        if (!a.boxColour) {
            usage(m_env, "--box-color: expected RRGGBB, not \"" + single(m_boxColour) + "\"");
            return false;
        }
    }

    // The options in the order given: a style option styles the latest
    // --text, or every text when no --text came yet.
    TextStyle defaults;
    std::optional<std::pair<int, int>> defaultAt;
    std::map<CLI::Option*, size_t> seen;
    // parse_order lists an option once per occurrence. `seen` counts them to pick the matching
    // result. Example: "--text A --size 20 --text B --size 30" gives A size 20 and B size 30.
    for (CLI::Option* o : m_command->parse_order()) {
        const size_t index = seen[o]++;
        // An occurrence with no stored result is skipped rather than read out of range.
        if (index >= o->results().size())
            continue;
        const std::string& v = o->results()[index];
        if (o == m_text) {
            // Each text gets a copy of the defaults as they are now. Style options given after it
            // change only its own copy.
            a.texts.push_back({v, defaultAt, defaults});
            continue;
        }
        TextStyle& s = a.texts.empty() ? defaults : a.texts.back().style;
        if (o == m_at) {
            const auto at = parsePoint(v);
            if (!at) {
                usage(m_env, "--at: expected X,Y (-2000..2000 each), not \"" + v + "\"");
                return false;
            }
            (a.texts.empty() ? defaultAt : a.texts.back().at) = at;
        } else if (o == m_font) {
            s.face = v;
        } else if (o == m_size) {
            // A value that fails to parse leaves the size unchanged. The option's range check has
            // already run.
            parseInt(v, s.points);
        } else if (o == m_colour) {
            const std::optional<Color> c = parseColour(v);
            if (!c) {
                usage(m_env, "--color: expected RRGGBB, not \"" + v + "\"");
                return false;
            }
            s.colour = *c;
        } else if (o == m_angle) {
            char* end = nullptr;
            s.angle = std::strtod(v.c_str(), &end);
            // The whole text must be consumed by strtod, and infinities and NaN are rejected. Only
            // values within -90..90 degrees are accepted.
            if (v.empty() || *end || !std::isfinite(s.angle) || std::fabs(s.angle) > 90) {
                usage(m_env, "--angle: expected -90..90, not \"" + v + "\"");
                return false;
            }
        } else if (o == m_align) {
            std::string name = v;
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
            // at() cannot miss here: the IsMember check limits the value to the four names,
            // compared in lower case.
            s.alignment = kAlignments.at(name);
        } else if (o == m_bold) {
            s.bold = true;
        } else if (o == m_italic) {
            s.italic = true;
        } else if (o == m_underline) {
            s.underline = true;
        } else if (o == m_strike) {
            s.strikeOut = true;
        } else if (o == m_shadow) {
            s.shadow = true;
        }
    }
    return true;
}

int WatermarkTemplateCommand::run()
{
    WatermarkTemplateArgs args;
    // collect has already printed the usage message when it fails.
    if (!collect(args))
        return kExitUsage;
    return makeWatermarkTemplate(args, m_env);
}

}  // namespace brimvale::cli
