/*
 * Draws batch progress on the error stream. On a terminal, setPanelVisible(true) starts a thread
 * that redraws one bar line every half second. The progress and file calls update state shared
 * under m_mutex and redraw at once. Messages clear the bar, print their line, then redraw the bar
 * below it. Off a terminal, no bar is drawn and fileDone prints one line per result, or only
 * failures when quiet. setPanelVisible(false), which the destructor also runs, clears the bar and
 * joins the thread.
 */
#include "cli/progress_display.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace brimvale::cli {

namespace {

// Keeps the end of a long name, which tells files apart better than its start.
std::string fitName(const std::string& name, size_t room)
{
    // Example: room 10 and "holiday_photo_0042.jpg" (22 characters) give "..." plus the last 7
    // characters, "...042.jpg", exactly 10 long.
    if (name.size() <= room)
        return name;
    // With 3 or fewer columns there is no space for the dots, so only the tail is kept.
    if (room <= 3)
        return name.substr(name.size() - room);
    std::string fitted("...");
    fitted.append(name, name.size() - (room - 3), std::string::npos);
    return fitted;
}

std::string baseName(const std::string& path)
{
    // Only '/' counts as a separator here.
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Quiet turns the bar off even on a terminal. Widths below 20 are raised to 20, so the bar and
// counts always have some space.
ProgressDisplay::ProgressDisplay(std::ostream& err, bool terminal, int columns, bool quiet,
                                 const std::atomic<bool>* cancel)
    : m_err(err), m_terminal(terminal && !quiet), m_columns(std::max(columns, 20)), m_quiet(quiet),
      m_cancel(cancel), m_start(std::chrono::steady_clock::now())
{
}

ProgressDisplay::~ProgressDisplay()
{
    // Joins the ticker thread before the members it uses are destroyed; destroying a std::thread
    // that is still joinable would terminate the program.
    setPanelVisible(false);
}

std::string ProgressDisplay::clock(double seconds)
{
    // Negative input counts as zero, and the value is rounded to whole seconds. Example: 3725 s
    // gives 3725/3600 = 1, 3725/60%60 = 2 and 3725%60 = 5, so "1:02:05".
    const long s = std::lround(std::max(seconds, 0.0));
    char buf[32];
    if (s >= 3600)
        std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
    return buf;
}

std::string ProgressDisplay::barLine(int done, int total, const std::string& current, double elapsed, int columns)
{
    std::string counts = std::to_string(done) + "/" + std::to_string(total);
    std::string times = clock(elapsed);
    // The estimate assumes the files left take as long on average as those done. Example: 30 s for
    // 3 of 12 gives 30/3*9 = 90 s, so "about 1:30 left".
    if (done > 0 && done < total)
        times += ", about " + clock(elapsed / done * (total - done)) + " left";
    const int barWidth = std::clamp(columns / 4, 10, 40);
    // The multiplication is done in 64 bits so large counts cannot overflow. Example: width 20
    // with 3 of 12 done fills 20*3/12 = 5 cells.
    const int filled = total > 0 ? int(int64_t(barWidth) * done / total) : 0;
    std::string line(1, '[');
    line.append(size_t(filled), '#').append(size_t(barWidth - filled), '-');
    line.append("] ").append(counts).append("  ").append(times);
    // The space left for the name after the two separating spaces and one spare column. At 80
    // columns with a 50-character line this is 27; below 8 the name is left out.
    const int room = columns - 1 - int(line.size()) - 2;
    if (!current.empty() && room >= 8)
        line += "  " + fitName(current, size_t(room));
    // Narrow widths passed straight to barLine can still overflow, so the line is cut to columns -
    // 1.
    if (int(line.size()) > columns - 1)
        line.resize(size_t(std::max(columns - 1, 0)));
    return line;
}

void ProgressDisplay::drawLocked()
{
    if (!m_terminal || !m_running || m_total <= 0)
        return;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
    // '\r' returns to the start of the line and "\033[K" erases what an earlier, longer line left
    // behind.
    m_err << '\r' << barLine(m_done, m_total, m_current, elapsed, m_columns) << "\033[K" << std::flush;
    m_barShown = true;
}

void ProgressDisplay::clearLocked()
{
    if (m_barShown) {
        m_err << "\r\033[K" << std::flush;
        m_barShown = false;
    }
}

void ProgressDisplay::tick()
{
    std::unique_lock lock(m_mutex);
    // Wakes every 500 ms, or early when notified, so the elapsed time and estimate advance while a
    // long file converts. Each draw checks m_running, so a wake after shutdown draws nothing.
    while (m_running) {
        m_wake.wait_for(lock, std::chrono::milliseconds(500));
        drawLocked();
    }
}

void ProgressDisplay::setPanelVisible(bool visible)
{
    std::unique_lock lock(m_mutex);
    // Repeated calls with the same value do nothing, so no second ticker thread is started.
    if (visible == m_running)
        return;
    m_running = visible;
    if (visible) {
        // Elapsed time counts from the moment the panel is shown, not from construction.
        m_start = std::chrono::steady_clock::now();
        if (m_terminal) {
            drawLocked();
            m_ticker = std::thread([this] { tick(); });
        }
        return;
    }
    clearLocked();
    // The lock is released before notifying and joining, because tick needs the mutex to return
    // from its wait; joining while holding the lock would never finish.
    lock.unlock();
    m_wake.notify_all();
    if (m_ticker.joinable())
        m_ticker.join();
}

void ProgressDisplay::setProgress(int done, int total)
{
    std::lock_guard lock(m_mutex);
    // The batch sets the bar back to 0 at its end; the last count stays shown.
    if (!m_running || (done == 0 && m_done > 0))
        return;
    m_done = done;
    m_total = total;
    drawLocked();
}

void ProgressDisplay::fileStarted(int, const std::string& source)
{
    std::lock_guard lock(m_mutex);
    m_current = printable(baseName(source));
    drawLocked();
}

void ProgressDisplay::fileDone(const FileResult& r)
{
    std::lock_guard lock(m_mutex);
    // The bar already says what converted; only failures stand out above it.
    if (r.ok && (m_quiet || m_terminal))
        return;
    clearLocked();
    // Skipped is checked first, because a skipped file may also be marked ok.
    if (r.skipped)
        m_err << "skipped " << printable(r.source) << ": " << printable(r.output) << " is there\n";
    else if (r.ok)
        m_err << "converted " << printable(r.source) << " -> " << printable(r.output) << '\n';
    else
        m_err << "FAILED " << printable(r.source) << ": " << printable(r.reason) << '\n';
    m_err.flush();
    drawLocked();
}

void ProgressDisplay::staleFilesRemoved(const std::string& folder, const std::vector<std::string>& names)
{
    std::lock_guard lock(m_mutex);
    clearLocked();
    // This message is printed even in quiet mode. An empty folder is shown as ".".
    m_err << "removed " << names.size() << (names.size() == 1 ? " partial file" : " partial files")
          << " left by an interrupted run in " << printable(folder.empty() ? "." : folder) << ":";
    for (const std::string& n : names)
        m_err << ' ' << printable(n);
    m_err << '\n';
    m_err.flush();
    drawLocked();
}

std::string printable(const std::string& name)
{
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(name.size());
    for (const char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\\': out += "\\\\"; break;
        default:
            // Other control bytes and DEL become "\x" with two lowercase hex digits. Bytes 0x80
            // and above pass through unchanged, so UTF-8 names print as they are.
            if (c < 0x20 || c == 0x7f) {
                out += "\\x";
                out += kHex[c >> 4];
                out += kHex[c & 15];
            } else {
                out += ch;
            }
        }
    }
    return out;
}

bool ProgressDisplay::cancelRequested()
{
    // A null flag means cancellation can never be requested.
    return m_cancel && m_cancel->load();
}

}  // namespace brimvale::cli
