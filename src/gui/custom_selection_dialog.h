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

    void RzButton1Click();   // "<<": the selected patterns to "Selected format"
    void RzButton2Click();   // ">>": the selected one back to "All format"
    void RzButton3Click();   // Apply
    void RzListBox1DblClick(QListWidgetItem* item);
    void RzListBox2DblClick(QListWidgetItem* item);

    SourceList& m_list;
    std::function<void(const std::string&, const std::string&)> m_showInformation;

    QCheckBox* RzCheckBox1 = nullptr;
    QCheckBox* RzCheckBox2 = nullptr;
    QCheckBox* RzCheckBox3 = nullptr;
    QWidget* m_formatBody = nullptr;
    QWidget* m_widthBody = nullptr;
    QWidget* m_heightBody = nullptr;
    QLabel* RzPanel1 = nullptr;
    QLabel* RzPanel2 = nullptr;
    QListWidget* RzListBox1 = nullptr;   // "Selected format"
    QListWidget* RzListBox2 = nullptr;   // "All format"
    QPushButton* RzButton1 = nullptr;
    QPushButton* RzButton2 = nullptr;
    QComboBox* ComboBoxType = nullptr;   // width comparison
    QComboBox* RzComboBox1 = nullptr;    // height comparison
    QSpinBox* RzNumericEdit1 = nullptr;
    QSpinBox* RzNumericEdit2 = nullptr;
    QSpinBox* RzNumericEdit3 = nullptr;
    QSpinBox* RzNumericEdit4 = nullptr;
    QLabel* Label1 = nullptr;
    QLabel* Label2 = nullptr;
    QPushButton* RzButton3 = nullptr;
    QPushButton* RzButton4 = nullptr;
};

}  // namespace brimvale::gui
