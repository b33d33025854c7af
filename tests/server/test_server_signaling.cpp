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

class TestServerSignaling : public QObject {
    Q_OBJECT

private:
    // A registered technician (viewer) and host joined by a "connect" whose request reached the host.
    struct Pair {
        std::unique_ptr<WsClient> viewer = std::make_unique<WsClient>();
        std::unique_ptr<WsClient> host = std::make_unique<WsClient>();
    };
    Pair joinedPair(ServerProcess& server) {
        Pair pair;
        pair.viewer->connectAndRegister(server.url(), newDeviceKey());
        pair.host->connectAndRegister(server.url(), newDeviceKey());
        pair.viewer->sendJson({{"type", "connect"}, {"to", pair.host->id()}});
        const QJsonObject request = pair.host->waitFor("request");
        if (request.value("from").toString() != pair.viewer->id())
            qWarning("the host got no request");
        return pair;
    }

private slots:
    void registrationGivesStableRandomIds() {
        ServerProcess server;
        QVERIFY(server.start());
        const QString key = newDeviceKey();
        WsClient first;
        const QJsonObject registered = first.connectAndRegister(server.url(), key);
        const QString id = registered.value("id").toString();
        QCOMPARE(id.size(), 9);
        QVERIFY(id.toULongLong() >= 100000000ULL);
        // The test server is configured with an empty list, which must arrive as given.
        QVERIFY(registered.value("iceServers").isArray());
        QCOMPARE(registered.value("iceServers").toArray().size(), 0);
        QVERIFY(!registered.contains("account"));
        first.close();

        WsClient again;
        QCOMPARE(again.connectAndRegister(server.url(), key).value("id").toString(), id);
        again.close();

        QVERIFY(server.restart());
        WsClient afterRestart;
        QCOMPARE(afterRestart.connectAndRegister(server.url(), key).value("id").toString(), id);

        // Other keys get other IDs, and not a counter's.
        QList<qulonglong> ids;
        std::vector<std::unique_ptr<WsClient>> others;
        for (int i = 0; i < 6; ++i) {
            others.push_back(std::make_unique<WsClient>());
            ids << others.back()
                       ->connectAndRegister(server.url(), newDeviceKey())
                       .value("id")
                       .toString()
                       .toULongLong();
        }
        QCOMPARE(QSet<qulonglong>(ids.begin(), ids.end()).size(), ids.size());
        QVERIFY(!ids.contains(id.toULongLong()));
        int consecutive = 0;
        for (int i = 1; i < ids.size(); ++i)
            consecutive += ids[i] == ids[i - 1] + 1;
        QCOMPARE(consecutive, 0);
        // The device key itself never reaches the log.
        QVERIFY(!server.output().contains(key));
    }

    void iceServersFollowTheSettings() {
        ServerProcess::Options options;
        options.config.insert("iceServers", QJsonValue::Null);
        ServerProcess unconfigured(options);
        QVERIFY(unconfigured.start());
        WsClient plain;
        QVERIFY(!plain.connectAndRegister(unconfigured.url(), newDeviceKey()).contains("iceServers"));

        options.config.insert("iceServers", QJsonArray{QJsonObject{{"urls", "stun:127.0.0.1:3478"}}});
        options.config.insert("turn", QJsonObject{{"urls", QJsonArray{"turn:127.0.0.1:3478?transport=udp"}},
                                                  {"secret", "s3cret"},
                                                  {"ttlSeconds", 600}});
        ServerProcess withTurn(options);
        QVERIFY(withTurn.start());
        WsClient client;
        const QJsonObject registered = client.connectAndRegister(withTurn.url(), newDeviceKey());
        const QJsonArray ice = registered.value("iceServers").toArray();
        QCOMPARE(ice.size(), 2);
        QCOMPARE(ice[0].toObject().value("urls").toString(), QStringLiteral("stun:127.0.0.1:3478"));
        const QJsonObject turn = ice[1].toObject();
        QCOMPARE(turn.value("urls").toArray().first().toString(),
                 QStringLiteral("turn:127.0.0.1:3478?transport=udp"));
        const QString username = turn.value("username").toString();
        const QStringList parts = username.split(':');
        QCOMPARE(parts.size(), 2);
        QCOMPARE(parts[1], registered.value("id").toString());
        const qint64 expiry = parts[0].toLongLong();
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        QVERIFY(expiry > now + 500 && expiry <= now + 610);
        const QByteArray expected =
            QMessageAuthenticationCode::hash(username.toUtf8(), "s3cret", QCryptographicHash::Sha1)
                .toBase64();
        QCOMPARE(turn.value("credential").toString(), QString::fromLatin1(expected));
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
        second.sendJson({{"type", "hello"}, {"deviceKey", key}, {"name", "altro"}, {"platform", "linux"}});
        QVERIFY(second.waitClosed(8000));
        QCOMPARE(second.closeCode(), 4001);
        QVERIFY(second.received.isEmpty());

        // The holder keeps its registration and is still reachable by others.
        QVERIFY(holder.isConnected());
        WsClient viewer;
        viewer.connectAndRegister(server.url(), newDeviceKey());
        viewer.sendJson({{"type", "connect"}, {"to", id}});
        QCOMPARE(holder.waitFor("request").value("from").toString(), viewer.id());
    }

