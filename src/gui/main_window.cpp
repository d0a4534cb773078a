/*
 * Main window: the source list on the left, and the preview and the option pages on the right,
 * with menus, a toolbar and a progress panel that floats over the body. The entries live in m_list
 * and SourceListView shows them through a model, which is reloaded after each change. The option
 * pages turn their controls into ConvertSettings layered on m_base. startConvert hands a BatchJob
 * to BatchRunner and re-enables the controls when it signals finished. Preview changes go to
 * PreviewWorker as requests, and its shownChanged signal updates the view. Settings are saved
 * once, on close or else in the destructor; m_saved decides which.
 */
#include "gui/main_window.h"

#include <algorithm>
#include <utility>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStandardPaths>
#include <QSplitter>
#include <QStatusBar>
#include <QStyle>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "gui/about_dialog.h"
#include "gui/apply_texts.h"
#include "gui/batch_runner.h"
#include "gui/custom_selection_dialog.h"
#include "gui/option_pages.h"
#include "gui/preview_view.h"
#include "gui/preview_worker.h"
#include "gui/source_list_view.h"
#include "gui/text_watermark_editor.h"
#include "gui/user_dialogs.h"
#include "gui/window_texts.h"
#include "convert/presets.h"
#include "platform/app_paths.h"
#include "platform/ini_file.h"
#include "platform/system_info.h"

