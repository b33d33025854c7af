// The area a host shares on an X screen with several monitors: the capture and the injected
// input must agree on it, or clicks land somewhere else than the technician sees.

#include "native/input_injector.h"
#include "support/futures.h"
#include "webrtc/media_stream.h"
#include "webrtc/peer_connection.h"
#include "webrtc/screen_area.h"
#include "webrtc/video_renderer.h"
#include "webrtc_test_util.h"

#include <QCursor>
#include <QGuiApplication>
#include <QPainter>
#include <QProcess>
#include <QRasterWindow>
#include <QTest>

#include <cstdio>

using namespace corvane;
using namespace corvane::webrtc;
using corvane::test::LoopbackPair;
using corvane::test::settle;

Q_DECLARE_METATYPE(QList<corvane::webrtc::Monitor>)

namespace {

// The X screen of this test: two monitors side by side, the right one primary.
constexpr QSize screenSize(2560, 1024);
const QRect leftMonitor(0, 0, 1280, 1024);
const QRect rightMonitor(1280, 0, 1280, 1024);

class ColourWindow : public QRasterWindow {
public:
    explicit ColourWindow(QColor colour) : m_colour(colour) { setFlags(Qt::FramelessWindowHint); }

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(QRect(QPoint(), size()), m_colour); }

private:
    QColor m_colour;
};

bool near(QColor actual, QColor expected) {
    return std::abs(actual.red() - expected.red()) < 40 && std::abs(actual.green() - expected.green()) < 40 &&
           std::abs(actual.blue() - expected.blue()) < 40;
}

} // namespace

class TestCaptureArea : public QObject {
    Q_OBJECT

private slots:
    void areaOfTheLayout_data();
    void areaOfTheLayout();
    void captureAndInputShareThePrimaryMonitor();
};

void TestCaptureArea::areaOfTheLayout_data() {
    QTest::addColumn<QList<Monitor>>("monitors");
    QTest::addColumn<QRect>("expected");
    const QSize screen(2560, 1024);
    QTest::newRow("no monitors: the whole screen") << QList<Monitor>{} << QRect(0, 0, 2560, 1024);
    QTest::newRow("the primary one, wherever listed")
        << QList<Monitor>{{QRect(0, 0, 1280, 1024), false}, {QRect(1280, 0, 1280, 1024), true}}
        << QRect(1280, 0, 1280, 1024);
    QTest::newRow("none primary: the first listed")
        << QList<Monitor>{{QRect(1280, 0, 1280, 1024), false}, {QRect(0, 0, 1280, 1024), false}}
        << QRect(1280, 0, 1280, 1024);
    QTest::newRow("clipped to the screen")
        << QList<Monitor>{{QRect(2000, 500, 1280, 1024), true}} << QRect(2000, 500, 560, 524);
    QTest::newRow("odd sizes cut to even")
        << QList<Monitor>{{QRect(1, 1, 1279, 1023), true}} << QRect(1, 1, 1278, 1022);
    QTest::newRow("off the screen: the whole screen")
        << QList<Monitor>{{QRect(4000, 0, 1280, 1024), true}} << QRect(0, 0, 2560, 1024);
    Q_UNUSED(screen);
}

void TestCaptureArea::areaOfTheLayout() {
    QFETCH(QList<Monitor>, monitors);
    QFETCH(QRect, expected);
    QCOMPARE(captureArea(monitors, QSize(2560, 1024)), expected);
}

