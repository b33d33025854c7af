/*
 * Runs PostgreSQL's own command-line tools, one child process per call, to build a cluster in a
 * temporary folder, start and stop its server and create numbered databases in it. newDatabase
 * calls start, start runs initdb until that has succeeded once, and each tool goes through run,
 * which turns a failure into a warning and false. m_created and m_running record the steps already
 * done, so start and stop can be called repeatedly. The server outlives the pg_ctl that launched
 * it, so it has to be stopped explicitly.
 */
#include "support/postgres_process.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>

#include <algorithm>

#include <pwd.h>
#include <unistd.h>

#include <memory>

namespace corvane::test {

namespace {

// Debian keeps the server's programs out of PATH, one folder per major version.
QString postgresBinDir() {
    QDir versions(QStringLiteral("/usr/lib/postgresql"));
    QStringList found = versions.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    // Compared as numbers, newest first: 16, 15, 9. By name "9" would beat "16". A folder name
    // that is not a number counts as 0 and goes last.
    std::sort(found.begin(), found.end(),
              [](const QString& a, const QString& b) { return a.toInt() > b.toInt(); });
    for (const QString& version : found) {
        const QString bin = versions.filePath(version + QStringLiteral("/bin"));
        // A version folder without initdb cannot create a cluster, so the next older one is tried.
        if (QFile::exists(bin + QStringLiteral("/initdb")))
            return bin;
    }
    return {};
}

// The account that owns the cluster folder and runs the server tools when the tests run as root.
constexpr const char* owner = "nobody";

} // namespace

// The server must be down before m_dir, destroyed after this body, removes its files.
PostgresProcess::~PostgresProcess() {
    stop();
}

bool PostgresProcess::wanted() {
    return qEnvironmentVariable("CORVANE_TEST_STORAGE") == QStringLiteral("postgresql");
}

PostgresProcess& PostgresProcess::shared() {
    // Built once, on the first call. The post routine calls shared() again, but only when the
    // application object is destroyed, long after this initialisation is over.
    static PostgresProcess* instance = [] {
        auto* created = new PostgresProcess;
        // Stopped with the application, while processes can still be run.
        qAddPostRoutine([] { PostgresProcess::shared().stop(); });
        return created;
    }();
    return *instance;
}

bool PostgresProcess::run(const QString& tool, const QStringList& arguments, bool asOwner, QString* output) {
    const QString bin = postgresBinDir();
    if (bin.isEmpty()) {
        qWarning("PostgreSQL is not installed (no /usr/lib/postgresql/*/bin/initdb)");
        return false;
    }
    QProcess process;
    process.setWorkingDirectory(m_dir.path());
    process.setProcessChannelMode(QProcess::MergedChannels);
    // Only root has to switch user. The "--" ends runuser's own options, so that arguments such as
    // -D reach the tool.
    if (asOwner && ::geteuid() == 0)
        process.start(QStringLiteral("runuser"),
                      QStringList{QStringLiteral("-u"), QString::fromLatin1(owner), QStringLiteral("--"),
                                  bin + QLatin1Char('/') + tool} +
                          arguments);
    else
        process.start(bin + QLatin1Char('/') + tool, arguments);
    // A tool still running after 60 s is killed; the second wait collects its exit, which the
    // check below then reports as a crash.
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished();
    }
    const QString text = QString::fromLocal8Bit(process.readAll());
    if (output)
        *output = text;
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        qWarning("%s failed: %s", qPrintable(tool), qPrintable(text));
        return false;
    }
    return true;
}

bool PostgresProcess::start() {
    if (m_running)
        return true;
    const QString data = m_dir.filePath(QStringLiteral("data"));
    // Set only after initdb succeeds, so a failed attempt is repeated by the next start, while a
    // restart after stop keeps the existing databases.
    if (!m_created) {
        if (::geteuid() == 0) {
            const passwd* user = ::getpwnam(owner);
            // The temporary folder belongs to root and is closed to others; without the new owner,
            // initdb running as that user could not write in it.
            if (!user || ::chown(m_dir.path().toLocal8Bit().constData(), user->pw_uid, user->pw_gid) != 0) {
                qWarning("cannot give the PostgreSQL folder to %s", owner);
                return false;
            }
        }
        if (!run(QStringLiteral("initdb"),
                 {QStringLiteral("-D"), data, QStringLiteral("-U"), QStringLiteral("corvane"),
                  QStringLiteral("--auth=trust"), QStringLiteral("--no-sync"), QStringLiteral("-E"),
                  QStringLiteral("UTF8"), QStringLiteral("--locale=C")},
                 true))
            return false;
        m_created = true;
    }
    // Only the socket in the folder; durability is not what the tests are about.
    const QString options = QStringLiteral("-k %1 -c listen_addresses= -p 5432 -c fsync=off "
                                           "-c synchronous_commit=off -c full_page_writes=off")
                                .arg(m_dir.path());
    // With listen_addresses empty, port 5432 only names the socket file in the folder, so another
    // server on that TCP port does not clash. The -w returns once the server accepts connections,
    // so psql can follow at once.
    m_running = run(QStringLiteral("pg_ctl"),
                    {QStringLiteral("-D"), data, QStringLiteral("-w"), QStringLiteral("-l"),
                     m_dir.filePath(QStringLiteral("postgres.log")), QStringLiteral("-o"), options,
                     QStringLiteral("start")},
                    true);
    return m_running;
}

void PostgresProcess::stop() {
    if (!m_running)
        return;
    // Fast mode ends open sessions instead of waiting for the clients to leave.
    run(QStringLiteral("pg_ctl"),
        {QStringLiteral("-D"), m_dir.filePath(QStringLiteral("data")), QStringLiteral("-m"),
         QStringLiteral("fast"), QStringLiteral("-w"), QStringLiteral("stop")},
        true);
    m_running = false;
}

QString PostgresProcess::newDatabase() {
    if (!start())
        return {};
    // Counted before use, so the first name is corvane_1; a failed creation still uses up its
    // number.
    const QString name = QStringLiteral("corvane_%1").arg(++m_databases);
    // No change of user: the corvane role is named explicitly and trust authentication asks for no
    // password.
    if (!run(QStringLiteral("psql"),
             {QStringLiteral("-h"), m_dir.path(), QStringLiteral("-p"), QStringLiteral("5432"),
              QStringLiteral("-U"), QStringLiteral("corvane"), QStringLiteral("-d"),
              QStringLiteral("postgres"), QStringLiteral("-q"), QStringLiteral("-c"),
              QStringLiteral("CREATE DATABASE %1").arg(name)},
             false))
        return {};
    // The host is a folder path, which PostgreSQL clients take as the place of the Unix socket.
    return QStringLiteral("postgresql:///%1?host=%2&port=5432&user=corvane").arg(name, m_dir.path());
}

} // namespace corvane::test
