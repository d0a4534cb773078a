#pragma once
// The program's window: toolbar, the source list on the left, the preview
// and the option pages on the right, the progress panel over them, menus and
// status bar. Start-up reads the frame list, Convert.ini and the destination
// history; closing writes them back.
#include <QMainWindow>
#include <memory>
#include <optional>

#include "convert/batch_engine.h"
#include "convert/batch_texts.h"
#include "gui/preview_model.h"
#include "sourcelist/source_list.h"
#include "watermark/watermark_hooks.h"

class QAction;
class QComboBox;
class QFrame;
class QLabel;
class QMenu;
class QProgressBar;
class QPushButton;
class QSplitter;
class QToolButton;

namespace brimvale::gui {

class BatchRunner;
class CustomSelectionDialog;
class OptionPages;
class PreviewView;
class PreviewWorker;
class SourceListView;
class UserDialogs;

struct WindowOptions {
    int language = kLanguageEnglish;
    /// Answers the window's questions; nullptr: the desktop's dialogs.
    UserDialogs* dialogs = nullptr;
    /// Pause after the progress panel appears, so a quick batch is still seen.
    int batchStartDelayMs = 1000;
};

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(const WindowOptions& options = {});
    ~MainWindow() override;

    int language() const { return m_language; }
    /// Applies the texts of a language to this window and its dialogs.
    void applyLanguage(int language);

    SourceList& sourceList() { return m_list; }
    /// The options as the controls hold them now.
    ConvertSettings currentSettings() const;
    bool batchRunning() const;
    /// The summary of the last batch that ran.
    const BatchSummary& lastSummary() const;

    // Commands, as the toolbar, menus and keys run them.
    void addSourceFiles();
    /// Files and folders (a folder gives its pictures), as a drop gives them.
    void addPaths(const QStringList& paths);
    void startConvert();
    void cancelBatch();
    void openDestinationFolder();
    void chooseDestinationFolder();
    void removeChecked();
    void removeAll();
    void checkAll();
    void checkNone();
    void invertChecks();
    void checkWider();
    void checkHigher();
    void openCustomSelection();
    void showHelp();
    void openHomepage();
    void showAbout();
    void toggleOptionPages();
    /// Writes Convert.ini, "DPath.his" and a changed "Frames.lis"; false when Convert.ini could not be written.
    bool saveAll();

    // Presets: named option sets shared with the command line.
    /// Asks a name and saves the options the controls hold under it.
    void saveOptionsAsPreset();
    /// Asks a name and removes that preset.
    void deletePresetAsked();
    /// Puts the options of preset `name` into the controls; false (after saying why) when it cannot be read.
    bool applyPreset(const QString& name);

    /// The text watermark's template was saved anew: the preview reads its picture again.
    void textWatermarkChanged();
    /// The text watermark editor; after OK the words and the preview follow.
    void editTextWatermark();
    PreviewWorker& preview() { return *m_preview; }

signals:
    /// A batch ended and its summary was shown.
    void batchFinished();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void buildMenus();
    /// One item per stored preset, between the save and delete items.
    void rebuildPresetMenu();
    /// Asks for a preset name under `caption`, the last one used offered; trimmed, or nothing when cancelled.
    std::optional<QString> askPresetName(const QString& caption);
    void buildToolbar();
    void buildBody();
    void buildProgressPanel();
    void loadAll();
    /// Paths as a file dialog reports them (the first chosen one last).
    void addListed(const QStringList& paths);
    void listChanged();
    void refreshSelectAllAfterAdd(bool hadEntries);
    void updateCommandStates();
    void batchEnded();
    void setBatchControlsEnabled(bool enabled);
    void chooseWatermarkFile();
    void chooseFrameFile();
    void removeEntries(bool onlyChecked);
    QString text(RuntimeText id) const;
    void placeProgressPanel();
    void resizeEvent(QResizeEvent* event) override;

    // The preview's triggers.
    PreviewMode previewMode() const;
    PreviewSources previewSources(const ConvertSettings& settings) const;
    /// The selected entry's path; empty unless exactly one row is selected.
    std::string selectedPath() const;
    void showPreviewOf(const std::string& path, PreviewMode mode);
    void previewSelectionChanged();
    void restoreSelectionAfterReload();
    void previewModeChanged();
    /// Effect mode with a selected entry: the preview is computed again.
    void recomputeEffectPreview();
    void outputBoxChanged();
    void watermarkChanged(bool reload);
    void toneChanged();

    int m_language;
    std::unique_ptr<UserDialogs> m_ownDialogs;
    UserDialogs* m_dialogs;
    int m_batchStartDelayMs;

    SourceList m_list;
    WatermarkHooks m_hooks;
    Converter m_converter;
    ConvertSettings m_base;   // what no control holds: the last source and watermark folders
    BatchRunner* m_runner = nullptr;
    std::string m_lastFailures;

    SourceListView* m_listView = nullptr;
    OptionPages* m_pages = nullptr;
    QSplitter* m_splitter = nullptr;
    QWidget* m_optionPanel = nullptr;
    QToolButton* m_hideShow = nullptr;
    QComboBox* m_previewMode = nullptr;
    PreviewView* m_previewView = nullptr;
    PreviewWorker* m_preview = nullptr;
    std::string m_previewPath;          // the entry the preview was last asked to show
    std::string m_selectedBeforeReload;
    QFrame* m_progressPanel = nullptr;
    QLabel* m_stateLabel = nullptr;
    QProgressBar* m_progressBar = nullptr;
    QPushButton* m_cancelButton = nullptr;
    QLabel* m_statusPane = nullptr;
    QMenu* m_listMenu = nullptr;
    QMenu* m_convertMenu = nullptr;
    QMenu* m_presetMenu = nullptr;
    QAction* m_presetListEnd = nullptr;   // the separator after the preset items
    QString m_lastPreset;                 // proposed by the delete question
    CustomSelectionDialog* m_customSelection = nullptr;
    bool m_saved = false;
};

}  // namespace brimvale::gui
