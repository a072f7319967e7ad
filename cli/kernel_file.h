#pragma once

#include <QString>

#include "imgproc/image.h"

// Kernel files of lucento-cli. A name ending in .txt is text (one kernel row
// per line); any other is a picture: a grey picture to read, a 16-bit grey
// PNG (largest sample 65535) to write.

bool isTextKernelName(const QString& path);

// Reads a kernel, checks it (odd sides, finite samples, positive sum) and
// scales it to sum 1. On failure `error` gives the reason, without the name.
bool readKernelFile(const QString& path, Image& kernel, QString& error);

// Writes `kernel` through a temporary file in the same folder, renamed at
// the end, so a failed write leaves nothing behind.
bool writeKernelFile(const QString& path, const Image& kernel, QString& error);
