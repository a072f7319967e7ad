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
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QProgressBar>
#include <QSpinBox>
#include <QStatusBar>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>

#include "app/image_view.h"
#include "imgproc/fft_tuning.h"
#include "imgproc/fftw_engine.h"

namespace {

// Kernel size in pixels (height and width) of the presets Small, Medium, Large.
constexpr int kPresetSizes[] = {19, 33, 51};
constexpr int kCustomIndex = 3;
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

    // No system frame: paintEvent draws the rounded backdrop and the window
    // is moved by dragging its background or the menu bar.
    ensurePolished();
    setWindowFlags(Qt::FramelessWindowHint);
    setAttribute(Qt::WA_TranslucentBackground);

    createActions();
    createMenus();

    ui.heightSpinBox->setEnabled(false);
    ui.widthSpinBox->setEnabled(false);
    ui.heightSpinBox->setValue(kPresetSizes[1]);
    ui.widthSpinBox->setValue(kPresetSizes[1]);
    ui.blurSizeComboBox->setCurrentIndex(1);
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

    setState(Ready);

    m_progressTimer = new QTimer(this);
    connect(m_progressTimer, &QTimer::timeout, this, &LucentoMain::updateProgress);

    // FFTW's threads, as many as OpenMP reports, for the runs to come, and
    // the FFT plans measured in earlier sessions.
    imgproc::enableFFTWThreads();
    imgproc::initFFTTuning();

    readSettings();
}

LucentoMain::~LucentoMain()
{
    writeSettings();
    waitForRun();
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

    m_minimizeAction = makeAction(tr("&Minimize..."), "actionMinimize", "minimize.svg", false);
    connect(m_minimizeAction, &QAction::triggered, this, &LucentoMain::minimizeWindow);
    m_maximizeAction = makeAction(tr("Maximize..."), "actionMaximize", "maximize.svg", false);
    connect(m_maximizeAction, &QAction::triggered, this, &LucentoMain::maximizeWindow);

    m_zoomInAction = makeAction(tr("Zoom &in..."), "actionZoomIn", "zoom_in.svg", false);
    m_zoomInAction->setShortcut(QKeySequence(tr("Ctrl+]")));
    connect(m_zoomInAction, &QAction::triggered, this, &LucentoMain::zoomIn);
    m_zoomOutAction = makeAction(tr("Zoom &out..."), "actionZoomOut", "zoom_out.svg", false);
    m_zoomOutAction->setShortcut(QKeySequence(tr("Ctrl+[")));
    connect(m_zoomOutAction, &QAction::triggered, this, &LucentoMain::zoomOut);

    m_exitAction = makeAction(tr("Exit..."), "actionExit", "close.svg", false);
    m_exitAction->setShortcut(QKeySequence(tr("Ctrl+Q")));
    connect(m_exitAction, &QAction::triggered, this, &LucentoMain::closeWindow);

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
    connect(m_qualityGroup, &QActionGroup::triggered, this, &LucentoMain::qualityChanged);

    ui.actionPopWizard->setChecked(true);
    ui.actionShowToolbar->setChecked(true);
    ui.actionAutoCompute->setChecked(true);
    m_lowAction->setChecked(true);
}

