/*
 * Turns runtime word identifiers into English and Chinese pairs, and builds the exact captions and
 * texts the window's message boxes and batch label show. runtimeText holds the pairs, except the
 * two encoder labels, which it takes from the encoder option tables. The local text helper picks
 * one language from a pair with UiText::in and copies it. notExistsText, startText, batchLabel and
 * summaryText join these single-language strings into what a caller passes straight to a message
 * box or the label.
 */
#include "convert/batch_texts.h"

#include "convert/batch_engine.h"

namespace brimvale {

// Each case returns both languages at once and the caller picks one later. A new RuntimeText
// enumerator needs a case here, or it falls through to the empty UiText after the switch.
UiText runtimeText(RuntimeText which)
{
    switch (which) {
    case RuntimeText::applicationTitle: return {"Brimvale V5.0.0", "Brimvale Version5.0.0"};
    case RuntimeText::hideOptions: return {"Hide Options", "隐藏转换设置"};
    case RuntimeText::showOptions: return {"Show Options", "显示转换设置"};
    // The encoder option list owns its labels.
    case RuntimeText::qualityLabel: return encoderOptions(kFormatJpeg)->label;
    // The same label also serves TIFF, but only the PNG option list is asked for it.
    case RuntimeText::compressionLabel: return encoderOptions(kFormatPng)->label;
    case RuntimeText::warningTitle: return {"Warning", "警告"};
    case RuntimeText::errorTitle: return {"Error", "错误"};
    case RuntimeText::confirmTitle: return {"Confirm", "确认"};
    case RuntimeText::messageTitle: return {"Message", "提示"};
    case RuntimeText::notExists: return {"not exists!", "不存在！"};
    case RuntimeText::startQuestion: return {"Convert files, are you sure?", "将要进行文件转换，确实要这样执行吗？"};
    // The English table has no overwrite warning: the question then starts with two line breaks.
    case RuntimeText::overwriteWarning:
        return {"",
                "文件重名处理方式是“覆盖”，原文件有可能被覆盖！\r\n"
                "如果希望保留原文件请点击按钮“否”，然后在常规选项卡中选择“自动重命名”。"};
    case RuntimeText::noFiles: return {"Please add source files", "请先添加需要转换的源文件"};
    case RuntimeText::noneChecked: return {"Please select files", "请钩选需要转换的源文件"};
    case RuntimeText::removeCheckedQuestion: return {"Remove selected files, are you sure?", "移除选择的源文件，确定吗？"};
    case RuntimeText::removeAllQuestion: return {"Remove all files, are you sure?", "移除所有源文件，确定吗？"};
    case RuntimeText::ready: return {"Ready", "准备"};
    case RuntimeText::processing: return {"Processing", "正在处理"};
    // Spelled as the users of this program have always read it.
    case RuntimeText::success: return {"Files convert sucessfully", "文件转换成功"};
    case RuntimeText::failureHeading: return {"Error", "文件转换错误"};
    }
    // Reached only for a value outside the enumerators, such as a cast integer. It yields an empty
    // UiText.
    return {};
}

namespace {

// Copies the chosen language into a std::string so the builders below can join pieces with +.
std::string text(RuntimeText which, int language)
{
    return std::string(runtimeText(which).in(language));
}

}  // namespace

std::string notExistsText(const std::string& path, bool blank, int language)
{
    // Worked example: path C:\out with blank set gives "C:\out" not exists! in English. In Chinese
    // it gives the quoted path, a blank, then 不存在！.
    return "\"" + path + "\"" + (blank ? " " : "") + text(RuntimeText::notExists, language);
}

BoxText helpMissingText(int language)
{
    // The guide's file name is fixed here and quoted like any other missing path.
    return {text(RuntimeText::warningTitle, language), notExistsText("Help.html", true, language)};
}

BoxText destinationMissingText(const std::string& folder, int language)
{
    return {text(RuntimeText::warningTitle, language), notExistsText(folder, true, language)};
}

BoxText startText(StartDecision decision, const std::string& destination, int language)
{
    const std::string message = text(RuntimeText::messageTitle, language);
    const std::string confirm = text(RuntimeText::confirmTitle, language);
    switch (decision) {
    case StartDecision::noEntries: return {message, text(RuntimeText::noFiles, language)};
    case StartDecision::nothingChecked: return {message, text(RuntimeText::noneChecked, language)};
    // No blank here, unlike the open-destination warning.
    case StartDecision::destinationMissing: return {message, notExistsText(destination, false, language)};
    case StartDecision::confirm: return {confirm, text(RuntimeText::startQuestion, language)};
    case StartDecision::confirmReplacing:
        // Both confirm cases share the Confirm caption, so the Yes/No box title is the same
        // whether or not files may be replaced.
        return {confirm, text(RuntimeText::overwriteWarning, language) + "\r\n\r\n" +
                             text(RuntimeText::startQuestion, language)};
    }
    // Fallback for a decision outside the enumerators: an empty caption and text.
    return {};
}

std::string batchLabel(BatchState state, const std::string& fileName, int language)
{
    switch (state) {
    case BatchState::ready: return text(RuntimeText::ready, language);
    // Worked example: processing with fileName a.jpg gives "Processing... a.jpg".
    case BatchState::processing: return text(RuntimeText::processing, language) + "... " + fileName;
    // Idle clears the label rather than leaving the last file name shown.
    case BatchState::idle: return std::string();
    }
    return std::string();
}

BoxText summaryText(const BatchSummary& summary, int language)
{
    // Any non-empty failure list makes the batch count as failed. The list is appended directly
    // after the colon with no separator added, so its own text must carry any line breaks.
    if (!summary.failedList.empty())
        return {text(RuntimeText::errorTitle, language),
                text(RuntimeText::failureHeading, language) + ":" + summary.failedList};
    // Reached only when failedList is empty.
    return {text(RuntimeText::messageTitle, language), text(RuntimeText::success, language)};
}

}  // namespace brimvale
