// File commands, the run and its progress.

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QImageReader>
#include <QInputDialog>
#include <QMessageBox>
#include <QPixmap>
#include <QProgressBar>
#include <QSpinBox>
#include <QStatusBar>
#include <QStringList>

#include <memory>
#include <new>
#include <utility>

#include "app/deblur_wizard.h"
#include "app/file_filters.h"
#include "app/image_view.h"
#include "app/lucento_main.h"
#include "app/run_controller.h"
#include "app/run_status.h"
#include "picture/kernel_file.h"
#include "picture/picture.h"

namespace {

constexpr double kMaxZoomRatio = 3.0;  // zoom relative to the fitted zoom
constexpr double kMinZoomRatio = 0.2;

// The status message of a save that did not happen; empty when it did or
// when a message box has already said why.
QString saveFailedMessage(SaveOutcome outcome, const QString& name)
{
    switch (outcome) {
    case SaveOutcome::UnknownFormat:
        return LucentoMain::tr("Failed to save the image to %1: no picture format is known for "
                               "that name (use .png, .jpg, .bmp, .tiff, .pgm or .ppm).")
            .arg(name);
    case SaveOutcome::NotWritten:
    case SaveOutcome::Exists:
        return LucentoMain::tr("Failed to save the image to %1.").arg(name);
    case SaveOutcome::Saved:
    case SaveOutcome::NotOpened:
        break;
    }
    return QString();
}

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

void LucentoMain::browseFiles()
{
    const QString path =
        QFileDialog::getOpenFileName(this, tr("Open File"), QString(), openPictureFilter());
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
        if (wizard.isAuto()) {
            ui.blurSizeComboBox->setCurrentIndex(WindowOptions::kAutoBlurSize);
        } else if (wizard.isCustom()) {
            const int side = oddBlurSide(wizard.customSize());
            ui.blurSizeComboBox->setCurrentIndex(WindowOptions::kCustomBlurSize);
            ui.heightSpinBox->setValue(side);
            ui.widthSpinBox->setValue(side);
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
    QImage picture;
    QString reason;
    PhotoMetadata metadata;
    if (!readPicture(path, picture, reason, &metadata)) {
        // A header can claim far more pixels than the file holds (or than
        // the machine has memory for); that refusal names the size.
        const QSize claimed = QImageReader(path).size();
        if (claimed.isValid() && reason.contains(QLatin1String("too large")))
            ui.statusBar->showMessage(
                tr("The picture (%1 x %2 px) is too large for the available memory.")
                    .arg(claimed.width())
                    .arg(claimed.height()));
        else
            ui.statusBar->showMessage(tr("Failed to read the image."));
        return;
    }
    if (!confirmDiscard())
        return;
    m_sourceImage = picture;
    m_resultImage = QImage();
    m_photoMetadata = std::move(metadata);
    m_filePath = path;
    m_unsavedKey = 0;
    m_region = QRect();
    m_imageView->setRegion(QRect());
    dropKernel();
    m_imageView->showPixmap(QPixmap::fromImage(m_sourceImage), true);
    setState(Loaded);
    m_planWarmup.start(m_sourceImage.height(), m_sourceImage.width(),
                       pictureChannels(m_sourceImage), options().deblurParams());
}

bool LucentoMain::writeShown(const QString& name, const QString& savedMessage,
                             bool replaceExisting)
{
    const QImage& shown = shownImage();
    SaveOptions save;
    save.replaceExisting = replaceExisting;
    save.quality = m_jpegQuality;
    save.metadata = m_photoMetadata;
    const SaveResult result = writePictureAtomic(shown, name, save);
    if (result.saved()) {
        if (shown.cacheKey() == m_unsavedKey)
            m_unsavedKey = 0;
        ui.statusBar->showMessage(savedMessage);
        return true;
    }
    if (result.outcome == SaveOutcome::NotOpened) {
        // A target that cannot be opened for writing gets the system's reason.
        QMessageBox::information(this, tr("Unable to open file"), result.reason, QMessageBox::Ok);
    } else {
        ui.statusBar->showMessage(saveFailedMessage(result.outcome, name));
    }
    return false;
}

void LucentoMain::saveFile()
{
    saveResult();
}

bool LucentoMain::saveResult()
{
    if (m_state != Loaded && m_state != Finish)
        return false;
    const QFileInfo info(m_filePath);
    // The working directory, under the opened name with "_deblur" added.
    const QString name =
        QFileInfo(info.completeBaseName() + QStringLiteral("_deblur.") + info.suffix())
            .absoluteFilePath();
    const bool exists = QFileInfo::exists(name);
    if (exists &&
        ask(tr("Replace file"),
            tr("%1 already exists.\nDo you want to replace it?").arg(QDir::toNativeSeparators(name)),
            QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes) {
        ui.statusBar->showMessage(tr("Not saved."));
        return false;
    }
    // Without the question a file that appears meanwhile is not replaced.
    return writeShown(name, tr("Image saved to %1.").arg(QDir::toNativeSeparators(name)), exists);
}

void LucentoMain::saveAsFile()
{
    const QString name =
        QFileDialog::getSaveFileName(this, tr("Save File"), QString(), savePictureFilter());
    if (name.isEmpty())
        return;
    // The dialog has asked before replacing a file.
    writeShown(name, tr("Image saved."));
}

bool LucentoMain::hasUnsavedResult() const
{
    return m_unsavedKey != 0 &&
           (m_resultImage.cacheKey() == m_unsavedKey || m_sourceImage.cacheKey() == m_unsavedKey);
}

QMessageBox::StandardButton LucentoMain::ask(const QString& title, const QString& text,
                                             QMessageBox::StandardButtons buttons,
                                             QMessageBox::StandardButton defaultButton)
{
    return m_ask ? m_ask(title, text, buttons, defaultButton) : defaultButton;
}

bool LucentoMain::confirmDiscard()
{
    if (m_state == Running || !hasUnsavedResult())
        return true;
    switch (ask(tr("Unsaved result"),
                tr("The deblurred picture has not been saved.\nDo you want to save it?"),
                QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel,
                QMessageBox::Save)) {
    case QMessageBox::Save: {
        // Saves the result, not the opened picture a held undo may show.
        if (m_resultImage.cacheKey() != m_unsavedKey)
            undo();
        return saveResult();
    }
    case QMessageBox::Discard:
        return true;
    default:
        return false;
    }
}

void LucentoMain::closeFile()
{
    if (!confirmDiscard())
        return;
    m_unsavedKey = 0;
    m_region = QRect();
    dropKernel();
    m_sourceImage = QImage();
    m_resultImage = QImage();
    setState(Ready);
    m_imageView->clear();
}

void LucentoMain::undo()
{
    if (m_state != Finish)
        return;
    std::swap(m_sourceImage, m_resultImage);
    m_imageView->showPixmap(QPixmap::fromImage(m_resultImage), false);
    updateKernelView();
}

const QImage& LucentoMain::shownImage() const
{
    return m_state == Finish ? m_resultImage : m_sourceImage;
}

void LucentoMain::startDeblur()
{
    DeblurParams params = options().deblurParams();
    params.region = Region{m_region.x(), m_region.y(), m_region.width(), m_region.height()};
    startRun(params);
}

bool LucentoMain::startRun(const DeblurParams& params)
{
    if (m_state != Loaded && m_state != Finish)
        return false;

    // A run started on a shown result works on that result, so runs chain.
    const QImage& picture = shownImage();
    if (const auto refusal = checkRun(picture.height(), picture.width(), pictureChannels(picture), params)) {
        ui.statusBar->showMessage(QString::fromStdString(*refusal));
        return false;
    }
    m_beforeRun = BeforeRun{m_state,   m_sourceImage, m_resultImage, m_kernel,
                            m_kernelNote, m_kernelKey, m_unsavedKey};
    if (m_state == Finish)
        m_sourceImage = m_resultImage.copy();
    m_cancelRequested = false;
    setState(Running);

    Image input;
    try {
        toImage(m_sourceImage, input);
    } catch (const std::bad_alloc&) {
        // The picture on display (the opened one, or a copy of the result)
        // becomes the one to start from, unsaved if the result was.
        if (m_unsavedKey != 0 && m_unsavedKey == m_resultImage.cacheKey())
            m_unsavedKey = m_sourceImage.cacheKey();
        m_resultImage = QImage();
        dropKernel();
        setState(Loaded);
        ui.statusBar->showMessage(tr("Deblurring failed (%1); the picture is unchanged.")
                                      .arg(tr("not enough memory")));
        return false;
    }
    m_lastParams = params;
    m_runs->start(std::move(input), params);
    return true;
}

void LucentoMain::cancelRun()
{
    if (m_state != Running)
        return;
    m_cancelRequested = true;
    m_runs->cancel();
    m_cancelAction->setEnabled(false);
    ui.statusBar->showMessage(tr("Cancelling..."));
}


void LucentoMain::handleOutcome(const RunOutcome& outcome)
{
    const bool cancelled = m_cancelRequested || (!outcome.failed() && outcome.result->cancelled);
    m_cancelRequested = false;
    if (cancelled) {
        // Everything as it was before Start, whatever the run got to.
        m_sourceImage = m_beforeRun.source;
        m_resultImage = m_beforeRun.result;
        m_kernel = m_beforeRun.kernel;
        m_kernelNote = m_beforeRun.kernelNote;
        m_kernelKey = m_beforeRun.kernelKey;
        m_unsavedKey = m_beforeRun.unsavedKey;
        const UiState before = m_beforeRun.state;
        m_beforeRun = BeforeRun();
        m_imageView->showKernel(m_kernel, m_kernelNote);
        setState(before);
        m_imageView->showPixmap(QPixmap::fromImage(shownImage()), false);
        ui.statusBar->showMessage(tr("Cancelled."));
        if (m_closeWhenRunEnds)
            close();
        return;
    }
    // A run on a result never written keeps it unsaved when it brings
    // nothing new (no kernel found, or a failure).
    const bool inputUnsaved = m_beforeRun.state == Finish && m_beforeRun.unsavedKey != 0 &&
                              m_beforeRun.result.cacheKey() == m_beforeRun.unsavedKey;
    m_beforeRun = BeforeRun();

    QImage result;
    if (!outcome.failed()) {
        const Image& picture = outcome.result->picture;
        // As deep as the picture the run started from.
        if (picture.width > 0 && picture.height > 0)
            toQImage(picture, result, pictureBitsPerSample(m_sourceImage.format()));
    }

    if (result.isNull()) {
        // Back to the picture the run started from, which is still on display.
        dropKernel();
        m_resultImage = QImage();
        m_unsavedKey = inputUnsaved ? m_sourceImage.cacheKey() : 0;
        setState(Loaded);
        ui.statusBar->showMessage(
            tr("Deblurring failed (%1); the picture is unchanged.")
                .arg(outcome.failed() ? outcome.error : tr("not enough memory")));
    } else {
        const DeblurResult& run = *outcome.result;
        m_resultImage = result;
        // An unchanged copy (no kernel found) holds nothing new to lose.
        m_unsavedKey = run.kernelAccepted || inputUnsaved ? m_resultImage.cacheKey() : 0;
        m_kernel = run.kernel;
        m_kernelNote = !run.kernelAccepted ? tr("rejected")
                       : run.report.kernelGiven ? tr("given")
                                                : QString();
        m_kernelKey = m_resultImage.cacheKey();
        m_imageView->showKernel(m_kernel, m_kernelNote);
        setState(Finish);
        m_imageView->showPixmap(QPixmap::fromImage(m_resultImage), false);
        ui.statusBar->showMessage(finishMessage(run.report));
    }

    if (m_closeWhenRunEnds)
        close();
}

void LucentoMain::updateKernelView()
{
    if (!m_imageView)
        return;
    m_imageView->setKernelVisible(m_state == Finish && !m_comparing && m_kernelKey != 0 &&
                                  m_resultImage.cacheKey() == m_kernelKey);
}

void LucentoMain::dropKernel()
{
    m_kernel = Image();
    m_kernelNote.clear();
    m_kernelKey = 0;
    if (m_imageView)
        m_imageView->showKernel(m_kernel);
}

bool LucentoMain::exportKernel(const QString& path)
{
    if (m_kernel.width <= 0 || m_kernel.height <= 0) {
        ui.statusBar->showMessage(tr("There is no kernel to export."));
        return false;
    }
    QString error;
    if (!writeKernelFile(path, m_kernel, error)) {
        ui.statusBar->showMessage(tr("Failed to export the kernel to %1: %2")
                                      .arg(QDir::toNativeSeparators(path), error));
        return false;
    }
    ui.statusBar->showMessage(tr("Kernel saved to %1.").arg(QDir::toNativeSeparators(path)));
    return true;
}

bool LucentoMain::deblurWithKernel(const QString& path)
{
    if (m_state != Loaded && m_state != Finish)
        return false;
    auto kernel = std::make_shared<Image>();
    QString error;
    if (!readKernelFile(path, *kernel, error)) {
        ui.statusBar->showMessage(tr("Failed to read the kernel %1: %2")
                                      .arg(QFileInfo(path).fileName(), error));
        return false;
    }
    DeblurParams params = options().deblurParams();
    params.autoBlur = false;
    params.blurHeight = kernel->height;
    params.blurWidth = kernel->width;
    params.givenKernel = std::move(kernel);
    return startRun(params);
}

void LucentoMain::browseKernelExport()
{
    const QString path = QFileDialog::getSaveFileName(this, tr("Export Kernel"), QString(),
                                                      kernelSaveFilter());
    if (!path.isEmpty())
        exportKernel(path);
}

void LucentoMain::browseKernelRun()
{
    const QString path =
        QFileDialog::getOpenFileName(this, tr("Deblur with Kernel"), QString(), kernelOpenFilter());
    if (!path.isEmpty())
        deblurWithKernel(path);
}

void LucentoMain::setJpegQuality(int quality)
{
    m_jpegQuality = qBound(1, quality, 100);
}

void LucentoMain::askJpegQuality()
{
    bool ok = false;
    const int quality =
        QInputDialog::getInt(this, tr("JPEG quality"),
                             tr("Quality of saved JPEG and WebP pictures (1-100):"), m_jpegQuality,
                             1, 100, 1, &ok);
    if (ok)
        setJpegQuality(quality);
}

void LucentoMain::toggleRegionSelection(bool on)
{
    m_imageView->setSelecting(on);
    if (on)
        ui.statusBar->showMessage(tr("Drag a rectangle on the picture where the blur shows best."));
}

void LucentoMain::setRegion(const QRect& region)
{
    const QImage& picture = shownImage();
    QRect chosen = region.normalized() & QRect(QPoint(0, 0), picture.size());
    if (chosen.isEmpty() || chosen == QRect(QPoint(0, 0), picture.size())) {
        clearRegion();
        return;
    }
    DeblurParams params = options().deblurParams();
    const auto whole =
        checkRun(picture.height(), picture.width(), pictureChannels(picture), params);
    params.region = Region{chosen.x(), chosen.y(), chosen.width(), chosen.height()};
    const auto refusal =
        checkRun(picture.height(), picture.width(), pictureChannels(picture), params);
    if (refusal && !whole) {
        // Too small for the blur size: keep no region and say why.
        m_region = QRect();
        m_imageView->setRegion(QRect());
        m_clearRegionAction->setEnabled(false);
        ui.statusBar->showMessage(QString::fromStdString(*refusal));
        return;
    }
    m_region = chosen;
    m_imageView->setRegion(chosen);
    m_clearRegionAction->setEnabled(m_state == Loaded || m_state == Finish);
    ui.statusBar->showMessage(tr("Region %1 x %2 px at (%3, %4): the blur is measured there.")
                                  .arg(chosen.width())
                                  .arg(chosen.height())
                                  .arg(chosen.x())
                                  .arg(chosen.y()));
}

void LucentoMain::clearRegion()
{
    m_region = QRect();
    m_imageView->setRegion(QRect());
    m_clearRegionAction->setEnabled(false);
    if (m_state == Loaded || m_state == Finish)
        ui.statusBar->showMessage(tr("Region cleared: the blur is measured on the whole picture."));
}

void LucentoMain::updateProgress()
{
    m_progressBar->setValue(m_animation.next(m_runs->progress()));
}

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

void LucentoMain::closeEvent(QCloseEvent* event)
{
    // The window closes as soon as the result of a run in progress is in;
    // its thread must not be destroyed while it works.
    if (m_state == Running) {
        m_closeWhenRunEnds = true;
        ui.statusBar->showMessage(tr("Finishing the current run; the window closes when it ends."));
        event->ignore();
        return;
    }
    m_closeWhenRunEnds = false;
    if (!confirmDiscard()) {
        event->ignore();
        return;
    }
    QMainWindow::closeEvent(event);
}
