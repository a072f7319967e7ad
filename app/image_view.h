#pragma once

#include <QPixmap>
#include <QRect>
#include <QScrollArea>
#include <QUrl>

#include "imgproc/image.h"

class KernelView;
class PictureLabel;

// The scroll area that shows the current picture. A label draws the picture
// scaled to its own size, with a margin of a tenth of the larger side; the
// view fits new pictures into the visible area, zooms in steps around the
// centre and reports the first local file dropped on it. While selecting,
// a drag on the picture marks a rectangle of it (in the picture's pixels,
// whatever the zoom); the rectangle is drawn over the picture. A small
// panel in the view's top-right corner can show a blur kernel.
class ImageView : public QScrollArea {
    Q_OBJECT

public:
    explicit ImageView(QWidget* parent = nullptr);

    // Shows a picture. With `fit` the zoom is reset and the picture fitted to
    // the viewport; without it the label keeps its size and margin, so a
    // picture of the same size is shown at the same zoom.
    void showPixmap(const QPixmap& pixmap, bool fit);
    // Multiplies the zoom, keeping the point at the centre of the viewport.
    void scaleBy(double factor);
    void zoomIn();
    void zoomOut();
    // Removes the picture.
    void clear();

    double scale() const { return m_scale; }
    double fitScale() const { return m_fitScale; }
    // The picture on display (null when there is none).
    QPixmap pixmap() const;

    // While on, a drag on the picture selects a rectangle (regionSelected)
    // instead of reaching the window.
    void setSelecting(bool on);
    bool isSelecting() const { return m_selecting; }
    // The rectangle drawn over the picture, in its pixels; empty: none.
    void setRegion(const QRect& region);
    QRect region() const;
    // The picture pixel under a point of the picture's label, clamped to
    // the picture.
    QPoint pictureAt(const QPoint& labelPoint) const;

    // Shows `kernel` in the corner panel (an empty kernel hides it);
    // `note` follows its size.
    void showKernel(const Image& kernel, const QString& note = QString());
    void setKernelVisible(bool visible);
    KernelView* kernelView() const { return m_kernelView; }

signals:
    void urlReceived(QUrl url);
    // A drag while selecting ended on this rectangle of the picture (never
    // empty: a click selects one pixel).
    void regionSelected(QRect region);

protected:
    bool event(QEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Gives the label the margin and size for a picture of `size` pixels.
    void resizeLabel(const QSize& size);

    // Keeps the kernel panel in the viewport's top-right corner.
    void placeKernelView();
    // The rectangle between the drag's start and `end`, in picture pixels.
    QRect dragRect(const QPoint& end) const;

    PictureLabel* m_label;
    KernelView* m_kernelView;
    bool m_selecting = false;
    bool m_dragging = false;
    QPoint m_dragStart;  // picture pixel where the drag began
    double m_scale = 1.0;
    double m_fitScale = 1.0;
};
