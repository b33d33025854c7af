#pragma once

#include <QString>
#include <QTemporaryDir>

namespace corvane::test {

// A real PostgreSQL cluster for the tests: initdb into a temporary folder, run as an unprivileged
// user (postgres refuses root), reachable only through a Unix socket in that folder.
class PostgresProcess {
public:
    PostgresProcess() = default;
    ~PostgresProcess();
    PostgresProcess(const PostgresProcess&) = delete;
    PostgresProcess& operator=(const PostgresProcess&) = delete;

    // Creates the cluster on first use and starts it; false with a warning when that fails.
    bool start();
    // A fast shutdown, as an outage looks to the server.
    void stop();
    bool isRunning() const { return m_running; }
    // A new empty database and the URL the server takes for it.
    QString newDatabase();

    // The one cluster of this test program, started on first use and stopped when it ends.
    static PostgresProcess& shared();
    // True when the server tests of this run use PostgreSQL (CORVANE_TEST_STORAGE=postgresql).
    static bool wanted();

private:
    bool run(const QString& tool, const QStringList& arguments, bool asOwner, QString* output = nullptr);
    QTemporaryDir m_dir;
    bool m_created = false;
    bool m_running = false;
    int m_databases = 0;
};

} // namespace corvane::test
