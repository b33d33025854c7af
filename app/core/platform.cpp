/*
 * Answers questions that depend on the system, such as its name and folders, and opens a folder
 * through an external command. Lookups try a preferred source first and fall back to a second one.
 * The command runs asynchronously, and its future finishes whether it succeeds, fails or never
 * starts.
 */
#include "core/platform.h"

#include "core/async.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QSysInfo>
#include <QTextStream>

#include <memory>
#include <stdexcept>

namespace corvane {

QString platformName() {
#ifdef Q_OS_MACOS
    return QStringLiteral("macos");
#else
    return QStringLiteral("linux");
#endif
}

namespace {

// Returns an empty string for an unreadable file, a missing key or a blank value, so deviceName()
// needs one check to fall back.
QString prettyHostName(const QString& machineInfoFile) {
    QFile file(machineInfoFile);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    QTextStream in(&file);
    while (!in.atEnd()) {
        const QString line = in.readLine().trimmed();
        if (!line.startsWith(QLatin1String("PRETTY_HOSTNAME=")))
            continue;
        QString value = line.mid(int(qstrlen("PRETTY_HOSTNAME="))).trimmed();
        // Removes one matching pair of quotes, so "Studio" in quotes becomes Studio. The size
        // check stops a lone quote character from counting as both ends.
        if (value.size() >= 2 && (value.front() == u'"' || value.front() == u'\'') &&
            value.back() == value.front())
            value = value.mid(1, value.size() - 2);
        return value.trimmed();
    }
    return {};
}

// The process has no parent and owns itself: the done callback deletes it, through deleteLater()
// because that callback runs inside one of the process's own signals.
QFuture<void> runAndForget(const QString& program, const QStringList& arguments) {
    Completer<void> finished;
    auto* process = new QProcess;
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->setStandardOutputFile(QProcess::nullDevice());
    auto done = [process, finished] {
        // Two signals lead here; only the first may finish the future and schedule the deletion.
        if (finished.isDone())
            return;
        finished.finish();
        process->deleteLater();
    };
    QObject::connect(process, &QProcess::finished, process, done);
    QObject::connect(process, &QProcess::errorOccurred, process, [process, done](QProcess::ProcessError e) {
        // A process that fails to start emits no finished signal, so the future must be completed
        // here. For an error while the process still runs, completion is left to finished.
        if (e == QProcess::FailedToStart)
            done();
        else if (process->state() == QProcess::NotRunning)
            done();
    });
    process->start(program, arguments);
    return finished.future();
}

} // namespace

QString deviceName(const QString& machineInfoFile) {
    const QString pretty = prettyHostName(machineInfoFile);
    if (!pretty.isEmpty())
        return pretty;
    return QSysInfo::machineHostName();
}

QString receiveDirectory(const QString& downloads, const QString& documents) {
    const QString folder = !downloads.isEmpty() ? downloads : documents;
    if (folder.isEmpty() || !QDir().mkpath(folder))
        throw std::runtime_error("cannot create the folder for received files");
    return QDir(folder).absolutePath();
}

QString receiveDirectory() {
    return receiveDirectory(QStandardPaths::writableLocation(QStandardPaths::DownloadLocation),
                            QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation));
}

QFuture<void> revealDirectory(const QString& path) {
    return runAndForget(QStringLiteral("xdg-open"), {path});
}

QFuture<void> openAccessibilitySettings() {
    return QtFuture::makeReadyFuture();
}

} // namespace corvane
