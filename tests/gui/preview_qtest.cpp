// The live preview: its picture steps against the batch's, the reduced reads
// and their ratio, the output box, the tone refresh through the undo list, the
// frame and watermark placement against the batch's, the worker's "last
// request wins", the painting, and the window's triggers on the offscreen platform.
#include <QAbstractButton>
#include <QComboBox>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QTreeView>

#include <cmath>
#include <functional>

#include "convert/batch_engine.h"
#include "convert/format_options.h"
#include "formats/image_file.h"
#include "gui/main_window.h"
#include "gui/option_pages.h"
#include "gui/preview_model.h"
#include "gui/preview_view.h"
#include "gui/preview_worker.h"
#include "gui/user_dialogs.h"
#include "image/image.h"
#include "platform/byte_stream.h"
#include "watermark/watermark_hooks.h"

using namespace brimvale;
using namespace brimvale::gui;

namespace {

using PixelFn = std::function<Rgb(int x, int y)>;

// A picture written by the program's own writer of the name's extension.
bool writePicture(const QString& path, int w, int h, const PixelFn& pixel)
{
    // Each row holds three bytes per pixel in blue, green, red order, so the colour returned by
    // `pixel` is split across those offsets; for x = 2 the bytes written are 6, 7 and 8 of the
    // row.
    Image image(w, h, PixelFormat::rgb24);
    for (int y = 0; y < h; ++y) {
        uint8_t* row = image.row(y);
        for (int x = 0; x < w; ++x) {
            const Rgb c = pixel(x, y);
            row[3 * x] = c.b;
            row[3 * x + 1] = c.g;
            row[3 * x + 2] = c.r;
        }
    }
    // Success is judged only by the file's aborting flag after saveImage, not by any return value.
    ImageFile file;
    file.attachBitmap(&image);
    file.saveImage(path.toStdString());
    return !file.aborting;
}

// Takes red, green, blue in the usual order and fills the Rgb fields in their stored order; the
// uint8_t casts keep only the low byte, so callers wrap their values with % 256 first.
Rgb rgb(int r, int g, int b)
{
    return Rgb{uint8_t(b), uint8_t(g), uint8_t(r)};   // stored blue, green, red
}

// Many colours, and a bottom-left block of one colour with near colours
// elsewhere, so colour reduction and keying both have work.
const Rgb kKey = rgb(10, 200, 30);
// The cases are tried in order, so the bottom-left block wins over the diagonals; on a 48 x 40
// picture the block is 8 columns by 6 rows, 48 pixels.
Rgb busy(int x, int y)
{
    if (x < 8 && y >= 34)
        return kKey;
    if ((x + y) % 11 == 0)
        return rgb(14, 196, 33);   // within a tolerance of 5 of the key
    // For x = 3, y = 2 this gives red 117, green 73, blue 42; neither earlier case applies there.
    return rgb((x * 37 + y * 3) % 256, (y * 29 + x * 5) % 256, (x * y * 7) % 256);
}

// "" when equal; else where they first differ. With `alpha` the alpha
// channels must agree too.
QString firstDifference(const Image& a, const Image& b, bool alpha)
{
    // Sizes are checked first so the pixel loops below never index past the smaller picture.
    if (a.width() != b.width() || a.height() != b.height())
        return QStringLiteral("size %1x%2 against %3x%4").arg(a.width()).arg(a.height()).arg(b.width()).arg(b.height());
    // Rows are scanned top to bottom and left to right, so the message names the topmost, then
    // leftmost, difference.
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const Rgb p = a.pixelRGB(x, y), q = b.pixelRGB(x, y);
            if (!(p == q))
                return QStringLiteral("colour at %1,%2: %3,%4,%5 against %6,%7,%8")
                    .arg(x).arg(y).arg(p.r).arg(p.g).arg(p.b).arg(q.r).arg(q.g).arg(q.b);
            // Colour is compared before alpha, so a pixel that differs in both is reported as a
            // colour difference.
            if (alpha && a.alphaAt(x, y) != b.alphaAt(x, y))
                return QStringLiteral("alpha at %1,%2: %3 against %4").arg(x).arg(y).arg(a.alphaAt(x, y)).arg(b.alphaAt(x, y));
        }
    return {};
}

// Sees the batch's work picture where the frame would be laid on: after the
// keying, colour mode, rotation, resize and tone.
class CaptureHooks : public PipelineHooks {
public:
    // Accepts any settings, so with frame switched on in the settings the frame step is reached
    // and applyFrame below is called.
    bool prepareFrame(const ConvertSettings&) override { return true; }
    // Only stores layer 0's bitmap in `captured`; no frame is laid on the work picture, and the
    // second argument is ignored.
    void applyFrame(LayeredPicture& work, bool) override { captured.assign(work.layer(0).bitmap); }
    // Stays empty if applyFrame is never called, and an empty capture will not match a shown
    // picture.
    Image captured;
};

// Doubles, unlike PreviewRect, so output positions scaled by a non-whole factor can be compared
// within a tolerance.
struct Rect {
    double x, y, w, h;
};

}  // namespace

class PreviewTest : public QObject {
    Q_OBJECT

private:
    // Replaced in init before every test, so each test starts in a fresh folder and files from
    // earlier tests are gone.
    std::unique_ptr<QTemporaryDir> m_dir;

    QString path(const QString& name) const { return m_dir->filePath(name); }

    // Sets only the format and an `out/` destination inside the temporary folder; every other
    // option keeps its default.
    ConvertSettings batchSettings(int format) const
    {
        ConvertSettings s;
        s.format = format;
        s.destination = path(QStringLiteral("out/")).toStdString();
        return s;
    }

