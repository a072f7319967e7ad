#pragma once

#include <QObject>
#include <QString>

#include <atomic>

#include "deblur/pipeline.h"
#include "imgproc/image.h"

// Runs one deblurring on a worker thread. It owns its own copy of the
// picture and the parameters; the only value it shares with the window while
// it runs is the progress counter, which it writes and the window reads.
// Everything else is read by the window only after resultReady() has been
// delivered.
class DeblurWorker : public QObject {
    Q_OBJECT

public:
    DeblurWorker(Image input, int blurHeight, int blurWidth, int quality, bool dering,
                 bool denoise, Processor processor, std::atomic<int>* progress,
                 QObject* parent = nullptr);
    ~DeblurWorker() override;

    // Workers alive in this process; every run's worker is deleted when its
    // thread ends, so this is 0 between runs.
    static int liveCount();

    // A copy of the result; an unchanged copy of the input when the kernel
    // was rejected, empty when the run failed.
    Image output() const;
    const Image& kernel() const { return kernel_; }
    // False when no plausible kernel was found and the output is the input.
    bool kernelAccepted() const { return kernelAccepted_; }
    // True when the run broke off (out of memory or another error); the
    // output is then empty and errorText() says why.
    bool failed() const { return failed_; }
    QString errorText() const { return errorText_; }

public slots:
    void doWork();

signals:
    void resultReady();

private:
    Image input_;
    Image output_;
    Image kernel_;
    int blurHeight_;
    int blurWidth_;
    int quality_;
    bool dering_;
    bool denoise_;
    Processor processor_;
    std::atomic<int>* progress_;

    bool kernelAccepted_ = false;
    bool failed_ = false;
    QString errorText_;
};
