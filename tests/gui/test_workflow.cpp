// The whole workflow through the real window: open, deblur on the worker
// thread, compare, undo, zoom, drop and save, with the state machine's
// enabled commands and status messages at each step.

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QRadioButton>
#include <QScrollBar>
#include <QProgressBar>
#include <QSettings>
#include <QSignalSpy>
#include <QSlider>
#include <QSpinBox>
#include <QStatusBar>
#include <QStatusTipEvent>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QWizard>
#include <QRegularExpression>
#include <QtTest>

#include <cmath>
#include <functional>
#include <memory>

#include "app/image_view.h"
#include "app/lucento_main.h"
#include "app/options.h"
#include "app/progress_animation.h"
#include "app/run_controller.h"
#include "imgproc/image.h"
#include "window_test_support.h"

using namespace window_test;


class WorkflowTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void wholeRun();
    void progressSteps_data();
    void progressSteps();
    void saveNames_data();
    void saveNames();
    void saveAsWritesShownPicture();
    void saveFailureIsReported();
    void pressAndHoldCompares();
    void zoomLimits_data();
    void zoomLimits();
    void largePictureIsFitted();
    void dropOpensFirstValidFile();
    void dropWithoutUrlsIsRefused();
    void unreadableFileChangesNothing();
    void awkwardFileNames_data();
    void awkwardFileNames();
    void browseWithWizard();
    void pictureTooSmallIsRefused();
    void failedRunReturnsToLoaded_data();
    void failedRunReturnsToLoaded();
    void rejectedKernelIsExplained();
    void finishMessageOutlivesMenus();
    void longMessageCanBeReadWhole();
    void greyPictureStaysGrey_data();
    void greyPictureStaysGrey();
    void closeDuringRunWaitsForResult();
    void destroyDuringRunWaits();

private:
    QString writePicture(const QString& name, const QImage& picture);
    QAction* action(const char* name) const;
    template <typename T>
    T* widget(const char* name) const
    {
        return window_->findChild<T*>(QString::fromLatin1(name));
    }
    QComboBox* blurSizeBox() const { return widget<QComboBox>("blurSizeComboBox"); }
    QSpinBox* heightBox() const { return widget<QSpinBox>("heightSpinBox"); }
    QSpinBox* widthBox() const { return widget<QSpinBox>("widthSpinBox"); }
    QCheckBox* noiseBox() const { return widget<QCheckBox>("noiseCheckBox"); }
    QCheckBox* ringBox() const { return widget<QCheckBox>("ringCheckBox"); }
    QProgressBar* progressBar() const { return window_->findChild<QProgressBar*>(); }
    QTimer* progressTimer() const { return widget<QTimer>("progressTimer"); }
    QStringList enabledCommands() const;
    QImage shownPicture() const;
    QString status() const { return window_->statusBar()->currentMessage(); }
    void openPicture(const QString& path);
    void runToFinish();
    void pressOnView();
    void releaseOnView();
    bool dropUrls(const QList<QUrl>& urls);

    QTemporaryDir root_;
    QString pictureDir_;
    QString workDir_;
    QString scenePath_;
    QImage scene_;
    std::unique_ptr<LucentoMain> window_;
};

void WorkflowTest::initTestCase()
{
    QVERIFY(root_.isValid());
    testMessageHandler = qInstallMessageHandler(quietHandler);
    // Stored options go to a throw-away place; the defaults apply.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, root_.filePath("settings"));
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, root_.filePath("settings"));
    pictureDir_ = root_.filePath("pictures");
    workDir_ = root_.filePath("work");
    QVERIFY(QDir().mkpath(pictureDir_));
    QVERIFY(QDir().mkpath(workDir_));
    // Save writes next to the working directory, not next to the picture.
    QVERIFY(QDir::setCurrent(workDir_));

    scene_ = blurredScene(96, 72);
    scenePath_ = writePicture("scene.png", scene_);
}

void WorkflowTest::init()
{
    // Every test starts from the default options (the last window stored its own).
    QSettings(QStringLiteral("TIVM"), QStringLiteral("Lucento")).clear();
    window_ = std::make_unique<LucentoMain>();
    // Questions are answered without a box: a result is discarded, a file
    // replaced.
    window_->setAsker([](const QString&, const QString&, QMessageBox::StandardButtons buttons,
                         QMessageBox::StandardButton) {
        return buttons.testFlag(QMessageBox::Discard) ? QMessageBox::Discard : QMessageBox::Yes;
    });
    // Open straight away: the wizard is tested on its own.
    action("actionPopWizard")->setChecked(false);
    window_->show();
    QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
}

