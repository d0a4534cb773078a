#pragma once
// The brimvale command line: "convert", "info" and "formats", run in-process
// so tests can drive it with their own streams.
#include <atomic>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale::cli {

/// Exit statuses.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;      // some file failed or could not be read
constexpr int kExitUsage = 2;       // bad arguments, nothing converted
constexpr int kExitCancelled = 130;

struct CliEnvironment {
    std::ostream& out;
    std::ostream& err;
    bool errIsTerminal = false;
    int columns = 80;
    /// Set (by a signal) to end a batch after the files in work.
    const std::atomic<bool>* cancel = nullptr;
    /// Workers when -j is not given; 0 means the machine's core count.
    int defaultJobs = 0;
};

/// Runs one command line; returns the exit status.
int runCli(const std::vector<std::string>& args, CliEnvironment& env);

/// "--resize" values: "PCT%" (1..10000) or "WxH" (1..1000000 each).
struct ResizeArgument {
    bool scale = true;
    int percent = 100;
    int width = 0;
    int height = 0;
};
/// nullopt for anything else.
std::optional<ResizeArgument> parseResizeArgument(std::string_view text);

/// The files of the command line's FILE|FOLDER arguments, in order: a file as
/// given, a folder's readable pictures sorted by name (with `recursive` those
/// of its subfolders too).
std::vector<std::string> expandInputs(const std::vector<std::string>& inputs, bool recursive);

/// One file of the inputs with where it sits under the folder given.
struct InputFile {
    std::string path;
    /// The path under the folder given ("a/b/x.jpg"); a file given by itself: the path as given.
    std::string relative;
    /// The folder part of `relative` with its "/" ("a/b/"); empty for a file given by itself.
    std::string subfolder;
};
/// expandInputs with each file's place in its tree.
std::vector<InputFile> expandInputTree(const std::vector<std::string>& inputs, bool recursive);

}  // namespace brimvale::cli
