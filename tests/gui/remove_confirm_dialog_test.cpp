// The removal question: its controls, the focus on Cancel and both answers.
#include "gui/remove_confirm_dialog.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QKeyEvent>
#include <QTimer>
#include <cstdlib>

#include "convert/batch_texts.h"

namespace brimvale::gui {
namespace {

// Sends a press and then a release of the key straight to the target widget, with no modifiers, so
// its key handling sees one whole keystroke without a real keyboard.
void pressKey(QWidget* target, int key)
{
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
    QApplication::sendEvent(target, &release);
}

TEST(RemoveConfirmDialog, ShowsTheQuestionWithTheBoxUntickedAndFocusOnCancel)
{
    RemoveConfirmDialog dialog("Remove all files, are you sure?", kLanguageEnglish);
    dialog.show();
    // Lets the show and focus events run before the focus and the texts are read.
    QApplication::processEvents();
    EXPECT_EQ(dialog.objectName(), "TFrmConfim");
    EXPECT_TRUE(dialog.isModal());
    EXPECT_EQ(dialog.windowTitle(), "Confirm");
    EXPECT_EQ(dialog.findChild<QLabel*>("LabelQuestion")->text(), "Remove all files, are you sure?");
    const auto* box = dialog.findChild<QCheckBox*>("RzCheckBox1");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), "Delete files");
    EXPECT_FALSE(box->isChecked());
    EXPECT_FALSE(dialog.deleteFiles());
    EXPECT_EQ(dialog.findChild<QPushButton*>("RzButton1")->text(), "&Ok");
    QPushButton* cancel = dialog.findChild<QPushButton*>("RzButton2");
    EXPECT_EQ(cancel->text(), "&Cancel");
    // Focus starts on Cancel, so Enter or Space pressed at once rejects rather than confirms the
    // removal.
    EXPECT_EQ(dialog.focusWidget(), cancel);

    // The same named controls are built with texts from the chosen language; the Chinese captions
    // keep the O and C mnemonics in brackets.
    RemoveConfirmDialog chinese("移除选择的源文件，确定吗？", kLanguageChinese);
    EXPECT_EQ(chinese.windowTitle(), "确认");
    EXPECT_EQ(chinese.findChild<QCheckBox*>("RzCheckBox1")->text(), "同时删除文件");
    EXPECT_EQ(chinese.findChild<QPushButton*>("RzButton1")->text(), "确定(&O)");
    EXPECT_EQ(chinese.findChild<QPushButton*>("RzButton2")->text(), "取消(&C)");
}

TEST(RemoveConfirmDialog, OkAcceptsWithTheBoxAndEscapeCancels)
{
    {
        RemoveConfirmDialog dialog("q", kLanguageEnglish);
        // exec() blocks in its own event loop, so the clicks are queued on a zero-delay timer and
        // run only once that loop has started.
        QTimer::singleShot(0, &dialog, [&] {
            dialog.findChild<QCheckBox*>("RzCheckBox1")->click();
            dialog.findChild<QPushButton*>("RzButton1")->click();
        });
        // Ticking the box before Ok is what makes deleteFiles() report true after acceptance.
        EXPECT_EQ(dialog.exec(), QDialog::Accepted);
        EXPECT_TRUE(dialog.deleteFiles());
    }
    {
        RemoveConfirmDialog dialog("q", kLanguageEnglish);
        // Escape sent to the dialog itself takes the standard QDialog reject path.
        QTimer::singleShot(0, &dialog, [&] { pressKey(&dialog, Qt::Key_Escape); });
        EXPECT_EQ(dialog.exec(), QDialog::Rejected);
    }
    {
        RemoveConfirmDialog dialog("q", kLanguageEnglish);
        // A stray Enter lands on Cancel, which has the focus.
        QTimer::singleShot(0, &dialog, [&] { pressKey(dialog.focusWidget(), Qt::Key_Return); });
        EXPECT_EQ(dialog.exec(), QDialog::Rejected);
    }
}

}  // namespace
}  // namespace brimvale::gui

int main(int argc, char** argv)
{
    // The final 0 keeps any platform already set in the environment; otherwise the widgets run
    // without a display.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
