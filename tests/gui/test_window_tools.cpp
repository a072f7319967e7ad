// The window's tools around a run: the kernel panel and its files, the
// estimation region, cancelling, the questions that keep a result from being
// lost, the Method menu, the Auto blur size and the JPEG quality.

#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QInputDialog>
#include <QLabel>
#include <QMessageBox>
#include <QSettings>
#include <QSignalSpy>
#include <QSpinBox>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <memory>

#include "app/file_filters.h"
#include "app/image_view.h"
#include "app/kernel_view.h"
#include "app/lucento_main.h"
#include "app/run_controller.h"
#include "imgproc/image.h"
#include "picture/kernel_file.h"
#include "window_test_support.h"

using namespace window_test;

// Drives a real LucentoMain through its actions, mouse and keys, then checks its state, pictures,
// status line and files. Before each row init clears the stored settings and makes a fresh window,
// whose questions are recorded in questions_ and answered from answer_ instead of by a box. A
// typical test opens a picture, triggers Start and spins the event loop until the run on the
// worker thread hands back its outcome. cleanup then waits for any run still going and checks that
// none is left. Pictures, saved results and redirected settings lie under root_, which
// initTestCase prepares first.
Q_DECLARE_METATYPE(QMessageBox::StandardButton)

namespace {

// The commands this file is about, in a fixed order.
const char* const kToolCommands[] = {"actionCancel", "actionSelectRegion", "actionClearRegion",
                                     "actionExportKernel", "actionDeblurWithKernel"};

// A question the window asked.
struct Question {
    // Tells the kinds of question apart: the tests expect "Replace file" or "Unsaved result".
    QString title;
    // For a replace question this holds the target's path with the platform's own separators.
    QString text;
};

}  // namespace

// QtTest calls initTestCase once and puts init and cleanup around every row, so rows share the
// files on disk but not the window, the questions or the answer.
class WindowToolsTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void commandStates_data();
    void commandStates();
    void kernelPicture();
    void kernelViewFollowsResult();
    void exportKernel_data();
    void exportKernel();
    void deblurWithKernelFile();
    void unreadableKernelFile();
    void regionDrag_data();
    void regionDrag();
    void regionReachesRun();
    void regionTooSmall();
    void cancelLongRun();
    void cancelFromFinish();
    void replaceQuestion_data();
    void replaceQuestion();
    void unsavedResultQuestion_data();
    void unsavedResultQuestion();
    void failedSaveKeepsResult();
    void failedRunKeepsUnsavedResult_data();
    void failedRunKeepsUnsavedResult();
    void noQuestionWithoutNewResult();
    void methodStoredAndRestored_data();
    void methodStoredAndRestored();
    void autoBlurSize();
    void jpegQuality();
    void openFilterListsReadableFormats();

private:
    // Gives null for a name the window does not have. Callers other than enabledTools use the
    // pointer straight away.
    QAction* action(const char* name) const
    {
        return window_->findChild<QAction*>(QString::fromLatin1(name));
    }
    // Lists names in the order of kToolCommands, so expected lists must keep that order too.
    QStringList enabledTools() const;
    QString status() const { return window_->statusBar()->currentMessage(); }
    QComboBox* blurSizeBox() const
    {
        return window_->findChild<QComboBox*>(QStringLiteral("blurSizeComboBox"));
    }
    KernelView* kernelView() const { return window_->imageView()->kernelView(); }
    QString writePicture(const QString& name, const QImage& picture);
    // A failing check in a helper like this one returns from the helper alone; the calling test
    // goes on, already marked as failed.
    void openPicture(const QString& path);
    void runToFinish();
    // Leaves the window in the named state. For "running" it returns with the run still going, and
    // the caller has to wait for its end.
    void reachState(const QString& state, bool withRegion);
    // Drags on the picture's label from one picture pixel to another.
    void dragOnPicture(const QPoint& from, const QPoint& to);
    QPoint labelPoint(const QPoint& pixel) const;
    // Makes a fresh window, as a new session would (the old one stores its options).
    void restartWindow();
    // The path the window is expected to save to for an opened file.
    QString savedPath(const QString& opened) const;

    QTemporaryDir root_;
    QString pictureDir_;
    QString workDir_;
    QString scenePath_;
    QImage scene_;
    // The window's question callback captures this object and writes to questions_. That member is
    // destroyed before window_, so cleanup resets the window while both still exist.
    std::unique_ptr<LucentoMain> window_;
    QList<Question> questions_;
    // The answer for every question until a test changes it. With Discard, opening or closing over
    // an unsaved result simply goes on.
    QMessageBox::StandardButton answer_ = QMessageBox::Discard;
};

void WindowToolsTest::initTestCase()
{
    QVERIFY(root_.isValid());
    // Installing a handler returns the one before it, which is kept in testMessageHandler.
    testMessageHandler = qInstallMessageHandler(quietHandler);
    // Both paths are set before the first QSettings object is made, since a path applies to
    // objects created later.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, root_.filePath("settings"));
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, root_.filePath("settings"));
    pictureDir_ = root_.filePath("pictures");
    workDir_ = root_.filePath("work");
    QVERIFY(QDir().mkpath(pictureDir_));
    QVERIFY(QDir().mkpath(workDir_));
    // Save writes into the working directory, and savedPath counts on it being this one.
    QVERIFY(QDir::setCurrent(workDir_));
    // 200 x 150 pixels: the regions and drags in the tests below are chosen to lie inside this
    // size.
    scene_ = blurredScene(200, 150);
    scenePath_ = writePicture("scene.png", scene_);
}

void WindowToolsTest::init()
{
    // cleanup has already destroyed the previous window, which stores its options on the way out,
    // so nothing writes old values back after this clear.
    QSettings(QStringLiteral("TIVM"), QStringLiteral("Lucento")).clear();
    questions_.clear();
    answer_ = QMessageBox::Discard;
    restartWindow();
}

