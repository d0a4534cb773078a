#pragma once
// `brimvale gui`: the desktop window.
#include <string>
#include <vector>

namespace brimvale::gui {

/// Whether a desktop session is there to show a window in.
bool desktopAvailable();

/// Runs `brimvale gui [--lang en|zh] [FILE|FOLDER...]` (`args` without the
/// program name and "gui"). The language is English unless --lang or
/// $BRIMVALE_LANG says zh. Returns the exit status.
int runWindow(int argc, char** argv, const std::vector<std::string>& args);

}  // namespace brimvale::gui
