/*
 * Builds the main window, routes its commands to their handlers and keeps what the user may do in
 * step with the current state. The constructor creates actions, menus, view, progress bar and run
 * controller, then enters Ready and loads the stored options; the destructor writes them back.
 * setState records the state and switches the commands on or off, and the state in turn tells
 * eventFilter whether a press may compare pictures. The widgets themselves hold most options:
 * options() reads them into one struct and applyOptions() puts such a struct back. Status tips
 * share the status bar with the window's own messages, so event() and the messageChanged handler
 * work together to restore the last message.
 */
#include "app/lucento_main.h"

#include <QAction>
#include <QActionGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPixmap>
#include <QProgressBar>
#include <QSpinBox>
#include <QStatusBar>
#include <QStatusTipEvent>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>

#include "app/image_view.h"
#include "app/run_controller.h"
#include "app/window_chrome.h"

namespace {

// Time between two calls of updateProgress during a run: 200 ms gives about five a second.
constexpr int kProgressIntervalMs = 200;

}  // namespace

// The order matters. setupUi creates the form's widgets that everything else uses, createActions
// must come before the menus and the tool bar, and setState reaches into the view, the progress
// bar and the timer, so it can only run once they exist.
LucentoMain::LucentoMain(QWidget* parent)
    : QMainWindow(parent), m_settings(QStringLiteral("TIVM"), QStringLiteral("Lucento"))
{
    ui.setupUi(this);

    // When the resource cannot be opened, the window simply keeps the default look.
    QFile styleFile(QStringLiteral(":/qss/Resources/hello.qss"));
    if (styleFile.open(QFile::ReadOnly | QFile::Text)) {
        setStyleSheet(QString::fromUtf8(styleFile.readAll()));
        styleFile.close();
    }

    // Created before createMenus, which puts the chrome's close action into the File menu.
    m_chrome = new WindowChrome(this, ui.menuBar);
    createActions();
    createMenus();

    // Medium is a preset, so its sizes are shown but locked; only Custom unlocks the two boxes.
    ui.heightSpinBox->setEnabled(false);
    ui.widthSpinBox->setEnabled(false);
    ui.heightSpinBox->setValue(blur_limits::kMedium);
    ui.widthSpinBox->setValue(blur_limits::kMedium);
    ui.blurSizeComboBox->setCurrentIndex(int(BlurPreset::Medium));
    // Connected after the index is set, so changeBlurSize does not run for that first choice; this
    // is why the sizes are filled in by hand above.
    connect(ui.blurSizeComboBox, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &LucentoMain::changeBlurSize);
    ui.ringCheckBox->setChecked(true);
    ui.noiseCheckBox->setChecked(false);

    m_imageView = new ImageView;
    // The filter runs before the view's own event(), which accepts mouse events and ends them
    // there. Without it the window would never see the press and release that eventFilter uses for
    // the comparison.
    m_imageView->installEventFilter(this);
    ui.verticalLayout_2->addWidget(m_imageView);
    connect(m_imageView, &ImageView::urlReceived, this, &LucentoMain::openFile);
    connect(m_imageView, &ImageView::regionSelected, this, [this](QRect region) {
        // Each selection takes one drag: unchecking the action emits toggled, which runs
        // toggleRegionSelection, before the rectangle is stored.
        m_selectRegionAction->setChecked(false);
        setRegion(region);
    });

    createToolBar();

    m_progressBar = new QProgressBar;
    m_progressBar->setMaximumSize(120, 15);
    m_progressBar->setRange(0, 100);
    // A permanent widget stays visible beside the text from showMessage, which would cover a
    // widget added the ordinary way.
    ui.statusBar->addPermanentWidget(m_progressBar);
    m_progressBar->hide();
    // The bar cuts what is wider than the window; its tool tip holds the
    // whole of the window's last message.
    connect(ui.statusBar, &QStatusBar::messageChanged, this, [this](const QString& message) {
        // A menu tip passes through the same signal. It must not replace the stored note, or
        // event() would have nothing to go back to when the tip ends.
        if (m_showingTip)
            return;
        m_statusNote = message;
        ui.statusBar->setToolTip(message);
    });

    // Only configured here; setState starts and stops it.
    m_progressTimer = new QTimer(this);
    m_progressTimer->setObjectName(QStringLiteral("progressTimer"));
    m_progressTimer->setInterval(kProgressIntervalMs);
    connect(m_progressTimer, &QTimer::timeout, this, &LucentoMain::updateProgress);

    m_runs = new RunController(this);
    connect(m_runs, &RunController::finished, this, &LucentoMain::handleOutcome);

    // Blocks until the user answers and returns the chosen button. As the question is held in a
    // member, another callable can be assigned to answer without a dialog.
    m_ask = [this](const QString& title, const QString& text, QMessageBox::StandardButtons buttons,
                   QMessageBox::StandardButton defaultButton) {
        return QMessageBox::question(this, title, text, buttons, defaultButton);
    };

    setState(Ready);
    // Comes last so that the stored options replace the defaults set above, with the signal
    // connections already in place to carry out their effects.
    applyOptions(WindowOptions::load(m_settings));
}