namespace brimvale::gui {

namespace {

// The option panel's height while the pages are open; when they are hidden, toggleOptionPages
// shrinks it to the header height below.
constexpr int kOptionPanelHeight = 225;
constexpr int kOptionHeaderHeight = 27;
constexpr const char* kHomePage = "https://brimvale.org/";
constexpr const char* kHelpFile = "Help.html";
// The settings file section that holds the window's width, height and divider position.
constexpr const char* kWindowSection = "WINDOW";
// The progress panel's button, which the batch's texts do not name.
constexpr UiText kCancelBatch{"Cancel", "取消"};
// The preset questions and messages.
constexpr UiText kSavePresetCaption{"Save Options as Preset", "将设置保存为预设"};
constexpr UiText kDeletePresetCaption{"Delete Preset", "删除预设"};
constexpr UiText kPresetNameLabel{"Preset name:", "预设名称:"};
constexpr UiText kReplacePreset{"A preset named \"%1\" exists. Replace it?", "预设“%1”已存在。是否替换？"};
constexpr UiText kNoSuchPreset{"There is no preset named \"%1\".", "没有名为“%1”的预设。"};
constexpr UiText kPresetFailed{"The preset could not be saved: %1", "无法保存预设: %1"};
constexpr UiText kPresetUnreadable{"The preset could not be read: %1", "无法读取预设: %1"};

// Converts by explicit length, so the view need not end in a null character.
QString qs(std::string_view text)
{
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// For example "/a/b/c.png" gives "/a/b/". A root folder already ends in '/', so no second one is
// added.
std::string folderOf(const QString& path)
{
    const QString folder = QFileInfo(path).absolutePath();
    return (folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/')).toStdString();
}

// Builds an empty bold label named objectName; no text is set here.
QLabel* header(const char* objectName)
{
    auto* label = new QLabel;
    label->setObjectName(QString::fromLatin1(objectName));
    QFont f = label->font();
    f.setBold(true);
    label->setFont(f);
    return label;
}

}  // namespace

// m_dialogs reads m_ownDialogs.get(), so m_ownDialogs must be initialised first. It is only
// created when the options bring no dialogs of their own.
MainWindow::MainWindow(const WindowOptions& options)
    : m_language(options.language),
      m_ownDialogs(options.dialogs ? nullptr : std::make_unique<DesktopDialogs>()),
      m_dialogs(options.dialogs ? options.dialogs : m_ownDialogs.get()),
      m_batchStartDelayMs(options.batchStartDelayMs)
{
    setObjectName(QStringLiteral("TFrmConvert"));
    setMinimumSize(800, 590);
    resize(860, 590);
    // The runner must exist before buildProgressPanel, which connects to its signals.
    m_runner = new BatchRunner(m_converter, &m_hooks, this);
    connect(m_runner, &BatchRunner::finished, this, &MainWindow::batchEnded);

    // The body comes first: the progress panel is parented to the central widget that buildBody
    // sets, and the menus use m_listView.
    buildBody();
    buildMenus();
    buildToolbar();
    buildProgressPanel();
    m_statusPane = new QLabel;
    m_statusPane->setObjectName(QStringLiteral("StatusBar1"));
    statusBar()->addWidget(m_statusPane, 1);

    // applyLanguage uses m_pages, m_hideShow, m_statusPane and m_cancelButton, so it must run
    // after all the build steps.
    applyLanguage(m_language);
    // loadAll may resize the window, so the centring below uses the loaded size.
    loadAll();
    // Centred on the screen it opens on.
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame = geometry();
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
}

MainWindow::~MainWindow()
{
    // The preview thread stops before the view it reports to goes.
    delete m_preview;
    m_preview = nullptr;
    // Cancel and then wait, so the batch is done before the members it uses are destroyed.
    m_runner->cancel();
    m_runner->wait();
    // closeEvent has already saved and set m_saved in the normal case; this covers a window
    // destroyed without being closed.
    if (!m_saved)
        saveAll();
    // The widgets show the list, the frames and the converter held by this
    // window's members, which go before the base class deletes its children.
    delete m_runner;
    delete m_customSelection;
    // Taking the splitter out and deleting it removes the list view, the pages, the preview view
    // and the progress panel, its child, while the members they refer to still exist.
    delete takeCentralWidget();
}

// ---- building ----

void MainWindow::buildBody()
{
    m_splitter = new QSplitter(Qt::Horizontal);
    m_splitter->setObjectName(QStringLiteral("Splitter1"));
    m_splitter->setChildrenCollapsible(false);

    auto* left = new QWidget;
    auto* leftLayout = new QVBoxLayout(left);
    leftLayout->setContentsMargins(2, 2, 2, 2);
    leftLayout->addWidget(header("Label12"));
    // The view shows m_list by reference; each change to the list needs a model reload to appear.
    m_listView = new SourceListView(m_list);
    leftLayout->addWidget(m_listView, 1);
    m_splitter->addWidget(left);

    auto* right = new QWidget;
    right->setMinimumWidth(340);
    auto* rightLayout = new QVBoxLayout(right);
    rightLayout->setContentsMargins(2, 2, 2, 2);
    auto* previewHeader = new QHBoxLayout;
    previewHeader->addWidget(header("Label13"));
    previewHeader->addStretch(1);
    m_previewMode = new QComboBox;
    m_previewMode->setObjectName(QStringLiteral("ComboBoxView"));
    // Three unnamed entries, indices 0 to 2, which is the range loadAll accepts; their texts come
    // from the language.
    for (int i = 0; i < 3; ++i)
        m_previewMode->addItem(QString());
    previewHeader->addWidget(m_previewMode);
    auto* refresh = new QToolButton;
    refresh->setObjectName(QStringLiteral("BtnRefreshPrev"));
    refresh->setIcon(style()->standardIcon(QStyle::SP_BrowserReload));
    previewHeader->addWidget(refresh);
    rightLayout->addLayout(previewHeader);
    m_previewView = new PreviewView;
    rightLayout->addWidget(m_previewView, 1);
    // Parented to the window, but the destructor deletes it first, explicitly.
    m_preview = new PreviewWorker(this);
    // Each shownChanged pulls the worker's current snapshot into the view.
    connect(m_preview, &PreviewWorker::shownChanged, this, [this] { m_previewView->setSnapshot(m_preview->shown()); });
    connect(m_previewMode, &QComboBox::currentIndexChanged, this, &MainWindow::previewModeChanged);
    connect(refresh, &QToolButton::clicked, this, &MainWindow::recomputeEffectPreview);

    m_optionPanel = new QWidget;
    m_optionPanel->setObjectName(QStringLiteral("RzPanelOptions"));
    auto* panelLayout = new QVBoxLayout(m_optionPanel);
    panelLayout->setContentsMargins(0, 0, 0, 0);
    panelLayout->setSpacing(0);
    auto* optionsHeader = new QHBoxLayout;
    optionsHeader->setContentsMargins(0, 0, 0, 0);
    optionsHeader->addWidget(header("Label14"));
    optionsHeader->addStretch(1);
    m_hideShow = new QToolButton;
    m_hideShow->setObjectName(QStringLiteral("BtnHideShow"));
    m_hideShow->setAutoRaise(true);
    m_hideShow->setIcon(style()->standardIcon(QStyle::SP_TitleBarShadeButton));
    connect(m_hideShow, &QToolButton::clicked, this, &MainWindow::toggleOptionPages);
    optionsHeader->addWidget(m_hideShow);
    auto* headerWidget = new QWidget;
    headerWidget->setFixedHeight(kOptionHeaderHeight);
    headerWidget->setLayout(optionsHeader);
    panelLayout->addWidget(headerWidget);
    m_pages = new OptionPages(m_hooks.frames());
    panelLayout->addWidget(m_pages, 1);
    // Fixed height: the body's extra height goes to the preview view (stretch 1), never to the
    // option panel.
    m_optionPanel->setFixedHeight(kOptionPanelHeight);
    rightLayout->addWidget(m_optionPanel);
    m_splitter->addWidget(right);
    // On resize the list takes the extra width and the right side keeps its own. The initial 400 +
    // 460 adds up to the 860 starting width.
    m_splitter->setStretchFactor(0, 1);
    m_splitter->setStretchFactor(1, 0);
    m_splitter->setSizes({400, 460});
    setCentralWidget(m_splitter);

    connect(m_pages, &OptionPages::chooseDestinationFolder, this, &MainWindow::chooseDestinationFolder);
    connect(m_pages, &OptionPages::chooseWatermarkFile, this, &MainWindow::chooseWatermarkFile);
    connect(m_pages, &OptionPages::chooseFrameFile, this, &MainWindow::chooseFrameFile);
    connect(m_pages, &OptionPages::editTextWatermark, this, &MainWindow::editTextWatermark);
    connect(m_listView, &SourceListView::pathsDropped, this, &MainWindow::addPaths);
    connect(m_listView->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &MainWindow::previewSelectionChanged);
    // The path is kept before every model reset and looked up again after it; see
    // restoreSelectionAfterReload.
    connect(m_listView->listModel(), &QAbstractItemModel::modelAboutToBeReset, this,
            [this] { m_selectedBeforeReload = selectedPath(); });
    connect(m_listView->listModel(), &QAbstractItemModel::modelReset, this, &MainWindow::restoreSelectionAfterReload);
    connect(m_pages, &OptionPages::previewRecomputeRequested, this, &MainWindow::recomputeEffectPreview);
    // The keying comes before the colour mode, as in the batch: the whole preview again.
    connect(m_pages, &OptionPages::iconKeyChanged, this, &MainWindow::recomputeEffectPreview);
    connect(m_pages, &OptionPages::outputBoxChanged, this, &MainWindow::outputBoxChanged);
    connect(m_pages, &OptionPages::watermarkReloadRequested, this, [this] { watermarkChanged(true); });
    connect(m_pages, &OptionPages::watermarkPlacementChanged, this, [this] { watermarkChanged(false); });
    connect(m_pages, &OptionPages::toneChanged, this, &MainWindow::toneChanged);
    // Toggling a single entry only updates the select-all box's summary; the model is not
    // reloaded.
    connect(m_listView->listModel(), &SourceListModel::checkToggled, this,
            [this] { m_listView->selectAllBox()->showSummary(m_list.checkSummary()); });
    connect(m_listView->selectAllBox(), &QCheckBox::clicked, this, [this](bool checked) {
        // The box's new state picks all or none, then the whole model reloads.
        checked ? m_list.checkAll() : m_list.checkNone();
        m_listView->listModel()->reload();
    });
    connect(m_listView->header(), &QHeaderView::sectionClicked, this, [this](int column) {
        // Sorting reorders m_list itself; the reset pair above keeps the selected entry selected.
        m_list.sortByColumn(column);
        m_listView->listModel()->reload();
    });
}

void MainWindow::buildMenus()
{
    // Each action is owned by the window and found later through findChild by its object name
    // (updateCommandStates, setBatchControlsEnabled, the key handlers), so these names must stay
    // in step with those lists. An empty key sets no shortcut.
    auto action = [this](const char* name, auto slot, QKeySequence key = {}) {
        auto* a = new QAction(this);
        a->setObjectName(QString::fromLatin1(name));
        if (!key.isEmpty())
            a->setShortcut(key);
        connect(a, &QAction::triggered, this, slot);
        return a;
    };
    auto menu = [this](const char* name) {
        // Menus start untitled; applyLanguage gives them their texts.
        QMenu* m = menuBar()->addMenu(QString());
        m->setObjectName(QString::fromLatin1(name));
        return m;
    };

    QMenu* files = menu("M_Files");
    files->addAction(action("M_AddSourceFiles", &MainWindow::addSourceFiles, QKeySequence::Open));
    files->addAction(action("M_OpenDFolder", &MainWindow::openDestinationFolder));
    files->addSeparator();
    files->addAction(action("M_Close", &MainWindow::close, QKeySequence::Quit));

    m_convertMenu = menu("M_Convert");
    m_convertMenu->addAction(action("M_SelAll", &MainWindow::checkAll, QKeySequence::SelectAll));
    m_convertMenu->addAction(action("M_SelNone", &MainWindow::checkNone));
    m_convertMenu->addAction(action("M_SelD", &MainWindow::invertChecks));
    m_convertMenu->addAction(action("M_SelWidth", &MainWindow::checkWider));
    m_convertMenu->addAction(action("M_SelHeight", &MainWindow::checkHigher));
    m_convertMenu->addAction(action("M_SelCus", &MainWindow::openCustomSelection));
    m_convertMenu->addSeparator();
    m_convertMenu->addAction(action("M_DeleteSelected", &MainWindow::removeChecked));
    m_convertMenu->addAction(action("M_DeleteAll", &MainWindow::removeAll));
    m_convertMenu->addSeparator();
    m_convertMenu->addAction(action("M_Start", &MainWindow::startConvert, QKeySequence(Qt::CTRL | Qt::Key_Return)));
    connect(m_convertMenu, &QMenu::aboutToShow, this, &MainWindow::updateCommandStates);

    m_presetMenu = menu("M_Presets");
    m_presetMenu->addAction(action("M_PresetSave", &MainWindow::saveOptionsAsPreset));
    m_presetMenu->addSeparator();
    // The preset items go just before this separator, so they sit between the two separators,
    // above the Delete item.
    m_presetListEnd = m_presetMenu->addSeparator();
    m_presetMenu->addAction(action("M_PresetDelete", &MainWindow::deletePresetAsked));
    connect(m_presetMenu, &QMenu::aboutToShow, this, &MainWindow::rebuildPresetMenu);
    // Filled once now, and again each time the menu opens, so presets saved or deleted since then
    // show.
    rebuildPresetMenu();

    QMenu* help = menu("M_Help");
    help->addAction(action("M_HelpContent", &MainWindow::showHelp, QKeySequence::HelpContents));
    help->addSeparator();
    help->addAction(action("M_HomePage", &MainWindow::openHomepage));
    help->addAction(action("M_About", &MainWindow::showAbout));

    // The context menu repeats the Convert menu's commands under PM_ names; updateCommandStates
    // and setBatchControlsEnabled handle both sets together.
    m_listMenu = new QMenu(this);
    m_listMenu->setObjectName(QStringLiteral("PopupMenu1"));
    m_listMenu->addAction(action("PM_Add", &MainWindow::addSourceFiles));
    m_listMenu->addSeparator();
    m_listMenu->addAction(action("PM_SelAll", &MainWindow::checkAll));
    m_listMenu->addAction(action("PM_SelNone", &MainWindow::checkNone));
    m_listMenu->addAction(action("PM_SelD", &MainWindow::invertChecks));
    m_listMenu->addAction(action("PM_SelWidth", &MainWindow::checkWider));
    m_listMenu->addAction(action("PM_SelHeight", &MainWindow::checkHigher));
    m_listMenu->addAction(action("PM_SelCus", &MainWindow::openCustomSelection));
    m_listMenu->addSeparator();
    m_listMenu->addAction(action("PM_Delete", &MainWindow::removeChecked));
    m_listMenu->addAction(action("PM_DeleteAll", &MainWindow::removeAll));
    connect(m_listMenu, &QMenu::aboutToShow, this, &MainWindow::updateCommandStates);
    m_listView->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(m_listView, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { m_listMenu->popup(m_listView->viewport()->mapToGlobal(at)); });
    // The keys act through the menu items, which may be disabled.
    connect(m_listView, &SourceListView::insertPressed, this, [this] {
        if (auto* a = findChild<QAction*>(QStringLiteral("M_AddSourceFiles")); a && a->isEnabled())
            a->trigger();
    });
    connect(m_listView, &SourceListView::deletePressed, this, [this] {
        // The states are refreshed first because no menu has opened to refresh them. Otherwise a
        // stale enabled state could remove entries with nothing checked or during a batch.
        updateCommandStates();
        if (auto* a = findChild<QAction*>(QStringLiteral("M_DeleteSelected")); a && a->isEnabled())
            a->trigger();
    });
}

void MainWindow::buildToolbar()
{
    QToolBar* bar = addToolBar(QString());
    bar->setObjectName(QStringLiteral("ToolBar1"));
    bar->setMovable(false);
    bar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    bar->setIconSize(QSize(32, 32));
    // A theme icon is preferred, with the style's standard icon as the fallback. BtnAdd and
    // BtnStartConvert are found by name in setBatchControlsEnabled.
    auto button = [&](const char* name, QStyle::StandardPixmap icon, const char* theme, auto slot) {
        auto* b = new QToolButton;
        b->setObjectName(QString::fromLatin1(name));
        b->setIcon(QIcon::fromTheme(QString::fromLatin1(theme), style()->standardIcon(icon)));
        b->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
        b->setAutoRaise(true);
        connect(b, &QToolButton::clicked, this, slot);
        bar->addWidget(b);
        return b;
    };
    button("BtnAdd", QStyle::SP_FileDialogNewFolder, "list-add", &MainWindow::addSourceFiles);
    button("BtnOpenDFolder", QStyle::SP_DirOpenIcon, "folder-open", &MainWindow::openDestinationFolder);
    button("BtnStartConvert", QStyle::SP_MediaPlay, "media-playback-start", &MainWindow::startConvert);
    bar->addSeparator();
    button("BtnHelp", QStyle::SP_DialogHelpButton, "help-contents", &MainWindow::showHelp);
    button("BtnHomepage", QStyle::SP_DirHomeIcon, "go-home", &MainWindow::openHomepage);
}

void MainWindow::buildProgressPanel()
{
    // A child of the central widget that is in no layout: it floats over the body and
    // placeProgressPanel positions it by hand.
    m_progressPanel = new QFrame(centralWidget());
    m_progressPanel->setObjectName(QStringLiteral("RzPanelState"));
    m_progressPanel->setFrameShape(QFrame::Panel);
    m_progressPanel->setFrameShadow(QFrame::Raised);
    m_progressPanel->setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(m_progressPanel);
    m_stateLabel = new QLabel;
    m_stateLabel->setObjectName(QStringLiteral("LabelState"));
    m_stateLabel->setMinimumWidth(360);
    m_progressBar = new QProgressBar;
    m_progressBar->setObjectName(QStringLiteral("RzProgressBar1"));
    m_cancelButton = new QPushButton;
    m_cancelButton->setObjectName(QStringLiteral("BtnCancelBatch"));
    connect(m_cancelButton, &QPushButton::clicked, this, &MainWindow::cancelBatch);
    layout->addWidget(m_stateLabel);
    layout->addWidget(m_progressBar);
    layout->addWidget(m_cancelButton, 0, Qt::AlignRight);
    m_progressPanel->hide();

    connect(m_runner, &BatchRunner::labelChanged, m_stateLabel, &QLabel::setText);
    connect(m_runner, &BatchRunner::progressChanged, this, [this](int done, int total) {
        // The floor of 1 keeps the range from being 0 to 0, which a QProgressBar shows as a busy
        // indicator; with total 0 the range is 0 to 1 and the value is 0.
        m_progressBar->setRange(0, std::max(total, 1));
        m_progressBar->setValue(done);
    });
    connect(m_runner, &BatchRunner::panelVisibilityChanged, this, [this](bool visible) {
        // It is centred at its fitted size before it shows, and raised above the splitter, which
        // was added to the central widget before it.
        placeProgressPanel();
        m_progressPanel->setVisible(visible);
        m_progressPanel->raise();
    });
    connect(m_runner, &BatchRunner::fileFinished, this, [this](int, bool ok, const QString& reason) {
        // Only a failure that carries a reason reaches the status bar; successes leave it as it
        // was.
        if (!ok && !reason.isEmpty())
            m_statusPane->setText(reason);
    });
}

void MainWindow::placeProgressPanel()
{
    // Fits the panel to its content and then centres it. For example, an 800x500 area and a
    // 380x120 panel put it at (210, 190).
    m_progressPanel->adjustSize();
    const QSize area = centralWidget()->size();
    m_progressPanel->move((area.width() - m_progressPanel->width()) / 2,
                          (area.height() - m_progressPanel->height()) / 2);
}

void MainWindow::resizeEvent(QResizeEvent* event)
{
    QMainWindow::resizeEvent(event);
    // The check covers resizes that come before the panel is built.
    if (m_progressPanel)
        placeProgressPanel();
}

// ---- language ----

QString MainWindow::text(RuntimeText id) const
{
    return qs(runtimeText(id).in(m_language));
}

void MainWindow::applyLanguage(int language)
{
    // Set first, because text() and the font lookups below read m_language.
    m_language = language;
    const InterfaceFont font = interfaceFont(language);
    QFont f(qs(font.family), font.pointSize);
    setFont(f);
    menuBar()->setFont(f);
    applyTexts(this, mainWindowTexts(), language);
    for (QMenu* m : findChildren<QMenu*>())
        m->setFont(f);
    m_pages->setLanguage(language);
    const QString title = text(RuntimeText::applicationTitle);
    // Cleared so the title shows only the text set below.
    QApplication::setApplicationDisplayName(QString());
    setWindowTitle(title);
    // The tooltip matches whether the pages are open now.
    m_hideShow->setToolTip(text(m_pages->isVisible() || !m_pages->isHidden() ? RuntimeText::hideOptions
                                                                            : RuntimeText::showOptions));
    m_statusPane->setText(text(RuntimeText::ready));
    m_cancelButton->setText(qs(kCancelBatch.in(language)));
    // The dialog exists only once it has been opened; if it exists, it is translated too.
    if (m_customSelection)
        applyTexts(m_customSelection, customSelectionTexts(), language);
}

// ---- settings ----

void MainWindow::loadAll()
{
    // The frame list first, so the stored frame entry can be selected.
    m_hooks.frames() = loadFrameList();
    // The pages re-read the frame names after the list has been replaced.
    m_pages->reloadFrameNames();
    platform::IniFile ini;
    ini.load(platform::findSettingsFile(kSettingsFileName));
    // loadSettings is told how many frames there are.
    m_base = loadSettings(ini, m_hooks.frames().size());
    loadDestinationHistory(m_base);
    m_pages->showSettings(m_base);
    m_pages->setDestinationHistory(m_base.destinationHistory, m_base.destination);
    // A stored mode outside 0 to 2 selects no item (index -1), which previewMode() reads as none.
    m_previewMode->setCurrentIndex(m_base.previewMode >= 0 && m_base.previewMode < 3 ? m_base.previewMode : -1);

    const int w = ini.readInteger(kWindowSection, "Width", 860);
    const int h = ini.readInteger(kWindowSection, "Height", 590);
    // The stored size never goes below the 800x590 minimum.
    resize(std::max(w, 800), std::max(h, 590));
    const int divider = ini.readInteger(kWindowSection, "Divider", -1);
    // With no stored divider, the default sizes stay. Otherwise the right side gets the rest, but
    // at least 340: width 860 and divider 400 give {400, 460}.
    if (divider > 0)
        m_splitter->setSizes({divider, std::max(width() - divider, 340)});
}

ConvertSettings MainWindow::currentSettings() const
{
    // The pages build on m_base, so fields that no control holds, such as the last folders, come
    // from it.
    ConvertSettings s = m_pages->settings(m_base);
    s.previewMode = m_previewMode->currentIndex();
    return s;
}

bool MainWindow::saveAll()
{
    // Set before anything can fail, so the destructor never saves a second time, even when writing
    // fails.
    m_saved = true;
    const ConvertSettings s = currentSettings();
    platform::IniFile ini;
    // The existing file is read first, so keys this window does not write survive the save.
    ini.load(platform::settingsFilePath(kSettingsFileName));
    saveSettings(s, ini);
    ini.writeInteger(kWindowSection, "Width", width());
    ini.writeInteger(kWindowSection, "Height", height());
    // value(0) gives 0 if the splitter reports no sizes; loadAll ignores a divider that is not
    // positive.
    ini.writeInteger(kWindowSection, "Divider", m_splitter->sizes().value(0));
    const bool ok = platform::ensureSettingsFolder() && ini.save(platform::settingsFilePath(kSettingsFileName));
    if (!ok)
        qWarning("brimvale: cannot write %s", platform::settingsFilePath(kSettingsFileName).c_str());
    // The destination history and the frame list are saved even when the settings file could not
    // be written.
    saveDestinationHistory(s);
    saveFrameList(m_hooks.frames());
    return ok;
}

// ---- presets ----

void MainWindow::rebuildPresetMenu()
{
    // Only the preset items carry this object name, so the fixed actions and the separators stay.
    for (QAction* a : m_presetMenu->actions())
        if (a->objectName() == QLatin1String("M_PresetItem"))
            delete a;
    for (const std::string& name : listPresets()) {
        const QString shown = QString::fromStdString(name);
        // '&' is doubled so that a name like "A&B" shows as written instead of making B a
        // mnemonic; the real name is kept in the data and the lambda.
        auto* a = new QAction(QString(shown).replace(QLatin1Char('&'), QLatin1String("&&")), m_presetMenu);
        a->setObjectName(QStringLiteral("M_PresetItem"));
        a->setData(shown);
        connect(a, &QAction::triggered, this, [this, shown] { applyPreset(shown); });
        m_presetMenu->insertAction(m_presetListEnd, a);
    }
}

std::optional<QString> MainWindow::askPresetName(const QString& caption)
{
    // The last preset saved or applied is offered as the default answer. The answer is trimmed, so
    // "  web " becomes "web".
    const std::optional<QString> answer =
        m_dialogs->askText(this, caption, qs(kPresetNameLabel.in(m_language)), m_lastPreset);
    if (!answer)
        return std::nullopt;
    return answer->trimmed();
}

void MainWindow::saveOptionsAsPreset()
{
    const QString caption = qs(kSavePresetCaption.in(m_language));
    const std::optional<QString> asked = askPresetName(caption);
    if (!asked)
        return;
    const QString& name = *asked;
    // The name's validity is checked before asking about replacing an existing preset.
    const std::string problem = presetNameProblem(name.toStdString());
    if (!problem.empty()) {
        m_dialogs->message(this, caption, qs(kPresetFailed.in(m_language)).arg(qs(problem)), MessageKind::error);
        return;
    }
    if (presetExists(name.toStdString()) &&
        !m_dialogs->question(this, caption, qs(kReplacePreset.in(m_language)).arg(name)))
        return;
    // Saved from the window: no command-line flags, so a flag-made preset of the
    // same name does not keep flags that would override these options.
    if (const std::string failed = savePreset(name.toStdString(), currentSettings(), std::nullopt); !failed.empty()) {
        m_dialogs->message(this, caption, qs(kPresetFailed.in(m_language)).arg(qs(failed)), MessageKind::error);
        return;
    }
    // The saved name becomes the default for the next prompt.
    m_lastPreset = name;
    rebuildPresetMenu();
}

void MainWindow::deletePresetAsked()
{
    const QString caption = qs(kDeletePresetCaption.in(m_language));
    const std::optional<QString> asked = askPresetName(caption);
    if (!asked)
        return;
    const QString& name = *asked;
    if (!presetExists(name.toStdString())) {
        m_dialogs->message(this, caption, qs(kNoSuchPreset.in(m_language)).arg(name), MessageKind::error);
        return;
    }
    // A failed deletion is reported, but the name is still cleared from the default and the menu
    // is still rebuilt.
    if (const std::string failed = deletePreset(name.toStdString()); !failed.empty())
        m_dialogs->message(this, caption, qs(failed), MessageKind::error);
    if (m_lastPreset == name)
        m_lastPreset.clear();
    rebuildPresetMenu();
}

bool MainWindow::applyPreset(const QString& name)
{
    Preset preset;
    // loadPreset is told the frame count; any problem it reports stops the apply and makes it
    // return false.
    if (const std::string problem = loadPreset(name.toStdString(), m_hooks.frames().size(), preset);
        !problem.empty()) {
        m_dialogs->message(this, name, qs(kPresetUnreadable.in(m_language)).arg(qs(problem)), MessageKind::error);
        return false;
    }
    // What no control holds (the last folders, the preview mode) stays the window's.
    ConvertSettings s = preset.settings;
    s.lastSourceFolder = m_base.lastSourceFolder;
    s.lastWatermarkFolder = m_base.lastWatermarkFolder;
    m_pages->showSettings(s);
    // A preset with no destination leaves the destination field as it is.
    if (!preset.destination.empty())
        m_pages->setDestinationText(QString::fromStdString(preset.destination));
    m_lastPreset = name;
    return true;
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    if (m_runner->running()) {
        // The file in work is finished, never cut short.
        m_runner->cancel();
        m_runner->wait();
    }
    // Saved after any batch has stopped. saveAll sets m_saved, so the destructor does not save
    // again.
    saveAll();
    event->accept();
}

// ---- the list ----

void MainWindow::listChanged()
{
    // The model reloads and then the select-all box shows the new summary.
    m_listView->listModel()->reload();
    m_listView->selectAllBox()->showSummary(m_list.checkSummary());
}

void MainWindow::refreshSelectAllAfterAdd(bool hadEntries)
{
    SelectAllBox* box = m_listView->selectAllBox();
    // A fully checked box stays as it is. Otherwise a list that was empty before the add shows
    // all, and one that had entries shows mixed.
    if (box->checkState() != Qt::Checked)
        box->showSummary(hadEntries ? CheckSummary::mixed : CheckSummary::all);
}

void MainWindow::addSourceFiles()
{
    QCoreApplication::processEvents();
    const QStringList files = m_dialogs->openPictures(this, qs(addFilesDialogTitle().in(m_language)),
                                                      QString::fromStdString(m_base.lastSourceFolder),
                                                      QString::fromStdString(pictureFilterString(m_language)));
    if (files.isEmpty())
        return;
    // The folder of the first chosen file becomes the starting folder next time.
    m_base.lastSourceFolder = folderOf(files.first());
    addListed(files);
}

void MainWindow::addListed(const QStringList& paths)
{
    std::vector<std::string> files;
    for (const QString& p : paths)
        files.push_back(p.toStdString());
    // Read before adding: it decides the select-all summary afterwards.
    const bool hadEntries = !m_list.empty();
    // The callback runs during the add and handles pending events except user input, so the window
    // repaints while clicks and keys wait.
    m_list.addFiles(files, [] { QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents); });
    m_listView->listModel()->reload();
    refreshSelectAllAfterAdd(hadEntries);
}

void MainWindow::addPaths(const QStringList& paths)
{
    std::vector<std::string> files;
    for (const QString& p : paths) {
        const std::string path = p.toStdString();
        if (platform::folderExists(path)) {
            // A dropped folder gives its pictures, sorted by name.
            for (std::string& f : picturesInFolder(path, false))
                files.push_back(std::move(f));
        } else {
            files.push_back(path);
        }
    }
    // Returns only when no paths were given at all. An empty dropped folder still reaches the
    // reload with nothing to add.
    if (files.empty() && paths.isEmpty())
        return;
    // The list takes the first path last, as a file dialog reports it; what
    // was dropped or named keeps its own order.
    if (!files.empty())
        std::rotate(files.rbegin(), files.rbegin() + 1, files.rend());
    const bool hadEntries = !m_list.empty();
    m_list.addFiles(files, [] { QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents); });
    m_listView->listModel()->reload();
    refreshSelectAllAfterAdd(hadEntries);
}

void MainWindow::checkAll()
{
    m_list.checkAll();
    listChanged();
}

void MainWindow::checkNone()
{
    m_list.checkNone();
    listChanged();
}

void MainWindow::invertChecks()
{
    // The box flips with the checks; a grey box stays grey.
    SelectAllBox* box = m_listView->selectAllBox();
    const Qt::CheckState before = box->checkState();
    m_list.invertChecks();
    m_listView->listModel()->reload();
    // A checked box becomes unchecked and an unchecked one checked; a partial box is left alone.
    if (before == Qt::Checked)
        box->showSummary(CheckSummary::none);
    else if (before == Qt::Unchecked)
        box->showSummary(CheckSummary::all);
}

void MainWindow::checkWider()
{
    m_list.checkWider();
    listChanged();
}

void MainWindow::checkHigher()
{
    m_list.checkHigher();
    listChanged();
}

void MainWindow::openCustomSelection()
{
    // Created on first use and then kept. Its information boxes are parented to the dialog itself
    // rather than to the main window.
    if (!m_customSelection) {
        m_customSelection = new CustomSelectionDialog(
            m_list, m_language,
            [this](const std::string& caption, const std::string& message) {
                m_dialogs->message(m_customSelection, QString::fromStdString(caption), QString::fromStdString(message),
                                   MessageKind::information);
            },
            this);
        // Each Apply in the dialog reloads the list and the select-all box.
        connect(m_customSelection, &CustomSelectionDialog::applied, this, &MainWindow::listChanged);
    }
    // Show, raise and activate bring back a dialog that is already open but behind other windows.
    m_customSelection->show();
    m_customSelection->raise();
    m_customSelection->activateWindow();
}

void MainWindow::removeEntries(bool onlyChecked)
{
    const QString question =
        text(onlyChecked ? RuntimeText::removeCheckedQuestion : RuntimeText::removeAllQuestion);
    // No answer means cancel; true means the files are moved to the trash as well as leaving the
    // list.
    const std::optional<bool> deleteFiles = m_dialogs->confirmRemoval(this, question, m_language);
    if (!deleteFiles)
        return;
    std::function<void(const std::string&)> remove;
    if (*deleteFiles) {
        // The desktop's trash lives in the data folder; without that folder the
        // trash would be set up somewhere unexpected.
        QDir().mkpath(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation));
    }
    // When the files are kept, remove stays an empty function.
    if (*deleteFiles)
        remove = [](const std::string& path) {
            // The trash keeps what a slip of the hand removed.
            QFile::moveToTrash(QString::fromStdString(path));
        };
    onlyChecked ? m_list.removeChecked(remove) : m_list.removeAll(remove);
    m_listView->listModel()->reload();
    // After removal no checked entry is left, whether only the checked ones or all of them went.
    m_listView->selectAllBox()->showSummary(CheckSummary::none);
}

