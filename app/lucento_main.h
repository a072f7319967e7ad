#pragma once

#include <QImage>
#include <QMainWindow>
#include <QMessageBox>
#include <QRect>
#include <QSettings>
#include <QString>
#include <QUrl>

#include <functional>

#include "app/lucento_main_form.h"
#include "app/options.h"
#include "app/plan_warmup.h"
#include "app/progress_animation.h"
#include "deblur/pipeline.h"
#include "imgproc/image.h"
#include "picture/metadata.h"

class QAction;
class QActionGroup;
class QProgressBar;
class QTimer;
class ImageView;
class RunController;
class WindowChrome;
struct RunOutcome;

// The window's user-interface state; setState() decides from it which
// commands are available.
enum UiState { Ready = 0, Loaded = 1, Running = 2, Finish = 3 };

// The program's only main window: frameless (WindowChrome draws and moves
// it), with the parameter panel above the image view, the tool bar on the
// left and the progress bar in the status bar. Runs go through a
// RunController.
//
// The file commands, the run and its progress (browseFiles, openFile,
// saveFile, saveAsFile, closeFile, undo, startDeblur, handleOutcome,
// updateProgress, zoomIn, zoomOut, the kernel and the region) live in
// lucento_main_files.cpp; the actions, menus, options and the state machine
// in lucento_main.cpp.
class LucentoMain : public QMainWindow {
    Q_OBJECT

public:
    // Asks the user a question with the given buttons and returns the one
    // chosen. The window's questions all go through one, so tests can answer
    // them without a modal loop.
    using Asker = std::function<QMessageBox::StandardButton(
        const QString& title, const QString& text, QMessageBox::StandardButtons buttons,
        QMessageBox::StandardButton defaultButton)>;

    explicit LucentoMain(QWidget* parent = nullptr);
    ~LucentoMain() override;

    // Replaces the question box (QMessageBox::question by default).
    void setAsker(Asker asker) { m_ask = std::move(asker); }

    // Read-only views for the program's own tests and for main().
    int quality() const;
    UiState state() const { return m_state; }
    ImageView* imageView() const { return m_imageView; }
    const QString& filePath() const { return m_filePath; }
    // The picture the next run starts from, and the last run's result.
    const QImage& sourcePicture() const { return m_sourceImage; }
    const QImage& resultPicture() const { return m_resultImage; }
    // The runs: their progress counter and their outcomes (finished()).
    const RunController* runController() const { return m_runs; }
    // The creeping value of the progress bar.
    int shownProgress() const { return m_animation.shown(); }
    // The options as the panel and the menus show them.
    WindowOptions options() const;
    // The parameters the last run was started with.
    const DeblurParams& lastRunParams() const { return m_lastParams; }
    // The kernel of the last run (empty before one, after closing or opening).
    const Image& kernel() const { return m_kernel; }
    // The estimation region, in the picture's pixels; empty: the whole picture.
    QRect region() const { return m_region; }
    // True while a result that was never written is in the window.
    bool hasUnsavedResult() const;

protected:
    // An empty status tip (the pointer leaving a menu item) brings back the
    // window's last message instead of clearing the bar.
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    // Defers closing while a run is in progress (see lucento_main_files.cpp).
    void closeEvent(QCloseEvent* event) override;

public slots:
    void browseFiles();
    void saveAsFile();
    void saveFile();
    void closeFile();
    void changeBlurSize(int index);
    void showToolbar();
    void startDeblur();
    void showAboutMessage();
    void showShortcutMessage();
    void undo();
    void zoomIn();
    void zoomOut();
    void updateProgress();
    void openFile(QUrl url);
    // Save, with the question before replacing a file; true when written.
    bool saveResult();
    void cancelRun();
    // Sets the estimation region after checking that it is large enough for
    // the blur size; a refused region leaves none and says why.
    void setRegion(const QRect& region);
    void clearRegion();
    // Writes the last run's kernel (16-bit PNG, or text for .txt); true
    // when written.
    bool exportKernel(const QString& path);
    // Reads a kernel file and deconvolves the picture with it.
    bool deblurWithKernel(const QString& path);
    void setJpegQuality(int quality);

private slots:
    void handleOutcome(const RunOutcome& outcome);
    void browseKernelExport();
    void browseKernelRun();
    void askJpegQuality();
    void toggleRegionSelection(bool on);

private:
    // What the window held before a run started, given back when the run is
    // cancelled.
    struct BeforeRun {
        UiState state = Loaded;
        QImage source;
        QImage result;
        Image kernel;
        QString kernelNote;
        qint64 kernelKey = 0;
        qint64 unsavedKey = 0;
    };

