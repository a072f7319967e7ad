#pragma once

#include <QPixmap>
#include <QScrollArea>
#include <QUrl>

class QLabel;

// The scroll area that shows the current picture. A label draws the picture
// scaled to its own size, with a margin of a tenth of the larger side; the
// view fits new pictures into the visible area, zooms in steps around the
// centre and reports the first local file dropped on it.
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

signals:
    void urlReceived(QUrl url);

protected:
    bool event(QEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    // Gives the label the margin and size for a picture of `size` pixels.
    void resizeLabel(const QSize& size);

    QLabel* m_label;
    double m_scale = 1.0;
    double m_fitScale = 1.0;
};