void MainWindow::removeChecked()
{
    removeEntries(true);
}

void MainWindow::removeAll()
{
    removeEntries(false);
}

void MainWindow::updateCommandStates()
{
    // Checking commands need entries. Removal also needs no batch running, and removing checked
    // entries needs at least one check.
    const bool any = !m_list.empty();
    const bool idle = !m_runner->running();
    for (const char* name : {"M_SelAll", "PM_SelAll", "M_SelNone", "PM_SelNone", "M_SelD", "PM_SelD", "M_SelWidth",
                             "PM_SelWidth", "M_SelHeight", "PM_SelHeight", "M_SelCus", "PM_SelCus"})
        if (auto* a = findChild<QAction*>(QString::fromLatin1(name)))
            a->setEnabled(any);
    for (const char* name : {"M_DeleteAll", "PM_DeleteAll"})
        if (auto* a = findChild<QAction*>(QString::fromLatin1(name)))
            a->setEnabled(any && idle);
    for (const char* name : {"M_DeleteSelected", "PM_Delete"})
        if (auto* a = findChild<QAction*>(QString::fromLatin1(name)))
            a->setEnabled(m_list.checkedCount() > 0 && idle);
}

// ---- destination ----

void MainWindow::chooseDestinationFolder()
{
    const QString current = m_pages->destinationText();
    // The folder dialog opens at the current destination only if that folder exists.
    const QString proposed = platform::folderExists(current.toStdString()) ? current : QString();
    const QString chosen = m_dialogs->chooseFolder(this, proposed);
    // A cancelled dialog (empty answer) or a folder that does not exist leaves the destination
    // field unchanged.
    if (!chosen.isEmpty() && platform::folderExists(chosen.toStdString()))
        m_pages->setDestinationText(chosen);
}

