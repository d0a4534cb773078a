#pragma once
// Runs the preview off the user-interface thread. The preview's picture lives
// on one worker thread, which takes requests in order; the window only ever
// sees copies. A new file (or a clear) drops the requests still waiting and
// stops the one being read; tone, box and watermark requests of one kind that
// pile up while the worker is busy collapse into the newest. Every result
// carries the number of the file request it belongs to, and only results of
// the newest one are shown: the last request always wins.
#include <QObject>
#include <QSize>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "gui/preview_model.h"

namespace brimvale::gui {

class PreviewWorker : public QObject {
    Q_OBJECT
public:
    explicit PreviewWorker(QObject* parent = nullptr);
    ~PreviewWorker() override;

    void requestFile(const std::string& path, PreviewMode mode, const ConvertSettings& settings,
                     const PreviewSources& sources, QSize area);
    /// Empties the preview; `alsoWatermark` clears the watermark layer too.
    void requestClear(bool alsoWatermark);
    void requestOutputBox(const ConvertSettings& settings);
    /// `reload` reads the watermark again; otherwise it is only placed again.
    void requestWatermark(const ConvertSettings& settings, const PreviewSources& sources, bool reload);
    void requestTone(const ConvertSettings& settings);

    /// What the preview shows now (delivered on this object's thread).
    const PreviewSnapshot& shown() const { return m_shown; }
    /// Waits until every request is done, then delivers the last result; false on timeout.
    bool waitUntilIdle(int timeoutMs = 30000);

signals:
    /// shown() changed.
    void shownChanged();

private:
    enum class Kind { file, clear, outputBox, watermarkReload, watermarkPlace, tone };
    struct Job {
        Kind kind = Kind::file;
        uint64_t generation = 0;
        std::string path;
        PreviewMode mode = PreviewMode::source;
        ConvertSettings settings;
        PreviewSources sources;
        QSize area;
        bool alsoWatermark = false;
    };

    void post(Job job);
    void run();
    bool perform(const Job& job);
    void deliver(PreviewSnapshot snapshot);

    // Touched only by the worker thread.
    PreviewModel m_model;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::deque<Job> m_queue;
    bool m_busy = false;
    bool m_busyWithFile = false;
    bool m_stop = false;
    std::atomic<bool> m_cancel{false};

    // The window's side.
    uint64_t m_generation = 0;
    PreviewSnapshot m_shown;

    std::thread m_thread;
};

}  // namespace brimvale::gui
