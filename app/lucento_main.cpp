#include "app/lucento_main.h"

#include <QAction>
#include <QActionGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFile>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPixmap>
#include <QProgressBar>
#include <QSpinBox>
#include <QStatusBar>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>

#include "app/image_view.h"
#include "app/run_controller.h"
#include "app/window_chrome.h"

namespace {

constexpr int kProgressIntervalMs = 200;

}  // namespace

LucentoMain::LucentoMain(QWidget* parent)
    : QMainWindow(parent), m_settings(QStringLiteral("TIVM"), QStringLiteral("Lucento"))
{
    ui.setupUi(this);

    QFile styleFile(QStringLiteral(":/qss/Resources/hello.qss"));
    if (styleFile.open(QFile::ReadOnly | QFile::Text)) {
        setStyleSheet(QString::fromUtf8(styleFile.readAll()));
        styleFile.close();
    }

    m_chrome = new WindowChrome(this, ui.menuBar);
    createActions();
    createMenus();

    ui.heightSpinBox->setEnabled(false);
    ui.widthSpinBox->setEnabled(false);
    ui.heightSpinBox->setValue(blur_limits::kMedium);
    ui.widthSpinBox->setValue(blur_limits::kMedium);
    ui.blurSizeComboBox->setCurrentIndex(int(BlurPreset::Medium));
    connect(ui.blurSizeComboBox, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &LucentoMain::changeBlurSize);
    ui.ringCheckBox->setChecked(true);
    ui.noiseCheckBox->setChecked(false);

    m_imageView = new ImageView;
    m_imageView->installEventFilter(this);
    ui.verticalLayout_2->addWidget(m_imageView);
    connect(m_imageView, &ImageView::urlReceived, this, &LucentoMain::openFile);

    createToolBar();

    m_progressBar = new QProgressBar;
    m_progressBar->setMaximumSize(120, 15);
    m_progressBar->setRange(0, 100);
    ui.statusBar->addPermanentWidget(m_progressBar);
    m_progressBar->hide();

    m_progressTimer = new QTimer(this);
    m_progressTimer->setObjectName(QStringLiteral("progressTimer"));
    m_progressTimer->setInterval(kProgressIntervalMs);
    connect(m_progressTimer, &QTimer::timeout, this, &LucentoMain::updateProgress);

    m_runs = new RunController(this);
    connect(m_runs, &RunController::finished, this, &LucentoMain::handleOutcome);

    setState(Ready);
    applyOptions(WindowOptions::load(m_settings));
}

LucentoMain::~LucentoMain()
{
    options().save(m_settings);
}

void LucentoMain::createActions()
{
    connect(ui.actionStart, &QAction::triggered, this, &LucentoMain::startDeblur);
    connect(ui.actionOpen, &QAction::triggered, this, &LucentoMain::browseFiles);
    connect(ui.actionSave, &QAction::triggered, this, &LucentoMain::saveFile);
    connect(ui.actionCloseFile, &QAction::triggered, this, &LucentoMain::closeFile);
    connect(ui.actionAbout, &QAction::triggered, this, &LucentoMain::showAboutMessage);
    connect(ui.actionShowToolbar, &QAction::changed, this, &LucentoMain::showToolbar);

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

    m_lowAction = makeAction(tr("&Low"), "actionLow", nullptr, true);
    m_mediumAction = makeAction(tr("&Medium"), "actionMedium", nullptr, true);
    m_highAction = makeAction(tr("&High"), "actionHigh", nullptr, true);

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

    ui.actionPopWizard->setChecked(true);
    ui.actionShowToolbar->setChecked(true);
    ui.actionAutoCompute->setChecked(true);
    m_lowAction->setChecked(true);
}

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
    fileMenu->addAction(m_chrome->closeAction());

    QMenu* editMenu = menus->addMenu(tr("&Edit"));
    editMenu->addAction(ui.actionStart);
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
    ui.toolBar->addAction(m_undoAction);
    ui.toolBar->addAction(ui.actionStart);
}

// The one place that decides which commands are available.
void LucentoMain::setState(UiState newState)
{
    const bool hasPicture = newState != Ready;
    const bool idleWithPicture = newState == Loaded || newState == Finish;
    m_zoomInAction->setEnabled(hasPicture);
    m_zoomOutAction->setEnabled(hasPicture);
    m_saveAsAction->setEnabled(idleWithPicture);
    ui.actionSave->setEnabled(idleWithPicture);
    ui.actionCloseFile->setEnabled(idleWithPicture);
    ui.actionStart->setEnabled(idleWithPicture);
    ui.actionOpen->setEnabled(newState != Running);
    m_imageView->setAcceptDrops(newState != Running);
    m_undoAction->setEnabled(newState == Finish);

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

    m_state = newState;
}

WindowOptions LucentoMain::options() const
{
    WindowOptions options;
    options.popWizard = ui.actionPopWizard->isChecked();
    options.showToolbar = ui.actionShowToolbar->isChecked();
    if (ui.actionGpu->isChecked())
        options.processor = Processor::Gpu;
    else if (ui.actionCpu->isChecked())
        options.processor = Processor::Cpu;
    else
        options.processor = Processor::Auto;
    options.quality = quality();
    options.blurSize = ui.blurSizeComboBox->currentIndex();
    options.blurHeight = ui.heightSpinBox->value();
    options.blurWidth = ui.widthSpinBox->value();
    options.dering = ui.ringCheckBox->isChecked();
    options.denoise = ui.noiseCheckBox->isChecked();
    return options;
}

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
    QAction* const qualityActions[] = {m_lowAction, m_mediumAction, m_highAction};
    qualityActions[qBound(1, options.quality, 3) - 1]->setChecked(true);

    // A changed index runs changeBlurSize, which sets and locks a preset.
    ui.blurSizeComboBox->setCurrentIndex(options.blurSize);
    if (options.blurSize == WindowOptions::kCustomBlurSize) {
        ui.heightSpinBox->setValue(options.blurHeight);
        ui.widthSpinBox->setValue(options.blurWidth);
    }
    ui.ringCheckBox->setChecked(options.dering);
    ui.noiseCheckBox->setChecked(options.denoise);
}

int LucentoMain::quality() const
{
    if (m_highAction->isChecked())
        return 3;
    return m_mediumAction->isChecked() ? 2 : 1;
}

void LucentoMain::changeBlurSize(int index)
{
    const bool custom = index == WindowOptions::kCustomBlurSize;
    if (index < 0 || index > WindowOptions::kCustomBlurSize)
        return;
    ui.heightSpinBox->setEnabled(custom);
    ui.widthSpinBox->setEnabled(custom);
    if (!custom) {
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
    QMessageBox::about(this, tr("Shortcut keys"),
                       tr("Open file\t Ctrl + O\nSave file\t Ctrl + S\nClose file\t Ctrl + W\n"
                          "Zoom in\t Ctrl+]\nZoom out\t Ctrl+[\nRun deblur\t Ctrl + R\n"
                          "Undo\t\t Ctrl + Z\nQuit program\t Ctrl + Q"));
}

bool LucentoMain::eventFilter(QObject* watched, QEvent* event)
{
    // Press and hold on a result shows the opened picture for comparison.
    if (watched == m_imageView && m_state == Finish) {
        if (event->type() == QEvent::MouseButtonPress) {
            m_imageView->showPixmap(QPixmap::fromImage(m_sourceImage), false);
            return true;
        }
        if (event->type() == QEvent::MouseButtonRelease) {
            m_imageView->showPixmap(QPixmap::fromImage(m_resultImage), false);
            return true;
        }
    }
    return QMainWindow::eventFilter(watched, event);
}
