// Photographs through the window: every sample of the photo table opened,
// saved straight away and saved again after a run. The window shows the
// photo upright and in its own depth, and both saves keep what the tool's
// outputs keep: upright pixels, the orientation reset, the camera's fields,
// the title, the exact profile, 16 bits where the photo had them and JPEG
// quality 95.

#include <QAction>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include "app/image_view.h"
#include "app/lucento_main.h"
#include "app/run_controller.h"
#include "tests/picture/photo_samples.h"

using namespace photo_samples;

Q_DECLARE_METATYPE(photo_samples::Sample)

namespace {

constexpr int kRunTimeoutMs = 120000;

QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QImage readStored(const QString& path)
{
    QImageReader reader(path);
    reader.setAutoTransform(false);
    return reader.read();
}

}  // namespace

class PhotoSaveTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void saveKeepsThePhoto_data();
    void saveKeepsThePhoto();

private:
    // Checks the file the window saved for `sample`: its pixels within
    // `tolerance` of the upright picture (0: the very pixels).
    void checkSaved(const Sample& sample, const QString& path, const QImage& upright, double tolerance);

    QTemporaryDir root_;
    QString pictureDir_;
    std::unique_ptr<LucentoMain> window_;
};

void PhotoSaveTest::initTestCase()
{
    QVERIFY(root_.isValid());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, root_.filePath("settings"));
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, root_.filePath("settings"));
    pictureDir_ = root_.filePath("pictures");
    QVERIFY(QDir().mkpath(pictureDir_));
    QVERIFY(QDir().mkpath(root_.filePath("work")));
    // Save writes into the working directory.
    QVERIFY(QDir::setCurrent(root_.filePath("work")));
}

void PhotoSaveTest::init()
{
    QSettings(QStringLiteral("TIVM"), QStringLiteral("Lucento")).clear();
    window_ = std::make_unique<LucentoMain>();
    // Questions get an answer without a box: replace a file, drop a result.
    window_->setAsker([](const QString&, const QString&, QMessageBox::StandardButtons buttons,
                         QMessageBox::StandardButton) {
        return buttons.testFlag(QMessageBox::Discard) ? QMessageBox::Discard : QMessageBox::Yes;
    });
    auto* wizard = window_->findChild<QAction*>(QStringLiteral("actionPopWizard"));
    QVERIFY(wizard);
    wizard->setChecked(false);
    window_->show();
    QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
}

void PhotoSaveTest::cleanup()
{
    window_.reset();
    QTRY_COMPARE(RunController::liveRuns(), 0);
}

void PhotoSaveTest::saveKeepsThePhoto_data()
{
    QTest::addColumn<Sample>("sample");
    for (const Sample& sample : kSamples)
        QTest::newRow(sample.file) << sample;
}

void PhotoSaveTest::checkSaved(const Sample& sample, const QString& path, const QImage& upright,
                               double tolerance)
{
    const QImage written = readStored(path);
    QVERIFY2(!written.isNull(), qPrintable(path));
    QCOMPARE(written.size(), upright.size());
    if (sample.bits == 16) {
        QCOMPARE(written.format(), sample.grey ? QImage::Format_Grayscale16 : QImage::Format_RGBX64);
        QVERIFY2(hasSixteenBitDetail(written), "16-bit output with only 8-bit steps");
    } else {
        QCOMPARE(written.isGrayscale(), sample.grey);
        QCOMPARE(written.depth(), sample.grey ? 8 : 32);
    }
    const double difference = meanDifference(written, upright);
    QVERIFY2(difference >= 0 && difference <= tolerance, qPrintable(QString::number(difference)));
    // And nearer to the upright picture than to any mirror or half turn of it.
    for (const QImage& wrong : {upright.mirrored(true, false), upright.mirrored(false, true), upright.mirrored(true, true)})
        QVERIFY2(difference < meanDifference(written, wrong), qPrintable(QString::number(difference)));
    if (sample.jpeg) {
        const QByteArray tables = jpegQuantTables(fileBytes(path));
        QVERIFY(!tables.isEmpty());
        QCOMPARE(tables, qtJpegQuantTables(upright, 95));
    }

    if (!metadataReadable())
        return;
    const Facts facts = readFacts(path);
    QVERIFY(facts.readable);
    QCOMPARE(facts.orientation, 1L);
    QCOMPARE(facts.software, QStringLiteral("Lucento"));
    QCOMPARE(facts.pixelX, long(upright.width()));
    QCOMPARE(facts.pixelY, long(upright.height()));
    QVERIFY(!facts.thumbnail);
    if (sample.exif) {
        QCOMPARE(facts.make, QString::fromLatin1(kMake));
        QCOMPARE(facts.model, QString::fromLatin1(kModel));
    }
    if (sample.xmp) {
        QVERIFY2(facts.xmpTitle.contains(QString::fromLatin1(kTitle)), qPrintable(facts.xmpTitle));
        QCOMPARE(facts.xmpOrientation, 1L);
    }
    if (sample.icc)
        QCOMPARE(facts.icc, sampleProfile());
    else
        QVERIFY(facts.icc.isEmpty());
}

void PhotoSaveTest::saveKeepsThePhoto()
{
    QFETCH(Sample, sample);
    QImage upright;
    const QString input = writeSample(sample, pictureDir_, upright);
    QVERIFY(!input.isEmpty());
    const QFileInfo info(input);
    const QString saved = QDir::current().filePath(info.completeBaseName() + QStringLiteral("_deblur.") + info.suffix());

    window_->openFile(QUrl::fromLocalFile(input));
    QCOMPARE(window_->state(), Loaded);
    // Shown upright, in the photo's own depth.
    const QImage& opened = window_->sourcePicture();
    QCOMPARE(opened.size(), upright.size());
    QCOMPARE(opened.format() == QImage::Format_Grayscale16 || opened.format() == QImage::Format_RGBX64 ||
                 opened.format() == QImage::Format_RGBA64,
             sample.bits == 16);
    QCOMPARE(window_->imageView()->pixmap().size(), upright.size());

    // Saved as opened: the very pixels, upright (JPEG: within its loss).
    window_->saveFile();
    checkSaved(sample, saved, upright, sample.jpeg ? 0.02 : 0.0);
    if (QTest::currentTestFailed())
        return;

    // Saved after a run: a result of the same depth with the same metadata.
    QVERIFY(QFile::remove(saved));
    window_->startDeblur();
    QTRY_VERIFY_WITH_TIMEOUT(window_->state() != Running, kRunTimeoutMs);
    QCOMPARE(window_->state(), Finish);
    window_->saveFile();
    // The run sharpens, so the pixels are only roughly the upright picture.
    checkSaved(sample, saved, upright, 0.2);
}

QTEST_MAIN(PhotoSaveTest)
#include "test_photo_save.moc"
