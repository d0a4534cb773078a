#pragma once
// What the command line shows while a batch runs: on a terminal one bar line
// redrawn in place (files done / total, current name, elapsed time, estimate),
// with failures printed above it; elsewhere one plain line per file.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "convert/batch_engine.h"

namespace brimvale::cli {

/// A file name as it can be printed on one line: control characters and
/// backslashes escaped ("\n", "\t", "\x1b", "\\"); other bytes as they are.
std::string printable(const std::string& name);

class ProgressDisplay final : public BatchObserver {
public:
    /// `terminal`: draw the bar (refreshed twice a second); otherwise plain
    /// lines. `quiet` shows only failures. `cancel` (may be null) is read between files.
    ProgressDisplay(std::ostream& err, bool terminal, int columns, bool quiet, const std::atomic<bool>* cancel);
    ~ProgressDisplay() override;
    ProgressDisplay(const ProgressDisplay&) = delete;
    ProgressDisplay& operator=(const ProgressDisplay&) = delete;

    void setProgress(int done, int total) override;
    void setPanelVisible(bool visible) override;
    void fileStarted(int index, const std::string& source) override;
    void fileDone(const FileResult& result) override;
    bool cancelRequested() override;
    void staleFilesRemoved(const std::string& folder, const std::vector<std::string>& names) override;

    /// "1:05" for 65 seconds, "1:01:05" past an hour.
    static std::string clock(double seconds);
    /// The bar line for the state, at most `columns` characters.
    static std::string barLine(int done, int total, const std::string& current, double elapsed, int columns);

private:
    void drawLocked();
    void clearLocked();
    void tick();

    std::ostream& m_err;
    const bool m_terminal;
    const int m_columns;
    const bool m_quiet;
    const std::atomic<bool>* m_cancel;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_running = false;
    bool m_barShown = false;
    int m_done = 0;
    int m_total = 0;
    std::string m_current;
    std::chrono::steady_clock::time_point m_start;
    std::thread m_ticker;
};

}  // namespace brimvale::cli
