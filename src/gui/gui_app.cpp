/*
 * Starts the desktop window for the gui subcommand. It reads the language and the list of files
 * from the arguments, refuses to go on when neither a display nor a forced Qt platform is set, and
 * then builds the application and the main window and runs the event loop. The language starts
 * from $BRIMVALE_LANG and each --lang after it overrides it, so the last one given wins. The
 * Application subclass wraps every event delivery, so an exception thrown by any handler becomes
 * an error box instead of ending the process.
 */
#include "gui/gui_app.h"

#include <QApplication>
#include <QIcon>
#include <QMessageBox>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "convert/batch_texts.h"
#include "gui/main_window.h"
#include "gui/user_dialogs.h"

namespace brimvale::gui {

namespace {

// An error escaping a command is shown, and the window goes on as it was.
class Application : public QApplication {
public:
    using QApplication::QApplication;

    // Every event passes through notify, so catching here covers every slot and handler; after an
    // error the event counts as not handled.
    bool notify(QObject* receiver, QEvent* event) override
    {
        try {
            return QApplication::notify(receiver, event);
        } catch (const std::exception& e) {
            report(QString::fromLocal8Bit(e.what()));
        } catch (...) {
            report(QStringLiteral("unexpected error"));
        }
        return false;
    }

private:
    static void report(const QString& what)
    {
        // The box is parented to whichever window is active, so it appears over the window the
        // failed command came from.
        QMessageBox::critical(activeWindow(), QStringLiteral("Brimvale"), what);
    }
};

// "zh", "cn" and any value starting with "zh_" (for example "zh_TW") give Chinese; every other
// value, "en" included, gives English.
int languageFrom(const std::string& value)
{
    return value == "zh" || value == "cn" || value.rfind("zh_", 0) == 0 ? kLanguageChinese : kLanguageEnglish;
}

}  // namespace

// A variable that is set but empty counts as absent, just like an unset one.
bool desktopAvailable()
{
    const char* x = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x && *x) || (wayland && *wayland);
}

int runWindow(int argc, char** argv, const std::vector<std::string>& args)
{
    int language = kLanguageEnglish;
    // The environment is read before the arguments, so a --lang on the command line overrides it.
    if (const char* env = std::getenv("BRIMVALE_LANG"))
        language = languageFrom(env);
    QStringList files;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // A trailing "--lang" with no value fails this test and ends in the unknown-option branch
        // below, with exit status 2.
        if (a == "--lang" && i + 1 < args.size()) {
            const std::string& value = args[++i];
            if (value != "en" && value != "zh") {
                std::fprintf(stderr, "brimvale gui: --lang takes en or zh, not %s\n", value.c_str());
                return 2;
            }
            language = languageFrom(value);
        } else if (a.rfind("--lang=", 0) == 0) {
            // substr(7) skips the seven characters of "--lang=". This form is not limited to en or
            // zh: "--lang=cn" gives Chinese and "--lang=fr" gives English.
            language = languageFrom(a.substr(7));
        } else if (a == "-h" || a == "--help") {
            std::printf("Usage: brimvale gui [--lang en|zh] [FILE|FOLDER...]\n"
                        "Opens the window, in English or Chinese ($BRIMVALE_LANG=zh does the same),\n"
                        "with the given pictures in its list.\n");
            return 0;
        } else if (!a.empty() && a[0] == '-') {
            std::fprintf(stderr, "brimvale gui: unknown option %s\n", a.c_str());
            return 2;
        } else {
            files << QString::fromStdString(a);
        }
    }
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    // A non-empty QT_QPA_PLATFORM lets the window start even when neither display variable is set.
    if (!desktopAvailable() && !(platform && *platform)) {
        // Qt would abort without saying why.
        std::fprintf(stderr, "brimvale gui: no desktop to open the window on (DISPLAY and WAYLAND_DISPLAY are not "
                             "set); the command line works without one: brimvale convert --help\n");
        return 1;
    }
    Application app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("brimvale"));
    QApplication::setDesktopFileName(QStringLiteral("brimvale"));
    // The theme's icon named brimvale is preferred; brimvale.png beside the executable is the
    // fallback.
    QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("brimvale"),
                                                 QIcon(QApplication::applicationDirPath() + QStringLiteral("/brimvale.png"))));
    WindowOptions options;
    options.language = language;
    MainWindow window(options);
    // The paths are added after the constructor has loaded the settings, and before the window is
    // first shown.
    if (!files.isEmpty())
        window.addPaths(files);
    window.show();
    return app.exec();
}

}  // namespace brimvale::gui
