// The custom selection window driven through its controls, found by name.
#include "gui/custom_selection_dialog.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QStringList>
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "convert/batch_texts.h"
#include "convert/temp_folder.h"
#include "formats/image_file.h"

namespace brimvale::gui {
namespace {

// Writes an all-black rgb picture through the program's own writer and returns its full path.
// EXPECT is used instead of ASSERT so the path is still returned.
std::string writePicture(const test::TempFolder& dir, const std::string& name, int w, int h)
{
    ImageFile io;
    EXPECT_TRUE(io.bitmap()->allocate(w, h, PixelFormat::rgb24));
    io.bitmap()->fill(0);
    io.saveImage(dir / name);
    EXPECT_FALSE(io.aborting) << name;
    return dir / name;
}

// Item texts in display order, for comparing whole lists at once.
QStringList itemsOf(const QListWidget* box)
{
    QStringList items;
    for (int i = 0; i < box->count(); ++i)
        items << box->item(i)->text();
    return items;
}

class CustomSelectionWindow : public testing::Test {
protected:
    void SetUp() override
    {
        // Listed as: narrow.png, wide.jpg, tall.jpg, wide.png.
        m_list.addFiles({writePicture(m_dir, "wide.png", 900, 20), writePicture(m_dir, "narrow.png", 100, 20),
                         writePicture(m_dir, "wide.jpg", 850, 20), writePicture(m_dir, "tall.jpg", 20, 150)});
        // Sizes used later: wide.png 900, narrow.png 100, wide.jpg 850 and tall.jpg 20 wide.
        ASSERT_EQ(m_list.size(), 4);
    }

    // Messages go to m_shown as caption and text instead of opening a box. The dialog is shown so
    // that visibility checks mean something.
    std::unique_ptr<CustomSelectionDialog> open(int language)
    {
        auto dialog = std::make_unique<CustomSelectionDialog>(
            m_list, language,
            [this](const std::string& caption, const std::string& text) { m_shown.emplace_back(caption, text); });
        dialog->show();
        return dialog;
    }

    template <class T>
    static T* control(QWidget* dialog, const char* name)
    {
        // A missing control is reported with its name and comes back null.
        T* c = dialog->findChild<T*>(name);
        EXPECT_NE(c, nullptr) << name;
        return c;
    }

    // The list's checked flags, in list order, for comparing after an apply.
    std::vector<bool> checks() const
    {
        std::vector<bool> c;
        for (const ListedFile& f : m_list.entries())
            c.push_back(f.checked);
        return c;
    }