void WorkflowTest::cleanup()
{
    window_.reset();
    QTRY_COMPARE(RunController::liveRuns(), 0);
}

QString WorkflowTest::writePicture(const QString& name, const QImage& picture)
{
    const QString path = QDir(pictureDir_).filePath(name);
    if (!picture.save(path, "PNG"))
        qWarning("could not write %s", qPrintable(path));
    return path;
}

QAction* WorkflowTest::action(const char* name) const
{
    return window_->findChild<QAction*>(QString::fromLatin1(name));
}

// The commands the state machine switches, in a fixed order.
QStringList WorkflowTest::enabledCommands() const
{
    QStringList names;
    for (const char* name : {"actionOpen", "actionSave", "actionSaveAs", "actionCloseFile",
                             "actionStart", "actionUndo", "actionZoomIn", "actionZoomOut"}) {
        QAction* a = action(name);
        if (!a)
            names << QStringLiteral("missing:") + QString::fromLatin1(name);
        else if (a->isEnabled())
            names << QString::fromLatin1(name);
    }
    return names;
}

QImage WorkflowTest::shownPicture() const
{
    return window_->imageView()->pixmap().toImage();
}

void WorkflowTest::openPicture(const QString& path)
{
    window_->openFile(QUrl::fromLocalFile(path));
    QCOMPARE(window_->state(), Loaded);
}

void WorkflowTest::runToFinish()
{
    action("actionStart")->trigger();
    QCOMPARE(window_->state(), Running);
    QTRY_COMPARE_WITH_TIMEOUT(window_->state(), Finish, kRunTimeoutMs);
}

// A press on the picture as a user makes it: on the label inside the view.
void WorkflowTest::pressOnView()
{
    QWidget* target = window_->imageView()->widget();
    QTest::mousePress(target, Qt::LeftButton, Qt::NoModifier, target->rect().center());
}

void WorkflowTest::releaseOnView()
{
    QWidget* target = window_->imageView()->widget();
    QTest::mouseRelease(target, Qt::LeftButton, Qt::NoModifier, target->rect().center());
}

// Drags the URLs over the view and drops them, as the window system
// delivers it: the drop goes to the widget that accepted the drag.
bool WorkflowTest::dropUrls(const QList<QUrl>& urls)
{
    QMimeData mime;
    mime.setUrls(urls);
    QWidget* viewport = window_->imageView()->viewport();
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(viewport, &enter);
    if (!enter.isAccepted())
        return false;
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(viewport, &drop);
    return true;
}

