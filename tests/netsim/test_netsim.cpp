// Sessions between two homes behind NAT routers on a simulated internet (network namespaces made
// by netsim.sh): the real server and a real TURN relay (coturn) on the internet side, a host
// with its own X display in one home, a viewer in the other. Each case checks the path ICE
// chose, the video and a file that crosses byte for byte.

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

#include <memory>

#include "netsim_world.h"

using namespace corvane::netsim;

namespace {

bool isRelayed(const QJsonObject& connected) {
    return connected.value("local") == QLatin1String("relay") ||
           connected.value("remote") == QLatin1String("relay");
}

} // namespace

Q_DECLARE_METATYPE(Case)

class TestNetsim : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void sessionAcrossTheInternet_data();
    void sessionAcrossTheInternet();
    void noPathFailsCleanly();
    void lossyLinkKeepsThePictureMoving();
};

void TestNetsim::initTestCase() {
    if (::geteuid() != 0)
        QSKIP("the simulated internet needs root (network namespaces)");
    for (const char* tool : {"ip", "nft", "tc", "turnserver", "openssl", "Xvfb"})
        QVERIFY2(!QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty(), tool);
}

void TestNetsim::sessionAcrossTheInternet_data() {
    QTest::addColumn<Case>("netCase");
    QTest::addColumn<QString>("path"); // "direct", "relay", "relay only"
    QTest::newRow("cone NAT: addresses learnt through STUN") << Case{"cone"} << QStringLiteral("direct");
    QTest::newRow("symmetric NAT: through the relay") << Case{"symmetric"} << QStringLiteral("relay");
    QTest::newRow("relay only, across a cone NAT") << Case{"cone", true} << QStringLiteral("relay only");
    QTest::newRow("relay only, across a symmetric NAT")
        << Case{"symmetric", true} << QStringLiteral("relay only");
}

void TestNetsim::sessionAcrossTheInternet() {
    QFETCH(Case, netCase);
    QFETCH(QString, path);
    World world(netCase);
    QString failure;
    QVERIFY2(world.start(&failure), qPrintable(failure));
    world.startViewer(3);

    const auto connected = world.viewer->waitForEvent("connected", 60000);
    QVERIFY2(connected, qPrintable(world.logs()));
    const auto hostConnected = world.host->waitForEvent("connected", 30000);
    QVERIFY2(hostConnected, qPrintable(world.logs()));
    const QString pair =
        QStringLiteral("viewer %1 -> %2")
            .arg(connected->value("local").toString(), connected->value("remote").toString());
    if (path == u"direct") {
        // No relay, and across the routers only a reflexive address can have worked.
        QVERIFY2(!isRelayed(*connected), qPrintable(pair));
        const QStringList reflexive{QStringLiteral("srflx"), QStringLiteral("prflx")};
        QVERIFY2(reflexive.contains(connected->value("local").toString()) ||
                     reflexive.contains(connected->value("remote").toString()),
                 qPrintable(pair));
    } else if (path == u"relay") {
        // Each side's pair goes through the relay at one end at least (the other end may be the
        // address the peer's router gave the relay's packets).
        QVERIFY2(isRelayed(*connected), qPrintable(pair));
        QVERIFY2(isRelayed(*hostConnected), qPrintable(world.logs()));
    } else {
        // Neither side revealed an address of its own.
        QCOMPARE(connected->value("local").toString(), QStringLiteral("relay"));
        QCOMPARE(connected->value("remote").toString(), QStringLiteral("relay"));
        QCOMPARE(hostConnected->value("local").toString(), QStringLiteral("relay"));
    }

    // The host's screen reaches the viewer: pictures of the pattern, read back from the frames.
    const auto video = world.viewer->waitForEvent("video", 60000);
    QVERIFY2(video, qPrintable(world.logs()));
    QVERIFY2(video->value("pictures").toInt() >= 10, qPrintable(world.logs()));

    const qint64 size = 5 * 1024 * 1024;
    const QString source = world.dir() + QStringLiteral("/payload.bin");
    const QString sha = makeRandomFile(source, size);
    QVERIFY(!sha.isEmpty());
    const qint64 sentAt = QDateTime::currentMSecsSinceEpoch();
    world.host->write("send " + source.toUtf8());
    const auto received = world.viewer->waitForEvent("file", 120000);
    QVERIFY2(received, qPrintable(world.logs()));
    QCOMPARE(qint64(received->value("size").toDouble()), size);
    QCOMPARE(received->value("sha256").toString(), sha);
    const auto sent = world.host->waitForEvent("sent", 30000);
    QVERIFY(sent);
    qInfo("%s: %s; %.1f fps, latency p50 %.0f ms p95 %.0f ms; 5 MiB in %.1f s", QTest::currentDataTag(),
          qPrintable(pair), video->value("fps").toDouble(), video->value("p50").toDouble(),
          video->value("p95").toDouble(), (received->value("ms").toDouble() - double(sentAt)) / 1000.0);
}

void TestNetsim::noPathFailsCleanly() {
    // Both homes behind symmetric NATs and the relay down: no path exists.
    World world(Case{"symmetric", false, false});
    QString failure;
    QVERIFY2(world.start(&failure), qPrintable(failure));
    world.startViewer(3);
    const auto accepted = world.viewer->waitForEvent("accepted", 30000);
    QVERIFY2(accepted, qPrintable(world.logs()));
    const auto ended = world.viewer->waitForEvent("ended", 90000);
    QVERIFY2(ended, qPrintable(world.logs()));
    // Within the 30 s allowed for finding a path (a little more for a loaded machine).
    const double seconds = (ended->value("ms").toDouble() - accepted->value("ms").toDouble()) / 1000.0;
    qInfo("no path: ended %.1f s after the host accepted", seconds);
    QVERIFY2(seconds <= 40, qPrintable(QString::number(seconds)));
    QVERIFY2(!world.viewer->waitForEvent("connected", 0), qPrintable(world.logs()));
    // The host learns of it too, and neither program hangs.
    QVERIFY2(world.host->waitForEvent("ended", 30000), qPrintable(world.logs()));
    world.host->write("quit");
    QVERIFY2(world.host->waitForExit(20000), qPrintable(world.logs()));
}

void TestNetsim::lossyLinkKeepsThePictureMoving() {
    World world(Case{"cone", false, true, 2, 4000});
    QString failure;
    QVERIFY2(world.start(&failure), qPrintable(failure));
    world.startViewer(20);
    QVERIFY2(world.viewer->waitForEvent("connected", 60000), qPrintable(world.logs()));
    const auto video = world.viewer->waitForEvent("video", 90000);
    QVERIFY2(video, qPrintable(world.logs()));
    const QString figures = QString::fromUtf8(QJsonDocument(*video).toJson(QJsonDocument::Compact));
    qInfo("lossy link: %s", qPrintable(figures));
    QVERIFY2(video->value("fps").toDouble() >= 15, qPrintable(figures));
    // No stall over a second: a lost packet is sent again, a lost key frame asked for again, both
    // within a few round trips.
    QVERIFY2(video->value("maxGapMs").toDouble() <= 1000, qPrintable(figures));
    // The delay does not build up: the second half of the run is not later than the first.
    QVERIFY2(video->value("secondHalfP50").toDouble() <= video->value("firstHalfP50").toDouble() + 100,
             qPrintable(figures));
}

QTEST_GUILESS_MAIN(TestNetsim)

#include "test_netsim.moc"
