/*
 * Turns a blur kernel into a grey picture and shows it enlarged in a small panel with its size
 * below. setKernel() relies on kernelPicture(), whose null result means there is nothing to show,
 * and sizeText() tests for the same. The panel hides itself for an empty kernel but never shows
 * itself; that is left to its owner.
 */
#include "app/kernel_view.h"

#include <QLabel>
#include <QPixmap>
#include <QVBoxLayout>

#include <algorithm>

QImage kernelPicture(const Image& kernel)
{
    if (kernel.width <= 0 || kernel.height <= 0 || !kernel.data)
        return QImage();
    float peak = 0.0f;
    for (int y = 0; y < kernel.height; ++y)
        for (int x = 0; x < kernel.width; ++x)
            peak = std::max(peak, kernel.at(x, y, 0));
    QImage picture(kernel.width, kernel.height, QImage::Format_Grayscale8);
    if (picture.isNull())
        return picture;
    for (int y = 0; y < kernel.height; ++y) {
        // Fetched per row because QImage pads its lines to four bytes, so rows need not be
        // contiguous.
        uchar* line = picture.scanLine(y);
        for (int x = 0; x < kernel.width; ++x) {
            // Scaled by the peak, since the samples of a spread-out kernel are tiny. With a peak
            // of 0.04, a sample of 0.01 becomes 0.25 and is stored as 64. Negative samples turn
            // black, and a kernel without a positive sample gives a black picture instead of a
            // division by zero.
            const float v = peak > 0.0f ? std::max(0.0f, kernel.at(x, y, 0)) / peak : 0.0f;
            line[x] = static_cast<uchar>(std::min(255.0f, v * 255.0f + 0.5f));
        }
    }
    return picture;
}

KernelView::KernelView(QWidget* parent)
    : QFrame(parent), m_pictureLabel(new QLabel(this)), m_sizeLabel(new QLabel(this))
{
    setObjectName(QStringLiteral("kernelView"));
    setAutoFillBackground(true);
    setStyleSheet(QStringLiteral("QFrame#kernelView { background-color: #1b1b1b; border: 1px solid "
                                 "#555; border-radius: 3px; }"
                                 "QLabel { color: #e6e6e6; background: transparent; }"));
    m_pictureLabel->setObjectName(QStringLiteral("kernelPicture"));
    m_pictureLabel->setAlignment(Qt::AlignCenter);
    m_sizeLabel->setObjectName(QStringLiteral("kernelSize"));
    m_sizeLabel->setAlignment(Qt::AlignCenter);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(6, 6, 6, 4);
    layout->setSpacing(3);
    layout->addWidget(m_pictureLabel);
    layout->addWidget(m_sizeLabel);
    // Clicks go through to the picture underneath.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    hide();
}

void KernelView::setKernel(const Image& kernel, const QString& note)
{
    m_picture = kernelPicture(kernel);
    if (m_picture.isNull()) {
        m_pictureLabel->clear();
        m_sizeLabel->clear();
        m_zoom = 1;
        hide();
        return;
    }
    // The largest whole factor that keeps the picture within kMaxSide; at
    // least 1, so a kernel larger than that is shown as it is.
    const int side = std::max(m_picture.width(), m_picture.height());
    // A side of 25 gives 160 / 25 = 6, so 150 screen pixels; a side of 200 gives 0, raised to 1.
    m_zoom = std::max(1, kMaxSide / side);
    m_pictureLabel->setPixmap(QPixmap::fromImage(m_picture.scaled(
        m_picture.width() * m_zoom, m_picture.height() * m_zoom, Qt::IgnoreAspectRatio,
        Qt::FastTransformation)));
    QString text = sizeText();
    if (!note.isEmpty())
        text += QStringLiteral(" (") + note + QStringLiteral(")");
    m_sizeLabel->setText(text);
    adjustSize();
}

QString KernelView::sizeText() const
{
    if (m_picture.isNull())
        return QString();
    return tr("Kernel %1 x %2 px").arg(m_picture.width()).arg(m_picture.height());
}
