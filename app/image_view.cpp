#include "app/image_view.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLabel>
#include <QMimeData>
#include <QScrollBar>

#include <algorithm>
#include <cmath>

namespace {

// The label's margin on every side: a tenth of the larger side, truncated.
int marginFor(int width, int height)
{
    return static_cast<int>(0.1 * std::max(width, height));
}

// Moves a scroll bar so that the point at the centre of the viewport stays
// there after the content grew or shrank by `factor`.
void keepCentre(QScrollBar* bar, double factor)
{
    bar->setValue(static_cast<int>(bar->value() * factor + bar->pageStep() * (factor - 1.0) * 0.5));
}

}  // namespace

ImageView::ImageView(QWidget* parent)
    : QScrollArea(parent)
    , m_label(new QLabel)
{
    m_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    m_label->setScaledContents(true);
    setWidget(m_label);
    setWidgetResizable(false);
    setAlignment(Qt::AlignCenter);
    // The scroll area hands this on to its viewport, where drops arrive.
    setAcceptDrops(true);
}

QPixmap ImageView::pixmap() const
{
    return m_label->pixmap(Qt::ReturnByValue);
}

void ImageView::resizeLabel(const QSize& size)
{
    const int m = marginFor(size.width(), size.height());
    m_label->setMargin(m);
    m_label->resize(size.width() + 2 * m, size.height() + 2 * m);
}

void ImageView::showPixmap(const QPixmap& pixmap, bool fit)
{
    m_label->setPixmap(pixmap);
    if (!fit)
        return;

    m_scale = 1.0;
    const int w = pixmap.width();
    const int h = pixmap.height();
    const int m = marginFor(w, h);
    resizeLabel(pixmap.size());

    // The fit is worked out in single precision.
    const QSize view = viewport()->size();
    const float fx = static_cast<float>(view.width()) / static_cast<float>(w + 2 * m);
    const float fy = static_cast<float>(view.height()) / static_cast<float>(h + 2 * m);
    const float f = std::min(fx, fy);
    if (f < 1.0f) {
        m_fitScale = f;
        scaleBy(f);
    } else {
        m_fitScale = 1.0;
    }
}

void ImageView::scaleBy(double factor)
{
    m_scale *= factor;
    const QSize size = m_label->pixmap(Qt::ReturnByValue).size();
    // Each side rounded to the nearest pixel, halves away from zero.
    const QSize scaled(static_cast<int>(std::lround(size.width() * m_scale)),
                       static_cast<int>(std::lround(size.height() * m_scale)));
    resizeLabel(scaled);
    keepCentre(horizontalScrollBar(), factor);
    keepCentre(verticalScrollBar(), factor);
}

void ImageView::zoomIn()
{
    scaleBy(1.25);
}

void ImageView::zoomOut()
{
    scaleBy(0.8);
}

void ImageView::clear()
{
    m_label->clear();
}

bool ImageView::event(QEvent* event)
{
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
        // Clicks on the picture neither scroll it nor reach the window, which
        // would otherwise start dragging itself around.
        event->accept();
        return true;
    default:
        return QScrollArea::event(event);
    }
}

void ImageView::dragEnterEvent(QDragEnterEvent* event)
{
    if (event->mimeData()->hasUrls())
        event->acceptProposedAction();
}

void ImageView::dropEvent(QDropEvent* event)
{
    const QList<QUrl> urls = event->mimeData()->urls();
    for (const QUrl& url : urls) {
        // Only a local file can be opened; a web link or an empty entry is
        // passed over in favour of the next one.
        if (!url.isValid() || !url.isLocalFile() || url.toLocalFile().isEmpty())
            continue;
        event->acceptProposedAction();
        // A file URL of the plain path, so that names with spaces, '#', '%'
        // or non-ASCII letters reach the reader unchanged.
        emit urlReceived(QUrl::fromLocalFile(url.toLocalFile()));
        return;
    }
}
