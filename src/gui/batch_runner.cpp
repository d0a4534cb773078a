/*
 * Runs runBatch on a QThread created for each batch. The Observer turns the engine's callbacks
 * into signals of the runner, emitted from the worker thread. The worker stores its summary in the
 * runner before it ends. The thread's finished signal comes back through a queued connection to
 * threadEnded, which deletes the thread and emits finished. wait() does the same work
 * synchronously, and whichever runs first clears m_thread, so finished is emitted once per batch.
 * cancel sets an atomic flag that the engine polls through cancelRequested.
 */
#include "gui/batch_runner.h"

#include <QThread>

#include "convert/batch_texts.h"

namespace brimvale::gui {

class BatchRunner::Observer : public BatchObserver {
public:
    Observer(BatchRunner& runner, int language) : m_runner(runner), m_language(language) {}

    void stateChanged(BatchState state, const std::string& fileName) override
    {
        emit m_runner.labelChanged(QString::fromStdString(batchLabel(state, fileName, m_language)));
    }
    void setProgress(int done, int total) override { emit m_runner.progressChanged(done, total); }
    void setPanelVisible(bool visible) override { emit m_runner.panelVisibilityChanged(visible); }
    void fileDone(const FileResult& result) override
    {
        emit m_runner.fileFinished(result.index, result.ok, QString::fromStdString(result.reason));
    }
    // This is read on the worker thread while the GUI thread may be setting it, hence the atomic
    // flag.
    bool cancelRequested() override { return m_runner.m_cancel; }

private:
    BatchRunner& m_runner;
    int m_language;
};

BatchRunner::BatchRunner(Converter& converter, PipelineHooks* hooks, QObject* parent)
    : QObject(parent), m_converter(converter), m_hooks(hooks)
{
}

BatchRunner::~BatchRunner()
{
    // The destructor cancels and then blocks until the files in work are done, so the worker never
    // outlives the runner it writes into.
    cancel();
    wait();
}

bool BatchRunner::start(BatchJob job, int language)
{
    if (m_thread)
        return false;
    m_cancel = false;
    m_summary = {};
    // The observer is only replaced when no thread is running, so no worker still holds the old
    // one.
    m_observer = std::make_unique<Observer>(*this, language);
    m_thread = QThread::create([this, job = std::move(job)] {
        BatchSummary summary;
        try {
            summary = runBatch(job, m_converter, *m_observer, m_hooks);
        } catch (const std::exception& e) {
            // Nothing may escape a worker; the batch ends and says why.
            summary.ran = true;
            FileResult failure;
            failure.reason = e.what();
            summary.results.push_back(failure);
            // The reason is also added to the failure text, on a new CRLF line.
            summary.failedList += "\r\n" + std::string(e.what());
        }
        // This is written on the worker thread. summary() should be read only after finished or
        // wait().
        m_summary = std::move(summary);
    });
    // The queued connection makes threadEnded run on the runner's thread, through its event loop,
    // not on the worker.
    connect(m_thread, &QThread::finished, this, &BatchRunner::threadEnded, Qt::QueuedConnection);
    m_thread->start();
    return true;
}

void BatchRunner::wait()
{
    if (!m_thread)
        return;
    m_thread->wait();
    // This calls threadEnded directly, so the queued call that arrives later finds m_thread null
    // and emits nothing.
    threadEnded();
}

void BatchRunner::threadEnded()
{
    if (!m_thread)
        return;   // already reported by wait()
    // finished can arrive before the thread has fully returned. Waiting first ensures the QThread
    // is idle when it is deleted.
    m_thread->wait();
    delete m_thread;
    m_thread = nullptr;
    emit finished();
}

}  // namespace brimvale::gui
