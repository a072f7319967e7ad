// File commands, the run and its progress.

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QImageReader>
#include <QMessageBox>
#include <QPixmap>
#include <QProgressBar>
#include <QSpinBox>
#include <QStatusBar>

#include <new>
#include <utility>

#include "app/deblur_wizard.h"
#include "app/image_view.h"
#include "app/lucento_main.h"
#include "app/run_controller.h"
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
    m_sourceImage = picture;
    m_photoMetadata = std::move(metadata);
    m_filePath = path;
    m_imageView->showPixmap(QPixmap::fromImage(m_sourceImage), true);
    setState(Loaded);
    m_planWarmup.start(m_sourceImage.height(), m_sourceImage.width(),
                       pictureChannels(m_sourceImage), options().deblurParams());
}

void LucentoMain::writeShown(const QString& name, const QString& savedMessage)
{
    const QImage& shown = m_state == Finish ? m_resultImage : m_sourceImage;
    SaveOptions save;
    save.metadata = m_photoMetadata;
    const SaveResult result = writePictureAtomic(shown, name, save);
    if (result.saved()) {
        ui.statusBar->showMessage(savedMessage);
    } else if (result.outcome == SaveOutcome::NotOpened) {
        // A target that cannot be opened for writing gets the system's reason.
        QMessageBox::information(this, tr("Unable to open file"), result.reason, QMessageBox::Ok);
    } else {
        ui.statusBar->showMessage(saveFailedMessage(result.outcome, name));
    }
}

void LucentoMain::saveFile()
{
    const QFileInfo info(m_filePath);
    // No directory: the file goes to the working directory.
    const QString name = info.completeBaseName() + QStringLiteral("_deblur.") + info.suffix();
    writeShown(name, tr("Image saved to ") + name + tr("."));
}

void LucentoMain::saveAsFile()
{
    const QString name = QFileDialog::getSaveFileName(
        this, tr("Save File"), QString(),
        tr("Jpeg file (*.jpg);;PNG file (*.png);;BMP file(*.bmp);;TIFF file (*.tiff);;"
           "PGM file (*.pgm);;PPM file (*.ppm)"));
    if (name.isEmpty())
        return;
    writeShown(name, tr("Image saved."));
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

    // A run started on a shown result works on that result, so runs chain.
    const QImage& picture = m_state == Finish ? m_resultImage : m_sourceImage;
    const DeblurParams params = options().deblurParams();
    if (const auto refusal = checkRun(picture.height(), picture.width(), pictureChannels(picture), params)) {
        ui.statusBar->showMessage(QString::fromStdString(*refusal));
        return;
    }
    if (m_state == Finish)
        m_sourceImage = m_resultImage.copy();
    setState(Running);

    Image input;
    try {
        toImage(m_sourceImage, input);
    } catch (const std::bad_alloc&) {
        setState(Loaded);
        ui.statusBar->showMessage(tr("Deblurring failed (%1); the picture is unchanged.")
                                      .arg(tr("not enough memory")));
        return;
    }
    m_runs->start(std::move(input), params);
}

void LucentoMain::handleOutcome(const RunOutcome& outcome)
{
    QImage result;
    const bool cancelled = !outcome.failed() && outcome.result->cancelled;
    if (!outcome.failed() && !cancelled) {
        const Image& picture = outcome.result->picture;
        // As deep as the picture the run started from.
        if (picture.width > 0 && picture.height > 0)
            toQImage(picture, result, pictureBitsPerSample(m_sourceImage.format()));
    }

    if (result.isNull()) {
        // Back to the picture the run started from, which is still on display.
        setState(Loaded);
        if (cancelled)
            ui.statusBar->showMessage(tr("Deblurring cancelled; the picture is unchanged."));
        else
            ui.statusBar->showMessage(
                tr("Deblurring failed (%1); the picture is unchanged.")
                    .arg(outcome.failed() ? outcome.error : tr("not enough memory")));
    } else {
        setState(Finish);
        m_resultImage = result;
        m_imageView->showPixmap(QPixmap::fromImage(m_resultImage), false);
        if (!outcome.result->kernelAccepted) {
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
    QMainWindow::closeEvent(event);
}
