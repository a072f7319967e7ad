#pragma once

#include "deblur/pipeline.h"

class QSettings;

// The window's choices that last from one session to the next, as they are
// stored under "option/" in the settings. The panel and the menus show
// them; a run takes its parameters from them.
struct WindowOptions {
    // Index of the blur-size box: Small, Medium and Large are the presets in
    // the order of BlurPreset, then Custom, then Auto (the run measures the
    // blur). A stored index outside 0..4 is kept as it is (the box then
    // shows no entry).
    static constexpr int kCustomBlurSize = 3;
    static constexpr int kAutoBlurSize = 4;
    // JPEG and WebP quality, 1..100.
    static constexpr int kDefaultJpegQuality = 95;

    bool popWizard = true;
    bool showToolbar = true;
    Processor processor = Processor::Auto;
    Method method = Method::Standard;
    int quality = 1;  // 1 Low, 2 Medium, 3 High
    int blurSize = 0;
    // The panel's height and width; with a preset they are stored only
    // while Custom is chosen, so a stored custom size outlives the presets.
    int blurHeight = blur_limits::kSmall;
    int blurWidth = blur_limits::kSmall;
    bool dering = true;
    bool denoise = false;
    // Used when a result is written as JPEG or WebP.
    int jpegQuality = kDefaultJpegQuality;

    // The stored options; missing or unreadable values give the defaults
    // above (an unreadable blur size, processor, method or quality reads as
    // 0; a JPEG quality outside 1..100 reads as the default).
    static WindowOptions load(QSettings& settings);
    void save(QSettings& settings) const;

    // The parameters of a run with these options: a preset gives its side,
    // Auto sets autoBlur, any other choice gives the height and width as
    // they are.
    DeblurParams deblurParams() const;
};
