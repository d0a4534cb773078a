#pragma once
// Shell command lines run by tests, their standard output captured.
#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace brimvale::test {

/// Runs `command` through the shell; true when it exited with 0. Its standard
/// output goes to `output` when one is given.
inline bool runShell(const std::string& command, std::string* output = nullptr)
{
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return false;
    std::string text;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, p)) > 0)
        text.append(chunk, n);
    const int status = pclose(p);
    if (output)
        *output = std::move(text);
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

/// The standard output of `command`, whatever its exit status.
inline std::string shellText(const std::string& command)
{
    std::string text;
    runShell(command, &text);
    return text;
}

}  // namespace brimvale::test
