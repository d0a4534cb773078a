#pragma once
// Puts a window's text table on its widgets, found by object name.
#include <string>
#include <vector>

#include "gui/window_texts.h"

class QWidget;

namespace brimvale::gui {

/// Sets every caption, hint and item list of `texts` in `language` on the
/// controls under `root` (root included) and gives root and its menus the
/// language's font. Controls of other windows parented to root (dialogs) are
/// left alone; a name without a control is skipped.
void applyTexts(QWidget* root, const WindowTexts& texts, int language);

/// What applyTexts could not place: the names of rows without a control that
/// can show them, "<group>_<i>" for a missing radio button, and "<name>[i]"
/// for an item or column the control does not have.
std::vector<std::string> missingControls(QWidget* root, const WindowTexts& texts);

}  // namespace brimvale::gui
