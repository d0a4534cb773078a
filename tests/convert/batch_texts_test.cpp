/*
 * Tests the message-box texts that the batch converter shows before a run, the status label shown
 * during it, and the summary shown afterwards, in English and Chinese. startText and summaryText
 * each return a BoxText whose caption and text are compared whole. batchLabel returns a plain
 * string.
 */
#include "convert/batch_texts.h"

#include <gtest/gtest.h>

#include <string>

#include "convert/batch_engine.h"

namespace brimvale {
namespace {

TEST(BatchTexts, StartRefusalsAndQuestionsInBothLanguages)
{
    // One start decision in one language, with the exact caption and body the box must carry.
    struct Case {
        const char* name;
        StartDecision decision;
        int language;
        std::string caption, text;
    };
    // The English confirmation question is kept in one string because both English confirm cases
    // end with it.
    const std::string q = "Convert files, are you sure?";
    // For confirmReplacing, the English body is the empty warning followed by a blank line and the
    // question. So the question is preceded by exactly two CRLF pairs.
    const Case cases[] = {
        {"empty list", StartDecision::noEntries, kLanguageEnglish, "Message", "Please add source files"},
        {"empty list, Chinese", StartDecision::noEntries, kLanguageChinese, "提示", "请先添加需要转换的源文件"},
        {"nothing checked", StartDecision::nothingChecked, kLanguageEnglish, "Message", "Please select files"},
        {"nothing checked, Chinese", StartDecision::nothingChecked, kLanguageChinese, "提示",
         "请钩选需要转换的源文件"},
        {"missing folder", StartDecision::destinationMissing, kLanguageEnglish, "Message", "\"/no/where\"not exists!"},
        {"missing folder, Chinese", StartDecision::destinationMissing, kLanguageChinese, "提示",
         "\"/no/where\"不存在！"},
        {"confirm", StartDecision::confirm, kLanguageEnglish, "Confirm", q},
        {"confirm, Chinese", StartDecision::confirm, kLanguageChinese, "确认", "将要进行文件转换，确实要这样执行吗？"},
        {"replace: empty English warning", StartDecision::confirmReplacing, kLanguageEnglish, "Confirm",
         "\r\n\r\n" + q},
        {"replace, Chinese", StartDecision::confirmReplacing, kLanguageChinese, "确认",
         "文件重名处理方式是“覆盖”，原文件有可能被覆盖！\r\n如果希望保留原文件请点击按钮“否”，然后在常规选项卡中选择“自动重命名”。"
         "\r\n\r\n将要进行文件转换，确实要这样执行吗？"},
    };
    // Every case passes the destination "/no/where". Only the destinationMissing texts quote it,
    // placing it in double quotes directly before the message.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const BoxText box = startText(c.decision, "/no/where", c.language);
        EXPECT_EQ(box.caption, c.caption);
        EXPECT_EQ(box.text, c.text);
    }
}

TEST(BatchTexts, Labels)
{
    // The ready label ignores the file name. The processing label appends it unchanged, spaces
    // included, after "Processing... ". The idle label is empty even when a name is given.
    EXPECT_EQ(batchLabel(BatchState::ready, "", kLanguageEnglish), "Ready");
    EXPECT_EQ(batchLabel(BatchState::ready, "", kLanguageChinese), "准备");
    EXPECT_EQ(batchLabel(BatchState::processing, "a b.png", kLanguageEnglish), "Processing... a b.png");
    EXPECT_EQ(batchLabel(BatchState::processing, "a.png", kLanguageChinese), "正在处理... a.png");
    EXPECT_EQ(batchLabel(BatchState::idle, "a.png", kLanguageEnglish), "");
}

TEST(BatchTexts, SummaryNamesEveryFailureOrSaysSuccess)
{
    BatchSummary failed;
    failed.ran = true;
    // The failed list begins with a CRLF and puts each path after its own CRLF. The error text is
    // "Error:" followed directly by that list, so the same path listed twice appears twice.
    failed.failedList = "\r\n/x/gone.png\r\n/x/gone.png";
    BoxText box = summaryText(failed, kLanguageEnglish);
    EXPECT_EQ(box.caption, "Error");
    EXPECT_EQ(box.text, "Error:\r\n/x/gone.png\r\n/x/gone.png");
    box = summaryText(failed, kLanguageChinese);
    EXPECT_EQ(box.caption, "错误");
    EXPECT_EQ(box.text, "文件转换错误:\r\n/x/gone.png\r\n/x/gone.png");

    // A run with an empty failed list counts as a success.
    BatchSummary fine;
    fine.ran = true;
    box = summaryText(fine, kLanguageEnglish);
    EXPECT_EQ(box.caption, "Message");
    EXPECT_EQ(box.text, "Files convert sucessfully");
    box = summaryText(fine, kLanguageChinese);
    EXPECT_EQ(box.caption, "提示");
    EXPECT_EQ(box.text, "文件转换成功");
}

}  // namespace
}  // namespace brimvale
