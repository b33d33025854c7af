// What corvane-server does with bad and excessive input, TLS with the development certificate,
// and the update files it serves beside the WebSocket endpoint.
#include "support/server_process.h"
#include "ws_client.h"

#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

using corvane::test::newDeviceKey;
using corvane::test::ServerProcess;
using corvane::test::WsClient;

namespace {

// One raw HTTP/1.1 request with exactly this target (a client library would tidy it up).
QByteArray rawGet(quint16 port, const QByteArray& target) {
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    if (!socket.waitForConnected(3000))
        return {};
    socket.write("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    QByteArray response;
    while (socket.waitForReadyRead(2000))
        response += socket.readAll();
    return response;
}

// A healthy bystander: still registered and answered at once.
bool stillServed(WsClient& client) {
    return client.isConnected() && client.request("book.frobnicate", {}, 3000).value("rid").toInt() > 0;
}

} // namespace

class TestServerRobustness : public QObject {
    Q_OBJECT

private slots:
    void badInputIsAnsweredNotFatal() {
        ServerProcess server;
        QVERIFY(server.start());
        WsClient bystander;
        bystander.connectAndRegister(server.url(), newDeviceKey());
        WsClient client;
        QVERIFY(client.open(server.url()));

        // Before registration: a hello with wrong member types is refused, the connection stays.
        client.sendJson({{"type", "hello"}, {"deviceKey", 12345}});
        QCOMPARE(client.waitFor("error").value("message").toString(),
                 QStringLiteral("Registrazione non valida"));
        client.sendJson({{"type", "hello"}, {"deviceKey", ""}});
        QCOMPARE(client.waitFor("error").value("message").toString(),
                 QStringLiteral("Registrazione non valida"));
        client.sendJson({{"type", "hello"}, {"deviceKey", QString(300, 'k')}});
        QCOMPARE(client.waitFor("error").value("message").toString(),
                 QStringLiteral("Registrazione non valida"));
        client.sendJson({{"type", "hello"}, {"deviceKey", newDeviceKey()}, {"name", QJsonArray{}}});
        QCOMPARE(client.waitFor("error").value("message").toString(),
                 QStringLiteral("Registrazione non valida"));
        QVERIFY(!client.hello(newDeviceKey()).isEmpty());

        const QString invalid = QStringLiteral("Messaggio non valido");
        for (const QString& text : {QStringLiteral("{not json"), QStringLiteral("[1,2,3]"),
                                    QStringLiteral("\"hello\""), QStringLiteral("{\"type\": 7}"),
                                    QStringLiteral("{}"), QString(5000, '[') + QString(5000, ']')}) {
            client.sendText(text);
            QCOMPARE(client.waitFor("error").value("message").toString(), invalid);
        }
        client.sendBinary(QByteArray("\x00\x01\x02", 3));
        QCOMPARE(client.waitFor("error").value("message").toString(), invalid);
        client.sendJson({{"type", "connect"}, {"to", 123456789}});
        QCOMPARE(client.waitFor("error").value("message").toString(), invalid);
        client.sendJson({{"type", "signal"}, {"to", QJsonObject{}}});
        QCOMPARE(client.waitFor("error").value("message").toString(), invalid);

        // Wrong member types in requests get a refusal as the one reply.
        QCOMPARE(client.request("book.update", {{"deviceId", 123456789}}).value("error").toString(),
                 QStringLiteral("ID dispositivo non valido"));
        const QJsonObject noType = [&] {
            client.sendJson({{"rid", 900}});
            return client.waitFor("reply");
        }();
        QCOMPARE(noType.value("rid").toInt(), 900);
        QCOMPARE(noType.value("error").toString(), QStringLiteral("Richiesta non valida"));

        // Unknown one-way types are ignored without a word.
        client.sendJson({{"type", "telepathy"}, {"to", bystander.id()}});
        QVERIFY(client.silentFor("error", 300));
        QVERIFY(bystander.received.isEmpty());

        QVERIFY(client.isConnected());
        QVERIFY(stillServed(client));
        QVERIFY(stillServed(bystander));
    }

