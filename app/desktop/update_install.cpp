/*
 * Builds the command that installs a downloaded package with administrator rights, runs it without
 * blocking, and turns its exit into a future that finishes or fails with a readable error. Two
 * helpers support this: one asks dpkg whether a program file belongs to the corvane package, the
 * other derives a file name from a version string.
 */
#include "desktop/update_install.h"

#include "core/async.h"
#include "desktop/appcast.h"

#include <QFileInfo>
#include <QProcess>

namespace corvane {

namespace {

// pkexec's own exit codes for a refused or dismissed authorization.
constexpr int pkexecDismissed = 126;
constexpr int pkexecNotAuthorized = 127;

} // namespace

// The absolute path matters: apt-get would take a bare file name for the name of a package in its
// repositories.
QStringList installCommand(const QString& packageFile) {
    return {QStringLiteral("pkexec"), QStringLiteral("/usr/bin/apt-get"), QStringLiteral("install"),
            QStringLiteral("-y"), QFileInfo(packageFile).absoluteFilePath()};
}

// Blocks the calling thread for up to ten seconds; a missing dpkg-query, a timeout or an unowned
// path all give false.
bool installedFromPackage(const QString& programPath) {
    QProcess query;
    query.start(QStringLiteral("dpkg-query"), {QStringLiteral("--search"), programPath});
    if (!query.waitForFinished(10000) || query.exitStatus() != QProcess::NormalExit || query.exitCode() != 0)
        return false;
    // "corvane: /usr/bin/corvane"
    const QString owner = QString::fromUtf8(query.readAllStandardOutput()).section(u':', 0, 0).trimmed();
    return owner == u"corvane";
}

QFuture<void> runInstallCommand(const QStringList& command, QObject* context) {
    Completer<void> done;
    auto* process = new QProcess(context);
    process->setProcessChannelMode(QProcess::MergedChannels);
    QObject::connect(process, &QProcess::errorOccurred, process,
                     [process, done](QProcess::ProcessError error) {
                         // Other errors are left to the finished handler; a process that failed to
                         // start never emits finished, so it is settled here.
                         if (error != QProcess::FailedToStart)
                             return;
                         done.fail(UpdateError(QStringLiteral("Impossibile avviare %1: %2")
                                                   .arg(process->program(), process->errorString())));
                         process->deleteLater();
                     });
    QObject::connect(
        process, &QProcess::finished, process, [process, done](int code, QProcess::ExitStatus status) {
            process->deleteLater();
            if (status == QProcess::NormalExit && code == 0) {
                done.finish();
                return;
            }
            if (status == QProcess::NormalExit && (code == pkexecDismissed || code == pkexecNotAuthorized)) {
                done.fail(UpdateError(
                    QStringLiteral("Installazione annullata: l'autorizzazione non è stata concessa.")));
                return;
            }
            // Standard error is merged in, so the last non-empty line is usually the reason: code
            // 100 with "E: broken" last gives "(codice 100): E: broken".
            const QStringList lines = QString::fromUtf8(process->readAll()).split(u'\n', Qt::SkipEmptyParts);
            const QString last = lines.isEmpty() ? QString() : QStringLiteral(": ") + lines.last().trimmed();
            done.fail(
                UpdateError(QStringLiteral("Installazione non riuscita (codice %1)%2").arg(code).arg(last)));
        });
    // Needs a non-empty command. The handlers are connected beforehand, since a failed start can
    // be signalled during this call.
    process->start(command.first(), command.mid(1));
    return done.future();
}

QString updateFileName(const QString& version) {
    QString safe;
    for (const QChar c : version)
        if (c.isLetterOrNumber() && c.unicode() < 128)
            safe += c;
        else if (c == u'.' || c == u'-' || c == u'+' || c == u'~')
            safe += c;
    // Separators are dropped above, so "../2" becomes "..2" and then "v..2", giving
    // "corvane_v..2.deb"; a version with no usable character becomes "v".
    if (safe.isEmpty() || safe.startsWith(u'.') || safe.startsWith(u'-'))
        safe.prepend(QStringLiteral("v"));
    return QStringLiteral("corvane_%1.deb").arg(safe);
}

} // namespace corvane
