// The signaling contract of corvane-server, driven over real WebSockets: registration and IDs,
// the single live connection per device, "connect", the relay between joined devices only, and
// what the server tells a peer when the other side goes away.
#include "support/server_process.h"
#include "ws_client.h"

#include <QJsonArray>
#include <QMessageAuthenticationCode>
#include <QSet>
#include <QTest>

using corvane::test::DeafClient;
using corvane::test::newDeviceKey;
using corvane::test::ServerProcess;
using corvane::test::WsClient;

// Starts real server processes and plays the devices around them, checking both the messages that
// arrive and those that must not. Each test starts its own server, so no state passes from one
// test to the next. The usual path is register, "connect", "request", "accept", then "signal" both
// ways until "hangup"; joinedPair() stops after the request and sessionPair() after the accept,
// because the server treats a pending request and a running session differently. Absence can be
// shown only by waiting, so the timeouts are chosen against the limits given to the server. Qt
// Test runs the private slots as tests and feeds each one from the slot of the same name ending in
// _data, where there is one.
class TestServerSignaling : public QObject {
    Q_OBJECT

private:
    // A registered technician (viewer) and host joined by a "connect" whose request reached the host.
    struct Pair {
        // Held by pointer so that a test can put a new client in the place of one whose link
        // dropped while the pair stays the same.
        std::unique_ptr<WsClient> viewer = std::make_unique<WsClient>();
        std::unique_ptr<WsClient> host = std::make_unique<WsClient>();
        // The ID follows the device key, so keeping the keys lets a test come back as the same
        // device with a new client.
        QString viewerKey = newDeviceKey();
        QString hostKey = newDeviceKey();
    };
    // Both sides must be registered before "connect", since the message needs the host's ID. A
    // failure is only a warning here: QVERIFY leaves with a bare return, which a function
    // returning a value cannot use.
    Pair joinedPair(ServerProcess& server) {
        Pair pair;
        pair.viewer->connectAndRegister(server.url(), pair.viewerKey);
        pair.host->connectAndRegister(server.url(), pair.hostKey);
        pair.viewer->sendJson({{"type", "connect"}, {"to", pair.host->id()}});
        // Waiting here makes sure that the server has joined the two before a test goes on. It
        // also takes the request out of the host's queue, which later checks that nothing was
        // received depend on.
        const QJsonObject request = pair.host->waitFor("request");
        if (request.value("from").toString() != pair.viewer->id())
            qWarning("the host got no request");
        return pair;
    }
    // A joined pair whose host accepted: their session runs.
    Pair sessionPair(ServerProcess& server) {
        Pair pair = joinedPair(server);
        pair.host->sendJson({{"type", "accept"}, {"to", pair.viewer->id()}});
        // The accept has to reach the viewer before the test goes on, otherwise a following close
        // or hangup could still meet a pending request and take the other path.
        if (pair.viewer->waitFor("accept").isEmpty())
            qWarning("the viewer got no accept");
        return pair;
    }
    static ServerProcess::Options withGrace(int graceMs) {
        ServerProcess::Options options;
        // This sets the whole "limits" object, so a test that needs a second limit builds its own
        // options instead.
        options.config.insert("limits", QJsonObject{{"sessionGraceMs", graceMs}});
        return options;
    }
    // A "signal" from one to the other arrives within `timeoutMs`, with the sender's ID as "from".
    static bool relays(WsClient& from, WsClient& to, int timeoutMs = 5000) {
        // With no message in time, "from" reads as an empty string and differs from the sender's
        // ID, giving false. The sender must therefore be registered, or two empty strings would
        // match. A check that expects false waits out the timeout, which is why those calls pass a
        // short one.
        from.sendJson({{"type", "signal"}, {"to", to.id()}, {"data", QJsonObject{{"n", 1}}}});
        return to.waitFor("signal", timeoutMs).value("from").toString() == from.id();
    }

private slots:
    void registrationGivesStableRandomIds() {
        ServerProcess server;
        QVERIFY(server.start());
        // One key serves three connections below: the first, one after a close, and one after a
        // restart of the server.
        const QString key = newDeviceKey();
        WsClient first;
        const QJsonObject registered = first.connectAndRegister(server.url(), key);
        const QString id = registered.value("id").toString();
        QCOMPARE(id.size(), 9);
        // Nine characters alone would let a leading zero through: "012345678" is 12345678 as a
        // number and fails here. Text that is not a number converts to 0 and fails too.
        QVERIFY(id.toULongLong() >= 100000000ULL);
        // The test server is configured with an empty list, which must arrive as given.
        QVERIFY(registered.value("iceServers").isArray());
        // A missing key would also convert to an empty array, so it is the isArray check before
        // this that tells an empty list from none.
        QCOMPARE(registered.value("iceServers").toArray().size(), 0);
        // This device has not registered an account, so the reply must not mention one.
        QVERIFY(!registered.contains("account"));
        // The key has to be free again before the next client uses it, because a second live
        // connection of the same device is refused.
        first.close();

        WsClient again;
        QCOMPARE(again.connectAndRegister(server.url(), key).value("id").toString(), id);
        again.close();

        // After this the ID can no longer come from the memory of the first process.
        QVERIFY(server.restart());
        WsClient afterRestart;
        QCOMPARE(afterRestart.connectAndRegister(server.url(), key).value("id").toString(), id);

        // Other keys get other IDs, and not a counter's.
        QList<qulonglong> ids;
        // The clients are kept until the end of the test, so the six devices are registered at the
        // same time and none can take over a freed ID.
        std::vector<std::unique_ptr<WsClient>> others;
        for (int i = 0; i < 6; ++i) {
            others.push_back(std::make_unique<WsClient>());
            ids << others.back()
                       ->connectAndRegister(server.url(), newDeviceKey())
                       .value("id")
                       .toString()
                       .toULongLong();
        }
        // A set drops duplicates, so the sizes are equal only if the six IDs differ.
        QCOMPARE(QSet<qulonglong>(ids.begin(), ids.end()).size(), ids.size());
        QVERIFY(!ids.contains(id.toULongLong()));
        int consecutive = 0;
        // Each comparison adds 1 when an ID is its predecessor plus one: 500000001 followed by
        // 500000002 would count once. IDs handed out in sequence would give 5 here.
        for (int i = 1; i < ids.size(); ++i)
            consecutive += ids[i] == ids[i - 1] + 1;
        QCOMPARE(consecutive, 0);
        // The device key itself never reaches the log.
        QVERIFY(!server.output().contains(key));
    }

