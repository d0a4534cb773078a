/*
 * Checks the translated text tables of the windows: captions and hints per control name and role,
 * item lists, file dialog filters, interface fonts and run-time messages, each in English and
 * Chinese. allWindows gathers the five windows so the table-wide tests cover every one of them,
 * while find and findItems look up single entries for exact comparisons.
 */
#include "gui/window_texts.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "convert/batch_texts.h"

namespace brimvale::gui {
namespace {

// Pairs a window's table with a name for SCOPED_TRACE messages.
struct NamedWindow {
    const char* name;
    WindowTexts texts;
};

std::vector<NamedWindow> allWindows()
{
    return {{"main", mainWindowTexts()},
            {"custom selection", customSelectionTexts()},
            {"remove confirmation", removeConfirmTexts()},
            {"about", aboutTexts()},
            {"text editor", textEditorTexts()}};
}

// A linear search on name and role together, giving the first match or null; one control may have
// one entry per role.
const ControlText* find(const WindowTexts& w, std::string_view name, TextRole role)
{
    for (const ControlText& t : w.texts)
        if (t.objectName == name && t.role == role)
            return &t;
    return nullptr;
}

// Item lists are looked up by object name alone.
const ControlItems* findItems(const WindowTexts& w, std::string_view name)
{
    for (const ControlItems& i : w.items)
        if (i.objectName == name)
            return &i;
    return nullptr;
}

TEST(WindowTexts, CaptionsKeepTheirBlanksAndTheMenusTheirOwnWords)
{
    struct Case {
        WindowTexts window;
        const char* control;
        TextRole role;
        const char* english;
        const char* chinese;
    };
    // Texts must match exactly, blanks and & accelerator markers included.
    const Case cases[] = {
        {mainWindowTexts(), "M_Files", TextRole::caption, "  &File  ", "  文件(&F) "},
        // The context menu's Chinese words are shorter than the main menu's.
        {mainWindowTexts(), "M_SelWidth", TextRole::caption, "Select &Wider", "选择宽度大的源文件(&W)"},
        {mainWindowTexts(), "PM_SelWidth", TextRole::caption, "Select &Wider", "选择宽度大的(&W)"},
        {mainWindowTexts(), "PM_DeleteAll", TextRole::caption, "&Remove All", "移除所有(&D)"},
        {mainWindowTexts(), "BtnHelp", TextRole::caption, "Help", "帮 助"},
        {mainWindowTexts(), "CheckBoxFram", TextRole::caption, "Action", "添加边框"},
        {mainWindowTexts(), "TabSheet5", TextRole::caption, "Frame", "边框"},
        {mainWindowTexts(), "BtnSelPath", TextRole::hint, "Select Folder", "选择文件夹"},
        {customSelectionTexts(), "RzPanel2", TextRole::caption, "  Selected format", "  已选"},
        {removeConfirmTexts(), "TFrmConfim", TextRole::caption, "Confirm", "确认"},
        {removeConfirmTexts(), "RzCheckBox1", TextRole::caption, "Delete files", "同时删除文件"},
        {textEditorTexts(), "BtnZoomOut", TextRole::hint, "Zoom in", "放大"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.control);
        const ControlText* t = find(c.window, c.control, c.role);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->text.english, c.english);
        EXPECT_EQ(t->text.chinese, c.chinese);
    }
    // Set at run time from the window's own state, not from the table.
    EXPECT_EQ(find(mainWindowTexts(), "Label7", TextRole::caption), nullptr);
    EXPECT_EQ(find(mainWindowTexts(), "TFrmConvert", TextRole::caption), nullptr);
}

TEST(WindowTexts, ItemListsMatchInBothLanguages)
{
    for (const NamedWindow& w : allWindows()) {
        for (const ControlItems& items : w.texts.items) {
            SCOPED_TRACE(std::string(w.name) + " " + std::string(items.objectName));
            // Every list has at least one English item and exactly as many Chinese items.
            EXPECT_FALSE(items.english.empty());
            EXPECT_EQ(items.english.size(), items.chinese.size());
        }
    }
    const WindowTexts main = mainWindowTexts();
    const ControlItems* columns = findItems(main, "ListViewFiles");
    ASSERT_NE(columns, nullptr);
    EXPECT_EQ(columns->english[0], "     File");
    EXPECT_EQ(columns->chinese[0], "    文件");
    // Trailing blanks in items are kept as well.
    EXPECT_EQ(findItems(main, "RadioGroupRename")->chinese[0], "覆盖  ");
    EXPECT_EQ(findItems(main, "RadioGroupResize")->chinese[0], "按比例  ");
    EXPECT_EQ(findItems(main, "ComboBoxFilter")->english.size(), 12u);
    EXPECT_EQ(findItems(main, "ComboBoxFilter")->english[0], "None  (fastest, lowest quality)");
    // The format list translates its first item only; the colours come from the colour-mode list.
    EXPECT_EQ(findItems(main, "ComboBoxType")->chinese.size(), 1u);
    // Since the sizes must match above, the English format list also holds a single item.
    EXPECT_EQ(findItems(main, "ComboBoxType")->chinese[0], "原始格式");
    EXPECT_EQ(findItems(main, "ComboBoxColor")->english[0], "Black & White");
    EXPECT_EQ(findItems(main, "ComboBoxColor")->chinese[6], "32位真彩");
    const WindowTexts custom = customSelectionTexts();
    EXPECT_EQ(findItems(custom, "ComboBoxType")->chinese[0], "大于等于");
    EXPECT_EQ(findItems(custom, "RzComboBox1")->chinese[0], "大于");
}

TEST(WindowTexts, NoControlTwiceInOneWindow)
{
    for (const NamedWindow& w : allWindows()) {
        SCOPED_TRACE(w.name);
        std::set<std::pair<std::string_view, TextRole>> texts;
        for (const ControlText& t : w.texts.texts) {
            // A false second from insert marks a duplicate name and role; both languages must be
            // non-empty.
            EXPECT_TRUE(texts.insert({t.objectName, t.role}).second) << t.objectName;
            EXPECT_FALSE(t.text.english.empty()) << t.objectName;
            EXPECT_FALSE(t.text.chinese.empty()) << t.objectName;
        }
        std::set<std::string_view> lists;
        for (const ControlItems& i : w.texts.items)
            EXPECT_TRUE(lists.insert(i.objectName).second) << i.objectName;
    }
}

TEST(WindowTexts, PictureFilterForTheFileDialog)
{
    // Index 2 is the TIFF filter, its patterns separated by semicolons.
    ASSERT_EQ(pictureFilters().size(), 20u);
    EXPECT_EQ(pictureFilters()[2].patterns, "*.tif;*.tiff;*.fax;*.g3n;*.g3f;*.xif");
    EXPECT_EQ(pictureFilters()[19].patterns, "*.psd");

    const std::string english = pictureFilterString(kLanguageEnglish);
    // Entries are joined by ";;": all supported files first, then all files, then each filter as
    // its name, its semicolon list in parentheses, and the same patterns blank-separated in
    // parentheses, the form of Qt's file dialog filters.
    const std::string firstTwo =
        "All supported image files (*.tif *.gif *.jpg *.pcx *.bmp *.ico *.cur *.png *.wmf *.emf *.tga *.pxm "
        "*.wbmp *.jp2 *.j2k *.dcx *.crw *.psd);;All files (*);;"
        "TIFF Bitmap (*.tif;*.tiff;*.fax;*.g3n;*.g3f;*.xif) (*.tif *.tiff *.fax *.g3n *.g3f *.xif);;";
    EXPECT_EQ(english.substr(0, firstTwo.size()), firstTwo);
    EXPECT_TRUE(english.ends_with(";;Photoshop PSD (*.psd) (*.psd)"));

    const std::string chinese = pictureFilterString(kLanguageChinese);
    // The Chinese string keeps the pattern lists and filter names and translates only the two
    // leading labels shown.
    EXPECT_TRUE(chinese.starts_with("所有支持的图片文件 (*.tif *.gif "));
    EXPECT_NE(chinese.find(";;所有文件 (*);;TIFF Bitmap ("), std::string::npos);

    EXPECT_EQ(addFilesDialogTitle().english, "Select image files");
    EXPECT_EQ(pictureFileDialogTitle().english, "Select an image file");
    EXPECT_EQ(pictureFileDialogTitle().chinese, "选择图片文件");
    // The interface font depends on the language; Chinese also fixes the point size at 9.
    EXPECT_EQ(interfaceFont(kLanguageEnglish).family, "Tahoma");
    EXPECT_EQ(interfaceFont(kLanguageChinese).family, "宋体");
    EXPECT_EQ(interfaceFont(kLanguageChinese).pointSize, 9);
}

TEST(RuntimeTexts, TitlesAndMissingFileWarnings)
{
    // The application title differs between the two languages.
    EXPECT_EQ(runtimeText(RuntimeText::applicationTitle).english, "Brimvale V5.0.0");
    EXPECT_EQ(runtimeText(RuntimeText::applicationTitle).chinese, "Brimvale Version5.0.0");
    EXPECT_EQ(runtimeText(RuntimeText::qualityLabel).chinese, "品质:");
    EXPECT_EQ(runtimeText(RuntimeText::compressionLabel).english, "Compression:");

    BoxText box = helpMissingText(kLanguageEnglish);
    EXPECT_EQ(box.caption, "Warning");
    EXPECT_EQ(box.text, "\"Help.html\" not exists!");
    box = helpMissingText(kLanguageChinese);
    EXPECT_EQ(box.caption, "警告");
    EXPECT_EQ(box.text, "\"Help.html\" 不存在！");
    // The open-destination warning has a blank after the quote; the start refusal has none.
    box = destinationMissingText("/no/where", kLanguageEnglish);
    // The path is quoted as given.
    EXPECT_EQ(box.caption, "Warning");
    EXPECT_EQ(box.text, "\"/no/where\" not exists!");
    EXPECT_EQ(notExistsText("/no/where", false, kLanguageEnglish), "\"/no/where\"not exists!");
}

}  // namespace
}  // namespace brimvale::gui
