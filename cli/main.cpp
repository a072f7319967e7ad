#include <QCoreApplication>

#include "cli/cli_app.h"
#include "imgproc/run_settings.h"

int main(int argc, char** argv) {
    // Before anything else: the libraries read these settings at start-up.
    imgproc::restartWithRunSettings(argv);
    // Picture plug-ins are found through the application object; no display is needed.
    QCoreApplication app(argc, argv);
    return runCli(argc, argv);
}