    void iceServersFollowTheSettings() {
        ServerProcess::Options options;
        // Null stands for no setting, and the reply then has no "iceServers" key at all. An empty
        // list is a different case and arrives as an empty array.
        options.config.insert("iceServers", QJsonValue::Null);
        ServerProcess unconfigured(options);
        QVERIFY(unconfigured.start());
        WsClient plain;
        QVERIFY(!plain.connectAndRegister(unconfigured.url(), newDeviceKey()).contains("iceServers"));

        // Inserting under the same key replaces the null from the first half of the test.
        options.config.insert("iceServers", QJsonArray{QJsonObject{{"urls", "stun:127.0.0.1:3478"}}});
        options.config.insert("turn", QJsonObject{{"urls", QJsonArray{"turn:127.0.0.1:3478?transport=udp"}},
                                                  {"secret", "s3cret"},
                                                  {"ttlSeconds", 600}});
        ServerProcess withTurn(options);
        QVERIFY(withTurn.start());
        WsClient client;
        const QJsonObject registered = client.connectAndRegister(withTurn.url(), newDeviceKey());
        const QJsonArray ice = registered.value("iceServers").toArray();
        // The configured STUN entry comes first, followed by one entry that the server builds from
        // the "turn" settings.
        QCOMPARE(ice.size(), 2);
        QCOMPARE(ice[0].toObject().value("urls").toString(), QStringLiteral("stun:127.0.0.1:3478"));
        const QJsonObject turn = ice[1].toObject();
        QCOMPARE(turn.value("urls").toArray().first().toString(),
                 QStringLiteral("turn:127.0.0.1:3478?transport=udp"));
        const QString username = turn.value("username").toString();
        // The username is the expiry in Unix seconds, a colon and the device ID, as in
        // "1700000600:123456789".
        const QStringList parts = username.split(':');
        QCOMPARE(parts.size(), 2);
        QCOMPARE(parts[1], registered.value("id").toString());
        const qint64 expiry = parts[0].toLongLong();
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        // The lifetime is 600 seconds. If the server answered at 1700000000, the expiry is
        // 1700000600, and the check passes for a clock read here between 1699999990 and
        // 1700000099. That leaves room for a slow run, while a lifetime that ignored the setting
        // would most likely fall outside.
        QVERIFY(expiry > now + 500 && expiry <= now + 610);
        // The credential is the Base64 form of an HMAC-SHA1 over the whole username, expiry
        // included, keyed with the configured secret. Changing either part of the username
        // therefore needs a new credential. The function takes the message first and the key
        // second.
        const QByteArray expected =
            QMessageAuthenticationCode::hash(username.toUtf8(), "s3cret", QCryptographicHash::Sha1)
                .toBase64();
        QCOMPARE(turn.value("credential").toString(), QString::fromLatin1(expected));
        // The client gets a credential derived from the secret, and the secret itself must stay
        // out of the server's output.
        QVERIFY(!withTurn.output().contains("s3cret"));
    }

