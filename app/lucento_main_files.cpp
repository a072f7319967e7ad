// File commands, the run on the worker thread and its progress.

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QImageWriter>
#include <QMessageBox>
#include <QPixmap>
#include <QProgressBar>
#include <QSpinBox>
#include <QStatusBar>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <new>
#include <utility>

#include "app/convert/image_convert.h"
#include "app/deblur_wizard.h"
#include "app/deblur_worker.h"
#include "app/image_view.h"
#include "app/lucento_main.h"
#include "deblur/kernel_estimator.h"
#include "deblur/pipeline.h"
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
constexpr int kShownProgressStart = 5;

enum class SaveOutcome { Saved, NotOpened, NotWritten };

// Writes `picture` to `name`, the format following the suffix. A target
// that cannot be opened for writing gets the system's reason in a message
// box. An unknown suffix is refused before the file is touched, so an
// existing file of that name is not emptied for nothing.
SaveOutcome writePicture(QWidget* parent, const QImage& picture, const QString& name)
{
    const QByteArray format = QFileInfo(name).suffix().toLower().toLatin1();
    if (format.isEmpty() || !QImageWriter::supportedImageFormats().contains(format))
        return SaveOutcome::NotWritten;

    QFile file(name);
    if (!file.open(QIODevice::WriteOnly)) {
        QMessageBox::information(parent, LucentoMain::tr("Unable to open file"), file.errorString(),
                                 QMessageBox::Ok);
        return SaveOutcome::NotOpened;
    }
    file.close();
    if (picture.save(name))
        return SaveOutcome::Saved;
    // Do not leave the empty file behind.
    QFile::remove(name);
    return SaveOutcome::NotWritten;
}

QString saveFailedMessage(const QString& name)
{
    return LucentoMain::tr("Failed to save the image to %1; the format may not be writable "
                           "(use .png, .jpg, .bmp, .tiff, .pgm or .ppm).")
        .arg(name);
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
        // The size the wizard takes when shown, so that it can be centred first.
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
    const QImage picture(path);
    if (picture.isNull()) {
        ui.statusBar->showMessage(tr("Failed to read the image."));
        return;
    }
    m_sourceImage = picture;
    m_filePath = path;
    m_imageView->showPixmap(QPixmap::fromImage(m_sourceImage), true);
    setState(Loaded);
}

void LucentoMain::saveFile()
{
    const QFileInfo info(m_filePath);
    // No directory: the file goes to the working directory.
    const QString name = info.completeBaseName() + QStringLiteral("_deblur.") + info.suffix();
    const QImage& shown = m_state == Finish ? m_resultImage : m_sourceImage;
    switch (writePicture(this, shown, name)) {
    case SaveOutcome::Saved:
        ui.statusBar->showMessage(tr("Image saved to ") + name + tr("."));
        break;
    case SaveOutcome::NotWritten:
        ui.statusBar->showMessage(saveFailedMessage(name));
        break;
    case SaveOutcome::NotOpened:
        break;
    }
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
    switch (writePicture(this, shown, name)) {
    case SaveOutcome::Saved:
        ui.statusBar->showMessage(tr("Image saved."));
        break;
    case SaveOutcome::NotWritten:
        ui.statusBar->showMessage(saveFailedMessage(name));
        break;
    case SaveOutcome::NotOpened:
        break;
    }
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

    setState(Running);

    Image input;
    try {
        toImage(m_sourceImage, input);
    } catch (const std::bad_alloc&) {
        m_progressTimer->stop();
        setState(Loaded);
        ui.statusBar->showMessage(
            tr("Not enough memory to deblur this picture; the picture is unchanged."));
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
