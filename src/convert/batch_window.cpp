/*
 * Connects the batch engine to the window. startBatch asks startCheck whether a run may begin,
 * shows a refusal or asks for confirmation with the matching startText box, then calls
 * convertBatch. convertBatch runs the engine and shows the summary box chosen by summaryText. Only
 * a batch that reached its summary moves the destination to the top of the history.
 */
#include "convert/batch_window.h"

namespace brimvale {

BatchSummary convertBatch(const BatchJob& job, Converter& converter, ConvertObserver& observer, PipelineHooks* hooks)
{
    // When ran is false no summary box is shown, and the caller learns this only from the returned
    // summary.
    BatchSummary summary = runBatch(job, converter, observer, hooks);
    if (summary.ran) {
        const BoxText box = summaryText(summary, observer.language);
        observer.showMessage(box.caption, box.text,
                             summary.failedList.empty() ? MessageKind::information : MessageKind::error);
    }
    return summary;
}

StartOutcome startBatch(BatchJob& job, Converter& converter, ConvertObserver& observer, PipelineHooks* hooks)
{
    const StartDecision decision = startCheck(job.entries, job.settings);
    const BoxText box = startText(decision, job.settings.destination, observer.language);
    // The one box serves both purposes: it is the refusal message here, or the question passed to
    // confirm below.
    if (!startAllowed(decision)) {
        observer.showMessage(box.caption, box.text, MessageKind::information);
        return StartOutcome::refused;
    }
    if (!observer.confirm(box.caption, box.text))
        return StartOutcome::declined;
    // Refusing, declining or a batch that did not run all return before this point, leaving the
    // destination history untouched.
    if (!convertBatch(job, converter, observer, hooks).ran)
        return StartOutcome::ended;
    rememberDestination(job.settings);
    return StartOutcome::summarised;
}

}  // namespace brimvale