void WorkflowTest::wholeRun()
{
    const QStringList idle = {"actionOpen", "actionSave", "actionSaveAs", "actionCloseFile",
                              "actionStart", "actionZoomIn", "actionZoomOut"};
    const QStringList finished = {"actionOpen",  "actionSave", "actionSaveAs", "actionCloseFile",
                                  "actionStart", "actionUndo", "actionZoomIn", "actionZoomOut"};

    QCOMPARE(window_->state(), Ready);
    QCOMPARE(status(), QStringLiteral("Ready."));
    QCOMPARE(enabledCommands(), QStringList{"actionOpen"});
    QVERIFY(window_->imageView()->acceptDrops());

    openPicture(scenePath_);
    QCOMPARE(status(), QStringLiteral("Loaded."));
    QCOMPARE(enabledCommands(), idle);
    QCOMPARE(window_->filePath(), scenePath_);
    QVERIFY(samePicture(shownPicture(), scene_));

    QSignalSpy barValues(progressBar(), &QProgressBar::valueChanged);
    action("actionStart")->trigger();
    QCOMPARE(window_->state(), Running);
    QCOMPARE(status(), QStringLiteral("Running..."));
    QCOMPARE(enabledCommands(), (QStringList{"actionZoomIn", "actionZoomOut"}));
    QVERIFY(!window_->imageView()->acceptDrops());
    QVERIFY(progressBar()->isVisible());
    QVERIFY(progressTimer()->isActive());
    QCOMPARE(progressTimer()->interval(), 200);

    QTRY_COMPARE_WITH_TIMEOUT(window_->state(), Finish, kRunTimeoutMs);
    // The status tells how long the run took, in tenths of a second.
    QVERIFY2(QRegularExpression(QStringLiteral("^Finish\\. \\d+\\.\\d s$")).match(status()).hasMatch(),
             qPrintable(status()));
    const QString finishStatus = status();
    QCOMPARE(enabledCommands(), finished);
    QVERIFY(window_->imageView()->acceptDrops());
    QVERIFY(!progressBar()->isVisible());
    QVERIFY(!progressTimer()->isActive());
    QCOMPARE(window_->runController()->progress(), 0);
    QCOMPARE(window_->shownProgress(), 5);
    // The bar only ever moved forward and stayed below 100.
    int last = 0;
    for (const QList<QVariant>& change : barValues) {
        const int value = change.at(0).toInt();
        QVERIFY2(value >= last && value <= 99, qPrintable(QString::number(value)));
        last = value;
    }

    // The result is on display: same size, deblurred, not the opened picture.
    const QImage result = window_->resultPicture();
    QCOMPARE(result.size(), scene_.size());
    QCOMPARE(result.format(), QImage::Format_RGB888);
    QVERIFY(!samePicture(result, scene_));
    QVERIFY(samePicture(shownPicture(), result));

    // The worker and its thread are gone once the result is in.
    QTRY_COMPARE(RunController::liveRuns(), 0);
    QTRY_VERIFY(window_->findChildren<QThread*>().isEmpty());

    // Undo shows the opened picture, a second undo the result again.
    action("actionUndo")->trigger();
    QCOMPARE(window_->state(), Finish);
    QVERIFY(samePicture(shownPicture(), scene_));
    QCOMPARE(status(), finishStatus);
    // Saving now writes the picture on display, the opened one.
    action("actionSave")->trigger();
    QVERIFY(samePicture(QImage(QDir(workDir_).filePath("scene_deblur.png")), scene_));
    action("actionUndo")->trigger();
    QVERIFY(samePicture(shownPicture(), result));

    // A second run works on the shown result: it becomes the source.
    action("actionStart")->trigger();
    QCOMPARE(window_->state(), Running);
    QVERIFY(samePicture(window_->sourcePicture(), result));
    QTRY_COMPARE_WITH_TIMEOUT(window_->state(), Finish, kRunTimeoutMs);
    QVERIFY(!samePicture(window_->resultPicture(), result));
    pressOnView();
    QVERIFY(samePicture(shownPicture(), result));
    releaseOnView();
    QVERIFY(samePicture(shownPicture(), window_->resultPicture()));

    // Closing returns to Ready with an empty view.
    action("actionCloseFile")->trigger();
    QCOMPARE(window_->state(), Ready);
    QCOMPARE(status(), QStringLiteral("Ready."));
    QCOMPARE(enabledCommands(), QStringList{"actionOpen"});
    QVERIFY(window_->imageView()->pixmap().isNull());
}

void WorkflowTest::progressSteps_data()
{
    QTest::addColumn<int>("progress");
    QTest::addColumn<int>("shown");
    QTest::addColumn<int>("bar");
    QTest::addColumn<int>("shownAfter");

    QTest::newRow("before set-up") << 0 << 5 << 0 << 5;
    QTest::newRow("still before set-up") << 4 << 5 << 4 << 5;
    QTest::newRow("estimation starts") << 5 << 5 << 9 << 9;
    QTest::newRow("estimation creeps") << 50 << 17 << 21 << 21;
    QTest::newRow("estimation held at 60") << 55 << 58 << 60 << 62;
    QTest::newRow("deconvolution starts at 60") << 60 << 9 << 60 << 13;
    QTest::newRow("deconvolution creeps") << 60 << 70 << 74 << 74;
    QTest::newRow("deconvolution held at 90") << 89 << 88 << 90 << 92;
    QTest::newRow("merging shows the counter") << 90 << 20 << 90 << 20;
    QTest::newRow("done shows the counter") << 99 << 120 << 99 << 120;
}

void WorkflowTest::progressSteps()
{
    QFETCH(int, progress);
    QFETCH(int, shown);
    QFETCH(int, bar);
    QFETCH(int, shownAfter);

    // The bar's rule on its own: the run's percentage and the creeping value
    // before one timer tick, the bar and the creeping value after it.
    ProgressAnimation animation(shown);
    QCOMPARE(animation.next(progress), bar);
    QCOMPARE(animation.shown(), shownAfter);
}

void WorkflowTest::saveNames_data()
{
    QTest::addColumn<QString>("opened");
    QTest::addColumn<QString>("saved");

    QTest::newRow("plain") << "cat.png" << "cat_deblur.png";
    QTest::newRow("several dots") << "a.b.png" << "a.b_deblur.png";
    QTest::newRow("ppm") << "photo.ppm" << "photo_deblur.ppm";
    QTest::newRow("bmp") << "shot.bmp" << "shot_deblur.bmp";
}

