#pragma once
// The five option pages under the preview: General (destination, collision
// rule, format, colour, encoder option, resolution, icon transparency),
// Resize (size and rotation), Effects (brightness and contrast), Watermark
// and Frame. Each control holds one option; the pages read them into a
// ConvertSettings and show a ConvertSettings in them.
#include <QTabWidget>

#include "convert/batch_texts.h"
#include "convert/convert_settings.h"
#include "watermark/frame_list.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QRadioButton;
class QSpinBox;
class QStackedWidget;
class QToolButton;
class QPushButton;

namespace brimvale::gui {

class OptionPages : public QTabWidget {
    Q_OBJECT
public:
    explicit OptionPages(FrameList& frames, QWidget* parent = nullptr);

    /// Puts every option into its control, in the order the settings file is
    /// read, running the handlers that show and hide dependent controls.
    void showSettings(const ConvertSettings& settings);
    /// The options the controls hold; `base` supplies what no control holds
    /// (the last folders).
    ConvertSettings settings(const ConvertSettings& base) const;

    /// The destination box's history, most recent first, and its text.
    void setDestinationHistory(const std::vector<std::string>& history, const std::string& text);
    std::vector<std::string> destinationHistory() const;
    QString destinationText() const;
    void setDestinationText(const QString& text);

    /// The words of the text watermark, shown beside the editor button.
    void setTextWatermarkWords(const QString& words);
    QString textWatermarkWords() const;
    /// Texts that change with the language and the format: the option list's label.
    void setLanguage(int language);
    /// Refills the frame list's entries from `frames` (names only).
    void reloadFrameNames();
    /// Shows the thumbnail and file label of the selected frame entry.
    void showFrameEntry();

signals:
    void chooseDestinationFolder();
    void chooseWatermarkFile();
    void chooseFrameFile();
    void editTextWatermark();
    // What an option change asks of the preview. None is raised while
    // showSettings() puts the stored options into the controls.
    /// Colour mode, rotation, resize switches, frame: the preview is computed again.
    void previewRecomputeRequested();
    /// The fixed size changed: the output box is placed again.
    void outputBoxChanged();
    /// Watermark switched, kind or file changed: the watermark is read again.
    void watermarkReloadRequested();
    /// Position, margins, scale or transparency changed: the watermark is placed again.
    void watermarkPlacementChanged();
    /// Brightness, contrast: the tone is applied again.
    void toneChanged();
    /// Icon transparency or its tolerance.
    void iconKeyChanged();

private:
    QWidget* buildGeneralPage();
    QWidget* buildResizePage();
    QWidget* buildEffectsPage();
    QWidget* buildWatermarkPage();
    QWidget* buildFramePage();
    QWidget* buildPhotoPage();

    // handlers
    void formatChanged();
    void encoderOptionChanged();
    void dpiToggled();
    void iconTransparencyToggled();
    void resizeToggled();
    void resizeModeChanged();
    void useSourceFolderToggled();
    void watermarkControlsChanged();
    void frameControlsChanged();
    void toneModeChanged();
    /// Raises a preview signal unless the stored options are being shown.
    void notifyPreview(void (OptionPages::*signal)());

    FrameList& m_frames;
    EncoderIndices m_encoder;
    int m_language = kLanguageEnglish;
    bool m_loading = false;   // showSettings() is filling the controls

    // General
    QComboBox* m_destination = nullptr;
    QToolButton* m_selectDestination = nullptr;
    QCheckBox* m_useSourceFolder = nullptr;
    QButtonGroup* m_collision = nullptr;
    QComboBox* m_format = nullptr;
    QComboBox* m_colour = nullptr;
    QLabel* m_encoderLabel = nullptr;
    QComboBox* m_encoderOption = nullptr;
    QCheckBox* m_setDpi = nullptr;
    QSpinBox* m_dpi = nullptr;
    QCheckBox* m_iconTransparent = nullptr;
    QLabel* m_toleranceLabel = nullptr;
    QSpinBox* m_tolerance = nullptr;
    // Resize
    QCheckBox* m_resize = nullptr;
    QGroupBox* m_resizeModeGroup = nullptr;
    QButtonGroup* m_resizeMode = nullptr;
    QStackedWidget* m_resizeStack = nullptr;
    QWidget* m_resizeControls = nullptr;
    QSpinBox* m_scale = nullptr;
    QSpinBox* m_width = nullptr;
    QSpinBox* m_height = nullptr;
    QCheckBox* m_cut = nullptr;
    QComboBox* m_filter = nullptr;
    QCheckBox* m_rotate = nullptr;
    QComboBox* m_rotation = nullptr;
    QComboBox* m_flip = nullptr;
    QCheckBox* m_jpegTrim = nullptr;
    // Photo
    QCheckBox* m_autoOrient = nullptr;
    QComboBox* m_metadata = nullptr;
    QComboBox* m_colourSpace = nullptr;
    // Effects
    QButtonGroup* m_brightness = nullptr;
    QSpinBox* m_brightnessAmount = nullptr;
    QButtonGroup* m_contrast = nullptr;
    QSpinBox* m_contrastAmount = nullptr;
    // Watermark
    QCheckBox* m_watermark = nullptr;
    QWidget* m_watermarkControls = nullptr;
    QComboBox* m_watermarkKind = nullptr;
    QWidget* m_imageKindRow = nullptr;
    QWidget* m_textKindRow = nullptr;
    QLineEdit* m_watermarkFile = nullptr;
    QLineEdit* m_watermarkWords = nullptr;
    QButtonGroup* m_position = nullptr;
    QSpinBox* m_marginX = nullptr;
    QSpinBox* m_marginY = nullptr;
    QWidget* m_imageKindOptions = nullptr;
    QSpinBox* m_transparency = nullptr;
    QSpinBox* m_watermarkScale = nullptr;
    // Frame
    QCheckBox* m_frame = nullptr;
    QComboBox* m_frameEntry = nullptr;
    QToolButton* m_selectFrameFile = nullptr;
    QLabel* m_frameThumbnail = nullptr;
    QLabel* m_frameLabel = nullptr;
};

}  // namespace brimvale::gui
