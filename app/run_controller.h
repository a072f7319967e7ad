#pragma once

#include <QMetaType>
#include <QObject>
#include <QString>

#include <atomic>
#include <memory>

#include "deblur/pipeline.h"
#include "imgproc/image.h"

class QThread;

// What one run gave back. It is handed over by value: the result is shared
// read-only, so passing the outcome on copies no picture.
struct RunOutcome {
    // Null when the run broke off (out of memory or another error).
    std::shared_ptr<const DeblurResult> result;
    // Why the run broke off, for the user; empty otherwise.
    QString error;

    bool failed() const { return !result; }
};
Q_DECLARE_METATYPE(RunOutcome)

// Runs the deblurring on a thread of its own, one run at a time. The run
// gets its own copy of the picture and the parameters; while it works the
// only values shared with the caller's thread are the progress counter and
// the cancel flag, both atomic. The outcome comes back through finished(),
// queued on the controller's thread, once the run's thread has ended.
class RunController : public QObject {
    Q_OBJECT

public:
    explicit RunController(QObject* parent = nullptr);
    // Waits for a run still in progress; its outcome is dropped.
    ~RunController() override;

    // Starts a run; false (and nothing happens) while another one goes on.
    bool start(Image input, DeblurParams params);
    bool isRunning() const { return m_thread != nullptr; }
    // The percentage the run has reached (deblur_progress); 0 between runs.
    int progress() const { return m_progress.load(); }
    // Asks the run in progress to stop soon; it then finishes with a
    // cancelled result.
    void cancel() { m_cancel = true; }

    // Runs alive in this process, each counted from its start until its
    // outcome is made, with its own copy of the picture: 0 between runs.
    static int liveRuns();

signals:
    void finished(RunOutcome outcome);

private:
    void deliver(const RunOutcome& outcome);

    QThread* m_thread = nullptr;
    std::atomic<int> m_progress{0};
    std::atomic<bool> m_cancel{false};
};