    void deadHolderIsReplaced() {
        ServerProcess::Options options;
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
        QVERIFY(server.waitForOutput("registered as device"));

        WsClient fresh;
        QVERIFY(fresh.open(server.url()));
        fresh.sendJson({{"type", "hello"}, {"deviceKey", key}, {"name", "nuovo"}, {"platform", "linux"}});
        const QJsonObject registered = fresh.waitFor("registered", 8000);
        QVERIFY(!registered.isEmpty());
        QCOMPARE(registered.value("id").toString().size(), 9);
        QVERIFY(fresh.isConnected());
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
        QTest::newRow("offline") << "123456789"
                                 << "Dispositivo non trovato o non in linea";
        QTest::newRow("not an id") << "12ab"
                                   << "Dispositivo non trovato o non in linea";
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
        QVERIFY(viewer.isConnected());
    }

    void requestCarriesNameAndEmail() {
        ServerProcess server;
        QVERIFY(server.start());
        WsClient viewer;
        QVERIFY(viewer.open(server.url()));
        viewer.hello(newDeviceKey(), QStringLiteral("Portatile di Anna"));
        QVERIFY(viewer.request("account.register", {{"email", "Anna@Example.com"}, {"password", "password1"}})
                    .value("ok")
                    .toBool());
        WsClient host;
        host.connectAndRegister(server.url(), newDeviceKey());
        viewer.sendJson({{"type", "connect"}, {"to", host.id()}});
        const QJsonObject request = host.waitFor("request");
        QCOMPARE(request.value("from").toString(), viewer.id());
        QCOMPARE(request.value("name").toString(), QStringLiteral("Portatile di Anna"));
        QCOMPARE(request.value("email").toString(), QStringLiteral("anna@example.com"));
    }

    void relayRewritesFrom() {
        ServerProcess server;
        QVERIFY(server.start());
        Pair pair = joinedPair(server);
        WsClient& viewer = *pair.viewer;
        WsClient& host = *pair.host;

        host.sendJson({{"type", "challenge"},
                       {"to", viewer.id()},
                       {"from", "111111111"},
                       {"salt", "c2FsdA=="},
                       {"nonce", "bm9uY2U="}});
        const QJsonObject challenge = viewer.waitFor("challenge");
        QCOMPARE(challenge.value("from").toString(), host.id());
        QCOMPARE(challenge.value("salt").toString(), QStringLiteral("c2FsdA=="));
        QCOMPARE(challenge.value("nonce").toString(), QStringLiteral("bm9uY2U="));

        viewer.sendJson({{"type", "auth"}, {"to", host.id()}, {"from", host.id()}, {"proof", "cHJvb2Y="}});
        const QJsonObject auth = host.waitFor("auth");
        QCOMPARE(auth.value("from").toString(), viewer.id());
        QCOMPARE(auth.value("proof").toString(), QStringLiteral("cHJvb2Y="));

        host.sendJson({{"type", "accept"}, {"to", viewer.id()}, {"via", "password"}});
        QCOMPARE(viewer.waitFor("accept").value("from").toString(), host.id());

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
        QVERIFY(host.silentFor("signal"));
    }