    void createActions();
    void createMenus();
    void createToolBar();
    void setState(UiState newState);
    // Shows the options on the panel and in the menus.
    void applyOptions(const WindowOptions& options);
    // Saves the picture on display; the status bar tells how it went.
    bool writeShown(const QString& name, const QString& savedMessage, bool replaceExisting = true);
    // Starts a run with these parameters on the picture on display.
    bool startRun(const DeblurParams& params);
    // With a result never written: asks to save it first. True when the
    // window may go on (saved or discarded).
    bool confirmDiscard();
    QMessageBox::StandardButton ask(const QString& title, const QString& text,
                                    QMessageBox::StandardButtons buttons,
                                    QMessageBox::StandardButton defaultButton);
    // Shows the kernel panel while the last run's result is on display.
    void updateKernelView();
    // Forgets the last run's kernel.
    void dropKernel();
    // The picture on display when no comparison is held.
    const QImage& shownImage() const;

    Ui::LucentoMainClass ui;
    QSettings m_settings;
    WindowChrome* m_chrome = nullptr;
    RunController* m_runs = nullptr;
    PlanWarmup m_planWarmup;

    QAction* m_zoomInAction = nullptr;
    QAction* m_zoomOutAction = nullptr;
    QAction* m_saveAsAction = nullptr;
    QAction* m_undoAction = nullptr;
    QAction* m_shortcutAction = nullptr;
    QAction* m_lowAction = nullptr;
    QAction* m_mediumAction = nullptr;
    QAction* m_highAction = nullptr;
    QActionGroup* m_processorGroup = nullptr;
    QActionGroup* m_qualityGroup = nullptr;
    QAction* m_standardAction = nullptr;
    QAction* m_robustAction = nullptr;
    QActionGroup* m_methodGroup = nullptr;
    QAction* m_cancelAction = nullptr;
    QAction* m_selectRegionAction = nullptr;
    QAction* m_clearRegionAction = nullptr;
    QAction* m_exportKernelAction = nullptr;
    QAction* m_kernelRunAction = nullptr;
    QAction* m_jpegQualityAction = nullptr;

    QString m_filePath;
    QProgressBar* m_progressBar = nullptr;
    QTimer* m_progressTimer = nullptr;
    ProgressAnimation m_animation;
    ImageView* m_imageView = nullptr;
    QImage m_sourceImage;
    QImage m_resultImage;
    // The opened photo's metadata, carried onto every picture saved from it.
    PhotoMetadata m_photoMetadata;
    UiState m_state = Ready;
    // Set when the window was asked to close during a run.
    bool m_closeWhenRunEnds = false;

    Asker m_ask;
    int m_jpegQuality = WindowOptions::kDefaultJpegQuality;
    QRect m_region;
    DeblurParams m_lastParams;
    BeforeRun m_beforeRun;
    bool m_cancelRequested = false;
    // Held while a press on the picture shows the opened one.
    bool m_comparing = false;
    // The last run's kernel and the picture it belongs to (its cache key).
    Image m_kernel;
    QString m_kernelNote;
    qint64 m_kernelKey = 0;
    // The cache key of a result not yet written; 0 when there is none.
    qint64 m_unsavedKey = 0;
    // The status bar's last message of the window's own (not a status tip),
    // and whether a status tip is being shown.
    QString m_statusNote;
    bool m_showingTip = false;
};