    void secondLiveConnectionIsRefusedWith4001() {
        ServerProcess server;
        QVERIFY(server.start());
        const QString key = newDeviceKey();
        WsClient holder;
        const QString id = holder.connectAndRegister(server.url(), key).value("id").toString();
        QVERIFY(!id.isEmpty());

        WsClient second;
        QVERIFY(second.open(server.url()));
        // The hello is sent by hand because no "registered" answer is expected, which
        // connectAndRegister() is there to obtain.
        second.sendJson({{"type", "hello"}, {"deviceKey", key}, {"name", "altro"}, {"platform", "linux"}});
        // The wait is long so that the server has time to find out whether the holder still
        // answers before it refuses the newcomer.
        QVERIFY(second.waitClosed(8000));
        QCOMPARE(second.closeCode(), 4001);
        // The close code is the whole answer: neither "registered" nor "error" comes before it.
        QVERIFY(second.received.isEmpty());

        // The holder keeps its registration and is still reachable by others.
        QVERIFY(holder.isConnected());
        WsClient viewer;
        viewer.connectAndRegister(server.url(), newDeviceKey());
        viewer.sendJson({{"type", "connect"}, {"to", id}});
        // An open socket would not prove much, so a request to the ID shows that the server still
        // routes it to the first connection.
        QCOMPARE(holder.waitFor("request").value("from").toString(), viewer.id());
    }

    void deadHolderIsReplaced() {
        ServerProcess::Options options;
        // A short limit keeps the test quick, since the newcomer has to wait until the silent
        // holder is given up.
        options.config.insert("limits", QJsonObject{{"livenessTimeoutMs", 500}});
        ServerProcess server(options);
        QVERIFY(server.start());
        const QString key = newDeviceKey();
        // The first connection registers and then stops answering anything, pings included.
        DeafClient deaf;
        QVERIFY(deaf.open(server.port()));
        deaf.sendText(QStringLiteral(R"({"type":"hello","deviceKey":"%1","name":"muto","platform":"linux"})")
                          .arg(key)
                          .toUtf8());
        // The deaf client cannot tell when it is registered, so the server's log has to. Without
        // this wait the second client might register first and there would be nothing to replace.
        QVERIFY(server.waitForOutput("registered as device"));

        WsClient fresh;
        QVERIFY(fresh.open(server.url()));
        fresh.sendJson({{"type", "hello"}, {"deviceKey", key}, {"name", "nuovo"}, {"platform", "linux"}});
        // 8000 ms is far above the 500 ms liveness limit, so a slow machine does not fail the
        // test.
        const QJsonObject registered = fresh.waitFor("registered", 8000);
        QVERIFY(!registered.isEmpty());
        QCOMPARE(registered.value("id").toString().size(), 9);
        QVERIFY(fresh.isConnected());
        // The log line shows that the old connection was replaced for its silence, and had not
        // simply gone away earlier.
        QVERIFY(server.output().contains("did not answer and is replaced"));
        // And it is the reachable one now.
        WsClient viewer;
        viewer.connectAndRegister(server.url(), newDeviceKey());
        viewer.sendJson({{"type", "connect"}, {"to", registered.value("id").toString()}});
        QCOMPARE(fresh.waitFor("request").value("from").toString(), viewer.id());
    }

    void connectDeliversRequestOrError_data() {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("error");
        // A well-formed ID that nobody holds and a text that is no ID get the same answer, so the
        // sender cannot tell the two cases apart.
        QTest::newRow("offline") << "123456789"
                                 << "Dispositivo non trovato o non in linea";
        QTest::newRow("not an id") << "12ab"
                                   << "Dispositivo non trovato o non in linea";
        // The viewer's ID is not known until it registers, so the row carries a marker that the
        // test swaps for the real ID.
        QTest::newRow("itself") << "self"
                                << "Non puoi collegarti a questo stesso dispositivo";
    }
    void connectDeliversRequestOrError() {
        QFETCH(QString, target);
        QFETCH(QString, error);
        ServerProcess server;
        QVERIFY(server.start());
        WsClient viewer;
        viewer.connectAndRegister(server.url(), newDeviceKey());
        viewer.sendJson({{"type", "connect"}, {"to", target == "self" ? viewer.id() : target}});
        QCOMPARE(viewer.waitFor("error").value("message").toString(), error);
        // A failed request is an answer and not a reason to drop the connection.
        QVERIFY(viewer.isConnected());
    }