void WorkflowTest::saveNames()
{
    QFETCH(QString, opened);
    QFETCH(QString, saved);

    const QString path = QDir(pictureDir_).filePath(opened);
    QVERIFY(scene_.save(path));
    openPicture(path);
    QFile::remove(QDir(workDir_).filePath(saved));

    action("actionSave")->trigger();
    // The message names the whole path written.
    QCOMPARE(status(), QStringLiteral("Image saved to ") +
                           QDir::toNativeSeparators(QDir(workDir_).filePath(saved)) +
                           QStringLiteral("."));
    // Written to the working directory, not next to the opened picture.
    QVERIFY(QFileInfo::exists(QDir(workDir_).filePath(saved)));
    QVERIFY(!QFileInfo::exists(QDir(pictureDir_).filePath(saved)));
    QVERIFY(samePicture(QImage(QDir(workDir_).filePath(saved)), scene_));
}

void WorkflowTest::saveAsWritesShownPicture()
{
    openPicture(scenePath_);
    const QString target = QDir(workDir_).filePath("chosen name.bmp");
    QFile::remove(target);
    answerFileDialog(target);
    action("actionSaveAs")->trigger();
    QCOMPARE(status(), QStringLiteral("Image saved."));
    QVERIFY(samePicture(QImage(target), scene_));
    // Save as leaves the remembered file name alone.
    QCOMPARE(window_->filePath(), scenePath_);
}

void WorkflowTest::saveFailureIsReported()
{
    // A PNG under a name whose suffix no writer knows: it opens (the reader
    // looks at the content) but cannot be saved under the same suffix.
    const QString path = writePicture("odd.xyz", scene_);
    openPicture(path);
    const QString target = QDir(workDir_).filePath("odd_deblur.xyz");

    action("actionSave")->trigger();
    QVERIFY2(status().startsWith(QStringLiteral("Failed to save the image to ") +
                                 QDir::toNativeSeparators(target)),
             qPrintable(status()));
    QVERIFY(!QFileInfo::exists(target));

    // A target that cannot be opened for writing (here a folder of that
    // name) gets the message box with the system's reason; nothing else changes.
    const QString blocked = writePicture("blocked.png", scene_);
    openPicture(blocked);
    QVERIFY(QDir(workDir_).mkpath("blocked_deblur.png"));
    QString boxTitle;
    QString boxText;
    answerNextDialog<QMessageBox>([&boxTitle, &boxText](QMessageBox* box) {
        boxTitle = box->windowTitle();
        boxText = box->text();
        box->accept();
    });
    const QString before = status();
    action("actionSave")->trigger();
    QCOMPARE(boxTitle, QStringLiteral("Unable to open file"));
    QVERIFY(!boxText.isEmpty());
    QCOMPARE(status(), before);
    QVERIFY(QDir(workDir_).rmdir("blocked_deblur.png"));
}

void WorkflowTest::pressAndHoldCompares()
{
    openPicture(scenePath_);
    // Before a result a press changes nothing.
    pressOnView();
    QVERIFY(samePicture(shownPicture(), scene_));
    releaseOnView();

    runToFinish();
    const QImage result = window_->resultPicture();
    QVERIFY(samePicture(shownPicture(), result));
    pressOnView();
    QVERIFY(samePicture(shownPicture(), scene_));
    releaseOnView();
    QVERIFY(samePicture(shownPicture(), result));
    QCOMPARE(window_->state(), Finish);
}

void WorkflowTest::zoomLimits_data()
{
    QTest::addColumn<int>("zoomIns");
    QTest::addColumn<int>("zoomOuts");
    QTest::addColumn<bool>("zoomInEnabled");
    QTest::addColumn<bool>("zoomOutEnabled");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QSize>("labelSize");

    // A 200 x 150 picture fits unscaled (fit 1.0): margin 20, label 240 x 190.
    // 1.25^4 = 2.44 < 3, 1.25^5 = 3.05; 0.8^7 = 0.21 > 0.2, 0.8^8 = 0.17.
    // One step in: 250 x 187.5 -> 250 x 188, margin 25. One out: 160 x 120,
    // margin 16.
    QTest::newRow("one in") << 1 << 0 << true << true << "125%" << QSize(300, 238);
    QTest::newRow("four in") << 4 << 0 << true << true << "244%" << QSize();
    QTest::newRow("five in") << 5 << 0 << false << true << "305%" << QSize();
    QTest::newRow("one out") << 0 << 1 << true << true << "80%" << QSize(192, 152);
    QTest::newRow("seven out") << 0 << 7 << true << true << "20%" << QSize();
    QTest::newRow("eight out") << 0 << 8 << true << false << "16%" << QSize();
}

