#pragma once
// Runs a batch on a worker thread and reports its progress as signals, which
// reach the window on its own thread: the window keeps repainting and
// answering while files are converted.
#include <QObject>
#include <QString>
#include <atomic>
#include <memory>

#include "convert/batch_engine.h"

class QThread;

namespace brimvale::gui {

class BatchRunner : public QObject {
    Q_OBJECT
public:
    /// `converter` and `hooks` must outlive the runner; they are used by one batch at a time.
    BatchRunner(Converter& converter, PipelineHooks* hooks, QObject* parent = nullptr);
    ~BatchRunner() override;

    bool running() const { return m_thread != nullptr; }
    /// Starts the batch; false when one is running already.
    bool start(BatchJob job, int language);
    /// The batch ends after the files in work.
    void cancel() { m_cancel = true; }
    bool cancelling() const { return m_cancel; }
    /// Blocks until the running batch (if any) has ended.
    void wait();
    /// The summary of the last batch that ended.
    const BatchSummary& summary() const { return m_summary; }

signals:
    void labelChanged(const QString& text);
    void progressChanged(int done, int total);
    void panelVisibilityChanged(bool visible);
    /// A checked entry is done: its position in the list, success, and why not.
    void fileFinished(int index, bool ok, const QString& reason);
    /// The batch is over; summary() tells how it went.
    void finished();

private:
    class Observer;
    void threadEnded();

    Converter& m_converter;
    PipelineHooks* m_hooks;
    QThread* m_thread = nullptr;
    std::atomic<bool> m_cancel{false};
    BatchSummary m_summary;
    std::unique_ptr<Observer> m_observer;
};

}  // namespace brimvale::gui
