// What corvane-server does with bad and excessive input, TLS with the development certificate,
// and the update files it serves beside the WebSocket endpoint.
#include "support/server_process.h"
#include "ws_client.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslCipher>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <memory>

using corvane::test::DeafClient;
using corvane::test::newDeviceKey;
using corvane::test::ServerProcess;
using corvane::test::WsClient;

namespace {

// One raw HTTP/1.1 request with exactly this target (a client library would tidy it up).
QByteArray rawGet(quint16 port, const QByteArray& target) {
    // Uses blocking waitFor calls, so it needs no running event loop. The result is status line,
    // headers and body in one block, which callers match with startsWith and contains.
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    // A failed connection gives an empty array, so a caller's startsWith check on the status line
    // fails instead of passing by accident.
    if (!socket.waitForConnected(3000))
        return {};
    // The target goes into the request line byte for byte, so "/updates/../x" arrives
    // unnormalised. "Connection: close" asks the server to hang up after the response, which ends
    // the loop below without waiting out its timeout.
    socket.write("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    QByteArray response;
    // Ends when the peer closes or when 2 s pass without new data. No Content-Length is read, so a
    // longer pause would cut the response short.
    while (socket.waitForReadyRead(2000))
        response += socket.readAll();
    return response;
}

// A healthy bystander: still registered and answered at once.
bool stillServed(WsClient& client) {
    // The request type is one the server does not support, so the expected reply is a refusal; any
    // reply carrying the rid counts as being served. With no reply, the missing "rid" converts to
    // 0 and the check fails.
    return client.isConnected() && client.request("book.frobnicate", {}, 3000).value("rid").toInt() > 0;
}

// Resident memory of a process, in kB.
long residentKb(qint64 pid) {
    // Depends on the Linux /proc file system. Both failure paths return -1, which a caller has to
    // rule out before doing arithmetic with the result.
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // A line such as "VmRSS:     5120 kB" loses its six-character label, is trimmed to "5120 kB",
    // and its first word gives 5120.
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    return -1;
}

// Registers a new client once a freed slot lets it in, trying every 50 ms with a fresh
// connection until `timeoutMs`. Returns the client that got in, or null.
std::unique_ptr<WsClient> registerWhenAdmitted(const QString& url, int timeoutMs) {
    // The deadline is checked only between attempts: there is at least one try, even with a
    // timeout of 0, and a slow try can run past the limit.
    const QDeadlineTimer deadline(timeoutMs);
    do {
        auto client = std::make_unique<WsClient>();
        // An empty hello result means this attempt was not admitted. The failed client is
        // destroyed at the end of the loop body, after the pause, so at most one attempt exists at
        // a time.
        if (!client->connectAndRegister(url, newDeviceKey()).isEmpty())
            return client;
        QTest::qWait(50);
    } while (!deadline.hasExpired());
    return nullptr;
}

// How many lines of the server's output contain `text`.
int linesWith(const QString& output, const QString& text) {
    // Counts occurrences, which equals the number of lines as long as the text appears at most
    // once in a line.
    return static_cast<int>(output.count(text));
}

} // namespace

// Qt Test runs each private slot as a test of its own, and a slot ending in _data supplies the
// rows for the slot it is named after. The tests share no members: each starts its own server,
// mostly with one or two limits lowered so that they are reached quickly, then talks to it as a
// client. Results are read from replies, close codes and the server's log output. The Italian
// texts are compared exactly, so rewording a server message breaks the tests that expect it.
class TestServerRobustness : public QObject {
    Q_OBJECT

private slots:
    // One connection carries the whole series of bad frames. If any of them made the server close
    // it, the steps after that frame would fail.
    void badInputIsAnsweredNotFatal() {
        ServerProcess server;
        QVERIFY(server.start());
        WsClient bystander;
        bystander.connectAndRegister(server.url(), newDeviceKey());
        WsClient client;
        QVERIFY(client.open(server.url()));

        // Before registration: a hello with wrong member types is refused, the connection stays.
        client.sendJson({{"type", "hello"}, {"deviceKey", 12345}});
        // Waiting for each error before sending the next frame ties the answer to the frame that
        // caused it.
        QCOMPARE(client.waitFor("error").value("message").toString(),
                 QStringLiteral("Registrazione non valida"));
        client.sendJson({{"type", "hello"}, {"deviceKey", ""}});
        QCOMPARE(client.waitFor("error").value("message").toString(),
                 QStringLiteral("Registrazione non valida"));
        // A key of the right type is still refused when it is too long; 300 characters is past the
        // limit.
        client.sendJson({{"type", "hello"}, {"deviceKey", QString(300, 'k')}});
        QCOMPARE(client.waitFor("error").value("message").toString(),
                 QStringLiteral("Registrazione non valida"));
        // The key is valid here, so only the array given as "name" can be the reason. A bad
        // optional-looking member refuses the whole hello instead of being dropped.
        client.sendJson({{"type", "hello"}, {"deviceKey", newDeviceKey()}, {"name", QJsonArray{}}});
        QCOMPARE(client.waitFor("error").value("message").toString(),
                 QStringLiteral("Registrazione non valida"));
        // After four refusals the same connection can still register, so a refused hello leaves no
        // lasting mark on it.
        QVERIFY(!client.hello(newDeviceKey()).isEmpty());

        const QString invalid = QStringLiteral("Messaggio non valido");
        // The cases are: text that is not JSON, valid JSON whose top level is an array or a
        // string, a "type" that is no string, an object with neither type nor rid, and arrays
        // nested 5000 deep, which must not exhaust the parser's stack.
        for (const QString& text : {QStringLiteral("{not json"), QStringLiteral("[1,2,3]"),
                                    QStringLiteral("\"hello\""), QStringLiteral("{\"type\": 7}"),
                                    QStringLiteral("{}"), QString(5000, '[') + QString(5000, ']')}) {
            client.sendText(text);
            QCOMPARE(client.waitFor("error").value("message").toString(), invalid);
        }
        // The length is passed explicitly because the data starts with a zero byte; measured as a
        // C string it would be empty.
        client.sendBinary(QByteArray("\x00\x01\x02", 3));
        QCOMPARE(client.waitFor("error").value("message").toString(), invalid);
        // Device IDs travel as strings. The same digits sent as a JSON number are refused as a
        // malformed message, not looked up.
        client.sendJson({{"type", "connect"}, {"to", 123456789}});
        QCOMPARE(client.waitFor("error").value("message").toString(), invalid);
        client.sendJson({{"type", "signal"}, {"to", QJsonObject{}}});
        QCOMPARE(client.waitFor("error").value("message").toString(), invalid);

        // Wrong member types in requests get a refusal as the one reply.
        QCOMPARE(client.request("book.update", {{"deviceId", 123456789}}).value("error").toString(),
                 QStringLiteral("ID dispositivo non valido"));
        // A "rid" alone makes a frame a request: it gets a "reply" with that rid, while the "{}"
        // above, which has none, gets an "error".
        const QJsonObject noType = [&] {
            client.sendJson({{"rid", 900}});
            return client.waitFor("reply");
        }();
        QCOMPARE(noType.value("rid").toInt(), 900);
        QCOMPARE(noType.value("error").toString(), QStringLiteral("Richiesta non valida"));

        // Unknown one-way types are ignored without a word.
        client.sendJson({{"type", "telepathy"}, {"to", bystander.id()}});
        // The 300 ms of silence come before the check on the bystander, so a message wrongly
        // forwarded to it would have had time to arrive.
        QVERIFY(client.silentFor("error", 300));
        QVERIFY(bystander.received.isEmpty());

        QVERIFY(client.isConnected());
        QVERIFY(stillServed(client));
        QVERIFY(stillServed(bystander));
    }