void WindowToolsTest::restartWindow()
{
    // The old window must be gone before the new one is made. A plain assignment would build the
    // new window first, and it would read the settings before the old one had stored its options.
    window_.reset();
    window_ = std::make_unique<LucentoMain>();
    window_->setAsker([this](const QString& title, const QString& text,
                             QMessageBox::StandardButtons buttons, QMessageBox::StandardButton) {
        // Recorded before it is answered, so tests can count the questions. With answer_ set to
        // Save, an unsaved-result question gets Save and a replace question that follows gets Yes;
        // with Cancel, a replace question gets No.
        questions_.append(Question{title, text});
        // Replace questions have Yes and No; the answer maps onto them.
        if (!buttons.testFlag(answer_))
            return answer_ == QMessageBox::Discard || answer_ == QMessageBox::Save
                       ? QMessageBox::Yes
                       : QMessageBox::No;
        return answer_;
    });
    action("actionPopWizard")->setChecked(false);
    window_->show();
    QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
}

void WindowToolsTest::cleanup()
{
    // A test that failed half-way may leave a run going. Waiting here keeps it from reaching into
    // the next test.
    if (window_ && window_->state() == Running)
        QTRY_VERIFY_WITH_TIMEOUT(window_->state() != Running, kRunTimeoutMs);
    window_.reset();
    // The count covers runs of all controllers, so one left over would upset later checks for 0.
    QTRY_COMPARE(RunController::liveRuns(), 0);
}

QString WindowToolsTest::writePicture(const QString& name, const QImage& picture)
{
    // The suffix of the name picks the file format.
    const QString path = QDir(pictureDir_).filePath(name);
    if (!picture.save(path))
        qWarning("could not write %s", qPrintable(path));
    return path;
}

QString WindowToolsTest::savedPath(const QString& opened) const
{
    // "scene.png" becomes "scene_deblur.png" in the working directory. completeBaseName cuts just
    // the last suffix, so "a.b.png" would give "a.b_deblur.png".
    return QDir(workDir_).filePath(QFileInfo(opened).completeBaseName() + "_deblur." +
                                   QFileInfo(opened).suffix());
}

void WindowToolsTest::openPicture(const QString& path)
{
    window_->openFile(QUrl::fromLocalFile(path));
    QCOMPARE(window_->state(), Loaded);
}

void WindowToolsTest::runToFinish()
{
    action("actionStart")->trigger();
    // The outcome comes in through the event loop, which has not turned since the trigger, so the
    // state is still Running however short the run.
    QCOMPARE(window_->state(), Running);
    // A failed run ends in Loaded instead, so it shows up here as a timeout.
    QTRY_COMPARE_WITH_TIMEOUT(window_->state(), Finish, kRunTimeoutMs);
}

QStringList WindowToolsTest::enabledTools() const
{
    QStringList names;
    for (const char* name : kToolCommands) {
        // A missing action goes into the list under a "missing:" name, so the comparison fails
        // with that name in its message instead of on a null pointer.
        QAction* a = action(name);
        if (!a)
            names << QStringLiteral("missing:") + QString::fromLatin1(name);
        else if (a->isEnabled())
            names << QString::fromLatin1(name);
    }
    return names;
}

// Where a picture pixel's centre lies on the label: the label draws the
// picture scaled into its area inside the margin.
QPoint WindowToolsTest::labelPoint(const QPoint& pixel) const
{
    auto* label = qobject_cast<QLabel*>(window_->imageView()->widget());
    // The margin lies on both sides, so it is taken off twice for the scale and added once for the
    // offset.
    const int m = label->margin();
    const QSize picture = window_->imageView()->pixmap().size();
    const double sx = double(label->width() - 2 * m) / picture.width();
    const double sy = double(label->height() - 2 * m) / picture.height();
    // Half a pixel is added to aim at the centre. At scale 0.64 and without a margin, pixel 50
    // gives 50.5 * 0.64 = 32.32, so 32, and 32 / 0.64 leads back to 50.
    return QPoint(int(std::floor(m + (pixel.x() + 0.5) * sx)),
                  int(std::floor(m + (pixel.y() + 0.5) * sy)));
}

void WindowToolsTest::dragOnPicture(const QPoint& from, const QPoint& to)
{
    QWidget* label = window_->imageView()->widget();
    QTest::mousePress(label, Qt::LeftButton, Qt::NoModifier, labelPoint(from));
    // The move stops half-way, so the region's end corner has to come from the position of the
    // release.
    QTest::mouseMove(label, labelPoint((from + to) / 2));
    QTest::mouseRelease(label, Qt::LeftButton, Qt::NoModifier, labelPoint(to));
}

void WindowToolsTest::reachState(const QString& state, bool withRegion)
{
    // init has already left an empty window, so there is nothing to do.
    if (state == QLatin1String("ready"))
        return;
    openPicture(scenePath_);
    if (withRegion) {
        // Set directly and not by a drag, so the command states do not depend on the mouse
        // handling.
        window_->setRegion(QRect(20, 10, 150, 120));
        QCOMPARE(window_->region(), QRect(20, 10, 150, 120));
    }
    if (state == QLatin1String("finish"))
        runToFinish();
    if (state == QLatin1String("running")) {
        // Switched on before Start so that commandStates can see the run switch it off.
        action("actionSelectRegion")->setChecked(true);
        action("actionStart")->trigger();
        QCOMPARE(window_->state(), Running);
    }
}

void WindowToolsTest::commandStates_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<bool>("withRegion");
    QTest::addColumn<QStringList>("enabled");

    QTest::newRow("ready") << "ready" << false << QStringList();
    QTest::newRow("loaded") << "loaded" << false
                            << QStringList{"actionSelectRegion", "actionDeblurWithKernel"};
    QTest::newRow("loaded, region")
        << "loaded" << true
        << QStringList{"actionSelectRegion", "actionClearRegion", "actionDeblurWithKernel"};
    QTest::newRow("running") << "running" << false << QStringList{"actionCancel"};
    // A region is set here, yet Clear stays off: the region must not change under a run.
    QTest::newRow("running, region") << "running" << true << QStringList{"actionCancel"};
    // Export comes on with Finish, because from then on there is a kernel to write.
    QTest::newRow("finish") << "finish" << false
                            << QStringList{"actionSelectRegion", "actionExportKernel",
                                           "actionDeblurWithKernel"};
    QTest::newRow("finish, region")
        << "finish" << true
        << QStringList{"actionSelectRegion", "actionClearRegion", "actionExportKernel",
                       "actionDeblurWithKernel"};
}

