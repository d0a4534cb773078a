#pragma once
// Running the command line in tests: in this process (its texts captured), or
// as the built program in a process of its own (its exit status, time and
// peak resident memory measured).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cli/cli_app.h"
#include "convert/temp_folder.h"

namespace brimvale::test {

struct CliRun {
    int status = -1;
    std::string out, err;
};

/// The command line in this process, one job unless the arguments say otherwise.
inline CliRun cli(const std::vector<std::string>& args)
{
    std::ostringstream out, err;
    cli::CliEnvironment env{out, err};
    env.defaultJobs = 1;
    CliRun r;
    r.status = cli::runCli(args, env);
    r.out = out.str();
    r.err = err.str();
    return r;
}

/// The same, for the exit status; the error text goes to `err` when given.
inline int cli(const std::vector<std::string>& args, std::string* err)
{
    CliRun r = cli(args);
    if (err)
        *err = std::move(r.err);
    return r.status;
}

struct ChildRun {
    int status = -1;          // exit status; 128 + n for a signal
    long peakKilobytes = 0;   // the child's peak resident memory
    double seconds = 0;
    std::string err;
};

/// Starts the built program with `args`, its standard output to /dev/null and
/// its standard error into `errFile`, with `envp` for its environment; its
/// process id, or -1 when it could not start.
inline pid_t spawnProgram(const std::vector<std::string>& args, const std::string& errFile = "/dev/null",
                          char* const* envp = environ)
{
    std::vector<std::string> argStrings{BRIMVALE_CLI_PROGRAM};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argStrings)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

/// Runs the built program with `args`, its standard error into `errFile`,
/// TMPDIR pointed at `tmpDir` when one is given, killed after `limitSeconds`.
inline ChildRun runProgram(const std::vector<std::string>& args, const std::string& errFile,
                           const std::string& tmpDir = {}, int limitSeconds = 120)
{
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e)
        if (tmpDir.empty() || std::string(*e).rfind("TMPDIR=", 0) != 0)
            envStrings.emplace_back(*e);
    if (!tmpDir.empty())
        envStrings.push_back("TMPDIR=" + tmpDir);
    std::vector<char*> envp;
    for (std::string& e : envStrings)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    ChildRun run;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = spawnProgram(args, errFile, envp.data());
    if (pid <= 0) {
        ADD_FAILURE() << "cannot start " << BRIMVALE_CLI_PROGRAM;
        return run;
    }
    int raw = 0;
    rusage usage{};
    for (;;) {
        const pid_t done = wait4(pid, &raw, WNOHANG, &usage);
        if (done == pid)
            break;
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(limitSeconds)) {
            kill(pid, SIGKILL);
            wait4(pid, &raw, 0, &usage);
            ADD_FAILURE() << "still running after " << limitSeconds << " s: killed";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    run.peakKilobytes = usage.ru_maxrss;
    run.err = readFile(errFile);
    return run;
}

}  // namespace brimvale::test
