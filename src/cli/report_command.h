#pragma once
// "brimvale report merge": one report out of the reports of the slices of a
// batch run on several machines.
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace brimvale::cli {

struct CliEnvironment;

class ReportCommand {
public:
    ReportCommand(CLI::App& app, CliEnvironment& env);
    bool parsed() const;
    int run();

private:
    CLI::App* m_command = nullptr;
    CLI::App* m_merge = nullptr;
    CliEnvironment& m_env;
    std::vector<std::string> m_files;
    std::string m_out;
};

}  // namespace brimvale::cli
