// Two real webrtcbin peer connections in one process, ICE on 127.0.0.1: connection, candidates,
// the data channel both ways, back-pressure and closing.

#include "support/futures.h"
#include "webrtc/ice_servers.h"
#include "webrtc/peer_connection.h"
#include "webrtc/webrtc_error.h"
#include "webrtc_test_util.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTest>

using namespace corvane;
using namespace corvane::webrtc;
using corvane::test::LoopbackPair;
using corvane::test::settle;
using corvane::test::spin;

namespace {

// One side's view of its data channel: what it received and how often it saw it open.
struct ChannelProbe {
    std::shared_ptr<DataChannel> channel;
    int opens = 0;
    QList<DataChannelState> states;
    QStringList texts;
    QList<QByteArray> binaries;

    void attach(std::shared_ptr<DataChannel> c) {
        channel = std::move(c);
        if (channel->state() == DataChannelState::open)
            ++opens;
        QObject::connect(channel.get(), &DataChannel::stateChanged, [this](DataChannelState s) {
            states << s;
            if (s == DataChannelState::open)
                ++opens;
        });
        QObject::connect(channel.get(), &DataChannel::textReceived, [this](const QString& t) { texts << t; });
        QObject::connect(channel.get(), &DataChannel::binaryReceived,
                         [this](const QByteArray& b) { binaries << b; });
    }
    bool isOpen() const { return channel && channel->state() == DataChannelState::open; }
};

QByteArray randomBytes(qsizetype size) {
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(bytes.data()), size / 4);
    return bytes;
}

// The connection-address field of a candidate line ("candidate:1 1 UDP 2015363327 127.0.0.1 ...").
QString candidateAddress(const QString& candidate) {
    const QStringList parts = candidate.split(u' ', Qt::SkipEmptyParts);
    return parts.size() > 4 ? parts[4] : QString();
}

// A connected pair with the offerer's channel "data" open on both sides.
struct ConnectedPair {
    LoopbackPair pair;
    ChannelProbe offerSide;
    ChannelProbe answerSide;

    bool start() {
        DataChannelInit init;
        init.protocol = QStringLiteral("sctp");
        std::shared_ptr<DataChannel> channel = pair.offerer->createDataChannel(QStringLiteral("data"), init);
        if (!channel)
            return false;
        offerSide.attach(channel);
        QObject::connect(pair.answerer.get(), &PeerConnection::dataChannel,
                         [this](std::shared_ptr<DataChannel> c) { answerSide.attach(std::move(c)); });
        if (!pair.negotiate())
            return false;
        QElapsedTimer timer;
        timer.start();
        while (!(offerSide.isOpen() && answerSide.isOpen()) && timer.elapsed() < 20000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return offerSide.isOpen() && answerSide.isOpen();
    }
};

} // namespace

class TestWebrtcConnection : public QObject {
    Q_OBJECT

private slots:
    void iceServers_data();
    void iceServers();
    void connectsOnLoopbackOnly();
    void dataChannelCarriesTextAndBinaryBothWays();
    void bufferedAmountRisesAndDrains();
    void refusedSends_data();
    void refusedSends();
    void closeEndsBothSides();
    void operationsAfterCloseFail();
    void connectionsReleaseTheirResources();
};