    // Runs the real batch on one file; false when the file failed.
    static bool runOne(const QString& source, const ConvertSettings& s, Converter& converter, PipelineHooks* hooks)
    {
        BatchJob job;
        // Exactly one source entry, so a passing run has exactly one result.
        job.entries.push_back(sourceEntryOf(source.toStdString()));
        job.settings = s;
        BatchObserver quiet;
        const BatchSummary summary = runBatch(job, converter, quiet, hooks);
        // True only if the batch ran, returned a single result, and that result is ok.
        return summary.ran && summary.results.size() == 1 && summary.results[0].ok;
    }

    static Rect layerRect(const Layer& l)
    {
        // Uses the layer's effective width and height, the same measure the box and watermark
        // checks below use.
        return {double(l.posX), double(l.posY), double(l.effectiveWidth()), double(l.effectiveHeight())};
    }

    // Ten tone changes in a row end where one change to the last values does.
    static void checkToneRefresh(const std::string& file)
    {
        ConvertSettings s;
        // Colour mode 3 stands for 16 colours here, as in the case table of
        // effectPreviewEqualsTheBatchOutput.
        s.colourMode = 3;   // 16 colours: the tone runs on the reduced picture
        s.brightness = ToneChange::increase;
        s.contrast = ToneChange::decrease;
        PreviewModel dragged;
        // The preview area is 400 x 300 both here and for the reference models, so all three reads
        // match.
        QVERIFY(dragged.previewFile(file, PreviewMode::effect, s, {}, 400, 300));
        // Each refresh is applied to the same model, from 5/3 up to 50/30; if refreshes built on
        // one another, the result would carry ten tone passes.
        for (int step = 1; step <= 10; ++step) {
            s.brightnessAmount = 5 * step;
            s.contrastAmount = 3 * step;
            dragged.refreshTone(s);
        }
        // `s` now holds brightness 50 and contrast 30, the last step's values; a model built
        // directly with them is the reference.
        PreviewModel once;
        QVERIFY(once.previewFile(file, PreviewMode::effect, s, {}, 400, 300));
        // Alpha is compared too, so a refresh must not change transparency.
        const QString diff = firstDifference(dragged.picture().layer(0).bitmap, once.picture().layer(0).bitmap, true);
        QVERIFY2(diff.isEmpty(), qPrintable(diff));
        // And back to no change gives the picture without tone.
        s.brightness = s.contrast = ToneChange::noChange;
        // Setting both to noChange on the dragged model must give back the untoned reduced
        // picture.
        dragged.refreshTone(s);
        PreviewModel plain;
        QVERIFY(plain.previewFile(file, PreviewMode::effect, s, {}, 400, 300));
        const QString back = firstDifference(dragged.picture().layer(0).bitmap, plain.picture().layer(0).bitmap, true);
        QVERIFY2(back.isEmpty(), qPrintable(back));
    }

private slots:
    void init()
    {
        // QTemporaryDir creates only its top folder; config and out are created below.
        m_dir = std::make_unique<QTemporaryDir>();
        // Points the program's config folder into the temporary folder;
        // textWatermarkShowsTheRenderedBox writes a file there that the preview reads.
        qputenv("BRIMVALE_CONFIG_DIR", path(QStringLiteral("config/")).toUtf8());
        QDir().mkpath(path(QStringLiteral("config")));
        QDir().mkpath(path(QStringLiteral("out")));
    }

    void outputBoxFollowsTheResizeSettings()
    {
        struct Case {
            const char* name;
            bool resize;
            ResizeMode mode;
            bool cut;
            int w, h;
            // The expected box in the 400 x 300 picture's pixels.
            PreviewRect box;
        };
        // For the square case, cover and cut keeps 300 x 300 of the 400 x 300 picture, centred at
        // x = (400 - 300) / 2 = 50; for 200 x 50 (4:1) it keeps 400 x 100, centred at y = (300 -
        // 100) / 2 = 100.
        const Case cases[] = {
            {"no resize", false, ResizeMode::fixedSize, true, 100, 100, {0, 0, 400, 300}},
            {"percentage", true, ResizeMode::scale, true, 100, 100, {0, 0, 400, 300}},
            {"fit inside", true, ResizeMode::fixedSize, false, 100, 100, {0, 0, 400, 300}},
            {"cover and cut, square", true, ResizeMode::fixedSize, true, 100, 100, {50, 0, 300, 300}},
            {"cover and cut, wide", true, ResizeMode::fixedSize, true, 200, 50, {0, 100, 400, 100}},
            {"cover and cut, same aspect", true, ResizeMode::fixedSize, true, 800, 600, {0, 0, 400, 300}},
            // 300 * 1000 / 999 = 300.3 rounds to 300; 3 * 400 / 4 = 300 exactly
            {"cover and cut, rounded", true, ResizeMode::fixedSize, true, 1000, 999, {50, 0, 300, 300}},
        };
        // Written once and reused by every case; each case builds its own model.
        QVERIFY(writePicture(path(QStringLiteral("p.png")), 400, 300, busy));
        for (const Case& c : cases) {
            ConvertSettings s;
            s.resize = c.resize;
            s.resizeMode = c.mode;
            s.resizeCut = c.cut;
            s.width = c.w;
            s.height = c.h;
            PreviewModel model;
            // The 800 x 600 area is larger than the picture, so box values are in the picture's
            // own pixels.
            QVERIFY2(model.previewFile(path(QStringLiteral("p.png")).toStdString(), PreviewMode::effect, s, {}, 800,
                                       600),
                     c.name);
            // The model's box and the box layer (layer 2) must both match the expected rectangle.
            QVERIFY2(model.outputBox() == c.box, c.name);
            const Layer& box = model.picture().layer(2);
            QVERIFY2((PreviewRect{box.posX, box.posY, box.effectiveWidth(), box.effectiveHeight()} == c.box), c.name);
            // The outside is dimmed only while the box leaves part of the picture out.
            QCOMPARE(model.shadesOutside(), !(c.box == PreviewRect{0, 0, 400, 300}));
        }
        ConvertSettings cut;
        cut.resize = true;
        cut.resizeMode = ResizeMode::fixedSize;
        cut.resizeCut = true;
        // With cut on and a zero among the sizes passed, outputBoxFor returns the empty
        // PreviewRect{} rather than a box.
        QVERIFY((outputBoxFor(cut, 0, 300) == PreviewRect{}));
    }

