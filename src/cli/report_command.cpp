/*
 * Registers "report merge" with its report files and -o option. run merges them in memory and
 * writes the result either to standard output or, through platform::replaceFile, to the -o path.
 */
#include "cli/report_command.h"

#include <CLI/CLI.hpp>

#include <sstream>

#include "cli/cli_app.h"
#include "cli/report_writer.h"
#include "platform/file_replace.h"

namespace brimvale::cli {

ReportCommand::ReportCommand(CLI::App& app, CliEnvironment& env) : m_env(env)
{
    m_command = app.add_subcommand("report", "Work with the reports convert --report writes");
    // A bare "report" with no subcommand after it is rejected when the command line is parsed.
    m_command->require_subcommand(1);
    m_merge = m_command->add_subcommand(
        "merge", "Merge the reports of the slices of one batch (convert --shard) into one: the file lines in list "
                 "order and one summary");
    m_merge->add_option("reports", m_files, "Reports to merge (- for standard input)")->type_name("FILE")->required();
    m_merge->add_option("-o,--out", m_out, "Write the merged report here instead of standard output")
        ->type_name("FILE");
}

bool ReportCommand::parsed() const
{
    return m_command->parsed();
}

int ReportCommand::run()
{
    std::ostringstream merged;
    // mergeReports returns an empty string on success. The whole merge is built in memory first,
    // so a bad input writes nothing at all.
    if (const std::string problem = mergeReports(m_files, merged); !problem.empty()) {
        m_env.err << "brimvale report merge: " << problem << '\n';
        return kExitFailed;
    }
    // No -o, or "-o -", sends the merge to standard output. The exit code follows the stream's
    // state after the flush.
    if (m_out.empty() || m_out == "-") {
        m_env.out << merged.str();
        m_env.out.flush();
        return m_env.out ? kExitOk : kExitFailed;
    }
    // Whole or not at all: a merge that fails leaves an earlier one as it was.
    if (!platform::replaceFile(m_out, merged.str())) {
        m_env.err << "brimvale report merge: cannot write " << m_out << '\n';
        return kExitFailed;
    }
    return kExitOk;
}

}  // namespace brimvale::cli
