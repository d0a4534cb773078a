#pragma once
// The question before list entries are removed, with the choice of deleting
// their files too.
#include <QDialog>

class QCheckBox;
class QLabel;
class QPushButton;

namespace brimvale::gui {

class RemoveConfirmDialog : public QDialog {
    Q_OBJECT
public:
    /// Modal; `language` as in convert/batch_texts.h (0 Chinese, 1 English).
    explicit RemoveConfirmDialog(const QString& question, int language, QWidget* parent = nullptr);

    /// The "Delete files" box is ticked.
    bool deleteFiles() const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    QLabel* LabelQuestion = nullptr;
    QCheckBox* RzCheckBox1 = nullptr;
    QPushButton* RzButton1 = nullptr;
    QPushButton* RzButton2 = nullptr;
};

}  // namespace brimvale::gui
