// The window against hostile input and faults: every file of the hostile
// corpus opened and started with a small and a large blur, allocation
// failures on the worker thread, and a save that runs out of disk. The
// window must never crash or stay Running; it ends in Finish with a result
// of the picture's size, or back in Ready or Loaded with a message, and the
// opened file is never changed.

#include <QAction>
#include <QComboBox>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QSettings>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <sys/resource.h>

#include <csignal>
#include <memory>

#include "app/image_view.h"
#include "app/lucento_main.h"
#include "app/run_controller.h"
#include "deblur/run_limits.h"
#include "imgproc/image.h"

namespace {

constexpr int kRunTimeoutMs = 60000;
constexpr int kSmallIndex = 0;  // 19 x 19
constexpr int kLargeIndex = 2;  // 51 x 51

const QString corpusDir = QStringLiteral(LUCENTO_HOSTILE_DIR);

QByteArray checksum(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray("unreadable");
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return hash.result().toHex();
}

}  // namespace

class HostileWindowTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void corpusFile_data();
    void corpusFile();
    void allocationFailure_data();
    void allocationFailure();
    void saveOnFullDiskKeepsExistingFile();

private:
    QString status() const { return window_->statusBar()->currentMessage(); }
    QString copyToWork(const QString& name);
    void selectBlur(int index);

    QTemporaryDir root_;
    std::unique_ptr<LucentoMain> window_;
};

void HostileWindowTest::initTestCase()
{
    QVERIFY(root_.isValid());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, root_.filePath("settings"));
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, root_.filePath("settings"));
    QVERIFY(QDir::setCurrent(root_.path()));
}

void HostileWindowTest::init()
{
    window_ = std::make_unique<LucentoMain>();
    // Questions get an answer without a box: replace a file, drop a result.
    window_->setAsker([](const QString&, const QString&, QMessageBox::StandardButtons buttons,
                         QMessageBox::StandardButton) {
        return buttons.testFlag(QMessageBox::Discard) ? QMessageBox::Discard : QMessageBox::Yes;
    });
    window_->show();
    QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
}

void HostileWindowTest::cleanup()
{
    failNextAllocationAbove(0);
    window_.reset();
    QTRY_COMPARE(RunController::liveRuns(), 0);
}

QString HostileWindowTest::copyToWork(const QString& name)
{
    const QString target = QDir(root_.path()).filePath(name);
    QFile::remove(target);
    if (!QFile::copy(QDir(corpusDir).filePath(name), target))
        qWarning("could not copy %s", qPrintable(name));
    return target;
}

void HostileWindowTest::selectBlur(int index)
{
    auto* combo = window_->findChild<QComboBox*>(QStringLiteral("blurSizeComboBox"));
    QVERIFY(combo);
    combo->setCurrentIndex(index);
}

void HostileWindowTest::corpusFile_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("blurIndex");
    const QStringList files =
        QDir(corpusDir).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    QVERIFY2(!files.isEmpty(), qPrintable(corpusDir));
    for (const QString& file : files) {
        QTest::newRow(qPrintable(file + QStringLiteral(" small"))) << file << kSmallIndex;
        QTest::newRow(qPrintable(file + QStringLiteral(" large"))) << file << kLargeIndex;
    }
}

void HostileWindowTest::corpusFile()
{
    QFETCH(QString, file);
    QFETCH(int, blurIndex);

    const QSize claimed = QImageReader(QDir(corpusDir).filePath(file)).size();
    // Showing a picture of hundreds of millions of pixels takes a few GB of
    // pixmap; only try that where the memory is there.
    if (claimed.isValid() && qint64(claimed.width()) * claimed.height() > 100000000 &&
        qint64(claimed.width()) * claimed.height() < 1000000000 &&
        availableMemoryBytes() < (qint64(6) << 30))
        QSKIP("not enough free memory to show a picture of this size");

    const QString path = copyToWork(file);
    const QByteArray before = checksum(path);
    selectBlur(blurIndex);

    window_->openFile(QUrl::fromLocalFile(path));
    if (window_->state() == Ready) {
        // Unreadable, or a header claiming more pixels than memory can hold.
        QVERIFY2(status() == QStringLiteral("Failed to read the image.") ||
                     status().endsWith(QStringLiteral("is too large for the available memory.")),
                 qPrintable(status()));
    } else {
        QCOMPARE(window_->state(), Loaded);
        const QSize size = window_->imageView()->pixmap().size();
        QVERIFY(!size.isEmpty());
        window_->startDeblur();
        if (window_->state() == Loaded) {
            // Refused before the run: the reason is on the status bar.
            QVERIFY2(status().size() > 30, qPrintable(status()));
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(window_->state() != Running, kRunTimeoutMs);
            if (window_->state() == Finish) {
                QCOMPARE(window_->imageView()->pixmap().size(), size);
            } else {
                QCOMPARE(window_->state(), Loaded);
                QVERIFY2(status().contains(QStringLiteral("failed")), qPrintable(status()));
            }
        }
    }
    static const char* const stateNames[] = {"Ready", "Loaded", "Running", "Finish"};
    qInfo("%s: %s, \"%s\"", qPrintable(file), stateNames[window_->state()], qPrintable(status()));
    QTRY_COMPARE(RunController::liveRuns(), 0);
    QTRY_VERIFY(window_->findChildren<QThread*>().isEmpty());
    QCOMPARE(checksum(path), before);
}