    void largePicturesAreReadReducedTowardTheArea()
    {
        struct Case {
            const char* file;
            int w, h;
            int areaW, areaH;
            int readW, readH;
            double ratio;
        };
        // At 1000 x 800, 1/2 gives 2000 x 1500, which covers the area, while 1/4 gives 1000 x 750,
        // and 750 < 800; an area equal to the picture's size keeps it whole.
        const Case cases[] = {
            // The JPEG reader's 1/8: 500 x 375 still covers 338 x 180, 250 x 187 would not.
            {"big.jpg", 4000, 3000, 338, 180, 500, 375, 0.125},
            {"big.jpg", 4000, 3000, 1000, 800, 2000, 1500, 0.5},
            {"big.jpg", 4000, 3000, 4000, 3000, 4000, 3000, 1.0},
            // Other formats are halved as often.
            {"wide.png", 1400, 1000, 338, 180, 350, 250, 0.25},
            {"small.png", 300, 200, 338, 180, 300, 200, 1.0},
        };
        for (const Case& c : cases) {
            const QString file = path(QString::fromLatin1(c.file));
            // big.jpg is shared by the first three cases, so it is written only for the first one.
            if (!QFile::exists(file))
                QVERIFY(writePicture(file, c.w, c.h, [](int x, int y) { return rgb(x % 256, y % 256, (x + y) % 256); }));
            PreviewModel model;
            // Source mode with default settings: the reduction depends only on the file and the
            // area.
            QVERIFY2(model.previewFile(file.toStdString(), PreviewMode::source, {}, {}, c.areaW, c.areaH), c.file);
            const Image& bmp = model.picture().layer(0).bitmap;
            QCOMPARE(bmp.width(), c.readW);
            QCOMPARE(bmp.height(), c.readH);
            // Exact comparison of doubles works because every ratio is a power of two.
            QCOMPARE(model.scaleRatio(), c.ratio);
            // Even source mode holds three layers.
            QCOMPARE(model.picture().layerCount(), 3);
        }
    }

    void toneRefreshesStartFromTheUntouchedPicture()
    {
        // Also a picture one pixel wide, of which the undo list keeps no state.
        for (const QSize size : {QSize(48, 40), QSize(1, 40)}) {
            // Both sizes write to the same t.png; the second overwrites the first.
            QVERIFY(writePicture(path(QStringLiteral("t.png")), size.width(), size.height(), busy));
            checkToneRefresh(path(QStringLiteral("t.png")).toStdString());
            // A failed QVERIFY inside checkToneRefresh returns only from that helper, so the loop
            // must check for failure itself and stop.
            if (QTest::currentTestFailed())
                return;
        }
    }