LucentoMain::~LucentoMain()
{
    // The options are read from the widgets, which still exist here: child widgets are deleted
    // later, by the base class destructors.
    options().save(m_settings);
}

void LucentoMain::createActions()
{
    connect(ui.actionStart, &QAction::triggered, this, &LucentoMain::startDeblur);
    connect(ui.actionOpen, &QAction::triggered, this, &LucentoMain::browseFiles);
    connect(ui.actionSave, &QAction::triggered, this, &LucentoMain::saveFile);
    connect(ui.actionCloseFile, &QAction::triggered, this, &LucentoMain::closeFile);
    connect(ui.actionAbout, &QAction::triggered, this, &LucentoMain::showAboutMessage);
    // The changed signal also fires for changes other than the check mark, such as a new text.
    // That does no harm, since showToolbar reads the check mark anew and sets the visibility to
    // match.
    connect(ui.actionShowToolbar, &QAction::changed, this, &LucentoMain::showToolbar);

    // Callers pass nullptr as iconFile for an action that names no icon.
    const auto makeAction = [this](const QString& text, const char* name, const char* iconFile,
                                   bool checkable) {
        QAction* action = Ui::formAction(this, name, iconFile, checkable);
        action->setText(text);
        return action;
    };

    m_zoomInAction = makeAction(tr("Zoom &in..."), "actionZoomIn", "zoom_in.svg", false);
    m_zoomInAction->setShortcut(QKeySequence(tr("Ctrl+]")));
    connect(m_zoomInAction, &QAction::triggered, this, &LucentoMain::zoomIn);
    m_zoomOutAction = makeAction(tr("Zoom &out..."), "actionZoomOut", "zoom_out.svg", false);
    m_zoomOutAction->setShortcut(QKeySequence(tr("Ctrl+[")));
    connect(m_zoomOutAction, &QAction::triggered, this, &LucentoMain::zoomOut);

    m_saveAsAction = makeAction(tr("Save &as..."), "actionSaveAs", nullptr, false);
    m_saveAsAction->setShortcut(QKeySequence(tr("Ctrl+D")));
    connect(m_saveAsAction, &QAction::triggered, this, &LucentoMain::saveAsFile);

    m_undoAction = makeAction(tr("&Undo..."), "actionUndo", "undo.svg", false);
    m_undoAction->setShortcut(QKeySequence(tr("Ctrl+Z")));
    connect(m_undoAction, &QAction::triggered, this, &LucentoMain::undo);

    m_shortcutAction = makeAction(tr("&Shortcut keys"), "actionShortcutKeys", nullptr, false);
    connect(m_shortcutAction, &QAction::triggered, this, &LucentoMain::showShortcutMessage);

    m_cancelAction = makeAction(tr("&Cancel"), "actionCancel", "cancel.svg", false);
    m_cancelAction->setToolTip(tr("Cancel the run"));
    // setState enables this action only while a run goes on. A disabled action ignores its
    // shortcut, so Esc is free for other uses the rest of the time.
    m_cancelAction->setShortcut(QKeySequence(Qt::Key_Escape));
    connect(m_cancelAction, &QAction::triggered, this, &LucentoMain::cancelRun);

    m_selectRegionAction =
        makeAction(tr("Select &Region"), "actionSelectRegion", "region.svg", true);
    m_selectRegionAction->setToolTip(
        tr("Drag a rectangle on the picture: the blur is measured there only"));
    m_selectRegionAction->setShortcut(QKeySequence(tr("Ctrl+E")));
    // Uses toggled rather than triggered, because the action is also unchecked from code, by
    // setState and after a finished drag. triggered would not fire for setChecked, and the handler
    // would miss those changes.
    connect(m_selectRegionAction, &QAction::toggled, this, &LucentoMain::toggleRegionSelection);
    m_clearRegionAction = makeAction(tr("C&lear Region"), "actionClearRegion", nullptr, false);
    m_clearRegionAction->setShortcut(QKeySequence(tr("Ctrl+Shift+E")));
    connect(m_clearRegionAction, &QAction::triggered, this, &LucentoMain::clearRegion);

    m_exportKernelAction = makeAction(tr("Export &Kernel..."), "actionExportKernel", nullptr, false);
    connect(m_exportKernelAction, &QAction::triggered, this, &LucentoMain::browseKernelExport);
    m_kernelRunAction =
        makeAction(tr("&Deblur with Kernel..."), "actionDeblurWithKernel", nullptr, false);
    connect(m_kernelRunAction, &QAction::triggered, this, &LucentoMain::browseKernelRun);
    m_jpegQualityAction = makeAction(tr("&JPEG quality..."), "actionJpegQuality", nullptr, false);
    connect(m_jpegQualityAction, &QAction::triggered, this, &LucentoMain::askJpegQuality);

    m_standardAction = makeAction(tr("&Standard"), "actionStandard", nullptr, true);
    m_robustAction = makeAction(tr("&Robust"), "actionRobust", nullptr, true);
    m_robustAction->setToolTip(tr("For long, off-centre or noisy shake"));
    // Exclusive: checking one action unchecks the other, so options() needs to test only Robust.
    m_methodGroup = new QActionGroup(this);
    m_methodGroup->setExclusive(true);
    m_methodGroup->addAction(m_standardAction);
    m_methodGroup->addAction(m_robustAction);
    m_standardAction->setChecked(true);

    m_lowAction = makeAction(tr("&Low"), "actionLow", nullptr, true);
    m_mediumAction = makeAction(tr("&Medium"), "actionMedium", nullptr, true);
    m_highAction = makeAction(tr("&High"), "actionHigh", nullptr, true);

    // Also exclusive; applyOptions checks just the wanted entry and relies on the group to clear
    // the previous one.
    m_processorGroup = new QActionGroup(this);
    m_processorGroup->setExclusive(true);
    m_processorGroup->addAction(ui.actionAutoCompute);
    m_processorGroup->addAction(ui.actionCpu);
    m_processorGroup->addAction(ui.actionGpu);

    m_qualityGroup = new QActionGroup(this);
    m_qualityGroup->setExclusive(true);
    m_qualityGroup->addAction(m_lowAction);
    m_qualityGroup->addAction(m_mediumAction);
    m_qualityGroup->addAction(m_highAction);

    // Starting values for the menus; applyOptions overrides them at the end of the constructor.
    ui.actionPopWizard->setChecked(true);
    ui.actionShowToolbar->setChecked(true);
    ui.actionAutoCompute->setChecked(true);
    m_lowAction->setChecked(true);
}