    void requestCarriesNameAndEmail() {
        ServerProcess server;
        QVERIFY(server.start());
        WsClient viewer;
        QVERIFY(viewer.open(server.url()));
        // The hello is sent separately here because the test needs a device name of its own to
        // find again in the request.
        viewer.hello(newDeviceKey(), QStringLiteral("Portatile di Anna"));
        // The account must exist on this connection before "connect" is sent, because the request
        // carries the address known at that moment.
        QVERIFY(viewer.request("account.register", {{"email", "Anna@Example.com"}, {"password", "password1"}})
                    .value("ok")
                    .toBool());
        WsClient host;
        host.connectAndRegister(server.url(), newDeviceKey());
        viewer.sendJson({{"type", "connect"}, {"to", host.id()}});
        const QJsonObject request = host.waitFor("request");
        QCOMPARE(request.value("from").toString(), viewer.id());
        QCOMPARE(request.value("name").toString(), QStringLiteral("Portatile di Anna"));
        // The address was sent with capitals and must come out in lower case.
        QCOMPARE(request.value("email").toString(), QStringLiteral("anna@example.com"));
    }

    void relayRewritesFrom() {
        ServerProcess server;
        QVERIFY(server.start());
        Pair pair = joinedPair(server);
        WsClient& viewer = *pair.viewer;
        WsClient& host = *pair.host;

        // The host sends a made-up "from". The viewer must see the host's real ID in its place,
        // with the other fields as they were sent.
        host.sendJson({{"type", "challenge"},
                       {"to", viewer.id()},
                       {"from", "111111111"},
                       {"salt", "c2FsdA=="},
                       {"nonce", "bm9uY2U="}});
        const QJsonObject challenge = viewer.waitFor("challenge");
        QCOMPARE(challenge.value("from").toString(), host.id());
        QCOMPARE(challenge.value("salt").toString(), QStringLiteral("c2FsdA=="));
        QCOMPARE(challenge.value("nonce").toString(), QStringLiteral("bm9uY2U="));

        // Here the viewer names the host itself as the sender, an ID that does exist, and it must
        // be replaced just the same.
        viewer.sendJson({{"type", "auth"}, {"to", host.id()}, {"from", host.id()}, {"proof", "cHJvb2Y="}});
        const QJsonObject auth = host.waitFor("auth");
        QCOMPARE(auth.value("from").toString(), viewer.id());
        QCOMPARE(auth.value("proof").toString(), QStringLiteral("cHJvb2Y="));

        host.sendJson({{"type", "accept"}, {"to", viewer.id()}, {"via", "password"}});
        QCOMPARE(viewer.waitFor("accept").value("from").toString(), host.id());

        // The data is compared as a whole object further down, so a field dropped, added or
        // changed at any depth would show.
        const QJsonObject sdp{{"sdp", QJsonObject{{"type", "offer"}, {"sdp", "v=0\r\n"}}}};
        host.sendJson({{"type", "signal"}, {"to", viewer.id()}, {"data", sdp}});
        const QJsonObject offer = viewer.waitFor("signal");
        QCOMPARE(offer.value("from").toString(), host.id());
        QCOMPARE(offer.value("data").toObject(), sdp);
        viewer.sendJson({{"type", "signal"},
                         {"to", host.id()},
                         {"from", "999999999"},
                         {"data", QJsonObject{{"candidate", QJsonObject{{"candidate", "c"}}}}}});
        QCOMPARE(host.waitFor("signal").value("from").toString(), viewer.id());

        viewer.sendJson({{"type", "hangup"}, {"to", host.id()}});
        QCOMPARE(host.waitFor("hangup").value("from").toString(), viewer.id());
        // The session is over: nothing more passes between them.
        viewer.sendJson({{"type", "signal"}, {"to", host.id()}, {"data", sdp}});
        // Both devices are still connected, so silence here means that the pairing is gone and not
        // the link.
        QVERIFY(host.silentFor("signal"));
    }