    void effectPreviewEqualsTheBatchOutput()
    {
        struct Case {
            const char* name;
            int format;
            int colour;
            // An index into the rotation setting: 0, 1 and 2 are the 90, -90 and 180 cases below.
            int rotation;   // -1 off
            ToneChange brightness;
            int brightnessAmount;
            ToneChange contrast;
            int contrastAmount;
            int tolerance;   // -1: no keying
        };
        const ToneChange up = ToneChange::increase, down = ToneChange::decrease, none = ToneChange::noChange;
        // Colour modes 0 to 5 run from black and white to true colour; the keyed cases write icons
        // because the keying option used is iconTransparent.
        const Case cases[] = {
            {"black and white", kFormatBmp, 0, -1, none, 0, none, 0, -1},
            {"16 greys", kFormatBmp, 1, -1, none, 0, none, 0, -1},
            {"256 greys", kFormatBmp, 2, -1, none, 0, none, 0, -1},
            {"16 colours", kFormatBmp, 3, -1, none, 0, none, 0, -1},
            {"256 colours", kFormatBmp, 4, -1, none, 0, none, 0, -1},
            {"true colour", kFormatBmp, 5, -1, none, 0, none, 0, -1},
            {"90", kFormatBmp, 5, 0, none, 0, none, 0, -1},
            {"-90", kFormatBmp, 5, 1, none, 0, none, 0, -1},
            {"180", kFormatBmp, 5, 2, none, 0, none, 0, -1},
            {"brighter", kFormatBmp, 5, -1, up, 40, none, 0, -1},
            {"darker, more contrast", kFormatBmp, 5, -1, down, 25, up, 12, -1},
            {"less contrast", kFormatBmp, 5, -1, none, 0, down, 64, -1},
            {"icon key", kFormatIco, 5, -1, none, 0, none, 0, 5},
            {"icon key, 16 colours, turned, brighter", kFormatIco, 3, 1, up, 20, none, 0, 5},
            {"all of it", kFormatBmp, 4, 0, down, 10, up, 30, -1},
        };
        const QString source = path(QStringLiteral("e.png"));
        QVERIFY(writePicture(source, 48, 40, busy));
        for (const Case& c : cases) {
            // A fresh settings object per case, so options from one case never reach the next.
            ConvertSettings s = batchSettings(c.format);
            s.colourMode = c.colour;
            // A -1 in the table turns the option off and leaves the value at 0 instead of passing
            // -1.
            s.rotate = c.rotation >= 0;
            s.rotation = std::max(c.rotation, 0);
            s.brightness = c.brightness;
            s.brightnessAmount = c.brightnessAmount;
            s.contrast = c.contrast;
            s.contrastAmount = c.contrastAmount;
            s.iconTransparent = c.tolerance >= 0;
            s.transparencyTolerance = std::max(c.tolerance, 0);
            s.frame = true;   // so the capture sees the picture
            s.frameIndex = 0;
            // A new Converter and new hooks per case, so `captured` is always from this case's
            // run.
            Converter converter;
            CaptureHooks hooks;
            QVERIFY2(runOne(source, s, converter, &hooks), c.name);

            // The preview runs without the frame, so its layer 0 can match the capture taken just
            // before the frame step.
            s.frame = false;
            PreviewModel model;
            QVERIFY2(model.previewFile(source.toStdString(), PreviewMode::effect, s, {}, 400, 300), c.name);
            const Image& shown = model.picture().layer(0).bitmap;
            const bool keyed = c.tolerance >= 0;
            // Alpha is compared only for keyed cases, where transparency is part of the result.
            const QString diff = firstDifference(hooks.captured, shown, keyed);
            QVERIFY2(diff.isEmpty(), qPrintable(QString::fromLatin1(c.name) + QStringLiteral(": ") + diff));
            if (keyed) {
                QVERIFY2(shown.hasAlpha(), c.name);
                int transparent = 0;
                for (int y = 0; y < shown.height(); ++y)
                    for (int x = 0; x < shown.width(); ++x)
                        transparent += shown.alphaAt(x, y) == 0;
                // The key block alone is 48 pixels on this 48 x 40 picture, so more than 48 also
                // needs some of the near colours on the diagonals to be keyed.
                QVERIFY2(transparent > 48, c.name);   // the block and its near colours
            }
        }
    }

    void manySelectionsKeepThreeLayers()
    {
        QVERIFY(writePicture(path(QStringLiteral("a.png")), 40, 30, busy));
        QVERIFY(writePicture(path(QStringLiteral("b.bmp")), 30, 50, busy));
        QVERIFY(writePicture(path(QStringLiteral("c.jpg")), 64, 48, busy));
        const QStringList files{path(QStringLiteral("a.png")), path(QStringLiteral("b.bmp")),
                                path(QStringLiteral("c.jpg")), path(QStringLiteral("missing.png"))};
        ConvertSettings s;
        s.watermark = true;
        s.watermarkFile = path(QStringLiteral("b.bmp")).toStdString();
        PreviewModel model;
        // Four files and three modes cycle together, so the 24 requests mix every file with both
        // modes, and the watermark file b.bmp is itself among them.
        for (int i = 0; i < 24; ++i) {
            const PreviewMode mode = i % 3 == 2 ? PreviewMode::source : PreviewMode::effect;
            model.previewFile(files[i % files.size()].toStdString(), mode, s, {}, 338, 180);
            // The missing file makes the model hold no picture, so the count is checked only after
            // reads that succeeded.
            if (model.holdsPicture())
                QCOMPARE(model.picture().layerCount(), 3);
        }
        // The last request, i = 23, asks for missing.png in source mode, so the loop ends on a
        // failed read; the picture must still report three layers.
        QCOMPARE(model.picture().layerCount(), 3);
    }

    void noneAndMissingFilesShowNothingAndUnreadableOnesSayWhy()
    {
        QVERIFY(writePicture(path(QStringLiteral("a.png")), 40, 30, busy));
        QFile bad(path(QStringLiteral("bad.png")));
        QVERIFY(bad.open(QIODevice::WriteOnly));
        // A file that starts like a PNG but holds no readable image.
        bad.write("\x89PNG\r\n\x1a\n and then nothing a reader wants");
        bad.close();
        PreviewModel model;
        // None mode reports false and holds nothing even for a readable file.
        QVERIFY(!model.previewFile(path(QStringLiteral("a.png")).toStdString(), PreviewMode::none, {}, {}, 338, 180));
        QVERIFY(!model.holdsPicture());
        QVERIFY(model.previewFile(path(QStringLiteral("a.png")).toStdString(), PreviewMode::source, {}, {}, 338, 180));
        QVERIFY(model.holdsPicture());
        // A missing file fails quietly: no picture and no error text.
        QVERIFY(!model.previewFile(path(QStringLiteral("gone.png")).toStdString(), PreviewMode::source, {}, {}, 338, 180));
        QVERIFY(!model.holdsPicture());
        QVERIFY(model.error().empty());
        // An unreadable file fails with an error message, which the snapshot carries unchanged and
        // without a picture.
        QVERIFY(!model.previewFile(path(QStringLiteral("bad.png")).toStdString(), PreviewMode::effect, {}, {}, 338, 180));
        QVERIFY(!model.holdsPicture());
        QVERIFY(!model.error().empty());
        QVERIFY(!model.snapshot().picture);
        QCOMPARE(model.snapshot().error, model.error());
    }

