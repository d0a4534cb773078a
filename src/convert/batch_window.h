#pragma once
// The window's side of a batch: the start command, which asks before it runs,
// and the message boxes for refusals and the summary, in the window's language.
#include <string>

#include "convert/batch_engine.h"
#include "convert/batch_texts.h"

namespace brimvale {

enum class MessageKind { information, warning, error, question };

/// A batch observer with the window's label, message boxes and questions.
class ConvertObserver : public BatchObserver {
public:
    /// The language of the label, boxes and questions.
    int language = kLanguageEnglish;

    /// The state label above the progress bar.
    virtual void setLabel(const std::string& text) {}
    /// A message box: caption, text and icon.
    virtual void showMessage(const std::string& caption, const std::string& text, MessageKind kind) {}
    /// A Yes/No question; true for Yes.
    virtual bool confirm(const std::string& caption, const std::string& text) { return false; }

    void stateChanged(BatchState state, const std::string& fileName) override
    {
        setLabel(batchLabel(state, fileName, language));
    }
};

/// Runs the batch, then shows its summary box (none when no format was chosen).
BatchSummary convertBatch(const BatchJob& job, Converter& converter, ConvertObserver& observer,
                          PipelineHooks* hooks = nullptr);

enum class StartOutcome { refused, declined, ended, summarised };

/// The start command: the checks (a refusal is shown as a message), the
/// confirmation, the batch, and, once the batch reached its summary, the
/// destination at the top of the history in `job.settings`.
StartOutcome startBatch(BatchJob& job, Converter& converter, ConvertObserver& observer,
                        PipelineHooks* hooks = nullptr);

}  // namespace brimvale
