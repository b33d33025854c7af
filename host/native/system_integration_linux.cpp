// Start at login through the XDG autostart folder: a desktop entry there is started by the
// session when the user logs in.
#include "system_integration.h"

#include "channel_arguments.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace corvane::native::SystemIntegration {

namespace {

const QString errorCode = QStringLiteral("autostart");

QString configHome() {
    // Relative values are invalid and must be ignored.
    const QString configured = qEnvironmentVariable("XDG_CONFIG_HOME");
    // An empty variable counts as unset and leads to ~/.config, just as a relative value does.
    if (!configured.isEmpty() && QDir::isAbsolutePath(configured))
        return configured;
    return QDir::homePath() + QStringLiteral("/.config");
}

// A desktop entry starts nothing when it is hidden or switched off.
bool entryEnabled(const QString& path) {
    QFile file(path);
    // A file that cannot be read counts as switched off, so enabled() answers false rather than
    // reporting an error.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    bool inMainGroup = false;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.startsWith(QLatin1Char('['))) {
            // Keys count only under this header: the same key in another group, or ahead of the
            // first header, is skipped.
            inMainGroup = line == QLatin1StringView("[Desktop Entry]");
            continue;
        }
        if (!inMainGroup)
            continue;
        // The first equals sign splits the line, so a value may hold more of them; a line without
        // one, such as a blank line, is passed over.
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (equals < 0)
            continue;
        const QString key = line.left(equals).trimmed();
        const QString value = line.mid(equals + 1).trimmed();
        // One match settles the answer, and an entry with neither key stays enabled. Both
        // comparisons are case-sensitive.
        if (key == QLatin1StringView("Hidden") && value == QLatin1StringView("true"))
            return false;
        if (key == QLatin1StringView("X-GNOME-Autostart-enabled") && value == QLatin1StringView("false"))
            return false;
    }
    return true;
}

bool enabled() {
    // exists() follows symbolic links, so a link whose target is gone counts as not enabled.
    return QFileInfo::exists(autostartFile()) && entryEnabled(autostartFile());
}

QByteArray desktopEntry() {
    QByteArray entry;
    entry += "[Desktop Entry]\n";
    entry += "Type=Application\n";
    entry += "Name=Corvane\n";
    entry += "Comment=Assistenza remota\n";
    entry += "Exec=" + execArgument(QCoreApplication::applicationFilePath()).toUtf8() + "\n";
    entry += "Terminal=false\n";
    entry += "X-GNOME-Autostart-enabled=true\n";
    return entry;
}

MethodResult setAutostart(bool on) {
    const QString path = autostartFile();
    if (on) {
        const QString folder = QFileInfo(path).absolutePath();
        if (!QDir().mkpath(folder))
            return MethodResult::error(errorCode,
                                       QStringLiteral("Impossibile creare la cartella %1.").arg(folder));
        // QSaveFile collects the data in a temporary file and puts it in place at commit(), so a
        // failure along the way leaves an earlier entry as it was.
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(desktopEntry()) < 0 || !file.commit())
            return MethodResult::error(errorCode,
                                       QStringLiteral("Impossibile scrivere il file %1.").arg(path));
    } else if (QFileInfo::exists(path) || QFileInfo(path).isSymLink()) {
        // exists() is false for a dangling link, hence the separate link test that lets this
        // remove the link itself. With nothing there, switching off succeeds without touching the
        // disk.
        if (!QFile::remove(path))
            return MethodResult::error(errorCode,
                                       QStringLiteral("Impossibile rimuovere il file %1.").arg(path));
    }
    // The answer is read back from the disk, so it tells the resulting state rather than echoing
    // the request.
    return MethodResult::success(enabled());
}

} // namespace

QString autostartFile() {
    return configHome() + QStringLiteral("/autostart/corvane.desktop");
}

// Two layers of escaping, undone in reverse order by the reader: a $ in the path becomes \$ in the
// first pass and \\$ in the second, and a single backslash grows to two and then four. A % becomes
// %%, which the second pass leaves alone.
QString execArgument(const QString& program) {
    // Quoted as one argument: inside double quotes ", `, $ and \ take a backslash, and a literal
    // % is doubled because it would start a field code.
    QString quoted = QStringLiteral("\"");
    for (const QChar c : program) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        else if (c == QLatin1Char('%'))
            quoted += QLatin1Char('%');
        quoted += c;
    }
    quoted += QLatin1Char('"');
    // Then the escapes of every string value of the file, which are read first.
    QString value;
    for (const QChar c : quoted) {
        if (c == QLatin1Char('\\'))
            value += QStringLiteral("\\\\");
        else if (c == QLatin1Char('\n'))
            value += QStringLiteral("\\n");
        else if (c == QLatin1Char('\t'))
            value += QStringLiteral("\\t");
        else if (c == QLatin1Char('\r'))
            value += QStringLiteral("\\r");
        else
            value += c;
    }
    return value;
}

MethodResult handle(const QString& method, const QVariantMap& arguments) {
    if (method == QLatin1StringView("autostartSupported"))
        return MethodResult::success(true);
    if (method == QLatin1StringView("autostartEnabled"))
        return MethodResult::success(enabled());
    if (method == QLatin1StringView("setAutostart"))
        return setAutostart(boolArgument(arguments, QStringLiteral("enabled")));
    return MethodResult::notImplemented();
}

} // namespace corvane::native::SystemIntegration