void MainWindow::openDestinationFolder()
{
    const QString folder = m_pages->destinationText();
    if (!folder.isEmpty() && platform::folderExists(folder.toStdString())) {
        // Made absolute, so a relative destination opens the folder it means.
        m_dialogs->openWithDesktop(QFileInfo(folder).absoluteFilePath());
        return;
    }
    // An empty or missing destination gets a warning instead.
    const BoxText box = destinationMissingText(folder.toStdString(), m_language);
    m_dialogs->message(this, QString::fromStdString(box.caption), QString::fromStdString(box.text),
                       MessageKind::warning);
}

void MainWindow::chooseWatermarkFile()
{
    const QString file = m_dialogs->openPicture(this, qs(pictureFileDialogTitle().in(m_language)),
                                                QString::fromStdString(m_base.lastWatermarkFolder),
                                                QString::fromStdString(pictureFilterString(m_language)));
    if (file.isEmpty())
        return;
    m_base.lastWatermarkFolder = folderOf(file);
    ConvertSettings s = currentSettings();
    s.watermarkFile = file.toStdString();
    // The field is found by object name and given the path through its text property; if no such
    // field exists, only the folder is remembered.
    if (auto* edit = findChild<QWidget*>(QStringLiteral("EditShuiYin")))
        edit->setProperty("text", file);
}