    void strangersAreNotRelayed() {
        ServerProcess server;
        QVERIFY(server.start());
        Pair pair = joinedPair(server);
        WsClient stranger;
        stranger.connectAndRegister(server.url(), newDeviceKey());
        // The stranger is a registered device, so what stops these messages is that it is not
        // joined to the host.
        for (const char* type : {"signal", "accept", "auth", "hangup", "challenge", "reject"})
            stranger.sendJson({{"type", type}, {"to", pair.host->id()}, {"data", QJsonObject{}}});
        stranger.sendJson({{"type", "accept"}, {"to", pair.viewer->id()}});
        // One wait serves the three checks that follow, which look at whole queues and so catch a
        // message of any type.
        QTest::qWait(400);
        QVERIFY(pair.host->received.isEmpty());
        QVERIFY(pair.viewer->received.isEmpty());
        // Refused silently: an "error" would make a viewer page give up.
        QVERIFY(stranger.received.isEmpty());

        // Inside the pair, host-only messages from the requester are not passed on either.
        pair.viewer->sendJson({{"type", "accept"}, {"to", pair.host->id()}});
        // Accepting is the host's part: the side that made the request must not be able to answer
        // it.
        QVERIFY(pair.host->silentFor("accept"));
    }

    void rejectEndsThePair() {
        ServerProcess server;
        QVERIFY(server.start());
        Pair pair = joinedPair(server);
        pair.host->sendJson({{"type", "reject"}, {"to", pair.viewer->id()}, {"reason", "declined"}});
        const QJsonObject reject = pair.viewer->waitFor("reject");
        QCOMPARE(reject.value("reason").toString(), QStringLiteral("declined"));
        QCOMPARE(reject.value("from").toString(), pair.host->id());
        // The viewer page still says goodbye; the host has nothing left to cancel.
        pair.viewer->sendJson({{"type", "hangup"}, {"to", pair.host->id()}});
        QTest::qWait(400);
        // The reject has already ended the pair, so the late goodbye must reach the host neither
        // as "hangup" nor as "cancel".
        QVERIFY(pair.host->received.isEmpty());
    }

    void earlyHangupOrDisconnectBecomesCancel_data() {
        QTest::addColumn<bool>("disconnect");
        QTest::newRow("hangup") << false;
        QTest::newRow("disconnect") << true;
    }
    void earlyHangupOrDisconnectBecomesCancel() {
        QFETCH(bool, disconnect);
        ServerProcess server;
        QVERIFY(server.start());
        Pair pair = joinedPair(server);
        // The ID is taken before the client may close, so the comparison does not depend on what a
        // closed client still reports.
        const QString viewerId = pair.viewer->id();
        if (disconnect)
            pair.viewer->close();
        else
            pair.viewer->sendJson({{"type", "hangup"}, {"to", pair.host->id()}});
        // The host has not accepted yet, so it has no session to hang up and is told that the
        // request was withdrawn, whichever way the viewer left.
        const QJsonObject cancel = pair.host->waitFor("cancel");
        QCOMPARE(cancel.value("from").toString(), viewerId);
        QVERIFY(pair.host->silentFor("hangup", 200));
    }

    void leavingEndsItForTheOther_data() {
        QTest::addColumn<bool>("accepted");
        QTest::newRow("pending request") << false;
        QTest::newRow("running session") << true;
    }
    // A pending request ends at once when the host goes; a running session only when its device has
    // not come back within the grace.
    void leavingEndsItForTheOther() {
        QFETCH(bool, accepted);
        ServerProcess server(withGrace(1500));
        QVERIFY(server.start());
        Pair pair = accepted ? sessionPair(server) : joinedPair(server);
        const QString hostId = pair.host->id();
        pair.host->close();
        if (accepted) {
            // With a grace of 1500 ms counted from the close, the first 700 ms must stay quiet and
            // the hangup follows at about 1500 ms, well inside the next wait.
            QVERIFY(pair.viewer->silentFor("hangup", 700));
            QCOMPARE(pair.viewer->waitFor("hangup", 5000).value("from").toString(), hostId);
            QVERIFY(server.output().contains("did not come back"));
        } else {
            // A request that was never accepted has no grace, and the viewer gets an "error"
            // instead of a "hangup".
            QCOMPARE(pair.viewer->waitFor("error").value("message").toString(),
                     QStringLiteral("Il dispositivo remoto si è disconnesso"));
        }
        // And the viewer leaving a running session ends it for the host the same way.
        Pair second = sessionPair(server);
        const QString viewerId = second.viewer->id();
        second.viewer->close();
        QVERIFY(second.host->silentFor("hangup", 700));
        QCOMPARE(second.host->waitFor("hangup", 5000).value("from").toString(), viewerId);
        // The ended session no longer joins them.
        WsClient back;
        back.connectAndRegister(server.url(), second.viewerKey);
        QCOMPARE(back.id(), viewerId);
        // The device is back under its old ID and both are online, so a failed relay shows that
        // coming back after the grace does not revive the session.
        QVERIFY(!relays(back, *second.host, 300));
    }

