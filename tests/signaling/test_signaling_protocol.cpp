// The signaling client against a scripted server: what the real server never does on purpose.
#include "scripted_server.h"

#include "core/platform.h"
#include "core/preferences.h"
#include "core/settings.h"
#include "signaling/signaling.h"
#include "support/futures.h"
#include "support/test_env.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

#include <memory>

using namespace corvane;
using namespace corvane::test;
using namespace std::chrono_literals;

namespace {

// Type and rid go in last, so they replace members of the same name. reply(2, {{"ok", true}})
// gives type "reply", rid 2 and ok true.
QJsonObject reply(qint64 rid, QJsonObject members) {
    members.insert("type", "reply");
    members.insert("rid", rid);
    return members;
}

} // namespace

// Drives one client through a server that the test controls by hand. init() gives each test and
// each data row its own profile and server. A test then sets the preferences and the `registered`
// answer it needs, starts the client, waits for the registration and plays the server's part with
// sendJson(), sendText() or closeClient(). Whatever should shape the first hello or its answer has
// to be in place before the client starts.
class TestSignalingProtocol : public QObject {
    Q_OBJECT

    std::unique_ptr<ScriptedServer> server;
    std::unique_ptr<Signaling> signaling;
    // What the client passed on through its message stream. Several tests check that it stays
    // empty, because replies belong to the futures of their requests.
    QList<QJsonObject> delivered;
    Subscription deliveredSubscription;

    // The listener is attached before start(), so no early message can be missed. Tests that need
    // the future of start() call it again on the returned client; this second call must not lead
    // to a second hello. Tests that watch the ID from the beginning, or change the link times,
    // build the client themselves.
    Signaling& startClient() {
        signaling = std::make_unique<Signaling>();
        deliveredSubscription =
            signaling->messages.listen([this](const QJsonObject& message) { delivered << message; });
        signaling->start();
        return *signaling;
    }

    // The ID appears once the client has handled a `registered` message, so this also tells that
    // requests are accepted from now on.
    bool waitRegistered() {
        return QTest::qWaitFor([this] { return signaling->id().has_value(); }, 5000);
    }

    // The newest request of this type the server has received, once it has arrived.
    QJsonObject receivedRequest(const QString& type) {
        (void)QTest::qWaitFor([&] { return !server->receivedOfType(type).isEmpty(); }, 5000);
        // The wait ends at once if an older request of this type is already there. Tests that send
        // the same type twice therefore wait for the count instead. If nothing arrives in time,
        // the empty object makes the caller's comparison fail.
        const auto requests = server->receivedOfType(type);
        return requests.isEmpty() ? QJsonObject{} : requests.last();
    }

