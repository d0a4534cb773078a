#pragma once
// The batch report: JSON Lines, one object per file in list order and a
// summary object last (the schema is in docs/report.schema.json), and the
// merging of the reports of several slices of one batch into one.
#include <chrono>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "convert/batch_engine.h"

namespace brimvale::cli {

/// `bytes` as a JSON string with its quotes. Valid UTF-8 stays as it is;
/// each byte that is not part of a valid sequence becomes "\udcXX" (U+DC80 +
/// the byte, the "surrogateescape" scheme), so any file name reads back exactly.
std::string jsonString(std::string_view bytes);

/// What the report says about the batch beyond the results.
struct ReportContext {
    /// Per entry of the batch: its position in the whole input list (a slice
    /// converts some of it); empty means the same position.
    std::vector<int> listIndex;
    /// Per entry of the batch: it shares its output name with another slice's file.
    std::vector<bool> conflict;
    std::string shard;   // "K/N", empty when not sliced
    int listSize = 0;    // files in the whole input list
};

/// Writes the report as the batch goes: each file's line as soon as it and
/// every file before it in the list are done, so the lines keep list order
/// with parallel jobs and a killed run leaves the finished ones.
class ReportWriter {
public:
    ReportWriter(std::ostream& out, ReportContext context);
    void file(const FileResult& result);
    /// The lines still held back, then the summary.
    void finish(const BatchSummary& summary, int entries);
    bool good() const { return bool(m_out); }

private:
    void write(const FileResult& result);

    std::ostream& m_out;
    ReportContext m_context;
    std::map<int, FileResult> m_waiting;
    int m_next = 0;
    std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
};

/// Passes every call on to `inner` and each finished file to the report (none: null).
class ReportingObserver final : public BatchObserver {
public:
    ReportingObserver(BatchObserver& inner, ReportWriter* report) : m_inner(inner), m_report(report) {}
    void stateChanged(BatchState state, const std::string& fileName) override { m_inner.stateChanged(state, fileName); }
    void setProgress(int done, int total) override { m_inner.setProgress(done, total); }
    void setPanelVisible(bool visible) override { m_inner.setPanelVisible(visible); }
    void fileStarted(int index, const std::string& source) override { m_inner.fileStarted(index, source); }
    void fileDone(const FileResult& result) override
    {
        if (m_report)
            m_report->file(result);
        m_inner.fileDone(result);
    }
    bool cancelRequested() override { return m_inner.cancelRequested(); }
    void staleFilesRemoved(const std::string& folder, const std::vector<std::string>& names) override
    {
        m_inner.staleFilesRemoved(folder, names);
    }

private:
    BatchObserver& m_inner;
    ReportWriter* m_report;
};

/// Merges reports (each file's lines, then its summary) into one: the file
/// lines of all in list order, and one summary adding theirs up. Returns an
/// empty string, or what is wrong with an input ("FILE line N: ...").
std::string mergeReports(const std::vector<std::string>& files, std::ostream& out);

}  // namespace brimvale::cli