void TestWebrtcConnection::iceServers_data() {
    QTest::addColumn<QJsonArray>("servers");
    QTest::addColumn<QString>("stun");
    QTest::addColumn<QStringList>("turns");

    QTest::newRow("stun string") << QJsonArray{QJsonObject{{"urls", "stun:stun.example.org:3478"}}}
                                 << "stun://stun.example.org:3478" << QStringList{};
    QTest::newRow("first stun wins") << QJsonArray{QJsonObject{
                                            {"urls", QJsonArray{"stun:a.example:1", "stun:b.example:2"}}}}
                                     << "stun://a.example:1" << QStringList{};
    QTest::newRow("turn with credentials")
        << QJsonArray{QJsonObject{
               {"urls", QJsonArray{"turn:t.example:3478?transport=udp", "turns:t.example:5349"}},
               {"username", "1700000000:ab@c"},
               {"credential", "p/w:+="}}}
        << ""
        << QStringList{"turn://1700000000%3Aab%40c:p%2Fw%3A%2B%3D@t.example:3478?transport=udp",
                       "turns://1700000000%3Aab%40c:p%2Fw%3A%2B%3D@t.example:5349"};
    QTest::newRow("mixed, unknown and malformed skipped")
        << QJsonArray{QJsonObject{{"urls", "stun:s.example:19302"}}, QJsonObject{{"urls", "http://x"}},
                      QJsonObject{{"urls", 42}}, QJsonValue("stun:bare"),
                      QJsonObject{{"urls", "turn:t.example"}, {"username", "u"}, {"credential", "c"}}}
        << "stun://s.example:19302" << QStringList{"turn://u:c@t.example"};
    QTest::newRow("empty list") << QJsonArray{} << "" << QStringList{};
    // What follows the scheme lands beside the credentials in one URL: only a host, a port and
    // the transport may pass.
    const auto turn = [](const QString& url) {
        return QJsonArray{QJsonObject{{"urls", url}, {"username", "u"}, {"credential", "c"}}};
    };
    QTest::newRow("user info in the address") << turn("turn:evil@t.example:3478") << "" << QStringList{};
    QTest::newRow("second user info") << turn("turn:x:y@t.example") << "" << QStringList{};
    QTest::newRow("path after the address") << turn("turn:t.example/x@y") << "" << QStringList{};
    QTest::newRow("query beyond transport")
        << turn("turn:t.example:3478?transport=udp&x=@y") << "" << QStringList{};
    QTest::newRow("query other than transport") << turn("turn:t.example?user=x") << "" << QStringList{};
    QTest::newRow("fragment") << turn("turn:t.example#x") << "" << QStringList{};
    QTest::newRow("space inside") << turn("turn:t.example :3478") << "" << QStringList{};
    QTest::newRow("percent escape in host") << turn("turn:t%40x.example") << "" << QStringList{};
    QTest::newRow("port out of range") << turn("turn:t.example:65536") << "" << QStringList{};
    QTest::newRow("empty port") << turn("turn:t.example:") << "" << QStringList{};
    QTest::newRow("empty host") << turn("turn::3478") << "" << QStringList{};
    QTest::newRow("bad IPv6 literal") << turn("turn:[::1@x]:3478") << "" << QStringList{};
    QTest::newRow("IPv6 literal, TCP") << turn("TURN:[2001:db8::1]:3478?Transport=TCP") << ""
                                       << QStringList{"turn://u:c@[2001:db8::1]:3478?transport=tcp"};
    QTest::newRow("stun with user info skipped, next one taken")
        << QJsonArray{QJsonObject{
               {"urls", QJsonArray{"stun:x@s.example", "stun:s.example:3478?x", "stun:ok.example:3478"}}}}
        << "stun://ok.example:3478" << QStringList{};
}

void TestWebrtcConnection::iceServers() {
    QFETCH(QJsonArray, servers);
    QFETCH(QString, stun);
    QFETCH(QStringList, turns);
    const IceServerConfig config = parseIceServers(servers);
    QCOMPARE(config.stunServer, stun);
    QCOMPARE(config.turnServers, turns);
}

