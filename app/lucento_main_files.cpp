// File commands, the run on the worker thread and its progress.

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QImageReader>
#include <QImageWriter>
#include <QMessageBox>
#include <QPixmap>
#include <QSaveFile>
#include <QProgressBar>
#include <QSpinBox>
#include <QStatusBar>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <new>
#include <string>
#include <utility>

#include "app/convert/image_convert.h"
#include "app/deblur_wizard.h"
#include "app/deblur_worker.h"
#include "app/image_view.h"
#include "app/lucento_main.h"
#include "deblur/deconvolver.h"
#include "deblur/kernel_estimator.h"
#include "deblur/pipeline.h"
#include "deblur/run_limits.h"
#include "imgproc/fft_tuning.h"
#include "imgproc/image.h"

namespace {

constexpr int kCustomIndex = 3;
constexpr double kMaxZoomRatio = 3.0;  // zoom relative to the fitted zoom
constexpr double kMinZoomRatio = 0.2;

// Progress percentages at which the pipeline starts estimating, starts
// deconvolving and starts merging; the bar creeps forward between them.
constexpr int kEstimationStart = 5;
constexpr int kDeconvolutionStart = 60;
constexpr int kMergeStart = 90;
constexpr int kProgressStep = 4;

enum class SaveOutcome { Saved, NotOpened, UnknownFormat, NotWritten };

// Writes `picture` to `name`, the format following the suffix. A target
// that cannot be opened for writing gets the system's reason in a message
// box. An unknown suffix is refused before the file is touched. The picture
// goes to a temporary file that replaces the target only when complete, so
// a failed save (a full disk) leaves an existing file as it was. In a folder
// where no new file can be made, an existing writable file is written in place.
SaveOutcome writePicture(QWidget* parent, const QImage& picture, const QString& name)
{
    const QByteArray format = QFileInfo(name).suffix().toLower().toLatin1();
    if (format.isEmpty() || !QImageWriter::supportedImageFormats().contains(format))
        return SaveOutcome::UnknownFormat;

    QSaveFile file(name);
    file.setDirectWriteFallback(true);
    if (!file.open(QIODevice::WriteOnly)) {
        QMessageBox::information(parent, LucentoMain::tr("Unable to open file"), file.errorString(),
                                 QMessageBox::Ok);
        return SaveOutcome::NotOpened;
    }
    QImageWriter writer(&file, format);
    // Flush before commit: Qt 5's commit() misses a failure of the last
    // buffered write. Without a commit the temporary file is discarded.
    if (writer.write(picture) && file.flush() && file.commit())
        return SaveOutcome::Saved;
    return SaveOutcome::NotWritten;
}

// The status message of a save that did not happen; empty when it did or
// when the message box has already said why.
QString saveFailedMessage(SaveOutcome outcome, const QString& name)
{
    switch (outcome) {
    case SaveOutcome::UnknownFormat:
        return LucentoMain::tr("Failed to save the image to %1: no picture format is known for "
                               "that name (use .png, .jpg, .bmp, .tiff, .pgm or .ppm).")
            .arg(name);
    case SaveOutcome::NotWritten:
        return LucentoMain::tr("Failed to save the image to %1.").arg(name);
    case SaveOutcome::Saved:
    case SaveOutcome::NotOpened:
        break;
    }
    return QString();
}

}  // namespace

void LucentoMain::browseFiles()
{
    const QString path = QFileDialog::getOpenFileName(
        this, tr("Open File"), QString(),
        tr("Image Files (*.png *.jpg *.bmp *.jpeg *.tiff *.pgm *.ppm)"));
    if (path.isEmpty())
        return;

    if (ui.actionPopWizard->isChecked()) {
        DeblurWizard wizard;
        // Lay out the first page now, so that the wizard has the size it
        // will be shown with and can be centred over the window.
        wizard.restart();
        wizard.adjustSize();
        wizard.move(x() + width() / 2 - wizard.width() / 2, y() + height() / 2 - wizard.height() / 2);
        if (wizard.exec() != QDialog::Accepted)
            return;
        ui.noiseCheckBox->setChecked(wizard.denoise());
        ui.ringCheckBox->setChecked(wizard.dering());
        if (wizard.isCustom()) {
            // Kernel sides are odd: an even size is raised by one.
            const int size = wizard.customSize() % 2 == 0 ? wizard.customSize() + 1 : wizard.customSize();
            ui.blurSizeComboBox->setCurrentIndex(kCustomIndex);
            ui.heightSpinBox->setValue(size);
            ui.widthSpinBox->setValue(size);
        } else {
            ui.blurSizeComboBox->setCurrentIndex(wizard.blurSize());
        }
    }
    openFile(QUrl::fromLocalFile(path));
}

