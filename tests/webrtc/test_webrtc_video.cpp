// Screen capture on the real X display, sent over a loopback peer connection, decoded and shown
// by the viewer's renderer.

#include "support/futures.h"
#include "webrtc/media_stream.h"
#include "webrtc/media_stream_impl.h"
#include "webrtc/peer_connection.h"
#include "webrtc/video_adaptation.h"
#include "webrtc/video_renderer.h"
#include "webrtc/webrtc_error.h"
#include "webrtc_test_util.h"

#include <QGuiApplication>
#include <QPainter>
#include <QProcess>
#include <QRasterWindow>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>

#include <cstdio>
#include <cstring>

using namespace corvane;
using namespace corvane::webrtc;
using corvane::test::LoopbackPair;
using corvane::test::settle;
using corvane::test::spin;

namespace {

// A borderless window over the whole screen in one colour: what the capture must show.
class ColourWindow : public QRasterWindow {
public:
    void setColour(QColor colour) {
        m_colour = colour;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(QRect(QPoint(), size()), m_colour); }

private:
    QColor m_colour = Qt::black;
};

bool near(QColor actual, QColor expected) {
    // The picture went through YUV 4:2:0 and H.264; colours come back close, not equal.
    return std::abs(actual.red() - expected.red()) < 40 && std::abs(actual.green() - expected.green()) < 40 &&
           std::abs(actual.blue() - expected.blue()) < 40;
}

QString describe(QColor c) {
    return QStringLiteral("rgb(%1,%2,%3)").arg(c.red()).arg(c.green()).arg(c.blue());
}

} // namespace

class TestWebrtcVideo : public QObject {
    Q_OBJECT

private slots:
    void screenSourcesListTheDisplay();
    void noDisplayMeansNoScreens();
    void unknownSourceFails();
    void viewerShowsTheCapturedScreen();
};

void TestWebrtcVideo::screenSourcesListTheDisplay() {
    const QList<ScreenSource> sources = screenSources();
    QCOMPARE(sources.size(), 1);
    const QSize screen =
        QGuiApplication::primaryScreen()->size() * QGuiApplication::primaryScreen()->devicePixelRatio();
    QCOMPARE(QSize(sources.first().width, sources.first().height), screen);
    QCOMPARE(sources.first().id, qEnvironmentVariable("DISPLAY"));
    QVERIFY(!sources.first().name.isEmpty());
}

void TestWebrtcVideo::noDisplayMeansNoScreens() {
    // The list is made in a child process: this one is tied to its display.
    auto countIn = [](const QProcessEnvironment& env) {
        QProcess child;
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--count-screens")});
        if (!child.waitForFinished(30000))
            return QByteArray("timeout");
        return child.readAllStandardOutput().trimmed();
    };
    QProcessEnvironment withDisplay = QProcessEnvironment::systemEnvironment();
    QCOMPARE(countIn(withDisplay), QByteArray("1"));
    QProcessEnvironment without = withDisplay;
    without.remove(QStringLiteral("DISPLAY"));
    QCOMPARE(countIn(without), QByteArray("0"));
    // A display that does not exist is no display either.
    without.insert(QStringLiteral("DISPLAY"), QStringLiteral(":977"));
    QCOMPARE(countIn(without), QByteArray("0"));
}

void TestWebrtcVideo::unknownSourceFails() {
    QFuture<std::shared_ptr<MediaStream>> capture = getDisplayMedia({QStringLiteral(":977"), 30.0});
    QVERIFY(settle(capture, 10000));
    QString message;
    try {
        capture.result();
    } catch (const WebRtcError& error) {
        message = error.message();
    }
    QVERIFY(!message.isEmpty());
}

