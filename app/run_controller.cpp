#include "app/run_controller.h"

#include <QThread>

#include <exception>
#include <new>
#include <utility>

namespace {

std::atomic<int> liveRunCount{0};

// The run's own copy of its picture and parameters, counted while it lives.
class RunJob {
public:
    RunJob(Image input, DeblurParams params) : m_input(std::move(input)), m_params(std::move(params))
    {
        ++liveRunCount;
    }
    ~RunJob() { --liveRunCount; }
    RunJob(const RunJob&) = delete;
    RunJob& operator=(const RunJob&) = delete;

    // Runs once. An exception must not leave the run's thread: it would end
    // the program, and the window would wait for an outcome that never
    // comes. A failed run still answers and says what went wrong.
    RunOutcome run(std::atomic<int>& progress, const std::atomic<bool>& cancel)
    {
        // The input is given back as soon as the run is over.
        const Image input = std::move(m_input);
        AtomicRunObserver observer(progress, &cancel);
        RunOutcome outcome;
        try {
            outcome.result = std::make_shared<const DeblurResult>(runDeblur(input, m_params, observer));
        } catch (const std::bad_alloc&) {
            outcome.error = RunController::tr("not enough memory");
        } catch (const std::exception& e) {
            outcome.error = QString::fromLocal8Bit(e.what());
        } catch (...) {
            outcome.error = RunController::tr("unknown error");
        }
        return outcome;
    }

private:
    Image m_input;
    const DeblurParams m_params;
};

}  // namespace

RunController::RunController(QObject* parent) : QObject(parent)
{
    qRegisterMetaType<RunOutcome>();
}

RunController::~RunController()
{
    if (m_thread)
        m_thread->wait();
}

int RunController::liveRuns()
{
    return liveRunCount.load();
}

bool RunController::start(Image input, DeblurParams params)
{
    if (m_thread)
        return false;
    m_progress = 0;
    m_cancel = false;
    auto job = std::make_shared<RunJob>(std::move(input), std::move(params));
    m_thread = QThread::create([this, job]() mutable {
        RunOutcome outcome = job->run(m_progress, m_cancel);
        job.reset();
        // Queued to the controller's thread; dropped if the controller is
        // destroyed first (its destructor waits for this thread).
        QMetaObject::invokeMethod(this, [this, outcome] { deliver(outcome); }, Qt::QueuedConnection);
    });
    m_thread->setParent(this);
    m_thread->start(QThread::InheritPriority);
    return true;
}

void RunController::deliver(const RunOutcome& outcome)
{
    // The thread ends right after posting the outcome.
    m_thread->wait();
    m_thread->deleteLater();
    m_thread = nullptr;
    m_progress = 0;
    emit finished(outcome);
}