void WorkflowTest::zoomLimits()
{
    QFETCH(int, zoomIns);
    QFETCH(int, zoomOuts);
    QFETCH(bool, zoomInEnabled);
    QFETCH(bool, zoomOutEnabled);
    QFETCH(QString, message);
    QFETCH(QSize, labelSize);

    openPicture(writePicture("small.png", blurredScene(200, 150)));
    QCOMPARE(window_->imageView()->fitScale(), 1.0);
    QCOMPARE(window_->imageView()->widget()->size(), QSize(240, 190));
    QCOMPARE(window_->imageView()->widget()->property("margin").toInt(), 20);

    for (int i = 0; i < zoomIns; ++i)
        action("actionZoomIn")->trigger();
    for (int i = 0; i < zoomOuts; ++i)
        action("actionZoomOut")->trigger();
    QCOMPARE(action("actionZoomIn")->isEnabled(), zoomInEnabled);
    QCOMPARE(action("actionZoomOut")->isEnabled(), zoomOutEnabled);
    QCOMPARE(status(), message);
    if (labelSize.isValid())
        QCOMPARE(window_->imageView()->widget()->size(), labelSize);

    // Any state change enables both again.
    openPicture(scenePath_);
    QVERIFY(action("actionZoomIn")->isEnabled());
    QVERIFY(action("actionZoomOut")->isEnabled());
}

void WorkflowTest::largePictureIsFitted()
{
    const int w = 2400;
    const int h = 1800;
    openPicture(writePicture("large.png", blurredScene(w, h)));
    const QSize viewport = window_->imageView()->viewport()->size();
    // margin 240: the framed picture is 2880 x 2280.
    const float expected = std::min(float(viewport.width()) / 2880.0f, float(viewport.height()) / 2280.0f);
    QVERIFY(expected < 1.0f);
    QCOMPARE(window_->imageView()->fitScale(), double(expected));
    QCOMPARE(window_->imageView()->scale(), double(expected));
    const int sw = int(std::lround(w * double(expected)));
    const int sh = int(std::lround(h * double(expected)));
    const int m = int(0.1 * std::max(sw, sh));
    QCOMPARE(window_->imageView()->widget()->size(), QSize(sw + 2 * m, sh + 2 * m));
    // Fitting says nothing about the zoom.
    QCOMPARE(status(), QStringLiteral("Loaded."));

    // Zooming keeps the point at the centre of the view in place.
    // Centre of the view as a fraction of the content's length.
    QScrollBar* bar = window_->imageView()->horizontalScrollBar();
    const auto centre = [bar]() {
        return (bar->value() + bar->pageStep() / 2.0) / (bar->maximum() + bar->pageStep());
    };
    action("actionZoomIn")->trigger();
    action("actionZoomIn")->trigger();
    bar->setValue(bar->maximum() / 3);
    const double before = centre();
    action("actionZoomIn")->trigger();
    QVERIFY(bar->maximum() > 0);
    QVERIFY2(std::abs(centre() - before) < 0.01,
             qPrintable(QStringLiteral("%1 -> %2").arg(before).arg(centre())));
}

void WorkflowTest::dropOpensFirstValidFile()
{
    const QString first = writePicture("first.png", blurredScene(64, 48));
    const QString second = writePicture("second.png", scene_);
    QVERIFY(dropUrls({QUrl(QStringLiteral("https://example.com/remote.png")),
                      QUrl::fromLocalFile(first), QUrl::fromLocalFile(second)}));

    QCOMPARE(window_->state(), Loaded);
    QCOMPARE(window_->filePath(), first);
    QVERIFY(samePicture(shownPicture(), blurredScene(64, 48)));
}

void WorkflowTest::dropWithoutUrlsIsRefused()
{
    QMimeData mime;
    mime.setText(QStringLiteral("just some text"));
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window_->imageView()->viewport(), &enter);
    QVERIFY(!enter.isAccepted());
    QCOMPARE(window_->state(), Ready);
}

void WorkflowTest::unreadableFileChangesNothing()
{
    openPicture(scenePath_);
    const qint64 shownKey = window_->imageView()->pixmap().cacheKey();

    const QString broken = QDir(pictureDir_).filePath("broken.png");
    QFile file(broken);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("this is not a picture");
    file.close();

    for (const QString& path : {broken, QDir(pictureDir_).filePath("missing.png")}) {
        window_->openFile(QUrl::fromLocalFile(path));
        QCOMPARE(status(), QStringLiteral("Failed to read the image."));
        QCOMPARE(window_->state(), Loaded);
        QCOMPARE(window_->filePath(), scenePath_);
        QCOMPARE(window_->imageView()->pixmap().cacheKey(), shownKey);
        QVERIFY(samePicture(window_->sourcePicture(), scene_));
    }
}

