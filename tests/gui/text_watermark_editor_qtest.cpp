// The text watermark editor as a user drives it, on the offscreen platform:
// texts placed with clicks on the canvas, typed with keys and styled with the
// toolbar; the template it writes read back by the batch and compared with
// what the command line makes of the same design.
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontComboBox>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <deque>
#include <set>

#include "convert/batch_texts.h"
#include "formats/image_file.h"
#include "gui/text_canvas.h"
#include "gui/text_watermark_editor.h"
#include "gui/user_dialogs.h"
#include "gui/scripted_dialogs.h"
#include "image/image.h"
#include "watermark/image_watermark.h"

using namespace brimvale;
using namespace brimvale::gui;

namespace {

using test::ScriptedDialogs;
using test::Shown;
using test::find;

// Returns the whole file, or an empty array when it cannot be opened, so a missing template file
// compares as empty instead of failing here.
QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Reads a PNG (copied to a .png name so the reader of that extension takes it).
void readPng(const QString& path, Image& image)
{
    const QString copy = path + QStringLiteral(".png");
    // Any earlier copy is removed first because QFile::copy does not overwrite an existing target.
    QFile::remove(copy);
    QFile::copy(path, copy);
    // The load result is not checked here; callers compare sizes, alpha or pixels afterwards.
    ImageFile io;
    io.attachBitmap(&image);
    io.loadImage(copy.toStdString());
}

// The built command line beside the test programs.
QString program()
{
    // BRIMVALE_PROGRAM, when set, overrides the default path, which is relative to the folder of
    // the test binary.
    const QByteArray given = qgetenv("BRIMVALE_PROGRAM");
    return given.isEmpty() ? QCoreApplication::applicationDirPath() + QStringLiteral("/../src/cli/brimvale")
                           : QString::fromLocal8Bit(given);
}

// Runs the command line; its exit status, with what it said on failure.
int run(const QStringList& args, QString* output = nullptr)
{
    // Standard output and errors come through one merged channel, so said holds everything the
    // command line printed.
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program(), args);
    // A run that has not finished within 60 seconds gives -1, the same as a crash, so a caller
    // comparing with 0 fails either way.
    if (!p.waitForFinished(60000))
        return -1;
    const QString said = QString::fromUtf8(p.readAll());
    if (output)
        *output = said;
    // The output is printed only on a non-zero exit code, so passing runs stay quiet.
    if (p.exitCode() != 0)
        qWarning("%s", qPrintable(said));
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

}  // namespace

// Each test works in its own temporary folder, where the editor reads and writes its template
// files Wobj.w, Wpng.w and Wmsg.w, and checks them against the command line, the batch or the
// library that writes the same files.
class TextWatermarkEditorTest : public QObject {
    Q_OBJECT

private:
    // Recreated by init before every test, so each test starts with an empty config folder.
    std::unique_ptr<QTemporaryDir> m_dir;
    // Answers the editor's dialogs from queued colours and yes/no answers and records every box it
    // showed in shown, so a test can assert that no dialog appeared or which one did.
    ScriptedDialogs m_dialogs;

    // With no name this is the config folder itself, ending in a slash, so file names such as
    // "Wobj.w" can be appended to it directly.
    QString config(const QString& name = {}) const { return m_dir->filePath(QStringLiteral("config/") + name); }

    // Built with the scripted dialogs and the given language, then shown; waiting for exposure
    // lets clicks and keys reach laid-out widgets, and a failed wait only warns.
    std::unique_ptr<TextWatermarkEditor> open(int language = kLanguageEnglish)
    {
        auto editor = std::make_unique<TextWatermarkEditor>(m_dialogs, language);
        editor->show();
        if (!QTest::qWaitForWindowExposed(editor.get()))
            qWarning("editor not shown");
        return editor;
    }

    static TextCanvas* canvasOf(QWidget* editor) { return editor->findChild<TextCanvas*>(QStringLiteral("TextCanvas")); }

    // The button is looked up by object name; the name is the failure message, so a missing button
    // says which one.
    static void click(QWidget* editor, const char* button)
    {
        auto* b = find<QAbstractButton>(editor, button);
        QVERIFY2(b, button);
        QTest::mouseClick(b, Qt::LeftButton);
    }