    void deviceBackWithinTheGraceKeepsItsSession_data() {
        QTest::addColumn<bool>("hostLeaves");
        QTest::newRow("viewer's link drops") << false;
        QTest::newRow("host's link drops") << true;
    }
    void deviceBackWithinTheGraceKeepsItsSession() {
        QFETCH(bool, hostLeaves);
        const int grace = 2500;
        ServerProcess server(withGrace(grace));
        QVERIFY(server.start());
        Pair pair = sessionPair(server);
        // This refers to the pointer inside the pair, so the new client assigned below becomes the
        // pair's own and the later uses of pair.viewer and pair.host reach live connections.
        std::unique_ptr<WsClient>& leaving = hostLeaves ? pair.host : pair.viewer;
        WsClient& staying = hostLeaves ? *pair.viewer : *pair.host;
        const QString key = hostLeaves ? pair.hostKey : pair.viewerKey;
        const QString id = leaving->id();
        leaving->close();
        // 300 ms is well within the 2500 ms grace, which leaves time to come back before the
        // session ends.
        QVERIFY(staying.silentFor("hangup", 300));
        leaving = std::make_unique<WsClient>();
        QCOMPARE(leaving->connectAndRegister(server.url(), key).value("id").toString(), id);

        // Still joined, both ways, with the right senders; the grace running out changes nothing.
        QVERIFY(relays(*leaving, staying));
        QVERIFY(relays(staying, *leaving));
        // 3000 ms from here is past the point where the grace begun at the close would run out, so
        // a timer left running after the return would show as a hangup.
        QVERIFY(staying.silentFor("hangup", grace + 500));
        // The wait before this already covered the time, so a zero timeout just looks at what has
        // arrived.
        QVERIFY(leaving->silentFor("hangup", 0));
        QVERIFY(relays(*pair.viewer, *pair.host));
        // A request between them is still refused: their session runs.
        pair.viewer->sendJson({{"type", "connect"}, {"to", pair.host->id()}});
        QCOMPARE(pair.viewer->waitFor("error").value("message").toString(),
                 QStringLiteral("Sessione già in corso con questo dispositivo"));
        // An explicit hangup still ends it at once.
        leaving->sendJson({{"type", "hangup"}, {"to", staying.id()}});
        QCOMPARE(staying.waitFor("hangup").value("from").toString(), id);
        QVERIFY(!relays(staying, *leaving, 300));
    }

    // The peer hangs up while the other's link is down: the other learns it when it comes back.
    void hangupWhileAwayIsDeliveredOnReturn() {
        ServerProcess server(withGrace(5000));
        QVERIFY(server.start());
        Pair pair = sessionPair(server);
        const QString hostId = pair.host->id();
        pair.viewer->close();
        // The server must have noticed the loss first. Otherwise the hangup could be sent to the
        // dying connection instead of being kept for the return.
        QTRY_VERIFY(server.output().contains("went away during a session"));
        pair.host->sendJson({{"type", "hangup"}, {"to", pair.viewer->id()}});
        WsClient back;
        back.connectAndRegister(server.url(), pair.viewerKey);
        QCOMPARE(back.waitFor("hangup").value("from").toString(), hostId);
        QVERIFY(!relays(back, *pair.host, 300));
    }

