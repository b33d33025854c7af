/*
 * Publishes test updates with real tools: dpkg-deb builds a small package, the publish script
 * takes it with the release key, and a ServerProcess is given the same updates folder. start comes
 * first, since it makes that folder, the key that publish names and the server that server()
 * returns. The key, packages and updates live below the temporary m_work. Commands go through
 * runCommand, where empty output can mean failure or silent success, so callers look at the text
 * they get back.
 */
#include "support/update_release.h"

#include "support/test_env.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QProcess>

namespace corvane::test {

namespace {

// The script of the source tree the test comes from.
QString publishScript() {
    QDir dir(sourceDir());
    // Climbs parent by parent until the script is found. At the root cdUp fails and ends the loop;
    // the path returned then names no file, and commands run with it fail.
    while (!dir.exists(QStringLiteral("scripts/publish-update")) && dir.cdUp()) {
    }
    return dir.filePath(QStringLiteral("scripts/publish-update"));
}

// A real Debian package of the program at `version`: a control file and a text of some size,
// so that the download takes several reads.
QString buildPackage(const QString& folder, const QString& version) {
    const QString root = folder + QStringLiteral("/pkg-") + version;
    // dpkg-deb reads DEBIAN as the package's control data and packs the rest of the tree as the
    // files to install.
    QDir().mkpath(root + QStringLiteral("/DEBIAN"));
    QDir().mkpath(root + QStringLiteral("/usr/share/doc/corvane"));
    writeFileBytes(
        root + QStringLiteral("/DEBIAN/control"),
        QStringLiteral("Package: corvane\nVersion: %1\nArchitecture: amd64\nMaintainer: Corvane "
                       "developers <dev@corvane.app>\nDescription: remote support\n test package\n")
            .arg(version)
            .toUtf8());
    writeFileBytes(root + QStringLiteral("/usr/share/doc/corvane/release.txt"), QByteArray(40000, 'x'));
    const QString deb = folder + QStringLiteral("/corvane-") + version + QStringLiteral(".deb");
    runCommand(QStringLiteral("dpkg-deb"), {QStringLiteral("--build"), root, deb});
    return deb;
}

} // namespace

const QString UpdateRelease::notes = QStringLiteral("Novità: trasferimenti più veloci.\nCorrezioni varie.");

QByteArray runCommand(const QString& program, const QStringList& arguments, const QByteArray& input) {
    QProcess process;
    process.start(program, arguments);
    process.write(input);
    // Signals end of input; a program that reads its input to the end would otherwise wait until
    // the timeout.
    process.closeWriteChannel();
    // The wait also fails for a program that could not be started.
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        qWarning("%s failed: %s", qPrintable(program), process.readAllStandardError().constData());
        return {};
    }
    return process.readAllStandardOutput();
}

QByteArray readFileBytes(const QString& path) {
    QFile file(path);
    // An unreadable file and an empty one give the same result.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFileBytes(const QString& path, const QByteArray& content) {
    QFile file(path);
    // A short write counts as a failure too.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

bool UpdateRelease::start() {
    QDir().mkpath(updatesDir());
    // The script's output is taken as the public key; trimming drops the line end. The key file
    // stays in m_work for publish.
    m_publicKey =
        QString::fromUtf8(runCommand(publishScript(), {QStringLiteral("--new-key"),
                                                       m_work.filePath(QStringLiteral("release.pem"))}))
            .trimmed();
    m_server = std::make_unique<ServerProcess>(
        ServerProcess::Options{false, QJsonObject{{QStringLiteral("updatesDir"), updatesDir()}}, {}});
    // Without a key the server is not started, though m_server already exists.
    if (m_publicKey.isEmpty() || !m_server->start())
        return false;
    m_server->exportToEnvironment();
    return true;
}

bool UpdateRelease::publish(const QString& version) {
    const QString deb = buildPackage(m_work.path(), version);
    // The "-" goes with the notes passed as standard input.
    const QByteArray out = runCommand(
        publishScript(),
        {QStringLiteral("--key"), m_work.filePath(QStringLiteral("release.pem")),
         QStringLiteral("--updates-dir"), updatesDir(), QStringLiteral("--notes"), QStringLiteral("-"), deb},
        notes.toUtf8());
    // A failed run gives empty output, so it cannot contain this text.
    return out.contains("publish-update: Corvane");
}

QString UpdateRelease::packagePath(const QString& version) const {
    // For 1.2.0 this is corvane_1.2.0_amd64.deb, not the corvane-1.2.0.deb that buildPackage
    // leaves in m_work.
    return updatesDir() + QStringLiteral("/corvane_%1_amd64.deb").arg(version);
}

QString UpdateRelease::feed() const {
    return updatesDir() + QStringLiteral("/appcast-linux.xml");
}

QStringList UpdateRelease::downloaded() const {
    // A downloads folder that does not exist yet gives an empty list.
    return QDir(downloadsDir()).entryList(QDir::Files | QDir::NoDotAndDotDot | QDir::Hidden);
}

QString UpdateRelease::otherPublicKey() {
    // Removed on return together with the key file; only the printed public half survives.
    QTemporaryDir other;
    return QString::fromUtf8(runCommand(publishScript(), {QStringLiteral("--new-key"),
                                                          other.filePath(QStringLiteral("other.pem"))}))
        .trimmed();
}

} // namespace corvane::test