void LucentoMain::createMenus()
{
    // The form's menu bar stays empty: one child bar carries the menus, a
    // second one the title buttons in the top-right corner.
    auto* menus = new QMenuBar(ui.menuBar);
    menus->setObjectName(QStringLiteral("menusBar"));

    QMenu* fileMenu = menus->addMenu(tr("&File"));
    fileMenu->addAction(ui.actionOpen);
    fileMenu->addAction(ui.actionCloseFile);
    fileMenu->addSeparator();
    fileMenu->addAction(ui.actionSave);
    fileMenu->addAction(m_saveAsAction);
    fileMenu->addSeparator();
    fileMenu->addAction(m_exitAction);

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

    auto* titleButtons = new QMenuBar(ui.menuBar);
    titleButtons->setObjectName(QStringLiteral("titleButtonsBar"));
    titleButtons->addAction(m_minimizeAction);
    titleButtons->addAction(m_maximizeAction);
    titleButtons->addAction(m_exitAction);
    ui.menuBar->setCornerWidget(titleButtons, Qt::TopRightCorner);
    // The left corner gives the menus' bar its place and size.
    ui.menuBar->setCornerWidget(menus, Qt::TopLeftCorner);

    ui.menuBar->installEventFilter(this);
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
    m_zoomInAction->setEnabled(hasPicture);
    m_zoomOutAction->setEnabled(hasPicture);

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

    const bool idleWithPicture = newState == Loaded || newState == Finish;
    m_saveAsAction->setEnabled(idleWithPicture);
    ui.actionSave->setEnabled(idleWithPicture);
    ui.actionCloseFile->setEnabled(idleWithPicture);
    ui.actionStart->setEnabled(idleWithPicture);

    // A run started on a shown result works on that result, so runs chain.
    if (newState == Running && m_state == Finish)
        m_sourceImage = m_resultImage.copy();

    ui.actionOpen->setEnabled(newState != Running);
    m_imageView->setAcceptDrops(newState != Running);
    m_progressBar->setVisible(newState == Running);

    if (newState != Running) {
        m_progress = 0;
        m_shownProgress = 5;
    }
    if (m_progressTimer) {
        if (newState == Running)
            m_progressTimer->start(kProgressIntervalMs);
        else if (newState == Finish)
            m_progressTimer->stop();
    }

    m_undoAction->setEnabled(newState == Finish);
    m_state = newState;
}

void LucentoMain::changeBlurSize(int index)
{
    if (index == kCustomIndex) {
        ui.heightSpinBox->setEnabled(true);
        ui.widthSpinBox->setEnabled(true);
    } else if (index >= 0 && index < kCustomIndex) {
        ui.heightSpinBox->setEnabled(false);
        ui.widthSpinBox->setEnabled(false);
        ui.widthSpinBox->setValue(kPresetSizes[index]);
        ui.heightSpinBox->setValue(kPresetSizes[index]);
    }
}

void LucentoMain::qualityChanged(QAction* action)
{
    if (action == m_lowAction)
        m_quality = 1;
    else if (action == m_mediumAction)
        m_quality = 2;
    else
        m_quality = 3;
}

void LucentoMain::showToolbar()
{
    ui.toolBar->setVisible(ui.actionShowToolbar->isChecked());
}

void LucentoMain::minimizeWindow()
{
    showMinimized();
}

void LucentoMain::maximizeWindow()
{
    if (isMaximized())
        showNormal();
    else
        showMaximized();
}

