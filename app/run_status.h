#pragma once

#include <QString>

#include "deblur/pipeline.h"

// The status bar's sentence after a run: "Finish." and the time it took in
// tenths of a second ("Finish. 3.2 s"), then, each as a sentence, the blur
// size an Auto run found, that no reliable kernel was found, and the run's
// warnings.
QString finishMessage(const DeblurReport& report);
