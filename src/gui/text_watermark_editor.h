#pragma once
// The text watermark editor: a box of chosen size, colour and transparency
// with any number of texts on it, each with its own font, size, colour,
// style, alignment, rotation and shadow. It opens the template the settings
// folder holds and, on OK, writes it back ("Wobj.w", "Wpng.w", "Wmsg.w").
#include <QDialog>
#include <optional>

#include "watermark/watermark_template.h"

class QCheckBox;
class QComboBox;
class QFontComboBox;
class QLabel;
class QPushButton;
class QScrollArea;
class QSpinBox;
class QToolButton;

namespace brimvale::gui {

class TextCanvas;
class UserDialogs;

class TextWatermarkEditor : public QDialog {
    Q_OBJECT
public:
    /// Reads the saved template (or starts a new canvas). `dialogs` asks the
    /// editor's questions and must outlive it; `language` as in
    /// convert/batch_texts.h.
    TextWatermarkEditor(UserDialogs& dialogs, int language, QWidget* parent = nullptr);
    ~TextWatermarkEditor() override;

    /// The words: every text followed by a blank after OK; line 2 of the
    /// saved words file before.
    QString words() const { return m_words; }
    /// The canvas as edited so far.
    const TextLayer& canvas() const { return m_canvas; }
    Color boxColour() const { return m_boxColour; }

private:
    void buildControls();
    QWidget* buildBoxBar();
    QWidget* buildTextBar();
    void setLanguage(int language);

    /// Shows `face` in the font list, by name when it is not installed.
    void setFaceShown(const std::string& face);
    /// Box size and transparency from the canvas into the spin boxes.
    void syncBox();
    /// The first selected text's style into the toolbar.
    void syncToolbar();
    void showBoxColour();
    /// The style the toolbar shows now.
    TextStyle toolbarStyle() const;
    /// Applies one toolbar property (`tag`, as the controls carry it) to every selected text.
    void applyToSelection(int tag);
    void selectColourItem(Color colour);

    void boxChanged();
    void PanelColorClick();
    void BtnAddClick(bool down);
    void BtnNewClick();
    void ColorComboBoxChange(int index);
    void BtnFitClick();
    void BtnOkClick();

    UserDialogs& m_dialogs;
    int m_language;
    TextLayer m_canvas;
    Color m_boxColour = kWhite;
    QString m_words;
    bool m_syncing = false;
    std::string m_face;        // face of the toolbar; may be one that is not installed
    int m_colourIndex = 0;     // the colour item chosen before the custom one

    QLabel* Label1 = nullptr;
    QLabel* Label2 = nullptr;
    QLabel* Label3 = nullptr;
    QLabel* Label4 = nullptr;
    QSpinBox* SpinEditWidth = nullptr;
    QSpinBox* SpinEditHeight = nullptr;
    QSpinBox* SpinEditTran = nullptr;
    QPushButton* PanelColor = nullptr;
    QPushButton* BtnNew = nullptr;
    QToolButton* BtnAdd = nullptr;
    QFontComboBox* FontComboBoxName = nullptr;
    QSpinBox* SpinEditFontSize = nullptr;
    QComboBox* ColorComboBox = nullptr;
    QToolButton* BtnBold = nullptr;
    QToolButton* BtnItalic = nullptr;
    QToolButton* BtnfsUnderline = nullptr;
    QToolButton* BtnStrikeOut = nullptr;
    QComboBox* ComboBoxAlign = nullptr;
    QSpinBox* RzSpinEditAngle = nullptr;
    QCheckBox* CheckBoxShadow = nullptr;
    QToolButton* BtnFit = nullptr;
    QToolButton* BtnReal = nullptr;
    QToolButton* BtnZoomOut = nullptr;
    QToolButton* BtnZoomIn = nullptr;
    QScrollArea* m_view = nullptr;
    TextCanvas* m_canvasView = nullptr;
    QPushButton* BtnOk = nullptr;
    QPushButton* BtnCancel = nullptr;
};

/// Opens the editor modally; the words when the user confirmed with OK (the
/// three files are then written), nullopt after Cancel (nothing written).
std::optional<QString> editTextWatermark(UserDialogs& dialogs, int language, QWidget* parent = nullptr);

}  // namespace brimvale::gui