    void frameLiesWhereTheBatchLaysIt()
    {
        // Red border (opaque), black middle (transparent), a green stripe (transparent too).
        QVERIFY(writePicture(path(QStringLiteral("frame.png")), 20, 16, [](int x, int y) {
            // A 3-pixel red border around a 14 x 10 inside on the 20 x 16 frame.
            if (x < 3 || y < 3 || x >= 17 || y >= 13)
                return rgb(255, 0, 0);
            return y == 8 ? rgb(0, 255, 0) : rgb(0, 0, 0);
        }));
        const QString source = path(QStringLiteral("f.png"));
        QVERIFY(writePicture(source, 400, 300, busy));
        FrameList frames;
        frames.entries.push_back({"Custom", path(QStringLiteral("frame.png")).toStdString(),
                                  path(QStringLiteral("frame.png")).toStdString()});
        PreviewSources sources;
        // The preview gets the frame file through the sources, while the batch gets it through the
        // FrameList given to WatermarkHooks.
        sources.framePath = frames.entries[0].path;

        // Without resize the frame covers the picture: pixel for pixel the batch's.
        ConvertSettings s = batchSettings(kFormatBmp);
        s.frame = true;
        s.frameIndex = 0;
        Converter converter;
        WatermarkHooks hooks(frames);
        // With WatermarkHooks the batch lays the real frame on, so converter.work() afterwards
        // holds the framed picture.
        QVERIFY(runOne(source, s, converter, &hooks));
        PreviewModel model;
        QVERIFY(model.previewFile(source.toStdString(), PreviewMode::effect, s, sources, 800, 600));
        // Colour only: layer 0 of the batch's work picture must match the preview's pixel for
        // pixel.
        const QString diff = firstDifference(converter.work().layer(0).bitmap, model.picture().layer(0).bitmap, false);
        QVERIFY2(diff.isEmpty(), qPrintable(diff));

        // With the cut it covers the box only: the part of the picture the output keeps.
        s.resize = true;
        s.resizeMode = ResizeMode::fixedSize;
        s.resizeCut = true;
        s.width = s.height = 100;
        // The same model is reused; the second previewFile replaces the first result.
        QVERIFY(model.previewFile(source.toStdString(), PreviewMode::effect, s, sources, 800, 600));
        const PreviewRect box = model.outputBox();
        // Matches the square cover-and-cut case of outputBoxFollowsTheResizeSettings: 300 x 300 at
        // x = 50.
        QVERIFY((box == PreviewRect{50, 0, 300, 300}));
        const Image& shown = model.picture().layer(0).bitmap;
        // The shown picture keeps its full 400 width; only the box part is framed.
        QCOMPARE(shown.width(), 400);
        for (int y : {0, 150, 299}) {
            // Checks columns 49, 50, 349 and 350 on the top, middle and bottom rows: the frame
            // fills columns 50 to 349 and nothing outside.
            QVERIFY(shown.pixelRGB(box.x - 1, y) == busy(box.x - 1, y));          // outside: untouched
            QVERIFY(shown.pixelRGB(box.x, y) == rgb(255, 0, 0));                   // the frame's left edge
            QVERIFY(shown.pixelRGB(box.x + box.width - 1, y) == rgb(255, 0, 0));   // and its right edge
            QVERIFY(shown.pixelRGB(box.x + box.width, y) == busy(box.x + box.width, y));
        }
        // Point (200, 100) lies inside the box, away from both the frame's red border and its
        // green stripe.
        QVERIFY(shown.pixelRGB(200, 100) == busy(200, 100));   // black middle: the picture shows through
    }

    void watermarkLiesWhereTheBatchPlacesIt()
    {
        const QString source = path(QStringLiteral("w.png"));
        QVERIFY(writePicture(source, 400, 300, busy));
        const QString mark = path(QStringLiteral("mark.png"));
        // Green rises with x as x * 4, up to 236 at x = 59.
        QVERIFY(writePicture(mark, 60, 24, [](int x, int) { return rgb(255, x * 4, 0); }));

        struct Resize {
            const char* name;
            bool on;
            ResizeMode mode;
            bool cut;
            int w, h, scale;
        };
        // Five resize setups times nine positions make 45 batch runs, each compared with a
        // preview.
        const Resize resizes[] = {
            {"none", false, ResizeMode::scale, false, 0, 0, 100},
            {"50 %", true, ResizeMode::scale, false, 0, 0, 50},
            {"fixed, cut", true, ResizeMode::fixedSize, true, 200, 100, 100},
            {"fixed, fit by width", true, ResizeMode::fixedSize, false, 200, 200, 100},
            {"fixed, fit by height", true, ResizeMode::fixedSize, false, 300, 150, 100},
        };
        for (const Resize& r : resizes)
            for (int position = 1; position <= 9; ++position) {
                const QByteArray name = QByteArray(r.name) + " position " + QByteArray::number(position);
                ConvertSettings s = batchSettings(kFormatPsd);   // PSD keeps the watermark a layer
                s.resize = r.on;
                s.resizeMode = r.mode;
                s.resizeCut = r.cut;
                s.width = r.w;
                s.height = r.h;
                s.scalePercent = r.scale;
                // The filter is set explicitly, so the batch and the preview resample with the
                // same one.
                s.filter = int(ResampleFilter::triangle);
                s.watermark = true;
                s.watermarkFile = mark.toStdString();
                s.watermarkPosition = position;
                s.watermarkMarginX = 12;
                s.watermarkMarginY = 8;
                s.watermarkScale = 150;
                s.watermarkTransparency = 200;
                Converter converter;
                WatermarkHooks hooks{FrameList{}};
                QVERIFY2(runOne(source, s, converter, &hooks), name);
                const LayeredPicture& work = converter.work();
                // Two layers: the picture and the watermark.
                QVERIFY2(work.layerCount() == 2, name);
                const Rect out = layerRect(work.layer(1));
                // The output's width, used to turn output pixels into preview pixels.
                const int outW = work.layer(0).bitmap.width();

                PreviewModel model;
                QVERIFY2(model.previewFile(source.toStdString(), PreviewMode::effect, s, {}, 800, 600), name);
                QVERIFY2(model.showsWatermark(), name);
                const Layer& shownMark = model.picture().layer(1);
                const PreviewRect box = model.outputBox();
                // Output pixels to preview pixels: the box is what the output shows.
                const double k = double(box.width) / outW;
                const Rect expected{box.x + out.x * k, box.y + out.y * k, out.w * k, out.h * k};
                const Rect shown = layerRect(shownMark);
                // One pixel of slack for rounding between the two scales.
                const auto near = [](double a, double b) { return std::abs(a - b) <= 1.0; };
                QVERIFY2(near(shown.x, expected.x) && near(shown.y, expected.y) && near(shown.w, expected.w) &&
                             near(shown.h, expected.h),
                         qPrintable(QStringLiteral("%1: %2,%3 %4x%5, the batch's %6,%7 %8x%9")
                                        .arg(QString::fromLatin1(name))
                                        .arg(shown.x).arg(shown.y).arg(shown.w).arg(shown.h)
                                        .arg(expected.x).arg(expected.y).arg(expected.w).arg(expected.h)));
                // The watermark's transparency in the preview must equal the batch's layer 1
                // value.
                QCOMPARE(int(shownMark.transparency), int(work.layer(1).transparency));
                // The current layer is 2, not the watermark's layer 1.
                QCOMPARE(model.picture().currentLayer(), 2);
            }
    }

