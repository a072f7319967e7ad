#pragma once

// Kernel files. A name ending in .txt is text (see kernel_text.h); any other
// is a picture: a grey picture to read, a 16-bit grey PNG (largest sample
// 65535) to write.

#include <QString>

#include "imgproc/image.h"
#include "picture/kernel_text.h"

bool isTextKernelName(const QString& path);

// Reads a kernel, checks it (odd sides, finite samples, positive sum) and
// scales it to sum 1. On failure `error` gives the reason, without the name.
bool readKernelFile(const QString& path, Image& kernel, QString& error);

// Writes `kernel` the way writePictureAtomic writes a picture: through a
// temporary file in the same folder, renamed at the end, so a failed write
// leaves nothing behind. `error` is the system's reason.
bool writeKernelFile(const QString& path, const Image& kernel, QString& error);
