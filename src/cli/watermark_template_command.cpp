// "brimvale watermark-template": one text on a box, written as the template
// ("Wobj.w"), the rendered box with alpha ("Wpng.w") and the box colour and
// words ("Wmsg.w"), as the text watermark editor does on OK.
#include "cli/watermark_template_command.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <optional>

#include "cli/cli_app.h"
#include "formats/codec_params.h"
#include "formats/png.h"
#include "image/image_ops.h"
#include "platform/app_paths.h"
#include "platform/byte_stream.h"
#include "platform/file_replace.h"
#include "platform/text_render.h"
#include "watermark/text_layer.h"
#include "watermark/text_draw.h"

namespace brimvale::cli {

namespace {

constexpr const char* kCommand = "watermark-template";
// Box size limits of the editor.
constexpr int kSmallestBox = 100;
constexpr int kLargestBox = 1000;
// The editor's new canvas.
constexpr int kCanvasWidth = 260;
constexpr int kCanvasHeight = 100;
// Room around a shadowed text for the blurred shadow.
constexpr int kShadowRoom = 10;

int usage(CliEnvironment& env, const std::string& message)
{
    env.err << "brimvale " << kCommand << ": " << message << "\nRun with --help for more information.\n";
    return kExitUsage;
}

// "RRGGBB" (an optional leading "#") as a platform colour.
std::optional<Color> parseColour(std::string_view text)
{
    if (!text.empty() && text[0] == '#')
        text.remove_prefix(1);
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (text.size() != 6 || ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return rgbColor(uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value));
}

bool isBlank(std::string_view s)
{
    return std::all_of(s.begin(), s.end(), [](char c) { return uint8_t(c) <= ' '; });
}

// The text object the editor would create, sized to its words and centred on
// the canvas, which grows (within the editor's limits) when the words need it.
void layOut(TextLayer& view, const WatermarkTemplateArgs& a, Color colour, Color box)
{
    VectorObject& t = view.object(-1);
    t.penStyle = kPenNone;
    t.brushStyle = kBrushNone;
    t.editable = 1;
    view.setObjFont(-1, makeLogicalFont(a.face, a.points), colour);
    view.setObjFontAngle(-1, a.angle);
    t.softShadow.enabled = a.shadow;
    t.text = a.words;
    const int h = view.addObject();

    const platform::TextExtent e = platform::measureText(textFontFor(t, 1, 0, true), a.words);
    const long double theta =
        (long double)view.object(h).font.escapement / 10 * std::numbers::pi_v<long double> / 180;
    const long double c = std::fabs(std::cos(theta)), s = std::fabs(std::sin(theta));
    // Left-aligned text turned counter-clockwise starts its height's share further right.
    const long double lead = theta > 0 ? e.height * s : 0;
    const int turnedW = int(std::ceil(e.width * c + e.height * s + lead)) + 4;
    const int turnedH = int(std::ceil(e.width * s + e.height * c)) + 4;
    const int room = a.shadow ? 2 * kShadowRoom : 0;
    const int canvasW = std::clamp(std::max(kCanvasWidth, turnedW + room), kSmallestBox, kLargestBox);
    const int canvasH = std::clamp(std::max(kCanvasHeight, turnedH + room), kSmallestBox, kLargestBox);
    const int boxW = std::min(turnedW, canvasW);
    const int boxH = std::min(turnedH, canvasH);
    view.setObjLeft(h, (canvasW - boxW) / 2);
    view.setObjTop(h, (canvasH - boxH) / 2);
    view.setObjWidth(h, boxW);
    view.setObjHeight(h, boxH);

    Layer& layer = view.layer(0);
    layer.bitmap.allocate(canvasW, canvasH, PixelFormat::rgb24);
    layer.bitmap.fill(box);
    layer.displayWidth = canvasW;
    layer.displayHeight = canvasH;
    layer.transparency = uint8_t(a.opacity);
}

}  // namespace

int writeWatermarkTemplate(const WatermarkTemplateArgs& a, CliEnvironment& env)
{
    const std::optional<Color> colour = parseColour(a.colour);
    if (!colour)
        return usage(env, "--color: expected RRGGBB, not \"" + a.colour + "\"");
    const std::optional<Color> box = parseColour(a.boxColour);
    if (!box)
        return usage(env, "--box-color: expected RRGGBB, not \"" + a.boxColour + "\"");
    if (*colour == *box && !isBlank(a.words))
        return usage(env, "Please do not set text colors same as background color.");
    if (!platform::ensureTextRendering()) {
        env.err << "brimvale " << kCommand << ": text cannot be drawn in this process\n";
        return kExitFailed;
    }

    std::string folder = a.folder;
    std::error_code ec;
    if (folder.empty()) {
        platform::ensureSettingsFolder();
        folder = platform::settingsFolder();
    } else {
        std::filesystem::create_directories(folder, ec);
        if (folder.back() != '/')
            folder += '/';
    }
    if (!platform::folderExists(folder)) {
        env.err << "brimvale " << kCommand << ": cannot create the folder " << folder << '\n';
        return kExitFailed;
    }

    TextLayer view;
    layOut(view, a, *colour, *box);
    const std::string objPath = folder + "Wobj.w";
    const std::string pngPath = folder + "Wpng.w";
    const std::string msgPath = folder + "Wmsg.w";

    // The template keeps the objects as objects: written before they are drawn in.
    if (!view.saveLayersAndObjects(objPath, kLayersDeflate)) {
        env.err << "brimvale " << kCommand << ": cannot write " << objPath << '\n';
        return kExitFailed;
    }
    view.setCurrentLayer(0);
    view.drawObjectsIntoPicture(true);
    Image& canvas = view.layer(0).bitmap;
    // Only the box colour itself takes the box transparency; text edges stay opaque.
    ImageOps keying(&canvas);
    const Rgb b = toRGB(*box);
    keying.setTransparentColors(packRGB(b.r, b.g, b.b), packRGB(b.r, b.g, b.b), a.opacity);
    MemoryOutStream png;
    CodecParams params;
    bool aborting = false;
    ProgressRecord progress;
    progress.aborting = &aborting;
    try {
        writePngStream(png, canvas, params, progress);
    } catch (const std::exception&) {
        aborting = true;
    }
    if (aborting || !platform::replaceFile(pngPath, png.bytes())) {
        env.err << "brimvale " << kCommand << ": cannot write " << pngPath << '\n';
        return kExitFailed;
    }
    std::string words;
    for (const VectorObject& o : view.objects())
        if (o.kind == kObjectText)
            words += o.text + ' ';
    if (!platform::replaceFile(msgPath, std::to_string(*box) + "\r\n" + words + "\r\n")) {
        env.err << "brimvale " << kCommand << ": cannot write " << msgPath << '\n';
        return kExitFailed;
    }
    env.out << "Wrote " << objPath << ", " << pngPath << " and " << msgPath << '\n';
    return kExitOk;
}

WatermarkTemplateCommand::WatermarkTemplateCommand(CLI::App& app, CliEnvironment& env) : m_env(env)
{
    WatermarkTemplateArgs& a = m_args;
    CLI::App* c = app.add_subcommand(kCommand, "Write a text watermark (for convert --text-watermark): "
                                               "Wobj.w, Wpng.w and Wmsg.w");
    m_command = c;
    c->add_option("-o,--out", a.folder, "Folder the three files go to (default: the settings folder)")
        ->type_name("DIR");
    c->add_option("--text", a.words, "The words")->type_name("WORDS")->required();
    c->add_option("--font", a.face, "Font family")->type_name("FAMILY")->capture_default_str();
    c->add_option("--size", a.points, "Font size in points")
        ->check(CLI::Range(1, 500).description(""))
        ->type_name("PT")
        ->capture_default_str();
    c->add_option("--color", a.colour, "Text colour")->type_name("RRGGBB")->capture_default_str();
    c->add_option("--box-color", a.boxColour, "Box colour")->type_name("RRGGBB")->capture_default_str();
    c->add_option("--angle", a.angle, "Rotation, counter-clockwise")
        ->check(CLI::Range(-90.0, 90.0).description(""))
        ->type_name("-90..90")
        ->capture_default_str();
    c->add_flag("--shadow", a.shadow, "Soft shadow under the text");
    c->add_option("--opacity", a.opacity, "Box opacity (0: only the text shows)")
        ->check(CLI::Range(0, 255).description(""))
        ->type_name("0..255")
        ->capture_default_str();
}

bool WatermarkTemplateCommand::parsed() const
{
    return m_command->parsed();
}

int WatermarkTemplateCommand::run()
{
    return writeWatermarkTemplate(m_args, m_env);
}

}  // namespace brimvale::cli