void LucentoMain::openFile(QUrl url)
{
    // Nothing may replace the picture while a run works on it.
    if (m_state == Running)
        return;
    // A file URL gives back the exact path, whatever spaces, '#', '%' or
    // non-ASCII letters it holds; a plain string URL is taken as it stands.
    const QString path = url.isLocalFile() ? url.toLocalFile() : url.toString();
    // A header can claim far more pixels than the file holds (or than the
    // machine has memory for); the decoder would reserve them all first.
    const QSize claimed = QImageReader(path).size();
    const int64_t available = availableMemoryBytes();
    const bool tooLarge = claimed.isValid() && available > 0 &&
                          int64_t(claimed.width()) * claimed.height() * 4 > available;
    if (tooLarge) {
        ui.statusBar->showMessage(tr("The picture (%1 x %2 px) is too large for the available memory.")
                                      .arg(claimed.width())
                                      .arg(claimed.height()));
        return;
    }
    const QImage picture(path);
    if (picture.isNull()) {
        ui.statusBar->showMessage(tr("Failed to read the image."));
        return;
    }
    m_sourceImage = picture;
    m_filePath = path;
    m_imageView->showPixmap(QPixmap::fromImage(m_sourceImage), true);
    setState(Loaded);
    startFFTTuning();
}

