#pragma once

#include <QString>

// The name filters of the window's file dialogs.

// Every picture format the installed image plug-ins read, then all files.
QString openPictureFilter();
// One entry per format the window writes, WebP where a plug-in writes it.
QString savePictureFilter();
// Kernel files: text, or a grey picture.
QString kernelOpenFilter();
QString kernelSaveFilter();