    void strangersAreNotRelayed() {
        ServerProcess server;
        QVERIFY(server.start());
        Pair pair = joinedPair(server);
        WsClient stranger;
        stranger.connectAndRegister(server.url(), newDeviceKey());
        for (const char* type : {"signal", "accept", "auth", "hangup", "challenge", "reject"})
            stranger.sendJson({{"type", type}, {"to", pair.host->id()}, {"data", QJsonObject{}}});
        stranger.sendJson({{"type", "accept"}, {"to", pair.viewer->id()}});
        QTest::qWait(400);
        QVERIFY(pair.host->received.isEmpty());
        QVERIFY(pair.viewer->received.isEmpty());
        // Refused silently: an "error" would make a viewer page give up.
        QVERIFY(stranger.received.isEmpty());

        // Inside the pair, host-only messages from the requester are not passed on either.
        pair.viewer->sendJson({{"type", "accept"}, {"to", pair.host->id()}});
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
        const QString viewerId = pair.viewer->id();
        if (disconnect)
            pair.viewer->close();
        else
            pair.viewer->sendJson({{"type", "hangup"}, {"to", pair.host->id()}});
        const QJsonObject cancel = pair.host->waitFor("cancel");
        QCOMPARE(cancel.value("from").toString(), viewerId);
        QVERIFY(pair.host->silentFor("hangup", 200));
    }

    void hostLeavingEndsItForTheViewer_data() {
        QTest::addColumn<bool>("accepted");
        QTest::newRow("pending request") << false;
        QTest::newRow("running session") << true;
    }
    void hostLeavingEndsItForTheViewer() {
        QFETCH(bool, accepted);
        ServerProcess server;
        QVERIFY(server.start());
        Pair pair = joinedPair(server);
        const QString hostId = pair.host->id();
        if (accepted) {
            pair.host->sendJson({{"type", "accept"}, {"to", pair.viewer->id()}});
            QVERIFY(!pair.viewer->waitFor("accept").isEmpty());
        }
        pair.host->close();
        if (accepted) {
            QCOMPARE(pair.viewer->waitFor("hangup").value("from").toString(), hostId);
        } else {
            QCOMPARE(pair.viewer->waitFor("error").value("message").toString(),
                     QStringLiteral("Il dispositivo remoto si è disconnesso"));
        }
        // And the viewer leaving a running session tells the host the same way.
        Pair second = joinedPair(server);
        second.host->sendJson({{"type", "accept"}, {"to", second.viewer->id()}});
        QVERIFY(!second.viewer->waitFor("accept").isEmpty());
        const QString viewerId = second.viewer->id();
        second.viewer->close();
        QCOMPARE(second.host->waitFor("hangup").value("from").toString(), viewerId);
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
        process.start(ServerProcess::binaryPath(),
                      {"--listen", "127.0.0.1:0", "--data", data.path(), "--plain"});
        QVERIFY(process.waitForStarted());
        QByteArray output;
        QTRY_VERIFY((output += process.readAllStandardError()).contains("listening on ws://127.0.0.1:"));
        process.terminate();
        QVERIFY(process.waitForFinished(5000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);
    }

    void plainIsOnlyForLoopback() {
        QProcess process;
        QTemporaryDir data;
        process.start(ServerProcess::binaryPath(),
                      {"--listen", "0.0.0.0:0", "--data", data.path(), "--plain"});
        QVERIFY(process.waitForFinished(5000));
        QVERIFY(process.exitCode() != 0);
        QVERIFY(process.readAllStandardError().contains("loopback"));
    }
};

QTEST_GUILESS_MAIN(TestServerSignaling)
#include "test_server_signaling.moc"
