#pragma once

#include "core/observable.h"
#include "hosting/host_service.h"
#include "signaling/signaling.h"
#include "support/server_process.h"

#include <QFuture>
#include <QJsonObject>
#include <QList>
#include <QPromise>
#include <QString>

#include <memory>
#include <optional>

namespace corvane::test {

// The test server the session tests share, its address exported to the signaling clients made
// after it; it takes far more connects a minute than a person makes. Null when it did not start.
std::unique_ptr<ServerProcess> startSessionServer();

// One installation on the test server: the real signaling client with a profile of its own,
// recording every message the server delivers to it.
class Peer {
public:
    explicit Peer(const QString& profile);

    bool waitRegistered();
    QString id() const { return signaling.id.value().value_or(QString()); }
    // A peer message: {"type": type, "to": to, ...fields}.
    void send(const QString& type, const QString& to, QJsonObject fields = {});

    QList<QJsonObject> ofType(const QString& type) const;
    // Waits until `count` messages of `type` have arrived; the last of them, or none on timeout.
    std::optional<QJsonObject> waitFor(const QString& type, int count = 1, int timeoutMs = 10000);
    // The types received, in order ("reject:busy" for rejects).
    QStringList summary() const;

    Signaling signaling;
    QList<QJsonObject> received;

private:
    Subscription m_messages;
};

// Plays the home page's consent hook: records every request and answers when the test says so.
class ConsentScript {
public:
    void install(HostService& host);
    // Answers the index-th request (true, false or none for no answer).
    void answer(int index, HostService::Consent consent);

    // When set, every request is answered at once with it.
    std::optional<HostService::Consent> immediate;
    QList<std::shared_ptr<IncomingRequest>> requests;

private:
    QList<std::shared_ptr<QPromise<HostService::Consent>>> m_answers;
};

} // namespace corvane::test