// Needs the actions from createActions. The menus and the tool bar share the same QAction objects,
// so enabling or checking one shows in both places.
void LucentoMain::createMenus()
{
    // The form's menu bar stays empty: one child bar carries the menus, a
    // second one (from the chrome) the title buttons in the top-right corner.
    auto* menus = new QMenuBar(ui.menuBar);
    menus->setObjectName(QStringLiteral("menusBar"));

    QMenu* fileMenu = menus->addMenu(tr("&File"));
    fileMenu->addAction(ui.actionOpen);
    fileMenu->addAction(ui.actionCloseFile);
    fileMenu->addSeparator();
    fileMenu->addAction(ui.actionSave);
    fileMenu->addAction(m_saveAsAction);
    fileMenu->addSeparator();
    fileMenu->addAction(m_kernelRunAction);
    fileMenu->addAction(m_exportKernelAction);
    fileMenu->addSeparator();
    fileMenu->addAction(m_chrome->closeAction());

    QMenu* editMenu = menus->addMenu(tr("&Edit"));
    editMenu->addAction(ui.actionStart);
    editMenu->addAction(m_cancelAction);
    editMenu->addSeparator();
    editMenu->addAction(m_selectRegionAction);
    editMenu->addAction(m_clearRegionAction);
    editMenu->addSeparator();
    editMenu->addAction(m_undoAction);

    QMenu* optionsMenu = menus->addMenu(tr("&Options"));
    optionsMenu->addAction(ui.actionPopWizard);
    optionsMenu->addAction(ui.actionShowToolbar);
    QMenu* processorMenu = optionsMenu->addMenu(tr("&Processor"));
    processorMenu->addAction(ui.actionAutoCompute);
    processorMenu->addAction(ui.actionCpu);
    processorMenu->addAction(ui.actionGpu);
    QMenu* qualityMenu = optionsMenu->addMenu(tr("&Quality"));
    qualityMenu->addAction(m_lowAction);
    qualityMenu->addAction(m_mediumAction);
    qualityMenu->addAction(m_highAction);
    QMenu* methodMenu = optionsMenu->addMenu(tr("&Method"));
    methodMenu->addAction(m_standardAction);
    methodMenu->addAction(m_robustAction);
    optionsMenu->addAction(m_jpegQualityAction);

    QMenu* helpMenu = menus->addMenu(tr("&Help"));
    helpMenu->addAction(m_shortcutAction);
    helpMenu->addAction(ui.actionAbout);

    // The left corner gives the menus' bar its place and size.
    ui.menuBar->setCornerWidget(menus, Qt::TopLeftCorner);
}

