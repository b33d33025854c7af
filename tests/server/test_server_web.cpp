// The web page's files that corvane-server serves beside the WebSocket: the folder of "webDir" (or
// --web) at the root, with the content types, security headers and validators a browser relies
// on, and nothing outside that folder.
#include "support/server_process.h"
#include "ws_client.h"

#include <QDir>
#include <QFile>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

using corvane::test::newDeviceKey;
using corvane::test::ServerProcess;
using corvane::test::WsClient;

namespace {

// A status of 0 means no connection or no complete header block arrived, so a comparison with 200
// or 404 also proves that the server answered.
struct Response {
    int status = 0;
    // One value is kept per name: if a header is repeated, the last one wins. Look names up in
    // lower case, since request() stores them that way.
    QMap<QByteArray, QByteArray> headers; // lower-case names
    QByteArray body;
};

// One raw HTTP/1.1 request with exactly this target and these extra header lines.
Response request(quint16 port, const QByteArray& method, const QByteArray& target,
                 const QByteArray& extraHeaders = {}) {
    // A bare socket sends the target byte for byte. A URL class could tidy "/../secret.js" or
    // "%2e%2e" before sending, and the refusal tests would then not test what they name.
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    if (!socket.waitForConnected(3000))
        return {};
    // Each line in extraHeaders must bring its own "\r\n", because the blank line that ends the
    // header follows it directly.
    socket.write(method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                 extraHeaders + "\r\n");
    QByteArray raw;
    // The loop ends when the server closes the connection, which "Connection: close" asks for, or
    // after two seconds without new data. A connection left open therefore costs a delay, not a
    // hang.
    while (socket.waitForReadyRead(2000))
        raw += socket.readAll();
    Response out;
    const qsizetype end = raw.indexOf("\r\n\r\n");
    if (end < 0)
        return out;
    // Splitting at '\n' leaves a '\r' on the lines, which trimmed() removes from the header values
    // below.
    const QList<QByteArray> lines = raw.left(end).split('\n');
    // "HTTP/1.1 404 Not Found" splits at its spaces, and item 1 gives 404. value() yields an empty
    // array for a missing item, so a malformed line becomes 0.
    out.status = lines.value(0).split(' ').value(1).toInt();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        // Only the first colon separates, so a value may contain colons itself. Lines with no
        // colon, or with nothing before it, are skipped.
        const qsizetype colon = lines[i].indexOf(':');
        if (colon > 0)
            out.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
    }
    // The 4 skips the blank line's "\r\n\r\n". The body stays as received: no transfer coding is
    // undone and no length is checked.
    out.body = raw.mid(end + 4);
    return out;
}

// Truncating matters when a test rewrites a file, as no tail of the old content may remain. The
// QFile destructor flushes and closes, so the whole content is on disk before the next request.
void writeFile(const QString& path, const QByteArray& content) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

} // namespace

// One server and one folder are shared by the whole run. initTestCase() fills the folder and
// starts the server; the tests then send raw requests and compare the answers. Qt Test runs the
// slots in declaration order, and validatorsFollowTheFile() rewrites style.css, so
// filesWithTheirTypes(), which expects the first content, has to stay before it.
class TestServerWeb : public QObject {
    Q_OBJECT

