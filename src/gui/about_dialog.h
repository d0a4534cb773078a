#pragma once
// The about box: the program's title and version, where to get help, the
// rights line and the home page.
#include <QDialog>

namespace brimvale::gui {

class AboutDialog : public QDialog {
    Q_OBJECT
public:
    AboutDialog(int language, const QString& homePage, QWidget* parent = nullptr);
};

}  // namespace brimvale::gui
