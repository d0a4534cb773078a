#pragma once
// Every caption, hint and item list of the windows, in English and Chinese,
// keyed by the object name of the control that shows it. The runtime texts
// (messages, titles, status words) are in convert/batch_texts.h.
#include <span>
#include <string>
#include <string_view>

#include "convert/format_options.h"

namespace brimvale::gui {

enum class TextRole {
    caption,   // button, label, check box, group box title, menu, action, tab, window title
    hint,      // tool tip
};

/// The text of one control. A tab page's caption is its tab's text; a
/// window's caption (the object name of the window itself) is its title.
struct ControlText {
    std::string_view objectName;
    TextRole role;
    UiText text;
};

/// The items of a list control, by position: combo box items, the radio
/// buttons of a radio group (named "<group>_0", "<group>_1", ...), or the
/// column headers of a list view. A list shorter than the control's leaves
/// the items after it alone (the format list translates item 0 only).
struct ControlItems {
    std::string_view objectName;
    std::span<const std::string_view> english;
    std::span<const std::string_view> chinese;
    std::span<const std::string_view> in(int language) const { return language == 0 ? chinese : english; }
};

struct WindowTexts {
    std::span<const ControlText> texts;
    std::span<const ControlItems> items;
};

/// The main window, its menus and its list's context menu.
WindowTexts mainWindowTexts();
/// The custom selection dialog.
WindowTexts customSelectionTexts();
/// The removal confirmation dialog.
WindowTexts removeConfirmTexts();
/// The about box.
WindowTexts aboutTexts();
/// The text watermark editor.
WindowTexts textEditorTexts();

/// Font of every window: "Tahoma" 8 in English, "宋体" 9 in Chinese.
struct InterfaceFont {
    std::string_view family;
    int pointSize;
};
InterfaceFont interfaceFont(int language);

/// One pair of the picture dialogs' filter: the shown text and its patterns
/// ("*.tif;*.tiff").
struct PictureFilter {
    UiText description;
    std::string_view patterns;
};
std::span<const PictureFilter> pictureFilters();

/// The filter as a file dialog takes it: "TEXT (PAT PAT);;TEXT (PAT)...",
/// patterns separated by blanks ("*.*" becomes "*").
std::string pictureFilterString(int language);

/// Titles of the two picture dialogs: several source files, one watermark or frame file.
UiText addFilesDialogTitle();
UiText pictureFileDialogTitle();

}  // namespace brimvale::gui
