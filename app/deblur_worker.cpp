#include "app/deblur_worker.h"

#include <exception>
#include <new>
#include <utility>

namespace {

std::atomic<int> liveWorkers{0};

}  // namespace

DeblurWorker::DeblurWorker(Image input, int blurHeight, int blurWidth, int quality, bool dering,
                           bool denoise, Processor processor, std::atomic<int>* progress,
                           QObject* parent)
    : QObject(parent)
    , input_(std::move(input))
    , blurHeight_(blurHeight)
    , blurWidth_(blurWidth)
    , quality_(quality)
    , dering_(dering)
    , denoise_(denoise)
    , processor_(processor)
    , progress_(progress)
{
    ++liveWorkers;
}

DeblurWorker::~DeblurWorker()
{
    --liveWorkers;
}

int DeblurWorker::liveCount()
{
    return liveWorkers.load();
}

Image DeblurWorker::output() const
{
    return output_;
}

void DeblurWorker::doWork()
{
    // An exception must not leave this slot: it would end the program, and
    // the window would wait for a result that never comes. A failed run
    // still answers with resultReady() and says what went wrong.
    try {
        DeblurReport report;
        runDeblur(input_, blurHeight_, blurWidth_, *progress_, output_, kernel_, quality_, dering_,
                  denoise_, processor_, deblur_constants::kEdgeCountFactor,
                  deblur_constants::kBaseWeight, deblur_constants::kExponent, &report);
        kernelAccepted_ = report.kernelAccepted;
    } catch (const std::bad_alloc&) {
        failed_ = true;
        errorText_ = tr("not enough memory");
    } catch (const std::exception& e) {
        failed_ = true;
        errorText_ = QString::fromLocal8Bit(e.what());
    } catch (...) {
        failed_ = true;
        errorText_ = tr("unknown error");
    }
    if (failed_) {
        // Give the memory back now rather than when the worker is deleted.
        output_ = Image();
        kernel_ = Image();
    }
    emit resultReady();
}