void WindowToolsTest::commandStates()
{
    QFETCH(QString, state);
    QFETCH(bool, withRegion);
    QFETCH(QStringList, enabled);

    reachState(state, withRegion);
    // For the running rows this comes before the event loop turns again, so the run cannot have
    // ended in between.
    QCOMPARE(enabledTools(), enabled);
    if (state == QLatin1String("running")) {
        // The region tool is off during a run, even when it was on before.
        QVERIFY(!action("actionSelectRegion")->isChecked());
        QTRY_COMPARE_WITH_TIMEOUT(window_->state(), Finish, kRunTimeoutMs);
        // Cancel is gone once the run is over.
        QVERIFY(!action("actionCancel")->isEnabled());
    }
}

void WindowToolsTest::kernelPicture()
{
    // Worked out by hand: the largest sample is white, the others in
    // proportion, rounded; negative samples are black.
    Image kernel(2, 3, 1);
    // The peak is 0.5, so 0.125 gives 0.25 * 255 = 63.75, rounded to 64; 0.25 gives 127.5, so 128;
    // 0.375 gives 191.25, so 191. The samples go row by row, two rows of three.
    const float samples[] = {0.0f, 0.125f, 0.5f, 0.25f, -0.05f, 0.375f};
    std::copy(std::begin(samples), std::end(samples), kernel.data);
    // The leading colons are needed: inside this test the plain name means the test method itself.
    const QImage picture = ::kernelPicture(kernel);
    QCOMPARE(picture.size(), QSize(3, 2));
    const int expected[2][3] = {{0, 64, 255}, {128, 0, 191}};
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
            QCOMPARE(qGray(picture.pixel(x, y)), expected[y][x]);
    // An empty kernel gives a null picture, not a picture of no size that someone would try to
    // draw.
    QVERIFY(::kernelPicture(Image()).isNull());

    // Blown up by whole steps up to 160 px: a 19-pixel kernel 8 times.
    KernelView view;
    Image big(19, 19, 1);
    // 19 * 19 = 361 equal samples, so the kernel sums to 1.
    std::fill(big.data, big.data + big.sampleCount(), 1.0f / 361);
    view.setKernel(big);
    // 160 / 19 is about 8.4, cut down to 8, which gives the 152 pixels checked below.
    QCOMPARE(view.zoom(), 8);
    QCOMPARE(view.sizeText(), QStringLiteral("Kernel 19 x 19 px"));
    auto* shown = view.findChild<QLabel*>(QStringLiteral("kernelPicture"));
    QCOMPARE(shown->pixmap(Qt::ReturnByValue).size(), QSize(152, 152));
    auto* text = view.findChild<QLabel*>(QStringLiteral("kernelSize"));
    // The second argument is a note that the label puts in brackets after the size.
    view.setKernel(big, QStringLiteral("given"));
    QCOMPARE(text->text(), QStringLiteral("Kernel 19 x 19 px (given)"));
}

void WindowToolsTest::kernelViewFollowsResult()
{
    openPicture(scenePath_);
    QVERIFY(kernelView()->isHidden());
    runToFinish();

    // The kernel of the run: the Small preset's size, on display.
    const Image& kernel = window_->kernel();
    // The settings were cleared in init and nobody touched the box, so the run used the preset a
    // new user gets.
    QCOMPARE(kernel.width, 19);
    QCOMPARE(kernel.height, 19);
    QVERIFY(kernelView()->isVisible());
    QCOMPARE(kernelView()->picture().size(), QSize(19, 19));
    QCOMPARE(kernelView()->sizeText(), QStringLiteral("Kernel 19 x 19 px"));
    // Its brightest sample is white in the panel.
    int peak = 0;
    // Looks for the first of the largest samples. The index runs row by row, so index 23 would be
    // column 4 (23 % 19) of row 1 (23 / 19).
    for (int i = 1; i < 19 * 19; ++i)
        if (kernel.data[i] > kernel.data[peak])
            peak = i;
    QCOMPARE(qGray(kernelView()->picture().pixel(peak % 19, peak / 19)), 255);
    // In the viewport's top-right corner.
    const QRect inViewport = kernelView()->geometry();
    // The view's geometry is compared with the viewport's rectangle directly, so it has to be a
    // child of the viewport with coordinates relative to it.
    QVERIFY(window_->imageView()->viewport()->rect().contains(inViewport));
    QVERIFY(inViewport.right() > window_->imageView()->viewport()->width() - 20);

    // Holding a press shows the opened picture, without the kernel.
    QWidget* label = window_->imageView()->widget();
    // The region tool is off, so this press means "show the opened picture" and does not start a
    // drag.
    QTest::mousePress(label, Qt::LeftButton, Qt::NoModifier, label->rect().center());
    QVERIFY(kernelView()->isHidden());
    QTest::mouseRelease(label, Qt::LeftButton, Qt::NoModifier, label->rect().center());
    QVERIFY(kernelView()->isVisible());

    // Undo shows the opened picture: no kernel; undo again brings both back.
    action("actionUndo")->trigger();
    QVERIFY(kernelView()->isHidden());
    action("actionUndo")->trigger();
    QVERIFY(kernelView()->isVisible());

    // A new run hides it until its own kernel is in.
    action("actionStart")->trigger();
    // Checked right after Start, while the old result is still held, so the panel must be hidden
    // by the start and not by the new outcome.
    QVERIFY(kernelView()->isHidden());
    QTRY_COMPARE_WITH_TIMEOUT(window_->state(), Finish, kRunTimeoutMs);
    QVERIFY(kernelView()->isVisible());

    // Closing forgets it.
    action("actionCloseFile")->trigger();
    QCOMPARE(window_->state(), Ready);
    QVERIFY(kernelView()->isHidden());
    // An Image of width 0 stands for no kernel, and Export follows it.
    QCOMPARE(window_->kernel().width, 0);
    QVERIFY(!action("actionExportKernel")->isEnabled());
}

void WindowToolsTest::exportKernel_data()
{
    QTest::addColumn<QString>("name");
    // A 16-bit step is 1/65535 of the full range, about 0.000015, so a PNG has room within 1e-4.
    // Text must come back to within 1e-7.
    QTest::addColumn<double>("tolerance");
    QTest::addColumn<bool>("throughDialog");

    // 16 bits per sample in a PNG; text keeps every digit.
    QTest::newRow("png, through the dialog") << "kernel.png" << 1e-4 << true;
    QTest::newRow("text") << "kernel.txt" << 1e-7 << false;
}