    std::shared_ptr<Preferences> prefs() { return Preferences::open(); }

private slots:
    // Runs before each test and each data row. The row's tag becomes part of the profile name, as
    // in "registeredAccount-without_email", so rows don't see each other's stored tokens or keys.
    void init() {
        QString name = QString::fromLatin1(QTest::currentTestFunction());
        if (QTest::currentDataTag())
            name += u'-' + QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'_');
        freshProfile(name);
        server = std::make_unique<ScriptedServer>();
        QVERIFY(server->isListening());
        // The port is different for each server, so the address is set anew here, before the test
        // creates its client.
        qputenv("CORVANE_SERVER_URL", server->url().toUtf8());
        // A value inherited from the calling shell would make the result depend on the machine.
        qunsetenv("CORVANE_SERVER_CA");
        delivered.clear();
    }

    // Runs after failed tests too. The client goes before the server; otherwise it would see the
    // server's end as a lost connection and plan a reconnect.
    void cleanup() {
        deliveredSubscription.cancel();
        signaling.reset();
        server.reset();
    }

    void helloAnnouncesTheInstallation() {
        // The stored address has to lose against the environment: the hello arrives at the
        // scripted server, and the old entry is gone afterwards.
        prefs()->setString("server_url", "wss://old.example");
        prefs()->setString("account_token", "stored-token");

        auto started = startClient().start();
        QVERIFY(settle(started));
        QTRY_COMPARE(server->receivedOfType("hello").size(), 1);
        const QJsonObject hello = server->receivedOfType("hello").first();
        const QString key = hello.value("deviceKey").toString();
        // 32 bytes in Base64 make 11 groups of four characters, the last one padded, so 44
        // characters.
        QCOMPARE(key.size(), 44);
        QCOMPARE(QByteArray::fromBase64(key.toLatin1()).size(), 32);
        QCOMPARE(hello.value("name").toString(), deviceName());
        QCOMPARE(hello.value("platform").toString(), QStringLiteral("linux"));
        QCOMPARE(hello.value("token").toString(), QStringLiteral("stored-token"));
        QVERIFY(!prefs()->contains("server_url"));
        QCOMPARE(prefs()->getString("device_key"), std::optional<QString>(key));

        // This registration carried no account: the token is forgotten, and the next start of the
        // same installation sends the same key and no token.
        QVERIFY(waitRegistered());
        QVERIFY(!prefs()->contains("account_token"));
        // The old client is destroyed first. startClient() alone would build the new one while the
        // old one is still connected, because the assignment creates before it deletes.
        signaling.reset();
        startClient();
        QTRY_COMPARE(server->receivedOfType("hello").size(), 2);
        const QJsonObject second = server->receivedOfType("hello").last();
        QCOMPARE(second.value("deviceKey").toString(), key);
        // A missing member would be undefined, for which isNull() is false. The hello must
        // therefore carry the token member with an explicit null.
        QVERIFY(second.value("token").isNull());
    }

    void startDoesNotWaitForRegistration() {
        // With no answer to the hello the connection is open but unregistered. The future of
        // start() has to settle without error all the same, and the ID stays empty.
        server->registered.reset();
        auto started = startClient().start();
        QVERIFY(settle(started));
        QCOMPARE(failureText<SignalingError>(started), QString());
        QTRY_COMPARE(server->receivedOfType("hello").size(), 1);
        QVERIFY(!signaling->id().has_value());
    }

    // Undefined stands for a message without the member, which brings the default list. An empty
    // list is a valid answer and must stay empty instead of being replaced by the default.
    void registeredSetsTheIceServers_data() {
        QTest::addColumn<QJsonValue>("given");
        QTest::addColumn<QJsonArray>("expected");
        const QJsonArray turn{
            QJsonObject{{"urls", "turn:127.0.0.1:3478"}, {"username", "u"}, {"credential", "c"}}};
        QTest::newRow("absent") << QJsonValue(QJsonValue::Undefined) << defaultIceServers();
        QTest::newRow("empty") << QJsonValue(QJsonArray{}) << QJsonArray{};
        QTest::newRow("given") << QJsonValue(turn) << turn;
    }
    void registeredSetsTheIceServers() {
        QFETCH(QJsonValue, given);
        QFETCH(QJsonArray, expected);
        // An earlier registration named another list; the newest one decides.
        server->registered =
            QJsonObject{{"type", "registered"},
                        {"id", "111111111"},
                        {"iceServers", QJsonArray{QJsonObject{{"urls", "stun:127.0.0.1:1"}}}}};
        startClient();
        QVERIFY(waitRegistered());
        // Proves that the first list was really in use. Without this, the "absent" row could not
        // tell a return to the default from a list that was never set.
        QCOMPARE(signaling->iceServers().size(), 1);

        // A second registration on the same connection. Its different ID shows when the client has
        // handled it; the list is compared right after that, so it must be set no later than the
        // ID.
        QJsonObject again{{"type", "registered"}, {"id", "222222222"}};
        if (!given.isUndefined())
            again.insert("iceServers", given);
        server->sendJson(again);
        QTRY_COMPARE(signaling->id(), std::optional<QString>("222222222"));
        QCOMPARE(signaling->iceServers(), expected);
    }

    // An account counts only when it is an object with a string as email. The other rows must all
    // end logged out, without an error and with the registration itself intact.
    void registeredAccount_data() {
        QTest::addColumn<QJsonValue>("account");
        QTest::addColumn<QString>("expectedEmail"); // "" = logged out
        QTest::newRow("confirmed") << QJsonValue(QJsonObject{{"email", "tec@example.com"}})
                                   << "tec@example.com";
        QTest::newRow("absent") << QJsonValue(QJsonValue::Undefined) << "";
        QTest::newRow("without email") << QJsonValue(QJsonObject{{"name", "x"}}) << "";
        QTest::newRow("not an object") << QJsonValue("tec@example.com") << "";
        QTest::newRow("email not a string") << QJsonValue(QJsonObject{{"email", 7}}) << "";
    }
    void registeredAccount() {
        QFETCH(QJsonValue, account);
        QFETCH(QString, expectedEmail);
        // With a token stored beforehand, the last check can show both outcomes: kept when the
        // server confirms the account, removed when it does not.
        prefs()->setString("account_token", "stored-token");
        QJsonObject registered{{"type", "registered"}, {"id", "123456789"}, {"iceServers", QJsonArray{}}};
        if (!account.isUndefined())
            registered.insert("account", account);
        server->registered = registered;

        // Built here and not with startClient(), because the listener below has to be attached
        // before start(). If it never ran with an ID, the marker text would remain and fail the
        // comparison.
        signaling = std::make_unique<Signaling>();
        // Whoever reacts to the ID must already see the account.
        std::optional<QString> emailWhenIdSet = QStringLiteral("<not told>");
        auto watch = signaling->id.listen([&](const std::optional<QString>& id) {
            if (id)
                emailWhenIdSet = signaling->email();
        });
        signaling->start();
        QVERIFY(waitRegistered());

        const std::optional<QString> expected =
            expectedEmail.isEmpty() ? std::nullopt : std::optional<QString>(expectedEmail);
        QCOMPARE(signaling->email(), expected);
        QCOMPARE(emailWhenIdSet, expected);
        QCOMPARE(prefs()->contains("account_token"), expected.has_value());
    }

    // Good and bad frames are mixed on purpose. WebSocket keeps the order of messages, so once the
    // final `signal` is delivered all the bad frames before it have been handled too, and a count
    // of two proves that none got through.
    void framesThatAreNotObjectsAreDropped() {
        startClient();
        QVERIFY(waitRegistered());
        server->sendText("not json at all");
        server->sendText("[1, 2, 3]");
        server->sendText("42");
        server->sendText("");
        server->sendJson({{"type", "request"}, {"from", "987654321"}, {"name", "Ufficio"}});
        server->sendText("{\"type\": \"broken\"");
        server->sendJson(
            {{"type", "signal"}, {"from", "987654321"}, {"to", "123456789"}, {"data", QJsonObject{}}});
        QTRY_COMPARE(delivered.size(), 2);
        QCOMPARE(delivered[0].value("type").toString(), QStringLiteral("request"));
        QCOMPARE(delivered[0].value("name").toString(), QStringLiteral("Ufficio"));
        QCOMPARE(delivered[1].value("type").toString(), QStringLiteral("signal"));
        // The connection survived all of it.
        QCOMPARE(server->connectionCount(), 1);
        QCOMPARE(signaling->id(), std::optional<QString>("123456789"));
    }

    void sendWritesTheMessageAsItIs() {
        // This client is never started. If its message were queued instead of dropped, a later
        // check of the received count could reveal it.
        Signaling idle;
        idle.send({{"type", "connect"}, {"to", "987654321"}}); // never connected: dropped

        startClient();
        QVERIFY(waitRegistered());
        signaling->send({{"type", "connect"}, {"to", "987654321"}});
        const QJsonObject connect = receivedRequest("connect");
        QCOMPARE(connect, (QJsonObject{{"type", "connect"}, {"to", "987654321"}}));
        QCOMPARE(server->received.size(), 2); // hello and this one
    }

    // Rids start at 1 and rise by one per request. The hello is received[0] and carries none, so
    // the two requests sit at 1 and 2.
    void requestsAreMatchedByRid() {
        startClient();
        QVERIFY(waitRegistered());
        auto first = signaling->request("book.list");
        auto second = signaling->request("group.create", {{"name", "Clienti"}});
        QTRY_COMPARE(server->received.size(), 3);
        QCOMPARE(server->received[1], (QJsonObject{{"type", "book.list"}, {"rid", 1}}));
        QCOMPARE(server->received[2],
                 (QJsonObject{{"type", "group.create"}, {"rid", 2}, {"name", "Clienti"}}));

        // Answered in reverse order: a client that matched replies by their arrival would give
        // each request the other's result.
        server->sendJson(reply(2, {{"ok", true}, {"which", "second"}}));
        server->sendJson(reply(1, {{"ok", true}, {"which", "first"}}));
        QVERIFY(settle(first) && settle(second));
        QCOMPARE(first.result().value("which").toString(), QStringLiteral("first"));
        QCOMPARE(second.result().value("which").toString(), QStringLiteral("second"));
        QVERIFY(delivered.isEmpty()); // replies never reach the message stream
    }

    // Only a boolean true in `ok` means success. The string "true" and a missing `ok` are
    // refusals. The error text is taken over when it is a string; otherwise, as with the number 5,
    // the general text appears.
    void refusedRequests_data() {
        QTest::addColumn<QJsonObject>("answer");
        QTest::addColumn<QString>("expected");
        QTest::newRow("server text") << QJsonObject{{"ok", false}, {"error", "Credenziali non valide"}}
                                     << "Credenziali non valide";
        QTest::newRow("no text") << QJsonObject{{"ok", false}} << "Errore sconosciuto";
        QTest::newRow("text not a string")
            << QJsonObject{{"ok", false}, {"error", 5}} << "Errore sconosciuto";
        QTest::newRow("ok as a string") << QJsonObject{{"ok", "true"}} << "Errore sconosciuto";
        QTest::newRow("ok missing") << QJsonObject{{"error", "No"}} << "No";
    }
    void refusedRequests() {
        QFETCH(QJsonObject, answer);
        QFETCH(QString, expected);
        startClient();
        QVERIFY(waitRegistered());
        auto result = signaling->request("book.remove", {{"deviceId", "987654321"}});
        // The rid is taken from the request as it arrived, so the reply fits without assuming a
        // start value.
        const qint64 rid = receivedRequest("book.remove").value("rid").toInteger();
        server->sendJson(reply(rid, answer));
        QVERIFY(settle(result));
        QCOMPARE(failureText<SignalingError>(result), expected);
    }

    void requestBeforeRegistrationFailsAtOnce() {
        // The temporary client is destroyed at the end of this statement. Its future must already
        // be finished and must keep its error beyond the client's life.
        auto unstarted = Signaling().request("book.list");
        QVERIFY(unstarted.isFinished());
        QCOMPARE(failureText<SignalingError>(unstarted), QStringLiteral("Server non raggiungibile"));

        server->registered.reset(); // connected, but never registered
        startClient();
        QTRY_COMPARE(server->received.size(), 1);
        auto result = signaling->request("book.list");
        // Checked directly and not with settle(), so that no event loop runs in between: the
        // failure has to be there when request() returns.
        QVERIFY(result.isFinished());
        QCOMPARE(failureText<SignalingError>(result), QStringLiteral("Server non raggiungibile"));
        // Gives a request sent by mistake time to arrive before the count is checked.
        QTest::qWait(200);
        QCOMPARE(server->received.size(), 1); // nothing was sent

        // The failed attempt used no rid: the first request of the run still carries 1.
        server->sendJson({{"type", "registered"}, {"id", "123456789"}});
        QVERIFY(waitRegistered());
        // The future is dropped because only the rid on the server side matters here.
        signaling->request("book.list");
        QCOMPARE(receivedRequest("book.list").value("rid").toInteger(), 1);
    }

    // Covers replies that find no waiting request: one after the timeout, a second one for the
    // same rid, one for a request completed earlier and one for a rid never given out. None of
    // them may change a result, complete another request or reach the message stream.
    void lateAndDuplicateRepliesAreIgnored() {
        startClient();
        signaling->setRequestTimeout(300ms);
        QVERIFY(waitRegistered());

        auto late = signaling->request("book.list");
        QVERIFY(settle(late));
        QCOMPARE(failureText<SignalingError>(late), QStringLiteral("Il server non risponde"));
        server->sendJson(reply(1, {{"ok", true}}));

        // Raised again so that the next requests cannot expire while the test plays its replies.
        signaling->setRequestTimeout(5s);
        auto answered = signaling->request("book.list");
        // The expired request is still in the server's list, so receivedRequest() would return it
        // at once with rid 1. Waiting for two entries makes sure that the new one is read.
        QTRY_COMPARE(server->receivedOfType("book.list").size(), 2);
        QCOMPARE(server->receivedOfType("book.list").last().value("rid").toInteger(), 2);
        server->sendJson(reply(2, {{"ok", true}, {"n", 1}}));
        // Contradicts the first reply, so the test would notice if the later one won.
        server->sendJson(reply(2, {{"ok", false}, {"error", "duplicate"}}));
        QVERIFY(settle(answered));
        QCOMPARE(answered.result().value("n").toInt(), 1);

        auto third = signaling->request("sessions.list");
        QCOMPARE(receivedRequest("sessions.list").value("rid").toInteger(), 3);
        // Rid 2 is used up and 99 was never given out. The third request must stay open through
        // both and finish only with its own reply.
        server->sendJson(reply(2, {{"ok", true}, {"n", 2}}));
        server->sendJson(reply(99, {{"ok", true}}));
        QTest::qWait(200);
        QVERIFY(!third.isFinished());
        server->sendJson(reply(3, {{"ok", true}, {"n", 3}}));
        QVERIFY(settle(third));
        QCOMPARE(third.result().value("n").toInt(), 3);
        QVERIFY(delivered.isEmpty());
    }

    void anotherWindowClosesWith4001() {
        startClient();
        QVERIFY(waitRegistered());
        auto pending = signaling->request("book.list");
        // The hello and the request make two. The close must come after the request has arrived,
        // so that it fails as a waiting request and not for lack of a connection.
        QTRY_COMPARE(server->received.size(), 2);

        // Code 4001 is the one close that ends the client's attempts: the waiting request fails,
        // the ID is withdrawn, a notice appears and no new connection follows.
        server->closeClient(4001);
        QVERIFY(settle(pending));
        QCOMPARE(failureText<SignalingError>(pending), QStringLiteral("Connessione al server persa"));
        QCOMPARE(signaling->notice(), std::optional<QString>("Corvane è aperto in un'altra finestra"));
        QVERIFY(!signaling->id().has_value());
        QTest::qWait(4500); // longer than the reconnect delay
        QCOMPARE(server->connectionCount(), 1);
        QCOMPARE(failureText<SignalingError>(signaling->request("book.list")),
                 QStringLiteral("Server non raggiungibile"));
    }

    // 4002 lies next to 4001 in the application range and shows that the client reacts to that
    // exact code, not to the range.
    void otherClosesReconnectAfterThreeSeconds_data() {
        QTest::addColumn<int>("code");
        QTest::newRow("normal") << 1000;
        QTest::newRow("going away") << 1001;
        QTest::newRow("application code") << 4002;
    }
    void otherClosesReconnectAfterThreeSeconds() {
        QFETCH(int, code);
        startClient();
        QVERIFY(waitRegistered());
        auto pending = signaling->request("book.list");
        QTRY_COMPARE(server->received.size(), 2);

        server->closeClient(code);
        QVERIFY(settle(pending));
        QCOMPARE(failureText<SignalingError>(pending), QStringLiteral("Connessione al server persa"));
        QVERIFY(!signaling->id().has_value());
        QTest::qWait(2000);
        QCOMPARE(server->connectionCount(), 1); // not yet: the delay is three seconds
        // Two seconds have passed, so a reconnect after three falls well inside this limit.
        QTRY_VERIFY_WITH_TIMEOUT(signaling->id().has_value(), 5000);
        QCOMPARE(server->connectionCount(), 2);
        QVERIFY(!signaling->notice().has_value());
        const auto hellos = server->receivedOfType("hello");
        QCOMPARE(hellos.size(), 2);
        // The device key identifies the installation, so it has to be the same in both hellos.
        QCOMPARE(hellos[1].value("deviceKey"), hellos[0].value("deviceKey"));

        // Rids go on counting across connections.
        signaling->request("book.list");
        // The request from the first connection is still listed, hence the wait for two. Had the
        // counter started again with the new connection, the second one would carry 1.
        QTRY_COMPARE(server->receivedOfType("book.list").size(), 2);
        QCOMPARE(server->receivedOfType("book.list").last().value("rid").toInteger(), 2);
    }

    void openingFailuresAreRetriedWithoutLimit() {
        // Kept so that the later server can open on the same port, the one the client's address
        // names.
        const quint16 port = server->port();
        server.reset(); // nobody listens on the port any more

        auto started = startClient().start();
        QVERIFY(settle(started)); // a reconnect is scheduled, start does not wait for it
        QCOMPARE(failureText<SignalingError>(started), QString());
        QVERIFY(!signaling->id().has_value());
        // With three seconds between attempts, they fall at about 0, 3 and 6 seconds. The next one
        // comes at about 9, inside the five seconds allowed after the server is back.
        QTest::qWait(7000); // at least two more failed attempts

        server = std::make_unique<ScriptedServer>(port);
        QVERIFY(server->isListening());
        QTRY_VERIFY_WITH_TIMEOUT(signaling->id().has_value(), 5000);
        QCOMPARE(server->connectionCount(), 1);
    }

    // A link that goes quiet, at opening or later, is dropped and made again; one that answers
    // its pings stays.
    void silentLinksAreReplaced_data() {
        // `dead` tells whether the client must give up the link. In the answersPings row it has to
        // keep it, though the server answers nothing else.
        QTest::addColumn<HangingServer::Mode>("mode");
        QTest::addColumn<bool>("dead");
        QTest::newRow("handshake never answered") << HangingServer::Mode::silentAtOpening << true;
        QTest::newRow("pings no longer answered") << HangingServer::Mode::ignoresPings << true;
        QTest::newRow("pings answered") << HangingServer::Mode::answersPings << false;
    }
    void silentLinksAreReplaced() {
        QFETCH(HangingServer::Mode, mode);
        QFETCH(bool, dead);
        HangingServer hanging(mode);
        QVERIFY(hanging.isListening());
        // Replaces the address from init() before the client is created, so the scripted server
        // stays unused in this test.
        qputenv("CORVANE_SERVER_URL", hanging.url().toUtf8());

        signaling = std::make_unique<Signaling>();
        // Short times keep the test to seconds. They are set before start(), so that the first
        // opening attempt already follows them.
        signaling->setLinkTimes(500ms, 200ms, 1500ms);
        // Collects each change of the ID. On a link that soon counts as dead the ID may be gone
        // again before a look at its current value would catch it.
        QList<std::optional<QString>> ids;
        Subscription watching = signaling->id.listen([&](const std::optional<QString>& id) { ids << id; });
        auto started = signaling->start();
        QVERIFY(settle(started, 10000));
        QCOMPARE(failureText<SignalingError>(started), QString());
        const bool opens = mode != HangingServer::Mode::silentAtOpening;
        // A server silent at the handshake never registers the client, so there is neither an ID
        // to wait for nor a request to send.
        if (opens) {
            QTRY_VERIFY_WITH_TIMEOUT(ids.contains(std::optional<QString>(QStringLiteral("123456789"))),
                                     10000);
            auto pending = signaling->request("book.list");
            if (dead) {
                // A request waiting on the silent link fails with the link.
                QVERIFY(settle(pending, 15000));
                QCOMPARE(failureText<SignalingError>(pending), QStringLiteral("Connessione al server persa"));
            }
        }
        if (dead) {
            // Connections are counted when TCP accepts them, so the second attempt shows even if
            // its handshake stays unanswered. If the link had opened, an empty ID must have
            // followed the first real one.
            QTRY_VERIFY_WITH_TIMEOUT(hanging.connectionCount() >= 2, 20000);
            // The ID was withdrawn while the link was down.
            if (opens)
                QVERIFY(ids.indexOf(std::optional<QString>(QStringLiteral("123456789"))) <
                        ids.lastIndexOf(std::optional<QString>()));
        } else {
            // Ten pings span many rounds. One connection and an unchanged ID after them show that
            // answered pings keep the link alive.
            QTRY_VERIFY_WITH_TIMEOUT(hanging.pingsReceived() >= 10, 20000);
            QCOMPARE(hanging.connectionCount(), 1);
            QCOMPARE(signaling->id(), std::optional<QString>(QStringLiteral("123456789")));
        }
    }

    // The email goes out exactly as typed, capitals and trailing space included. What the client
    // keeps is the form in the server's answer, together with the token.
    void loginKeepsTheServersAnswer() {
        startClient();
        QVERIFY(waitRegistered());
        auto login = signaling->login("Tec@Example.com ", "segreto123");
        const QJsonObject sent = receivedRequest("account.login");
        QCOMPARE(sent.value("email").toString(), QStringLiteral("Tec@Example.com "));
        QCOMPARE(sent.value("password").toString(), QStringLiteral("segreto123"));
        server->sendJson(reply(sent.value("rid").toInteger(),
                               {{"ok", true}, {"token", "t-123"}, {"email", "tec@example.com"}}));
        QVERIFY(settle(login));
        QCOMPARE(failureText<SignalingError>(login), QString());
        QCOMPARE(signaling->email(), std::optional<QString>("tec@example.com"));
        QCOMPARE(prefs()->getString("account_token"), std::optional<QString>("t-123"));

        // Done while still logged in: the answer has to replace both the email and the stored
        // token of the first account.
        auto registration = signaling->registerAccount("new@example.com", "segreto456");
        const QJsonObject registerSent = receivedRequest("account.register");
        server->sendJson(reply(registerSent.value("rid").toInteger(),
                               {{"ok", true}, {"token", "t-456"}, {"email", "new@example.com"}}));
        QVERIFY(settle(registration));
        QCOMPARE(failureText<SignalingError>(registration), QString());
        QCOMPARE(signaling->email(), std::optional<QString>("new@example.com"));
        QCOMPARE(prefs()->getString("account_token"), std::optional<QString>("t-456"));
    }

    // Each answer says ok but lacks a usable token or email. The login must then fail as a whole,
    // with neither the email set nor a token stored.
    void incompleteLoginAnswersStoreNothing_data() {
        QTest::addColumn<QJsonObject>("answer");
        QTest::newRow("no token") << QJsonObject{{"ok", true}, {"email", "tec@example.com"}};
        QTest::newRow("token not a string")
            << QJsonObject{{"ok", true}, {"token", 12}, {"email", "tec@example.com"}};
        QTest::newRow("no email") << QJsonObject{{"ok", true}, {"token", "t-1"}};
    }
    void incompleteLoginAnswersStoreNothing() {
        QFETCH(QJsonObject, answer);
        startClient();
        QVERIFY(waitRegistered());
        auto login = signaling->login("tec@example.com", "segreto123");
        server->sendJson(reply(receivedRequest("account.login").value("rid").toInteger(), answer));
        QVERIFY(settle(login));
        // The test asks for some error text but does not fix its wording.
        QVERIFY(!failureText<SignalingError>(login).isEmpty());
        QVERIFY(!signaling->email().has_value());
        QVERIFY(!prefs()->contains("account_token"));
    }

    void loginWhileDisconnectedStoresNothing() {
        server->registered.reset();
        startClient();
        auto login = signaling->login("tec@example.com", "segreto123");
        // Nothing was registered, so the login fails as it is called, before anything could be
        // sent or stored.
        QVERIFY(login.isFinished());
        QCOMPARE(failureText<SignalingError>(login), QStringLiteral("Server non raggiungibile"));
        QVERIFY(!prefs()->contains("account_token"));
    }

    // `expected` is the error the future reports, empty on success. The local logout must take
    // place in all four rows, whatever the server does.
    void logoutAlwaysLogsOutLocally_data() {
        QTest::addColumn<QString>("serverDoes");
        QTest::addColumn<QString>("expected");
        QTest::newRow("confirms") << "confirm"
                                  << "";
        QTest::newRow("refuses") << "refuse"
                                 << "Sessione scaduta";
        QTest::newRow("stays silent") << "silent"
                                      << "Il server non risponde";
        QTest::newRow("drops the connection") << "close"
                                              << "Connessione al server persa";
    }
    void logoutAlwaysLogsOutLocally() {
        QFETCH(QString, serverDoes);
        QFETCH(QString, expected);
        // The stored token and the account in the registration make the client truly logged in;
        // otherwise the final checks would hold without any logout.
        prefs()->setString("account_token", "t-1");
        server->registered = QJsonObject{{"type", "registered"},
                                         {"id", "123456789"},
                                         {"account", QJsonObject{{"email", "tec@example.com"}}}};
        startClient();
        // Keeps the silent row short. The other rows answer or close as soon as the request has
        // arrived.
        signaling->setRequestTimeout(300ms);
        QVERIFY(waitRegistered());
        QCOMPARE(signaling->email(), std::optional<QString>("tec@example.com"));

        auto logout = signaling->logout();
        const qint64 rid = receivedRequest("account.logout").value("rid").toInteger();
        QCOMPARE(rid, 1);
        // "silent" matches no branch, so that row simply runs into the request timeout.
        if (serverDoes == "confirm")
            server->sendJson(reply(rid, {{"ok", true}}));
        else if (serverDoes == "refuse")
            server->sendJson(reply(rid, {{"ok", false}, {"error", "Sessione scaduta"}}));
        else if (serverDoes == "close")
            server->closeClient(1011);
        QVERIFY(settle(logout));
        QCOMPARE(failureText<SignalingError>(logout), expected);
        QVERIFY(!signaling->email().has_value());
        QVERIFY(!prefs()->contains("account_token"));
    }

    // Digits are grouped in threes from the left, so the short group comes last: 12345 becomes
    // "123 45", not "12 345". No space may remain at the end, neither after a full group as in
    // "123" nor from the input as in "12 ".
    void formatId_data() {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("shown");
        QTest::newRow("nine digits") << "123456789"
                                     << "123 456 789";
        QTest::newRow("five") << "12345"
                              << "123 45";
        QTest::newRow("three") << "123"
                               << "123";
        QTest::newRow("four") << "1234"
                              << "123 4";
        QTest::newRow("empty") << ""
                               << "";
        QTest::newRow("trailing space") << "12 "
                                        << "12";
    }
    void formatId() {
        QFETCH(QString, id);
        QFETCH(QString, shown);
        // The qualification is needed because the test method of the same name hides the function.
        QCOMPARE(corvane::formatId(id), shown);
    }
};

// Runs with a QCoreApplication: sockets and timers get their event loop, and no display is needed.
QTEST_GUILESS_MAIN(TestSignalingProtocol)
#include "test_signaling_protocol.moc"
