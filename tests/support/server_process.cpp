/*
 * Runs the server as a child process, learns its port from what it writes to standard error, and
 * ends it gently or by force. start merges the test's settings over defaults into a file, builds
 * the arguments and polls the output until the listening line appears. Port, data folder and
 * database stay in the object between runs, so a restart comes back at the same address with the
 * same data. Output gathers in m_output, which start empties and which stays readable after stop
 * or kill.
 */
#include "support/server_process.h"

#include "support/postgres_process.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTest>

namespace corvane::test {

ServerProcess::ServerProcess() : ServerProcess(Options{}) {}

ServerProcess::ServerProcess(Options options) : m_options(std::move(options)) {}

ServerProcess::~ServerProcess() {
    stop();
}

QString ServerProcess::binaryPath() {
    const QString path = qEnvironmentVariable("CORVANE_SERVER_BIN");
    // A bare program name is looked up in PATH.
    return path.isEmpty() ? QStringLiteral("corvane-server") : path;
}

bool ServerProcess::start() {
    if (isRunning())
        return true;
    // Every client of a test comes from 127.0.0.1: the limit of new devices per address is raised
    // unless the test sets it.
    QJsonObject limits{{QStringLiteral("newDevicesPerHourPerAddress"), 1000000}};
    QJsonObject config{{QStringLiteral("iceServers"), QJsonArray{}}};
    for (auto it = m_options.config.begin(); it != m_options.config.end(); ++it)
        config.insert(it.key(), it.value());
    // The loop above replaced "limits" as a whole, so its members are merged one by one here: a
    // test that sets another limit keeps the raised device limit. Without "limits" this is an
    // empty object and the default stands.
    const QJsonObject own = config.value(QStringLiteral("limits")).toObject();
    for (auto it = own.begin(); it != own.end(); ++it)
        limits.insert(it.key(), it.value());
    config.insert(QStringLiteral("limits"), limits);
    const QString configPath = m_dataDir.filePath(QStringLiteral("test-config.json"));
    QFile configFile(configPath);
    if (!configFile.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    configFile.write(QJsonDocument(config).toJson());
    configFile.close();

    // m_port is 0 before the first successful start, which lets the system pick a free port;
    // afterwards it holds the port read from the output.
    QStringList args{QStringLiteral("--listen"), QStringLiteral("127.0.0.1:%1").arg(m_port),
                     QStringLiteral("--data"),   m_dataDir.path(),
                     QStringLiteral("--config"), configPath};
    args << (m_options.tls ? QStringLiteral("--dev") : QStringLiteral("--plain"));
    if (PostgresProcess::wanted()) {
        // A database of its own, kept across restarts like the data folder.
        if (m_database.isEmpty())
            m_database = PostgresProcess::shared().newDatabase();
        if (m_database.isEmpty())
            return false;
        args << QStringLiteral("--database") << m_database;
    }
    args << m_options.extraArguments;

    // A "listening on" line left from an earlier run would match at once, before the new server is
    // ready.
    m_output.clear();
    m_process = std::make_unique<QProcess>();
    m_process->setProcessChannelMode(QProcess::SeparateChannels);
    m_process->setStandardOutputFile(QProcess::nullDevice());
    // The process is also the context object, so the connection ends with it. Reading removes the
    // bytes from the process, so this handler and the direct reads never add the same text twice.
    QObject::connect(m_process.get(), &QProcess::readyReadStandardError, m_process.get(),
                     [this] { m_output += m_process->readAllStandardError(); });
    m_process->start(binaryPath(), args);
    if (!m_process->waitForStarted(5000))
        return false;

    static const QRegularExpression listening(QStringLiteral("listening on wss?://[^:\\s]+:(\\d+)"));
    static const QRegularExpression ca(QStringLiteral("development CA: (\\S+)"));
    const QDeadlineTimer deadline(15000);
    while (!deadline.hasExpired()) {
        // Short waits let the loop notice an exit or the deadline even when the server is silent.
        m_process->waitForReadyRead(50);
        m_output += m_process->readAllStandardError();
        const QString text = QString::fromUtf8(m_output);
        if (const auto m = listening.match(text); m.hasMatch()) {
            m_port = m.captured(1).toUShort();
            // Looked for only in the output received by now, so the CA line has to arrive no later
            // than the listening line.
            if (const auto c = ca.match(text); c.hasMatch())
                m_caFile = c.captured(1);
            return true;
        }
        // Checked after the output was read, so the last words of a server that exited are in the
        // warning.
        if (m_process->state() == QProcess::NotRunning)
            break;
    }
    qWarning("corvane-server did not start:\n%s", m_output.constData());
    return false;
}

void ServerProcess::stop() {
    if (!m_process)
        return;
    if (m_process->state() != QProcess::NotRunning) {
        m_process->terminate();
        // Ten seconds for an orderly exit, then SIGKILL, so a stuck server cannot hang the test.
        if (!m_process->waitForFinished(10000)) {
            m_process->kill();
            m_process->waitForFinished(5000);
        }
    }
    // Whatever is still unread would be lost when the process object is destroyed.
    m_output += m_process->readAllStandardError();
    m_process.reset();
}

void ServerProcess::kill() {
    if (!m_process)
        return;
    m_process->kill();
    m_process->waitForFinished(5000);
    m_output += m_process->readAllStandardError();
    m_process.reset();
}

bool ServerProcess::restart() {
    stop();
    return start();
}

bool ServerProcess::isRunning() const {
    return m_process && m_process->state() == QProcess::Running;
}

QString ServerProcess::url() const {
    return QStringLiteral("%1://127.0.0.1:%2").arg(m_options.tls ? "wss" : "ws").arg(m_port);
}

QString ServerProcess::output() const {
    return QString::fromUtf8(m_output);
}

bool ServerProcess::waitForOutput(const QString& text, int timeoutMs) {
    const QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        if (QString::fromUtf8(m_output).contains(text))
            return true;
        // Runs the event loop, which lets the readyRead handler fill m_output; a plain sleep would
        // leave it unchanged.
        QTest::qWait(20);
    }
    // The text may have arrived during the last wait.
    return QString::fromUtf8(m_output).contains(text);
}

void ServerProcess::exportToEnvironment() const {
    qputenv("CORVANE_SERVER_URL", url().toUtf8());
    // A CA exported for an earlier TLS server must not remain set for a plain one.
    if (m_caFile.isEmpty())
        qunsetenv("CORVANE_SERVER_CA");
    else
        qputenv("CORVANE_SERVER_CA", m_caFile.toUtf8());
}

} // namespace corvane::test
