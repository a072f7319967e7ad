#include <QCoreApplication>

#include "cli/cli_app.h"

int main(int argc, char** argv) {
    // Picture plug-ins are found through the application object; no display is needed.
    QCoreApplication app(argc, argv);
    return runCli(argc, argv);
}