    // A connection that stopped answering is replaced by the same device's new one: its session
    // goes on with the newcomer.
    void replacedDeadHolderKeepsItsSession() {
        ServerProcess::Options options;
        // The liveness limit is short so that the replacement comes quickly, while a grace of
        // 60000 ms cannot run out during the test and end the session by itself.
        options.config.insert("limits", QJsonObject{{"livenessTimeoutMs", 500}, {"sessionGraceMs", 60000}});
        ServerProcess server(options);
        QVERIFY(server.start());
        const QString key = newDeviceKey();
        DeafClient deaf;
        QVERIFY(deaf.open(server.port()));
        deaf.sendText(QStringLiteral(R"({"type":"hello","deviceKey":"%1","name":"muto","platform":"linux"})")
                          .arg(key)
                          .toUtf8());
        QVERIFY(server.waitForOutput("registered as device"));
        // The deaf client cannot read its own ID, so it is cut from the log: the text after the
        // first "registered as device " begins with it, and the first nine characters are the ID.
        const QString hostId = server.output().section("registered as device ", 1, 1).left(9);
        WsClient viewer;
        viewer.connectAndRegister(server.url(), newDeviceKey());
        viewer.sendJson({{"type", "connect"}, {"to", hostId}});
        // The deaf client cannot report that the request came, so a fixed pause lets the server
        // join the two before the accept is sent. An accept between devices that are not joined
        // would not be passed on.
        QTest::qWait(200);
        // This client stops answering but can still send, which is enough to start the session.
        deaf.sendText(QStringLiteral(R"({"type":"accept","to":"%1"})").arg(viewer.id()).toUtf8());
        QCOMPARE(viewer.waitFor("accept").value("from").toString(), hostId);

        WsClient fresh;
        QCOMPARE(fresh.connectAndRegister(server.url(), key).value("id").toString(), hostId);
        QVERIFY(server.output().contains("did not answer and is replaced"));
        QVERIFY(viewer.silentFor("hangup", 300));
        QVERIFY(relays(fresh, viewer));
        QVERIFY(relays(viewer, fresh));
    }

    void restartedServerJoinsAResumedSession_data() {
        QTest::addColumn<bool>("killed");
        QTest::newRow("SIGKILL") << true;
        QTest::newRow("SIGTERM") << false;
    }
    // The server forgot the pairing in a restart: both devices claim their running session back,
    // with opposite roles, and are joined again until one hangs up.
    void restartedServerJoinsAResumedSession() {
        QFETCH(bool, killed);
        const int grace = 2000;
        ServerProcess server(withGrace(grace));
        QVERIFY(server.start());
        Pair pair = sessionPair(server);
        const QString viewerId = pair.viewer->id();
        const QString hostId = pair.host->id();
        // A killed server gets no chance to act on its way out, while a stopped one does. The
        // devices must be able to resume after both.
        if (killed)
            server.kill();
        else
            server.stop();
        QVERIFY(server.start());
        WsClient viewer;
        WsClient host;
        QCOMPARE(viewer.connectAndRegister(server.url(), pair.viewerKey).value("id").toString(), viewerId);
        QCOMPARE(host.connectAndRegister(server.url(), pair.hostKey).value("id").toString(), hostId);
        // Both devices are back under their old IDs, so this shows that being known and online is
        // not enough to be joined.
        QVERIFY(!relays(viewer, host, 300));

        viewer.sendJson({{"type", "resume"}, {"to", hostId}, {"role", "viewer"}});
        // One claim alone joins nobody: the other device has to confirm it.
        QVERIFY(!relays(viewer, host, 300));
        host.sendJson({{"type", "resume"}, {"to", viewerId}, {"role", "host"}});
        // The test waits for the log line so that the relay checks do not run ahead of the join.
        QVERIFY(server.waitForOutput("resumed their session"));
        QVERIFY(relays(viewer, host));
        QVERIFY(relays(host, viewer));
        // The viewer's claim ran for the grace before it was matched: nothing comes of it now.
        QVERIFY(viewer.silentFor("hangup", grace + 500));
        // A claim of a session the server knows changes nothing either.
        host.sendJson({{"type", "resume"}, {"to", viewerId}, {"role", "host"}});
        QVERIFY(relays(viewer, host));
        viewer.sendJson({{"type", "hangup"}, {"to", hostId}});
        QCOMPARE(host.waitFor("hangup").value("from").toString(), viewerId);
        QVERIFY(!relays(host, viewer, 300));
    }