    void watermarkFollowsTheReducedRead()
    {
        // A 1/8 read: the watermark and its margins shrink with the picture.
        const QString source = path(QStringLiteral("big.jpg"));
        // The same size as big.jpg in largePicturesAreReadReducedTowardTheArea, so the 338 x 180
        // area again gives a 1/8 read.
        QVERIFY(writePicture(source, 4000, 3000, [](int x, int y) { return rgb(x % 256, y % 256, 90); }));
        const QString mark = path(QStringLiteral("mark.png"));
        // The mark's size and the margins are multiples of eight, so dividing the batch's
        // placement by 8 can give whole preview values.
        QVERIFY(writePicture(mark, 800, 400, [](int, int) { return rgb(0, 0, 255); }));
        ConvertSettings s = batchSettings(kFormatPsd);
        s.watermark = true;
        s.watermarkFile = mark.toStdString();
        s.watermarkPosition = 9;
        s.watermarkMarginX = 160;
        s.watermarkMarginY = 80;
        Converter converter;
        WatermarkHooks hooks{FrameList{}};
        QVERIFY(runOne(source, s, converter, &hooks));
        const Rect out = layerRect(converter.work().layer(1));
        PreviewModel model;
        QVERIFY(model.previewFile(source.toStdString(), PreviewMode::effect, s, {}, 338, 180));
        // Confirms the 1/8 read before the placement is compared exactly to the batch's values
        // divided by 8.
        QCOMPARE(model.scaleRatio(), 0.125);
        const Rect shown = layerRect(model.picture().layer(1));
        QCOMPARE(shown.x, out.x / 8);
        QCOMPARE(shown.y, out.y / 8);
        QCOMPARE(shown.w, out.w / 8);
        QCOMPARE(shown.h, out.h / 8);
    }

    void textWatermarkShowsTheRenderedBox()
    {
        const QString source = path(QStringLiteral("t.png"));
        QVERIFY(writePicture(source, 200, 100, busy));
        // The editor's rendered box, a PNG whatever its name says.
        Image box(50, 20, PixelFormat::rgb24);
        // With 0x0000FF red and 0xFF0000 blue, as in paintingFitsShadesAndCapsTheWatermark,
        // 0x00FF00 is green either way.
        box.fill(double(0x00FF00));
        ImageFile io;
        io.attachBitmap(&box);
        // Goes into the config folder that init pointed the program at.
        FileOutStream stream(path(QStringLiteral("config/Wpng.w")).toStdString());
        io.saveToStream(stream, FileType::png);
        QVERIFY(!io.aborting);
        // Closed before the preview is asked to read it.
        stream.close();

        ConvertSettings s;
        s.watermark = true;
        // Kind 1: the kind for which the scale and transparency below are ignored.
        s.watermarkKind = 1;
        s.watermarkPosition = 1;
        s.watermarkMarginX = 5;
        s.watermarkMarginY = 6;
        s.watermarkScale = 300;         // image kind only
        s.watermarkTransparency = 10;   // image kind only
        PreviewSources sources;
        PreviewModel model;
        QVERIFY(model.previewFile(source.toStdString(), PreviewMode::effect, s, sources, 400, 300));
        // Words are not yet flagged in the sources, so no watermark is shown.
        QVERIFY(!model.showsWatermark());   // no words, no text watermark
        sources.textWatermarkHasWords = true;
        // Only reloadWatermark is called on the same model; the picture is not requested again.
        model.reloadWatermark(s, sources);
        QVERIFY(model.showsWatermark());
        const Layer& mark = model.picture().layer(1);
        // The position equals the margins, 5 and 6, and the size is the rendered 50 x 20, with
        // neither the 300 scale nor the 10 transparency applied.
        QCOMPARE(layerRect(mark).x, 5.0);
        QCOMPARE(layerRect(mark).y, 6.0);
        QCOMPARE(mark.effectiveWidth(), 50);
        QCOMPARE(mark.effectiveHeight(), 20);
        QCOMPARE(int(mark.transparency), 255);
        // Unchecked: the next reload clears it.
        s.watermark = false;
        model.reloadWatermark(s, sources);
        // With the watermark unchecked, the reload removes it from the model and from the
        // snapshot.
        QVERIFY(!model.showsWatermark());
        QVERIFY(!model.snapshot().watermark);
    }

