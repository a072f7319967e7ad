/*
 * Builds the text by starting with the run time, gathering optional notes as whole sentences, and
 * joining them on last.
 */
#include "app/run_status.h"

#include <QCoreApplication>
#include <QStringList>

namespace {

// A free function has no class to supply a translation context, so lookups name "LucentoMain"
// here.
QString tr(const char* text)
{
    return QCoreApplication::translate("LucentoMain", text);
}

}  // namespace

QString finishMessage(const DeblurReport& report)
{
    QString message = tr("Finish. %1 s").arg(report.totalSeconds, 0, 'f', 1);
    QStringList notes;
    if (report.autoBlur && !report.kernelGiven)
        notes << tr("Blur size found: %1 x %2 px.")
                     .arg(report.blurHeight)
                     .arg(report.blurWidth);
    if (!report.kernelAccepted)
        notes << tr("No reliable blur kernel was found, so the picture is unchanged; "
                                 "try another blur size.");
    for (const std::string& warning : report.warnings) {
        // Trimmed first, so " low contrast " becomes "low contrast." and a blank warning adds
        // nothing.
        QString note = QString::fromStdString(warning).trimmed();
        if (!note.isEmpty() && !note.endsWith(QLatin1Char('.')))
            note += QLatin1Char('.');
        if (!note.isEmpty())
            notes << note;
    }
    // The time has no full stop of its own; without notes the message ends at "3.2 s".
    if (!notes.isEmpty())
        message += QStringLiteral(". ") + notes.join(QLatin1Char(' '));
    return message;
}

