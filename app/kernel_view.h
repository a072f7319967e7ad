#pragma once

#include <QFrame>
#include <QImage>

#include "imgproc/image.h"

class QLabel;

// A kernel as a grey picture to look at: the largest sample is white, zero
// is black, each sample one pixel. Empty kernel: a null picture.
QImage kernelPicture(const Image& kernel);

// The small dark panel over the picture's corner that shows the kernel a
// run used, blown up with whole-pixel steps so single samples stay visible,
// with its size in pixels underneath.
class KernelView : public QFrame {
    Q_OBJECT

public:
    // The side of the blown-up kernel at most, in screen pixels.
    static constexpr int kMaxSide = 160;

    explicit KernelView(QWidget* parent = nullptr);

    // Shows `kernel`; an empty kernel clears the panel and hides it.
    // `note` follows the size ("rejected").
    void setKernel(const Image& kernel, const QString& note = QString());
    // The kernel's picture as it was given (one pixel per sample).
    const QImage& picture() const { return m_picture; }
    // The whole-number factor the picture is blown up by.
    int zoom() const { return m_zoom; }
    QString sizeText() const;

private:
    QLabel* m_pictureLabel;
    QLabel* m_sizeLabel;
    QImage m_picture;
    int m_zoom = 1;
};