    void paintingFitsShadesAndCapsTheWatermark()
    {
        PreviewSnapshot snap;
        auto picture = std::make_shared<Image>(400, 300, PixelFormat::rgb24);
        picture->fill(double(0x0000FF));   // red as a platform colour
        snap.picture = picture;
        snap.outputBox = {50, 0, 300, 300};
        snap.shadeOutside = true;
        // 400 x 300 into 200 x 200 halves the picture to 200 x 150, centred at y = (200 - 150) / 2
        // = 25; the box x range 50 to 350 becomes 25 to 175 on screen.
        const QImage out = renderPreview(snap, QSize(200, 200));
        const QRect fit = fitRect(QSize(400, 300), QSize(200, 200));
        QCOMPARE(fit, QRect(0, 25, 200, 150));
        const QRgb red = qRgb(255, 0, 0), grey = qRgb(97, 97, 97);
        QCOMPARE(out.pixel(100, 100), red);   // inside the box
        // Outside the box (x < 25 on screen), grey where row and column parities agree.
        QCOMPARE(out.pixel(10, 25), grey);
        QCOMPARE(out.pixel(11, 25), red);
        QCOMPARE(out.pixel(11, 26), grey);
        QCOMPARE(out.pixel(190, 27), grey);
        QCOMPARE(out.pixel(191, 27), red);
        // Above the picture: the chessboard.
        QVERIFY(out.pixel(100, 5) == qRgb(255, 255, 255) || out.pixel(100, 5) == qRgb(204, 204, 204));

        // A small picture is not enlarged, and the watermark's alpha is capped, not multiplied.
        PreviewSnapshot small;
        auto bmp = std::make_shared<Image>(40, 30, PixelFormat::rgb24);
        bmp->fill(double(0xFF0000));   // blue
        small.picture = bmp;
        auto mark = std::make_shared<Image>(10, 10, PixelFormat::rgb24);
        mark->fill(double(0x0000FF));
        mark->alphaChannel().fill(64);
        mark->alphaChannel().setFull(false);
        small.watermark = mark;
        small.watermarkRect = {0, 0, 10, 10};
        small.watermarkTransparency = 128;
        // 40 x 30 stays its size and is centred: (200 - 40) / 2 = 80 and (200 - 30) / 2 = 85.
        QCOMPARE(fitRect(QSize(40, 30), QSize(200, 200)), QRect(80, 85, 40, 30));
        const QImage drawn = renderPreview(small, QSize(200, 200));
        // (100, 105) is 20 pixels into the picture, past the 10 x 10 mark; (85, 90) lies under it.
        const QRgb under = drawn.pixel(80 + 20, 85 + 20), over = drawn.pixel(80 + 5, 85 + 5);
        QCOMPARE(under, qRgb(0, 0, 255));
        // The mark's alpha of 64 stays under the 128 limit, so red comes out near 64 and blue near
        // 255 - 64 = 191; multiplying the two would give about half of that.
        QVERIFY2(std::abs(qRed(over) - 64) <= 1 && std::abs(qBlue(over) - 191) <= 1,
                 qPrintable(QStringLiteral("%1 %2 %3").arg(qRed(over)).arg(qGreen(over)).arg(qBlue(over))));
    }

    void newerRequestsWinAndSlidersCollapse()
    {
        const QString big = path(QStringLiteral("big.jpg"));
        QVERIFY(writePicture(big, 4000, 3000, [](int x, int y) { return rgb(x % 256, y % 256, 7); }));
        const QString small = path(QStringLiteral("s.png"));
        QVERIFY(writePicture(small, 48, 40, busy));
        PreviewWorker worker;
        // Records every change of the worker's shown result.
        QSignalSpy shown(&worker, &PreviewWorker::shownChanged);
        // The full-size read of the big file is cut short by the next request.
        worker.requestFile(big.toStdString(), PreviewMode::source, {}, {}, QSize(4000, 3000));
        worker.requestFile(small.toStdString(), PreviewMode::effect, {}, {}, QSize(400, 300));
        ConvertSettings s;
        s.brightness = ToneChange::increase;
        // Thirty tone requests in a row; only the final one, brightness 30, must decide the
        // result.
        for (int v = 1; v <= 30; ++v) {
            s.brightnessAmount = v;
            worker.requestTone(s);
        }
        QVERIFY(worker.waitUntilIdle());
        QVERIFY(!shown.isEmpty());
        QVERIFY(worker.shown().picture);
        // Width 48 is the small file, so the later request won over the big one.
        QCOMPARE(worker.shown().picture->width(), 48);

        PreviewModel once;
        // `s` holds brightness 30, so a model built directly with it gives the expected picture.
        QVERIFY(once.previewFile(small.toStdString(), PreviewMode::effect, s, {}, 400, 300));
        const QString diff = firstDifference(*worker.shown().picture, once.picture().layer(0).bitmap, false);
        QVERIFY2(diff.isEmpty(), qPrintable(diff));

        // A clear after a file: the file's result is never shown.
        worker.requestFile(small.toStdString(), PreviewMode::source, {}, {}, QSize(400, 300));
        // Queued right after a file request, the clear leaves no picture once the worker is idle.
        worker.requestClear(true);
        QVERIFY(worker.waitUntilIdle());
        QVERIFY(!worker.shown().picture);
    }

