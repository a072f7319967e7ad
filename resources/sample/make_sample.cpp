// Draws the bundled sample picture: a small colour scene with shapes, text
// and texture, blurred with a known camera-shake kernel and a little noise.
//
//   lucento_make_sample OUT.png [KERNEL.txt]
//
// Built on request only (target lucento_make_sample); sample.png is kept in
// the repository so that nobody needs to run this.
#include <QColor>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>

#include "picture/kernel_text.h"
#include "imgproc/image.h"

namespace {

// Paints a scene, blurs it by direct convolution with a computed shake path, adds noise and saves
// the result as PNG, with the kernel as text when a second path is given. main builds the kernel
// first, then passes the drawn scene and the kernel to blur. The constants here tie the steps
// together: blur indexes the scene and the kernel by them without asking either for its size.
// Fixed seeds make the grass and the noise repeat from run to run with the same standard library.
constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr int kKernelSide = 15;       // fits the tool's "small" blur size (19)
constexpr float kNoiseSigma = 0.004f; // about one grey level
constexpr unsigned kSeed = 20261213;

QImage drawScene() {
    // A new QImage holds undefined pixels; the sky (rows 0 to 299) and the ground (300 to 479)
    // together cover all of them. blur reads this 32-bit format directly as QRgb.
    QImage scene(kWidth, kHeight, QImage::Format_RGB32);
    QPainter p(&scene);
    p.setRenderHint(QPainter::Antialiasing);

    QLinearGradient sky(0, 0, 0, 300);
    sky.setColorAt(0.0, QColor(70, 120, 200));
    sky.setColorAt(1.0, QColor(190, 215, 240));
    p.fillRect(0, 0, kWidth, 300, sky);

    QRadialGradient sun(520, 80, 45);
    sun.setColorAt(0.0, QColor(255, 250, 210));
    sun.setColorAt(1.0, QColor(250, 200, 60));
    p.setPen(Qt::NoPen);
    p.setBrush(sun);
    p.drawEllipse(QPointF(520, 80), 45, 45);

    // Ground with grass blades for texture.
    p.fillRect(0, 300, kWidth, 180, QColor(80, 140, 60));
    std::mt19937 random(kSeed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    // Each blade takes five numbers from the generator, in statement order. One more or one fewer
    // call shifts every later blade and so changes the picture.
    for (int i = 0; i < 1400; ++i) {
        const double x = unit(random) * kWidth;
        const double y = 300 + unit(random) * 180;
        const double lean = (unit(random) - 0.5) * 6;
        const int shade = 90 + int(unit(random) * 100);
        // Shade runs from 90 to 189 and sets green; red gets half and blue a third, so 120 gives
        // (60, 120, 40).
        p.setPen(QPen(QColor(shade / 2, shade, shade / 3), 1.2));
        // Tips rise 6 to 14 pixels above the foot, so blades rooted near row 300 reach into the
        // sky and break up the straight horizon.
        p.drawLine(QPointF(x, y), QPointF(x + lean, y - 6 - unit(random) * 8));
    }

    // House: walls, roof, door and windows with panes.
    p.setPen(QPen(QColor(40, 30, 20), 2));
    // The dark pen just set stays in force for the whole house and the tree; only the brush
    // changes between shapes.
    p.setBrush(QColor(225, 200, 160));
    p.drawRect(90, 190, 200, 150);
    QPainterPath roof;
    roof.moveTo(75, 190);
    roof.lineTo(190, 110);
    roof.lineTo(305, 190);
    roof.closeSubpath();
    p.setBrush(QColor(170, 50, 40));
    p.drawPath(roof);
    p.setBrush(QColor(110, 70, 40));
    p.drawRect(170, 260, 40, 80);
    for (const int left : {110, 230}) {
        p.setBrush(QColor(160, 210, 235));
        p.drawRect(left, 215, 40, 35);
        p.drawLine(left + 20, 215, left + 20, 250);
        p.drawLine(left, 232, left + 40, 232);
    }

    // Tree.
    p.setBrush(QColor(100, 70, 40));
    p.drawRect(395, 230, 16, 90);
    p.setBrush(QColor(40, 110, 50));
    p.drawEllipse(QPointF(403, 200), 50, 60);
    p.setBrush(QColor(60, 130, 60));
    p.drawEllipse(QPointF(380, 215), 28, 30);

    // Checkerboard and stripes: sharp edges in every direction.
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) {
            // Eight squares of 16 pixels span 128, so the board covers x 470 to 597 and y 330 to
            // 457, inside the picture.
            p.fillRect(470 + x * 16, 330 + y * 16, 16, 16,
                       (x + y) % 2 ? QColor(30, 30, 30) : QColor(240, 240, 235));
        }
    }
    p.setPen(QPen(QColor(200, 60, 150), 3));
    for (int i = 0; i < 9; ++i) p.drawLine(20 + i * 10, 470, 60 + i * 10, 380);

    // Text.
    p.setPen(QColor(20, 20, 60));
    // Qt substitutes another font when this one is not installed, so the lettering can differ
    // between machines.
    QFont title(QStringLiteral("DejaVu Sans"), 34, QFont::Bold);
    p.setFont(title);
    p.drawText(QPointF(40, 70), QStringLiteral("Lucento"));
    QFont body(QStringLiteral("DejaVu Serif"), 12);
    p.setFont(body);
    p.drawText(QPointF(42, 98), QStringLiteral("camera-shake sample 640 x 480"));
    p.setPen(QColor(255, 255, 255));
    QFont sign(QStringLiteral("DejaVu Sans Mono"), 10);
    p.setFont(sign);
    p.drawText(QPointF(322, 420), QStringLiteral("0123456789 ABCDEF"));
    // The painter still refers to the scene as its device, so painting ends before the picture is
    // handed back.
    p.end();
    return scene;
}

