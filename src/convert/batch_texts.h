#pragma once
// The words the window and the command line show for a batch, in English and
// Chinese: start refusals and the confirmation question, the label above the
// progress bar, and the summary box; with them the rest of the window's
// runtime words (titles of the message boxes, hints and labels that change
// while the program runs, the application title).
#include <string>

#include "convert/format_options.h"

namespace brimvale {

enum class StartDecision;
enum class BatchState;
struct BatchSummary;

// Interface languages, as UiText::in takes them.
constexpr int kLanguageChinese = 0;
constexpr int kLanguageEnglish = 1;

/// The window's words that are not the caption of one control.
enum class RuntimeText {
    applicationTitle,        // application and main window title
    hideOptions,             // hint of the options button while the options show
    showOptions,             // ... while they are hidden
    qualityLabel,            // label of the encoder option list for JPEG
    compressionLabel,        // ... for PNG and TIFF
    warningTitle,            // message box titles
    errorTitle,
    confirmTitle,
    messageTitle,
    notExists,               // follows a quoted path: "not exists!"
    startQuestion,
    overwriteWarning,        // empty in English
    noFiles,                 // start with an empty list
    noneChecked,             // start with nothing checked
    removeCheckedQuestion,   // the removal dialog's question
    removeAllQuestion,
    ready,                   // status pane; batch label at the start
    processing,              // batch label before "... NAME"
    success,                 // summary without failures
    failureHeading,          // summary with failures, before ":"
};

UiText runtimeText(RuntimeText which);

struct BoxText {
    std::string caption;
    std::string text;
};

/// The path in double quotes, a blank when `blank` is set, then "not exists!".
std::string notExistsText(const std::string& path, bool blank, int language);

/// The warning shown when the user guide "Help.html" is missing.
BoxText helpMissingText(int language);

/// The warning of the open-destination command when `folder` does not exist.
BoxText destinationMissingText(const std::string& folder, int language);

/// The message box of a start refusal, or the Yes/No question of a start
/// that may proceed. `destination` names the missing folder.
BoxText startText(StartDecision decision, const std::string& destination, int language);

/// "Ready", "Processing... NAME", or empty when the batch is over.
std::string batchLabel(BatchState state, const std::string& fileName, int language);

/// The box that ends a batch: every failure's source, or a success.
BoxText summaryText(const BatchSummary& summary, int language);

}  // namespace brimvale