void WorkflowTest::awkwardFileNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("spaces") << QStringLiteral("my holiday photo.png");
    QTest::newRow("hash") << QStringLiteral("shot #2.png");
    QTest::newRow("percent") << QStringLiteral("100%41 sharp%.png");
    QTest::newRow("question mark") << QStringLiteral("why?.png");
    QTest::newRow("non-ASCII") << QString::fromUtf8("Ünïcødé ß 写真.png");
}

void WorkflowTest::awkwardFileNames()
{
    QFETCH(QString, name);
    const QString path = writePicture(name, scene_);
    QVERIFY(QFileInfo::exists(path));

    // Opened as the open command does it.
    window_->openFile(QUrl::fromLocalFile(path));
    QCOMPARE(window_->state(), Loaded);
    QCOMPARE(window_->filePath(), path);

    // Dropped.
    window_->closeFile();
    QVERIFY(dropUrls({QUrl::fromLocalFile(path)}));
    QCOMPARE(window_->state(), Loaded);
    QCOMPARE(window_->filePath(), path);

    // Saved under the same awkward base name.
    const QString saved = QFileInfo(name).completeBaseName() + QStringLiteral("_deblur.png");
    action("actionSave")->trigger();
    // The message names the whole path written.
    QCOMPARE(status(), QStringLiteral("Image saved to ") +
                           QDir::toNativeSeparators(QDir(workDir_).filePath(saved)) +
                           QStringLiteral("."));
    QVERIFY(samePicture(QImage(QDir(workDir_).filePath(saved)), scene_));
}

void WorkflowTest::browseWithWizard()
{
    action("actionPopWizard")->setChecked(true);

    // Cancelling the wizard opens nothing.
    answerFileDialog(scenePath_);
    answerNextDialog<QWizard>([](QWizard* wizard) { wizard->reject(); });
    action("actionOpen")->trigger();
    QCOMPARE(window_->state(), Ready);

    // A custom size of 20 becomes 21 x 21 with the blur size Custom; the
    // wizard sits centred over the window.
    QRect wizardGeometry;
    answerFileDialog(scenePath_);
    answerNextDialog<QWizard>([&wizardGeometry](QWizard* wizard) {
        wizardGeometry = QRect(wizard->pos(), wizard->size());
        wizard->next();
        QList<QRadioButton*> buttons = wizard->currentPage()->findChildren<QRadioButton*>();
        for (QRadioButton* button : buttons)
            if (button->text() == QStringLiteral("&Custom"))
                button->setChecked(true);
        wizard->currentPage()->findChild<QSlider*>()->setValue(20);
        wizard->next();
        for (QCheckBox* box : wizard->currentPage()->findChildren<QCheckBox*>())
            if (box->text() == QStringLiteral("Reduce &noise"))
                box->setChecked(true);
        wizard->accept();
    });
    action("actionOpen")->trigger();
    QCOMPARE(window_->state(), Loaded);
    QCOMPARE(window_->filePath(), scenePath_);
    QCOMPARE(blurSizeBox()->currentIndex(), 3);
    QCOMPARE(heightBox()->value(), 21);
    QCOMPARE(widthBox()->value(), 21);
    QVERIFY(noiseBox()->isChecked());
    QVERIFY(ringBox()->isChecked());
    QCOMPARE(wizardGeometry.topLeft(),
             QPoint(window_->x() + window_->width() / 2 - wizardGeometry.width() / 2,
                    window_->y() + window_->height() / 2 - wizardGeometry.height() / 2));
}

void WorkflowTest::pictureTooSmallIsRefused()
{
    openPicture(writePicture("tiny.png", blurredScene(24, 18)));
    blurSizeBox()->setCurrentIndex(2);  // Large, 51 px
    action("actionStart")->trigger();
    QCOMPARE(window_->state(), Loaded);
    QVERIFY2(status().contains(QStringLiteral("too small")), qPrintable(status()));
    QVERIFY(window_->findChildren<QThread*>().isEmpty());
    QCOMPARE(RunController::liveRuns(), 0);
    QVERIFY(action("actionStart")->isEnabled());
}

void WorkflowTest::failedRunReturnsToLoaded_data()
{
    QTest::addColumn<qint64>("failAbove");
    // The picture (96 x 72 x 3 = 20736 samples) is converted on the main
    // thread; the deconvolution's first padded plane (256 x 256) is made on
    // the worker thread.
    QTest::newRow("on the worker thread") << qint64(60000);
    QTest::newRow("converting the picture") << qint64(1000);
}

