#include "gui/preview_worker.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <chrono>

namespace brimvale::gui {

PreviewWorker::PreviewWorker(QObject* parent) : QObject(parent)
{
    // Started in the body, after every member, the model and the mutex among them, has been
    // constructed.
    m_thread = std::thread([this] { run(); });
}

PreviewWorker::~PreviewWorker()
{
    {
        std::lock_guard lock(m_mutex);
        // Stopping, dropping the waiting jobs and cancelling a file being read lets join return
        // without waiting for the rest of the queue.
        m_stop = true;
        m_queue.clear();
        m_cancel = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

void PreviewWorker::requestFile(const std::string& path, PreviewMode mode, const ConvertSettings& settings,
                                const PreviewSources& sources, QSize area)
{
    Job job;
    job.kind = Kind::file;
    // File and clear requests start a new generation; m_generation is touched only on the window's
    // side.
    job.generation = ++m_generation;
    job.path = path;
    job.mode = mode;
    job.settings = settings;
    job.sources = sources;
    job.area = area;
    post(std::move(job));
}

void PreviewWorker::requestClear(bool alsoWatermark)
{
    Job job;
    job.kind = Kind::clear;
    job.generation = ++m_generation;
    job.alsoWatermark = alsoWatermark;
    post(std::move(job));
}

void PreviewWorker::requestOutputBox(const ConvertSettings& settings)
{
    Job job;
    job.kind = Kind::outputBox;
    // Takes the current generation, so its result counts for the file last requested.
    job.generation = m_generation;
    job.settings = settings;
    post(std::move(job));
}

void PreviewWorker::requestWatermark(const ConvertSettings& settings, const PreviewSources& sources, bool reload)
{
    Job job;
    job.kind = reload ? Kind::watermarkReload : Kind::watermarkPlace;
    job.generation = m_generation;
    job.settings = settings;
    job.sources = sources;
    post(std::move(job));
}

void PreviewWorker::requestTone(const ConvertSettings& settings)
{
    Job job;
    job.kind = Kind::tone;
    job.generation = m_generation;
    job.settings = settings;
    post(std::move(job));
}

void PreviewWorker::post(Job job)
{
    {
        std::lock_guard lock(m_mutex);
        if (job.kind == Kind::file || job.kind == Kind::clear) {
            // Everything waiting was for the picture this one replaces.
            m_queue.clear();
            // Only a file read stops early; any other running job finishes.
            if (m_busyWithFile)
                m_cancel = true;
        } else if (!m_queue.empty() && m_queue.back().kind == job.kind) {
            // A slider dragged while the worker is busy: only its last value counts.
            m_queue.back() = std::move(job);
            return;
        }
        m_queue.push_back(std::move(job));
    }
    m_wake.notify_one();
}

void PreviewWorker::run()
{
    for (;;) {
        Job job;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stop || !m_queue.empty(); });
            if (m_stop)
                return;
            job = std::move(m_queue.front());
            m_queue.pop_front();
            // The flags are set under the lock; clearing m_cancel keeps a cancel meant for an
            // earlier job from stopping this one.
            m_busy = true;
            m_busyWithFile = job.kind == Kind::file;
            m_cancel = false;
        }
        bool show = false;
        try {
            show = perform(job);
        } catch (const std::exception&) {
            // Out of memory in an operation: the preview shows nothing rather than half a picture.
            m_model.clearPreview();
            // The emptied preview is still delivered.
            show = true;
        }
        PreviewSnapshot snapshot;
        bool superseded;
        {
            std::lock_guard lock(m_mutex);
            // With a file or clear waiting, this result would be dropped by deliver, so no
            // snapshot is copied.
            superseded = !m_queue.empty() && (m_queue.front().kind == Kind::file || m_queue.front().kind == Kind::clear);
        }
        if (show && !superseded) {
            snapshot = m_model.snapshot();
            snapshot.generation = job.generation;
            // Queued to this object's thread, where deliver compares generations with no lock.
            QMetaObject::invokeMethod(
                this, [this, s = std::move(snapshot)]() mutable { deliver(std::move(s)); }, Qt::QueuedConnection);
        }
        {
            std::lock_guard lock(m_mutex);
            m_busy = false;
            m_busyWithFile = false;
        }
        // Notified after m_busy is cleared, so waitUntilIdle's condition sees it.
        m_idle.notify_all();
    }
}

bool PreviewWorker::perform(const Job& job)
{
    switch (job.kind) {
    case Kind::file:
        m_model.previewFile(job.path, job.mode, job.settings, job.sources, job.area.width(), job.area.height(),
                            &m_cancel);
        // A cancelled read delivers nothing.
        return !m_cancel;
    case Kind::clear:
        m_model.clearPreview();
        if (job.alsoWatermark)
            m_model.clearWatermark();
        return true;
    case Kind::outputBox:
        m_model.placeOutputBox(job.settings);
        return true;
    case Kind::watermarkReload:
        m_model.reloadWatermark(job.settings, job.sources);
        return true;
    case Kind::watermarkPlace:
        m_model.placeWatermark(job.settings);
        return true;
    case Kind::tone:
        m_model.refreshTone(job.settings);
        return true;
    }
    return false;
}

void PreviewWorker::deliver(PreviewSnapshot snapshot)
{
    // A result of an older file arrives after a newer request was made: dropped.
    if (snapshot.generation != m_generation)
        return;
    m_shown = std::move(snapshot);
    emit shownChanged();
}

bool PreviewWorker::waitUntilIdle(int timeoutMs)
{
    {
        std::unique_lock lock(m_mutex);
        if (!m_idle.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [this] { return m_queue.empty() && !m_busy; }))
            return false;
    }
    // Runs the queued deliver calls now, so shown() holds the last result when this returns.
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    return true;
}

}  // namespace brimvale::gui