void TestCaptureArea::captureAndInputShareThePrimaryMonitor() {
    // Each monitor shows its own colour.
    ColourWindow left(QColor(0x1E, 0x9E, 0x5A));
    ColourWindow right(QColor(0xD6, 0x00, 0x84));
    left.setGeometry(leftMonitor);
    right.setGeometry(rightMonitor);
    left.show();
    right.show();
    QVERIFY(QTest::qWaitForWindowExposed(&left));
    QVERIFY(QTest::qWaitForWindowExposed(&right));

    const QList<ScreenSource> sources = screenSources();
    QCOMPARE(sources.size(), 1);
    const ScreenSource& source = sources.first();
    const QRect shared(source.x, source.y, source.width, source.height);
    QCOMPARE(shared, rightMonitor);

    QFuture<std::shared_ptr<MediaStream>> capture = getDisplayMedia({source.id, 30.0});
    QVERIFY(settle(capture, 10000));
    std::shared_ptr<MediaStream> local = capture.result();
    LoopbackPair pair;
    pair.offerer->addTrack(local->tracks().first(), local);
    VideoRenderer renderer;
    renderer.initialize();
    connect(pair.answerer.get(), &PeerConnection::track,
            [&](std::shared_ptr<MediaStreamTrack>, QList<std::shared_ptr<MediaStream>> streams) {
                renderer.setSrcObject(streams.first());
            });
    QVERIFY(pair.negotiate());

    // The viewer sees the primary monitor alone, in its own size.
    QTRY_COMPARE_WITH_TIMEOUT(renderer.videoSize(), rightMonitor.size(), 30000);
    for (const QPoint probe : {QPoint(40, 40), QPoint(1240, 980), QPoint(200, 900)}) {
        QTRY_VERIFY2_WITH_TIMEOUT(near(renderer.currentFrame().pixelColor(probe), QColor(0xD6, 0x00, 0x84)),
                                  qPrintable(QStringLiteral("at %1,%2").arg(probe.x()).arg(probe.y())),
                                  10000);
    }

    // A point the technician picks on that picture lands on the same point of the screen.
    native::InputInjector injector;
    for (const QPointF at : {QPointF(0.25, 0.75), QPointF(0, 0), QPointF(1, 1)}) {
        injector.handle(QStringLiteral("mouseMove"),
                        {{QStringLiteral("x"), at.x()}, {QStringLiteral("y"), at.y()}});
        const QPoint expected = shared.topLeft() + QPoint(qRound(at.x() * (shared.width() - 1)),
                                                          qRound(at.y() * (shared.height() - 1)));
        QTRY_COMPARE_WITH_TIMEOUT(QCursor::pos(), expected, 5000);
    }

    QVERIFY(settle(local->dispose(), 10000));
    QVERIFY(settle(pair.offerer->close(), 10000));
    QVERIFY(settle(pair.answerer->close(), 10000));
}

namespace {

// An X server of this test's own, with two monitors made through XRandR. Returns the process
// (to stop at the end) and sets DISPLAY, before the application connects to any display.
QProcess* startTwoMonitorDisplay() {
    auto* xvfb = new QProcess;
    xvfb->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    xvfb->start(QStringLiteral("Xvfb"),
                {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                 QStringLiteral("0"),
                 QStringLiteral("%1x%2x24").arg(screenSize.width()).arg(screenSize.height()),
                 QStringLiteral("-noreset"), QStringLiteral("-nolisten"), QStringLiteral("tcp")});
    QByteArray number;
    while (!number.contains('\n') && xvfb->waitForReadyRead(30000))
        number += xvfb->readAllStandardOutput();
    if (!number.contains('\n'))
        qFatal("Xvfb did not start");
    const QString display = QStringLiteral(":") + QString::fromLatin1(number.trimmed());
    qputenv("DISPLAY", display.toLatin1());
    auto xrandr = [&](const QStringList& arguments) {
        QProcess run;
        run.start(QStringLiteral("xrandr"), QStringList{QStringLiteral("-d"), display} + arguments);
        if (!run.waitForFinished(30000) || run.exitCode() != 0)
            qFatal("xrandr %s failed: %s", qPrintable(arguments.join(u' ')),
                   run.readAllStandardError().constData());
    };
    auto geometry = [](QRect r) {
        return QStringLiteral("%1/300x%2/240+%3+%4").arg(r.width()).arg(r.height()).arg(r.x()).arg(r.y());
    };
    // The left monitor takes the screen's one output; the right one is listed first, as primary.
    xrandr({QStringLiteral("--setmonitor"), QStringLiteral("*right"), geometry(rightMonitor),
            QStringLiteral("none")});
    xrandr({QStringLiteral("--setmonitor"), QStringLiteral("left"), geometry(leftMonitor),
            QStringLiteral("screen")});
    return xvfb;
}

} // namespace

int main(int argc, char** argv) {
    QProcess* xvfb = startTwoMonitorDisplay();
    qputenv("QT_QPA_PLATFORM", "xcb");
    int result = 0;
    {
        QGuiApplication app(argc, argv);
        TestCaptureArea test;
        result = QTest::qExec(&test, argc, argv);
    }
    xvfb->terminate();
    xvfb->waitForFinished(10000);
    delete xvfb;
    return result;
}

#include "test_capture_area.moc"
