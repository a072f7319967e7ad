#pragma once

// Helpers shared by the window's workflow tests: test pictures, picture
// comparison, a quiet message handler and answers to modal dialogs.

#include <QApplication>
#include <QFileDialog>
#include <QImage>
#include <QLineEdit>
#include <QTimer>

#include <functional>
#include <memory>

namespace window_test {

constexpr int kRunTimeoutMs = 120000;

// A small blurred scene: bright blocks and a disk on a dark ground, smeared
// by a horizontal 5-pixel box. Its edges give the estimator something to find.
inline QImage blurredScene(int width, int height)
{
    QImage sharp(width, height, QImage::Format_RGB888);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            int r = 40, g = 50, b = 60;
            if ((x / 16 + y / 12) % 3 == 0) {
                r = 220;
                g = 200;
                b = 120;
            }
            const int dx = x - width / 2;
            const int dy = y - height / 2;
            if (dx * dx + dy * dy < (height / 4) * (height / 4)) {
                r = 90;
                g = 180;
                b = 230;
            }
            sharp.setPixel(x, y, qRgb(r, g, b));
        }
    }
    QImage blurred(width, height, QImage::Format_RGB888);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            int r = 0, g = 0, b = 0;
            for (int k = -2; k <= 2; ++k) {
                const QRgb p = sharp.pixel(qBound(0, x + k, width - 1), y);
                r += qRed(p);
                g += qGreen(p);
                b += qBlue(p);
            }
            blurred.setPixel(x, y, qRgb(r / 5, g / 5, b / 5));
        }
    }
    return blurred;
}

// A grey picture stored as 8-bit indexed: dark left half, bright right half.
inline QImage greyStep(int width, int height)
{
    QImage picture(width, height, QImage::Format_Indexed8);
    QVector<QRgb> table(256);
    for (int i = 0; i < 256; ++i)
        table[i] = qRgb(i, i, i);
    picture.setColorTable(table);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            picture.setPixel(x, y, x < width / 2 ? 0 : 255);
    return picture;
}

inline QImage asRgb32(const QImage& picture)
{
    return picture.convertToFormat(QImage::Format_RGB32);
}

inline bool samePicture(const QImage& a, const QImage& b)
{
    return a.size() == b.size() && asRgb32(a) == asRgb32(b);
}

inline QtMessageHandler testMessageHandler = nullptr;

// The offscreen platform says this for every top-level window it shows.
inline void quietHandler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (message == QLatin1String("This plugin does not support propagateSizeHints()"))
        return;
    testMessageHandler(type, context, message);
}

// Answers the next modal dialog of type T once it is shown.
// A file dialog that is not satisfied with its answer stays open, so file
// dialogs are answered again until they have closed.
template <typename T>
void answerNextDialog(std::function<void(T*)> answer, bool repeat = false)
{
    auto* timer = new QTimer;
    timer->setInterval(50);
    auto answered = std::make_shared<bool>(false);
    QObject::connect(timer, &QTimer::timeout, [timer, answer, repeat, answered]() {
        auto* dialog = qobject_cast<T*>(QApplication::activeModalWidget());
        if (!dialog) {
            if (*answered) {
                timer->stop();
                timer->deleteLater();
            }
            return;
        }
        if (*answered && !repeat)
            return;
        *answered = true;
        if (!repeat) {
            timer->stop();
            timer->deleteLater();
        }
        answer(dialog);
    });
    timer->start();
}

// Picks `path` in the next file dialog.
inline void answerFileDialog(const QString& path)
{
    answerNextDialog<QFileDialog>(
        [path](QFileDialog* dialog) {
            // Typed into the name field: selectFile() leaves a focused field alone.
            if (auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
                edit->setText(path);
            static_cast<QDialog*>(dialog)->accept();
        },
        true);
}

}  // namespace window_test
