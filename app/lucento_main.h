#pragma once

#include <QImage>
#include <QMainWindow>
#include <QSettings>
#include <QString>
#include <QUrl>

#include <atomic>
#include <future>

#include "app/lucento_main_form.h"

class QAction;
class QActionGroup;
class QProgressBar;
class QThread;
class QTimer;
class DeblurWorker;
class ImageView;
struct Image;

// The window's user-interface state; setState() decides from it which
// commands are available.
enum UiState { Ready = 0, Loaded = 1, Running = 2, Finish = 3 };

// The program's only main window: frameless, drawn by itself, with the
// parameter panel above the image view, the tool bar on the left and the
// progress bar in the status bar.
//
// The file commands, the run and its progress (browseFiles, openFile,
// saveFile, saveAsFile, closeFile, undo, startDeblur, handleResults,
// updateProgress, zoomIn, zoomOut, toImage, toQImage) live in
// lucento_main_files.cpp; the window chrome, menus, settings and the state
// machine in lucento_main.cpp.
class LucentoMain : public QMainWindow {
    Q_OBJECT
    // The workflow tests look at the pictures and the progress counters.
    friend class WorkflowTest;

public:
    explicit LucentoMain(QWidget* parent = nullptr);
    ~LucentoMain() override;

    // Read-only views for the program's own tests and for main().
    int quality() const { return m_quality; }
    UiState state() const { return m_state; }
    ImageView* imageView() const { return m_imageView; }
    const QString& filePath() const { return m_filePath; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    // Defers closing while a run is in progress (see lucento_main_files.cpp).
    void closeEvent(QCloseEvent* event) override;

public slots:
    void minimizeWindow();
    void maximizeWindow();
    void closeWindow();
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
    void handleResults();
    void updateProgress();
    void openFile(QUrl url);
    void qualityChanged(QAction* action);

private:
    void createActions();
    void createMenus();
    void createToolBar();
    void setState(UiState newState);
    void readSettings();
    void writeSettings();
    // Waits for a run still in progress before the window goes away.
    void waitForRun();
    // Starts measuring FFT plans for the shown picture's deconvolution size
    // (with the blur size of the panel) on a background thread.
    void startFFTTuning();

    // Conversions between the shown picture and the numerical record.
    void toImage(const QImage& picture, Image& image) const;
    void toQImage(const Image& image, QImage& picture) const;

    // Mouse position inside the window when a drag began; (0, 0) = no drag.
    int m_dragX = 0;
    int m_dragY = 0;

    Ui::LucentoMainClass ui;
    QSettings m_settings;
    DeblurWorker* m_worker = nullptr;

    QAction* m_minimizeAction = nullptr;
    QAction* m_maximizeAction = nullptr;
    QAction* m_zoomInAction = nullptr;
    QAction* m_zoomOutAction = nullptr;
    QAction* m_exitAction = nullptr;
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
    ImageView* m_imageView = nullptr;
    // Percentage written by the worker thread, read by the progress timer.
    std::atomic<int> m_progress{0};
    // Animated value of the progress bar.
    int m_shownProgress = 5;
    QImage m_sourceImage;
    QImage m_resultImage;
    // Quality of the next run: 1 Low, 2 Medium, 3 High.
    int m_quality = 1;
    UiState m_state = Ready;
    // Thread of the run in progress; ends and is deleted after its result.
    QThread* m_thread = nullptr;
    // Set when the window was asked to close during a run.
    bool m_closeWhenRunEnds = false;
    // Measures the FFT plans for the opened picture's deconvolution size in
    // the background, so the run finds them ready; waited for on destruction.
    std::future<void> m_fftTuning;
};
