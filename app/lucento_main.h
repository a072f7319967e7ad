#pragma once

#include <QImage>
#include <QMainWindow>
#include <QSettings>
#include <QString>
#include <QUrl>

#include "app/lucento_main_form.h"
#include "app/options.h"
#include "app/plan_warmup.h"
#include "app/progress_animation.h"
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
// updateProgress, zoomIn, zoomOut) live in lucento_main_files.cpp; the
// actions, menus, options and the state machine in lucento_main.cpp.
class LucentoMain : public QMainWindow {
    Q_OBJECT

public:
    explicit LucentoMain(QWidget* parent = nullptr);
    ~LucentoMain() override;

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

protected:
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

private slots:
    void handleOutcome(const RunOutcome& outcome);

private:
    void createActions();
    void createMenus();
    void createToolBar();
    void setState(UiState newState);
    // Shows the options on the panel and in the menus.
    void applyOptions(const WindowOptions& options);
    // Saves the picture on display; the status bar tells how it went.
    void writeShown(const QString& name, const QString& savedMessage);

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
};