void TestWebrtcConnection::connectsOnLoopbackOnly() {
    LoopbackPair pair;
    QList<PeerConnectionState> offererStates, answererStates;
    connect(pair.offerer.get(), &PeerConnection::connectionStateChanged,
            [&](PeerConnectionState s) { offererStates << s; });
    connect(pair.answerer.get(), &PeerConnection::connectionStateChanged,
            [&](PeerConnectionState s) { answererStates << s; });
    // A data channel gives the offer something to negotiate.
    QVERIFY(pair.offerer->createDataChannel(QStringLiteral("data")));
    QCOMPARE(pair.offerer->connectionState(), PeerConnectionState::newState);
    QVERIFY(pair.negotiate());
    QTRY_COMPARE_WITH_TIMEOUT(pair.offerer->connectionState(), PeerConnectionState::connected, 20000);
    QTRY_COMPARE_WITH_TIMEOUT(pair.answerer->connectionState(), PeerConnectionState::connected, 20000);
    QVERIFY(offererStates.contains(PeerConnectionState::connected));
    QVERIFY(answererStates.contains(PeerConnectionState::connected));

    // Gathering ends with one empty candidate, and every real candidate is on loopback.
    QTRY_VERIFY_WITH_TIMEOUT(
        !pair.offererCandidates.isEmpty() && pair.offererCandidates.last().candidate.isEmpty(), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(
        !pair.answererCandidates.isEmpty() && pair.answererCandidates.last().candidate.isEmpty(), 20000);
    for (const auto* list : {&pair.offererCandidates, &pair.answererCandidates}) {
        QVERIFY(list->size() >= 2);
        for (qsizetype i = 0; i + 1 < list->size(); ++i) {
            const IceCandidate& c = list->at(i);
            QCOMPARE(candidateAddress(c.candidate), QStringLiteral("127.0.0.1"));
            QVERIFY(c.sdpMLineIndex.has_value());
            QVERIFY(c.sdpMid.has_value());
        }
        QCOMPARE(std::count_if(list->begin(), list->end(),
                               [](const IceCandidate& c) { return c.candidate.isEmpty(); }),
                 1);
    }
}

void TestWebrtcConnection::dataChannelCarriesTextAndBinaryBothWays() {
    ConnectedPair connected;
    QVERIFY(connected.start());
    ChannelProbe& host = connected.offerSide;
    ChannelProbe& viewer = connected.answerSide;
    QCOMPARE(viewer.channel->label(), QStringLiteral("data"));
    QCOMPARE(host.channel->label(), QStringLiteral("data"));

    const QString accents = QStringLiteral("Perché è già lì? Sì — città 🚀 ✓");
    const QString json = QStringLiteral(R"({"t":"chat","s":"ciao"})");
    const QByteArray piece = randomBytes(16384);
    const QByteArray small = QByteArray("\x00\x01\xff\xfe", 4);

    QVERIFY(host.channel->sendText(json));
    QVERIFY(host.channel->sendBinary(piece));
    QVERIFY(host.channel->sendText(accents));
    QVERIFY(viewer.channel->sendBinary(small));
    QVERIFY(viewer.channel->sendText(accents));
    QVERIFY(viewer.channel->sendBinary(piece));

    QTRY_COMPARE_WITH_TIMEOUT(viewer.texts.size(), 2, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(viewer.binaries.size(), 1, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(host.texts.size(), 1, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(host.binaries.size(), 2, 10000);
    QCOMPARE(viewer.texts, (QStringList{json, accents}));
    QCOMPARE(viewer.binaries.first(), piece);
    QCOMPARE(host.texts, QStringList{accents});
    QCOMPARE(host.binaries, (QList<QByteArray>{small, piece}));

    // Ordered delivery of many messages.
    for (int i = 0; i < 200; ++i)
        QVERIFY(host.channel->sendText(QString::number(i)));
    QTRY_COMPARE_WITH_TIMEOUT(viewer.texts.size(), 202, 10000);
    for (int i = 0; i < 200; ++i)
        QCOMPARE(viewer.texts[2 + i], QString::number(i));

    // The viewer's channel is often announced open and then reported open again: seen once.
    spin(300);
    QCOMPARE(host.opens, 1);
    QCOMPARE(viewer.opens, 1);
    QVERIFY(!host.states.contains(DataChannelState::closed));
    QVERIFY(!viewer.states.contains(DataChannelState::closed));
}

void TestWebrtcConnection::bufferedAmountRisesAndDrains() {
    ConnectedPair connected;
    QVERIFY(connected.start());
    DataChannel& sender = *connected.offerSide.channel;
    QCOMPARE(sender.bufferedAmount(), quint64(0));

    // Queue pieces without giving the stack time to send: the buffer must show them.
    const QByteArray piece = randomBytes(16384);
    const int pieces = 256; // 4 MiB
    quint64 highest = 0;
    for (int i = 0; i < pieces; ++i) {
        QVERIFY(sender.sendBinary(piece));
        highest = std::max(highest, sender.bufferedAmount());
    }
    QVERIFY2(highest >= 1024 * 1024, qPrintable(QString::number(highest)));
    QVERIFY(highest <= quint64(pieces) * 16384);
    QTRY_COMPARE_WITH_TIMEOUT(sender.bufferedAmount(), quint64(0), 30000);
    QTRY_COMPARE_WITH_TIMEOUT(connected.answerSide.binaries.size(), pieces, 30000);
    QCOMPARE(connected.answerSide.binaries.last(), piece);
}

void TestWebrtcConnection::refusedSends_data() {
    QTest::addColumn<bool>("binary");
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("accepted");
    // Neither end announces a maximum message size, so both hold to 65,536 bytes.
    QTest::newRow("text at the limit") << false << 65536 << true;
    QTest::newRow("text one byte over") << false << 65537 << false;
    QTest::newRow("binary at the limit") << true << 65536 << true;
    QTest::newRow("binary one byte over") << true << 65537 << false;
}

void TestWebrtcConnection::refusedSends() {
    QFETCH(bool, binary);
    QFETCH(int, size);
    QFETCH(bool, accepted);
    ConnectedPair connected;
    QVERIFY(connected.start());
    DataChannel& sender = *connected.offerSide.channel;
    const QByteArray bytes = randomBytes(size);
    const QString text(size, u'x');
    QCOMPARE(binary ? sender.sendBinary(bytes) : sender.sendText(text), accepted);
    QVERIFY(sender.sendText(QStringLiteral("still usable")));
    const QStringList expectedTexts =
        accepted && !binary ? QStringList{text, QStringLiteral("still usable")} : QStringList{"still usable"};
    QTRY_COMPARE_WITH_TIMEOUT(connected.answerSide.texts, expectedTexts, 10000);
    QCOMPARE(connected.answerSide.binaries,
             accepted && binary ? QList<QByteArray>{bytes} : QList<QByteArray>{});

    sender.close();
    QTRY_COMPARE_WITH_TIMEOUT(sender.state(), DataChannelState::closed, 10000);
    QVERIFY(!sender.sendText(QStringLiteral("late")));
    QVERIFY(!sender.sendBinary(QByteArray(16, 'x')));
    sender.close();
    // The peer sees its channel close too.
    QTRY_COMPARE_WITH_TIMEOUT(connected.answerSide.channel->state(), DataChannelState::closed, 10000);
    QVERIFY(!connected.answerSide.channel->sendText(QStringLiteral("late")));
}

void TestWebrtcConnection::closeEndsBothSides() {
    // A second, idle pair shows that the keepalives that notice a vanished peer do not end a
    // live connection that merely has nothing to say.
    ConnectedPair idle;
    QVERIFY(idle.start());
    ConnectedPair connected;
    QVERIFY(connected.start());
    PeerConnection& host = *connected.pair.offerer;
    PeerConnection& viewer = *connected.pair.answerer;
    QList<PeerConnectionState> viewerStates;
    connect(&viewer, &PeerConnection::connectionStateChanged,
            [&](PeerConnectionState s) { viewerStates << s; });

    QElapsedTimer timer;
    timer.start();
    QFuture<void> closing = host.close();
    QCOMPARE(host.connectionState(), PeerConnectionState::closed);
    QVERIFY(settle(closing, 10000));
    QVERIFY(!closing.isCanceled());
    // Harmless a second time.
    QFuture<void> again = host.close();
    QVERIFY(settle(again, 1000));
    QCOMPARE(connected.offerSide.channel->state(), DataChannelState::closed);
    QVERIFY(!connected.offerSide.channel->sendText(QStringLiteral("after close")));

    // The peer learns of it without any signaling: its channel closes at once (the close is sent
    // before the transport stops); its connection fails once ICE consent runs out (libnice
    // allows about 50 s after the last answered keepalive, so up to about 75 s).
    QTRY_COMPARE_WITH_TIMEOUT(connected.answerSide.channel->state(), DataChannelState::closed, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(viewer.connectionState() == PeerConnectionState::disconnected ||
                                 viewer.connectionState() == PeerConnectionState::failed ||
                                 viewer.connectionState() == PeerConnectionState::closed,
                             100000);
    qInfo("peer saw the end after %lld ms", qint64(timer.elapsed()));
    QVERIFY(!viewerStates.isEmpty());
    QVERIFY(settle(viewer.close(), 10000));

    QCOMPARE(idle.pair.offerer->connectionState(), PeerConnectionState::connected);
    QCOMPARE(idle.pair.answerer->connectionState(), PeerConnectionState::connected);
    QVERIFY(idle.answerSide.channel->sendText(QStringLiteral("still here")));
    QTRY_COMPARE_WITH_TIMEOUT(idle.offerSide.texts, QStringList{QStringLiteral("still here")}, 10000);
}

void TestWebrtcConnection::operationsAfterCloseFail() {
    PeerConnection connection{QJsonArray{}};
    QVERIFY(settle(connection.close(), 10000));
    QFuture<SessionDescription> offer = connection.createOffer();
    QVERIFY(settle(offer, 1000));
    bool failedWithError = false;
    try {
        offer.waitForFinished();
        offer.result();
    } catch (const WebRtcError& error) {
        failedWithError = !error.message().isEmpty();
    }
    QVERIFY(failedWithError);
    QCOMPARE(connection.createDataChannel(QStringLiteral("x")), nullptr);
}

void TestWebrtcConnection::connectionsReleaseTheirResources() {
    // Each connection holds sockets and threads; once it is gone (closed first or not) they must
    // be too, or a long-running program runs out of them session after session.
    auto openFiles = [] {
        return QDir(QStringLiteral("/proc/self/fd"))
            .entryList(QDir::NoDotAndDotDot | QDir::AllEntries)
            .size();
    };
    QList<qsizetype> counts;
    for (int round = 0; round < 4; ++round) {
        {
            ConnectedPair connected;
            QVERIFY(connected.start());
            if (round % 2)
                QVERIFY(settle(connected.pair.offerer->close()));
        }
        spin(1500);
        counts << openFiles();
    }
    // The first round may open what stays for the process (the X-less GStreamer registry, ...).
    QCOMPARE(counts[3], counts[1]);
    QCOMPARE(counts[2], counts[1]);
}

QTEST_GUILESS_MAIN(TestWebrtcConnection)
#include "test_webrtc_connection.moc"