    QTemporaryDir m_web;
    QTemporaryDir m_elsewhere;
    // Declared after the folders, so it is destroyed before they are removed.
    std::unique_ptr<ServerProcess> m_server;

private slots:
    void initTestCase() {
        QVERIFY(m_web.isValid());
        writeFile(m_web.filePath("index.html"), "<!doctype html><title>Corvane</title>");
        writeFile(m_web.filePath("app.js"), "export const x = 1;\n");
        writeFile(m_web.filePath("style.css"), "body { color: red }\n");
        // This file exists, so the 404 expected for it comes from its type and not from its
        // absence. The same holds for the dot file below and its name.
        writeFile(m_web.filePath("notes.exe"), "MZ");
        writeFile(m_web.filePath(".secret.js"), "hidden");
        QVERIFY(QDir(m_web.path()).mkpath("icons"));
        writeFile(m_web.filePath("icons/chat.svg"), "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
        writeFile(m_elsewhere.filePath("secret.js"), "secret");
        // Two links lead out of the folder, one to a file and one to a directory, and the third
        // stays inside. Together they show that a link is judged by where it ends: the first two
        // must give 404, the last must be served.
        QVERIFY(QFile::link(m_elsewhere.filePath("secret.js"), m_web.filePath("outside.js")));
        QVERIFY(QFile::link(m_elsewhere.path(), m_web.filePath("linked")));
        QVERIFY(QFile::link(m_web.filePath("app.js"), m_web.filePath("latest.js")));
        ServerProcess::Options options;
        options.config.insert("webDir", m_web.path());
        m_server = std::make_unique<ServerProcess>(options);
        QVERIFY(m_server->start());
    }

    void filesWithTheirTypes_data() {
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<QByteArray>("type");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("root") << QByteArray("/") << QByteArray("text/html; charset=utf-8")
                              << QByteArray("<!doctype html><title>Corvane</title>");
        QTest::newRow("index") << QByteArray("/index.html") << QByteArray("text/html; charset=utf-8")
                               << QByteArray("<!doctype html><title>Corvane</title>");
        // The query must not take part in the file lookup: "/app.js?v=3" has to return app.js.
        QTest::newRow("module") << QByteArray("/app.js?v=3") << QByteArray("text/javascript; charset=utf-8")
                                << QByteArray("export const x = 1;\n");
        QTest::newRow("style") << QByteArray("/style.css") << QByteArray("text/css; charset=utf-8")
                               << QByteArray("body { color: red }\n");
        QTest::newRow("icon") << QByteArray("/icons/chat.svg") << QByteArray("image/svg+xml")
                              << QByteArray("<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
        QTest::newRow("link inside") << QByteArray("/latest.js")
                                     << QByteArray("text/javascript; charset=utf-8")
                                     << QByteArray("export const x = 1;\n");
    }
    void filesWithTheirTypes() {
        QFETCH(QByteArray, target);
        QFETCH(QByteArray, type);
        QFETCH(QByteArray, body);
        const Response got = request(m_server->port(), "GET", target);
        QCOMPARE(got.status, 200);
        QCOMPARE(got.headers.value("content-type"), type);
        QCOMPARE(got.body, body);
        QCOMPARE(got.headers.value("x-content-type-options"), QByteArray("nosniff"));
        const QByteArray policy = got.headers.value("content-security-policy");
        // Each directive is looked for on its own, so their order and any additional directives do
        // not matter.
        QVERIFY2(policy.contains("default-src 'none'") && policy.contains("script-src 'self'") &&
                     policy.contains("style-src 'self'") && policy.contains("connect-src 'self'") &&
                     policy.contains("frame-ancestors 'none'"),
                 policy.constData());
        QVERIFY(!policy.contains("unsafe-inline") && !policy.contains("unsafe-eval"));
        QVERIFY(!got.headers.value("etag").isEmpty());
        // "no-cache" lets a browser store the file but makes it ask again before each use, which
        // is why the ETag has to be there.
        QCOMPARE(got.headers.value("cache-control"), QByteArray("no-cache"));
    }

    void headAnswersWithoutBody() {
        const Response got = request(m_server->port(), "HEAD", "/app.js");
        QCOMPARE(got.status, 200);
        // The length GET would send: "export const x = 1;\n" is 19 characters plus the newline, 20
        // bytes.
        QCOMPARE(got.headers.value("content-length"), QByteArray("20"));
        QVERIFY(!got.headers.value("etag").isEmpty());
        QVERIFY(got.body.isEmpty());
    }

    // A browser revalidates with the ETag: unchanged is a bodiless 304, a changed file is served.
    void validatorsFollowTheFile() {
        const QString path = m_web.filePath("style.css");
        const Response first = request(m_server->port(), "GET", "/style.css");
        const QByteArray tag = first.headers.value("etag");
        // The quotes belong to the tag, so it can be put into If-None-Match unchanged.
        QVERIFY(tag.startsWith('"') && tag.endsWith('"'));
        const Response again =
            request(m_server->port(), "GET", "/style.css", "If-None-Match: " + tag + "\r\n");
        QCOMPARE(again.status, 304);
        QVERIFY(again.body.isEmpty());
        QCOMPARE(again.headers.value("etag"), tag);
        // The header may hold a list, and If-None-Match compares weakly: W/ before the same tag
        // still matches, here as the second entry.
        QCOMPARE(
            request(m_server->port(), "GET", "/style.css", "If-None-Match: \"x\", W/" + tag + "\r\n").status,
            304);
        QCOMPARE(request(m_server->port(), "GET", "/style.css", "If-None-Match: \"other\"\r\n").status, 200);

        // The new text has 22 bytes against 20, so the file differs in size as well as in content.
        writeFile(path, "body { color: blue; }\n");
        const Response changed =
            request(m_server->port(), "GET", "/style.css", "If-None-Match: " + tag + "\r\n");
        QCOMPARE(changed.status, 200);
        QCOMPARE(changed.body, QByteArray("body { color: blue; }\n"));
        QVERIFY(changed.headers.value("etag") != tag);
    }

    void nothingOutsideTheFolder_data() {
        QTest::addColumn<QByteArray>("target");
        QTest::newRow("parent") << QByteArray("/../secret.js");
        // Resolved, this would be the existing app.js inside the folder. The 404 shows that dot
        // segments are refused, not worked out.
        QTest::newRow("parent inside a path") << QByteArray("/icons/../app.js");
        QTest::newRow("encoded dots") << QByteArray("/%2e%2e/secret.js");
        QTest::newRow("encoded slash") << QByteArray("/..%2fsecret.js");
        // %61 is "a", so a server that decoded the name would find app.js and answer 200.
        QTest::newRow("encoded name") << QByteArray("/%61pp.js");
        QTest::newRow("double slash") << QByteArray("//etc/passwd");
        QTest::newRow("absolute form") << QByteArray("http://127.0.0.1/app.js");
        QTest::newRow("backslash") << QByteArray("/icons\\chat.svg");
        QTest::newRow("hidden") << QByteArray("/.secret.js");
        QTest::newRow("link out") << QByteArray("/outside.js");
        QTest::newRow("folder linked out") << QByteArray("/linked/secret.js");
        QTest::newRow("folder") << QByteArray("/icons");
        QTest::newRow("folder with slash") << QByteArray("/icons/");
        QTest::newRow("type not served") << QByteArray("/notes.exe");
        QTest::newRow("missing") << QByteArray("/missing.js");
        QTest::newRow("store") << QByteArray("/corvane.db");
        QTest::newRow("too deep") << QByteArray("/a/b/c/d/e.js");
    }
    void nothingOutsideTheFolder() {
        QFETCH(QByteArray, target);
        const Response got = request(m_server->port(), "GET", target);
        QCOMPARE(got.status, 404);
        // "secret" is the content of the file outside, and "root:" is typical of /etc/passwd. An
        // error page that repeated a target such as "/.secret.js" would fail here too.
        QVERIFY(!got.body.contains("secret") && !got.body.contains("root:"));
    }

    // Only GET and HEAD read files; the WebSocket still upgrades on any path.
    void otherMethodsAndTheSocket() {
        // Both targets are files that GET serves, so the method alone causes the 404.
        QCOMPARE(request(m_server->port(), "POST", "/index.html").status, 404);
        QCOMPARE(request(m_server->port(), "DELETE", "/app.js").status, 404);
        WsClient client;
        QVERIFY(!client.connectAndRegister(m_server->url(), newDeviceKey()).isEmpty());
    }

    // Without a folder there is no page; --web sets one for a server without a settings file.
    void folderFromTheCommandLine() {
        // Default options set no webDir, so even "/" has nothing to serve.
        ServerProcess bare;
        QVERIFY(bare.start());
        QCOMPARE(request(bare.port(), "GET", "/").status, 404);
        ServerProcess::Options options;
        options.extraArguments = {QStringLiteral("--web"), m_web.path()};
        ServerProcess withOption(options);
        QVERIFY(withOption.start());
        const Response got = request(withOption.port(), "GET", "/");
        QCOMPARE(got.status, 200);
        QCOMPARE(got.body, QByteArray("<!doctype html><title>Corvane</title>"));
    }
};

// Runs on QCoreApplication, so the test needs no display.
QTEST_GUILESS_MAIN(TestServerWeb)
#include "test_server_web.moc"
