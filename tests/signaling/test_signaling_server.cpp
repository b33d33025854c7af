// The signaling client against the real corvane-server on loopback.
#include "core/preferences.h"
#include "signaling/signaling.h"
#include "support/futures.h"
#include "support/server_process.h"
#include "support/test_env.h"

#include <QRegularExpression>
#include <QTest>

#include <memory>

using namespace corvane;
using namespace corvane::test;

class TestSignalingServer : public QObject {
    Q_OBJECT

    std::unique_ptr<ServerProcess> server;

    // A client of the installation whose profile is current.
    static std::unique_ptr<Signaling> startClient() {
        auto client = std::make_unique<Signaling>();
        client->start();
        return client;
    }

    static bool waitRegistered(Signaling& client, int timeoutMs = 10000) {
        return QTest::qWaitFor([&] { return client.id().has_value(); }, timeoutMs);
    }

    // A different address per test run: the server's data folder is new each time, but one test
    // may register several accounts.
    static QString uniqueEmail(const QString& name) {
        return QStringLiteral("%1.%2@example.com").arg(name).arg(QDateTime::currentMSecsSinceEpoch());
    }

private slots:
    void init() {
        freshProfile(QString::fromLatin1(QTest::currentTestFunction()));
        server = std::make_unique<ServerProcess>();
        QVERIFY2(server->start(), qPrintable(server->output()));
        server->exportToEnvironment();
    }

    void cleanup() { server.reset(); }

    void theIdBelongsToTheDeviceKey() {
        auto first = startClient();
        QVERIFY(waitRegistered(*first));
        const QString id = *first->id();
        QVERIFY2(QRegularExpression(QStringLiteral("^\\d{9}$")).match(id).hasMatch(), qPrintable(id));
        QVERIFY(first->iceServers().isEmpty()); // the test server names no ICE server
        first.reset();

        auto again = startClient();
        QVERIFY(waitRegistered(*again));
        QCOMPARE(*again->id(), id);
        QVERIFY(!again->notice().has_value());

        freshProfile(QStringLiteral("another-installation"));
        auto other = startClient();
        QVERIFY(waitRegistered(*other));
        QVERIFY(*other->id() != id);
        QVERIFY(*again->id() == id); // both stay registered side by side
    }

    // The server answers the client's pings, so a quiet but healthy link is kept: pinged many
    // times over within the deadline, it is never replaced.
    void aQuietLinkToTheServerIsKept() {
        using namespace std::chrono_literals;
        auto client = std::make_unique<Signaling>();
        client->setLinkTimes(15000ms, 100ms, 1000ms);
        QList<std::optional<QString>> ids;
        Subscription watching = client->id.listen([&](const std::optional<QString>& id) { ids << id; });
        client->start();
        QVERIFY(waitRegistered(*client));
        const qsizetype seen = ids.size();
        QTest::qWait(3000);
        QCOMPARE(ids.size(), seen);
        QVERIFY(client->id().has_value());
    }

    void aSecondWindowOfTheSameInstallationStaysOffline() {
        auto first = startClient();
        QVERIFY(waitRegistered(*first));
        auto second = startClient(); // same profile, so the same device key
        QVERIFY(QTest::qWaitFor([&] { return second->notice().has_value(); }, 10000));
        QCOMPARE(*second->notice(), QStringLiteral("Corvane è aperto in un'altra finestra"));
        QVERIFY(!second->id().has_value());
        QTest::qWait(4000); // longer than the reconnect delay: the second one does not come back
        QVERIFY(!second->id().has_value());
        QVERIFY(first->id().has_value());
        // The first one still talks to the server (logged out, so it is refused with a text).
        const QString answer = outcome<SignalingError>(first->request(QStringLiteral("sessions.list")));
        QVERIFY(answer != QStringLiteral("<still waiting>"));
        QVERIFY(answer != QStringLiteral("Connessione al server persa"));
    }