void WorkflowTest::failedRunReturnsToLoaded()
{
    QFETCH(qint64, failAbove);
    openPicture(scenePath_);
    const qint64 shownKey = window_->imageView()->pixmap().cacheKey();
    failNextAllocationAbove(failAbove);
    action("actionStart")->trigger();
    QTRY_COMPARE_WITH_TIMEOUT(window_->state(), Loaded, kRunTimeoutMs);
    failNextAllocationAbove(0);

    QCOMPARE(status(), QStringLiteral("Deblurring failed (not enough memory); the picture is unchanged."));
    QCOMPARE(window_->imageView()->pixmap().cacheKey(), shownKey);
    QVERIFY(samePicture(window_->sourcePicture(), scene_));
    QVERIFY(!progressBar()->isVisible());
    QVERIFY(!progressTimer()->isActive());
    QCOMPARE(enabledCommands(), (QStringList{"actionOpen", "actionSave", "actionSaveAs",
                                             "actionCloseFile", "actionStart", "actionZoomIn",
                                             "actionZoomOut"}));
    QVERIFY(window_->imageView()->acceptDrops());
    QTRY_COMPARE(RunController::liveRuns(), 0);
    QTRY_VERIFY(window_->findChildren<QThread*>().isEmpty());

    // The next run works.
    runToFinish();
    QVERIFY2(status().startsWith(QStringLiteral("Finish. ")), qPrintable(status()));
}

void WorkflowTest::rejectedKernelIsExplained()
{
    // A grey step edge with a 3 x 3 kernel: the estimate is two isolated
    // spikes, which the kernel check turns down.
    const QImage step = greyStep(64, 48);
    // An 8-bit paletted BMP reads back as 8-bit indexed.
    const QString path = QDir(pictureDir_).filePath("step.bmp");
    QVERIFY(step.save(path, "BMP"));
    openPicture(path);
    QCOMPARE(window_->sourcePicture().format(), QImage::Format_Indexed8);
    blurSizeBox()->setCurrentIndex(3);
    heightBox()->setValue(3);
    widthBox()->setValue(3);
    runToFinish();

    QVERIFY2(status().contains(QStringLiteral("No reliable blur kernel")), qPrintable(status()));
    QVERIFY2(status().contains(QStringLiteral("unchanged")), qPrintable(status()));
    QCOMPARE(window_->resultPicture().format(), QImage::Format_Indexed8);
    QVERIFY(samePicture(window_->resultPicture(), step));
    QVERIFY(action("actionUndo")->isEnabled());
}

// A menu passed over (or opened and closed with nothing chosen) sends the
// window empty status tips; the run's message, with the size found and the
// warnings, must come back afterwards instead of leaving a blank bar. A tip
// with text is still shown while it lasts.
void WorkflowTest::finishMessageOutlivesMenus()
{
    openPicture(scenePath_);
    blurSizeBox()->setCurrentIndex(WindowOptions::kAutoBlurSize);
    runToFinish();
    const QString finished = status();
    QVERIFY2(finished.startsWith(QStringLiteral("Finish. ")), qPrintable(finished));
    QVERIFY2(finished.contains(QStringLiteral("Blur size found: ")), qPrintable(finished));

    for (QMenu* menu : window_->menuBar()->findChildren<QMenu*>()) {
        menu->popup(QPoint(0, 0));
        for (QAction* item : menu->actions())
            if (!item->isSeparator() && item->isVisible())
                menu->setActiveAction(item);
        menu->hide();
        QCOMPARE(status(), finished);
    }

    QMenu* fileMenu = window_->menuBar()->findChild<QMenu*>();
    QVERIFY(fileMenu);
    QStatusTipEvent tip(QStringLiteral("Save the deblurred picture"));
    QApplication::sendEvent(window_->menuBar(), &tip);
    QCOMPARE(status(), QStringLiteral("Save the deblurred picture"));
    QStatusTipEvent none{QString()};
    QApplication::sendEvent(window_->menuBar(), &none);
    QCOMPARE(status(), finished);

    // A message of the window's own replaces the one to come back to.
    window_->zoomIn();
    const QString zoomed = status();
    QVERIFY2(zoomed.endsWith(QLatin1Char('%')), qPrintable(zoomed));
    QApplication::sendEvent(window_->menuBar(), &none);
    QCOMPARE(status(), zoomed);
}

