// The options record: the run parameters it gives and its round trip
// through the settings.

#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include "app/options.h"
#include "app/run_status.h"

// Checks WindowOptions and finishMessage row by row with no window open. Each _data slot fills a
// table, and the slot of the same name runs once per row, fetching the columns by name. The
// settings tests write options, look at the raw keys and then load them back, so an error made
// alike in both directions cannot cancel out. They share one temporary directory, and each row or
// test has its own ini file there, so no case reads keys left by another. The two declarations let
// the enums travel through QVariant, which the table columns need.
Q_DECLARE_METATYPE(Processor)
Q_DECLARE_METATYPE(Method)

class TestOptions : public QObject {
    Q_OBJECT

private slots:
    void deblurParams_data();
    void deblurParams();
    void roundTrip_data();
    void roundTrip();
    void methodAndQuality_data();
    void methodAndQuality();
    void autoBlurSize();
    void finishMessages_data();
    void finishMessages();

private:
    // Removed with its contents when the test object goes. All rows write into it, so file names
    // must differ between rows and between tests.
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
    // Both sides are even and unequal, so a rounding to odd or a swap of height and width would
    // show here.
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

    // The two flags get opposite values, so mixing up dering and denoise on the way to the run
    // parameters would fail.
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
    // A WindowOptions that asks for neither Auto nor a region must not switch either on in the
    // run.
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

    // The stored quality is one below the option's quality: 1, 2, 3 become 0, 1, 2. The processor
    // is stored as 0 for Auto, 1 for Cpu and 2 for Gpu.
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
    // The row's tag names the file, so each row starts from an ini file with no keys in it.
    QSettings settings(m_dir.filePath(QStringLiteral("%1.ini").arg(QTest::currentDataTag())),
                       QSettings::IniFormat);
    WindowOptions options;
    options.popWizard = false;
    options.showToolbar = false;
    options.processor = processor;
    options.quality = quality;
    options.blurSize = WindowOptions::kCustomBlurSize;
    // Unequal sides, so that height and width stored under each other's key would be noticed.
    options.blurHeight = 7;
    options.blurWidth = 45;
    options.dering = false;
    options.denoise = true;
    options.save(settings);

    // The raw keys are checked before load, because other stored settings depend on these numbers
    // and not just on save and load agreeing.
    QCOMPARE(settings.value("option/processor").toInt(), storedProcessor);
    QCOMPARE(settings.value("option/quality").toInt(), storedQuality);
    QCOMPARE(settings.value("option/blurSize").toInt(), 3);

