/*
 * Works out where the program reads its assets and keeps its settings. The program folder comes
 * from the executable's link in /proc, and asset folders add a sibling share folder when that
 * folder is named bin. Settings sit in a folder picked from environment variables, with the home
 * folder from HOME or the password database as the last choice. Each lookup falls back to a path
 * that simply reads as missing.
 */
#include "platform/app_paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace brimvale::platform {

namespace {

std::string withSlash(std::string folder)
{
    // An empty text stays empty rather than becoming "/".
    if (!folder.empty() && folder.back() != '/')
        folder += '/';
    return folder;
}

std::string envText(const char* name)
{
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

std::string homeFolder()
{
    std::string home = envText("HOME");
    if (!home.empty())
        return home;
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buffer[4096];
    // getpwuid_r keeps the entry's strings in `buffer`; `found` stays null when the user id has no
    // entry.
    if (getpwuid_r(getuid(), &pw, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return std::string();
}

}  // namespace

std::string programFolder()
{
    std::error_code ec;
    // The link names the executable's absolute path; without /proc this fails and "./" is used.
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.has_parent_path())
        return "./";
    return withSlash(exe.parent_path().string());
}

std::vector<std::string> assetFolders()
{
    std::vector<std::string> folders{programFolder()};
    // The folder ends in "/", so "/usr/bin/" gives "/usr/bin" here, whose name is "bin";
    // "/usr/share/brimvale/" is then added.
    const std::filesystem::path bin = std::filesystem::path(folders.front()).parent_path();
    if (bin.filename() == "bin" && bin.has_parent_path())
        folders.push_back(withSlash((bin.parent_path() / "share" / "brimvale").string()));
    return folders;
}

std::string findProgramFile(std::string_view name)
{
    const std::vector<std::string> folders = assetFolders();
    for (const std::string& f : folders)
        if (fileExists(f + std::string(name)))
            return f + std::string(name);
    // Nothing found: the program folder's path, which the caller then finds missing.
    return folders.front() + std::string(name);
}

std::string settingsFolder()
{
    const std::string own = envText("BRIMVALE_CONFIG_DIR");
    if (!own.empty())
        return withSlash(own);
    const std::string xdg = envText("XDG_CONFIG_HOME");
    if (!xdg.empty() && xdg.front() == '/')   // relative values are invalid there
        return withSlash(xdg) + "brimvale/";
    const std::string home = homeFolder();
    // With no home known this becomes "./.config/brimvale/", relative to the working folder.
    return withSlash(home.empty() ? std::string(".") : home) + ".config/brimvale/";
}

bool ensureSettingsFolder()
{
    const std::string folder = settingsFolder();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // The error code is ignored: the folder is checked afterwards, so one that already exists
    // still counts as success.
    return folderExists(folder);
}

std::string settingsFilePath(std::string_view name)
{
    return settingsFolder() + std::string(name);
}

std::string findSettingsFile(std::string_view name)
{
    const std::string own = settingsFilePath(name);
    if (fileExists(own))
        return own;
    for (const std::string& f : assetFolders())
        if (fileExists(f + std::string(name)))
            return f + std::string(name);
    return own;
}

bool fileExists(const std::string& path)
{
    struct stat st {};
    return !path.empty() && stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool folderExists(const std::string& path)
{
    struct stat st {};
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace brimvale::platform
