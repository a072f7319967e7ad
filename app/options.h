#pragma once

#include "deblur/pipeline.h"

class QSettings;

// The window's choices that last from one session to the next, as they are
// stored under "option/" in the settings. The panel and the menus show
// them; a run takes its parameters from them.
struct WindowOptions {
    // Index of the blur-size box: Small, Medium and Large are the presets in
    // the order of BlurPreset, then Custom. A stored index outside 0..3 is
    // kept as it is (the box then shows no entry).
    static constexpr int kCustomBlurSize = 3;

    bool popWizard = true;
    bool showToolbar = true;
    Processor processor = Processor::Auto;
    int quality = 1;  // 1 Low, 2 Medium, 3 High
    int blurSize = 0;
    // The panel's height and width; with a preset they are stored only
    // while Custom is chosen, so a stored custom size outlives the presets.
    int blurHeight = blur_limits::kSmall;
    int blurWidth = blur_limits::kSmall;
    bool dering = true;
    bool denoise = false;

    // The stored options; missing or unreadable values give the defaults
    // above (an unreadable blur size, processor or quality reads as 0).
    static WindowOptions load(QSettings& settings);
    void save(QSettings& settings) const;

    // The parameters of a run with these options: a preset gives its side,
    // any other choice the height and width as they are.
    DeblurParams deblurParams() const;
};
