// The run controller: one run at a time on its own thread, the outcome
// handed back by value, failures reported, and no thread or run left over.

#include <QSignalSpy>
#include <QThread>
#include <QtTest>

#include <memory>
#include <utility>

#include "app/run_controller.h"
#include "imgproc/image.h"

namespace {

constexpr int kRunTimeoutMs = 120000;

// Grey blocks on a dark ground, smeared by a horizontal 5-pixel box.
Image blurredBlocks(int width, int height, int channels)
{
    Image sharp(height, width, channels);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < channels; ++c)
                sharp.at(x, y, c) = (x / 10 + y / 8) % 3 == 0 ? 0.8f - 0.1f * c : 0.15f;
    Image blurred(height, width, channels);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < channels; ++c) {
                float sum = 0.0f;
                for (int k = -2; k <= 2; ++k)
                    sum += sharp.at(qBound(0, x + k, width - 1), y, c);
                blurred.at(x, y, c) = sum / 5.0f;
            }
    return blurred;
}

DeblurParams smallRun()
{
    DeblurParams params;
    params.blurHeight = 9;
    params.blurWidth = 9;
    params.processor = Processor::Cpu;
    return params;
}

}  // namespace

class TestRunController : public QObject {
    Q_OBJECT

private slots:
    void outcomeByValue_data();
    void outcomeByValue();
    void oneRunAtATime();
    void failureIsReported();
    void destroyedDuringRun();
};

void TestRunController::outcomeByValue_data()
{
    QTest::addColumn<int>("channels");
    QTest::newRow("grey") << 1;
    QTest::newRow("colour") << 3;
}

void TestRunController::outcomeByValue()
{
    QFETCH(int, channels);
    RunController runs;
    QSignalSpy finished(&runs, &RunController::finished);
    QVERIFY(runs.start(blurredBlocks(80, 60, channels), smallRun()));
    QVERIFY(runs.isRunning());
    QCOMPARE(RunController::liveRuns(), 1);
    QCOMPARE(runs.findChildren<QThread*>().size(), 1);

    QVERIFY(finished.wait(kRunTimeoutMs));
    QCOMPARE(finished.count(), 1);
    QVERIFY(!runs.isRunning());
    QCOMPARE(runs.progress(), 0);
    QCOMPARE(RunController::liveRuns(), 0);

    const RunOutcome outcome = finished.at(0).at(0).value<RunOutcome>();
    QVERIFY(!outcome.failed());
    QVERIFY(outcome.error.isEmpty());
    const DeblurResult& result = *outcome.result;
    QCOMPARE(result.picture.width, 80);
    QCOMPARE(result.picture.height, 60);
    QCOMPARE(result.picture.channels, channels);
    QVERIFY(!result.cancelled);
    QCOMPARE(result.kernel.height, 9);
    QCOMPARE(result.kernel.width, 9);
    // The run reported its milestones in order, ending where it stopped.
    const std::vector<int>& steps = result.report.progressSteps;
    QVERIFY(!steps.empty());
    QCOMPARE(steps.front(), int(deblur_progress::kSetUp));
    QCOMPARE(steps.back(), result.kernelAccepted ? int(deblur_progress::kDone)
                                                 : int(deblur_progress::kKernel));
    // The thread is gone once its outcome is in.
    QTRY_VERIFY(runs.findChildren<QThread*>().isEmpty());
}

void TestRunController::oneRunAtATime()
{
    RunController runs;
    QSignalSpy finished(&runs, &RunController::finished);
    QVERIFY(runs.start(blurredBlocks(80, 60, 1), smallRun()));
    QVERIFY(!runs.start(blurredBlocks(40, 30, 1), smallRun()));
    QVERIFY(finished.wait(kRunTimeoutMs));
    // Only the first run happened: no second outcome follows.
    QTest::qWait(100);
    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.at(0).at(0).value<RunOutcome>().result->picture.width, 80);
    // And a new run can start now.
    QVERIFY(runs.start(blurredBlocks(40, 30, 1), smallRun()));
    QVERIFY(finished.wait(kRunTimeoutMs));
    QCOMPARE(finished.at(1).at(0).value<RunOutcome>().result->picture.width, 40);
}

void TestRunController::failureIsReported()
{
    RunController runs;
    QSignalSpy finished(&runs, &RunController::finished);
    Image input = blurredBlocks(80, 60, 3);
    // The first sizeable buffer of the run fails to allocate.
    failNextAllocationAbove(20000);
    QVERIFY(runs.start(std::move(input), smallRun()));
    QVERIFY(finished.wait(kRunTimeoutMs));
    failNextAllocationAbove(0);
    const RunOutcome outcome = finished.at(0).at(0).value<RunOutcome>();
    QVERIFY(outcome.failed());
    QCOMPARE(outcome.error, QStringLiteral("not enough memory"));
    QCOMPARE(RunController::liveRuns(), 0);
    QVERIFY(!runs.isRunning());
}

void TestRunController::destroyedDuringRun()
{
    auto runs = std::make_unique<RunController>();
    QSignalSpy finished(runs.get(), &RunController::finished);
    QVERIFY(runs->start(blurredBlocks(80, 60, 3), smallRun()));
    // The destructor waits for the run; its outcome is dropped.
    runs.reset();
    QCOMPARE(RunController::liveRuns(), 0);
    QTest::qWait(50);
    QCOMPARE(finished.count(), 0);
}

QTEST_GUILESS_MAIN(TestRunController)
#include "test_run_controller.moc"
