#pragma once

#include "support/server_process.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace corvane::test {

// A release of the desktop program as the developers publish one: a release key of the test's own
// (made by scripts/publish-update --new-key), real .deb files signed and put into the updates
// folder of a running corvane-server by scripts/publish-update.
class UpdateRelease {
public:
    static const QString notes; // the release notes every published version carries

    // Makes the key, starts the server and points the program at it (CORVANE_SERVER_URL).
    bool start();
    // Builds a tiny package of `version` and publishes it.
    bool publish(const QString& version);

    QString publicKey() const { return m_publicKey; }
    QString updatesDir() const { return m_work.filePath(QStringLiteral("updates")); }
    QString downloadsDir() const { return m_work.filePath(QStringLiteral("downloads")); }
    QString packagePath(const QString& version) const;
    QString feed() const;
    // The files in the downloads folder, hidden ones included.
    QStringList downloaded() const;
    ServerProcess& server() { return *m_server; }

    // A further key pair, unrelated to the release's; its public half.
    static QString otherPublicKey();

private:
    QTemporaryDir m_work;
    QString m_publicKey;
    std::unique_ptr<ServerProcess> m_server;
};

// Runs a command and returns its standard output; empty and a warning when it fails.
QByteArray runCommand(const QString& program, const QStringList& arguments, const QByteArray& input = {});
QByteArray readFileBytes(const QString& path);
bool writeFileBytes(const QString& path, const QByteArray& content);

} // namespace corvane::test