// The bar cuts a message wider than the window (a refusal with its advice
// and warnings easily is); the whole of it is the bar's tool tip, and a
// status tip passing over does not take that away.
void WorkflowTest::longMessageCanBeReadWhole()
{
    const QImage step = greyStep(64, 48);
    const QString path = QDir(pictureDir_).filePath("step-long.bmp");
    QVERIFY(step.save(path, "BMP"));
    openPicture(path);
    blurSizeBox()->setCurrentIndex(3);
    heightBox()->setValue(3);
    widthBox()->setValue(3);
    window_->resize(420, window_->height());
    runToFinish();

    QStatusBar* bar = window_->statusBar();
    const QString finished = status();
    QVERIFY2(finished.contains(QStringLiteral("try another blur size.")), qPrintable(finished));
    QVERIFY2(bar->fontMetrics().horizontalAdvance(finished) > bar->width(),
             qPrintable(QStringLiteral("%1 px wide bar").arg(bar->width())));
    QCOMPARE(bar->toolTip(), finished);

    QStatusTipEvent tip(QStringLiteral("Open a file"));
    QApplication::sendEvent(window_->menuBar(), &tip);
    QCOMPARE(bar->toolTip(), finished);
    QStatusTipEvent none{QString()};
    QApplication::sendEvent(window_->menuBar(), &none);
    QCOMPARE(bar->toolTip(), finished);
}

void WorkflowTest::greyPictureStaysGrey_data()
{
    QTest::addColumn<int>("format");
    QTest::newRow("grey 8 bits") << int(QImage::Format_Grayscale8);
    QTest::newRow("grey 16 bits") << int(QImage::Format_Grayscale16);
}

void WorkflowTest::greyPictureStaysGrey()
{
    // A picture stored grey runs as one channel and is saved grey, as the
    // command-line tool does it.
    QFETCH(int, format);
    const QImage grey = scene_.convertToFormat(QImage::Format(format));
    QVERIFY(grey.isGrayscale());
    const QString path = writePicture(QStringLiteral("grey%1.png").arg(format), grey);
    openPicture(path);
    QCOMPARE(int(window_->sourcePicture().format()), format);

    QSignalSpy runs(window_->runController(), &RunController::finished);
    runToFinish();
    QCOMPARE(runs.count(), 1);
    const RunOutcome outcome = runs.at(0).at(0).value<RunOutcome>();
    QVERIFY(!outcome.failed());
    QCOMPARE(outcome.result->picture.channels, 1);
    QCOMPARE(outcome.result->picture.width, scene_.width());
    QCOMPARE(outcome.result->picture.height, scene_.height());
    QVERIFY(!samePicture(window_->resultPicture(), grey));

    action("actionSave")->trigger();
    const QString savedName = QFileInfo(path).completeBaseName() + QStringLiteral("_deblur.png");
    QCOMPARE(status(), QStringLiteral("Image saved to ") +
                           QDir::toNativeSeparators(QDir(workDir_).filePath(savedName)) +
                           QStringLiteral("."));
    const QImage saved(QDir(workDir_).filePath(savedName));
    // In the source's depth: 8 bits stay 8, 16 stay 16.
    QCOMPARE(int(saved.format()), format);
    QVERIFY(samePicture(saved, window_->resultPicture()));
    // Every sample is the run's grey value * 255 truncated, or * 65535 rounded.
    for (const QPoint at : {QPoint(0, 0), QPoint(40, 30), QPoint(95, 71)}) {
        const float sample = outcome.result->picture.at(at.x(), at.y());
        if (format == QImage::Format_Grayscale16)
            QCOMPARE(int(reinterpret_cast<const quint16*>(saved.constScanLine(at.y()))[at.x()]),
                     int(qBound(0.0f, sample, 1.0f) * 65535.0f + 0.5f));
        else
            QCOMPARE(qGray(saved.pixel(at)), int(sample * 255.0f));
    }
}

void WorkflowTest::closeDuringRunWaitsForResult()
{
    openPicture(scenePath_);
    action("actionStart")->trigger();
    QCOMPARE(window_->state(), Running);
    QVERIFY(!window_->close());
    QVERIFY(window_->isVisible());
    QVERIFY2(status().contains(QStringLiteral("Finishing")), qPrintable(status()));

    QTRY_VERIFY_WITH_TIMEOUT(!window_->isVisible(), kRunTimeoutMs);
    QCOMPARE(window_->state(), Finish);
    QTRY_COMPARE(RunController::liveRuns(), 0);
    QTRY_VERIFY(window_->findChildren<QThread*>().isEmpty());
}

void WorkflowTest::destroyDuringRunWaits()
{
    openPicture(scenePath_);
    action("actionStart")->trigger();
    QCOMPARE(window_->state(), Running);
    // The destructor waits for the worker instead of destroying its thread.
    window_.reset();
    QTRY_COMPARE(RunController::liveRuns(), 0);
}

QTEST_MAIN(WorkflowTest)
#include "test_workflow.moc"