    void windowTriggersThePreview()
    {
        QVERIFY(writePicture(path(QStringLiteral("a.png")), 120, 80, busy));
        QVERIFY(writePicture(path(QStringLiteral("b.png")), 60, 90, busy));
        WindowOptions options;
        DesktopDialogs dialogs;
        options.dialogs = &dialogs;
        MainWindow w(options);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        auto* view = w.findChild<PreviewView*>(QStringLiteral("PicViewPrev"));
        QVERIFY(view);
        auto* list = w.findChild<QTreeView*>(QStringLiteral("ListViewFiles"));
        auto* mode = w.findChild<QComboBox*>(QStringLiteral("ComboBoxView"));
        w.addPaths({path(QStringLiteral("a.png")), path(QStringLiteral("b.png"))});
        // Waits until the worker is idle, then processes events so the queued result reaches the
        // view before the check.
        const auto settle = [&] {
            QVERIFY(w.preview().waitUntilIdle());
            QCoreApplication::processEvents();
        };
        // Zero when the view holds no picture, so "nothing shown" can be compared as a width.
        const auto shownWidth = [&] { return view->snapshot().picture ? view->snapshot().picture->width() : 0; };
        // Matches the row text in column 0; a name with no row leaves the current row unchanged.
        const auto select = [&](const QString& name) {
            for (int row = 0; row < list->model()->rowCount(); ++row)
                if (list->model()->index(row, 0).data().toString() == name)
                    list->setCurrentIndex(list->model()->index(row, 0));
        };

        // None: selecting shows nothing.
        mode->setCurrentIndex(2);
        select(QStringLiteral("a.png"));
        settle();
        QCOMPARE(shownWidth(), 0);
        // Source: the selected file as read; another row, another picture; checking keeps it.
        mode->setCurrentIndex(0);
        settle();
        // 120 is a.png's width, 60 is b.png's.
        QCOMPARE(shownWidth(), 120);
        select(QStringLiteral("b.png"));
        settle();
        QCOMPARE(shownWidth(), 60);
        w.checkNone();
        settle();
        QCOMPARE(shownWidth(), 60);
        // Selection lost: empty.
        list->clearSelection();
        // Clearing the selection must clear the shown picture.
        settle();
        QCOMPARE(shownWidth(), 0);

        // Effect: the fixed size moves the box, the brightness changes the picture.
        select(QStringLiteral("a.png"));
        mode->setCurrentIndex(1);
        settle();
        QCOMPARE(shownWidth(), 120);
        QVERIFY(!view->snapshot().shadeOutside);
        w.findChild<QAbstractButton*>(QStringLiteral("CheckBoxResize"))->click();
        // Resize on, fixed size, cut, 100 x 100: on the 120 x 80 a.png this keeps 80 x 80 centred
        // at x = (120 - 80) / 2 = 20.
        w.findChild<QAbstractButton*>(QStringLiteral("RadioGroupResize_1"))->click();
        w.findChild<QAbstractButton*>(QStringLiteral("CheckBoxCut"))->click();
        w.findChild<QSpinBox*>(QStringLiteral("SpinEditWidth"))->setValue(100);
        w.findChild<QSpinBox*>(QStringLiteral("SpinEditHeight"))->setValue(100);
        settle();
        QVERIFY((view->snapshot().outputBox == PreviewRect{20, 0, 80, 80}));
        QVERIFY(view->snapshot().shadeOutside);
        // Pixel (5, 5) lies left of the box at x = 20, yet the tone must still change it.
        const Rgb before = view->snapshot().picture->pixelRGB(5, 5);
        w.findChild<QAbstractButton*>(QStringLiteral("RadioGroupBright_0"))->click();
        w.findChild<QSpinBox*>(QStringLiteral("SpinEditBrightValue"))->setValue(40);
        settle();
        const Rgb after = view->snapshot().picture->pixelRGB(5, 5);
        // Green goes up by 40 and is capped at 255.
        QCOMPARE(int(after.g), std::min(int(before.g) + 40, 255));
        // The painted area is the size the picture was read toward.
        QCOMPARE(view->rendered().size(), view->areaSize());

        // The stored options shown at start-up raise no preview request.
        auto* pages = w.findChild<OptionPages*>();
        // Counts box and recompute signals from the option pages.
        QSignalSpy box(pages, &OptionPages::outputBoxChanged);
        QSignalSpy recompute(pages, &OptionPages::previewRecomputeRequested);
        ConvertSettings stored = w.currentSettings();
        stored.width = 333;
        stored.height = 222;
        stored.colourMode = 1;
        // Showing stored options must emit neither signal, even though width, height and colour
        // mode change.
        pages->showSettings(stored);
        QCOMPARE(box.count(), 0);
        QCOMPARE(recompute.count(), 0);
        // A change to a spin box, by contrast, emits the box signal once.
        w.findChild<QSpinBox*>(QStringLiteral("SpinEditWidth"))->setValue(334);
        QCOMPARE(box.count(), 1);
        w.close();
    }
};

// Builds the application and runs each private slot in turn, calling init before each one.
QTEST_MAIN(PreviewTest)
#include "preview_qtest.moc"
