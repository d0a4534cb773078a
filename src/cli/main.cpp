// brimvale: the command line.
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "cli/cli_app.h"
#include "gui/gui_app.h"
#include "watermark/view_file_formats.h"

namespace {

std::atomic<bool> g_cancel{false};

// The first Ctrl-C lets the files in work finish (a save never leaves half a
// file); a second one ends the program at once.
extern "C" void onInterrupt(int)
{
    g_cancel = true;
    static const char kNote[] = "\nbrimvale: stopping after the files in work (Ctrl-C again to quit)\n";
    [[maybe_unused]] const ssize_t n = write(STDERR_FILENO, kNote, sizeof kNote - 1);
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
}

int terminalColumns()
{
    winsize ws{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
        return ws.ws_col;
    return 80;
}

}  // namespace

int main(int argc, char** argv)
{
    std::signal(SIGINT, onInterrupt);
    std::signal(SIGTERM, onInterrupt);
    // A closed standard error (a pager quit early) must not kill the batch,
    // and a file size limit is reported as a failed write, not a crash.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    brimvale::registerViewFileFormats();
    std::vector<std::string> args(argv + 1, argv + argc);
    // On a desktop, the program without arguments is the window.
    if ((args.empty() && brimvale::gui::desktopAvailable()) || (!args.empty() && args[0] == "gui")) {
        if (!args.empty())
            args.erase(args.begin());
        std::signal(SIGINT, SIG_DFL);
        std::signal(SIGTERM, SIG_DFL);
        return brimvale::gui::runWindow(argc, argv, args);
    }
    brimvale::cli::CliEnvironment env{std::cout, std::cerr};
    env.errIsTerminal = isatty(STDERR_FILENO) != 0;
    env.columns = env.errIsTerminal ? terminalColumns() : 80;
    env.cancel = &g_cancel;
    return brimvale::cli::runCli(args, env);
}
