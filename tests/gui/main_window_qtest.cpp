// The window as a user drives it, on the offscreen platform: controls found by
// their object names, every question answered by a scripted dialog layer.
#include <QAbstractButton>
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QHeaderView>
#include <QLineEdit>
#include <QMimeData>
#include <QMenu>
#include <QRadioButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTimer>
#include <QApplication>
#include <QTest>
#include <QToolButton>
#include <QTreeView>
#include <QUrl>
#include <deque>

#include "convert/batch_texts.h"
#include "convert/format_options.h"
#include "formats/image_file.h"
#include "gui/apply_texts.h"
#include "gui/main_window.h"
#include "gui/user_dialogs.h"
#include "gui/scripted_dialogs.h"
#include "gui/window_texts.h"
#include "image/image.h"
#include "platform/ini_file.h"

using namespace brimvale;
using namespace brimvale::gui;

namespace {

using test::ScriptedDialogs;
using test::Shown;
using test::find;

QString qs(std::string_view t)
{
    // The size is passed explicitly because a string_view need not end in a null character.
    return QString::fromUtf8(t.data(), qsizetype(t.size()));
}

// A small RGB picture written by the program's own PNG writer.
void writePicture(const QString& path, int w, int h)
{
    // The gradient gives each pixel a different value.
    Image image(w, h, PixelFormat::rgb24);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w * 3; ++x)
            image.row(y)[x] = uint8_t(x * 7 + y * 13);
    ImageFile file;
    // The file object writes the stack image it is given; the image outlives the save.
    file.attachBitmap(&image);
    file.saveImage(path.toStdString());
    // On failure, QVERIFY2 returns from this helper, and the test sees the failure.
    QVERIFY2(!file.aborting, qPrintable(path));
}

}  // namespace

// Each private slot is one test. init runs before each one, so every test gets a new temporary
// folder, new configuration and data folders, and a reset dialog script.
class MainWindowTest : public QObject {
    Q_OBJECT

private:
    // This is held by pointer so init can replace it per test. The old folder is removed when the
    // old object is destroyed.
    std::unique_ptr<QTemporaryDir> m_dir;
    // The window asks its questions through this object. Tests queue answers, chosen files and
    // typed names in it and read back what was shown.
    ScriptedDialogs m_dialogs;

    QString path(const QString& name) const { return m_dir->filePath(name); }

    // Every window a test opens reads and writes the same configuration folder, which is how
    // settings carry across a restart.
    std::unique_ptr<MainWindow> open(int language = kLanguageEnglish)
    {
        WindowOptions options;
        options.language = language;
        options.dialogs = &m_dialogs;
        // A delay of 0 lets a batch start as soon as it is confirmed.
        options.batchStartDelayMs = 0;
        return std::make_unique<MainWindow>(options);
    }


    static void trigger(QWidget* window, const char* action)
    {
        // Commands are reached by the action's object name, the same way a menu item would trigger
        // them.
        QAction* a = window->findChild<QAction*>(QString::fromLatin1(action));
        QVERIFY2(a, action);
        a->trigger();
    }