    // Places a text with "Insert Text" and a click at `at` (canvas pixels at
    // 100 %), types its words and ends with Enter.
    static void placeText(QWidget* editor, QPoint at, const QString& words)
    {
        click(editor, "BtnAdd");
        // Insert Text is a checkable tool button that stays down while the next canvas click is
        // awaited; the cross cursor marks that mode.
        QVERIFY(find<QToolButton>(editor, "BtnAdd")->isChecked());
        TextCanvas* canvas = canvasOf(editor);
        QCOMPARE(canvas->cursor().shape(), Qt::CrossCursor);
        // at is in widget pixels, so at another zoom the text lands at at divided by the scale, as
        // the zoom test shows.
        QTest::mouseClick(canvas, Qt::LeftButton, {}, at);
        // Placing ends the mode; the words are typed in place.
        QVERIFY(!find<QToolButton>(editor, "BtnAdd")->isChecked());
        QCOMPARE(canvas->cursor().shape(), Qt::ArrowCursor);
        auto* typing = find<QLineEdit>(editor, "InPlaceEdit");
        QVERIFY(typing->isVisible());
        // The typed words go into the in-place line edit; Return commits them and hides it.
        QTest::keyClicks(typing, words);
        QTest::keyClick(typing, Qt::Key_Return);
        QVERIFY(!typing->isVisible());
    }

    static void chooseListColour(QWidget* editor, Color colour)
    {
        auto* list = find<QComboBox>(editor, "ColorComboBox");
        // Entries of the colour list carry their colour as uint item data, so a colour missing
        // from the list fails the test here.
        const int index = list->findData(QVariant::fromValue(uint(colour)));
        QVERIFY(index >= 0);
        list->setCurrentIndex(index);
    }

    static QStringList files(const QString& folder)
    {
        // Only names matching W*.w count, sorted by name, so the expected order is Wmsg.w, Wobj.w,
        // Wpng.w.
        return QDir(folder).entryList({QStringLiteral("W*.w")}, QDir::Files, QDir::Name);
    }

    // The three files of a template folder, in order.
    static std::vector<QByteArray> templateFiles(const QString& folder)
    {
        // Fixed order objects, picture, words; the index in the byte-comparison failure message
        // refers to this order.
        return {readAll(folder + QStringLiteral("Wobj.w")), readAll(folder + QStringLiteral("Wpng.w")),
                readAll(folder + QStringLiteral("Wmsg.w"))};
    }

