#pragma once
// The custom selection window: checks the source list's entries by file
// extension, width and height. Created once and kept; it stays on top beside
// the main window so several selections can be applied in a row.
#include <QDialog>
#include <functional>
#include <string>

#include "sourcelist/source_list.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QSpinBox;
class QWidget;

namespace brimvale::gui {

class CustomSelectionDialog : public QDialog {
    Q_OBJECT
public:
    /// `list` must outlive the dialog. `showInformation` shows an information
    /// box (caption, text). `language` as in convert/batch_texts.h.
    CustomSelectionDialog(SourceList& list, int language,
                          std::function<void(const std::string& caption, const std::string& text)> showInformation,
                          QWidget* parent = nullptr);

    /// What the controls say now.
    CustomSelection selection() const;

signals:
    /// Apply changed the checks of the list.
    void applied();

private:
    QWidget* buildFormatGroup();
    /// One size group: its check box, and the body it opens with the
    /// comparison, the numbers and the "And" label between them.
    struct SizeGroup {
        QCheckBox*& on;
        QWidget*& body;
        QComboBox*& compare;
        QSpinBox*& first;
        QLabel*& andLabel;
        QSpinBox*& second;
    };
    QWidget* buildSizeGroup(const SizeGroup& g, const char* onName, const char* compareName, const char* firstName,
                            const char* andName, const char* secondName);
    void showComparison(QComboBox* compare, QSpinBox* first, QLabel* andLabel, QSpinBox* second);
    /// Moves one item to the other list box; both stay sorted.
    void moveItem(QListWidget* from, int row, QListWidget* to);

    void moveToSelected();   // "<<": the selected patterns to "Selected format"
    void moveToAll();   // ">>": the selected one back to "All format"
    void apply();   // Apply
    void selectedDoubleClicked(QListWidgetItem* item);
    void allDoubleClicked(QListWidgetItem* item);

    SourceList& m_list;
    std::function<void(const std::string&, const std::string&)> m_showInformation;

    QCheckBox* m_byFormat = nullptr;
    QCheckBox* m_byWidth = nullptr;
    QCheckBox* m_byHeight = nullptr;
    QWidget* m_formatBody = nullptr;
    QWidget* m_widthBody = nullptr;
    QWidget* m_heightBody = nullptr;
    QLabel* m_allHeader = nullptr;
    QLabel* m_selectedHeader = nullptr;
    QListWidget* m_selectedPatterns = nullptr;   // "Selected format"
    QListWidget* m_allPatterns = nullptr;   // "All format"
    QPushButton* m_toSelected = nullptr;
    QPushButton* m_toAll = nullptr;
    QComboBox* m_widthTest = nullptr;   // width comparison
    QComboBox* m_heightTest = nullptr;    // height comparison
    QSpinBox* m_widthFirst = nullptr;
    QSpinBox* m_widthSecond = nullptr;
    QSpinBox* m_heightFirst = nullptr;
    QSpinBox* m_heightSecond = nullptr;
    QLabel* m_widthAnd = nullptr;
    QLabel* m_heightAnd = nullptr;
    QPushButton* m_applyButton = nullptr;
    QPushButton* m_closeButton = nullptr;
};

}  // namespace brimvale::gui
