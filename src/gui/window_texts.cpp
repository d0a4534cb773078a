/*
 * Tables of English and Chinese texts for the program's windows: the main window, custom
 * selection, removal confirmation, the about box and the text watermark editor. Each window
 * function returns a WindowTexts that pairs ControlText entries (a control name, whether the text
 * is its caption or its hint, and the text pair) with ControlItems lists that give a control's
 * item texts by index. All the tables have static storage, either as constexpr arrays or as
 * function-local statics, so whatever the returned values refer to outlives the call. The file
 * also gives the interface font for each language and the picture file filters, which
 * pictureFilterString turns into a file dialog filter string.
 */
#include "gui/window_texts.h"

#include <array>

#include "convert/batch_texts.h"

namespace brimvale::gui {

namespace {

using Items = std::span<const std::string_view>;

// The role records that this text replaces the control's caption.
constexpr ControlText caption(std::string_view name, UiText text)
{
    return {name, TextRole::caption, text};
}

// The role records that this text goes to the control's hint rather than its caption.
constexpr ControlText hint(std::string_view name, UiText text)
{
    return {name, TextRole::hint, text};
}

// One text for both languages, as with "DPI:" and the per-format filter names.
constexpr UiText same(std::string_view t)
{
    return {t, t};
}

// Texts that several controls or windows show.
constexpr UiText kAddSourceFilesItem{"&Add Source Files", "添加图片源文件(&A)"};
// These shared pairs keep the main menu and the context menu identical where both languages agree.
constexpr UiText kSelectAll{"Select &All", "全部选择(&Y)"};
constexpr UiText kSelectNone{"&Clear Selection", "全部不选择(&N)"};
constexpr UiText kInvert{"&Invert Selection", "反向选择(&E)"};
constexpr UiText kCustomSelection{"C&ustom Selection", "自定义选择(&C)"};
// Only the English side is shared here; each menu pairs it with its own Chinese text in the table
// below.
constexpr std::string_view kWider = "Select &Wider";
constexpr std::string_view kHigher = "Select &Higher";
constexpr std::string_view kRemoveSelection = "Remove &Selection";
constexpr std::string_view kRemoveAll = "&Remove All";
constexpr UiText kScale{"Scale:", "比例:"};
constexpr UiText kValue{"Value:", "值:"};
constexpr std::string_view kAction = "Action";   // the watermark and frame switches alike
constexpr UiText kOk{"&Ok", "确定(&O)"};
constexpr UiText kCancel{"&Cancel", "取消(&C)"};
constexpr UiText kAnd{"And", "到"};

// ---- main window ----

constexpr ControlText kMainTexts[] = {
    // toolbar
    caption("BtnAdd", {"Add Source Files", "添加图片源文件"}),
    caption("BtnOpenDFolder", {"Browse Destination", "打开目的文件夹"}),
    caption("BtnStartConvert", {"Start Convert", "开始转换"}),
    caption("BtnHelp", {"Help", "帮 助"}),
    caption("BtnHomepage", {"Homepage", "主 页"}),
    // main menu
    caption("M_Files", {"  &File  ", "  文件(&F) "}),
    caption("M_Convert", {"  &Convert  ", "  操作(&C) "}),
    caption("M_Presets", {"  &Presets  ", "  预设(&P) "}),
    caption("M_Help", {"  &Help  ", "  帮助(&H) "}),
    caption("M_AddSourceFiles", kAddSourceFilesItem),
    caption("M_OpenDFolder", {"&Browse Destination", "打开目的文件夹(&O)"}),
    caption("M_Close", {"E&xit", "退出(&X)"}),
    caption("M_SelAll", kSelectAll),
    caption("M_SelNone", kSelectNone),
    caption("M_SelD", kInvert),
    caption("M_SelWidth", {kWider, "选择宽度大的源文件(&W)"}),
    caption("M_SelHeight", {kHigher, "选择高度大的源文件(&H)"}),
    caption("M_SelCus", kCustomSelection),
    caption("M_DeleteSelected", {kRemoveSelection, "移除选择的源文件(&S)"}),
    caption("M_DeleteAll", {kRemoveAll, "移除所有源文件(&D)"}),
    caption("M_Start", {"S&tart Convert", "开始转换(&S)"}),
    caption("M_HelpContent", {"&Help Content", "帮助主题(&H)"}),
    caption("M_HomePage", {"Home&page", "主页(&P)"}),
    caption("M_About", {"&About", "关于(&A)"}),
    caption("M_PresetSave", {"&Save Options as Preset…", "将设置保存为预设(&S)…"}),
    caption("M_PresetDelete", {"&Delete Preset…", "删除预设(&D)…"}),
    // the list's context menu: shorter Chinese words than the main menu's
    caption("PM_Add", kAddSourceFilesItem),
    caption("PM_SelAll", kSelectAll),
    caption("PM_SelNone", kSelectNone),
    caption("PM_SelD", kInvert),
    caption("PM_SelWidth", {kWider, "选择宽度大的(&W)"}),
    caption("PM_SelHeight", {kHigher, "选择高度大的(&H)"}),
    caption("PM_SelCus", kCustomSelection),
    caption("PM_Delete", {kRemoveSelection, "移除选择(&S)"}),
    caption("PM_DeleteAll", {kRemoveAll, "移除所有(&D)"}),
    // list, preview and option panel headers
    caption("Label12", {"Source Files", "源图片文件"}),
    caption("Label13", {"Preview", "预览"}),
    caption("CheckBoxTran", {"Transparent", "透明"}),
    caption("Label21", {"Range:", "色差:"}),
    caption("BtnRefreshPrev", {"Refresh preview", "刷新预览图"}),
    caption("Label14", {"Convert Options", "转换设置"}),
    caption("TabSheet1", {"General", "常规"}),
    caption("TabSheet2", {"Resize", "尺寸"}),
    caption("TabSheet3", {"Effects", "效果"}),
    caption("TabSheet4", {"Watermark", "水印"}),
    caption("TabSheet5", {"Frame", "边框"}),
    caption("TabSheet6", {"Photo", "照片"}),
    // General
    caption("Label1", {"Destination:", "转换文件保存到:"}),
    caption("CheckBoxPathOr", {"Source folder", "源文件所在路径"}),
    hint("BtnSelPath", {"Select Folder", "选择文件夹"}),
    caption("RadioGroupRename", {"File Exists", "文件重名"}),
    caption("Label2", {"Format:", "转换格式:"}),
    caption("Label3", {"Color:", "颜色:"}),
    caption("CheckBoxDPI", same("DPI:")),
    // Resize
    caption("CheckBoxResize", {"Resize Image", "调整大小"}),
    caption("CheckBoxRotate", {"Rotate", "旋转"}),
    caption("CheckBoxCut", {"Cut", "超出范围剪切"}),
    caption("Label4", {"Width:", "宽度:"}),
    caption("Label5", {"Height:", "高度:"}),
    caption("Label10", kScale),
    caption("Label6", {"Filter:", "过滤:"}),
    caption("LabelFlip", {"Flip:", "翻转:"}),
    caption("CheckBoxJpegTrim", {"Trim edges in lossless JPEG turns", "无损旋转JPEG时裁掉边缘"}),
    // Photo
    caption("CheckBoxAutoOrient", {"Turn pictures upright by their orientation tag", "按方向标记自动摆正图片"}),
    caption("LabelMetadata", {"Metadata:", "元数据:"}),
    caption("LabelColourSpace", {"Colours:", "色彩:"}),
    // Effects
    caption("RadioGroupBright", {"Brightness", "亮度"}),
    caption("RadioGroupContrast", {"Contrast", "对比度"}),
    caption("Label8", kValue),
    caption("Label9", kValue),
    // Watermark and Frame
    caption("CheckBoxShuiYin", {kAction, "添加水印"}),
    caption("CheckBoxFram", {kAction, "添加边框"}),
    hint("BtnSelFile", {"Select watermark file", "选择水印文件"}),
    hint("BtnWriteText", {"Edit text", "编辑文字水印"}),
    hint("BtnSelFrameFile", {"Select frame file", "选择边框文件"}),
    caption("Label17", {"Transparency:", "透明度:"}),
    caption("Label19", kScale),
    caption("RzGroupBoxPos", {"Position", "位置"}),
    caption("RzGroupBoxSpace", {"Spacing", "边距"}),
    caption("Label15", {"Horizontal:", "水平:"}),
    caption("Label16", {"Vertical:", "垂直:"}),
    caption("Label22", {"Type:", "类型:"}),
};

// Each list gives item texts by position, and every English array here has as many entries as its
// Chinese partner, entry i translating entry i.
constexpr std::string_view kViewEn[] = {"Source", "Effect", "None"};
constexpr std::string_view kViewZh[] = {"源图", "转换后效果", "无"};
constexpr std::string_view kRenameEn[] = {"Replace", "Auto Rename"};
constexpr std::string_view kRenameZh[] = {"覆盖  ", "自动重命名"};
constexpr std::string_view kRotateEn[] = {"90", "- 90", "180"};
constexpr std::string_view kRotateZh[] = {"逆时针90°", "顺时针90°", "180°"};
constexpr std::string_view kFlipEn[] = {"None", "Horizontal", "Vertical"};
constexpr std::string_view kFlipZh[] = {"不翻转", "水平翻转", "垂直翻转"};
constexpr std::string_view kMetadataEn[] = {"Keep all", "Remove all (GPS too)", "Keep the colour profile only"};
constexpr std::string_view kMetadataZh[] = {"全部保留", "全部删除(包括GPS)", "只保留颜色配置文件"};
constexpr std::string_view kColourSpaceEn[] = {"Keep the profile", "Convert to sRGB"};
constexpr std::string_view kColourSpaceZh[] = {"保留颜色配置文件", "转换为sRGB"};
constexpr std::string_view kResizeEn[] = {"Scale", "Input Value"};
constexpr std::string_view kResizeZh[] = {"按比例  ", "指定尺寸"};
// Twelve filters in each language, in the same order as the Chinese list below.
constexpr std::string_view kFilterEn[] = {
    "None  (fastest, lowest quality)", "Triangle (fast, low quality)", "Hermite (slow, best quality)",
    "Bell (slow, best quality)",       "Spline (slow, best quality)",  "Lanczos (slow, best quality)",
    "Mitchell (slow, best quality)",   "Nearest (slow, best quality)", "Linear (fast, good quality)",
    "FastLinear (fast, low quality)",  "Bilinear (slow, best quality)", "Bicubic (slow, best quality)",
};
constexpr std::string_view kFilterZh[] = {
    "None  (速度最快 质量最低)", "Triangle (速度快 质量低)",  "Hermite (速度慢 质量高)",
    "Bell (速度慢 质量高)",      "Spline (速度慢 质量高)",    "Lanczos (速度慢 质量高)",
    "Mitchell (速度慢 质量高)",  "Nearest (速度慢 质量高)",   "Linear (速度快 质量中)",
    "FastLinear (速度快 质量低)", "Bilinear (速度慢 质量高)", "Bicubic (速度慢 质量高)",
};
constexpr std::string_view kToneEn[] = {"Increase", "Decrease", "No Change"};
constexpr std::string_view kToneZh[] = {"增大", "减小", "无变化"};
constexpr std::string_view kWatermarkTypeEn[] = {"Image", "Text"};
constexpr std::string_view kWatermarkTypeZh[] = {"图片水印", "文字水印"};
constexpr std::string_view kColumnsEn[] = {"     File", "Size", "Path"};
constexpr std::string_view kColumnsZh[] = {"    文件", "尺寸", "路径"};

// The format and colour lists own their item texts; these copy the views.
struct ColourItems {
    // Sized by kColourModeCount so that it holds exactly one entry per colour mode.
    std::array<std::string_view, kColourModeCount> english, chinese;
};

// Copies both language views of each colour mode's text, taking modes 0 to kColourModeCount - 1 in
// index order, so item i of the combo box is mode i.
ColourItems colourItems()
{
    ColourItems items;
    for (int i = 0; i < kColourModeCount; ++i) {
        items.english[size_t(i)] = colourMode(i)->text.english;
        items.chinese[size_t(i)] = colourMode(i)->text.chinese;
    }
    return items;
}

}  // namespace

WindowTexts mainWindowTexts()
{
    // Built once on the first call; because it is static, the views kept in the item table below
    // stay valid.
    static const ColourItems colours = colourItems();
    // Only "As Original" is translated; the other formats read the same in both languages.
    static const std::string_view asOriginalEn[] = {outputFormat(kFormatAsOriginal)->text.english};
    // Kept as one-element arrays so that they can be used as an item list like the others; only
    // item 0 of ComboBoxType is given a text.
    static const std::string_view asOriginalZh[] = {outputFormat(kFormatAsOriginal)->text.chinese};
    // Static rather than constexpr because it refers to the colour and format texts, which are
    // read at run time.
    static const ControlItems items[] = {
        {"ComboBoxView", kViewEn, kViewZh},
        {"RadioGroupRename", kRenameEn, kRenameZh},
        {"ComboBoxType", asOriginalEn, asOriginalZh},
        {"ComboBoxColor", colours.english, colours.chinese},
        {"ComboBoxRote", kRotateEn, kRotateZh},
        {"ComboBoxFlip", kFlipEn, kFlipZh},
        {"ComboBoxMetadata", kMetadataEn, kMetadataZh},
        {"ComboBoxColourSpace", kColourSpaceEn, kColourSpaceZh},
        {"RadioGroupResize", kResizeEn, kResizeZh},
        {"ComboBoxFilter", kFilterEn, kFilterZh},
        {"RadioGroupBright", kToneEn, kToneZh},
        {"RadioGroupContrast", kToneEn, kToneZh},
        {"RzComboBoxWMType", kWatermarkTypeEn, kWatermarkTypeZh},
        {"ListViewFiles", kColumnsEn, kColumnsZh},
    };
    // Both tables live for the whole program, so the returned value may keep referring to them.
    return {kMainTexts, items};
}

// ---- custom selection ----

namespace {

// Label1 and Label2 both read "And", one placed between the width limits and the other between the
// height limits.
constexpr ControlText kCustomTexts[] = {
    caption("TFrmCusSel", {"Custom Selection", "自定义选择"}),
    caption("RzCheckBox1", {"Image format", "文件类型"}),
    caption("RzPanel2", {"  Selected format", "  已选"}),
    caption("RzPanel1", {"  All format", "  待选"}),
    caption("RzCheckBox2", {"Image width", "图片宽度"}),
    caption("RzCheckBox3", {"Image Height", "图片高度"}),
    caption("RzButton3", {"&Apply", "应用(&A)"}),
    caption("RzButton4", {"&Close", "关闭(&C)"}),
    caption("Label1", kAnd),
    caption("Label2", kAnd),
};

// Both comparisons test inclusively; the Chinese height words merely read "greater" and "less".
constexpr std::string_view kCompareEn[] = {"At lowest", "At most", "Between"};
// Index 0 is the lower bound, 1 the upper bound and 2 the range, in the same order as kCompareEn.
constexpr std::string_view kCompareWidthZh[] = {"大于等于", "小于等于", "从"};
constexpr std::string_view kCompareHeightZh[] = {"大于", "小于", "从"};

// ComboBoxType takes the width words and RzComboBox1 the height words, each sharing the English
// list.
constexpr ControlItems kCustomItems[] = {
    {"ComboBoxType", kCompareEn, kCompareWidthZh},
    {"RzComboBox1", kCompareEn, kCompareHeightZh},
};

}  // namespace

// Both lists are constexpr arrays, so the returned value stays valid.
WindowTexts customSelectionTexts()
{
    return {kCustomTexts, kCustomItems};
}

// ---- removal confirmation, about box ----

WindowTexts removeConfirmTexts()
{
    // The window title is the message boxes' confirmation title.
    static const ControlText texts[] = {
        caption("TFrmConfim", runtimeText(RuntimeText::confirmTitle)),
        caption("RzButton1", kOk),
        caption("RzButton2", kCancel),
        caption("RzCheckBox1", {"Delete files", "同时删除文件"}),
    };
    // A function-local static, initialised on the first call; the window has no item lists, hence
    // the empty second part.
    return {texts, {}};
}

namespace {

// The about box needs only its title and the OK button.
constexpr ControlText kAboutTexts[] = {
    caption("TFrmAbout", {"About", "关于"}),
    caption("RzButton1", kOk),
};

}  // namespace

WindowTexts aboutTexts()
{
    // Has no item lists; the empty second part reflects that.
    return {kAboutTexts, {}};
}

// ---- text watermark editor ----

namespace {

// The control names match the editor's member names, so each text lands on the widget of the same
// name.
constexpr ControlText kEditorTexts[] = {
    caption("TFrmTextWatermark", {"Edit Text", "编辑文本水印"}),
    caption("BtnAdd", {"Insert Text", "添加文字"}),
    caption("BtnNew", {"New Image", "新 建"}),
    caption("Label1", {"Width:", "宽度"}),
    caption("Label2", {"Height:", "高度"}),
    caption("Label3", {"Transparency:", "透明度"}),
    caption("Label4", {"Color:", "颜色"}),
    hint("FontComboBoxName", {"Font name", "字体"}),
    hint("SpinEditFontSize", {"Font size", "字体大小"}),
    hint("ColorComboBox", {"Font color", "字体颜色"}),
    caption("CheckBoxShadow", {"Shadow", "阴影"}),
    hint("BtnBold", {"Bold", "粗体"}),
    hint("BtnItalic", {"Italic", "斜体"}),
    hint("BtnfsUnderline", {"Underline", "下划线"}),
    hint("RzSpinEditAngle", {"Rotate angle", "旋转角度"}),
    hint("BtnFit", {"Fit", "最适合"}),
    hint("BtnReal", {"Real size", "实际大小"}),
    // The button named for zooming out enlarges (x 1.2), and its hint says so.
    hint("BtnZoomOut", {"Zoom in", "放大"}),
    hint("BtnZoomIn", {"Zoom out", "缩小"}),
    caption("BtnOk", kOk),
    caption("BtnCancel", kCancel),
};

}  // namespace

WindowTexts textEditorTexts()
{
    // The editor has no item lists, so only captions and hints are given.
    return {kEditorTexts, {}};
}

// ---- fonts, picture dialogs ----

InterfaceFont interfaceFont(int language)
{
    // The Chinese language gets "宋体" at 9 points; every other language value gets Tahoma at 8.
    return language == kLanguageChinese ? InterfaceFont{"宋体", 9} : InterfaceFont{"Tahoma", 8};
}

namespace {

// A per-format pair: the shown text ends in its pattern list in parentheses,
// and the patterns are that list.
constexpr PictureFilter formatFilter(std::string_view description)
{
    // The description must end in ')' and contain '('; rfind takes the last '(' and the length
    // drops the closing ')'. For "PaintBrush (*.pcx)" (18 chars) open is 11, giving substr(12, 18
    // - 11 - 2 = 5), which is "*.pcx".
    const size_t open = description.rfind('(');
    return {same(description), description.substr(open + 1, description.size() - open - 2)};
}

// The order here is the order the dialog lists the filters in, so "All supported image files"
// comes first; its pattern list and that of "All files" are written out directly because their
// descriptions hold no patterns.
constexpr PictureFilter kFilters[] = {
    {{"All supported image files", "所有支持的图片文件"},
     "*.tif;*.gif;*.jpg;*.pcx;*.bmp;*.ico;*.cur;*.png;*.wmf;*.emf;*.tga;*.pxm;*.wbmp;*.jp2;*.j2k;*.dcx;*.crw;*.psd"},
    {{"All files", "所有文件"}, "*.*"},
    formatFilter("TIFF Bitmap (*.tif;*.tiff;*.fax;*.g3n;*.g3f;*.xif)"),
    formatFilter("CompuServe Bitmap (*.gif)"),
    formatFilter("JPEG Bitmap (*.jpg;*.jpeg;*.jpe;*.jif)"),
    formatFilter("PaintBrush (*.pcx)"),
    formatFilter("Windows Bitmap (*.bmp;*.dib;*.rle)"),
    formatFilter("Windows Icon (*.ico)"),
    formatFilter("Windows Cursor (*.cur)"),
    formatFilter("Portable Network Graphics (*.png)"),
    formatFilter("Windows Metafile (*.wmf)"),
    formatFilter("Enhanced Windows Metafile (*.emf)"),
    formatFilter("Targa Bitmap (*.tga;*.targa;*.vda;*.icb;*.vst;*.pix)"),
    formatFilter("Portable Pixmap, GrayMap, BitMap (*.pxm;*.ppm;*.pgm;*.pbm)"),
    formatFilter("Wireless Bitmap (*.wbmp)"),
    formatFilter("JPEG2000 (*.jp2)"),
    formatFilter("JPEG2000 Code Stream (*.j2k;*.jpc;*.j2c)"),
    formatFilter("Multipage PCX (*.dcx)"),
    formatFilter("Camera RAW (*.crw;*.cr2;*.nef;*.raw;*.pef;*.raf;*.x3f;*.bay;*.orf;*.srf;*.mrw;*.dcr;*.sr2)"),
    formatFilter("Photoshop PSD (*.psd)"),
};

}  // namespace

std::span<const PictureFilter> pictureFilters()
{
    // The static table is returned as a span, so it stays valid for the whole program.
    return kFilters;
}

std::string pictureFilterString(int language)
{
    // Builds "description (patterns)" for each filter, with filters separated by ";;" as Qt's
    // filter strings require.
    std::string out;
    for (const PictureFilter& f : kFilters) {
        if (!out.empty())
            out += ";;";
        // The description is taken in the given language; the per-format ones read the same in
        // both.
        out += f.description.in(language);
        out += " (";
        // The file dialog wants blanks between patterns, and "*" for every file:
        // "*.*" would leave out names without a dot.
        std::string_view rest = f.patterns;
        bool first = true;
        while (!rest.empty()) {
            // The text before the next ';', or all that is left when none remains.
            const size_t semicolon = rest.find(';');
            std::string_view pattern = rest.substr(0, semicolon);
            // With no ';' left, rest becomes empty and the loop ends after this pattern.
            rest = semicolon == std::string_view::npos ? std::string_view() : rest.substr(semicolon + 1);
            // Empty pieces, from ";;" or a trailing ';', are dropped, so they neither add a blank
            // nor clear first.
            if (pattern.empty())
                continue;
            // Blanks go only between patterns: "*.tif;*.tiff" becomes "*.tif *.tiff".
            if (!first)
                out += ' ';
            // "All files" therefore comes out as "All files (*)".
            out += pattern == "*.*" ? std::string_view("*") : pattern;
            first = false;
        }
        out += ')';
    }
    return out;
}

UiText addFilesDialogTitle()
{
    // The Chinese text is the same as in the single-file title below; only the English texts
    // differ.
    return {"Select image files", "选择图片文件"};
}

UiText pictureFileDialogTitle()
{
    // Used for the dialog that picks one file, while the title above is for adding several files.
    return {"Select an image file", "选择图片文件"};
}

}  // namespace brimvale::gui