    // Starts through the toolbar button and waits for the summary.
    void startAndWait(MainWindow& w, bool yes = true)
    {
        // The spy is made before the click, so it also catches a batch that finishes during it.
        QSignalSpy done(&w, &MainWindow::batchFinished);
        // The single queued answer confirms or refuses the start question.
        m_dialogs.answers = {yes};
        QTest::mouseClick(find<QToolButton>(&w, "BtnStartConvert"), Qt::LeftButton);
        // A refused start runs no batch, so there is nothing to wait for.
        if (yes)
            QVERIFY(done.wait(20000));
    }

private slots:
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        // These are set before any window exists so that configuration, presets and the trash go
        // under the test folder; removal later checks data/Trash/files.
        qputenv("BRIMVALE_CONFIG_DIR", path(QStringLiteral("config/")).toUtf8());
        qputenv("XDG_DATA_HOME", path(QStringLiteral("data")).toUtf8());
        // This drops answers, files and records left by the previous test.
        m_dialogs = ScriptedDialogs{};
        QDir().mkpath(path(QStringLiteral("in")));
        QDir().mkpath(path(QStringLiteral("out")));
    }

    void firstStartShowsTheDefaults()
    {
        auto w = open();
        // The title comes from the same runtime text table the window uses.
        QCOMPARE(w->windowTitle(), qs(runtimeText(RuntimeText::applicationTitle).english));
        QCOMPARE(w->size(), QSize(860, 590));
        QCOMPARE(w->minimumSize(), QSize(800, 590));
        QCOMPARE(find<QComboBox>(w.get(), "ComboBoxType")->currentText(), QStringLiteral("As Original"));
        QCOMPARE(find<QComboBox>(w.get(), "ComboBoxColor")->currentText(), QStringLiteral("True Color"));
        QVERIFY(find<QRadioButton>(w.get(), "RadioGroupRename_1")->isChecked());
        QVERIFY(find<QRadioButton>(w.get(), "RadioGroupBright_2")->isChecked());
        QVERIFY(find<QRadioButton>(w.get(), "RadioGroupContrast_2")->isChecked());
        QCOMPARE(find<QSpinBox>(w.get(), "SpinEditWidth")->value(), 640);
        QCOMPARE(find<QSpinBox>(w.get(), "SpinEditHeight")->value(), 480);
        QVERIFY(find<QToolButton>(w.get(), "BtnPos5")->isChecked());
        QCOMPARE(find<QComboBox>(w.get(), "ComboBoxView")->currentText(), QStringLiteral("Source"));
        auto* type = find<QComboBox>(w.get(), "ComboBoxType");
        auto* option = find<QComboBox>(w.get(), "ComboBoxCom");
        // Each output format has its own remembered encoder choice: JPEG 90, PNG 5, TIFF LZW.
        const std::pair<int, const char*> remembered[] = {{kFormatJpeg, "90"}, {kFormatPng, "5"}, {kFormatTif, "TIFF_LZW"}};
        for (auto [format, text] : remembered) {
            type->setCurrentIndex(format);
            QCOMPARE(option->currentText(), QString::fromLatin1(text));
        }
    }

    void startCommandMessages()
    {
        auto w = open();
        // Each refusal below is checked in the order the start command tests for it: no files,
        // none checked, missing destination, then the confirmation.
        trigger(w.get(), "M_Start");
        QCOMPARE(m_dialogs.last().text, QStringLiteral("Please add source files"));
        QCOMPARE(m_dialogs.last().caption, QStringLiteral("Message"));
        QCOMPARE(m_dialogs.last().icon, MessageKind::information);

        writePicture(path(QStringLiteral("in/a.png")), 4, 3);
        w->addPaths({path(QStringLiteral("in/a.png"))});
        trigger(w.get(), "M_SelNone");
        trigger(w.get(), "M_Start");
        QCOMPARE(m_dialogs.last().text, QStringLiteral("Please select files"));

        trigger(w.get(), "M_SelAll");
        find<QComboBox>(w.get(), "ComboBoxPath")->setEditText(path(QStringLiteral("missing")));
        trigger(w.get(), "M_Start");
        // The message text must match exactly, including the absence of a space before "not".
        QCOMPARE(m_dialogs.last().text, QStringLiteral("\"%1\"not exists!").arg(path(QStringLiteral("missing"))));
        QCOMPARE(m_dialogs.last().caption, QStringLiteral("Message"));

        find<QComboBox>(w.get(), "ComboBoxPath")->setEditText(path(QStringLiteral("out")));
        trigger(w.get(), "M_Start");   // answered No
        QCOMPARE(m_dialogs.last().text, QStringLiteral("Convert files, are you sure?"));
        QCOMPARE(m_dialogs.last().caption, QStringLiteral("Confirm"));
        QCOMPARE(m_dialogs.last().icon, MessageKind::question);
        // Refusing the confirmation writes nothing.
        QVERIFY(QDir(path(QStringLiteral("out"))).isEmpty());

        find<QRadioButton>(w.get(), "RadioGroupRename_0")->click();
        trigger(w.get(), "M_Start");
        // With rename option 0 chosen, the confirmation gains two leading line breaks.
        QCOMPARE(m_dialogs.last().text, QStringLiteral("\r\n\r\nConvert files, are you sure?"));
    }

    void convertsTheCheckedFilesAndSummarises()
    {
        auto w = open();
        for (const char* name : {"a.png", "b.png", "c.png"})
            writePicture(path(QStringLiteral("in/") + QLatin1String(name)), 8, 6);
        m_dialogs.files = {path(QStringLiteral("in/a.png")), path(QStringLiteral("in/b.png")),
                           path(QStringLiteral("in/c.png"))};
        // The add button takes the files queued in the dialog script.
        find<QToolButton>(w.get(), "BtnAdd")->click();
        // A dialog reports the first chosen file last.
        QCOMPARE(w->sourceList().size(), 3);
        QCOMPARE(QString::fromStdString(w->sourceList().at(0).fileName), QStringLiteral("b.png"));
        QCOMPARE(QString::fromStdString(w->sourceList().at(2).fileName), QStringLiteral("a.png"));
        // Size texts separate the dimensions and the bit depth with two spaces.
        QCOMPARE(QString::fromStdString(w->sourceList().at(0).sizeText), QStringLiteral("8x6  24bit"));
        // Index 1 holds c.png, given the reversed order checked above.
        w->sourceList().setChecked(1, false);   // c.png

        find<QComboBox>(w.get(), "ComboBoxType")->setCurrentIndex(kFormatJpeg);
        find<QComboBox>(w.get(), "ComboBoxPath")->setEditText(path(QStringLiteral("out")));
        startAndWait(*w);
        QVERIFY(QFile::exists(path(QStringLiteral("out/a.jpg"))));
        QVERIFY(QFile::exists(path(QStringLiteral("out/b.jpg"))));
        QVERIFY(!QFile::exists(path(QStringLiteral("out/c.jpg"))));
        QCOMPARE(m_dialogs.last().text, QStringLiteral("Files convert sucessfully"));
        QCOMPARE(m_dialogs.last().caption, QStringLiteral("Message"));
        // After the batch, the option pages are enabled again and the state panel is hidden.
        QVERIFY(find<QWidget>(w.get(), "RzPageControl1")->isEnabled());
        QVERIFY(!find<QWidget>(w.get(), "RzPanelState")->isVisible());

        // A source gone since it was listed is named in the error summary.
        QFile::remove(path(QStringLiteral("in/b.png")));
        startAndWait(*w);
        QCOMPARE(m_dialogs.last().caption, QStringLiteral("Error"));
        QCOMPARE(m_dialogs.last().icon, MessageKind::error);
        // The failing source is named on its own line after "Error:", and the cause goes in the
        // details.
        QCOMPARE(m_dialogs.last().text, QStringLiteral("Error:\r\n") + path(QStringLiteral("in/b.png")));
        QVERIFY2(m_dialogs.last().details.contains(QStringLiteral("file not found")), qPrintable(m_dialogs.last().details));
        // a.png is converted again, and since out/a.jpg is already there the new output is
        // a_1.jpg.
        QVERIFY(QFile::exists(path(QStringLiteral("out/a_1.jpg"))));
    }

    void settingsSurviveARestart()
    {
        {
            // The block ends the window's life after close, before the file is read below.
            auto w = open();
            find<QComboBox>(w.get(), "ComboBoxType")->setCurrentIndex(kFormatJpeg);
            // Index 13 is the item "75". The choice stays with JPEG while the type moves on to
            // ICO.
            find<QComboBox>(w.get(), "ComboBoxCom")->setCurrentIndex(13);   // "75"
            find<QComboBox>(w.get(), "ComboBoxType")->setCurrentIndex(kFormatIco);
            find<QCheckBox>(w.get(), "CheckBoxTran")->setChecked(true);
            find<QSpinBox>(w.get(), "SpinEditTranD")->setValue(12);
            find<QComboBox>(w.get(), "ComboBoxColor")->setCurrentIndex(2);
            find<QCheckBox>(w.get(), "CheckBoxDPI")->setChecked(true);
            find<QSpinBox>(w.get(), "SpinEditDPI")->setValue(150);
            find<QCheckBox>(w.get(), "CheckBoxResize")->setChecked(true);
            find<QRadioButton>(w.get(), "RadioGroupResize_1")->click();
            find<QSpinBox>(w.get(), "SpinEditWidth")->setValue(320);
            find<QSpinBox>(w.get(), "SpinEditHeight")->setValue(200);
            find<QCheckBox>(w.get(), "CheckBoxCut")->setChecked(true);
            find<QComboBox>(w.get(), "ComboBoxFilter")->setCurrentIndex(6);
            find<QCheckBox>(w.get(), "CheckBoxRotate")->setChecked(true);
            find<QComboBox>(w.get(), "ComboBoxRote")->setCurrentIndex(2);
            find<QComboBox>(w.get(), "ComboBoxFlip")->setCurrentIndex(2);
            find<QCheckBox>(w.get(), "CheckBoxJpegTrim")->setChecked(true);
            find<QCheckBox>(w.get(), "CheckBoxAutoOrient")->setChecked(false);
            find<QComboBox>(w.get(), "ComboBoxMetadata")->setCurrentIndex(2);
            find<QComboBox>(w.get(), "ComboBoxColourSpace")->setCurrentIndex(1);
            find<QRadioButton>(w.get(), "RadioGroupRename_0")->click();
            find<QCheckBox>(w.get(), "CheckBoxShuiYin")->setChecked(true);
            find<QSpinBox>(w.get(), "RzSpinEditLR")->setValue(11);
            find<QSpinBox>(w.get(), "RzSpinEditTB")->setValue(22);
            find<QSpinBox>(w.get(), "RzSpinEditTrans")->setValue(128);
            find<QSpinBox>(w.get(), "RzSpinEditScale")->setValue(50);
            find<QToolButton>(w.get(), "BtnPos9")->click();
            find<QComboBox>(w.get(), "ComboBoxView")->setCurrentIndex(2);
            find<QRadioButton>(w.get(), "RadioGroupBright_0")->setChecked(true);
            // Closing writes the settings to Convert.ini in the configuration folder.
            w->close();
        }
        platform::IniFile ini;
        QVERIFY(ini.load(path(QStringLiteral("config/Convert.ini")).toStdString()));
        // Every key, in the order the window writes them.
        const std::vector<std::string> keys{
            "OrPath", "CurPath", "SYPath", "Prev", "Type", "Color", "DPI", "DPIvalue", "ICOTRAN", "ICOTRAND",
            "Resize", "Scale", "UseScale", "ResizeCut", "Width", "Height", "Filter", "JPEG_Com", "PNG_Com",
            "Tiff_Com", "FileExists", "Rotate90", "RotateIdx", "ShuiYin", "ShuiYinType", "ShuiYinFile",
            "ShuiYinLR", "ShuiYinTB", "ShuiYinTrans", "ShuiYinScale", "ShuiYinPos", "Frame", "FrameIdx",
            "WEBP_Com", "AVIF_Com", "HEIC_Com", "JXL_Com", "Flip", "JpegTrim", "AutoOrient", "Metadata", "ColourSpace"};
        // The key list is compared in full, so adding or moving a key changes this test.
        QCOMPARE(ini.keys("CONVERT"), keys);
        // Encoder choices are stored as list indices, not as their texts.
        QCOMPARE(ini.readInteger("CONVERT", "JPEG_Com", -9), 13);
        QCOMPARE(ini.readInteger("CONVERT", "Flip", -9), 2);
        QCOMPARE(ini.readInteger("CONVERT", "JpegTrim", -9), 1);
        QCOMPARE(ini.readInteger("CONVERT", "AutoOrient", -9), 0);
        QCOMPARE(ini.readInteger("CONVERT", "Metadata", -9), 2);
        QCOMPARE(ini.readInteger("CONVERT", "ColourSpace", -9), 1);

        auto w = open();
        QCOMPARE(find<QComboBox>(w.get(), "ComboBoxType")->currentIndex(), kFormatIco);
        QVERIFY(find<QCheckBox>(w.get(), "CheckBoxTran")->isChecked());
        QCOMPARE(find<QSpinBox>(w.get(), "SpinEditTranD")->value(), 12);
        QCOMPARE(find<QComboBox>(w.get(), "ComboBoxColor")->currentIndex(), 2);
        // A stored DPI setting re-enables its spin box on load.
        QVERIFY(find<QSpinBox>(w.get(), "SpinEditDPI")->isEnabled());
        QCOMPARE(find<QSpinBox>(w.get(), "SpinEditDPI")->value(), 150);
        QVERIFY(find<QRadioButton>(w.get(), "RadioGroupResize_1")->isChecked());
        QCOMPARE(find<QSpinBox>(w.get(), "SpinEditWidth")->value(), 320);
        QCOMPARE(find<QSpinBox>(w.get(), "SpinEditHeight")->value(), 200);
        QVERIFY(find<QCheckBox>(w.get(), "CheckBoxCut")->isChecked());
        QCOMPARE(find<QComboBox>(w.get(), "ComboBoxFilter")->currentIndex(), 6);
        QCOMPARE(find<QComboBox>(w.get(), "ComboBoxRote")->currentIndex(), 2);
        QCOMPARE(find<QComboBox>(w.get(), "ComboBoxFlip")->currentIndex(), 2);
        QVERIFY(find<QCheckBox>(w.get(), "CheckBoxJpegTrim")->isChecked());
        QVERIFY(!find<QCheckBox>(w.get(), "CheckBoxAutoOrient")->isChecked());
        QCOMPARE(find<QComboBox>(w.get(), "ComboBoxMetadata")->currentIndex(), 2);
        QCOMPARE(find<QComboBox>(w.get(), "ComboBoxColourSpace")->currentIndex(), 1);
        QVERIFY(find<QRadioButton>(w.get(), "RadioGroupRename_0")->isChecked());
        QVERIFY(find<QCheckBox>(w.get(), "CheckBoxShuiYin")->isChecked());
        QCOMPARE(find<QSpinBox>(w.get(), "RzSpinEditLR")->value(), 11);
        QCOMPARE(find<QSpinBox>(w.get(), "RzSpinEditTB")->value(), 22);
        QCOMPARE(find<QSpinBox>(w.get(), "RzSpinEditTrans")->value(), 128);
        QCOMPARE(find<QSpinBox>(w.get(), "RzSpinEditScale")->value(), 50);
        QVERIFY(find<QToolButton>(w.get(), "BtnPos9")->isChecked());
        QCOMPARE(find<QComboBox>(w.get(), "ComboBoxView")->currentIndex(), 2);
        // Brightness and contrast are never stored.
        QVERIFY(find<QRadioButton>(w.get(), "RadioGroupBright_2")->isChecked());
        // Switching back to JPEG shows the quality restored from the stored index 13.
        find<QComboBox>(w.get(), "ComboBoxType")->setCurrentIndex(kFormatJpeg);
        QCOMPARE(find<QComboBox>(w.get(), "ComboBoxCom")->currentText(), QStringLiteral("75"));
    }

    void encoderListRemembersItsChoicePerFormat()
    {
        auto w = open();
        auto* type = find<QComboBox>(w.get(), "ComboBoxType");
        auto* option = find<QComboBox>(w.get(), "ComboBoxCom");
        type->setCurrentIndex(kFormatJpeg);
        // The item is looked up by text so the test does not depend on its index.
        option->setCurrentIndex(option->findText(QStringLiteral("75")));
        type->setCurrentIndex(kFormatPng);
        QCOMPARE(option->currentText(), QStringLiteral("5"));
        // The label names the option by format: compression for PNG, quality for JPEG.
        QCOMPARE(find<QLabel>(w.get(), "Label7")->text(), QStringLiteral("Compression:"));
        type->setCurrentIndex(kFormatJpeg);
        QCOMPARE(option->currentText(), QStringLiteral("75"));
        QCOMPARE(find<QLabel>(w.get(), "Label7")->text(), QStringLiteral("Quality:"));
        type->setCurrentIndex(kFormatAsOriginal);
        // Keeping the original format hides the encoder option altogether.
        QVERIFY(option->isHidden());
        // Transparency only for icons; a hidden checked box keeps its state.
        type->setCurrentIndex(kFormatIco);
        auto* transparent = find<QCheckBox>(w.get(), "CheckBoxTran");
        QVERIFY(!transparent->isHidden());
        transparent->setChecked(true);
        QVERIFY(!find<QSpinBox>(w.get(), "SpinEditTranD")->isHidden());
        type->setCurrentIndex(kFormatPng);
        // The transparency controls are hidden for other formats but keep their values when
        // hidden.
        QVERIFY(transparent->isHidden() && find<QSpinBox>(w.get(), "SpinEditTranD")->isHidden());
        type->setCurrentIndex(kFormatIco);
        QVERIFY(transparent->isChecked() && !find<QSpinBox>(w.get(), "SpinEditTranD")->isHidden());
    }

    void historyKeepsTenAndMovesTheReusedOneUp()
    {
        auto w = open();
        writePicture(path(QStringLiteral("in/a.png")), 2, 2);
        w->addPaths({path(QStringLiteral("in/a.png"))});
        auto* destination = find<QComboBox>(w.get(), "ComboBoxPath");
        // Eleven runs to out0 … out10 go one past the limit of ten, so out0 falls off and out10
        // leads.
        for (int i = 0; i < 11; ++i) {
            const QString folder = path(QStringLiteral("out%1").arg(i));
            QDir().mkpath(folder);
            destination->setEditText(folder);
            startAndWait(*w);
        }
        QCOMPARE(destination->count(), 10);
        QCOMPARE(destination->itemText(0), path(QStringLiteral("out10")));
        QCOMPARE(destination->itemText(9), path(QStringLiteral("out1")));
        // Reusing out5 moves it to the front without duplicating it, so the count stays 10.
        destination->setEditText(path(QStringLiteral("out5")));
        startAndWait(*w);
        QCOMPARE(destination->count(), 10);
        QCOMPARE(destination->itemText(0), path(QStringLiteral("out5")));
        QCOMPARE(destination->itemText(1), path(QStringLiteral("out10")));
        w->close();
        QFile history(path(QStringLiteral("config/DPath.his")));
        QVERIFY(history.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = history.readAll().split('\n');
        // Ten lines ended by CR LF split on LF into ten pieces ending in CR, plus an empty last
        // piece.
        QCOMPARE(lines.size(), 11);   // ten lines ended by CR LF
        QCOMPARE(lines[0], path(QStringLiteral("out5")).toUtf8() + '\r');
    }

    void languageTablesReachEveryControl()
    {
        auto w = open(kLanguageChinese);
        QCOMPARE(w->windowTitle(), qs(runtimeText(RuntimeText::applicationTitle).chinese));
        // Every object named in the text table must exist in the window.
        QCOMPARE(missingControls(w.get(), mainWindowTexts()), std::vector<std::string>{});
        for (int language : {kLanguageChinese, kLanguageEnglish}) {
            // Both languages are applied in turn, so a caption that only the first pass sets would
            // be caught on the second.
            w->applyLanguage(language);
            for (const ControlText& t : mainWindowTexts().texts) {
                QObject* o = w->findChild<QObject*>(qs(t.objectName));
                QVERIFY2(o, t.objectName.data());
                const QString expected = qs(t.text.in(language));
                // The table's role and the object's properties decide what to compare. Hints go to
                // the tool tip. Menus and objects with a title but no text use the title. All
                // others use the text.
                if (t.role == TextRole::hint) {
                    QCOMPARE(o->property("toolTip").toString(), expected);
                } else if (auto* menu = qobject_cast<QMenu*>(o)) {
                    QCOMPARE(menu->title(), expected);
                } else if (o->property("title").isValid() && !o->property("text").isValid()) {
                    QCOMPARE(o->property("title").toString(), expected);
                } else if (o->property("text").isValid()) {
                    QCOMPARE(o->property("text").toString(), expected);
                }
            }
            auto* colour = find<QComboBox>(w.get(), "ComboBoxColor");
            QCOMPARE(colour->itemText(0), qs(colourModes()[0].text.in(language)));
            QCOMPARE(find<QComboBox>(w.get(), "ComboBoxType")->itemText(0),
                     qs(outputFormats()[0].text.in(language)));
            // The format list's fourth item reads the same in both languages.
            QCOMPARE(find<QComboBox>(w.get(), "ComboBoxType")->itemText(3), QStringLiteral("JPEG (*.jpg)"));
            const QString status = w->findChild<QLabel*>(QStringLiteral("StatusBar1"))->text();
            QCOMPARE(status, qs(runtimeText(RuntimeText::ready).in(language)));
        }
    }

    void removalAsksAndMovesFilesToTheTrash()
    {
        auto w = open();
        for (const char* name : {"a.png", "b.png", "c.png"})
            writePicture(path(QStringLiteral("in/") + QLatin1String(name)), 3, 3);
        // The folder contributes each picture inside it.
        w->addPaths({path(QStringLiteral("in"))});   // a folder gives its pictures
        QCOMPARE(w->sourceList().size(), 3);
        w->sourceList().setChecked(0, false);
        // No removal answer means the question was cancelled, so the list keeps all three.
        m_dialogs.removal = std::nullopt;   // cancelled
        trigger(w.get(), "M_DeleteSelected");
        QCOMPARE(m_dialogs.last().text, QStringLiteral("Remove selected files, are you sure?"));
        QCOMPARE(w->sourceList().size(), 3);
        // Only the checked entries b and c go. The ticked option moves their files to the trash
        // under the test's data folder, while a.png stays on disk.
        m_dialogs.removal = true;   // "Delete files" ticked
        trigger(w.get(), "M_DeleteSelected");
        QCOMPARE(w->sourceList().size(), 1);
        QVERIFY(QFile::exists(path(QStringLiteral("in/a.png"))));
        QVERIFY(!QFile::exists(path(QStringLiteral("in/b.png"))));
        QVERIFY(QFile::exists(path(QStringLiteral("data/Trash/files/b.png"))));
        // The one entry left is unchecked, so the select-all box clears.
        QCOMPARE(find<QCheckBox>(w.get(), "RzCheckBoxSelAll")->checkState(), Qt::Unchecked);
        // With the option unticked, clearing the list leaves the files on disk.
        m_dialogs.removal = false;
        trigger(w.get(), "M_DeleteAll");
        QCOMPARE(m_dialogs.last().text, QStringLiteral("Remove all files, are you sure?"));
        QVERIFY(w->sourceList().empty());
        QVERIFY(QFile::exists(path(QStringLiteral("in/a.png"))));
    }

    void selectAllBoxFollowsTheChecks()
    {
        auto w = open();
        for (const char* name : {"a.png", "b.png", "c.png"})
            writePicture(path(QStringLiteral("in/") + QLatin1String(name)), 3, 3);
        auto* box = find<QCheckBox>(w.get(), "RzCheckBoxSelAll");
        w->addPaths({path(QStringLiteral("in/a.png"))});
        // A single checked entry makes the box fully checked.
        QCOMPARE(box->checkState(), Qt::Checked);
        // Unchecking one entry by its check box turns the box grey.
        auto* view = find<QTreeView>(w.get(), "ListViewFiles");
        w->addPaths({path(QStringLiteral("in/b.png")), path(QStringLiteral("in/c.png"))});
        // The check is changed through the view's model, as a click on the entry's box would.
        view->model()->setData(view->model()->index(1, 0), Qt::Unchecked, Qt::CheckStateRole);
        QCOMPARE(box->checkState(), Qt::PartiallyChecked);
        trigger(w.get(), "M_SelD");   // grey stays grey
        QCOMPARE(box->checkState(), Qt::PartiallyChecked);
        // A click on the grey box checks all; the next click unchecks all.
        box->click();   // a click on grey checks all
        QCOMPARE(box->checkState(), Qt::Checked);
        QCOMPARE(w->sourceList().checkedCount(), 3);
        box->click();
        QCOMPARE(w->sourceList().checkedCount(), 0);
    }

    void helpWithoutTheGuideWarns()
    {
        auto w = open();
        trigger(w.get(), "M_HelpContent");
        // The guide may or may not be installed, so both outcomes are accepted.
        if (m_dialogs.opened.isEmpty()) {
            QCOMPARE(m_dialogs.last().text, QStringLiteral("\"Help.html\" not exists!"));
            QCOMPARE(m_dialogs.last().caption, QStringLiteral("Warning"));
            QCOMPARE(m_dialogs.last().icon, MessageKind::warning);
        } else {
            QVERIFY(m_dialogs.opened.first().endsWith(QStringLiteral("/Help.html")));
        }
        find<QComboBox>(w.get(), "ComboBoxPath")->setEditText(path(QStringLiteral("nowhere")));
        trigger(w.get(), "M_OpenDFolder");
        // This message has a space before "not", unlike the destination message in the start
        // checks; each is matched exactly.
        QCOMPARE(m_dialogs.last().text, QStringLiteral("\"%1\" not exists!").arg(path(QStringLiteral("nowhere"))));
        find<QComboBox>(w.get(), "ComboBoxPath")->setEditText(path(QStringLiteral("out")));
        trigger(w.get(), "M_OpenDFolder");
        // An existing folder is opened through the dialog layer, which records the path.
        QCOMPARE(m_dialogs.opened.last(), path(QStringLiteral("out")));
    }

    void optionPagesHideAndShow()
    {
        auto w = open();
        w->show();
        auto* button = find<QToolButton>(w.get(), "BtnHideShow");
        auto* pages = find<QWidget>(w.get(), "RzPageControl1");
        QCOMPARE(button->toolTip(), QStringLiteral("Hide Options"));
        // Two rounds make sure the button toggles again after coming back.
        for (int i = 0; i < 2; ++i) {
            button->click();
            QVERIFY(pages->isHidden());
            QCOMPARE(button->toolTip(), QStringLiteral("Show Options"));
            button->click();
            QVERIFY(!pages->isHidden());
            QCOMPARE(button->toolTip(), QStringLiteral("Hide Options"));
        }
    }

    void droppedFoldersAndFilesJoinTheList()
    {
        auto w = open();
        w->show();
        for (const char* name : {"b.png", "a.png"})
            writePicture(path(QStringLiteral("in/") + QLatin1String(name)), 5, 4);
        QFile notes(path(QStringLiteral("in/notes.txt")));
        QVERIFY(notes.open(QIODevice::WriteOnly) && notes.write("words") == 5);
        notes.close();
        writePicture(path(QStringLiteral("c.png")), 7, 2);
        auto* view = find<QTreeView>(w.get(), "ListViewFiles");
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(path(QStringLiteral("in"))), QUrl::fromLocalFile(path(QStringLiteral("c.png")))});
        QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        // The view must accept the drag before the drop is delivered.
        QCoreApplication::sendEvent(view->viewport(), &enter);
        QVERIFY(enter.isAccepted());
        QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(view->viewport(), &drop);
        // The folder's pictures by name, then the file; the text file has no reader.
        QCOMPARE(w->sourceList().size(), 3);
        QCOMPARE(QString::fromStdString(w->sourceList().at(0).fileName), QStringLiteral("a.png"));
        QCOMPARE(QString::fromStdString(w->sourceList().at(1).fileName), QStringLiteral("b.png"));
        QCOMPARE(QString::fromStdString(w->sourceList().at(2).fileName), QStringLiteral("c.png"));
        // Dropping them again adds nothing.
        QCoreApplication::sendEvent(view->viewport(), &drop);
        QCOMPARE(w->sourceList().size(), 3);

        // A header click sorts: by size text, then the other way.
        view->header()->sectionClicked(1);
        QCOMPARE(QString::fromStdString(w->sourceList().at(0).fileName), QStringLiteral("a.png"));
        QCOMPARE(QString::fromStdString(w->sourceList().at(2).fileName), QStringLiteral("c.png"));
        view->header()->sectionClicked(1);
        QCOMPARE(QString::fromStdString(w->sourceList().at(0).fileName), QStringLiteral("c.png"));

        // Keys: Ctrl+A checks all from the list, Delete asks before removing.
        trigger(w.get(), "M_SelNone");
        view->setFocus();
        QTest::keyClick(view, Qt::Key_A, Qt::ControlModifier);
        QCOMPARE(w->sourceList().checkedCount(), 3);
        // A cancelled answer shows the question but removes nothing.
        m_dialogs.removal = std::nullopt;
        QTest::keyClick(view, Qt::Key_Delete);
        QCOMPARE(m_dialogs.last().text, QStringLiteral("Remove selected files, are you sure?"));
        QCOMPARE(w->sourceList().size(), 3);
    }

    void customFrameAndWatermarkFilesAreKept()
    {
        QDir().mkpath(path(QStringLiteral("config")));
        writePicture(path(QStringLiteral("first.png")), 4, 4);
        writePicture(path(QStringLiteral("second.png")), 4, 4);
        writePicture(path(QStringLiteral("in/logo.png")), 4, 4);
        QFile list(path(QStringLiteral("config/Frames.lis")));
        QVERIFY(list.open(QIODevice::WriteOnly));
        // A custom frame entry is a name and a path separated by "|", one per CR LF line.
        list.write(QStringLiteral("Custom|%1\r\n").arg(path(QStringLiteral("first.png"))).toUtf8());
        list.close();
        {
            auto w = open();
            find<QCheckBox>(w.get(), "CheckBoxFram")->setChecked(true);
            // Choosing the custom entry shows its file and the button that replaces it.
            find<QComboBox>(w.get(), "ComboBoxFram")->setCurrentIndex(0);
            QCOMPARE(find<QLabel>(w.get(), "Label18")->text(), path(QStringLiteral("first.png")));
            QVERIFY(!find<QWidget>(w.get(), "BtnSelFrameFile")->isHidden());
            m_dialogs.files = {path(QStringLiteral("second.png"))};
            find<QAbstractButton>(w.get(), "BtnSelFrameFile")->click();
            QCOMPARE(find<QLabel>(w.get(), "Label18")->text(), path(QStringLiteral("second.png")));

            find<QCheckBox>(w.get(), "CheckBoxShuiYin")->setChecked(true);
            m_dialogs.files = {path(QStringLiteral("in/logo.png"))};
            find<QAbstractButton>(w.get(), "BtnSelFile")->click();
            // The watermark button fills the edit with the chosen file.
            QCOMPARE(find<QLineEdit>(w.get(), "EditShuiYin")->text(), path(QStringLiteral("in/logo.png")));
            w->close();
        }
        QVERIFY(list.open(QIODevice::ReadOnly));
        // The replaced file is written back to the list on close.
        QCOMPARE(QString::fromUtf8(list.readAll()), QStringLiteral("Custom|%1\r\n").arg(path(QStringLiteral("second.png"))));
        platform::IniFile ini;
        QVERIFY(ini.load(path(QStringLiteral("config/Convert.ini")).toStdString()));
        QCOMPARE(QString::fromStdString(ini.readString("CONVERT", "ShuiYinFile", "")), path(QStringLiteral("in/logo.png")));
        // The watermark's folder, with a trailing separator, is stored beside the file itself.
        QCOMPARE(QString::fromStdString(ini.readString("CONVERT", "SYPath", "")), path(QStringLiteral("in/")));
        QCOMPARE(ini.readInteger("CONVERT", "FrameIdx", -9), 0);
    }

    void editTextButtonOpensTheEditor()
    {
        auto w = open();
        find<QCheckBox>(w.get(), "CheckBoxShuiYin")->setChecked(true);
        find<QComboBox>(w.get(), "RzComboBoxWMType")->setCurrentIndex(1);
        auto press = [](const char* button) {
            // The editor is modal, so its button is pressed by a zero-delay timer that runs inside
            // the editor's own event loop once it is open. press must be called before the click
            // that opens the editor.
            QTimer::singleShot(0, [button] {
                QWidget* editor = QApplication::activeModalWidget();
                QVERIFY(editor && editor->objectName() == QStringLiteral("TFrmTextWatermark"));
                editor->findChild<QAbstractButton*>(QString::fromLatin1(button))->click();
            });
        };
        press("BtnCancel");
        find<QAbstractButton>(w.get(), "BtnWriteText")->click();
        // Cancel writes no watermark files.
        QVERIFY(!QFile::exists(path(QStringLiteral("config/Wobj.w"))));
        press("BtnOk");
        find<QAbstractButton>(w.get(), "BtnWriteText")->click();
        // OK writes all three watermark files to the configuration folder.
        for (const char* file : {"config/Wobj.w", "config/Wpng.w", "config/Wmsg.w"})
            QVERIFY2(QFile::exists(path(QString::fromLatin1(file))), file);
    }

    void cancelStopsAfterTheFileInWork()
    {
        auto w = open();
        QStringList files;
        for (int i = 0; i < 40; ++i) {
            const QString f = path(QStringLiteral("in/p%1.png").arg(i, 2, 10, QLatin1Char('0')));
            // Forty pictures of 600 x 400 keep the batch busy long enough for the cancel to land
            // while it is running.
            writePicture(f, 600, 400);
            files << f;
        }
        w->addPaths(files);
        find<QComboBox>(w.get(), "ComboBoxType")->setCurrentIndex(kFormatPng);
        find<QComboBox>(w.get(), "ComboBoxPath")->setEditText(path(QStringLiteral("out")));
        QSignalSpy done(w.get(), &MainWindow::batchFinished);
        m_dialogs.answers = {true};
        trigger(w.get(), "M_Start");
        // The batch is running when the start command returns, and the option pages stay disabled
        // throughout.
        QVERIFY(w->batchRunning());
        QVERIFY(!find<QWidget>(w.get(), "RzPageControl1")->isEnabled());
        find<QAbstractButton>(w.get(), "BtnCancelBatch")->click();
        QVERIFY(done.wait(20000));
        QVERIFY(w->lastSummary().cancelled);
        // Cancelling leaves fewer than all forty outputs.
        QVERIFY(int(QDir(path(QStringLiteral("out"))).entryList(QDir::Files).size()) < 40);
        // Nothing half-written is left behind.
        for (const QString& f : QDir(path(QStringLiteral("out"))).entryList(QDir::Files | QDir::Hidden))
            QVERIFY2(!f.endsWith(QStringLiteral(".part")), qPrintable(f));
    }

    // A preset saved from the window comes back after the controls changed,
    // is shared with the command line's files, and can be deleted.
    void presetsSaveReloadAndDelete()
    {
        auto w = open();
        auto* type = find<QComboBox>(w.get(), "ComboBoxType");
        auto* resize = find<QCheckBox>(w.get(), "CheckBoxResize");
        auto* width = find<QSpinBox>(w.get(), "SpinEditWidth");
        type->setCurrentIndex(kFormatPng);
        resize->setChecked(true);
        width->setValue(321);
        find<QComboBox>(w.get(), "ComboBoxPath")->setEditText(path(QStringLiteral("web-out")));

        m_dialogs.texts = {QStringLiteral("web")};
        // The name comes from the queued text answer. The preset also stores the destination
        // folder.
        trigger(w.get(), "M_PresetSave");
        QVERIFY(QFile::exists(path(QStringLiteral("config/Presets/web.ini"))));

        type->setCurrentIndex(kFormatJpeg);
        resize->setChecked(false);
        width->setValue(100);
        find<QComboBox>(w.get(), "ComboBoxPath")->setEditText(path(QStringLiteral("elsewhere")));
        // One item per preset, between the save and delete items.
        auto items = [&] {
            QStringList names;
            for (QAction* a : find<QMenu>(w.get(), "M_Presets")->actions())
                if (a->objectName() == QLatin1String("M_PresetItem"))
                    names << a->data().toString();
            return names;
        };
        QCOMPARE(items(), QStringList{QStringLiteral("web")});
        // Applying the preset brings back every control changed since it was saved, the
        // destination included.
        w->findChild<QAction*>(QStringLiteral("M_PresetItem"))->trigger();
        QCOMPARE(type->currentIndex(), kFormatPng);
        QVERIFY(resize->isChecked());
        QCOMPARE(width->value(), 321);
        QCOMPARE(w->currentSettings().destination, path(QStringLiteral("web-out")).toStdString());

        // Saving over it asks first; No keeps the stored one.
        type->setCurrentIndex(kFormatBmp);
        m_dialogs.texts = {QStringLiteral("web")};
        // The queued No refuses the replace question, so the stored preset still holds PNG.
        m_dialogs.answers = {false};
        trigger(w.get(), "M_PresetSave");
        QVERIFY(m_dialogs.last().text.contains(QStringLiteral("Replace")));
        QVERIFY(w->applyPreset(QStringLiteral("web")));
        QCOMPARE(type->currentIndex(), kFormatPng);

        // A bad name is refused with a message; nothing is written.
        const size_t shownBefore = m_dialogs.shown.size();
        m_dialogs.texts = {QStringLiteral("a/b")};
        trigger(w.get(), "M_PresetSave");
        // Two more dialogs are recorded for the refused name, the last of them an error.
        QCOMPARE(m_dialogs.shown.size(), shownBefore + 2);
        QCOMPARE(m_dialogs.last().icon, MessageKind::error);

        m_dialogs.texts = {QStringLiteral("missing")};
        trigger(w.get(), "M_PresetDelete");
        // Deleting an unknown preset names it in the message.
        QVERIFY(m_dialogs.last().text.contains(QStringLiteral("missing")));
        m_dialogs.texts = {QStringLiteral("web")};
        trigger(w.get(), "M_PresetDelete");
        QVERIFY(!QFile::exists(path(QStringLiteral("config/Presets/web.ini"))));
        // Deleting a preset removes both its file and its menu item.
        QVERIFY(items().isEmpty());

        // The captions follow the language.
        w->applyLanguage(kLanguageChinese);
        QCOMPARE(w->findChild<QAction*>(QStringLiteral("M_PresetSave"))->text(),
                 QString::fromUtf8("将设置保存为预设(&S)…"));
    }
};

// Creates the application and runs every private slot as a test, with init before each. The moc
// include is needed because the Q_OBJECT class is declared in this file.
QTEST_MAIN(MainWindowTest)
#include "main_window_qtest.moc"
