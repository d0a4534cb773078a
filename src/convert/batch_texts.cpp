#include "convert/batch_texts.h"

#include "convert/batch_engine.h"
#include "convert/format_options.h"

namespace brimvale {

namespace {

constexpr UiText kReady{"Ready", "准备"};
constexpr UiText kProcessing{"Processing", "正在处理"};
constexpr UiText kAddFiles{"Please add source files", "请先添加需要转换的源文件"};
constexpr UiText kNotExists{"not exists!", "不存在！"};
constexpr UiText kSelectFiles{"Please select files", "请钩选需要转换的源文件"};
constexpr UiText kMessageCaption{"Message", "提示"};
constexpr UiText kConfirmCaption{"Confirm", "确认"};
constexpr UiText kConfirmQuestion{"Convert files, are you sure?", "将要进行文件转换，确实要这样执行吗？"};
// The English table has no overwrite warning: its text starts with the two line breaks.
constexpr UiText kOverwriteWarning{
    "",
    "文件重名处理方式是“覆盖”，原文件有可能被覆盖！\r\n"
    "如果希望保留原文件请点击按钮“否”，然后在常规选项卡中选择“自动重命名”。"};
constexpr UiText kErrorText{"Error", "文件转换错误"};
constexpr UiText kErrorCaption{"Error", "错误"};
// Spelled as the users of this program have always read it.
constexpr UiText kSuccess{"Files convert sucessfully", "文件转换成功"};

std::string text(const UiText& t, int language)
{
    return std::string(t.in(language));
}

}  // namespace

BoxText startText(StartDecision decision, const std::string& destination, int language)
{
    switch (decision) {
    case StartDecision::noEntries: return {text(kMessageCaption, language), text(kAddFiles, language)};
    case StartDecision::nothingChecked: return {text(kMessageCaption, language), text(kSelectFiles, language)};
    case StartDecision::destinationMissing:
        return {text(kMessageCaption, language), "\"" + destination + "\"" + text(kNotExists, language)};
    case StartDecision::confirm: return {text(kConfirmCaption, language), text(kConfirmQuestion, language)};
    case StartDecision::confirmReplacing:
        return {text(kConfirmCaption, language),
                text(kOverwriteWarning, language) + "\r\n\r\n" + text(kConfirmQuestion, language)};
    }
    return {};
}

std::string batchLabel(BatchState state, const std::string& fileName, int language)
{
    switch (state) {
    case BatchState::ready: return text(kReady, language);
    case BatchState::processing: return text(kProcessing, language) + "... " + fileName;
    case BatchState::idle: return std::string();
    }
    return std::string();
}

BoxText summaryText(const BatchSummary& summary, int language)
{
    if (!summary.failedList.empty())
        return {text(kErrorCaption, language), text(kErrorText, language) + ":" + summary.failedList};
    return {text(kMessageCaption, language), text(kSuccess, language)};
}

}  // namespace brimvale