    void accountFlows() {
        const QString address = uniqueEmail(QStringLiteral("tecnico"));
        auto client = startClient();
        QVERIFY(waitRegistered(*client));
        QVERIFY(!client->email().has_value());

        QCOMPARE(outcome<SignalingError>(client->registerAccount(address, QStringLiteral("segreto-lungo-1"))),
                 QString());
        QCOMPARE(client->email(), std::optional<QString>(address));
        const auto token = Preferences::open()->getString("account_token");
        QVERIFY(token && !token->isEmpty());

        // Registering the same address again is refused with the server's own text.
        const QString duplicate =
            outcome<SignalingError>(client->registerAccount(address, QStringLiteral("segreto-lungo-2")));
        QVERIFY(!duplicate.isEmpty());
        QVERIFY(duplicate != QStringLiteral("Errore sconosciuto"));

        // A restart presents the token and is logged in again without asking.
        client.reset();
        client = startClient();
        QVERIFY(waitRegistered(*client));
        QCOMPARE(client->email(), std::optional<QString>(address));
        QCOMPARE(Preferences::open()->getString("account_token"), token);

        QCOMPARE(outcome<SignalingError>(client->request(QStringLiteral("book.list"))), QString());

        QCOMPARE(outcome<SignalingError>(client->logout()), QString());
        QVERIFY(!client->email().has_value());
        QVERIFY(!Preferences::open()->contains("account_token"));

        // The token was ended by the logout: presented again, it is not confirmed and is forgotten.
        Preferences::open()->setString("account_token", *token);
        client.reset();
        client = startClient();
        QVERIFY(waitRegistered(*client));
        QVERIFY(!client->email().has_value());
        QVERIFY(!Preferences::open()->contains("account_token"));

        // Another installation logs in to the same account; a wrong password is refused.
        freshProfile(QStringLiteral("second-installation"));
        auto second = startClient();
        QVERIFY(waitRegistered(*second));
        const QString refused =
            outcome<SignalingError>(second->login(address, QStringLiteral("sbagliata-123")));
        QVERIFY(!refused.isEmpty());
        QVERIFY(refused != QStringLiteral("Errore sconosciuto"));
        QVERIFY(!second->email().has_value());
        QVERIFY(!Preferences::open()->contains("account_token"));

        QCOMPARE(outcome<SignalingError>(second->login(address, QStringLiteral("segreto-lungo-1"))),
                 QString());
        QCOMPARE(second->email(), std::optional<QString>(address));
        QVERIFY(Preferences::open()->contains("account_token"));
    }

    void anUnknownTokenIsForgotten() {
        Preferences::open()->setString("account_token", "not-a-token-the-server-issued");
        auto client = startClient();
        QVERIFY(waitRegistered(*client));
        QVERIFY(!client->email().has_value());
        QVERIFY(!Preferences::open()->contains("account_token"));
    }

    void anUnknownRequestIsRefusedAndTheConnectionStays() {
        auto client = startClient();
        QVERIFY(waitRegistered(*client));
        const QString refused = outcome<SignalingError>(client->request(QStringLiteral("no.such.request")));
        QVERIFY(!refused.isEmpty());
        QVERIFY(refused != QStringLiteral("<still waiting>"));
        QVERIFY(client->id().has_value());
        QCOMPARE(outcome<SignalingError>(client->request(QStringLiteral("sessions.list"))).isEmpty(),
                 false); // logged out
        QVERIFY(client->id().has_value());
    }

    void serverLossFailsRequestsAndTheClientComesBack() {
        auto client = startClient();
        QVERIFY(waitRegistered(*client));
        const QString id = *client->id();

        // Killed before the event loop can even deliver the request.
        auto pending = client->request(QStringLiteral("book.list"));
        server->kill();
        QCOMPARE(outcome<SignalingError>(pending), QStringLiteral("Connessione al server persa"));
        QVERIFY(!client->id().has_value());
        QVERIFY(!client->notice().has_value());
        QCOMPARE(outcome<SignalingError>(client->request(QStringLiteral("book.list"))),
                 QStringLiteral("Server non raggiungibile"));

        QTest::qWait(4000); // at least one failed attempt while nobody listens
        QVERIFY(server->start());
        QVERIFY(waitRegistered(*client, 8000));
        QCOMPARE(*client->id(), id);
    }

    void secureConnectionTrustsOnlyTheGivenAuthority() {
        ServerProcess::Options options;
        options.tls = true;
        ServerProcess secure(options);
        QVERIFY2(secure.start(), qPrintable(secure.output()));
        QVERIFY(!secure.caFile().isEmpty());
        QVERIFY(secure.url().startsWith("wss://"));

        // Without its authority the certificate is not trusted, and nothing registers.
        qputenv("CORVANE_SERVER_URL", secure.url().toUtf8());
        qunsetenv("CORVANE_SERVER_CA");
        auto untrusting = startClient();
        QVERIFY(!waitRegistered(*untrusting, 2500));
        untrusting.reset();

        secure.exportToEnvironment();
        auto client = startClient();
        QVERIFY(waitRegistered(*client));
        QVERIFY(QRegularExpression(QStringLiteral("^\\d{9}$")).match(*client->id()).hasMatch());
    }
};

QTEST_GUILESS_MAIN(TestSignalingServer)
#include "test_signaling_server.moc"