void MainWindow::chooseFrameFile()
{
    const ConvertSettings s = currentSettings();
    // The dialog opens in the folder of the current frame file, or at its default when the frame
    // has no path.
    const std::string current = m_hooks.frames().pathOf(s.frameIndex);
    const QString file = m_dialogs->openPicture(this, qs(pictureFileDialogTitle().in(m_language)),
                                                current.empty() ? QString() : QString::fromStdString(folderOf(QString::fromStdString(current))),
                                                QString::fromStdString(pictureFilterString(m_language)));
    if (file.isEmpty())
        return;
    // Nothing is refreshed when the frame list does not take the path.
    if (m_hooks.frames().setCustomPath(s.frameIndex, file.toStdString())) {
        m_pages->showFrameEntry();
        recomputeEffectPreview();
    }
}

// ---- batch ----

bool MainWindow::batchRunning() const
{
    return m_runner->running();
}

const BatchSummary& MainWindow::lastSummary() const
{
    return m_runner->summary();
}

void MainWindow::startConvert()
{
    // A second start during a batch is ignored.
    if (m_runner->running())
        return;
    BatchJob job;
    job.entries = m_list.batchEntries();
    job.settings = currentSettings();
    job.startDelayMs = m_batchStartDelayMs;
    job.jobs = platform::physicalCoreCount();
    // The decision gives both the refusal text and the confirmation question.
    const StartDecision decision = startCheck(job.entries, job.settings);
    const BoxText box = startText(decision, job.settings.destination, m_language);
    if (!startAllowed(decision)) {
        m_dialogs->message(this, QString::fromStdString(box.caption), QString::fromStdString(box.text),
                           MessageKind::information);
        return;
    }
    if (!m_dialogs->question(this, QString::fromStdString(box.caption), QString::fromStdString(box.text)))
        return;
    QCoreApplication::processEvents();
    // The controls are disabled before the runner starts; batchEnded enables them again.
    setBatchControlsEnabled(false);
    m_progressBar->setValue(0);
    m_runner->start(std::move(job), m_language);
}