    void oversizedFrames() {
        ServerProcess::Options options;
        // Two thresholds with different consequences: a message above 2048 bytes is refused with
        // an error, one above 8192 bytes ends the connection.
        options.config.insert("limits", QJsonObject{{"maxMessageBytes", 2048}, {"hardMessageBytes", 8192}});
        ServerProcess server(options);
        QVERIFY(server.start());
        WsClient bystander;
        bystander.connectAndRegister(server.url(), newDeviceKey());
        WsClient client;
        client.connectAndRegister(server.url(), newDeviceKey());

        // About 4000 bytes lies between the two limits, so the sender gets an error and stays
        // connected.
        client.sendJson({{"type", "signal"}, {"to", bystander.id()}, {"pad", QString(4000, 'x')}});
        QCOMPARE(client.waitFor("error").value("message").toString(),
                 QStringLiteral("Messaggio troppo grande"));
        QVERIFY(stillServed(client));

        // About 20000 bytes is past the hard limit. No error text is expected this time, only the
        // close.
        client.sendJson({{"type", "signal"}, {"to", bystander.id()}, {"pad", QString(20000, 'x')}});
        QVERIFY(client.waitClosed());
        // 1009 is the WebSocket close code for a message that is too big to process.
        QCOMPARE(client.closeCode(), 1009);
        QVERIFY(stillServed(bystander));
    }

