// Text through Qt: QFont and QFontMetrics for extents, QPainter on a QImage
// for coverage. Qt needs an application object; the command line has none, so
// one is made on the "offscreen" platform on first use.
#include "platform/text_render.h"

#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QString>

#include <algorithm>
#include <cmath>
#include <mutex>

namespace brimvale::platform {

namespace {

// Larger glyphs than this are never asked for: a lying template must not make
// the font engine rasterise glyphs of millions of pixels.
constexpr int kLargestPixelSize = 4096;

// Font engines are shared process-wide; one text job at a time.
std::mutex& renderMutex()
{
    static std::mutex m;
    return m;
}

QtMessageHandler g_previousHandler = nullptr;

// The command line has no session: Qt's note that it lacks a runtime folder
// says nothing to its user.
void quietMessages(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (message.startsWith(QLatin1String("QStandardPaths: XDG_RUNTIME_DIR")))
        return;
    if (g_previousHandler)
        g_previousHandler(type, context, message);
}

bool makeApplication()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (QCoreApplication::instance())
            return;
        g_previousHandler = qInstallMessageHandler(quietMessages);
        static int argc = 3;
        static char arg0[] = "brimvale";
        static char arg1[] = "-platform";
        static char arg2[] = "offscreen";
        static char* argv[] = {arg0, arg1, arg2, nullptr};
        static QGuiApplication* app = new QGuiApplication(argc, argv);   // lives until exit
        (void)app;
    });
    return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr;
}

QFont makeFont(const FontSpec& spec)
{
    QFont f;
    if (!spec.face.empty())
        f.setFamily(QString::fromUtf8(spec.face.data(), qsizetype(spec.face.size())));
    f.setStyleStrategy(spec.antialias ? QFont::PreferAntialias : QFont::NoAntialias);
    f.setWeight(QFont::Weight(std::clamp(spec.weight > 0 ? spec.weight : 400, 1, 1000)));
    f.setItalic(spec.italic);
    f.setKerning(false);   // extents add up glyph advances
    int pixels = 1;
    if (spec.height < 0) {
        pixels = spec.height < -kLargestPixelSize ? kLargestPixelSize : -spec.height;
    } else if (spec.height > 0) {
        // A positive height is the cell (ascent + descent): scale the character
        // height by the font's own ratio.
        const int cell = std::min(spec.height, kLargestPixelSize);
        f.setPixelSize(cell);
        const QFontMetrics m(f);
        const int measured = m.ascent() + m.descent();
        pixels = measured > 0 ? int(std::lround(double(cell) * cell / measured)) : cell;
    }
    f.setPixelSize(std::clamp(pixels, 1, kLargestPixelSize));
    return f;
}

QString toQString(std::string_view text)
{
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

}  // namespace

bool ensureTextRendering()
{
    return makeApplication();
}

TextExtent measureText(const FontSpec& font, std::string_view text)
{
    if (!makeApplication())
        return {};
    std::lock_guard lock(renderMutex());
    const QFontMetrics m(makeFont(font));
    return TextExtent{m.horizontalAdvance(toQString(text)), m.ascent() + m.descent()};
}

Coverage renderTextCoverage(const FontSpec& font, std::string_view text, int x, int y, int width, int height)
{
    Coverage cov;
    if (width < 1 || height < 1 || !makeApplication())
        return cov;
    std::lock_guard lock(renderMutex());
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    if (image.isNull())
        return cov;
    image.fill(Qt::transparent);
    {
        const QFont f = makeFont(font);
        const QFontMetrics m(f);
        const QString q = toQString(text);
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing, font.antialias);
        p.setRenderHint(QPainter::TextAntialiasing, font.antialias);
        p.translate(x, y);
        p.rotate(-font.escapement / 10.0);   // Qt turns clockwise on screen
        p.setFont(f);
        p.setPen(Qt::white);
        p.drawText(QPoint(0, m.ascent()), q);
        // Bars drawn by hand: Qt's own lines are smoothed even without antialiasing.
        const int advance = m.horizontalAdvance(q);
        const int line = std::max(1, m.lineWidth());
        if (font.underline) {
            const int top = m.ascent() + std::max(1, m.underlinePos()) - line / 2;
            p.fillRect(QRect(0, std::max(top, m.ascent() + 1), advance, line), Qt::white);
        }
        if (font.strikeOut)
            p.fillRect(QRect(0, m.ascent() - m.strikeOutPos() - line / 2, advance, line), Qt::white);
    }
    cov.width = width;
    cov.height = height;
    cov.samples.resize(size_t(width) * size_t(height));
    for (int row = 0; row < height; ++row) {
        const auto* src = reinterpret_cast<const QRgb*>(image.constScanLine(row));
        uint8_t* dst = cov.samples.data() + size_t(row) * size_t(width);
        for (int col = 0; col < width; ++col)
            dst[col] = uint8_t(qAlpha(src[col]));
    }
    return cov;
}

}  // namespace brimvale::platform