void LucentoMain::createToolBar()
{
    ui.toolBar->addAction(ui.actionOpen);
    ui.toolBar->addAction(ui.actionSave);
    ui.toolBar->addSeparator();
    ui.toolBar->addAction(m_zoomInAction);
    ui.toolBar->addAction(m_zoomOutAction);
    ui.toolBar->addSeparator();
    ui.toolBar->addAction(m_selectRegionAction);
    ui.toolBar->addSeparator();
    ui.toolBar->addAction(m_undoAction);
    ui.toolBar->addAction(ui.actionStart);
    ui.toolBar->addAction(m_cancelAction);
}

// The one place that decides which commands are available.
void LucentoMain::setState(UiState newState)
{
    // Of the commands handled here, Ready leaves only opening a file, Running leaves the two zooms
    // and cancel, and Loaded and Finish allow the work on a picture. Undo needs Finish, as there
    // must be a result to take back.
    const bool hasPicture = newState != Ready;
    const bool idleWithPicture = newState == Loaded || newState == Finish;
    m_zoomInAction->setEnabled(hasPicture);
    m_zoomOutAction->setEnabled(hasPicture);
    m_saveAsAction->setEnabled(idleWithPicture);
    ui.actionSave->setEnabled(idleWithPicture);
    ui.actionCloseFile->setEnabled(idleWithPicture);
    ui.actionStart->setEnabled(idleWithPicture);
    ui.actionOpen->setEnabled(newState != Running);
    // A dropped file reaches openFile through urlReceived, so drops are shut off together with the
    // Open command; otherwise a picture could be replaced in the middle of a run.
    m_imageView->setAcceptDrops(newState != Running);
    m_undoAction->setEnabled(newState == Finish);
    m_cancelAction->setEnabled(newState == Running);
    m_kernelRunAction->setEnabled(idleWithPicture);
    m_selectRegionAction->setEnabled(idleWithPicture);
    // The region and the kernel are looked at only during this call. A later change to m_region or
    // m_kernel does not update these two actions by itself.
    m_clearRegionAction->setEnabled(idleWithPicture && !m_region.isEmpty());
    m_exportKernelAction->setEnabled(newState == Finish && m_kernel.width > 0);
    // Disabling a checkable action leaves it checked, so selection mode has to be ended
    // explicitly. The toggled handler runs at this point, while m_state still holds the old state.
    if (!idleWithPicture && m_selectRegionAction->isChecked())
        m_selectRegionAction->setChecked(false);

    switch (newState) {
    case Ready:
        ui.statusBar->showMessage(tr("Ready."));
        break;
    case Loaded:
        ui.statusBar->showMessage(tr("Loaded."));
        break;
    case Running:
        ui.statusBar->showMessage(tr("Running..."));
        break;
    case Finish:
        ui.statusBar->showMessage(tr("Finish."));
        break;
    }

    // The progress bar and its timer live only while a run goes on.
    m_progressBar->setVisible(newState == Running);
    if (newState == Running) {
        m_progressTimer->start();
    } else {
        m_progressTimer->stop();
        m_animation.reset();
    }

    // Assigned before updateKernelView, so that call already sees the new state.
    m_state = newState;
    updateKernelView();
}