void WindowToolsTest::exportKernel()
{
    QFETCH(QString, name);
    QFETCH(double, tolerance);
    QFETCH(bool, throughDialog);

    openPicture(scenePath_);
    runToFinish();
    const QString path = QDir(workDir_).filePath(name);
    // Takes away a file from an earlier run of the test, so that what is read back below was
    // written now.
    QFile::remove(path);
    if (throughDialog) {
        // Set up before the trigger, because the file dialog appears inside that call and has to
        // be answered there.
        answerFileDialog(path);
        action("actionExportKernel")->trigger();
    } else {
        QVERIFY(window_->exportKernel(path));
    }
    QCOMPARE(status(), QStringLiteral("Kernel saved to ") + QDir::toNativeSeparators(path) + ".");

    Image back;
    QString error;
    QVERIFY2(readKernelFile(path, back, error), qPrintable(error));
    const Image& kernel = window_->kernel();
    QCOMPARE(back.width, kernel.width);
    QCOMPARE(back.height, kernel.height);
    // Reading a kernel file scales the samples to a sum of 1, so the run's kernel is divided by
    // its own sum before the two are compared.
    double sum = 0.0;
    for (int64_t i = 0; i < kernel.sampleCount(); ++i)
        sum += kernel.data[i];
    for (int64_t i = 0; i < kernel.sampleCount(); ++i)
        QVERIFY2(std::abs(back.data[i] - kernel.data[i] / sum) <= tolerance,
                 qPrintable(QString::number(i)));
}

void WindowToolsTest::deblurWithKernelFile()
{
    // The scene's own blur: a horizontal box of five pixels.
    const QString path = QDir(pictureDir_).filePath("box5.txt");
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Text));
    // One line is one row: five columns and one row, and equal numbers that are scaled to a fifth
    // each.
    file.write("1 1 1 1 1\n");
    file.close();

    openPicture(scenePath_);
    answerFileDialog(path);
    action("actionDeblurWithKernel")->trigger();
    QCOMPARE(window_->state(), Running);
    // Read while the run is going: these are the parameters it was started with.
    const DeblurParams& params = window_->lastRunParams();
    QVERIFY(params.givenKernel);
    QCOMPARE(params.givenKernel->width, 5);
    QCOMPARE(params.givenKernel->height, 1);
    for (int x = 0; x < 5; ++x)
        QCOMPARE(params.givenKernel->at(x, 0), 0.2f);
    // A given kernel fixes the size, so no search for one may be asked for.
    QVERIFY(!params.autoBlur);
    QTRY_COMPARE_WITH_TIMEOUT(window_->state(), Finish, kRunTimeoutMs);

    // The run must have changed the picture; how well it did so is not judged here.
    QVERIFY(!samePicture(window_->resultPicture(), scene_));
    QCOMPARE(window_->kernel().width, 5);
    QCOMPARE(window_->kernel().height, 1);
    QVERIFY(kernelView()->isVisible());
    auto* text = kernelView()->findChild<QLabel*>(QStringLiteral("kernelSize"));
    QCOMPARE(text->text(), QStringLiteral("Kernel 5 x 1 px (given)"));
}

void WindowToolsTest::unreadableKernelFile()
{
    const QString path = QDir(pictureDir_).filePath("even.txt");
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Text));
    file.write("1 1\n1 1\n");  // even sides: no centre pixel
    file.close();

    openPicture(scenePath_);
    // Called directly, without the file dialog. A file that cannot be used gives false, and the
    // state stays as it was.
    QVERIFY(!window_->deblurWithKernel(path));
    QCOMPARE(window_->state(), Loaded);
    // The message names the file without its folder; the reason after the colon is left open.
    QVERIFY2(status().startsWith(QStringLiteral("Failed to read the kernel even.txt: ")),
             qPrintable(status()));
    QCOMPARE(RunController::liveRuns(), 0);
}

void WindowToolsTest::regionDrag_data()
{
    QTest::addColumn<int>("zoomSteps");  // > 0 zoom in, < 0 zoom out
    QTest::addColumn<QPoint>("from");
    QTest::addColumn<QPoint>("to");
    QTest::addColumn<QRect>("region");

    // Both end pixels belong to the region: 149 - 20 + 1 = 130 wide and 119 - 10 + 1 = 110 high.
    QTest::newRow("fitted") << 0 << QPoint(20, 10) << QPoint(149, 119)
                            << QRect(20, 10, 130, 110);
    // The same two corners in reverse order must give the same rectangle, with no negative sides.
    QTest::newRow("dragged upwards") << 0 << QPoint(149, 119) << QPoint(20, 10)
                                     << QRect(20, 10, 130, 110);
    // 104 - 5 + 1 = 100 and 96 - 7 + 1 = 90, counted in picture pixels whatever the zoom.
    QTest::newRow("zoomed in") << 3 << QPoint(5, 7) << QPoint(104, 96) << QRect(5, 7, 100, 90);
    // At 0.64 a pixel is less than a screen pixel: corners on whole screen pixels.
    QTest::newRow("zoomed out") << -2 << QPoint(50, 25) << QPoint(175, 125)
                                << QRect(50, 25, 126, 101);
}