void MainWindow::cancelBatch()
{
    m_runner->cancel();
    // Disabled so cancel is sent once. setBatchControlsEnabled(false) at the next start enables it
    // again.
    m_cancelButton->setEnabled(false);
}

void MainWindow::setBatchControlsEnabled(bool enabled)
{
    m_pages->setEnabled(enabled);
    m_cancelButton->setEnabled(!enabled);
    for (const char* name : {"BtnStartConvert", "BtnAdd"})
        if (auto* w = findChild<QWidget*>(QString::fromLatin1(name)))
            w->setEnabled(enabled);
    // Uses the same names as updateCommandStates, which also keeps removal off while the runner is
    // running.
    for (const char* name : {"M_Start", "M_AddSourceFiles", "PM_Add", "M_DeleteSelected", "M_DeleteAll", "PM_Delete",
                             "PM_DeleteAll"})
        if (auto* a = findChild<QAction*>(QString::fromLatin1(name)))
            a->setEnabled(enabled);
    // Dropping files onto the list works only while no batch runs.
    m_listView->setDragDropMode(enabled ? QAbstractItemView::DropOnly : QAbstractItemView::NoDragDrop);
    m_listView->setAcceptDrops(enabled);
}

void MainWindow::batchEnded()
{
    setBatchControlsEnabled(true);
    m_progressPanel->hide();
    m_statusPane->setText(text(RuntimeText::ready));
    const BatchSummary& summary = m_runner->summary();
    // A batch that did not run shows no summary and leaves the history alone; batchFinished is
    // still emitted.
    if (summary.ran) {
        const BoxText box = summaryText(summary, m_language);
        // Why each file failed, one line each, below the list of names.
        QString reasons;
        for (const FileResult& r : summary.results)
            if (!r.ok)
                reasons += QString::fromStdString(r.source + ": " + r.reason) + QStringLiteral("\r\n");
        m_dialogs->message(this, QString::fromStdString(box.caption), QString::fromStdString(box.text),
                           summary.failedList.empty() ? MessageKind::information : MessageKind::error, reasons);
        // The destination moves to the top of the history.
        ConvertSettings s = currentSettings();
        rememberDestination(s);
        m_pages->setDestinationHistory(s.destinationHistory, s.destination);
    }
    emit batchFinished();
}