// Takes a snapshot of the widgets, the counterpart of applyOptions. The sizes are recorded for
// every blur choice, though applyOptions uses them only for Custom.
WindowOptions LucentoMain::options() const
{
    WindowOptions options;
    options.popWizard = ui.actionPopWizard->isChecked();
    options.showToolbar = ui.actionShowToolbar->isChecked();
    // The three entries are exclusive, so Auto is what remains when neither of the others is
    // checked.
    if (ui.actionGpu->isChecked())
        options.processor = Processor::Gpu;
    else if (ui.actionCpu->isChecked())
        options.processor = Processor::Cpu;
    else
        options.processor = Processor::Auto;
    options.method = m_robustAction->isChecked() ? Method::Robust : Method::Standard;
    options.quality = quality();
    options.blurSize = ui.blurSizeComboBox->currentIndex();
    options.blurHeight = ui.heightSpinBox->value();
    options.blurWidth = ui.widthSpinBox->value();
    options.dering = ui.ringCheckBox->isChecked();
    options.denoise = ui.noiseCheckBox->isChecked();
    options.jpegQuality = m_jpegQuality;
    return options;
}

// Works by setting the widgets and letting their signals do the rest, such as showing the tool bar
// or locking the size boxes. A value equal to the current one sends no signal: with a stored
// Medium the combo box stays silent, and the sizes remain as the constructor set them.
void LucentoMain::applyOptions(const WindowOptions& options)
{
    ui.actionPopWizard->setChecked(options.popWizard);
    ui.actionShowToolbar->setChecked(options.showToolbar);
    switch (options.processor) {
    case Processor::Cpu:
        ui.actionCpu->setChecked(true);
        break;
    case Processor::Gpu:
        ui.actionGpu->setChecked(true);
        break;
    case Processor::Auto:
        ui.actionAutoCompute->setChecked(true);
        break;
    }
    (options.method == Method::Robust ? m_robustAction : m_standardAction)->setChecked(true);
    m_jpegQuality = options.jpegQuality;
    QAction* const qualityActions[] = {m_lowAction, m_mediumAction, m_highAction};
    // Quality counts from 1 and the array from 0. Values out of range are pulled in first: 0
    // becomes 1 and picks Low at index 0, 7 becomes 3 and picks High at index 2.
    qualityActions[qBound(1, options.quality, 3) - 1]->setChecked(true);

    // A changed index runs changeBlurSize, which sets and locks a preset.
    ui.blurSizeComboBox->setCurrentIndex(options.blurSize);
    // Must follow the change of index, since choosing a preset writes its own side into both
    // boxes. setValue also limits the stored numbers to each box's range.
    if (options.blurSize == WindowOptions::kCustomBlurSize) {
        ui.heightSpinBox->setValue(options.blurHeight);
        ui.widthSpinBox->setValue(options.blurWidth);
    }
    ui.ringCheckBox->setChecked(options.dering);
    ui.noiseCheckBox->setChecked(options.denoise);
}

// Gives 1 for Low, 2 for Medium and 3 for High, the scale applyOptions expects; Low is also the
// answer when none is checked.
int LucentoMain::quality() const
{
    if (m_highAction->isChecked())
        return 3;
    return m_mediumAction->isChecked() ? 2 : 1;
}

