#pragma once

#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace corvane::test {

// The real corvane-server, started by a test on a free loopback port with a data folder of
// its own (and, with CORVANE_TEST_STORAGE=postgresql, a PostgreSQL database of its own). Its settings default
// to an empty ICE server list, so nothing outside loopback is ever contacted; `config` members are added on
// top.
class ServerProcess {
public:
    struct Options {
        bool tls = false; // --dev (wss with a generated certificate) instead of --plain
        // Written to the --config file, over {"iceServers": []}; "limits" members over a raised
        // "newDevicesPerHourPerAddress" (all clients of a test share one address).
        QJsonObject config;
        QStringList extraArguments;
    };

    ServerProcess();
    explicit ServerProcess(Options options);
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Starts it and waits until it listens. A second start reuses the port and the data folder.
    bool start();
    // SIGTERM, then waits for the exit.
    void stop();
    // SIGKILL: the server gets no chance to clean up.
    void kill();
    bool restart();
    bool isRunning() const;
    qint64 pid() const { return m_process ? m_process->processId() : 0; }

    quint16 port() const { return m_port; }
    // ws://127.0.0.1:PORT or wss://127.0.0.1:PORT
    QString url() const;
    // The development CA (tls only), to trust through CORVANE_SERVER_CA.
    QString caFile() const { return m_caFile; }
    QString dataDir() const { return m_dataDir.path(); }
    // Everything the server wrote to standard error so far.
    QString output() const;
    // Waits until the output contains `text`.
    bool waitForOutput(const QString& text, int timeoutMs = 5000);
    // Points the application under test at this server (CORVANE_SERVER_URL, CORVANE_SERVER_CA).
    void exportToEnvironment() const;

    static QString binaryPath();

private:
    Options m_options;
    QTemporaryDir m_dataDir;
    std::unique_ptr<QProcess> m_process;
    QByteArray m_output;
    quint16 m_port = 0;
    QString m_caFile;
    QString m_database; // with CORVANE_TEST_STORAGE=postgresql
};

} // namespace corvane::test
