/*
 * Builds the filter strings for Qt's file dialogs, with entries separated by ";;" and the readable
 * formats asked from the image plug-ins at each call.
 */
#include "app/file_filters.h"

#include <QCoreApplication>
#include <QImageReader>
#include <QStringList>

#include "picture/picture.h"

namespace {

// These are free functions, so the window's translation context has to be named by hand.
QString tr(const char* text)
{
    return QCoreApplication::translate("LucentoMain", text);
}

// "*.png *.jpg ..." for every format a plug-in reads, sorted, each once.
QString readablePatterns()
{
    QStringList patterns;
    for (const QByteArray& format : QImageReader::supportedImageFormats())
        patterns << QStringLiteral("*.") + QString::fromLatin1(format).toLower();
    // Works on lower-cased patterns, so "PNG" and "png" count as one.
    patterns.sort();
    patterns.removeDuplicates();
    return patterns.join(QLatin1Char(' '));
}

}  // namespace

QString openPictureFilter()
{
    return tr("Image Files (%1)").arg(readablePatterns()) + QStringLiteral(";;") +
           tr("All Files (*)");
}

QString savePictureFilter()
{
    QString filter = tr("Jpeg file (*.jpg);;PNG file (*.png);;BMP file(*.bmp);;TIFF file (*.tiff);;"
                        "PGM file (*.pgm);;PPM file (*.ppm)");
    // Appended last, so the fixed entries keep their positions with or without the plug-in.
    if (canWritePictureFormat("webp"))
        filter += tr(";;WebP file (*.webp)");
    return filter;
}

QString kernelOpenFilter()
{
    return tr("Kernel files (*.txt %1)").arg(readablePatterns()) + QStringLiteral(";;") +
           tr("All Files (*)");
}

QString kernelSaveFilter()
{
    return tr("16-bit PNG (*.png);;Text (*.txt)");
}