void HostileWindowTest::allocationFailure_data()
{
    QTest::addColumn<qint64>("minFloats");
    // The 64 x 48 colour scene: the window's conversion makes 9216 samples on
    // the main thread; on the worker thread the deconvolver's padded planes
    // are 256 x 256 and their half spectra 256 x 129 complex samples.
    QTest::newRow("conversion") << qint64(6000);
    QTest::newRow("deconvolver plane") << qint64(60000);
    QTest::newRow("deconvolver spectrum") << qint64(66000);
}

void HostileWindowTest::allocationFailure()
{
    QFETCH(qint64, minFloats);
    const QString path = copyToWork(QStringLiteral("with space.png"));
    selectBlur(kSmallIndex);
    window_->openFile(QUrl::fromLocalFile(path));
    QCOMPARE(window_->state(), Loaded);
    const qint64 shown = window_->imageView()->pixmap().cacheKey();

    failNextAllocationAbove(minFloats);
    window_->startDeblur();
    QTRY_VERIFY_WITH_TIMEOUT(window_->state() != Running, kRunTimeoutMs);
    failNextAllocationAbove(0);
    QCOMPARE(window_->state(), Loaded);
    QVERIFY2(status().contains(QStringLiteral("enough memory"), Qt::CaseInsensitive), qPrintable(status()));
    QCOMPARE(window_->imageView()->pixmap().cacheKey(), shown);
    QTRY_COMPARE(RunController::liveRuns(), 0);
    QTRY_VERIFY(window_->findChildren<QThread*>().isEmpty());

    // The next run goes through.
    window_->startDeblur();
    QTRY_COMPARE_WITH_TIMEOUT(window_->state(), Finish, kRunTimeoutMs);
}

void HostileWindowTest::saveOnFullDiskKeepsExistingFile()
{
    const QString path = copyToWork(QStringLiteral("with space.png"));
    window_->openFile(QUrl::fromLocalFile(path));
    QCOMPARE(window_->state(), Loaded);
    // Save writes "<name>_deblur.png" into the working folder; one is there.
    const QString target = QDir(root_.path()).filePath(QStringLiteral("with space_deblur.png"));
    const QByteArray old("an older result that must survive");
    {
        QFile existing(target);
        QVERIFY(existing.open(QIODevice::WriteOnly));
        existing.write(old);
    }
    // A file-size limit makes larger writes fail as on a full disk.
    struct rlimit saved;
    QCOMPARE(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit limit = saved;
    limit.rlim_cur = 1024;
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &limit), 0);
    auto* save = window_->findChild<QAction*>(QStringLiteral("actionSave"));
    QVERIFY(save);
    save->trigger();
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);

    QVERIFY2(status().startsWith(QStringLiteral("Failed to save")), qPrintable(status()));
    QFile existing(target);
    QVERIFY(existing.open(QIODevice::ReadOnly));
    QCOMPARE(existing.readAll(), old);
    const QStringList left = QDir(root_.path()).entryList(QStringList{QStringLiteral("with space_deblur*")},
                                                           QDir::Files | QDir::Hidden);
    QCOMPARE(left, QStringList{QStringLiteral("with space_deblur.png")});
}

QTEST_MAIN(HostileWindowTest)
#include "test_hostile_gui.moc"