// A curved hand-shake path drawn into a kKernelSide square, summing to 1.
Image shakeKernel() {
    Image kernel(kKernelSide, kKernelSide, 1);
    // The path is accumulated with += below, so every cell has to start at zero.
    std::fill(kernel.data, kernel.data + kernel.sampleCount(), 0.0f);
    // Integer division on purpose: 15 / 2 gives 7, the index of the middle cell.
    const double c = kKernelSide / 2;
    const int steps = 400;
    for (int i = 0; i <= steps; ++i) {
        const double t = double(i) / steps;
        // x runs from 1.5 to 12.5 and y stays between about 3.9 and 9.5. With the neighbour at +1,
        // the cells touched lie in columns 1 to 13 and rows 3 to 10. Nothing below checks bounds,
        // so a changed path must still fit the square.
        const double x = c - 5.5 + 11.0 * t;
        const double y = c + 4.0 * std::sin(3.3 * t - 0.4) - 1.5;
        const int ix = int(std::floor(x));
        const int iy = int(std::floor(y));
        const double fx = x - ix;
        const double fy = y - iy;
        // Slower at the turning points, so heavier there.
        const double weight = 1.0 + 0.8 * std::cos(6.28 * t) * std::cos(6.28 * t);
        // Each point is split over its four nearest cells by distance, which keeps the path
        // smooth. At t = 0, x = 1.5 and y is about 3.94, so the upper two cells get about 0.03
        // each and the lower two 0.47. The order must match dx and dy.
        const double share[4] = {(1 - fx) * (1 - fy), fx * (1 - fy), (1 - fx) * fy, fx * fy};
        const int dx[4] = {0, 1, 0, 1};
        const int dy[4] = {0, 0, 1, 1};
        for (int k = 0; k < 4; ++k) kernel.at(ix + dx[k], iy + dy[k]) += float(weight * share[k]);
    }
    double sum = 0.0;
    for (int64_t i = 0; i < kernel.sampleCount(); ++i) sum += kernel.data[i];
    // With a sum of 1, the blur keeps the brightness of flat areas.
    for (int64_t i = 0; i < kernel.sampleCount(); ++i) kernel.data[i] = float(kernel.data[i] / sum);
    return kernel;
}

// True convolution with edge replication, then Gaussian noise; 8-bit out.
QImage blur(const QImage& scene, const Image& kernel) {
    const int r = kKernelSide / 2;
    QImage out(kWidth, kHeight, QImage::Format_RGB888);
    // A seed of its own, so that the noise does not start from the number sequence that placed the
    // grass.
    std::mt19937 random(kSeed + 1);
    std::normal_distribution<float> noise(0.0f, kNoiseSigma);
    for (int y = 0; y < kHeight; ++y) {
        uchar* line = out.scanLine(y);
        for (int x = 0; x < kWidth; ++x) {
            float sum[3] = {0.0f, 0.0f, 0.0f};
            for (int ky = 0; ky < kKernelSide; ++ky) {
                // Subtracting the kernel offset is what makes this convolution, not correlation:
                // for y = 100, kernel row 0 reads scene row 107. Rows beyond the border repeat the
                // edge row, so y = 0 with ky = 14 asks for -7 and gets 0.
                const int sy = std::clamp(y - (ky - r), 0, kHeight - 1);
                const QRgb* src = reinterpret_cast<const QRgb*>(scene.constScanLine(sy));
                for (int kx = 0; kx < kKernelSide; ++kx) {
                    const float w = kernel.at(kx, ky);
                    if (w == 0.0f) continue;
                    const QRgb s = src[std::clamp(x - (kx - r), 0, kWidth - 1)];
                    sum[0] += w * qRed(s);
                    sum[1] += w * qGreen(s);
                    sum[2] += w * qBlue(s);
                }
            }
            for (int c = 0; c < 3; ++c) {
                // The sums are on a 0 to 255 scale and the noise on 0 to 1, hence the division
                // first. Each channel draws its own noise.
                const float value = sum[c] / 255.0f + noise(random);
                // Noise can push a bright sample past 1; without the clamp 256 would wrap to 0 in
                // the byte.
                line[3 * x + c] = uchar(std::lround(std::clamp(value, 0.0f, 1.0f) * 255.0f));
            }
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUT.png [KERNEL.txt]\n", argv[0]);
        return 1;
    }
    // Must precede the QGuiApplication, which picks its platform plug-in when constructed.
    // Offscreen needs no display; a value set by the user is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);  // text drawing needs the font database
    const Image kernel = shakeKernel();
    const QImage blurred = blur(drawScene(), kernel);
    if (!blurred.save(QString::fromLocal8Bit(argv[1]), "png")) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    if (argc > 2) {
        std::ofstream text(argv[2]);
        text << kernel_text::format(kernel);
        // One test after writing also catches a file that could not be opened. The picture is
        // already saved by then and stays in place.
        if (!text) {
            std::fprintf(stderr, "cannot write %s\n", argv[2]);
            return 1;
        }
    }
    return 0;
}
