#pragma once

#include <QByteArray>
#include <QString>

// The name filters of the window's file dialogs.

// Every picture format the installed image plug-ins read, then all files.
QString openPictureFilter();
// One entry per format the window writes, WebP where a plug-in writes it.
QString savePictureFilter();
// Kernel files: text, or a grey picture.
QString kernelOpenFilter();
QString kernelSaveFilter();
// True for the formats written with a quality setting (JPEG, WebP).
bool usesQuality(const QByteArray& format);