// ---- preview ----

PreviewMode MainWindow::previewMode() const
{
    const int index = m_previewMode->currentIndex();
    // -1 or any index past kPreviewModeCount reads as none.
    return index >= 0 && index < kPreviewModeCount ? PreviewMode(index) : PreviewMode::none;
}

PreviewSources MainWindow::previewSources(const ConvertSettings& s) const
{
    PreviewSources sources;
    // The frame path is filled only when the frame is on; otherwise it stays empty.
    if (s.frame)
        sources.framePath = m_hooks.frames().pathOf(s.frameIndex);
    sources.textWatermarkHasWords = !m_pages->textWatermarkWords().isEmpty();
    return sources;
}

std::string MainWindow::selectedPath() const
{
    const int row = m_listView->selectedRow();
    // An empty path means no selected row, or a row the list no longer has.
    return row >= 0 && row < m_list.size() ? m_list.at(row).path() : std::string();
}

void MainWindow::showPreviewOf(const std::string& path, PreviewMode mode)
{
    const ConvertSettings s = currentSettings();
    // The path is recorded so that selecting the same entry again sends no new request.
    m_previewPath = path;
    m_preview->requestFile(path, mode, s, previewSources(s), m_previewView->areaSize());
}

void MainWindow::previewSelectionChanged()
{
    if (previewMode() == PreviewMode::none)
        return;
    const std::string path = selectedPath();
    if (path.empty()) {
        // A clear is sent only if something was shown before.
        if (!m_previewPath.empty())
            m_preview->requestClear(false);
        m_previewPath.clear();
        return;
    }
    // The same entry selected again after the list was redrawn: nothing changed.
    if (path != m_previewPath)
        showPreviewOf(path, previewMode());
}

