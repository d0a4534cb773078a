// "brimvale watch": converts the pictures that appear in a folder.
//
// A file counts as completely written when its writer closed it (or it was
// moved in whole), its size and modification time stayed the same for the
// settling time, and no process still has it open for writing (where the
// system can tell). Each file is converted once per version: a file that
// failed is reported and taken again only when its size or time changes.
#include "cli/watch_command.h"

#include <sys/stat.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "cli/cli_app.h"
#include "convert/batch_engine.h"
#include "convert/convert_settings.h"
#include "formats/registry.h"
#include "platform/app_paths.h"
#include "platform/folder_watch.h"

namespace brimvale::cli {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using platform::FolderWatch;

// A file made but never seen closed (a link, or a writer the lease test
// cannot see) is taken after this much quiet.
constexpr auto kUnclosedSettle = std::chrono::seconds(10);
// The longest wait between looks at the cancel flag.
constexpr int kPollMs = 200;

// Size and modification time of one file as seen by stat. The default size of -1 never equals a
// real file's size, so a version recorded as Version{} (the file could not be read) never matches
// a later look at the file, and the file is taken again if it comes back.
struct Version {
    int64_t size = -1;
    int64_t mtimeNs = 0;
    bool operator==(const Version&) const = default;
};

// Yields nullopt when stat fails or the path is not a regular file. stat follows links, so a link
// to a regular file counts. The time joins seconds and nanoseconds: 5 s and 250 ns give
// 5000000250.
std::optional<Version> versionOf(const std::string& path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return Version{int64_t(st.st_size), int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

std::string lower(std::string s)
{
    // The cast to unsigned char keeps std::tolower defined for bytes above 127.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

// Hidden files and the names downloaders and copiers give unfinished files.
bool unfinishedName(const std::string& path)
{
    // Names are compared in lower case, so "Photo.PART" is left alone just like "photo.part". A
    // path ending in a slash has an empty filename and is also treated as unfinished.
    const std::string name = lower(fs::path(path).filename().string());
    if (name.empty() || name.front() == '.' || name.back() == '~')
        return true;
    // The suffix must be strictly shorter than the name. A file called just ".part" is still
    // caught by the leading-dot test above.
    for (const std::string_view suffix : {".part", ".tmp", ".crdownload", ".partial", ".download"})
        if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            return true;
    return false;
}

std::string canonical(const std::string& path)
{
    std::error_code ec;
    // On any filesystem error the path is kept as given rather than dropped. Sources, outputs and
    // the watched folders must all pass through here so that map keys and prefix tests compare
    // like with like.
    const fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
    return ec ? path : p.string();
}

std::string withSlash(std::string folder)
{
    // The trailing slash makes outside() a true folder test. With "/data/out/" as the output
    // folder, "/data/outgoing/x" does not start with it and is still watched.
    if (folder.empty() || folder.back() != '/')
        folder += '/';
    return folder;
}

class Watcher {
public:
    Watcher(CliEnvironment& env, const ConvertFiles& convert, std::chrono::milliseconds settle, bool recursive,
            bool quiet)
        : m_env(env), m_convert(convert), m_settle(settle), m_recursive(recursive), m_quiet(quiet)
    {
    }

    int run(const std::string& folder, const std::string& outFolder, bool once, bool newOnly);

private:
    // One file waiting to settle. awaitingClose marks a file announced as created but not yet
    // known to be closed.
    struct Candidate {
        Version seen;
        Clock::time_point since;   // when it was last seen to change
        bool awaitingClose = false;
    };

    // A missing cancel flag counts as never cancelled.
    bool cancelled() const { return m_env.cancel && m_env.cancel->load(); }
    bool outside(const std::string& path) const
    {
        // rfind with position 0 is a prefix test. With no output folder, every path is outside.
        return m_outFolder.empty() || path.rfind(m_outFolder, 0) != 0;
    }
    void watchTree(const std::string& folder);
    void scan(const std::string& folder);
    void consider(const std::string& path, bool awaitingClose);
    void handle(const FolderWatch::Event& e);
    /// Candidates that are ready now; the others get their time reset when they changed.
    std::vector<std::string> takeReady(bool once);
    int convert(const std::vector<std::string>& files);
    int nextWaitMs() const;

    CliEnvironment& m_env;
    const ConvertFiles& m_convert;
    std::chrono::milliseconds m_settle;
    bool m_recursive;
    bool m_quiet;
    std::string m_folder;      // canonical, ending in "/"
    std::string m_outFolder;   // canonical, ending in "/"; empty when outputs go next to their sources
    FolderWatch m_watch;
    std::map<std::string, Candidate> m_pending;
    std::map<std::string, Version> m_handled;   // converted or failed, as it was then
    std::set<std::string> m_outputs;            // what the conversions wrote
    bool m_folderGone = false;
};

// A watch that cannot be added is reported but does not stop the walk. Subfolders follow the same
// skipping rules as scan: links, the output folder and hidden or unfinished names are left out.
void Watcher::watchTree(const std::string& folder)
{
    if (!m_watch.add(folder))
        m_env.err << "brimvale watch: " << m_watch.error() << '\n';
    if (!m_recursive)
        return;
    std::error_code ec;
    for (fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end; !ec && it != end;
         it.increment(ec)) {
        std::error_code e;
        const std::string sub = withSlash(it->path().string());
        // Errors from the type queries land in `e` and make them return false, so an unreadable
        // entry is simply not descended into.
        if (it->is_directory(e) && !it->is_symlink(e) && outside(sub) && !unfinishedName(it->path().string()))
            watchTree(sub);
    }
}

void Watcher::scan(const std::string& folder)
{
    std::error_code ec;
    for (fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end; !ec && it != end;
         it.increment(ec)) {
        std::error_code e;
        const std::string path = it->path().string();
        if (it->is_directory(e)) {
            if (m_recursive && !it->is_symlink(e) && outside(withSlash(path)) && !unfinishedName(path))
                scan(withSlash(path));
            continue;
        }
        // Anything that is not a directory goes to consider, which does the filtering.
        consider(path, false);
    }
}

void Watcher::consider(const std::string& path, bool awaitingClose)
{
    // The cheap name and set tests run before touching the file. m_outputs keeps the converter's
    // own results from being taken as new pictures.
    if (unfinishedName(path) || !outside(path) || m_outputs.count(path) || !isReadableFile(path))
        return;
    const std::optional<Version> v = versionOf(path);
    if (!v)
        return;
    // This is what makes a failed file wait until its size or time changes.
    if (const auto done = m_handled.find(path); done != m_handled.end() && done->second == *v)
        return;   // this version was converted, or failed, already
    // operator[] inserts a fresh Candidate, with awaitingClose false, for a path not yet pending.
    Candidate& c = m_pending[path];
    // A created event sets the mark. Otherwise the mark survives only while the version is the one
    // last seen, so a file that grew since its creation loses it.
    c.awaitingClose = awaitingClose || (c.awaitingClose && c.seen == *v);
    c.seen = *v;
    // Every sighting restarts the settling time.
    c.since = Clock::now();
}

void Watcher::handle(const FolderWatch::Event& e)
{
    switch (e.change) {
    case FolderWatch::Change::written:
        consider(e.path, false);
        break;
    case FolderWatch::Change::created:
        consider(e.path, true);
        break;
    // A modification only delays a file that is already pending. It does not add a new one; a
    // later written or created event does that.
    case FolderWatch::Change::modified:
        if (const auto it = m_pending.find(e.path); it != m_pending.end())
            it->second.since = Clock::now();
        break;
    case FolderWatch::Change::removed:
        // Forgetting the handled version means a file that reappears under the same name is
        // converted again, even with identical size and time.
        m_pending.erase(e.path);
        m_handled.erase(e.path);
        break;
    case FolderWatch::Change::folderCreated:
        if (m_recursive && outside(withSlash(e.path)) && !unfinishedName(e.path)) {
            watchTree(withSlash(e.path));
            // Watching before scanning means a file arriving between the two still produces an
            // event.
            scan(withSlash(e.path));   // what arrived before its watch began
        }
        break;
    case FolderWatch::Change::folderGone:
        if (e.path == m_folder)
            m_folderGone = true;
        break;
    case FolderWatch::Change::overflow:
        // Lost events are recovered by rescanning the whole tree. consider skips versions already
        // handled, so nothing is converted twice.
        scan(m_folder);
        break;
    }
}

// A file is ready only when all of these hold: its settling time has passed, its version still
// equals the one last seen, it is not open for writing, and it is not still waiting for a close.
// Any change restarts its clock.
std::vector<std::string> Watcher::takeReady(bool once)
{
    std::vector<std::string> ready;
    const auto now = Clock::now();
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        Candidate& c = it->second;
        if (now - c.since < m_settle) {
            ++it;
            continue;
        }
        const std::optional<Version> v = versionOf(it->first);
        if (!v) {   // gone meanwhile
            it = m_pending.erase(it);
            continue;
        }
        if (!(*v == c.seen)) {
            c.seen = *v;
            c.since = now;
            ++it;
            continue;
        }
        // openForWriting yields nullopt when the system cannot tell whether the file is open for
        // writing.
        const std::optional<bool> writing = platform::openForWriting(it->first);
        const bool waitForClose = c.awaitingClose && !writing.has_value() && now - c.since < kUnclosedSettle;
        // With --once no further events arrive, so the wait for a close is skipped.
        if ((writing && *writing) || (waitForClose && !once)) {
            c.since = now;
            ++it;
            continue;
        }
        ready.push_back(it->first);
        it = m_pending.erase(it);
    }
    return ready;
}

int Watcher::convert(const std::vector<std::string>& files)
{
    // The versions are taken before converting, so m_handled records the version that was
    // converted, not what the file became during the batch.
    std::map<std::string, Version> versions;
    for (const std::string& f : files)
        versions[f] = versionOf(f).value_or(Version{});
    BatchSummary summary;
    const int status = m_convert(files, summary);
    std::set<std::string> reported;
    for (const FileResult& r : summary.results) {
        // Result paths are canonicalised so they match the keys used by consider and by the
        // `versions` map.
        const std::string source = canonical(r.source);
        reported.insert(source);
        // A reported source that was not in `files` is stat'ed now instead.
        m_handled[source] = versions.count(source) ? versions[source] : versionOf(source).value_or(Version{});
        if (!r.output.empty())
            m_outputs.insert(canonical(r.output));
        if (r.ok && !r.skipped && !m_quiet)
            m_env.err << "converted " << r.source << " -> " << r.output << '\n';
        else if (!r.ok)
            m_env.err << "not retried until it changes: " << r.source << '\n';
    }
    // A batch that did not run (the files went, or were not pictures after all)
    // reported why; its files are not tried again as they are.
    for (const std::string& f : files)
        if (!reported.count(f)) {
            // Every f has an entry, filled in by the first loop.
            m_handled[f] = versions[f];
            if (!summary.cancelled)
                m_env.err << "not retried until it changes: " << f << '\n';
        }
    // Cancellation outranks convert's own status.
    if (summary.cancelled)
        return kExitCancelled;
    return status;
}

int Watcher::nextWaitMs() const
{
    auto wait = std::chrono::milliseconds(kPollMs);
    const auto now = Clock::now();
    for (const auto& [path, c] : m_pending) {
        // Example: with a 500 ms settling time and a file last changed 350 ms ago, due is 150 ms
        // and the wait drops to 150. Overdue files clamp the wait to 0, and the result never
        // exceeds kPollMs.
        const auto due = std::chrono::duration_cast<std::chrono::milliseconds>(c.since + m_settle - now);
        wait = std::min(wait, std::max(due, std::chrono::milliseconds(0)));
    }
    return int(wait.count());
}

int Watcher::run(const std::string& folder, const std::string& outFolder, bool once, bool newOnly)
{
    // Both folders are canonical and end in a slash, matching how outside() and the folder-gone
    // test compare paths.
    m_folder = withSlash(canonical(folder));
    m_outFolder = outFolder.empty() ? std::string() : withSlash(canonical(outFolder));
    if (!once) {
        if (!m_watch.ok()) {
            m_env.err << "brimvale watch: " << m_watch.error() << '\n';
            return kExitFailed;
        }
        // Watch first, then look: nothing that arrives between is missed.
        watchTree(m_folder);
        if (m_folderGone)
            return kExitFailed;
    }
    // With --new-only the files already present are only taken if later events report them.
    if (!newOnly)
        scan(m_folder);
    if (!once && !m_quiet)
        m_env.err << "watching " << m_folder << " (Ctrl-C ends)\n";

    int status = kExitOk;
    for (;;) {
        if (cancelled())
            return kExitCancelled;
        if (std::vector<std::string> ready = takeReady(once); !ready.empty()) {
            const int s = convert(ready);
            if (s == kExitCancelled)
                return kExitCancelled;
            // Every failure code collapses to kExitFailed, and the max keeps an earlier failure
            // even after later batches succeed.
            status = std::max(status, s == kExitOk ? kExitOk : kExitFailed);
        }
        if (once) {
            // --once ends when nothing is pending, sleeping only until the next settling deadline.
            if (m_pending.empty())
                return status;
            std::this_thread::sleep_for(std::chrono::milliseconds(nextWaitMs()));
            continue;
        }
        // wait blocks at most nextWaitMs, so the cancel flag is looked at at least every kPollMs.
        for (const FolderWatch::Event& e : m_watch.wait(nextWaitMs()))
            handle(e);
        if (m_folderGone) {
            m_env.err << "brimvale watch: the folder " << m_folder << " is gone\n";
            return kExitFailed;
        }
    }
}

}  // namespace

WatchCommand::WatchCommand(CLI::App& app, CliEnvironment& env) : m_env(env)
{
    // Only the watch-specific options are set up here. The convert flags are added through
    // command().
    m_command = app.add_subcommand("watch", "Convert every picture that appears in a folder, once it is "
                                            "completely written");
    m_command->add_option("folder", m_folder, "The folder to watch")->type_name("IN")->required();
    m_command->add_flag("--once", m_once, "Convert what is in the folder now, then end");
    m_command->add_flag("--new-only", m_newOnly, "Leave the pictures already there alone");
    m_command->add_option("--settle", m_settleMs,
                          "How long a closed file must stay unchanged before it is taken (default 500)")
        ->check(CLI::Range(0, 60000).description(""))
        ->type_name("MS");
    m_command->footer("Takes the convert flags (see brimvale convert --help); -r watches subfolders too.\n"
                      "Files named .*, *.part, *.tmp, *.crdownload are left alone, and so is the output\n"
                      "folder when it lies inside IN. A file that fails is reported and taken again only\n"
                      "once it changes. Exit status: with --once as convert's; else 130 after Ctrl-C or\n"
                      "SIGTERM (the files in work are finished first), 1 when the folder goes away.");
}

bool WatchCommand::parsed() const
{
    return m_command->parsed();
}

int WatchCommand::run(const ConvertSettings& settings, bool recursive, bool quiet, const ConvertFiles& convert)
{
    if (!platform::folderExists(m_folder)) {
        m_env.err << "brimvale watch: " << m_folder << " is not a folder\nRun with --help for more information.\n";
        return kExitUsage;
    }
    Watcher watcher(m_env, convert, std::chrono::milliseconds(m_settleMs), recursive, quiet);
    // With outputs next to their sources there is no output folder to skip, and only m_outputs
    // keeps results from being retaken.
    return watcher.run(m_folder, settings.useSourceFolder ? std::string() : settings.destination, m_once, m_newOnly);
}

}  // namespace brimvale::cli