void WindowToolsTest::regionDrag()
{
    QFETCH(int, zoomSteps);
    QFETCH(QPoint, from);
    QFETCH(QPoint, to);
    QFETCH(QRect, region);

    openPicture(scenePath_);
    for (int i = 0; i < std::abs(zoomSteps); ++i)
        (zoomSteps > 0 ? action("actionZoomIn") : action("actionZoomOut"))->trigger();

    // Without the tool a drag selects nothing.
    dragOnPicture(from, to);
    QVERIFY(window_->region().isEmpty());

    QWidget* label = window_->imageView()->widget();
    // Taken after zooming and before the region exists, so that the region is the one difference
    // to the later grab.
    const QImage plain = label->grab().toImage();
    action("actionSelectRegion")->trigger();
    QVERIFY(action("actionSelectRegion")->isChecked());
    dragOnPicture(from, to);
    QCOMPARE(window_->region(), region);
    // The window and the view each report a region; they have to agree, since the run takes the
    // one and the drawing shows the other.
    QCOMPARE(window_->imageView()->region(), region);
    // One drag, then the tool is off again.
    QVERIFY(!action("actionSelectRegion")->isChecked());
    QVERIFY(action("actionClearRegion")->isEnabled());

    // It is drawn over the picture: the label changed at the region's corner
    // and nowhere far outside it.
    const QImage drawn = label->grab().toImage();
    // The pixel comparisons below make sense just when both grabs have the same size.
    QCOMPARE(drawn.size(), plain.size());
    bool marked = false;
    const QPoint corner = labelPoint(region.topLeft());
    // A square of 5 x 5 screen pixels around the corner, since where exactly the line falls
    // depends on scaling and rounding.
    for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx)
            marked = marked || drawn.pixel(corner + QPoint(dx, dy)) !=
                                   plain.pixel(corner + QPoint(dx, dy));
    QVERIFY(marked);
    // Eight screen pixels up and left of the corner is outside the region. A corner near the
    // label's edge would put this point off the picture, hence the test below.
    const QPoint outside = labelPoint(region.topLeft()) - QPoint(8, 8);
    if (outside.x() >= 0 && outside.y() >= 0)
        QCOMPARE(drawn.pixel(outside), plain.pixel(outside));

    action("actionClearRegion")->trigger();
    QVERIFY(window_->region().isEmpty());
    QVERIFY(window_->imageView()->region().isEmpty());
    QVERIFY(!action("actionClearRegion")->isEnabled());
}

void WindowToolsTest::regionReachesRun()
{
    openPicture(scenePath_);
    window_->setRegion(QRect(100, 0, 100, 150));
    runToFinish();
    // Region is the run's own type, so its four fields are put into a QRect for the comparison.
    const Region sent = window_->lastRunParams().region;
    QCOMPARE(QRect(sent.x, sent.y, sent.width, sent.height), QRect(100, 0, 100, 150));
    // The whole picture was deconvolved, not only the region.
    QCOMPARE(window_->resultPicture().size(), scene_.size());
    // The region stays for the next run, until cleared.
    QCOMPARE(window_->region(), QRect(100, 0, 100, 150));
    // The second run starts from Finish, which shows that clearing works there and not just in
    // Loaded.
    action("actionClearRegion")->trigger();
    runToFinish();
    QVERIFY(window_->lastRunParams().region.empty());

    // Opening another picture forgets the region.
    window_->setRegion(QRect(0, 0, 120, 120));
    // The last result is unsaved, so the window asks first; answer_ is still Discard and the
    // opening goes on. The same file counts as another picture.
    openPicture(scenePath_);
    QVERIFY(window_->region().isEmpty());
}

void WindowToolsTest::regionTooSmall()
{
    openPicture(scenePath_);
    blurSizeBox()->setCurrentIndex(int(BlurPreset::Large));

    // A 12 x 12 area cannot hold a 51-pixel kernel: refused, with the reason.
    window_->setRegion(QRect(10, 10, 12, 12));
    // A refused region is not kept, so a later run cannot pick it up.
    QVERIFY(window_->region().isEmpty());
    QVERIFY2(status().contains(QStringLiteral("too small")), qPrintable(status()));
    QVERIFY2(status().contains(QStringLiteral("12 x 12")), qPrintable(status()));
    QVERIFY(!action("actionClearRegion")->isEnabled());

    // A region fine for Small becomes too small when Large is chosen later:
    // Start refuses, nothing runs.
    blurSizeBox()->setCurrentIndex(int(BlurPreset::Small));
    // 40 x 40 is accepted for the 19-pixel kernel of Small but refused for the 51 pixels of Large.
    // The size is therefore checked again at Start and not just when the region is set.
    window_->setRegion(QRect(10, 10, 40, 40));
    QCOMPARE(window_->region(), QRect(10, 10, 40, 40));
    blurSizeBox()->setCurrentIndex(int(BlurPreset::Large));
    action("actionStart")->trigger();
    QCOMPARE(window_->state(), Loaded);
    QVERIFY2(status().contains(QStringLiteral("too small")), qPrintable(status()));
    QCOMPARE(RunController::liveRuns(), 0);
}

void WindowToolsTest::cancelLongRun()
{
    // Large enough to take many seconds: 2000 x 1500 in colour, blur 51, High.
    const QImage big = blurredScene(2000, 1500);
    // BMP keeps every pixel, so the opened picture can be compared with the scene exactly after
    // the cancel.
    const QString path = writePicture("big.bmp", big);
    openPicture(path);
    // The key changes with the pixmap's content, so an equal key afterwards means the very same
    // pixmap is on display.
    const qint64 shownKey = window_->imageView()->pixmap().cacheKey();
    blurSizeBox()->setCurrentIndex(int(BlurPreset::Large));
    action("actionHigh")->trigger();
    // Connected before Start so that it cannot miss the outcome.
    QSignalSpy outcomes(window_->runController(), &RunController::finished);

    QApplication::setActiveWindow(window_.get());
    // Qt delivers a shortcut to the active window, so Escape would go nowhere without this wait.
    QVERIFY(QTest::qWaitForWindowActive(window_.get()));
    action("actionStart")->trigger();
    QCOMPARE(window_->state(), Running);
    // Escape cancels.
    QTest::keyClick(window_.get(), Qt::Key_Escape);
    // Cancel goes off with the request, before the run has actually stopped, so it cannot be asked
    // for twice.
    QVERIFY(!action("actionCancel")->isEnabled());
    // There was no earlier result to return to, so the window goes back to Loaded.
    // cancelFromFinish covers the other case.
    QTRY_COMPARE_WITH_TIMEOUT(window_->state(), Loaded, kRunTimeoutMs);

    // The run stopped early instead of finishing.
    QCOMPARE(outcomes.count(), 1);
    const auto outcome = outcomes.at(0).at(0).value<RunOutcome>();
    QVERIFY(!outcome.failed());
    // A cancelled run is not a failed one: it hands back a result, with its cancelled flag set.
    QVERIFY(outcome.result->cancelled);

    QCOMPARE(status(), QStringLiteral("Cancelled."));
    QCOMPARE(window_->imageView()->pixmap().cacheKey(), shownKey);
    QVERIFY(samePicture(window_->sourcePicture(), big));
    QVERIFY(window_->resultPicture().isNull());
    QVERIFY(!window_->hasUnsavedResult());
    QVERIFY(kernelView()->isHidden());
    // The run and its thread may end a little after the window changes state, so both are polled.
    QTRY_COMPARE(RunController::liveRuns(), 0);
    QTRY_VERIFY(window_->findChildren<QThread*>().isEmpty());

    // A new run afterwards works.
    openPicture(scenePath_);
    blurSizeBox()->setCurrentIndex(int(BlurPreset::Small));
    // High was chosen above and would otherwise still hold for this run.
    action("actionLow")->trigger();
    runToFinish();
    QVERIFY(!samePicture(window_->resultPicture(), scene_));
}

