/*
 * Moves the window's choices between the settings store and WindowOptions, and turns them into the
 * parameters of a run. load and save must mirror each other: same group, same keys, and the same
 * number codes for processor, method and quality. deblurParams reads only the members, so it works
 * equally on loaded and on freshly changed options.
 */
#include "app/options.h"

#include <QSettings>
#include <QString>

namespace {

const QString kGroup = QStringLiteral("option");

// Stored numbers of the processor choice: 0 Auto, 1 CPU, 2 GPU.
Processor storedProcessor(int value)
{
    switch (value) {
    case 1:
        return Processor::Cpu;
    case 2:
        return Processor::Gpu;
    default:
        // Covers the stored 0 as well as unknown numbers.
        return Processor::Auto;
    }
}

int processorNumber(Processor processor)
{
    switch (processor) {
    case Processor::Cpu:
        return 1;
    case Processor::Gpu:
        return 2;
    case Processor::Auto:
        break;
    }
    // Auto leaves the switch and is stored as 0, which storedProcessor reads back as Auto.
    return 0;
}

}  // namespace

WindowOptions WindowOptions::load(QSettings& settings)
{
    WindowOptions options;
    settings.beginGroup(kGroup);
    // The fresh object's own initial value serves as the fallback, so defaults are changed in the
    // struct, not here.
    options.popWizard = settings.value(QStringLiteral("popWizard"), options.popWizard).toBool();
    options.showToolbar =
        settings.value(QStringLiteral("showToolbar"), options.showToolbar).toBool();
    options.processor = storedProcessor(settings.value(QStringLiteral("processor"), 0).toInt());
    // Stored 1 is Robust; anything else (or nothing) is Standard.
    options.method = settings.value(QStringLiteral("method"), 0).toInt() == 1 ? Method::Robust
                                                                              : Method::Standard;
    // Stored 0, 1, 2 are Low, Medium, High; anything else is Low.
    const int quality = settings.value(QStringLiteral("quality"), 0).toInt();
    // Stored numbers start at 0 and the member at 1: a stored 2 becomes 3 (High), while a stored 7
    // becomes 1 (Low).
    options.quality = quality == 1 || quality == 2 ? quality + 1 : 1;
    options.blurSize = settings.value(QStringLiteral("blurSize"), 0).toInt();
    options.blurHeight = settings.value(QStringLiteral("blurHeight"), options.blurHeight).toInt();
    options.blurWidth = settings.value(QStringLiteral("blurWidth"), options.blurWidth).toInt();
    options.dering = settings.value(QStringLiteral("dering"), options.dering).toBool();
    options.denoise = settings.value(QStringLiteral("denoise"), options.denoise).toBool();
    const int jpegQuality =
        settings.value(QStringLiteral("jpegQuality"), options.jpegQuality).toInt();
    // Text that is not a number reads as 0 and fails this test too, leaving the default in place.
    if (jpegQuality >= 1 && jpegQuality <= 100)
        options.jpegQuality = jpegQuality;
    // Closes the group opened above; otherwise the caller's later keys would land under it.
    settings.endGroup();
    return options;
}

void WindowOptions::save(QSettings& settings) const
{
    settings.beginGroup(kGroup);
    settings.setValue(QStringLiteral("popWizard"), popWizard);
    settings.setValue(QStringLiteral("showToolbar"), showToolbar);
    settings.setValue(QStringLiteral("processor"), processorNumber(processor));
    settings.setValue(QStringLiteral("method"), method == Method::Robust ? 1 : 0);
    // Undoes the shift made in load, so High goes from 3 back to 2.
    settings.setValue(QStringLiteral("quality"), quality - 1);
    settings.setValue(QStringLiteral("blurSize"), blurSize);
    // A preset's size follows from the index; the stored custom size stays.
    if (blurSize == kCustomBlurSize) {
        settings.setValue(QStringLiteral("blurHeight"), blurHeight);
        settings.setValue(QStringLiteral("blurWidth"), blurWidth);
    }
    settings.setValue(QStringLiteral("dering"), dering);
    settings.setValue(QStringLiteral("denoise"), denoise);
    settings.setValue(QStringLiteral("jpegQuality"), jpegQuality);
    settings.endGroup();
}

DeblurParams WindowOptions::deblurParams() const
{
    DeblurParams params;
    // Both bounds matter because load does not check the index: -1 or 7 must not be cast to a
    // preset and uses the explicit height and width instead.
    const bool preset = blurSize >= 0 && blurSize < kCustomBlurSize;
    params.blurHeight = preset ? blurPresetSide(BlurPreset(blurSize)) : blurHeight;
    params.blurWidth = preset ? blurPresetSide(BlurPreset(blurSize)) : blurWidth;
    params.quality = quality;
    params.dering = dering;
    params.denoise = denoise;
    params.processor = processor;
    params.method = method;
    // With Auto the height and width above are still passed along, taken from the members.
    params.autoBlur = blurSize == kAutoBlurSize;
    return params;
}
