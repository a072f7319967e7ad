#include "app/image_view.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>

#include "app/kernel_view.h"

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

// The label that draws the picture, and over it the selected rectangle.
class PictureLabel : public QLabel {
public:
    QRect region;  // in picture pixels; empty: none

    // The picture's own size (the pixmap), before scaling.
    QSize pictureSize() const { return pixmap(Qt::ReturnByValue).size(); }

    // Label coordinates of the picture's top-left pixel corner and the size
    // of one picture pixel on screen.
    // (QLabel draws the scaled pixmap inside its margin.)
    QRectF pictureRect() const
    {
        return QRectF(contentsRect().adjusted(margin(), margin(), -margin(), -margin()));
    }

protected:
    void paintEvent(QPaintEvent* event) override
    {
        QLabel::paintEvent(event);
        const QSize size = pictureSize();
        if (region.isEmpty() || size.isEmpty())
            return;
        const QRectF area = pictureRect();
        const double sx = area.width() / size.width();
        const double sy = area.height() / size.height();
        const QRectF box(area.x() + region.x() * sx, area.y() + region.y() * sy,
                         region.width() * sx, region.height() * sy);
        QPainter painter(this);
        painter.fillRect(box, QColor(255, 210, 40, 28));
        // A dark and a light dashed line, visible on any picture.
        painter.setPen(QPen(QColor(0, 0, 0, 200), 3));
        painter.drawRect(box);
        painter.setPen(QPen(QColor(255, 210, 40), 1, Qt::DashLine));
        painter.drawRect(box);
    }
};

ImageView::ImageView(QWidget* parent)
    : QScrollArea(parent)
    , m_label(new PictureLabel)
    , m_kernelView(new KernelView(viewport()))
{
    m_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    m_label->setScaledContents(true);
    setWidget(m_label);
    setWidgetResizable(false);
    setAlignment(Qt::AlignCenter);
    // The scroll area hands this on to its viewport, where drops arrive.
    setAcceptDrops(true);
    m_label->installEventFilter(this);
}

void ImageView::setSelecting(bool on)
{
    m_selecting = on;
    m_dragging = false;
    m_label->setCursor(on ? Qt::CrossCursor : Qt::ArrowCursor);
}

void ImageView::setRegion(const QRect& region)
{
    m_label->region = region.normalized();
    m_label->update();
}

QRect ImageView::region() const
{
    return m_label->region;
}

QPoint ImageView::pictureAt(const QPoint& labelPoint) const
{
    const QSize size = m_label->pictureSize();
    const QRectF area = m_label->pictureRect();
    if (size.isEmpty() || area.width() <= 0 || area.height() <= 0)
        return QPoint();
    const double x = (labelPoint.x() - area.x()) * size.width() / area.width();
    const double y = (labelPoint.y() - area.y()) * size.height() / area.height();
    return QPoint(qBound(0, static_cast<int>(std::floor(x)), size.width() - 1),
                  qBound(0, static_cast<int>(std::floor(y)), size.height() - 1));
}

QRect ImageView::dragRect(const QPoint& end) const
{
    // Both end pixels belong to the rectangle.
    return QRect(m_dragStart, end).normalized();
}

bool ImageView::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != m_label || !m_selecting || m_label->pictureSize().isEmpty())
        return QScrollArea::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::LeftButton) {
            m_dragging = true;
            m_dragStart = pictureAt(mouse->pos());
            setRegion(QRect(m_dragStart, m_dragStart));
        }
        return true;
    }
    case QEvent::MouseMove: {
        if (m_dragging)
            setRegion(dragRect(pictureAt(static_cast<QMouseEvent*>(event)->pos())));
        return true;
    }
    case QEvent::MouseButtonRelease: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (m_dragging && mouse->button() == Qt::LeftButton) {
            m_dragging = false;
            const QRect chosen = dragRect(pictureAt(mouse->pos()));
            setRegion(chosen);
            emit regionSelected(chosen);
        }
        return true;
    }
    case QEvent::MouseButtonDblClick:
        return true;
    default:
        return QScrollArea::eventFilter(watched, event);
    }
}

void ImageView::showKernel(const Image& kernel, const QString& note)
{
    m_kernelView->setKernel(kernel, note);
    placeKernelView();
}

void ImageView::setKernelVisible(bool visible)
{
    m_kernelView->setVisible(visible && !m_kernelView->picture().isNull());
    if (m_kernelView->isVisible()) {
        placeKernelView();
        m_kernelView->raise();
    }
}

void ImageView::placeKernelView()
{
    const int gap = 8;
    m_kernelView->adjustSize();
    m_kernelView->move(viewport()->width() - m_kernelView->width() - gap, gap);
}

void ImageView::resizeEvent(QResizeEvent* event)
{
    QScrollArea::resizeEvent(event);
    placeKernelView();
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
    setRegion(QRect());
    showKernel(Image());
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