void WindowToolsTest::cancelFromFinish()
{
    openPicture(scenePath_);
    runToFinish();
    // QImage shares its data on copying, so this copy keeps the cache key that is compared after
    // the cancel.
    const QImage result = window_->resultPicture();
    const QImage opened = window_->sourcePicture();
    const QString finishStatus = status();
    QVERIFY(window_->hasUnsavedResult());

    action("actionStart")->trigger();
    QCOMPARE(window_->state(), Running);
    action("actionCancel")->trigger();
    // The request returns at once and the run stops later, so this status stands until its outcome
    // comes in.
    QCOMPARE(status(), QStringLiteral("Cancelling..."));
    // With an earlier result the window returns to Finish, not Loaded.
    QTRY_COMPARE_WITH_TIMEOUT(window_->state(), Finish, kRunTimeoutMs);

    // Everything as before Start: the result on display with its kernel, the
    // opened picture behind it for undo, still unsaved.
    QCOMPARE(status(), QStringLiteral("Cancelled."));
    QCOMPARE(window_->resultPicture().cacheKey(), result.cacheKey());
    QCOMPARE(window_->sourcePicture().cacheKey(), opened.cacheKey());
    QVERIFY(samePicture(window_->imageView()->pixmap().toImage(), result));
    QVERIFY(kernelView()->isVisible());
    QVERIFY(window_->hasUnsavedResult());
    QVERIFY(action("actionExportKernel")->isEnabled());
    action("actionUndo")->trigger();
    // Undo has to find the picture as opened, not something the cancelled run left behind.
    QVERIFY(samePicture(window_->imageView()->pixmap().toImage(), scene_));
    QVERIFY(finishStatus.startsWith(QStringLiteral("Finish. ")));
}

void WindowToolsTest::replaceQuestion_data()
{
    QTest::addColumn<QMessageBox::StandardButton>("answer");
    QTest::addColumn<bool>("replaced");

    QTest::newRow("replace") << QMessageBox::Yes << true;
    QTest::newRow("keep") << QMessageBox::No << false;
}

void WindowToolsTest::replaceQuestion()
{
    QFETCH(QMessageBox::StandardButton, answer);
    QFETCH(bool, replaced);

    openPicture(scenePath_);
    runToFinish();
    const QString target = savedPath(scenePath_);
    // A red 4 x 4 picture cannot be mistaken for the 200 x 150 result, so the file's content tells
    // whether it was replaced.
    QImage older(4, 4, QImage::Format_RGB32);
    older.fill(Qt::red);
    QVERIFY(older.save(target));
    answer_ = answer;

    action("actionSave")->trigger();
    QCOMPARE(questions_.size(), 1);
    QCOMPARE(questions_.at(0).title, QStringLiteral("Replace file"));
    QVERIFY2(questions_.at(0).text.contains(QDir::toNativeSeparators(target)),
             qPrintable(questions_.at(0).text));
    if (replaced) {
        // PNG loses nothing, so the file read back must match the result pixel for pixel.
        QVERIFY(samePicture(QImage(target), window_->resultPicture()));
        QCOMPARE(status(), "Image saved to " + QDir::toNativeSeparators(target) + ".");
        QVERIFY(!window_->hasUnsavedResult());
    } else {
        QVERIFY(samePicture(QImage(target), older));
        QCOMPARE(status(), QStringLiteral("Not saved."));
        // Declining to replace is not a save: the result still counts as unsaved and will be asked
        // about.
        QVERIFY(window_->hasUnsavedResult());
    }
    QCOMPARE(window_->state(), Finish);

    // A name not yet taken is written without a question.
    QVERIFY(QFile::remove(target));
    // Emptied so that the check after the second save speaks for that save alone.
    questions_.clear();
    action("actionSave")->trigger();
    QVERIFY(questions_.isEmpty());
    QVERIFY(samePicture(QImage(target), window_->resultPicture()));
    QFile::remove(target);
}

void WindowToolsTest::unsavedResultQuestion_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QMessageBox::StandardButton>("answer");
    QTest::addColumn<bool>("goesOn");
    QTest::addColumn<bool>("written");

    // Three ways to lose a result times three answers give nine rows. Cancel is the one answer
    // that stops the command, and Save the one that writes a file.
    for (const char* command : {"close", "open", "quit"}) {
        QTest::addRow("%s, save", command) << command << QMessageBox::Save << true << true;
        QTest::addRow("%s, discard", command) << command << QMessageBox::Discard << true << false;
        QTest::addRow("%s, cancel", command) << command << QMessageBox::Cancel << false << false;
    }
}

void WindowToolsTest::unsavedResultQuestion()
{
    QFETCH(QString, command);
    QFETCH(QMessageBox::StandardButton, answer);
    QFETCH(bool, goesOn);
    QFETCH(bool, written);

    openPicture(scenePath_);
    runToFinish();
    const QImage result = window_->resultPicture();
    const QString target = savedPath(scenePath_);
    // A file left over would bring up a replace question as well and make the check for a written
    // file meaningless.
    QFile::remove(target);
    // The question comes also while undo shows the opened picture; Save
    // writes the result all the same.
    action("actionUndo")->trigger();
    answer_ = answer;

    // Written for all commands but opened by "open" alone; its size differs from the scene's.
    const QString other = writePicture("other.png", blurredScene(120, 90));
    if (command == QLatin1String("close"))
        action("actionCloseFile")->trigger();
    else if (command == QLatin1String("open"))
        window_->openFile(QUrl::fromLocalFile(other));
    else
        window_->close();

    // Exactly one question: with the name free, the Save answer writes without asking about
    // replacing.
    QCOMPARE(questions_.size(), 1);
    QCOMPARE(questions_.at(0).title, QStringLiteral("Unsaved result"));
    QCOMPARE(QFileInfo::exists(target), written);
    if (written)
        QVERIFY(samePicture(QImage(target), result));
    if (!goesOn) {
        QCOMPARE(window_->state(), Finish);
        QVERIFY(window_->isVisible());
        // A refused "open" must also leave the old path in place, or the next save would go under
        // the wrong name.
        QCOMPARE(window_->filePath(), scenePath_);
        QVERIFY(window_->hasUnsavedResult());
    } else if (command == QLatin1String("close")) {
        QCOMPARE(window_->state(), Ready);
    } else if (command == QLatin1String("open")) {
        QCOMPARE(window_->state(), Loaded);
        QCOMPARE(window_->filePath(), other);
    } else {
        // Closing just hides the window; the object lives on in window_ until cleanup.
        QVERIFY(!window_->isVisible());
    }
    QFile::remove(target);
}