// Runs on each change of the combo box, whether made by the user or by applyOptions. Custom
// unlocks the size boxes, while a preset or Auto locks them.
void LucentoMain::changeBlurSize(int index)
{
    const bool custom = index == WindowOptions::kCustomBlurSize;
    const bool automatic = index == WindowOptions::kAutoBlurSize;
    ui.autoHintLabel->setVisible(automatic);
    // A combo box without a selection reports -1. The boxes then stay as they are, but the hint
    // for Auto has already been hidden above.
    if (index < 0 || index > WindowOptions::kAutoBlurSize)
        return;
    ui.heightSpinBox->setEnabled(custom);
    ui.widthSpinBox->setEnabled(custom);
    // Auto leaves the sizes as they were; the run finds its own.
    if (!custom && !automatic) {
        // Custom and Auto are excluded by now, so the index can be taken as a BlurPreset. The same
        // side goes into both boxes; setValue works on them even while they are disabled.
        const int side = blurPresetSide(BlurPreset(index));
        ui.widthSpinBox->setValue(side);
        ui.heightSpinBox->setValue(side);
    }
}

void LucentoMain::showToolbar()
{
    ui.toolBar->setVisible(ui.actionShowToolbar->isChecked());
}

void LucentoMain::showAboutMessage()
{
    QMessageBox::about(
        this, tr("About"),
        tr("<strong><font size = 5 >Lucento version 4.0.1</font></strong><br/>"
           "<font size = 3>2015.05.22 release</font><br/><br/>"
           "Algorithm Design: Lucento algorithm team<br/>"
           "Development: Lucento development team<br/>"
           "User Interface: Lucento interface team"));
}

void LucentoMain::showShortcutMessage()
{
    // This list is typed by hand and does not read the actions, so a shortcut changed elsewhere
    // has to be changed here too.
    QMessageBox::about(this, tr("Shortcut keys"),
                       tr("Open file\t Ctrl + O\nSave file\t Ctrl + S\nClose file\t Ctrl + W\n"
                          "Zoom in\t Ctrl+]\nZoom out\t Ctrl+[\nRun deblur\t Ctrl + R\n"
                          "Cancel the run\t Esc\nSelect region\t Ctrl + E\n"
                          "Clear region\t Ctrl + Shift + E\n"
                          "Undo\t\t Ctrl + Z\nQuit program\t Ctrl + Q"));
}

bool LucentoMain::event(QEvent* event)
{
    // Menus send an empty tip when the pointer leaves an item or the menu
    // closes; the run's message (the size found, the warnings) must not be
    // lost to that.
    if (event->type() == QEvent::StatusTip) {
        const QString tip = static_cast<QStatusTipEvent*>(event)->tip();
        // The flag is set only for the duration of showMessage, which calls the messageChanged
        // handler directly. Suppose the note is "Finish.": a tip is shown with the flag on, so the
        // note survives; the empty tip that follows clears the flag and shows "Finish." again,
        // which stores the same note once more.
        m_showingTip = !tip.isEmpty();
        ui.statusBar->showMessage(m_showingTip ? tip : m_statusNote);
        m_showingTip = false;
        // Handled completely here. Passed on, the event would reach QMainWindow, which would put
        // the empty tip in the status bar and wipe out the message.
        return true;
    }
    return QMainWindow::event(event);
}

bool LucentoMain::eventFilter(QObject* watched, QEvent* event)
{
    // Press and hold on a result shows the opened picture for comparison.
    if (watched == m_imageView && m_state == Finish) {
        // While a region is being selected, the view's own filter on its label consumes presses on
        // the picture, so a drag there does not start a comparison.
        if (event->type() == QEvent::MouseButtonPress) {
            m_comparing = true;
            // Without a new fit the label keeps its size and the zoom stays, so the two pictures
            // appear in the same place and can be compared directly.
            m_imageView->showPixmap(QPixmap::fromImage(m_sourceImage), false);
            updateKernelView();
            // Consumes the press, so neither the view nor the window behind it acts on it.
            return true;
        }
        if (event->type() == QEvent::MouseButtonRelease) {
            // Cleared before updateKernelView, just as it is set before that call on the press, so
            // the panel is updated with the flag matching the picture shown.
            m_comparing = false;
            m_imageView->showPixmap(QPixmap::fromImage(m_resultImage), false);
            updateKernelView();
            return true;
        }
    }
    return QMainWindow::eventFilter(watched, event);
}