    // The design the first test makes in the editor, as the command line says it.
    static QStringList sameDesignOnTheCommandLine(const QString& folder)
    {
        // Must match the editor steps of the first test exactly: box 320 by 100 in FFF0C0 at
        // opacity 200; 16,11 is where the first text ends after the drag and the nudge; the second
        // text drops bold and gains italic and shadow; the third has center alignment (list index
        // 1) and angle 30. The reopening test uses it to write the template it opens.
        return {QStringLiteral("watermark-template"), QStringLiteral("-o"), folder,
                QStringLiteral("--width"), QStringLiteral("320"), QStringLiteral("--height"), QStringLiteral("100"),
                QStringLiteral("--box-color"), QStringLiteral("FFF0C0"), QStringLiteral("--opacity"), QStringLiteral("200"),
                QStringLiteral("--text"), QStringLiteral("Brimvale"), QStringLiteral("--font"), QStringLiteral("DejaVu Serif"),
                QStringLiteral("--size"), QStringLiteral("20"), QStringLiteral("--bold"), QStringLiteral("--color"),
                QStringLiteral("000080"), QStringLiteral("--at"), QStringLiteral("16,11"),
                QStringLiteral("--text"), QStringLiteral("© 2026"), QStringLiteral("--font"), QStringLiteral("DejaVu Sans"),
                QStringLiteral("--size"), QStringLiteral("11"), QStringLiteral("--italic"), QStringLiteral("--color"),
                QStringLiteral("B22222"), QStringLiteral("--shadow"), QStringLiteral("--at"), QStringLiteral("12,55"),
                QStringLiteral("--text"), QStringLiteral("Mark"), QStringLiteral("--font"), QStringLiteral("DejaVu Sans"),
                QStringLiteral("--size"), QStringLiteral("14"), QStringLiteral("--underline"), QStringLiteral("--strike"),
                QStringLiteral("--color"), QStringLiteral("FF0000"), QStringLiteral("--align"), QStringLiteral("center"),
                QStringLiteral("--angle"), QStringLiteral("30"), QStringLiteral("--at"), QStringLiteral("200,10")};
    }

private slots:
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        // Points the editor at the fresh config folder so it looks for and writes its template
        // there; the dialogs are reset so queued answers and records never carry over from an
        // earlier test.
        qputenv("BRIMVALE_CONFIG_DIR", config().toUtf8());
        m_dialogs = ScriptedDialogs{};
    }

    void threeStyledTextsMatchTheCommandLineAndTheBatch()
    {
        // Stops early with a clear message when the command line has not been built.
        QVERIFY2(QFileInfo::exists(program()), qPrintable(program() + " not built"));
        auto editor = open();
        QWidget* e = editor.get();
        TextCanvas* canvas = canvasOf(e);
        // No template yet: the new canvas.
        QCOMPARE(find<QSpinBox>(e, "SpinEditWidth")->value(), 260);
        QCOMPARE(find<QSpinBox>(e, "SpinEditHeight")->value(), 100);
        QCOMPARE(find<QSpinBox>(e, "SpinEditTran")->value(), 0);

        // The box.
        find<QSpinBox>(e, "SpinEditWidth")->setValue(320);
        find<QSpinBox>(e, "SpinEditTran")->setValue(200);
        // The queued answer for the colour dialog that PanelColor opens.
        m_dialogs.colours = {QColor(0xFF, 0xF0, 0xC0)};
        click(e, "PanelColor");
        QCOMPARE(editor->boxColour(), rgbColor(0xFF, 0xF0, 0xC0));

        // 1: styled first, then placed; dragged by (5, 3) and nudged right once.
        find<QFontComboBox>(e, "FontComboBoxName")->setCurrentFont(QFont(QStringLiteral("DejaVu Serif")));
        // With nothing selected yet, font, size, colour and bold set the style the next placed
        // text takes.
        find<QSpinBox>(e, "SpinEditFontSize")->setValue(20);
        chooseListColour(e, rgbColor(0, 0, 128));
        click(e, "BtnBold");
        placeText(e, {10, 8}, QStringLiteral("Brimvale"));
        // A press on the text at (30,20), moved in two steps to (35,23), drags it by (5,3): placed
        // at (10,8), it ends at (15,11).
        QTest::mousePress(canvas, Qt::LeftButton, {}, {30, 20});
        QTest::mouseMove(canvas, {33, 22});
        QTest::mouseMove(canvas, {35, 23});
        QTest::mouseRelease(canvas, Qt::LeftButton, {}, {35, 23});
        // Right nudges the selected text by one pixel to (16,11), the --at of the command line.
        QTest::keyClick(canvas, Qt::Key_Right);
        QCOMPARE(editor->canvas().object(0).left, 16);
        QCOMPARE(editor->canvas().object(0).top, 11);

        // 2: placed with the same style, restyled while selected; the custom
        // colour comes from the colour dialog.
        placeText(e, {12, 55}, QStringLiteral("© 2026"));
        // The newly placed text becomes the only selection, so the toolbar changes that follow
        // restyle it.
        QCOMPARE(editor->canvas().selectedObjectsCount(), 1);
        QCOMPARE(editor->canvas().selectedObject(0), 1);
        find<QFontComboBox>(e, "FontComboBoxName")->setCurrentFont(QFont(QStringLiteral("DejaVu Sans")));
        find<QSpinBox>(e, "SpinEditFontSize")->setValue(11);
        // Bold is a toggle carried over from the first text's style, so this click turns it off;
        // the command line gives this text no --bold.
        click(e, "BtnBold");
        click(e, "BtnItalic");
        m_dialogs.colours = {QColor(0xB2, 0x22, 0x22)};
        auto* colours = find<QComboBox>(e, "ColorComboBox");
        // The last entry of the colour list opens the colour dialog, which returns the queued dark
        // red.
        colours->setCurrentIndex(colours->count() - 1);
        click(e, "CheckBoxShadow");
        QCOMPARE(editor->canvas().object(1).penColour, rgbColor(0xB2, 0x22, 0x22));
        QVERIFY(editor->canvas().object(1).softShadow.enabled);
        QCOMPARE(editor->canvas().object(0).font.face(), std::string("DejaVu Serif"));   // not selected, untouched

        // A click on empty canvas selects nothing, so the toolbar changes only what comes next.
        QTest::mouseClick(canvas, Qt::LeftButton, {}, {315, 95});
        // From here the toolbar only sets the style for the next text.
        QCOMPARE(editor->canvas().selectedObjectsCount(), 0);
        find<QSpinBox>(e, "SpinEditFontSize")->setValue(14);
        // Italic and shadow were on from the second text, so these clicks turn them off for the
        // third; underline and strike-out turn on.
        click(e, "BtnItalic");
        click(e, "CheckBoxShadow");
        click(e, "BtnfsUnderline");
        click(e, "BtnStrikeOut");
        // Index 1 is the alignment the command line names center.
        find<QComboBox>(e, "ComboBoxAlign")->setCurrentIndex(1);
        find<QSpinBox>(e, "RzSpinEditAngle")->setValue(30);
        chooseListColour(e, rgbColor(255, 0, 0));
        // Changing the toolbar with nothing selected left the second text's shadow as it was.
        QVERIFY(editor->canvas().object(1).softShadow.enabled);
        // 3: placed with that toolbar.
        placeText(e, {200, 10}, QStringLiteral("Mark"));

        // A fourth text goes again with Delete.
        placeText(e, {150, 60}, QStringLiteral("junk"));
        // The fourth text is selected after placing, so Delete on the canvas removes it and
        // nothing else.
        QCOMPARE(editor->canvas().objectCount(), 4);
        QTest::keyClick(canvas, Qt::Key_Delete);
        QCOMPARE(editor->canvas().objectCount(), 3);

        click(e, "BtnOk");
        // OK showed no dialog at all.
        QVERIFY(m_dialogs.shown.empty());
        QCOMPARE(editor->result(), int(QDialog::Accepted));
        // The words are each text followed by one blank, in object order.
        QCOMPARE(editor->words(), QStringLiteral("Brimvale © 2026 Mark "));
        QCOMPARE(files(config()), QStringList({"Wmsg.w", "Wobj.w", "Wpng.w"}));
        // The first line is the box colour FF F0 C0 as the decimal of 0xC0F0FF, red in the low
        // byte; the second line is the words; both end in CR LF.
        QCOMPARE(readAll(config("Wmsg.w")), QByteArray(QString(QString::number(0xC0F0FF) +
                                                                QStringLiteral("\r\nBrimvale © 2026 Mark \r\n"))
                                                            .toUtf8()));

        // The same design from the command line: the same bytes, all three files.
        const QString cliFolder = m_dir->filePath(QStringLiteral("cli/"));
        // The command line writes into its own folder; each of the three files must be non-empty
        // and byte-identical to the editor's.
        QCOMPARE(run(sameDesignOnTheCommandLine(cliFolder)), 0);
        const std::vector<QByteArray> fromEditor = templateFiles(config()), fromCli = templateFiles(cliFolder);
        for (size_t i = 0; i < fromEditor.size(); ++i) {
            QVERIFY(!fromEditor[i].isEmpty());
            QVERIFY2(fromEditor[i] == fromCli[i], qPrintable(QStringLiteral("file %1 differs").arg(i)));
        }

        // The batch lays it on a white picture, placed by the engine's rule;
        // its fully covered text pixels are where the editor drew them.
        const QString picture = m_dir->filePath(QStringLiteral("white.png"));
        {
            // A plain white 400 by 200 picture for the batch to mark; a cleared aborting flag
            // means it was saved.
            Image white(400, 200, PixelFormat::rgb24);
            white.fill(double(kWhite));
            ImageFile io;
            io.attachBitmap(&white);
            io.saveImage(picture.toStdString());
            QVERIFY(!io.aborting);
        }
        const QString out = m_dir->filePath(QStringLiteral("out"));
        // The batch takes the objects file as its text watermark, at position 6 with margin 7,0.
        QCOMPARE(run({QStringLiteral("convert"), picture, QStringLiteral("-f"), QStringLiteral("png"), QStringLiteral("-o"),
                      out, QStringLiteral("--text-watermark"), config("Wobj.w"), QStringLiteral("--wm-pos"),
                      QStringLiteral("6"), QStringLiteral("--wm-margin"), QStringLiteral("7,0")}),
                 0);
        Image marked, drawn;
        readPng(out + QStringLiteral("/white.png"), marked);
        // Wpng.w is read as a PNG: the box with alpha as the editor rendered it.
        readPng(config("Wpng.w"), drawn);
        QCOMPARE(marked.width(), 400);
        QVERIFY(drawn.hasAlpha());
        // A box-sized layer placed on a picture-sized base asks the engine where position 6 and
        // margin 7,0 put the box: 400 - 7 - 320 = 73 from the left, the offset the loop below
        // uses.
        Layer base, box;
        base.bitmap.allocate(400, 200, PixelFormat::rgb24);
        box.bitmap.allocate(320, 100, PixelFormat::rgb24);
        box.displayWidth = 320;
        box.displayHeight = 100;
        placeWatermarkLayer(box, base, base, 6, 7, 0);
        QCOMPARE(box.posX, 400 - 7 - 320);
        // Only pixels exactly in one of the three pen colours count as ink; blended edge pixels
        // match none and are not compared.
        const std::set<uint32_t> pens = {rgbColor(0, 0, 128), rgbColor(0xB2, 0x22, 0x22), rgbColor(255, 0, 0)};
        auto isPen = [&pens](Rgb c) { return pens.count(toColor(c)) > 0; };
        int inks = 0;
        for (int y = 0; y < 200; ++y)
            for (int x = 0; x < 400; ++x) {
                // For each picture pixel: a fully opaque pen pixel of the rendered box must
                // reappear unchanged at the same place in the output, every pen-coloured output
                // pixel must come from such a pixel, and all pixels outside the box stay white.
                const int bx = x - box.posX, by = y - box.posY;
                const bool inBox = bx >= 0 && by >= 0 && bx < 320 && by < 100;
                const bool ink = inBox && drawn.alphaAt(bx, by) == 255 && isPen(drawn.pixelRGB(bx, by));
                inks += ink;
                if (ink != isPen(marked.pixelRGB(x, y)))
                    QFAIL(qPrintable(QStringLiteral("text pixel differs at %1,%2").arg(x).arg(y)));
                if (ink)
                    QVERIFY(drawn.pixelRGB(bx, by) == marked.pixelRGB(x, y));
                if (!inBox)
                    QVERIFY(marked.pixelRGB(x, y) == (Rgb{255, 255, 255}));
            }
        // At least 300 ink pixels, so the comparison cannot pass on a rendering without text.
        QVERIFY2(inks > 300, qPrintable(QString::number(inks)));
        // The box shows in its colour at its transparency.
        const Rgb corner = marked.pixelRGB(box.posX, box.posY + 99);
        // The bottom-left box pixel: FF F0 C0 laid over white at the set transparency keeps red at
        // 255 while green or blue drop below 255.
        QVERIFY(!(corner == (Rgb{255, 255, 255})) && corner.r == 255);
    }

    void reopeningShowsTheTemplateAndKeepsItUnchanged()
    {
        QVERIFY2(QFileInfo::exists(program()), qPrintable(program() + " not built"));
        // The command line writes the template straight into the folder the editor opens; loading
        // it with TextLayer gives the objects the editor must show.
        QCOMPARE(run(sameDesignOnTheCommandLine(config())), 0);
        const std::vector<QByteArray> before = templateFiles(config());
        TextLayer saved;
        QVERIFY(saved.loadLayersAndObjects(config("Wobj.w").toStdString()));

        auto editor = open();
        QWidget* e = editor.get();
        // The objects are compared as a whole, positions and styles included.
        QVERIFY(editor->canvas().objects() == saved.objects());
        QCOMPARE(editor->words(), QStringLiteral("Brimvale © 2026 Mark "));
        QCOMPARE(find<QSpinBox>(e, "SpinEditWidth")->value(), 320);
        QCOMPARE(find<QSpinBox>(e, "SpinEditHeight")->value(), 100);
        QCOMPARE(find<QSpinBox>(e, "SpinEditTran")->value(), 200);
        QCOMPARE(editor->boxColour(), rgbColor(0xFF, 0xF0, 0xC0));
        // The last text is selected and the toolbar shows it.
        QCOMPARE(editor->canvas().selectedObjectsCount(), 1);
        QCOMPARE(editor->canvas().selectedObject(0), 2);
        QCOMPARE(find<QFontComboBox>(e, "FontComboBoxName")->currentText(), QStringLiteral("DejaVu Sans"));
        QCOMPARE(find<QSpinBox>(e, "SpinEditFontSize")->value(), 14);
        QCOMPARE(find<QComboBox>(e, "ColorComboBox")->currentData().toUInt(), uint(rgbColor(255, 0, 0)));
        QVERIFY(!find<QToolButton>(e, "BtnBold")->isChecked());
        QVERIFY(find<QToolButton>(e, "BtnfsUnderline")->isChecked());
        QVERIFY(find<QToolButton>(e, "BtnStrikeOut")->isChecked());
        QCOMPARE(find<QComboBox>(e, "ComboBoxAlign")->currentIndex(), 1);
        QCOMPARE(find<QSpinBox>(e, "RzSpinEditAngle")->value(), 30);
        // The third text has no shadow.
        QVERIFY(!find<QCheckBox>(e, "CheckBoxShadow")->isChecked());

        // Selecting another text shows its style.
        QTest::mouseClick(canvasOf(e), Qt::LeftButton, {}, {20, 80});
        // The click at (20,80) hits the second text, placed at (12,55), which then becomes the
        // selection.
        QCOMPARE(editor->canvas().selectedObject(0), 1);
        QVERIFY(find<QToolButton>(e, "BtnItalic")->isChecked());
        QVERIFY(find<QCheckBox>(e, "CheckBoxShadow")->isChecked());
        QCOMPARE(find<QComboBox>(e, "ColorComboBox")->currentData().toUInt(), uint(rgbColor(0xB2, 0x22, 0x22)));

        // OK without changes writes the same template again.
        click(e, "BtnOk");
        // OK re-saves without changes, and all three files stay byte-identical to the command
        // line's.
        QCOMPARE(editor->result(), int(QDialog::Accepted));
        QVERIFY(templateFiles(config()) == before);
    }

    void cancelWritesNothing()
    {
        // Without a template nothing appears.
        {
            // The editor lives in this scope only and is gone before the second part opens
            // another.
            auto editor = open();
            placeText(editor.get(), {20, 20}, QStringLiteral("gone"));
            click(editor.get(), "BtnCancel");
            QCOMPARE(editor->result(), int(QDialog::Rejected));
            // Cancel on a new canvas leaves no W*.w file behind.
            QVERIFY(files(config()).isEmpty());
        }
        // A template keeps its former contents.
        QVERIFY(QDir().mkpath(config()));
        // A template written by the library: one text "kept" on a white box; an empty error string
        // means it was saved.
        TextLayer canvas;
        newCanvas(canvas);
        canvas.addObject(makeTextObject({}, "kept", 5, 5));
        QVERIFY(saveTextWatermarkTemplate(canvas, kWhite, config().toStdString()).empty());
        const std::vector<QByteArray> before = templateFiles(config());
        auto editor = open();
        placeText(editor.get(), {60, 40}, QStringLiteral("more"));
        find<QSpinBox>(editor.get(), "SpinEditWidth")->setValue(500);
        // Delete removes the selected new text "more", still before Cancel.
        QTest::keyClick(canvasOf(editor.get()), Qt::Key_Delete);
        click(editor.get(), "BtnCancel");
        // All three files keep their former bytes.
        QVERIFY(templateFiles(config()) == before);
    }

    // A template the editor cannot take opens as a new canvas, silently; the
    // words come from line 2 whenever there is one.
    void unusableTemplatesOpenAsNewCanvas_data()
    {
        QTest::addColumn<QByteArray>("words");        // "Wmsg.w"; "-" for none
        QTest::addColumn<bool>("breakObjects");       // "Wobj.w" cut short
        QTest::addColumn<int>("texts");
        QTest::addColumn<QString>("shownWords");
        // A usable template shows its one text, and LF line ends are read like CR LF; the colour
        // alone still loads the objects, with empty words.
        QTest::newRow("good") << QByteArray("255\r\nkept \r\n") << false << 1 << QStringLiteral("kept ");
        QTest::newRow("LF line ends") << QByteArray("255\nkept \n") << false << 1 << QStringLiteral("kept ");
        QTest::newRow("colour alone") << QByteArray("255") << false << 1 << QString();
        QTest::newRow("no words file") << QByteArray("-") << false << 0 << QString();
        QTest::newRow("empty words file") << QByteArray("") << false << 0 << QString();
        QTest::newRow("negative colour") << QByteArray("-1\r\nkept \r\n") << false << 0 << QStringLiteral("kept ");
        QTest::newRow("colour with a sign") << QByteArray("+255\r\nx\r\n") << false << 0 << QStringLiteral("x");
        QTest::newRow("no number") << QByteArray("red\r\nx\r\n") << false << 0 << QStringLiteral("x");
        QTest::newRow("beyond any colour") << QByteArray("16777216\r\nx\r\n") << false << 0 << QStringLiteral("x");
        QTest::newRow("broken objects file") << QByteArray("255\r\nkept \r\n") << true << 0 << QStringLiteral("kept ");
    }

    void unusableTemplatesOpenAsNewCanvas()
    {
        QFETCH(QByteArray, words);
        QFETCH(bool, breakObjects);
        QFETCH(int, texts);
        QFETCH(QString, shownWords);
        QVERIFY(QDir().mkpath(config()));
        TextLayer canvas;
        // Box width 300, transparency 90 and red, checked below; an unusable template shows the
        // defaults 260, 0 and white instead.
        newCanvas(canvas, {300, 120, 90, rgbColor(255, 0, 0)});
        canvas.addObject(makeTextObject({}, "kept", 5, 5));
        QVERIFY(saveTextWatermarkTemplate(canvas, rgbColor(255, 0, 0), config().toStdString()).empty());
        // The saved words file is replaced by the row's bytes, or left absent for "-".
        QFile::remove(config("Wmsg.w"));
        if (words != "-") {
            QFile f(config("Wmsg.w"));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(words);
        }
        if (breakObjects)
            QVERIFY(QFile::resize(config("Wobj.w"), QFileInfo(config("Wobj.w")).size() - 10));

        auto editor = open();
        QCOMPARE(editor->canvas().objectCount(), texts);
        QCOMPARE(editor->words(), shownWords);
        QCOMPARE(find<QSpinBox>(editor.get(), "SpinEditWidth")->value(), texts ? 300 : 260);
        QCOMPARE(find<QSpinBox>(editor.get(), "SpinEditTran")->value(), texts ? 90 : 0);
        QCOMPARE(editor->boxColour(), texts ? rgbColor(255, 0, 0) : kWhite);
        // No dialog appears, whichever file is wrong.
        QVERIFY(m_dialogs.shown.empty());
    }

    // A template that cannot be written completely is not written at all.
    void failedWriteKeepsTheFormerTemplate()
    {
        QVERIFY(QDir().mkpath(config()));
        TextLayer canvas;
        newCanvas(canvas);
        canvas.addObject(makeTextObject({}, "kept", 5, 5));
        QVERIFY(saveTextWatermarkTemplate(canvas, kWhite, config().toStdString()).empty());
        const QByteArray objects = readAll(config("Wobj.w")), words = readAll(config("Wmsg.w"));
        // Wpng.w is replaced by a folder of that name, so writing the picture fails during OK.
        QVERIFY(QFile::remove(config("Wpng.w")));
        QVERIFY(QDir().mkpath(config("Wpng.w")));   // a folder where the picture goes

        auto editor = open();
        placeText(editor.get(), {40, 40}, QStringLiteral("new"));
        click(editor.get(), "BtnOk");
        // Exactly one error box, naming Wpng.w; the editor stays open for another try.
        QCOMPARE(m_dialogs.shown.size(), size_t(1));
        QCOMPARE(m_dialogs.shown[0].caption, QStringLiteral("Error"));
        QVERIFY2(m_dialogs.shown[0].text.contains(QStringLiteral("Wpng.w")), qPrintable(m_dialogs.shown[0].text));
        QCOMPARE(m_dialogs.shown[0].icon, MessageKind::error);
        QVERIFY(editor->isVisible());
        QCOMPARE(readAll(config("Wobj.w")), objects);
        QCOMPARE(readAll(config("Wmsg.w")), words);
        // With QDir::Files the Wpng.w folder is not listed, so 2 means just Wobj.w and Wmsg.w,
        // hidden files included.
        QCOMPARE(QDir(config()).entryList(QDir::Files | QDir::Hidden).size(), 2);   // no staged leftovers
    }

    void messagesInBothLanguages_data()
    {
        // Each row: the language the editor opens in, the expected title, the colour-clash message
        // and the replace question.
        QTest::addColumn<int>("language");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("clash");
        QTest::addColumn<QString>("replace");
        QTest::newRow("English") << int(kLanguageEnglish) << QStringLiteral("Information")
                                 << QStringLiteral("Please do not set text colors same as background color.")
                                 << QStringLiteral("Replace current image, are you sure?");
        QTest::newRow("Chinese") << int(kLanguageChinese) << QStringLiteral("提示")
                                 << QStringLiteral("文字颜色请不要与背景颜色相同")
                                 << QStringLiteral("新建文本水印将覆盖当前的图片，确定吗？");
    }

    void messagesInBothLanguages()
    {
        QFETCH(int, language);
        QFETCH(QString, title);
        QFETCH(QString, clash);
        QFETCH(QString, replace);
        auto editor = open(language);
        QWidget* e = editor.get();

        // A text in the box colour stops OK, and nothing is written.
        chooseListColour(e, kWhite);
        // White is also the box colour of a new canvas, so a white text clashes with it.
        placeText(e, {10, 10}, QStringLiteral("X"));
        click(e, "BtnOk");
        QCOMPARE(m_dialogs.shown.size(), size_t(1));
        QCOMPARE(m_dialogs.shown[0].caption, title);
        QCOMPARE(m_dialogs.shown[0].text, clash);
        QCOMPARE(m_dialogs.shown[0].icon, MessageKind::information);
        QVERIFY(editor->isVisible());
        // The refused OK wrote nothing.
        QVERIFY(files(config()).isEmpty());

        // New Image asks first; No keeps the canvas, Yes starts anew.
        find<QSpinBox>(e, "SpinEditWidth")->setValue(400);
        // Widening first makes the reset to 260 visible; the answers are used in order, No to the
        // first question and Yes to the second.
        m_dialogs.answers = {false, true};
        click(e, "BtnNew");
        QCOMPARE(m_dialogs.shown.back().caption, title);
        QCOMPARE(m_dialogs.shown.back().text, replace);
        QCOMPARE(m_dialogs.shown.back().icon, MessageKind::question);
        // After No the one text is still there.
        QCOMPARE(editor->canvas().objectCount(), 1);
        click(e, "BtnNew");
        QCOMPARE(editor->canvas().objectCount(), 0);
        QCOMPARE(find<QSpinBox>(e, "SpinEditWidth")->value(), 260);

        // Blanks in the box colour are no text: they do not stop OK.
        placeText(e, {10, 10}, QStringLiteral("   "));
        // Three blanks in white on white count as no text, so OK is accepted.
        click(e, "BtnOk");
        // Three boxes so far: the clash and two questions; this OK added none.
        QCOMPARE(m_dialogs.shown.size(), size_t(3));
        QCOMPARE(editor->result(), int(QDialog::Accepted));
        // White is 16777215; the words are the three blanks plus the blank after each text.
        QCOMPARE(readAll(config("Wmsg.w")), QByteArray("16777215\r\n    \r\n"));
    }

    void zoomScalesTheViewAndClicksStayOnTheCanvas()
    {
        auto editor = open();
        QWidget* e = editor.get();
        TextCanvas* canvas = canvasOf(e);
        QCOMPARE(canvas->width(), 260);
        click(e, "BtnZoomOut");   // hint "Zoom in": x 1.2
        // 260 × 1.2 = 312.
        QCOMPARE(canvas->width(), 312);
        placeText(e, {120, 60}, QStringLiteral("z"));
        // The click at (120,60) on the enlarged view maps to 120 / 1.2 = 100 and 60 / 1.2 = 50 on
        // the canvas.
        QCOMPARE(editor->canvas().object(0).left, 100);
        QCOMPARE(editor->canvas().object(0).top, 50);
        click(e, "BtnZoomIn");    // x 0.8
        // 312 × 0.8 = 249.6, shown as 250.
        QCOMPARE(canvas->width(), 250);
        // Real returns to 100 %, the box's own width.
        click(e, "BtnReal");
        QCOMPARE(canvas->width(), 260);
        // Fit: a box larger than the view is shrunk into it; a smaller one shows at 100 %.
        find<QSpinBox>(e, "SpinEditWidth")->setValue(1000);
        // A 1000-pixel box is wider than the view, so Fit shrinks it until it fits within the
        // canvas's parent.
        click(e, "BtnFit");
        QVERIFY(canvas->width() < 1000);
        QVERIFY(canvas->parentWidget()->width() >= canvas->width());
        find<QSpinBox>(e, "SpinEditWidth")->setValue(100);
        click(e, "BtnFit");
        QCOMPARE(canvas->width(), 100);
    }

    void redBoxAndThreeWordsRetyped()
    {
        auto editor = open();
        QWidget* e = editor.get();
        m_dialogs.colours = {QColor(255, 0, 0)};
        // The box colour is set to red through the queued colour dialog answer.
        click(e, "PanelColor");
        // An enlarged box takes the new colour everywhere.
        find<QSpinBox>(e, "SpinEditWidth")->setValue(400);
        find<QSpinBox>(e, "SpinEditHeight")->setValue(150);
        // Layer 0 holds the box bitmap; after growing to 400 by 150, its far corner is red, so the
        // new area takes the box colour.
        const Image& box = editor->canvas().layer(0).bitmap;
        QCOMPARE(box.width(), 400);
        QVERIFY(box.pixelRGB(399, 149) == toRGB(rgbColor(255, 0, 0)));
        placeText(e, {10, 10}, QStringLiteral("A"));
        placeText(e, {120, 10}, QStringLiteral("B"));
        placeText(e, {240, 10}, QStringLiteral("C"));
        // A double click types a text's words anew; Escape leaves them as they were.
        TextCanvas* canvas = canvasOf(e);
        auto* typing = find<QLineEdit>(e, "InPlaceEdit");
        // (130,20) lies on the text "B", placed at (120,10).
        QTest::mouseDClick(canvas, Qt::LeftButton, {}, {130, 20});
        QVERIFY(typing->isVisible());
        QTest::keyClicks(typing, QStringLiteral("Bee"));
        // Escape ends typing with the words unchanged and does not close the editor.
        QTest::keyClick(typing, Qt::Key_Escape);
        QVERIFY(editor->isVisible());
        QCOMPARE(editor->canvas().object(1).text, std::string("B"));
        QTest::mouseDClick(canvas, Qt::LeftButton, {}, {130, 20});
        // The new words replace "B" rather than being added to it.
        QTest::keyClicks(typing, QStringLiteral("Bee"));
        QTest::keyClick(typing, Qt::Key_Return);
        QVERIFY(editor->isVisible());
        QCOMPARE(editor->canvas().object(1).text, std::string("Bee"));
        click(e, "BtnOk");
        QCOMPARE(editor->words(), QStringLiteral("A Bee C "));
        // 255 is red in the decimal colour of the words file.
        QCOMPARE(readAll(config("Wmsg.w")), QByteArray("255\r\nA Bee C \r\n"));
    }
};

QTEST_MAIN(TextWatermarkEditorTest)
#include "text_watermark_editor_qtest.moc"