void WindowToolsTest::failedSaveKeepsResult()
{
    openPicture(scenePath_);
    runToFinish();
    const QImage result = window_->resultPicture();
    // A folder where the file should go: the write cannot happen.
    const QString target = savedPath(scenePath_);
    QFile::remove(target);
    // A folder with the file's name makes the write fail on any platform, without touching
    // permissions.
    QVERIFY(QDir().mkpath(target));
    answer_ = QMessageBox::Save;
    // Set up before close, because the failure message appears inside that call and would wait
    // there for a click.
    answerNextDialog<QMessageBox>([](QMessageBox* box) { box->accept(); });

    window_->close();
    // Asked whether to replace (the name is taken), then told it failed.
    QVERIFY(window_->isVisible());
    // The save failed, so the close is called off and the result must still be there to try again.
    QCOMPARE(window_->state(), Finish);
    QCOMPARE(window_->resultPicture().cacheKey(), result.cacheKey());
    QVERIFY(window_->hasUnsavedResult());
    // rmdir removes empty folders alone, so its success also shows that nothing was written
    // inside. It frees the name for later tests too.
    QVERIFY(QDir().rmdir(target));
}

void WindowToolsTest::failedRunKeepsUnsavedResult_data()
{
    QTest::addColumn<qint64>("failAbove");
    // The picture (200 x 150 x 3 = 90000 samples) is converted on the main
    // thread; the deconvolution's padded planes, a little larger, are made on
    // the worker thread.
    QTest::newRow("on the worker thread") << qint64(90001);
    // With the limit at 1000 the conversion's own 90000 samples are already too many, so the run
    // fails before the worker has a picture.
    QTest::newRow("converting the picture") << qint64(1000);
}

void WindowToolsTest::failedRunKeepsUnsavedResult()
{
    QFETCH(qint64, failAbove);

    openPicture(scenePath_);
    runToFinish();
    const QImage result = window_->resultPicture();
    // Armed after the first run, so that it hits the second and there is a result to lose.
    failNextAllocationAbove(failAbove);
    action("actionStart")->trigger();
    // A failed run ends in Loaded even with an earlier result, so the state alone does not tell
    // that one is still waiting to be saved.
    QTRY_COMPARE_WITH_TIMEOUT(window_->state(), Loaded, kRunTimeoutMs);
    // Switches the failure off again, so it cannot strike a later allocation or test.
    failNextAllocationAbove(0);
    QVERIFY2(status().startsWith(QStringLiteral("Deblurring failed")), qPrintable(status()));

    // The result stays on display, still to be saved.
    QVERIFY(samePicture(window_->imageView()->pixmap().toImage(), result));
    QVERIFY(window_->hasUnsavedResult());
    // Cancel first shows that the question still comes in Loaded and that the window can be kept
    // open.
    answer_ = QMessageBox::Cancel;
    action("actionCloseFile")->trigger();
    QCOMPARE(questions_.size(), 1);
    QCOMPARE(window_->state(), Loaded);

    const QString target = savedPath(scenePath_);
    QFile::remove(target);
    answer_ = QMessageBox::Save;
    action("actionCloseFile")->trigger();
    // The list was not emptied, so 2 means one question per close and none about replacing.
    QCOMPARE(questions_.size(), 2);
    QCOMPARE(window_->state(), Ready);
    QVERIFY(samePicture(QImage(target), result));
    QFile::remove(target);
}

void WindowToolsTest::noQuestionWithoutNewResult()
{
    // A picture without a run, and a result already saved, go without a word.
    openPicture(scenePath_);
    action("actionCloseFile")->trigger();
    QCOMPARE(window_->state(), Ready);
    openPicture(scenePath_);
    runToFinish();
    const QString target = savedPath(scenePath_);
    QFile::remove(target);
    action("actionSave")->trigger();
    QVERIFY(QFileInfo::exists(target));
    QVERIFY(!window_->hasUnsavedResult());
    action("actionCloseFile")->trigger();
    QCOMPARE(window_->state(), Ready);
    // Checked once at the end, so it covers both closings and the save.
    QVERIFY(questions_.isEmpty());
    QFile::remove(target);
}

void WindowToolsTest::methodStoredAndRestored_data()
{
    QTest::addColumn<QString>("actionName");
    QTest::addColumn<int>("stored");
    // Held as int because Method is not declared to the meta-type system here.
    QTest::addColumn<int>("method");

    QTest::newRow("standard") << "actionStandard" << 0 << int(Method::Standard);
    QTest::newRow("robust") << "actionRobust" << 1 << int(Method::Robust);
}

void WindowToolsTest::methodStoredAndRestored()
{
    QFETCH(QString, actionName);
    QFETCH(int, stored);
    QFETCH(int, method);

    // Nothing stored: Standard.
    QVERIFY(action("actionStandard")->isChecked());
    QVERIFY(!action("actionRobust")->isChecked());

    // The action is looked up by name in the current window each time, so the same call works
    // after restartWindow too.
    action(qPrintable(actionName))->trigger();
    // One of the two at a time.
    QCOMPARE(action("actionStandard")->isChecked(), method == int(Method::Standard));
    QCOMPARE(action("actionRobust")->isChecked(), method == int(Method::Robust));
    QCOMPARE(int(window_->options().deblurParams().method), method);

    // The old window stores its options while it is destroyed, so the key can be read right after
    // this.
    restartWindow();
    QSettings settings(QStringLiteral("TIVM"), QStringLiteral("Lucento"));
    QCOMPARE(settings.value("option/method").toInt(), stored);
    QVERIFY(action(qPrintable(actionName))->isChecked());

    // The run gets it.
    openPicture(scenePath_);
    runToFinish();
    // Checks the whole way: from the stored number to the menu and on to the parameters of a real
    // run.
    QCOMPARE(int(window_->lastRunParams().method), method);
}