    void oversizedFrames() {
        ServerProcess::Options options;
        options.config.insert("limits", QJsonObject{{"maxMessageBytes", 2048}, {"hardMessageBytes", 8192}});
        ServerProcess server(options);
        QVERIFY(server.start());
        WsClient bystander;
        bystander.connectAndRegister(server.url(), newDeviceKey());
        WsClient client;
        client.connectAndRegister(server.url(), newDeviceKey());

        client.sendJson({{"type", "signal"}, {"to", bystander.id()}, {"pad", QString(4000, 'x')}});
        QCOMPARE(client.waitFor("error").value("message").toString(),
                 QStringLiteral("Messaggio troppo grande"));
        QVERIFY(stillServed(client));

        client.sendJson({{"type", "signal"}, {"to", bystander.id()}, {"pad", QString(20000, 'x')}});
        QVERIFY(client.waitClosed());
        QCOMPARE(client.closeCode(), 1009);
        QVERIFY(stillServed(bystander));
    }

    void floodsAreThrottled() {
        ServerProcess::Options options;
        options.config.insert("limits", QJsonObject{{"messagesPerSecond", 20}, {"messageBurst", 20}});
        ServerProcess server(options);
        QVERIFY(server.start());
        WsClient bystander;
        bystander.connectAndRegister(server.url(), newDeviceKey());
        WsClient flooder;
        flooder.connectAndRegister(server.url(), newDeviceKey());

        const int count = 300;
        const int firstRid = flooder.nextRid();
        for (int i = 0; i < count; ++i)
            flooder.sendJson({{"type", "book.list"}, {"rid", firstRid + i}});
        for (int i = 0; i < 200; ++i)
            flooder.sendJson({{"type", "signal"}, {"to", bystander.id()}, {"data", QJsonObject{}}});
        QVERIFY(stillServed(bystander));

        // Exactly one reply per request, most of them the refusal.
        QMap<int, int> replies;
        int limited = 0;
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                for (const QJsonObject& message : std::as_const(flooder.received)) {
                    if (message.value("type") != QLatin1String("reply"))
                        continue;
                    ++replies[message.value("rid").toInt()];
                    limited += message.value("error").toString() ==
                               QStringLiteral("Troppe richieste, riprova tra poco");
                }
                flooder.received.erase(
                    std::remove_if(flooder.received.begin(), flooder.received.end(),
                                   [](const QJsonObject& m) { return m.value("type") == "reply"; }),
                    flooder.received.end());
                return replies.size() == count;
            }(),
            10000);
        for (auto it = replies.begin(); it != replies.end(); ++it)
            QCOMPARE(it.value(), 1);
        QVERIFY(limited >= count - 60);
        QCOMPARE(flooder.waitFor("error").value("message").toString(),
                 QStringLiteral("Troppi messaggi: rallenta"));
        QVERIFY(flooder.isConnected());
        QVERIFY(bystander.received.isEmpty());
    }

    void connectAttemptsAreLimited() {
        ServerProcess::Options options;
        options.config.insert("limits", QJsonObject{{"connectsPerMinute", 3}});
        ServerProcess server(options);
        QVERIFY(server.start());
        WsClient viewer;
        viewer.connectAndRegister(server.url(), newDeviceKey());
        for (int i = 0; i < 3; ++i) {
            viewer.sendJson({{"type", "connect"}, {"to", "123456789"}});
            QCOMPARE(viewer.waitFor("error").value("message").toString(),
                     QStringLiteral("Dispositivo non trovato o non in linea"));
        }
        viewer.sendJson({{"type", "connect"}, {"to", "123456789"}});
        QCOMPARE(viewer.waitFor("error").value("message").toString(),
                 QStringLiteral("Troppi tentativi di connessione, riprova tra un minuto"));
    }

    void connectionsAreLimited() {
        ServerProcess::Options options;
        options.config.insert("limits", QJsonObject{{"maxConnections", 3}});
        ServerProcess server(options);
        QVERIFY(server.start());
        std::vector<std::unique_ptr<WsClient>> clients;
        for (int i = 0; i < 3; ++i) {
            clients.push_back(std::make_unique<WsClient>());
            QVERIFY(!clients.back()->connectAndRegister(server.url(), newDeviceKey()).isEmpty());
        }
        WsClient extra;
        QVERIFY(!extra.open(server.url(), {}, 2000));
        QVERIFY(server.output().contains("connection limit of 3 reached"));
        for (auto& client : clients)
            QVERIFY(stillServed(*client));
        clients.front()->close();
        WsClient later;
        QTRY_VERIFY(!later.connectAndRegister(server.url(), newDeviceKey()).isEmpty());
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
        QVERIFY(QDir::isAbsolutePath(server.caFile()));

        WsClient trusting;
        QVERIFY(trusting.open(server.url(), server.caFile()));
        QCOMPARE(trusting.hello(newDeviceKey()).value("id").toString().size(), 9);

        // Without the development CA the certificate is not trusted.
        WsClient untrusting;
        QVERIFY(!untrusting.open(server.url(), {}, 3000));

        // The update feed comes over the same port, derived from the server URL.
        QNetworkAccessManager network;
        QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
        ssl.addCaCertificates(QSslCertificate::fromPath(server.caFile()));
        const auto get = [&](const QString& path) {
            QNetworkRequest request(
                QUrl(QStringLiteral("https://127.0.0.1:%1%2").arg(server.port()).arg(path)));
            request.setSslConfiguration(ssl);
            QNetworkReply* reply = network.get(request);
            QEventLoop loop;
            QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
            loop.exec();
            reply->deleteLater();
            return std::make_tuple(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
                                   reply->header(QNetworkRequest::ContentTypeHeader).toString(),
                                   reply->readAll());
        };
        const auto [status, type, body] = get("/updates/appcast-linux.xml");
        QCOMPARE(status, 200);
        QCOMPARE(type, QStringLiteral("application/xml"));
        QCOMPARE(body, QByteArray("<?xml version=\"1.0\"?><rss version=\"2.0\"/>"));
        QCOMPARE(std::get<0>(get("/updates/appcast-macos.xml")), 404);
        QCOMPARE(std::get<0>(get("/")), 404);

        // A restart reuses the certificate the client already trusts.
        const QString ca = server.caFile();
        QFile caFile(ca);
        QVERIFY(caFile.open(QIODevice::ReadOnly));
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
        QTest::newRow("feed with query") << QByteArray("/updates/appcast-linux.xml?v=1") << 200;
        QTest::newRow("package") << QByteArray("/updates/Corvane-1.2.0.tar.gz") << 200;
        QTest::newRow("parent") << QByteArray("/updates/../test-config.json") << 404;
        QTest::newRow("encoded parent") << QByteArray("/updates/%2e%2e%2ftest-config.json") << 404;
        QTest::newRow("double dot name") << QByteArray("/updates/..") << 404;
        QTest::newRow("subfolder") << QByteArray("/updates/sub/file.xml") << 404;
        QTest::newRow("hidden") << QByteArray("/updates/.secret") << 404;
        QTest::newRow("folder itself") << QByteArray("/updates/") << 404;
        QTest::newRow("absolute") << QByteArray("/updates//etc/passwd") << 404;
        QTest::newRow("elsewhere") << QByteArray("/corvane.db") << 404;
        QTest::newRow("root") << QByteArray("/") << 404;
    }
    void updatesRefuseEverythingButPlainNames() {
        QFETCH(QByteArray, target);
        QFETCH(int, status);
        QTemporaryDir updates;
        for (const char* name : {"appcast-linux.xml", ".secret", "Corvane-1.2.0.tar.gz"}) {
            QFile file(updates.filePath(name));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(name);
        }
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
        if (status == 200 && target.contains(".xml"))
            QVERIFY(response.contains("Content-Type: application/xml"));
        if (status == 404)
            QVERIFY(!response.contains("iceServers"));
    }
};

QTEST_GUILESS_MAIN(TestServerRobustness)
#include "test_server_robustness.moc"
