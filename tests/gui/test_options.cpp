// The options record: the run parameters it gives and its round trip
// through the settings.

#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include "app/options.h"

Q_DECLARE_METATYPE(Processor)

class TestOptions : public QObject {
    Q_OBJECT

private slots:
    void deblurParams_data();
    void deblurParams();
    void roundTrip_data();
    void roundTrip();

private:
    QTemporaryDir m_dir;
};

void TestOptions::deblurParams_data()
{
    QTest::addColumn<int>("blurSize");
    QTest::addColumn<int>("panelHeight");
    QTest::addColumn<int>("panelWidth");
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("width");

    // A preset gives its side whatever the panel holds; Custom and an index
    // outside the box give the panel's size as it is (the core makes it odd).
    QTest::newRow("small") << 0 << 25 << 41 << 19 << 19;
    QTest::newRow("medium") << 1 << 25 << 41 << 33 << 33;
    QTest::newRow("large") << 2 << 25 << 41 << 51 << 51;
    QTest::newRow("custom") << 3 << 25 << 41 << 25 << 41;
    QTest::newRow("custom even") << 3 << 20 << 10 << 20 << 10;
    QTest::newRow("no entry") << -1 << 33 << 33 << 33 << 33;
}

void TestOptions::deblurParams()
{
    QFETCH(int, blurSize);
    QFETCH(int, panelHeight);
    QFETCH(int, panelWidth);
    QFETCH(int, height);
    QFETCH(int, width);

    WindowOptions options;
    options.blurSize = blurSize;
    options.blurHeight = panelHeight;
    options.blurWidth = panelWidth;
    options.quality = 3;
    options.dering = false;
    options.denoise = true;
    options.processor = Processor::Cpu;
    const DeblurParams params = options.deblurParams();
    QCOMPARE(params.blurHeight, height);
    QCOMPARE(params.blurWidth, width);
    QCOMPARE(params.quality, 3);
    QVERIFY(!params.dering);
    QVERIFY(params.denoise);
    QCOMPARE(params.processor, Processor::Cpu);
    // The window's choices leave the rest at the run's defaults.
    QCOMPARE(params.method, Method::Standard);
    QVERIFY(!params.autoBlur);
    QVERIFY(params.region.empty());
    QVERIFY(!params.givenKernel);
}

void TestOptions::roundTrip_data()
{
    QTest::addColumn<Processor>("processor");
    QTest::addColumn<int>("quality");
    QTest::addColumn<int>("storedProcessor");
    QTest::addColumn<int>("storedQuality");

    QTest::newRow("auto, low") << Processor::Auto << 1 << 0 << 0;
    QTest::newRow("cpu, medium") << Processor::Cpu << 2 << 1 << 1;
    QTest::newRow("gpu, high") << Processor::Gpu << 3 << 2 << 2;
}

void TestOptions::roundTrip()
{
    QFETCH(Processor, processor);
    QFETCH(int, quality);
    QFETCH(int, storedProcessor);
    QFETCH(int, storedQuality);

    QVERIFY(m_dir.isValid());
    QSettings settings(m_dir.filePath(QStringLiteral("%1.ini").arg(QTest::currentDataTag())),
                       QSettings::IniFormat);
    WindowOptions options;
    options.popWizard = false;
    options.showToolbar = false;
    options.processor = processor;
    options.quality = quality;
    options.blurSize = WindowOptions::kCustomBlurSize;
    options.blurHeight = 7;
    options.blurWidth = 45;
    options.dering = false;
    options.denoise = true;
    options.save(settings);

    QCOMPARE(settings.value("option/processor").toInt(), storedProcessor);
    QCOMPARE(settings.value("option/quality").toInt(), storedQuality);
    QCOMPARE(settings.value("option/blurSize").toInt(), 3);

    const WindowOptions back = WindowOptions::load(settings);
    QCOMPARE(back.popWizard, false);
    QCOMPARE(back.showToolbar, false);
    QCOMPARE(back.processor, processor);
    QCOMPARE(back.quality, quality);
    QCOMPARE(back.blurSize, 3);
    QCOMPARE(back.blurHeight, 7);
    QCOMPARE(back.blurWidth, 45);
    QCOMPARE(back.dering, false);
    QCOMPARE(back.denoise, true);
}

QTEST_GUILESS_MAIN(TestOptions)
#include "test_options.moc"
