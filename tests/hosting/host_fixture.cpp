#include "host_fixture.h"

#include "support/test_env.h"

#include <QTest>

namespace corvane::test {

std::unique_ptr<ServerProcess> startSessionServer() {
    auto server = std::make_unique<ServerProcess>(
        ServerProcess::Options{false, QJsonObject{{"limits", QJsonObject{{"connectsPerMinute", 1000}}}}, {}});
    if (!server->start())
        return nullptr;
    server->exportToEnvironment();
    return server;
}

Peer::Peer(const QString& profile) {
    freshProfile(profile);
    // The profile is read when start() runs; the next peer may change it right after.
    signaling.start();
    m_messages = signaling.messages.listen([this](const QJsonObject& message) { received << message; });
}

bool Peer::waitRegistered() {
    return QTest::qWaitFor([this] { return signaling.id.value().has_value(); }, 15000);
}

void Peer::send(const QString& type, const QString& to, QJsonObject fields) {
    fields.insert(QStringLiteral("type"), type);
    fields.insert(QStringLiteral("to"), to);
    signaling.send(fields);
}

QList<QJsonObject> Peer::ofType(const QString& type) const {
    QList<QJsonObject> result;
    for (const QJsonObject& message : received)
        if (message.value(QStringLiteral("type")).toString() == type)
            result << message;
    return result;
}

std::optional<QJsonObject> Peer::waitFor(const QString& type, int count, int timeoutMs) {
    if (!QTest::qWaitFor([&] { return ofType(type).size() >= count; }, timeoutMs))
        return std::nullopt;
    return ofType(type).at(count - 1);
}

QStringList Peer::summary() const {
    QStringList result;
    for (const QJsonObject& message : received) {
        const QString type = message.value(QStringLiteral("type")).toString();
        if (type == u"reject")
            result << type + QStringLiteral(":") + message.value(QStringLiteral("reason")).toString();
        else if (type == u"accept" && message.contains(QStringLiteral("via")))
            result << type + QStringLiteral(":") + message.value(QStringLiteral("via")).toString();
        else
            result << type;
    }
    return result;
}

void ConsentScript::install(HostService& host) {
    host.onConsent = [this](std::shared_ptr<IncomingRequest> request) {
        requests << request;
        auto promise = std::make_shared<QPromise<HostService::Consent>>();
        promise->start();
        m_answers << promise;
        if (immediate)
            answer(int(m_answers.size()) - 1, *immediate);
        return promise->future();
    };
}

void ConsentScript::answer(int index, HostService::Consent consent) {
    auto& promise = m_answers[index];
    promise->addResult(consent);
    promise->finish();
}

} // namespace corvane::test