void MainWindow::restoreSelectionAfterReload()
{
    // Checking, sorting and removing redraw the list: the selected entry stays
    // selected wherever it moved, and the preview with it.
    const std::string wanted = std::exchange(m_selectedBeforeReload, std::string());
    for (int row = 0; !wanted.empty() && row < m_list.size(); ++row)
        if (m_list.at(row).path() == wanted) {
            m_listView->setCurrentIndex(m_listView->listModel()->index(row, 0));
            return;
        }
    // The wanted entry is gone or nothing was selected: the preview follows whatever is selected
    // now.
    previewSelectionChanged();
}

void MainWindow::previewModeChanged()
{
    const std::string path = selectedPath();
    // Cleared so the request below goes out even for the same path.
    m_previewPath.clear();
    if (!path.empty()) {
        showPreviewOf(path, previewMode());
        if (previewMode() == PreviewMode::none)
            m_previewPath.clear();
    } else {
        // With no selection, the worker is asked to clear the view.
        m_preview->requestClear(true);
    }
}

void MainWindow::recomputeEffectPreview()
{
    const std::string path = selectedPath();
    // Only the effect mode depends on the options; the other modes do not change with them.
    if (previewMode() == PreviewMode::effect && !path.empty())
        showPreviewOf(path, PreviewMode::effect);
}

void MainWindow::outputBoxChanged()
{
    if (previewMode() != PreviewMode::effect)
        return;
    const ConvertSettings s = currentSettings();
    // The frame is laid over the box: a new box needs a new frame.
    if (s.frame && !previewSources(s).framePath.empty())
        recomputeEffectPreview();
    else
        m_preview->requestOutputBox(s);
}

void MainWindow::watermarkChanged(bool reload)
{
    if (previewMode() != PreviewMode::effect)
        return;
    const ConvertSettings s = currentSettings();
    // Unchecking the watermark clears it; other changes matter only while it is on.
    if (!s.watermark && !reload)
        return;
    m_preview->requestWatermark(s, previewSources(s), reload);
}

void MainWindow::textWatermarkChanged()
{
    watermarkChanged(true);
}

void MainWindow::editTextWatermark()
{
    // OK wrote the template; its words show beside the button.
    const std::optional<QString> words = gui::editTextWatermark(*m_dialogs, m_language, this);
    // A cancelled editor changes neither the words nor the preview.
    if (!words)
        return;
    m_pages->setTextWatermarkWords(*words);
    textWatermarkChanged();
}

void MainWindow::toneChanged()
{
    // Only the effect preview shows the tone, so the other modes ignore the change.
    if (previewMode() == PreviewMode::effect)
        m_preview->requestTone(currentSettings());
}

// ---- help ----

void MainWindow::showHelp()
{
    const std::string help = platform::findProgramFile(kHelpFile);
    // Help.html is opened with the desktop; if it cannot be found, a warning box says so.
    if (platform::fileExists(help)) {
        m_dialogs->openWithDesktop(QString::fromStdString(help));
        return;
    }
    const BoxText box = helpMissingText(m_language);
    m_dialogs->message(this, QString::fromStdString(box.caption), QString::fromStdString(box.text),
                       MessageKind::warning);
}

void MainWindow::openHomepage()
{
    m_dialogs->openWithDesktop(QString::fromLatin1(kHomePage));
}

void MainWindow::showAbout()
{
    AboutDialog about(m_language, QString::fromLatin1(kHomePage), this);
    // Modal: the window waits until the box closes.
    about.exec();
}

void MainWindow::toggleOptionPages()
{
    // isHidden reflects an explicit hide, so the toggle works even before the window is shown.
    // Open pages close to the 27-pixel header and the tooltip changes to show options.
    const bool show = m_pages->isHidden();
    m_pages->setVisible(show);
    m_optionPanel->setFixedHeight(show ? kOptionPanelHeight : kOptionHeaderHeight);
    m_hideShow->setIcon(style()->standardIcon(show ? QStyle::SP_TitleBarShadeButton : QStyle::SP_TitleBarUnshadeButton));
    m_hideShow->setToolTip(text(show ? RuntimeText::hideOptions : RuntimeText::showOptions));
}

}  // namespace brimvale::gui