    test::TempFolder m_dir;
    SourceList m_list;
    std::vector<std::pair<std::string, std::string>> m_shown;
};

TEST_F(CustomSelectionWindow, OpensWithEveryGroupClosedAndTheEighteenPatterns)
{
    auto dialog = open(kLanguageEnglish);
    EXPECT_EQ(dialog->objectName(), "TFrmCusSel");
    EXPECT_EQ(dialog->windowTitle(), "Custom Selection");
    EXPECT_FALSE(dialog->isModal());
    EXPECT_TRUE(dialog->windowFlags() & Qt::WindowStaysOnTopHint);
    for (const char* name : {"RzCheckBox1", "RzCheckBox2", "RzCheckBox3"})
        EXPECT_FALSE(control<QCheckBox>(dialog.get(), name)->isChecked()) << name;
    // A closed group hides its controls, so neither list nor test box is visible yet.
    EXPECT_FALSE(control<QListWidget>(dialog.get(), "RzListBox2")->isVisible());
    EXPECT_FALSE(control<QComboBox>(dialog.get(), "ComboBoxType")->isVisible());

    const QListWidget* all = control<QListWidget>(dialog.get(), "RzListBox2");
    // All eighteen patterns start in the right-hand list, none in the chosen one.
    EXPECT_EQ(all->count(), 18);
    EXPECT_EQ(all->item(0)->text(), "*.bmp");
    EXPECT_EQ(control<QListWidget>(dialog.get(), "RzListBox1")->count(), 0);
    EXPECT_EQ(control<QComboBox>(dialog.get(), "ComboBoxType")->currentText(), "At lowest");
    EXPECT_EQ(control<QComboBox>(dialog.get(), "RzComboBox1")->currentIndex(), 0);

    // Opening a group shows its controls and makes the window taller.
    const int closedHeight = dialog->height();
    control<QCheckBox>(dialog.get(), "RzCheckBox1")->click();
    QApplication::processEvents();
    EXPECT_TRUE(all->isVisible());
    EXPECT_GT(dialog->height(), closedHeight);
}

TEST_F(CustomSelectionWindow, ChineseComparisonWordsDifferBetweenWidthAndHeight)
{
    auto dialog = open(kLanguageChinese);
    EXPECT_EQ(dialog->windowTitle(), "自定义选择");
    EXPECT_EQ(control<QComboBox>(dialog.get(), "ComboBoxType")->itemText(0), "大于等于");
    // The width and height boxes use different words for the same first choice.
    EXPECT_EQ(control<QComboBox>(dialog.get(), "RzComboBox1")->itemText(0), "大于");
    EXPECT_EQ(control<QComboBox>(dialog.get(), "RzComboBox1")->itemText(2), "从");
}

TEST_F(CustomSelectionWindow, ApplyWithNothingOnAsksForAConditionAndChangesNothing)
{
    auto dialog = open(kLanguageEnglish);
    int applied = 0;
    QObject::connect(dialog.get(), &CustomSelectionDialog::applied, [&] { ++applied; });
    // One entry is unchecked beforehand so the test can see that apply leaves every flag as it
    // was.
    m_list.setChecked(1, false);
    control<QPushButton>(dialog.get(), "RzButton3")->click();
    ASSERT_EQ(m_shown.size(), 1u);
    // The expected caption and prompt are these fixed texts even though the window was opened in
    // English.
    EXPECT_EQ(m_shown[0].first, "提示");
    EXPECT_EQ(m_shown[0].second, "请选择条件");
    EXPECT_EQ(checks(), (std::vector<bool>{true, false, true, true}));
    EXPECT_EQ(applied, 0);
}

TEST_F(CustomSelectionWindow, MovesPatternsBetweenTheListsKeepingBothSorted)
{
    auto dialog = open(kLanguageEnglish);
    QListWidget* selected = control<QListWidget>(dialog.get(), "RzListBox1");
    QListWidget* all = control<QListWidget>(dialog.get(), "RzListBox2");
    control<QCheckBox>(dialog.get(), "RzCheckBox1")->click();

    for (const QString pattern : {"*.tif", "*.bmp", "*.png"})
        all->findItems(pattern, Qt::MatchExactly).front()->setSelected(true);
    // The three selected patterns move over and come out sorted, leaving 18 − 3 = 15.
    control<QPushButton>(dialog.get(), "RzButton1")->click();   // "<<"
    EXPECT_EQ(itemsOf(selected), (QStringList{"*.bmp", "*.png", "*.tif"}));
    EXPECT_EQ(all->count(), 15);

    // Row 1 is *.png, which ">>" sends back.
    selected->setCurrentRow(1);
    control<QPushButton>(dialog.get(), "RzButton2")->click();   // ">>"
    EXPECT_EQ(itemsOf(selected), (QStringList{"*.bmp", "*.tif"}));

    emit selected->itemDoubleClicked(selected->item(0));
    EXPECT_EQ(itemsOf(selected), (QStringList{"*.tif"}));
    const QStringList back = itemsOf(all);
    // After *.png and *.bmp return, the full list has 17 entries and is still in order.
    EXPECT_EQ(back.size(), 17);
    EXPECT_TRUE(std::is_sorted(back.begin(), back.end()));

    emit all->itemDoubleClicked(all->findItems("*.jpg", Qt::MatchExactly).front());
    // A double-click in the full list moves the pattern over, and it lands sorted before *.tif.
    EXPECT_EQ(itemsOf(selected), (QStringList{"*.jpg", "*.tif"}));
}

TEST_F(CustomSelectionWindow, ApplyChecksByFormatAndWidthThroughTheControls)
{
    auto dialog = open(kLanguageEnglish);
    int applied = 0;
    QObject::connect(dialog.get(), &CustomSelectionDialog::applied, [&] { ++applied; });

    // Format "*.jpg" and width "Between" 800 and 900.
    control<QCheckBox>(dialog.get(), "RzCheckBox1")->click();
    QListWidget* all = control<QListWidget>(dialog.get(), "RzListBox2");
    emit all->itemDoubleClicked(all->findItems("*.jpg", Qt::MatchExactly).front());
    control<QCheckBox>(dialog.get(), "RzCheckBox2")->click();
    QComboBox* widthTest = control<QComboBox>(dialog.get(), "ComboBoxType");
    QSpinBox* low = control<QSpinBox>(dialog.get(), "RzNumericEdit1");
    QSpinBox* high = control<QSpinBox>(dialog.get(), "RzNumericEdit2");
    EXPECT_FALSE(high->isVisible());
    // Index 2 is "Between", the one choice that shows the second bound and its label.
    widthTest->setCurrentIndex(2);
    EXPECT_TRUE(high->isVisible());
    EXPECT_TRUE(control<QLabel>(dialog.get(), "Label1")->isVisible());
    EXPECT_TRUE(high->isGroupSeparatorShown());
    low->setValue(800);
    high->setValue(900);

    control<QPushButton>(dialog.get(), "RzButton3")->click();
    EXPECT_EQ(applied, 1);
    EXPECT_TRUE(m_shown.empty());
    // narrow.png, wide.jpg, tall.jpg, wide.png: only the wide JPEG.
    EXPECT_EQ(checks(), (std::vector<bool>{false, true, false, false}));

    // The format group closed: the width alone decides, replacing the checks.
    control<QCheckBox>(dialog.get(), "RzCheckBox1")->click();
    high->setValue(1000);
    control<QPushButton>(dialog.get(), "RzButton3")->click();
    // With 800 to 1000 and no format test, wide.jpg (850) and wide.png (900) match, while
    // narrow.png (100) and tall.jpg (20) do not.
    EXPECT_EQ(checks(), (std::vector<bool>{false, true, false, true}));
    EXPECT_EQ(applied, 2);

    const CustomSelection s = dialog->selection();
    EXPECT_FALSE(s.byFormat);
    // Closing the format group keeps its chosen patterns; only byFormat turns off.
    EXPECT_EQ(s.patterns, (std::vector<std::string>{"*.jpg"}));
    EXPECT_TRUE(s.width.on);
    EXPECT_EQ(s.width.test, SizeTest::between);
    EXPECT_EQ(s.width.first, 800);
    EXPECT_EQ(s.width.second, 1000);
    EXPECT_FALSE(s.height.on);
}

TEST_F(CustomSelectionWindow, CloseHidesTheWindowAndKeepsItsValues)
{
    auto dialog = open(kLanguageEnglish);
    control<QCheckBox>(dialog.get(), "RzCheckBox3")->click();
    control<QSpinBox>(dialog.get(), "RzNumericEdit3")->setValue(1234567);
    // Close hides the window instead of destroying it, so reopening shows the same values.
    control<QPushButton>(dialog.get(), "RzButton4")->click();
    EXPECT_FALSE(dialog->isVisible());
    dialog->show();
    EXPECT_TRUE(control<QCheckBox>(dialog.get(), "RzCheckBox3")->isChecked());
    EXPECT_EQ(control<QSpinBox>(dialog.get(), "RzNumericEdit3")->value(), 1234567);
}

}  // namespace
}  // namespace brimvale::gui

int main(int argc, char** argv)
{
    // The last argument 0 keeps a platform already set in the environment. Offscreen lets windows
    // show without a display.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // The application must exist before any test builds a widget.
    QApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