void WindowToolsTest::autoBlurSize()
{
    auto* hint = window_->findChild<QLabel*>(QStringLiteral("autoHintLabel"));
    QVERIFY(hint);
    QVERIFY(hint->isHidden());
    // The entry after Small, Medium, Large and Custom, the index WindowOptions calls
    // kAutoBlurSize.
    blurSizeBox()->setCurrentIndex(4);
    QCOMPARE(blurSizeBox()->currentText(), QStringLiteral("Auto"));
    QVERIFY(hint->isVisible());
    QCOMPARE(hint->text(), QStringLiteral("Auto: the program measures the blur from the picture."));
    // The height and width boxes belong to Custom; under Auto a number typed there would have no
    // effect.
    QVERIFY(!window_->findChild<QSpinBox*>(QStringLiteral("heightSpinBox"))->isEnabled());
    QVERIFY(!window_->findChild<QSpinBox*>(QStringLiteral("widthSpinBox"))->isEnabled());
    QVERIFY(window_->options().deblurParams().autoBlur);

    // Stored as index 4 and restored.
    restartWindow();
    QCOMPARE(QSettings(QStringLiteral("TIVM"), QStringLiteral("Lucento"))
                 .value("option/blurSize")
                 .toInt(),
             4);
    QCOMPARE(blurSizeBox()->currentIndex(), 4);
    // Looked up again: the pointer in hint belonged to the window that restartWindow destroyed.
    QVERIFY(window_->findChild<QLabel*>(QStringLiteral("autoHintLabel"))->isVisible());

    // The run gets it; the status names the size the run settled on when
    // the run says it chose one.
    openPicture(scenePath_);
    // The controller belongs to the current window, so the spy is made after the restart and
    // before Start.
    QSignalSpy outcomes(window_->runController(), &RunController::finished);
    runToFinish();
    QVERIFY(window_->lastRunParams().autoBlur);
    QCOMPARE(outcomes.count(), 1);
    const auto outcome = outcomes.at(0).at(0).value<RunOutcome>();
    QVERIFY(!outcome.failed());
    // Height comes first, as in finishMessage: a kernel 25 high and 31 wide reads "25 x 31".
    const QString found = QStringLiteral("Blur size found: %1 x %2 px.")
                              .arg(window_->kernel().height)
                              .arg(window_->kernel().width);
    // Works both ways: the size must be named when the run says it chose one and must be absent
    // when it does not.
    QCOMPARE(status().contains(found), outcome.result->report.autoBlur);

    // Back to a preset: the hint goes.
    blurSizeBox()->setCurrentIndex(1);
    QVERIFY(window_->findChild<QLabel*>(QStringLiteral("autoHintLabel"))->isHidden());
    QVERIFY(!window_->options().deblurParams().autoBlur);
}

void WindowToolsTest::jpegQuality()
{
    QCOMPARE(window_->options().jpegQuality, 95);
    const QString path = writePicture("photo.jpg", blurredScene(320, 240));
    openPicture(path);
    const QString target = savedPath(path);

    qint64 sizes[2] = {0, 0};
    const int qualities[2] = {95, 20};
    for (int i = 0; i < 2; ++i) {
        // With the name free, neither save asks a question, and the size measured belongs to this
        // quality.
        QFile::remove(target);
        window_->setJpegQuality(qualities[i]);
        // No run is needed: in Loaded the opened picture itself is written, so both files hold the
        // same picture and differ in quality alone.
        action("actionSave")->trigger();
        QVERIFY2(QFileInfo::exists(target), qPrintable(status()));
        QCOMPARE(QImage(target).size(), QSize(320, 240));
        sizes[i] = QFileInfo(target).size();
    }
    // The lower quality gives the smaller file.
    QVERIFY2(sizes[1] < sizes[0], qPrintable(QString("%1 %2").arg(sizes[0]).arg(sizes[1])));
    QFile::remove(target);

    restartWindow();
    // 20 was the last value set, so it is the one the old window stored.
    QCOMPARE(QSettings(QStringLiteral("TIVM"), QStringLiteral("Lucento"))
                 .value("option/jpegQuality")
                 .toInt(),
             20);
    QCOMPARE(window_->options().jpegQuality, 20);

    // Options > JPEG quality asks for the number, 1 to 100.
    int lowest = 0;
    int highest = 0;
    // The handler runs while the trigger below is still waiting on the dialog, so its references
    // to the two locals are valid. If no dialog came, both would stay 0 and fail the checks.
    answerNextDialog<QInputDialog>([&lowest, &highest](QInputDialog* dialog) {
        lowest = dialog->intMinimum();
        highest = dialog->intMaximum();
        dialog->setIntValue(60);
        dialog->accept();
    });
    action("actionJpegQuality")->trigger();
    QCOMPARE(lowest, 1);
    QCOMPARE(highest, 100);
    QCOMPARE(window_->options().jpegQuality, 60);
}

void WindowToolsTest::openFilterListsReadableFormats()
{
    const QString filter = openPictureFilter();
    QVERIFY(filter.startsWith(QStringLiteral("Image Files (")));
    QStringList expected{"*.png", "*.jpg", "*.jpeg", "*.bmp", "*.pgm", "*.ppm"};
    // The formats whose plug-ins are installed separately.
    const QList<QByteArray> readable = QImageReader::supportedImageFormats();
    for (const char* optional : {"tif", "tiff", "webp"})
        if (readable.contains(optional))
            expected << QStringLiteral("*.") + optional;
    // Cuts out what stands between the first pair of brackets: "Image Files (*.png *.jpg)" gives
    // "*.png *.jpg".
    const QString patterns = filter.section('(', 1).section(')', 0, 0);
    // Split into whole patterns, so that "*.tiff" in the list is not taken for "*.tif".
    const QStringList listed = patterns.split(' ');
    for (const QString& pattern : expected)
        QVERIFY2(listed.contains(pattern), qPrintable(pattern));
}

// Starts a full QApplication, which the widgets need.
QTEST_MAIN(WindowToolsTest)
#include "test_window_tools.moc"