    void floodsAreThrottled() {
        ServerProcess::Options options;
        // With 20 messages at once and 20 more per second, the 500 frames sent below are far
        // beyond what one client may send.
        options.config.insert("limits", QJsonObject{{"messagesPerSecond", 20}, {"messageBurst", 20}});
        ServerProcess server(options);
        QVERIFY(server.start());
        WsClient bystander;
        bystander.connectAndRegister(server.url(), newDeviceKey());
        WsClient flooder;
        flooder.connectAndRegister(server.url(), newDeviceKey());

        const int count = 300;
        // Consecutive rids give each request its own key in the map below, which is how missing
        // and duplicate replies are told apart.
        const int firstRid = flooder.nextRid();
        for (int i = 0; i < count; ++i)
            flooder.sendJson({{"type", "book.list"}, {"rid", firstRid + i}});
        // Signals carry no rid, so they cannot be answered with a reply; going over the limit
        // shows up for them as an "error" instead.
        for (int i = 0; i < 200; ++i)
            flooder.sendJson({{"type", "signal"}, {"to", bystander.id()}, {"data", QJsonObject{}}});
        // The limit applies to the flooding client alone: another connection is answered while the
        // flood is being handled.
        QVERIFY(stillServed(bystander));

        // Exactly one reply per request, most of them the refusal.
        QMap<int, int> replies;
        int limited = 0;
        // The macro evaluates this lambda repeatedly while replies trickle in. The totals
        // therefore live outside it and grow from one evaluation to the next.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                for (const QJsonObject& message : std::as_const(flooder.received)) {
                    if (message.value("type") != QLatin1String("reply"))
                        continue;
                    ++replies[message.value("rid").toInt()];
                    limited += message.value("error").toString() ==
                               QStringLiteral("Troppe richieste, riprova tra poco");
                }
                // Replies already counted are removed, otherwise the next evaluation would count
                // them again and the check for exactly one reply would fail. Other messages stay,
                // because the "error" is looked for afterwards.
                flooder.received.erase(
                    std::remove_if(flooder.received.begin(), flooder.received.end(),
                                   [](const QJsonObject& m) { return m.value("type") == "reply"; }),
                    flooder.received.end());
                // The map's size is the number of distinct rids, so a duplicate reply cannot stand
                // in for a missing one.
                return replies.size() == count;
            }(),
            10000);
        // A size of 300 proves only that every request was answered; this loop finds any that was
        // answered twice.
        for (auto it = replies.begin(); it != replies.end(); ++it)
            QCOMPARE(it.value(), 1);
        // At least 240 of the 300 must be refused. The other 60 leave room for the burst of 20
        // plus two seconds of refill at 20 per second, should the machine be slow.
        QVERIFY(limited >= count - 60);
        QCOMPARE(flooder.waitFor("error").value("message").toString(),
                 QStringLiteral("Troppi messaggi: rallenta"));
        QVERIFY(flooder.isConnected());
        // None of the 200 signals may reach the bystander, including any that got past the limit:
        // the flooder never sent it a "connect".
        QVERIFY(bystander.received.isEmpty());
    }

    void connectAttemptsAreLimited() {
        ServerProcess::Options options;
        // Three attempts a minute is small enough to use up without waiting.
        options.config.insert("limits", QJsonObject{{"connectsPerMinute", 3}});
        ServerProcess server(options);
        QVERIFY(server.start());
        WsClient viewer;
        viewer.connectAndRegister(server.url(), newDeviceKey());
        // Failed attempts count as well. Each of the three finds no such device online and still
        // uses up one of the allowed attempts.
        for (int i = 0; i < 3; ++i) {
            viewer.sendJson({{"type", "connect"}, {"to", "123456789"}});
            QCOMPARE(viewer.waitFor("error").value("message").toString(),
                     QStringLiteral("Dispositivo non trovato o non in linea"));
        }
        // The same request a fourth time gets a different text: the limit answers before the
        // outcome of a lookup does.
        viewer.sendJson({{"type", "connect"}, {"to", "123456789"}});
        QCOMPARE(viewer.waitFor("error").value("message").toString(),
                 QStringLiteral("Troppi tentativi di connessione, riprova tra un minuto"));
    }

    // New keys are limited per address; known keys still come back. A key registered once and never
    // used is forgotten after its time, and comes back as a new device.
    void newDevicesAreLimitedAndUnusedOnesExpire() {
        ServerProcess::Options options;
        // About 1.7 s: longer than the registrations take before the first start's expiry run, shorter
        // than the wait before the restart.
        options.config.insert("limits",
                              QJsonObject{{"newDevicesPerHourPerAddress", 3}, {"deviceExpiryDays", 0.00002}});
        ServerProcess server(options);
        QVERIFY(server.start());
        const QString kept = newDeviceKey();
        QString keptId;
        // These three registrations use up the whole allowance for the address. The first key is
        // remembered because it alone is used again later.
        for (int i = 0; i < 3; ++i) {
            // The client lives for one pass of the loop, so each connection is gone before the
            // next key registers.
            WsClient client;
            const QString key = i == 0 ? kept : newDeviceKey();
            const QString id = client.connectAndRegister(server.url(), key).value("id").toString();
            QVERIFY(!id.isEmpty());
            if (i == 0)
                keptId = id;
        }
        // Opened and greeted in two steps, because here the hello is expected to fail and the
        // error that answers it has to be read.
        WsClient refused;
        QVERIFY(refused.open(server.url()));
        refused.hello(newDeviceKey());
        QCOMPARE(refused.waitFor("error").value("message").toString(),
                 QStringLiteral("Troppe registrazioni da questo indirizzo, riprova più tardi"));
        // This refusal also closes the connection, unlike the one for an invalid hello, which
        // leaves it open for another try.
        QVERIFY(refused.waitClosed());
        QVERIFY(server.waitForOutput("new devices from 127.0.0.1 are limited"));
        {
            // Known: registers again, under its ID, and is kept from now on.
            WsClient again;
            QCOMPARE(again.connectAndRegister(server.url(), kept).value("id").toString(), keptId);
        }
        // The restart clears the per-address count and, a second after the start, expires the two
        // devices used only once.
        QTest::qWait(1800);
        // The expiry of 0.00002 days is 0.00002 x 86400 s = 1.728 s, so after the 1.8 s pause both
        // single-use keys are past it.
        QVERIFY(server.restart());
        // Three keys were registered and one of them came back, which leaves two to forget.
        QVERIFY(server.waitForOutput("forgot 2 device(s) never used since they registered", 10000));
        WsClient back;
        // Getting the old ID again shows that the device outlived both the restart and the expiry
        // run; a forgotten key would be registered as a new device.
        QCOMPARE(back.connectAndRegister(server.url(), kept).value("id").toString(), keptId);
    }

    void connectionsAreLimited() {
        ServerProcess::Options options;
        // The whole server admits three connections, and the loop below fills them with registered
        // clients.
        options.config.insert("limits", QJsonObject{{"maxConnections", 3}});
        ServerProcess server(options);
        QVERIFY(server.start());
        std::vector<std::unique_ptr<WsClient>> clients;
        for (int i = 0; i < 3; ++i) {
            clients.push_back(std::make_unique<WsClient>());
            // The vector keeps the clients alive. A client destroyed here would free its slot and
            // the limit would never be reached.
            QVERIFY(!clients.back()->connectAndRegister(server.url(), newDeviceKey()).isEmpty());
        }
        WsClient extra;
        // Past the limit the WebSocket handshake itself fails, so the extra client never gets a
        // connection on which to receive an error.
        QVERIFY(!extra.open(server.url(), {}, 2000));
        QVERIFY(server.output().contains("connection limit of 3 reached"));
        // Refusing a newcomer must not cost an existing client its place.
        for (auto& client : clients)
            QVERIFY(stillServed(*client));
        clients.front()->close();
        // The server frees the slot only once it has noticed the close, so the first attempt may
        // still be refused and is repeated for up to 5 s.
        QVERIFY(registerWhenAdmitted(server.url(), 5000));
    }

    // A request that cannot be parsed still gets its one reply when its "rid" can be read; the
    // "error" that closes a viewer page is only for frames without one.
    void unreadableRequestsGetTheirReply_data() {
        QTest::addColumn<QString>("frame");
        // The rid is kept as text because the test compares the raw reply. Converted to a double,
        // the large values below would change.
        QTest::addColumn<QString>("rid");
        QTest::addColumn<QString>("error");
        const QString invalid = QStringLiteral("Messaggio non valido");
        // The message is over the limit of 2048 bytes but under the hard one of 65536, so it is
        // answered instead of closing the connection. Its rid stands ahead of the long padding.
        QTest::newRow("oversized")
            << QStringLiteral("{\"type\":\"book.list\",\"rid\":41,\"pad\":\"%1\"}").arg(QString(4000, 'x'))
            << "41" << QStringLiteral("Messaggio troppo grande");
        // Forty nested arrays are valid JSON but deeper than the server accepts, while the rid
        // itself sits at the top level. Both strings go into one arg() call, which fills the two
        // places in a single pass.
        QTest::newRow("too deep")
            << QStringLiteral("{\"rid\":42,\"a\":%1%2}").arg(QString(40, '['), QString(40, ']')) << "42"
            << invalid;
        // The text breaks off after the comma, so it never becomes a complete object, yet the rid
        // before that point is whole and readable.
        QTest::newRow("malformed after the rid")
            << QStringLiteral("{\"type\":\"book.list\",\"rid\":43,") << "43" << invalid;
        // Past 2^64 no integer type holds it: it comes back as sent.
        QTest::newRow("beyond 2^64") << QStringLiteral(
                                            "{\"type\":\"book.frobnicate\",\"rid\":18446744073709551617}")
                                     << "18446744073709551617" << QStringLiteral("Richiesta non supportata");
        // This is 2^53 + 1, the first whole number a double cannot hold; read as one it would come
        // back ending in 992.
        QTest::newRow("beyond 2^53") << QStringLiteral(
                                            "{\"type\":\"book.frobnicate\",\"rid\":9007199254740993}")
                                     << "9007199254740993" << QStringLiteral("Richiesta non supportata");
        // The trailing zero has to survive. A number that was parsed and written again would come
        // back as 1.5.
        QTest::newRow("fraction") << QStringLiteral("{\"type\":\"book.frobnicate\",\"rid\":1.50}") << "1.50"
                                  << QStringLiteral("Richiesta non supportata");
    }
    void unreadableRequestsGetTheirReply() {
        QFETCH(QString, frame);
        QFETCH(QString, rid);
        QFETCH(QString, error);
        ServerProcess::Options options;
        options.config.insert("limits", QJsonObject{{"maxMessageBytes", 2048}, {"hardMessageBytes", 65536}});
        ServerProcess server(options);
        QVERIFY(server.start());
        WsClient client;
        client.connectAndRegister(server.url(), newDeviceKey());
        // Drops the text received during registration, so that the size of 1 and the first entry
        // below concern the answer to this frame.
        client.receivedText.clear();
        client.sendText(frame);
        QTRY_COMPARE_WITH_TIMEOUT(client.receivedText.size(), 1, 5000);
        const QString reply = client.receivedText.first();
        // Checked on the raw text, since parsing would hide a changed number. The comma after the
        // rid keeps 41 from matching 410, and it also means that another member has to follow the
        // rid.
        QVERIFY2(reply.contains(QStringLiteral("\"rid\":") + rid + ","), qPrintable(reply));
        QCOMPARE(client.received.first().value("type").toString(), QStringLiteral("reply"));
        // The default of true makes a reply without "ok" fail the check too.
        QCOMPARE(client.received.first().value("ok").toBool(true), false);
        QCOMPARE(client.received.first().value("error").toString(), error);
        // The reply must be the only answer; an additional "error" for the same frame would count
        // as a second one.
        QVERIFY(client.silentFor("error", 300));
        QVERIFY(stillServed(client));
    }

    void connectionsPerAddressAndHelloDeadline() {
        ServerProcess::Options options;
        // All three limits work together here. The registered client and the two silent ones fill
        // the three places of the address, and the silent ones also use up the two places for
        // unregistered connections.
        options.config.insert("limits", QJsonObject{{"maxConnectionsPerAddress", 3},
                                                    {"maxUnregisteredConnections", 2},
                                                    {"helloTimeoutMs", 1500}});
        ServerProcess server(options);
        QVERIFY(server.start());
        WsClient registered;
        QVERIFY(!registered.connectAndRegister(server.url(), newDeviceKey()).isEmpty());

        // Two sockets that never say hello use up the budget of unregistered connections...
        WsClient silent1;
        WsClient silent2;
        QVERIFY(silent1.open(server.url()));
        QVERIFY(silent2.open(server.url()));
        WsClient third;
        // A refusal may show either as a failed handshake or as a connection that opens and is
        // closed soon after; both are accepted.
        QVERIFY(!third.open(server.url(), {}, 1000) || third.waitClosed(3000));
        // The third client is over the address limit as well, so this log text is what shows that
        // the limit on unregistered connections turned it away.
        QVERIFY(server.waitForOutput("connections are not registered yet"));
        // ...until their deadline closes them; a registered connection is never subject to it.
        QVERIFY(silent1.waitClosed(10000));
        // Both must be closed before the next part, because each of them still holds one of the
        // three places of the address.
        QVERIFY(silent2.waitClosed(10000));
        QVERIFY(registered.isConnected());
        QVERIFY(stillServed(registered));

        // Three per address: the fourth is refused at once.
        WsClient second;
        WsClient another;
        // With the silent sockets gone, these two join the first client and bring the address back
        // to three connections. All are registered, so only the limit per address can stop the
        // next one.
        QVERIFY(!second.connectAndRegister(server.url(), newDeviceKey()).isEmpty());
        QVERIFY(!another.connectAndRegister(server.url(), newDeviceKey()).isEmpty());
        WsClient fourth;
        QVERIFY(!fourth.open(server.url(), {}, 1000) || fourth.waitClosed(3000));
        QVERIFY(server.waitForOutput("per address reached for 127.0.0.1"));
        QVERIFY(stillServed(second));
        another.close();
        // Closing one connection gives its place back, though only after the server has handled
        // the close, so admission is tried repeatedly.
        const auto later = registerWhenAdmitted(server.url(), 10000);
        QVERIFY(later);
        QVERIFY(stillServed(*later));
    }

    void repeatedWarningsAreLimited() {
        ServerProcess::Options options;
        // The message limits are raised so that all 300 hellos are judged as hellos; otherwise
        // most would be answered by the flood limit and never cause the warning under test.
        options.config.insert("limits", QJsonObject{{"messagesPerSecond", 10000}, {"messageBurst", 10000}});
        QTemporaryDir updates;
        options.config.insert("updatesDir", updates.path());
        ServerProcess server(options);
        QVERIFY(server.start());
        WsClient client;
        QVERIFY(client.open(server.url()));
        for (int i = 0; i < 300; ++i)
            client.sendJson({{"type", "hello"}, {"deviceKey", 12345}});
        // Each bad hello still gets its own answer. Only the log is limited, not what the client
        // is told.
        QTRY_COMPARE_WITH_TIMEOUT(client.received.size(), 300, 10000);
        // Each request names a different missing file, so the log lines differ from one another
        // and must be limited as a kind, not as identical text.
        for (int i = 0; i < 60; ++i)
            QVERIFY(rawGet(server.port(), "/updates/missing-" + QByteArray::number(i) + ".xml")
                        .startsWith("HTTP/1.1 404"));
        WsClient probe;
        QVERIFY(!probe.connectAndRegister(server.url(), newDeviceKey()).isEmpty());
        const QString output = server.output();
        // Up to ten lines of each kind may appear out of 300 hellos and 60 requests. The lower
        // bound of one matters as well: limiting must not silence the warning altogether.
        QVERIFY2(linesWith(output, "sent an invalid hello") <= 10, qPrintable(output.right(2000)));
        QVERIFY(linesWith(output, "sent an invalid hello") >= 1);
        QVERIFY(linesWith(output, ": 404 for GET") <= 10);
        QVERIFY(linesWith(output, ": 404 for GET") >= 1);
    }

    void namesAreCleanedAndCut() {
        ServerProcess server;
        QVERIFY(server.start());
        WsClient viewer;
        QVERIFY(viewer.open(server.url()));
        // The name holds a right-to-left override (U+202E), which can make text display in a
        // misleading order, a bell character (U+0007) and a line break at the end, besides being
        // too long.
        const QString name = QStringLiteral("PC\u202Eexe.\u0007") + QString(150, QChar(0x00E8)) + "\r\n";
        QVERIFY(!viewer.hello(newDeviceKey(), name).isEmpty());
        WsClient host;
        host.connectAndRegister(server.url(), newDeviceKey());
        viewer.sendJson({{"type", "connect"}, {"to", host.id()}});
        const QString shown = host.waitFor("request").value("name").toString();
        // "PCexe." is 6 characters, and 94 more make 100. Had the name been cut before the two
        // control characters were removed, only 92 of the accented letters would be left. The
        // limit counts characters, not bytes: each of those letters takes two bytes in UTF-8.
        QCOMPARE(shown, QStringLiteral("PCexe.") + QString(94, QChar(0x00E8)));
    }

    void signalNeedsAnObject() {
        ServerProcess server;
        QVERIFY(server.start());
        WsClient viewer;
        viewer.connectAndRegister(server.url(), newDeviceKey());
        WsClient host;
        host.connectAndRegister(server.url(), newDeviceKey());
        viewer.sendJson({{"type", "connect"}, {"to", host.id()}});
        // Once the host has received the request the two devices are linked, so in the loop below
        // a signal can fail only because of its data.
        QVERIFY(!host.waitFor("request").isEmpty());
        // The values are a string, a number, an array and null; each has to be refused without
        // reaching the host.
        for (const QJsonValue& data :
             {QJsonValue("v=0"), QJsonValue(7), QJsonValue(QJsonArray{}), QJsonValue()}) {
            QJsonObject signal{{"type", "signal"}, {"to", host.id()}};
            if (!data.isUndefined())
                signal.insert("data", data);
            viewer.sendJson(signal);
            QCOMPARE(viewer.waitFor("error").value("message").toString(),
                     QStringLiteral("Messaggio non valido"));
        }
        QVERIFY(host.silentFor("signal", 300));
        // The counterpart to the loop: any object will do, even one whose candidate is empty, and
        // it is passed on to the host.
        viewer.sendJson(
            {{"type", "signal"}, {"to", host.id()}, {"data", QJsonObject{{"candidate", QJsonObject{}}}}});
        QVERIFY(!host.waitFor("signal").isEmpty());
    }

    // A read buffer that grew for one large frame is given back: many connections that each sent
    // one do not keep that memory.
    void largeFramesLeaveNoMemoryBehind() {
#if defined(__SANITIZE_ADDRESS__)
        // The sanitizer build's server keeps freed memory in quarantine to catch late uses.
        QSKIP("the resident size of a server built with AddressSanitizer says nothing about its buffers");
#endif
        ServerProcess server;
        QVERIFY(server.start());
        std::vector<std::unique_ptr<WsClient>> clients;
        // The padding is 250 x 1024 = 256000 characters, more than the default message limit but
        // not enough to close the connection.
        const QString big = QStringLiteral("{\"type\":\"x\",\"pad\":\"%1\"}").arg(QString(250 * 1024, 'x'));
        // One large frame goes through before the first measurement, so that memory the server
        // allocates just once is not counted as growth.
        WsClient warmUp;
        warmUp.connectAndRegister(server.url(), newDeviceKey());
        warmUp.sendText(big);
        QVERIFY(!warmUp.waitFor("error").isEmpty());
        const long before = residentKb(server.pid());
        // Also rules out the -1 that stands for a failed reading.
        QVERIFY(before > 0);
        for (int i = 0; i < 200; ++i) {
            // The clients are kept until the end, so all 200 connections are open when memory is
            // measured; closing them would free their buffers and hide the effect.
            clients.push_back(std::make_unique<WsClient>());
            QVERIFY(!clients.back()->connectAndRegister(server.url(), newDeviceKey()).isEmpty());
            clients.back()->sendText(big);
            QCOMPARE(clients.back()->waitFor("error").value("message").toString(),
                     QStringLiteral("Messaggio troppo grande"));
        }
        // Kept buffers would be 200 x 250 KB = 50 MB; connections alone cost a few MB.
        const long after = residentKb(server.pid());
        // 20 x 1024 kB is 20 MB, well above what the connections cost and well below the 50 MB of
        // kept buffers.
        QVERIFY2(after - before < 20 * 1024,
                 qPrintable(QStringLiteral("%1 kB -> %2 kB").arg(before).arg(after)));
    }

    // A client that stops reading is dropped after the write deadline, although its queue is far
    // from full and it keeps its socket open.
    void clientThatStopsReadingIsDropped() {
        ServerProcess::Options options;
        // The limits are chosen so that only the write deadline can act: 200 signals of 60 KB make
        // about 12 MB, far below the 64 MB queue, and the idle limit of 600 s is longer than the
        // test.
        options.config.insert("limits", QJsonObject{{"writeTimeoutSeconds", 1},
                                                    {"maxQueuedBytes", 64 * 1024 * 1024},
                                                    {"idleTimeoutSeconds", 600},
                                                    {"messagesPerSecond", 10000},
                                                    {"messageBurst", 10000}});
        ServerProcess server(options);
        QVERIFY(server.start());
        DeafClient deaf;
        QVERIFY(deaf.open(server.port(), true));
        // The client does not read, so the hello is written as plain text and its outcome is taken
        // from the server's log instead of a reply.
        deaf.sendText(
            QStringLiteral("{\"type\":\"hello\",\"deviceKey\":\"%1\"}").arg(newDeviceKey()).toUtf8());
        QVERIFY(server.waitForOutput("registered as device"));
        // The ID is taken from the first match in the log. The sender must not register before
        // this, or the match could be its own ID.
        const QString deafId =
            QRegularExpression("registered as device (\\d{9})").match(server.output()).captured(1);
        QVERIFY(!deafId.isEmpty());
        WsClient sender;
        sender.connectAndRegister(server.url(), newDeviceKey());
        sender.sendJson({{"type", "connect"}, {"to", deafId}});
        const QJsonObject data{{"pad", QString(60 * 1024, 'y')}};
        // About 12 MB is more than the socket buffers on both sides take, so the server's writing
        // comes to a halt and the deadline of 1 s starts to count.
        for (int i = 0; i < 200; ++i)
            sender.sendJson({{"type", "signal"}, {"to", deafId}, {"data", data}});
        QVERIFY(server.waitForOutput("took no data for 1 s", 20000));
        // The requester learns that the host went away.
        QCOMPARE(sender.waitFor("error", 10000).value("message").toString(),
                 QStringLiteral("Il dispositivo remoto si è disconnesso"));
        QVERIFY(stillServed(sender));
    }

    // Over TLS, a client whose queue overflows while a frame is being written is dropped without
    // the server touching the frame after it is gone (run under the address sanitizer to see it).
    void overflowWhileWritingOverTls() {
        ServerProcess::Options options;
        options.tls = true;
        // The queue holds 256 KB and each signal below carries 50 KB, so about the sixth one
        // waiting overflows it.
        options.config.insert("limits", QJsonObject{{"maxQueuedBytes", 256 * 1024},
                                                    {"maxBookEntries", 1},
                                                    {"maxGroups", 1},
                                                    {"maxSessionsListed", 1},
                                                    {"messagesPerSecond", 10000},
                                                    {"messageBurst", 10000}});
        ServerProcess server(options);
        QVERIFY(server.start());
        QSslSocket deaf;
        // With its own buffer full at 4096 bytes, the socket stops reading from the system, and
        // the unread data backs up to the server.
        deaf.setReadBufferSize(4096);
        QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
        ssl.addCaCertificates(QSslCertificate::fromPath(server.caFile()));
        deaf.setSslConfiguration(ssl);
        // Connects to the IP address but checks the certificate against the name "localhost".
        deaf.connectToHostEncrypted(QStringLiteral("127.0.0.1"), server.port(), QStringLiteral("localhost"));
        QVERIFY(deaf.waitForEncrypted(5000));
        // Also shrinks the system's receive buffer, so that little data is absorbed outside the
        // server. It is set once the connection exists, because there is a system socket to apply
        // it to by then.
        deaf.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
        // The WebSocket upgrade is written by hand because this client needs control over when it
        // reads: it takes in the 101 response and then nothing more.
        deaf.write("GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        QVERIFY(deaf.waitForReadyRead(5000));
        QVERIFY(deaf.readAll().startsWith("HTTP/1.1 101"));
        const QByteArray hello =
            QStringLiteral("{\"type\":\"hello\",\"deviceKey\":\"%1\"}").arg(newDeviceKey()).toUtf8();
        // Frames from a client have to be masked under the WebSocket protocol, and a server must
        // not accept unmasked ones.
        deaf.write(corvane::test::maskedTextFrame(hello));
        deaf.flush();
        QVERIFY(server.waitForOutput("registered as device"));
        const QString deafId =
            QRegularExpression("registered as device (\\d{9})").match(server.output()).captured(1);

        WsClient sender;
        QVERIFY(sender.open(server.url(), server.caFile()));
        QVERIFY(!sender.hello(newDeviceKey()).isEmpty());
        sender.sendJson({{"type", "connect"}, {"to", deafId}});
        const QJsonObject data{{"pad", QString(50 * 1024, 'z')}};
        // About 5 MB goes towards a queue of 256 KB, so the overflow comes while earlier frames
        // are still being written.
        for (int i = 0; i < 100; ++i)
            sender.sendJson({{"type", "signal"}, {"to", deafId}, {"data", data}});
        QVERIFY(server.waitForOutput("does not read its messages; dropping it", 20000));
        QCOMPARE(sender.waitFor("error", 10000).value("message").toString(),
                 QStringLiteral("Il dispositivo remoto si è disconnesso"));
        // A crash while dropping the client would end the process, so this is checked apart from
        // the message the sender receives.
        QVERIFY(server.isRunning());
        QVERIFY(stillServed(sender));
    }

    void tlsOffersOnlyAeadSuites_data() {
        QTest::addColumn<QString>("cipher");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("AES-GCM") << "ECDHE-ECDSA-AES128-GCM-SHA256" << true;
        QTest::newRow("ChaCha20") << "ECDHE-ECDSA-CHACHA20-POLY1305" << true;
        // The refused suites use the same ECDHE-ECDSA key exchange as the accepted ones, so the
        // CBC cipher is what makes the difference, not the type of the certificate's key.
        QTest::newRow("CBC with SHA-1") << "ECDHE-ECDSA-AES128-SHA" << false;
        QTest::newRow("CBC with SHA-256") << "ECDHE-ECDSA-AES128-SHA256" << false;
    }
    void tlsOffersOnlyAeadSuites() {
        QFETCH(QString, cipher);
        QFETCH(bool, accepted);
        ServerProcess::Options options;
        options.tls = true;
        ServerProcess server(options);
        QVERIFY(server.start());
        const QSslCipher suite(cipher);
        // Without this check, a suite unknown to the local library would fail the handshake on the
        // client's side, and the rows that expect a refusal would pass for the wrong reason.
        QVERIFY2(!suite.isNull(), "the TLS library lacks this suite");
        QSslSocket socket;
        QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
        ssl.addCaCertificates(QSslCertificate::fromPath(server.caFile()));
        // TLS 1.3 has suites of its own, so the handshake could succeed without the suite under
        // test. Pinning 1.2 and offering a single suite makes the result depend on that suite
        // alone.
        ssl.setProtocol(QSsl::TlsV1_2);
        ssl.setCiphers({suite});
        socket.setSslConfiguration(ssl);
        socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), server.port(),
                                      QStringLiteral("localhost"));
        QCOMPARE(socket.waitForEncrypted(5000), accepted);
    }

    void existingDataFolderIsTightened() {
        QTemporaryDir parent;
        const QString data = parent.filePath("data");
        QVERIFY(QDir().mkdir(data));
        // The folder starts out readable and searchable by everyone (mode 755), as it might be if
        // someone created it by hand.
        QVERIFY(QFile::setPermissions(data, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                                QFile::ExeOther));
        QProcess process;
        // The program is started directly because the data folder has to exist, with its loose
        // permissions, before the first start. Port 0 lets the system pick a free port.
        process.start(ServerProcess::binaryPath(), {"--listen", "127.0.0.1:0", "--data", data, "--plain"});
        QVERIFY(process.waitForStarted());
        QByteArray output;
        // The output is collected across evaluations, because the line can arrive in pieces. Once
        // the server is listening, the folder must already have been tightened.
        QTRY_VERIFY((output += process.readAllStandardError()).contains("listening on ws://127.0.0.1:"));
        const QFile::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup |
                                          QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;
        // The mask covers the group and other bits; the owner's permissions are not part of the
        // comparison.
        QCOMPARE(QFile::permissions(data) & others, QFile::Permissions());
        process.terminate();
        QVERIFY(process.waitForFinished(5000));
    }

    // A download goes on as long as the client takes data; one that stops taking it is cut after
    // the idle deadline, not after a fixed total time.
    void downloadsHaveAnIdleDeadline() {
        QTemporaryDir updates;
        QFile package(updates.filePath("Corvane-big.tar.gz"));
        QVERIFY(package.open(QIODevice::WriteOnly));
        // The file becomes 48 MB, too much to disappear into socket buffers, so the transfer is
        // still going on when the client stops reading.
        const QByteArray chunk(1024 * 1024, 'p');
        for (int i = 0; i < 48; ++i)
            package.write(chunk);
        package.close();
        ServerProcess::Options options;
        options.config.insert("updatesDir", updates.path());
        options.config.insert("limits", QJsonObject{{"downloadIdleTimeoutSeconds", 2}});
        ServerProcess server(options);
        QVERIFY(server.start());

        // Slow but moving: more than three seconds for 2 MB, read in pieces.
        QTcpSocket slow;
        // Small buffers, here and in the system below, make the client's reading pace reach the
        // server.
        slow.setReadBufferSize(64 * 1024);
        slow.connectToHost(QStringLiteral("127.0.0.1"), server.port());
        QVERIFY(slow.waitForConnected(3000));
        slow.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 64 * 1024);
        slow.write("GET /updates/Corvane-big.tar.gz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        qint64 got = 0;
        QElapsedTimer elapsed;
        elapsed.start();
        // At most 64 KB is taken per round, and 2 MB / 64 KB = 32 rounds with a pause of 100 ms
        // each make about 3.2 s.
        while (got < 2 * 1024 * 1024 && slow.state() == QAbstractSocket::ConnectedState) {
            if (slow.waitForReadyRead(2000))
                got += slow.readAll().size();
            QThread::msleep(100);
        }
        QVERIFY2(got >= 2 * 1024 * 1024, qPrintable(QString::number(got)));
        // Longer than the idle deadline of 2 s, which proves that the deadline starts again
        // whenever data moves; with a fixed total time the download would have been cut by now.
        QVERIFY(elapsed.elapsed() > 2500);
        QVERIFY(!server.output().contains("download ended"));

        // Stalled: the server gives up.
        slow.setReadBufferSize(1);
        // Nothing reads from the socket any more. The server may still fill the remaining buffers
        // before its 2 s begin, hence the long wait.
        QVERIFY(server.waitForOutput("download ended", 20000));
    }

    void tlsWithTheDevelopmentCertificate() {
        QTemporaryDir updates;
        QFile appcast(updates.filePath("appcast-linux.xml"));
        QVERIFY(appcast.open(QIODevice::WriteOnly));
        appcast.write("<?xml version=\"1.0\"?><rss version=\"2.0\"/>");
        appcast.close();
        ServerProcess::Options options;
        options.tls = true;
        options.config.insert("updatesDir", updates.path());
        ServerProcess server(options);
        QVERIFY(server.start());
        QVERIFY(server.url().startsWith("wss://127.0.0.1:"));
        QVERIFY(QFile::exists(server.caFile()));
        // An absolute path stays valid for a client that runs in another working directory.
        QVERIFY(QDir::isAbsolutePath(server.caFile()));

        WsClient trusting;
        QVERIFY(trusting.open(server.url(), server.caFile()));
        QCOMPARE(trusting.hello(newDeviceKey()).value("id").toString().size(), 9);

        // Without the development CA the certificate is not trusted.
        WsClient untrusting;
        // The same URL as above with no CA file given, so trust in the certificate is the only
        // difference.
        QVERIFY(!untrusting.open(server.url(), {}, 3000));

        // The update feed comes over the same port, derived from the server URL.
        QNetworkAccessManager network;
        QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
        ssl.addCaCertificates(QSslCertificate::fromPath(server.caFile()));
        // Makes one request look synchronous: a local event loop runs until the reply has
        // finished, and the result is a tuple of status, content type and body.
        const auto get = [&](const QString& path) {
            QNetworkRequest request(
                QUrl(QStringLiteral("https://127.0.0.1:%1%2").arg(server.port()).arg(path)));
            request.setSslConfiguration(ssl);
            QNetworkReply* reply = network.get(request);
            QEventLoop loop;
            QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
            loop.exec();
            // Only schedules the deletion for a later pass of the event loop, so the reply can
            // still be read in the lines that follow.
            reply->deleteLater();
            return std::make_tuple(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
                                   reply->header(QNetworkRequest::ContentTypeHeader).toString(),
                                   reply->readAll());
        };
        const auto [status, type, body] = get("/updates/appcast-linux.xml");
        QCOMPARE(status, 200);
        QCOMPARE(type, QStringLiteral("application/xml"));
        QCOMPARE(body, QByteArray("<?xml version=\"1.0\"?><rss version=\"2.0\"/>"));
        // A name that would be allowed but has no file gives 404, and so does the root, which lies
        // outside the updates path.
        QCOMPARE(std::get<0>(get("/updates/appcast-macos.xml")), 404);
        QCOMPARE(std::get<0>(get("/")), 404);

        // A restart reuses the certificate the client already trusts.
        const QString ca = server.caFile();
        QFile caFile(ca);
        QVERIFY(caFile.open(QIODevice::ReadOnly));
        // Read before the restart, because the comparison needs the old bytes; the unchanged path
        // alone would not show that the file had been written anew.
        const QByteArray caBefore = caFile.readAll();
        QVERIFY(server.restart());
        QCOMPARE(server.caFile(), ca);
        QFile again(ca);
        QVERIFY(again.open(QIODevice::ReadOnly));
        QCOMPARE(again.readAll(), caBefore);
    }

    void updatesRefuseEverythingButPlainNames_data() {
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<int>("status");
        QTest::newRow("feed") << QByteArray("/updates/appcast-linux.xml") << 200;
        // The query is cut off before the name is looked up, so a version suffix does not hide the
        // file.
        QTest::newRow("feed with query") << QByteArray("/updates/appcast-linux.xml?v=1") << 200;
        QTest::newRow("package") << QByteArray("/updates/Corvane-1.2.0.tar.gz") << 200;
        // Each climbing form, plain or percent-encoded (%2e%2e%2f is ../), has to be refused.
        QTest::newRow("parent") << QByteArray("/updates/../test-config.json") << 404;
        QTest::newRow("encoded parent") << QByteArray("/updates/%2e%2e%2ftest-config.json") << 404;
        QTest::newRow("double dot name") << QByteArray("/updates/..") << 404;
        // This file and the hidden one below are really created by the test, so the 404 comes from
        // the rule on names and not from a missing file.
        QTest::newRow("subfolder") << QByteArray("/updates/sub/file.xml") << 404;
        QTest::newRow("hidden") << QByteArray("/updates/.secret") << 404;
        QTest::newRow("folder itself") << QByteArray("/updates/") << 404;
        QTest::newRow("absolute") << QByteArray("/updates//etc/passwd") << 404;
        QTest::newRow("elsewhere") << QByteArray("/corvane.db") << 404;
        // A link is judged by where it leads: one that stays inside the folder is served, while
        // the next one, just as plain in name, leads outside and is refused.
        QTest::newRow("link inside") << QByteArray("/updates/latest.xml") << 200;
        QTest::newRow("link out") << QByteArray("/updates/outside.xml") << 404;
        QTest::newRow("root") << QByteArray("/") << 404;
    }
    void updatesRefuseEverythingButPlainNames() {
        QFETCH(QByteArray, target);
        QFETCH(int, status);
        QTemporaryDir updates;
        // Each file contains its own name, so ".secret" holds the word that the check at the end
        // looks for. The file object is closed at the end of each pass, which puts the content on
        // disk before the server starts.
        for (const char* name : {"appcast-linux.xml", ".secret", "Corvane-1.2.0.tar.gz"}) {
            QFile file(updates.filePath(name));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(name);
        }
        QTemporaryDir elsewhere;
        QFile outside(elsewhere.filePath("secret.xml"));
        QVERIFY(outside.open(QIODevice::WriteOnly));
        outside.write("secret");
        outside.close();
        // The first argument is the target, the second the link to create. Both links need their
        // targets to exist already.
        QVERIFY(QFile::link(outside.fileName(), updates.filePath("outside.xml")));
        QVERIFY(QFile::link(updates.filePath("appcast-linux.xml"), updates.filePath("latest.xml")));
        QVERIFY(QDir(updates.path()).mkdir("sub"));
        QFile nested(updates.filePath("sub/file.xml"));
        QVERIFY(nested.open(QIODevice::WriteOnly));
        nested.write("nested");
        nested.close();
        ServerProcess::Options options;
        options.config.insert("updatesDir", updates.path());
        ServerProcess server(options);
        QVERIFY(server.start());
        const QByteArray response = rawGet(server.port(), target);
        QVERIFY2(response.startsWith("HTTP/1.1 " + QByteArray::number(status)),
                 response.left(200).constData());
        // Applies to the feed, the feed with a query and the inner link; the package's content
        // type is not checked.
        if (status == 200 && target.contains(".xml"))
            QVERIFY(response.contains("Content-Type: application/xml"));
        if (status == 404) {
            // The status alone is not enough: a 404 must carry neither text from the configuration
            // nor the content of the hidden or linked file. As the hidden file's path contains
            // "secret", the response may not repeat the path either.
            QVERIFY(!response.contains("iceServers"));
            QVERIFY(!response.contains("secret"));
        }
    }
};

// Runs the slots under a QCoreApplication, so the sockets have an event loop but no display is
// needed. The moc include follows because the Q_OBJECT class is defined in this source file and
// not in a header.
QTEST_GUILESS_MAIN(TestServerRobustness)
#include "test_server_robustness.moc"