void LucentoMain::closeWindow()
{
    close();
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

void LucentoMain::paintEvent(QPaintEvent* /*event*/)
{
    QPainter painter(this);
    const QColor backdrop(QStringLiteral("#666"));
    painter.setBrush(QBrush(backdrop));
    painter.setPen(QPen(backdrop));
    painter.drawRoundedRect(0, 0, width() - 1, height() - 1, 5, 5, Qt::AbsoluteSize);
}

void LucentoMain::mousePressEvent(QMouseEvent* event)
{
    if (!isMaximized() && event->button() == Qt::LeftButton) {
        m_dragX = event->pos().x();
        m_dragY = event->pos().y();
    }
}

void LucentoMain::mouseMoveEvent(QMouseEvent* event)
{
    if (m_dragX != 0 || m_dragY != 0)
        move(pos() + event->pos() - QPoint(m_dragX, m_dragY));
}

void LucentoMain::mouseReleaseEvent(QMouseEvent* /*event*/)
{
    m_dragX = 0;
    m_dragY = 0;
}

void LucentoMain::mouseDoubleClickEvent(QMouseEvent* /*event*/)
{
    maximizeWindow();
}

bool LucentoMain::eventFilter(QObject* watched, QEvent* event)
{
    const QEvent::Type type = event->type();
    const bool mouseEvent = type == QEvent::MouseButtonPress || type == QEvent::MouseButtonRelease ||
                            type == QEvent::MouseButtonDblClick || type == QEvent::MouseMove;

    if (watched == m_imageView) {
        // Press and hold on a result shows the opened picture for comparison.
        if (m_state == Finish && type == QEvent::MouseButtonPress) {
            m_imageView->showPixmap(QPixmap::fromImage(m_sourceImage), false);
            return true;
        }
        if (m_state == Finish && type == QEvent::MouseButtonRelease) {
            m_imageView->showPixmap(QPixmap::fromImage(m_resultImage), false);
            return true;
        }
        return QMainWindow::eventFilter(watched, event);
    }

    // The empty part of the menu bar drags and maximises like the background.
    if (watched == ui.menuBar && mouseEvent) {
        this->event(event);
        return true;
    }
    return QMainWindow::eventFilter(watched, event);
}

void LucentoMain::readSettings()
{
    m_settings.beginGroup(QStringLiteral("option"));

    ui.actionPopWizard->setChecked(m_settings.value(QStringLiteral("popWizard"), true).toBool());
    ui.actionShowToolbar->setChecked(
        m_settings.value(QStringLiteral("showToolbar"), true).toBool());

    switch (m_settings.value(QStringLiteral("processor"), 0).toInt()) {
    case 1:
        ui.actionCpu->setChecked(true);
        break;
    case 2:
        ui.actionGpu->setChecked(true);
        break;
    default:
        ui.actionAutoCompute->setChecked(true);
        break;
    }

    QAction* qualityAction = m_lowAction;
    switch (m_settings.value(QStringLiteral("quality"), 0).toInt()) {
    case 1:
        qualityAction = m_mediumAction;
        break;
    case 2:
        qualityAction = m_highAction;
        break;
    default:
        break;
    }
    qualityAction->setChecked(true);
    qualityChanged(qualityAction);

    // A changed index runs changeBlurSize, which sets and locks a preset.
    const int blurSize = m_settings.value(QStringLiteral("blurSize"), 0).toInt();
    ui.blurSizeComboBox->setCurrentIndex(blurSize);
    if (blurSize == kCustomIndex) {
        ui.heightSpinBox->setValue(m_settings.value(QStringLiteral("blurHeight"), 19).toInt());
        ui.widthSpinBox->setValue(m_settings.value(QStringLiteral("blurWidth"), 19).toInt());
    }

    ui.ringCheckBox->setChecked(m_settings.value(QStringLiteral("dering"), true).toBool());
    ui.noiseCheckBox->setChecked(m_settings.value(QStringLiteral("denoise"), false).toBool());

    m_settings.endGroup();
}

void LucentoMain::writeSettings()
{
    m_settings.beginGroup(QStringLiteral("option"));

    m_settings.setValue(QStringLiteral("popWizard"), ui.actionPopWizard->isChecked());
    m_settings.setValue(QStringLiteral("showToolbar"), ui.actionShowToolbar->isChecked());

    if (ui.actionAutoCompute->isChecked())
        m_settings.setValue(QStringLiteral("processor"), 0);
    else if (ui.actionCpu->isChecked())
        m_settings.setValue(QStringLiteral("processor"), 1);
    else if (ui.actionGpu->isChecked())
        m_settings.setValue(QStringLiteral("processor"), 2);

    if (m_lowAction->isChecked())
        m_settings.setValue(QStringLiteral("quality"), 0);
    else if (m_mediumAction->isChecked())
        m_settings.setValue(QStringLiteral("quality"), 1);
    else if (m_highAction->isChecked())
        m_settings.setValue(QStringLiteral("quality"), 2);

    const int blurSize = ui.blurSizeComboBox->currentIndex();
    m_settings.setValue(QStringLiteral("blurSize"), blurSize);
    // Preset sizes are implied by the index; the stored custom size stays.
    if (blurSize == kCustomIndex) {
        m_settings.setValue(QStringLiteral("blurHeight"), ui.heightSpinBox->value());
        m_settings.setValue(QStringLiteral("blurWidth"), ui.widthSpinBox->value());
    }

    m_settings.setValue(QStringLiteral("dering"), ui.ringCheckBox->isChecked());
    m_settings.setValue(QStringLiteral("denoise"), ui.noiseCheckBox->isChecked());

    m_settings.endGroup();
}