    // Loaded through the same QSettings object, so this tests keys and conversions and does not
    // depend on the file having been written out yet.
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

void TestOptions::methodAndQuality_data()
{
    QTest::addColumn<QVariantMap>("stored");
    QTest::addColumn<Method>("method");
    QTest::addColumn<int>("jpegQuality");

    // A missing method means Standard; a quality outside 1..100 the default.
    QTest::newRow("nothing stored") << QVariantMap{} << Method::Standard << 95;
    QTest::newRow("standard") << QVariantMap{{"method", 0}} << Method::Standard << 95;
    QTest::newRow("robust") << QVariantMap{{"method", 1}, {"jpegQuality", 40}} << Method::Robust
                            << 40;
    QTest::newRow("unknown method") << QVariantMap{{"method", 7}} << Method::Standard << 95;
    // Text that is no number turns into 0 as an int. For the quality that lies outside 1..100, so
    // the default 95 applies; the method ends as Standard.
    QTest::newRow("unreadable") << QVariantMap{{"method", "fast"}, {"jpegQuality", "best"}}
                                << Method::Standard << 95;
    QTest::newRow("quality too high") << QVariantMap{{"jpegQuality", 101}} << Method::Standard
                                      << 95;
    // 1 is the lowest accepted quality and must survive as it is, unlike 0 or a missing key.
    QTest::newRow("quality limits") << QVariantMap{{"jpegQuality", 1}} << Method::Standard << 1;
}

void TestOptions::methodAndQuality()
{
    QFETCH(QVariantMap, stored);
    QFETCH(Method, method);
    QFETCH(int, jpegQuality);

    QVERIFY(m_dir.isValid());
    // The prefix keeps these files apart from those of roundTrip in the same directory.
    QSettings settings(m_dir.filePath(QStringLiteral("mq-%1.ini").arg(QTest::currentDataTag())),
                       QSettings::IniFormat);
    // Writes just the keys of the row, so a key left out is really missing when load looks for it.
    for (auto it = stored.cbegin(); it != stored.cend(); ++it)
        settings.setValue(QStringLiteral("option/") + it.key(), it.value());
    const WindowOptions options = WindowOptions::load(settings);
    QCOMPARE(options.method, method);
    QCOMPARE(options.jpegQuality, jpegQuality);
    QCOMPARE(options.deblurParams().method, method);

    // Written back as the numbers 0 and 1 and read the same again.
    options.save(settings);
    // Saving also replaces bad values: the row that stored method 7 loads as Standard and now
    // holds 0, and the row with quality 101 now holds 95.
    QCOMPARE(settings.value("option/method").toInt(), method == Method::Robust ? 1 : 0);
    QCOMPARE(settings.value("option/jpegQuality").toInt(), jpegQuality);
    const WindowOptions back = WindowOptions::load(settings);
    QCOMPARE(back.method, method);
    QCOMPARE(back.jpegQuality, jpegQuality);
}

void TestOptions::autoBlurSize()
{
    // Auto is its own index after Custom; the design's indices are unchanged.
    QCOMPARE(WindowOptions::kCustomBlurSize, 3);
    QCOMPARE(WindowOptions::kAutoBlurSize, 4);
    WindowOptions options;
    options.blurSize = WindowOptions::kAutoBlurSize;
    QVERIFY(options.deblurParams().autoBlur);
    // Tries the other four box entries and one index past each end: 5 and -1 must not be taken for
    // Auto.
    for (int index : {0, 1, 2, 3, 5, -1}) {
        options.blurSize = index;
        QVERIFY2(!options.deblurParams().autoBlur, qPrintable(QString::number(index)));
    }

    QSettings settings(m_dir.filePath(QStringLiteral("auto.ini")), QSettings::IniFormat);
    options.blurSize = WindowOptions::kAutoBlurSize;
    options.save(settings);
    // The index itself is stored, so Auto needs no key of its own and comes back through the
    // ordinary blur size.
    QCOMPARE(settings.value("option/blurSize").toInt(), 4);
    QVERIFY(WindowOptions::load(settings).deblurParams().autoBlur);
}

void TestOptions::finishMessages_data()
{
    QTest::addColumn<double>("seconds");
    QTest::addColumn<bool>("autoBlur");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QStringList>("warnings");
    QTest::addColumn<QString>("message");

    // This warning ends in a full stop, so the rows using it show that no second one is added.
    const QString scattered =
        QStringLiteral("The blur kernel looks scattered; the result may be unreliable.");
    QTest::newRow("plain") << 3.24 << false << true << QStringList() << "Finish. 3.2 s";
    // One decimal, rounded: 12.96 gives 13.0 with the zero kept, while 3.24 above gives 3.2.
    QTest::newRow("rounded up") << 12.96 << false << true << QStringList() << "Finish. 13.0 s";
    QTest::newRow("auto size") << 3.24 << true << true << QStringList()
                               << "Finish. 3.2 s. Blur size found: 25 x 31 px.";
    QTest::newRow("warning") << 3.24 << false << true << QStringList{scattered}
                             << "Finish. 3.2 s. " + scattered;
    QTest::newRow("warning without a full stop")
        << 0.5 << false << true << QStringList{"The blur may be larger than the box"}
        << "Finish. 0.5 s. The blur may be larger than the box.";
    // Fixes the order: time, then the size found, then the warnings in the order the report holds
    // them, one space between the parts.
    QTest::newRow("auto and two warnings")
        << 1.0 << true << true << QStringList{scattered, "Hardly any blur was found."}
        << "Finish. 1.0 s. Blur size found: 25 x 31 px. " + scattered +
               " Hardly any blur was found.";
    QTest::newRow("no kernel") << 0.4 << false << false << QStringList()
                               << "Finish. 0.4 s. No reliable blur kernel was found, so the "
                                  "picture is unchanged; try another blur size.";
}

void TestOptions::finishMessages()
{
    QFETCH(double, seconds);
    QFETCH(bool, autoBlur);
    QFETCH(bool, accepted);
    QFETCH(QStringList, warnings);
    QFETCH(QString, message);

    DeblurReport report;
    report.totalSeconds = seconds;
    report.autoBlur = autoBlur;
    report.kernelAccepted = accepted;
    // Set for every row, but the message names the size just where autoBlur is true, height first:
    // 25 x 31.
    report.blurHeight = 25;
    report.blurWidth = 31;
    for (const QString& warning : warnings)
        report.warnings.push_back(warning.toStdString());
    QCOMPARE(finishMessage(report), message);
}

// Starts a QCoreApplication without a GUI, so this test needs no display.
QTEST_GUILESS_MAIN(TestOptions)
#include "test_options.moc"