    void unmatchedResumeEndsAfterTheGrace_data() {
        QTest::addColumn<QString>("peerRole"); // empty: the peer makes no claim
        QTest::newRow("peer silent") << QString();
        // Two viewers do not make a session: the roles have to be opposite, so a claim with the
        // same role counts as no match.
        QTest::newRow("same role") << QStringLiteral("viewer");
    }
    // A claim the peer does not match is not a session: nothing is relayed, and after the grace the
    // claimant is told that it is over.
    void unmatchedResumeEndsAfterTheGrace() {
        QFETCH(QString, peerRole);
        ServerProcess server(withGrace(1000));
        QVERIFY(server.start());
        WsClient claimant;
        WsClient peer;
        claimant.connectAndRegister(server.url(), newDeviceKey());
        peer.connectAndRegister(server.url(), newDeviceKey());
        claimant.sendJson({{"type", "resume"}, {"to", peer.id()}, {"role", "viewer"}});
        if (!peerRole.isEmpty())
            peer.sendJson({{"type", "resume"}, {"to", claimant.id()}, {"role", peerRole}});
        // This check and the next take 300 ms each, 600 ms together, so they end before the 1000
        // ms grace does.
        QVERIFY(!relays(claimant, peer, 300));
        QVERIFY(!relays(peer, claimant, 300));
        // The hangup names the peer although the peer never sent one: the server makes it up when
        // the claim runs out.
        QCOMPARE(claimant.waitFor("hangup", 5000).value("from").toString(), peer.id());
        QVERIFY(!relays(claimant, peer, 300));
        // A malformed claim is refused like any malformed message.
        claimant.sendJson({{"type", "resume"}, {"to", peer.id()}, {"role", "capo"}});
        QCOMPARE(claimant.waitFor("error").value("message").toString(),
                 QStringLiteral("Messaggio non valido"));
    }

    // While the two run a session, a second "connect" between them is refused: the session keeps its
    // link, so its "hangup" still arrives.
    void secondConnectDuringASessionIsRefused() {
        ServerProcess server;
        QVERIFY(server.start());
        Pair pair = joinedPair(server);
        pair.host->sendJson({{"type", "accept"}, {"to", pair.viewer->id()}});
        QVERIFY(!pair.viewer->waitFor("accept").isEmpty());
        pair.viewer->sendJson({{"type", "connect"}, {"to", pair.host->id()}});
        QCOMPARE(pair.viewer->waitFor("error").value("message").toString(),
                 QStringLiteral("Sessione già in corso con questo dispositivo"));
        // The refusal goes to the viewer alone, and the host must not be asked again in the middle
        // of the session.
        QVERIFY(pair.host->silentFor("request", 300));
        pair.host->sendJson({{"type", "signal"}, {"to", pair.viewer->id()}, {"data", QJsonObject{}}});
        QVERIFY(!pair.viewer->waitFor("signal").isEmpty());
        pair.viewer->sendJson({{"type", "hangup"}, {"to", pair.host->id()}});
        QCOMPARE(pair.host->waitFor("hangup").value("from").toString(), pair.viewer->id());
        // Once ended, a new request goes through again.
        pair.viewer->sendJson({{"type", "connect"}, {"to", pair.host->id()}});
        QCOMPARE(pair.host->waitFor("request").value("from").toString(), pair.viewer->id());
    }

    void stopsCleanlyOnSigterm() {
        QProcess process;
        QTemporaryDir data;
        process.setProcessChannelMode(QProcess::SeparateChannels);
        // Port 0 lets the system pick a free port, so runs side by side do not collide.
        process.start(ServerProcess::binaryPath(),
                      {"--listen", "127.0.0.1:0", "--data", data.path(), "--plain"});
        QVERIFY(process.waitForStarted());
        QByteArray output;
        // Each read empties the buffer and the line may come in pieces, so the output is collected
        // over the retries and searched as a whole.
        QTRY_VERIFY((output += process.readAllStandardError()).contains("listening on ws://127.0.0.1:"));
        process.terminate();
        QVERIFY(process.waitForFinished(5000));
        // Qt reports a process ended by an unhandled signal as a crash, so a normal exit shows
        // that the server caught SIGTERM and shut down by itself.
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);
    }

    void plainIsOnlyForLoopback() {
        QProcess process;
        QTemporaryDir data;
        process.start(ServerProcess::binaryPath(),
                      {"--listen", "0.0.0.0:0", "--data", data.path(), "--plain"});
        // Nothing asks the server to stop, so it has to give up by itself. If it began to listen,
        // this wait would time out and fail.
        QVERIFY(process.waitForFinished(5000));
        QVERIFY(process.exitCode() != 0);
        QVERIFY(process.readAllStandardError().contains("loopback"));
    }
};

// The guiless main runs the tests without a display. The .moc include below is needed because the
// class with Q_OBJECT is defined in a .cpp file, so its generated code has to be compiled here.
QTEST_GUILESS_MAIN(TestServerSignaling)
#include "test_server_signaling.moc"