void LucentoMain::startFFTTuning()
{
    if (!imgproc::fftTuningEnabled() || m_sourceImage.isNull())
        return;
    // One measurement at a time; a run measures what is still missing itself.
    if (m_fftTuning.valid() && m_fftTuning.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        return;
    // The deconvolution's size for the panel's blur size (the kernel side is
    // made odd, as the estimator does).
    const int kernelHeight = KernelEstimator::kernelSide(ui.heightSpinBox->value(), KernelEstimator::kPyramidRatio, 0);
    const int kernelWidth = KernelEstimator::kernelSide(ui.widthSpinBox->value(), KernelEstimator::kPyramidRatio, 0);
    const int rows = Deconvolver::extendedSize(m_sourceImage.height(), kernelHeight);
    const int cols = Deconvolver::extendedSize(m_sourceImage.width(), kernelWidth);
    // Very large sizes take up to a minute to measure, which closing the
    // window would have to wait for; their run measures them instead.
    constexpr int64_t kMaxBackgroundPoints = int64_t(12) << 20;
    if (int64_t(rows) * cols > kMaxBackgroundPoints)
        return;
    m_fftTuning = std::async(std::launch::async, [rows, cols] {
        try {
            imgproc::tuneFFTSize(rows, cols);
        } catch (const std::bad_alloc&) {
            // Without memory for the measurement the run plans without it.
        }
    });
}

void LucentoMain::saveFile()
{
    const QFileInfo info(m_filePath);
    // No directory: the file goes to the working directory.
    const QString name = info.completeBaseName() + QStringLiteral("_deblur.") + info.suffix();
    const QImage& shown = m_state == Finish ? m_resultImage : m_sourceImage;
    const SaveOutcome outcome = writePicture(this, shown, name);
    if (outcome == SaveOutcome::Saved)
        ui.statusBar->showMessage(tr("Image saved to ") + name + tr("."));
    else if (outcome != SaveOutcome::NotOpened)
        ui.statusBar->showMessage(saveFailedMessage(outcome, name));
}

void LucentoMain::saveAsFile()
{
    const QString name = QFileDialog::getSaveFileName(
        this, tr("Save File"), QString(),
        tr("Jpeg file (*.jpg);;PNG file (*.png);;BMP file(*.bmp);;TIFF file (*.tiff);;"
           "PGM file (*.pgm);;PPM file (*.ppm)"));
    if (name.isEmpty())
        return;
    const QImage& shown = m_state == Finish ? m_resultImage : m_sourceImage;
    const SaveOutcome outcome = writePicture(this, shown, name);
    if (outcome == SaveOutcome::Saved)
        ui.statusBar->showMessage(tr("Image saved."));
    else if (outcome != SaveOutcome::NotOpened)
        ui.statusBar->showMessage(saveFailedMessage(outcome, name));
}

void LucentoMain::closeFile()
{
    setState(Ready);
    m_imageView->clear();
}

void LucentoMain::undo()
{
    if (m_state != Finish)
        return;
    std::swap(m_sourceImage, m_resultImage);
    m_imageView->showPixmap(QPixmap::fromImage(m_resultImage), false);
}

void LucentoMain::startDeblur()
{
    if (m_state != Loaded && m_state != Finish)
        return;

    // A run from Finish works on the shown result (setState copies it).
    const QImage& picture = m_state == Finish ? m_resultImage : m_sourceImage;
    const int blurHeight = ui.heightSpinBox->value();
    const int blurWidth = ui.widthSpinBox->value();
    if (!KernelEstimator::canEstimate(picture.height(), picture.width(), blurHeight, blurWidth)) {
        ui.statusBar->showMessage(
            tr("The picture (%1 x %2 px) is too small for a blur size of %3 x %4 px; "
               "choose a smaller blur size.")
                .arg(picture.width())
                .arg(picture.height())
                .arg(blurWidth)
                .arg(blurHeight));
        return;
    }
    // A run that cannot fit into memory is refused before it starts.
    std::string memoryMessage;
    if (!runFitsInMemory(picture.height(), picture.width(), picture.format() == QImage::Format_Indexed8 ? 1 : 3,
                         blurHeight, blurWidth, ui.noiseCheckBox->isChecked(), memoryMessage)) {
        ui.statusBar->showMessage(QString::fromStdString(memoryMessage));
        return;
    }

    setState(Running);

    Image input;
    try {
        toImage(m_sourceImage, input);
    } catch (const std::bad_alloc&) {
        m_progressTimer->stop();
        setState(Loaded);
        ui.statusBar->showMessage(tr("Deblurring failed (%1); the picture is unchanged.")
                                      .arg(tr("not enough memory")));
        return;
    }

    Processor processor = Processor::Auto;
    if (ui.actionGpu->isChecked())
        processor = Processor::Gpu;
    else if (ui.actionCpu->isChecked())
        processor = Processor::Cpu;

    m_worker = new DeblurWorker(std::move(input), blurHeight, blurWidth, m_quality,
                                ui.ringCheckBox->isChecked(), ui.noiseCheckBox->isChecked(),
                                processor, &m_progress);
    m_thread = new QThread(this);
    m_worker->moveToThread(m_thread);

    connect(m_thread, &QThread::finished, m_thread, &QObject::deleteLater);
    // The worker goes with its thread: it is deleted on that thread as it ends.
    connect(m_thread, &QThread::finished, m_worker, &QObject::deleteLater);
    connect(m_thread, &QThread::started, m_worker, &DeblurWorker::doWork);
    connect(m_worker, &DeblurWorker::resultReady, this, &LucentoMain::handleResults);
    m_thread->start(QThread::InheritPriority);
}

void LucentoMain::handleResults()
{
    if (!m_worker)
        return;

    // Take everything from the worker first: ending its thread deletes it.
    Image output = m_worker->output();
    const bool failed = m_worker->failed();
    const bool kernelAccepted = m_worker->kernelAccepted();
    const QString errorText = m_worker->errorText();
    m_worker = nullptr;
    waitForRun();

    QImage result;
    if (!failed && output.width > 0 && output.height > 0)
        toQImage(output, result);

    if (result.isNull()) {
        // Back to the picture the run started from, which is still on display.
        m_progressTimer->stop();
        setState(Loaded);
        ui.statusBar->showMessage(
            tr("Deblurring failed (%1); the picture is unchanged.")
                .arg(failed ? errorText : tr("not enough memory")));
    } else {
        setState(Finish);
        m_resultImage = result;
        m_imageView->showPixmap(QPixmap::fromImage(m_resultImage), false);
        if (!kernelAccepted) {
            ui.statusBar->showMessage(
                tr("Finish. No reliable blur kernel was found, so the picture is unchanged; "
                   "try another blur size."));
        }
    }

    if (m_closeWhenRunEnds)
        close();
}

void LucentoMain::updateProgress()
{
    const int p = m_progress.load();
    int bar = p;
    if (p >= kEstimationStart && p < kDeconvolutionStart) {
        m_shownProgress += kProgressStep;
        bar = std::min(m_shownProgress, kDeconvolutionStart);
    } else if (p >= kDeconvolutionStart && p < kMergeStart) {
        m_shownProgress += kProgressStep;
        bar = std::max(kDeconvolutionStart, std::min(m_shownProgress, kMergeStart));
    }
    m_progressBar->setValue(bar);
}

namespace {

// Enables the zoom actions while the zoom stays within its limits around the
// fitted zoom and shows the zoom in the status bar.
void reportZoom(const ImageView* view, QAction* zoomIn, QAction* zoomOut, QStatusBar* statusBar)
{
    const double ratio = view->scale() / view->fitScale();
    zoomIn->setEnabled(ratio < kMaxZoomRatio);
    zoomOut->setEnabled(ratio > kMinZoomRatio);
    statusBar->showMessage(QString::number(static_cast<int>(view->scale() * 100)) +
                           QStringLiteral("%"));
}

}  // namespace

void LucentoMain::zoomIn()
{
    m_imageView->zoomIn();
    reportZoom(m_imageView, m_zoomInAction, m_zoomOutAction, ui.statusBar);
}

void LucentoMain::zoomOut()
{
    m_imageView->zoomOut();
    reportZoom(m_imageView, m_zoomInAction, m_zoomOutAction, ui.statusBar);
}

void LucentoMain::toImage(const QImage& picture, Image& image) const
{
    ::toImage(picture, image);
}

void LucentoMain::toQImage(const Image& image, QImage& picture) const
{
    ::toQImage(image, picture);
}

void LucentoMain::closeEvent(QCloseEvent* event)
{
    // A run cannot be cancelled and its thread must not be destroyed while
    // it works: close as soon as the result is in.
    if (m_state == Running) {
        m_closeWhenRunEnds = true;
        ui.statusBar->showMessage(tr("Finishing the current run; the window closes when it ends."));
        event->ignore();
        return;
    }
    QMainWindow::closeEvent(event);
}

void LucentoMain::waitForRun()
{
    if (!m_thread)
        return;
    // The thread stops once the worker has delivered its result (or, while
    // the window is being destroyed, once the worker has finished).
    m_thread->quit();
    m_thread->wait();
    m_thread = nullptr;
}
