#include <QApplication>
#include <QFileInfo>
#include <QIcon>
#include <QStringList>
#include <QUrl>

#include "app/lucento_main.h"
#include "imgproc/run_settings.h"

namespace {

// The picture named on the command line ("Open with" from a file manager),
// in the form a drop on the image view produces: a URL of the local path.
QUrl pictureArgument(const QString& argument)
{
    const QUrl given(argument, QUrl::TolerantMode);
    const QString path = given.isLocalFile() ? given.toLocalFile() : argument;
    return QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath());
}

}  // namespace

int main(int argc, char* argv[])
{
    // Before anything else: the libraries read these settings at start-up.
    imgproc::restartWithRunSettings(argv);
    QApplication app(argc, argv);
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/LucentoMain/Resources/lucento.svg")));
    QApplication::setDesktopFileName(QStringLiteral("lucento"));

    LucentoMain window;
    window.show();

    // Qt has taken its own options out of the list; the first remaining
    // argument, if any, is a picture to open without the wizard.
    const QStringList arguments = QApplication::arguments();
    if (arguments.size() > 1 && !arguments.at(1).isEmpty())
        window.openFile(pictureArgument(arguments.at(1)));

    return app.exec();
}