void TestWebrtcVideo::viewerShowsTheCapturedScreen() {
    QScreen* screen = QGuiApplication::primaryScreen();
    const QSize screenSize = screen->size() * screen->devicePixelRatio();
    ColourWindow window;
    window.setFlags(Qt::FramelessWindowHint);
    window.setGeometry(screen->geometry());
    const QColor magenta(0xD6, 0x00, 0x84);
    const QColor green(0x1E, 0x9E, 0x5A);
    window.setColour(magenta);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    const QList<ScreenSource> sources = screenSources();
    QVERIFY(!sources.isEmpty());
    QFuture<std::shared_ptr<MediaStream>> capture = getDisplayMedia({sources.first().id, 30.0});
    QVERIFY(settle(capture, 10000));
    std::shared_ptr<MediaStream> local = capture.result();
    QVERIFY(local);
    QCOMPARE(local->tracks().size(), 1);
    std::shared_ptr<MediaStreamTrack> localTrack = local->tracks().first();
    QCOMPARE(localTrack->kind(), QStringLiteral("video"));
    QVERIFY(!localTrack->isRemote());

    LoopbackPair pair;
    QVERIFY(pair.offerer->addTrack(localTrack, local));
    QVERIFY(!pair.offerer->addTrack(localTrack, local)); // a track is sent once

    VideoRenderer renderer;
    renderer.initialize();
    QVERIFY(renderer.isInitialized());
    QSignalSpy sizes(&renderer, &VideoRenderer::videoSizeChanged);
    QList<std::shared_ptr<MediaStream>> remoteStreams;
    connect(pair.answerer.get(), &PeerConnection::track,
            [&](std::shared_ptr<MediaStreamTrack> track, QList<std::shared_ptr<MediaStream>> streams) {
                QVERIFY(track->isRemote());
                QVERIFY(!streams.isEmpty());
                remoteStreams = streams;
                renderer.setSrcObject(streams.first());
            });
    QVERIFY(pair.negotiate());
    QTRY_COMPARE_WITH_TIMEOUT(pair.answerer->connectionState(), PeerConnectionState::connected, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(!remoteStreams.isEmpty(), 20000);
    QCOMPARE(remoteStreams.first()->tracks().size(), 1);

    // Frames of the screen's size, showing what is on it.
    QTRY_COMPARE_WITH_TIMEOUT(renderer.videoSize(), screenSize, 20000);
    QCOMPARE(sizes.size(), 1);
    QCOMPARE(sizes.first().first().toSize(), screenSize);
    // (Away from the middle, where the captured pointer sits.)
    const QPoint probe(screenSize.width() * 3 / 4, screenSize.height() * 3 / 4);
    QTRY_VERIFY2_WITH_TIMEOUT(near(renderer.currentFrame().pixelColor(probe), magenta),
                              qPrintable(describe(renderer.currentFrame().pixelColor(probe))), 10000);

    // While the screen stands still only a repeat a second goes out, and the viewer keeps
    // showing the picture.
    spin(1500);
    const quint64 before = renderer.framesRendered();
    spin(3000);
    const quint64 inThreeSeconds = renderer.framesRendered() - before;
    QVERIFY2(inThreeSeconds >= 1 && inThreeSeconds <= 6, qPrintable(QString::number(inThreeSeconds)));
    QVERIFY(near(renderer.currentFrame().pixelColor(probe), magenta));

    // A change on the screen reaches the viewer.
    window.setColour(green);
    QTRY_VERIFY2_WITH_TIMEOUT(near(renderer.currentFrame().pixelColor(probe), green),
                              qPrintable(describe(renderer.currentFrame().pixelColor(probe))), 5000);

    // On a poor link the picture goes out smaller, and back at full size once the link recovers;
    // the viewer's frames follow and still show the screen.
    GstElement* captureBin = localTrack->impl().captureBin.get();
    const QSize half((screenSize.width() / 2 + 1) / 2 * 2, (screenSize.height() / 2 + 1) / 2 * 2);
    setPictureScale(captureBin, 0.5);
    QTRY_COMPARE_WITH_TIMEOUT(renderer.videoSize(), half, 10000);
    const QPoint halfProbe(half.width() * 3 / 4, half.height() * 3 / 4);
    QTRY_VERIFY2_WITH_TIMEOUT(near(renderer.currentFrame().pixelColor(halfProbe), green),
                              qPrintable(describe(renderer.currentFrame().pixelColor(halfProbe))), 5000);
    window.setColour(magenta);
    QTRY_VERIFY2_WITH_TIMEOUT(near(renderer.currentFrame().pixelColor(halfProbe), magenta),
                              qPrintable(describe(renderer.currentFrame().pixelColor(halfProbe))), 5000);
    setPictureScale(captureBin, 1.0);
    QTRY_COMPARE_WITH_TIMEOUT(renderer.videoSize(), screenSize, 10000);
    QTRY_VERIFY2_WITH_TIMEOUT(near(renderer.currentFrame().pixelColor(probe), magenta),
                              qPrintable(describe(renderer.currentFrame().pixelColor(probe))), 5000);

    // Stopping the track ends the frames; disposing the stream twice is harmless.
    QVERIFY(settle(localTrack->stop(), 10000));
    spin(500);
    const quint64 afterStop = renderer.framesRendered();
    spin(1000);
    QCOMPARE(renderer.framesRendered(), afterStop);
    QVERIFY(settle(local->dispose(), 10000));
    QVERIFY(settle(local->dispose(), 1000));
    QVERIFY(local->tracks().isEmpty());

    // A disposed renderer shows nothing more.
    renderer.dispose();
    QVERIFY(renderer.isDisposed());
    QVERIFY(renderer.currentFrame().isNull());

    QVERIFY(settle(pair.offerer->close(), 10000));
    QVERIFY(settle(pair.answerer->close(), 10000));
}

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--count-screens") == 0) {
        QCoreApplication app(argc, argv);
        std::printf("%lld\n", static_cast<long long>(screenSources().size()));
        return 0;
    }
    QGuiApplication app(argc, argv);
    TestWebrtcVideo test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_webrtc_video.moc"
