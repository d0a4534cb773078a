#pragma once
// Where the program finds its read-only assets and keeps the files it writes.
// Every folder text ends in "/".
#include <string>
#include <string_view>
#include <vector>

namespace brimvale::platform {

/// The folder of the running executable; "./" when the system does not tell.
std::string programFolder();

/// Folders searched for read-only assets (frames, help, shipped defaults), in
/// order: the program folder, then <prefix>/share/brimvale/ when the executable
/// sits in <prefix>/bin/.
std::vector<std::string> assetFolders();

/// The first asset folder holding a file `name`; the program folder + `name`
/// when none does.
std::string findProgramFile(std::string_view name);

/// $BRIMVALE_CONFIG_DIR when set, else $XDG_CONFIG_HOME/brimvale/ (an absolute
/// XDG_CONFIG_HOME only), else ~/.config/brimvale/. Read anew on every call; not
/// created here.
std::string settingsFolder();

/// Creates the settings folder with its parents when missing; false when it
/// cannot be made.
bool ensureSettingsFolder();

/// The path a settings file `name` is written to (the folder may not exist yet).
std::string settingsFilePath(std::string_view name);

/// The path a settings file `name` is read from: the settings folder's when it
/// exists there, else the first asset folder's that has it (a package can ship
/// defaults), else the settings folder's (which then reads as missing).
std::string findSettingsFile(std::string_view name);

/// A file (anything but a folder, symbolic links followed) exists under `path`.
bool fileExists(const std::string& path);
/// A folder exists under `path` (symbolic links followed).
bool folderExists(const std::string& path);

}  // namespace brimvale::platform
