#pragma once
// The words the window and the command line show for a batch, in English and
// Chinese: start refusals and the confirmation question, the label above the
// progress bar, and the summary box.
#include <string>

namespace brimvale {

enum class StartDecision;
enum class BatchState;
struct BatchSummary;

// Interface languages, as UiText::in takes them.
constexpr int kLanguageChinese = 0;
constexpr int kLanguageEnglish = 1;

struct BoxText {
    std::string caption;
    std::string text;
};

/// The message box of a start refusal, or the Yes/No question of a start
/// that may proceed. `destination` names the missing folder.
BoxText startText(StartDecision decision, const std::string& destination, int language);

/// "Ready", "Processing... NAME", or empty when the batch is over.
std::string batchLabel(BatchState state, const std::string& fileName, int language);

/// The box that ends a batch: every failure's source, or a success.
BoxText summaryText(const BatchSummary& summary, int language);

}  // namespace brimvale
