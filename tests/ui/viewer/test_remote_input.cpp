// The remote view's rules: picture geometry, move coalescing, buttons, gestures and keys, first
// on RemoteInput alone, then as Qt events fed into a RemoteView whose messages cross a real data
// channel.
#include "channel_pair.h"

#include "hosting/key_tables.h"
#include "session/transfer.h"
#include "ui/viewer/remote_input.h"
#include "ui/viewer/remote_view.h"
#include "webrtc/video_renderer.h"

#include <QJsonDocument>
#include <QLineEdit>
#include <QPointingDevice>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <memory>

using namespace corvane;
using namespace corvane::test;

namespace {

QString text(const QJsonObject& message) {
    return QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact));
}

// Messages as compact text, in order, so a whole sequence compares at once.
struct Sink {
    QStringList sent;
    RemoteInput::Send send() {
        return [this](const QJsonObject& message) { sent << text(message); };
    }
};

QString mm(double x, double y) {
    return text({{"t", "mm"}, {"x", x}, {"y", y}});
}
QString mb(double x, double y, int b, bool d) {
    return text({{"t", "mb"}, {"x", x}, {"y", y}, {"b", b}, {"d", d}});
}
QString ms(double dx, double dy) {
    return text({{"t", "ms"}, {"dx", dx}, {"dy", dy}});
}
QString k(int h, bool d) {
    return text({{"t", "k"}, {"h", h}, {"d", d}});
}

constexpr quint32 keyboard(int usage) {
    return (0x07u << 16) | quint32(usage);
}

// A view of 200 × 100 showing a 200 × 100 picture: view units are picture units ÷ 200, ÷ 100.
struct Input {
    Sink sink;
    qint64 now = 100000;
    RemoteInput input{sink.send(), [this] { return now; }};
    Input() {
        input.setViewSize(QSizeF(200, 100));
        input.setVideoSize(QSizeF(200, 100));
    }
};

} // namespace

class TestRemoteInput : public QObject {
    Q_OBJECT
private slots:
    void fitLetterboxes_data() {
        QTest::addColumn<QSizeF>("view");
        QTest::addColumn<QSizeF>("video");
        QTest::addColumn<QRectF>("rect");
        QTest::newRow("same shape") << QSizeF(960, 540) << QSizeF(1920, 1080) << QRectF(0, 0, 960, 540);
        QTest::newRow("bands left and right")
            << QSizeF(1000, 540) << QSizeF(1920, 1080) << QRectF(20, 0, 960, 540);
        QTest::newRow("bands top and bottom")
            << QSizeF(960, 600) << QSizeF(1920, 1080) << QRectF(0, 30, 960, 540);
        QTest::newRow("upscaled") << QSizeF(400, 400) << QSizeF(100, 50) << QRectF(0, 100, 400, 200);
        QTest::newRow("no video") << QSizeF(960, 540) << QSizeF(0, 1080) << QRectF();
        QTest::newRow("no view") << QSizeF(0, 540) << QSizeF(1920, 1080) << QRectF();
    }
    void fitLetterboxes() {
        QFETCH(QSizeF, view);
        QFETCH(QSizeF, video);
        QFETCH(QRectF, rect);
        QCOMPARE(fit(view, video.width(), video.height()), rect);
    }

    void normalizeUndoesZoom_data() {
        QTest::addColumn<QPointF>("position");
        QTest::addColumn<QRectF>("videoRect");
        QTest::addColumn<qreal>("scale");
        QTest::addColumn<QPointF>("offset");
        QTest::addColumn<QPointF>("expected");
        const QRectF full(0, 0, 200, 100);
        QTest::newRow("centre") << QPointF(100, 50) << full << 1.0 << QPointF() << QPointF(0.5, 0.5);
        QTest::newRow("zoom 2, centre")
            << QPointF(100, 50) << full << 2.0 << QPointF() << QPointF(0.25, 0.25);
        QTest::newRow("zoom 2, panned")
            << QPointF(100, 50) << full << 2.0 << QPointF(-200, -100) << QPointF(0.75, 0.75);
        QTest::newRow("left band") << QPointF(5, 50) << QRectF(20, 0, 160, 100) << 1.0 << QPointF()
                                   << QPointF(0, 0.5);
        QTest::newRow("left of the view") << QPointF(-40, 30) << full << 1.0 << QPointF() << QPointF(0, 0.3);
        QTest::newRow("below the view") << QPointF(50, 180) << full << 1.0 << QPointF() << QPointF(0.25, 1);
    }
    void normalizeUndoesZoom() {
        QFETCH(QPointF, position);
        QFETCH(QRectF, videoRect);
        QFETCH(qreal, scale);
        QFETCH(QPointF, offset);
        QFETCH(QPointF, expected);
        const auto n = normalize(position, videoRect, scale, offset);
        QVERIFY(n);
        QCOMPARE(*n, expected);
        QVERIFY(!normalize(position, QRectF(), scale, offset));
    }

    void clampOffsetKeepsTheViewCovered_data() {
        QTest::addColumn<QPointF>("offset");
        QTest::addColumn<qreal>("scale");
        QTest::addColumn<QPointF>("expected");
        QTest::newRow("scale 1 is always 0") << QPointF(-30, 20) << 1.0 << QPointF(0, 0);
        QTest::newRow("positive is 0") << QPointF(10, 10) << 2.0 << QPointF(0, 0);
        QTest::newRow("within") << QPointF(-50, -20) << 2.0 << QPointF(-50, -20);
        QTest::newRow("beyond") << QPointF(-900, -900) << 3.0 << QPointF(-400, -200);
    }
    void clampOffsetKeepsTheViewCovered() {
        QFETCH(QPointF, offset);
        QFETCH(qreal, scale);
        QFETCH(QPointF, expected);
        QCOMPARE(clampOffset(offset, QSizeF(200, 100), scale), expected);
    }

    void twoFingerDecision_data() {
        QTest::addColumn<qreal>("factor");
        QTest::addColumn<qreal>("scale");
        QTest::addColumn<QPointF>("focal");
        QTest::addColumn<int>("decision");
        const QPointF start(100, 100);
        QTest::newRow("pinch out") << 1.07 << 1.0 << start << int(TwoFinger::zoom);
        QTest::newRow("pinch in") << 0.93 << 1.0 << start << int(TwoFinger::zoom);
        QTest::newRow("small pinch, still") << 1.05 << 1.0 << start << int(TwoFinger::undecided);
        QTest::newRow("pan at zoom 1") << 1.0 << 1.0 << QPointF(109, 100) << int(TwoFinger::scroll);
        QTest::newRow("short pan") << 1.0 << 1.0 << QPointF(105, 105) << int(TwoFinger::undecided);
        QTest::newRow("pan while zoomed") << 1.0 << 2.0 << QPointF(130, 100) << int(TwoFinger::zoom);
    }
    void twoFingerDecision() {
        QFETCH(qreal, factor);
        QFETCH(qreal, scale);
        QFETCH(QPointF, focal);
        QFETCH(int, decision);
        QCOMPARE(int(decideTwoFinger(factor, scale, QPointF(100, 100), focal)), decision);
    }

    // One "mm" per 16 ms with the newest position: the first at once, the next when 16 ms have
    // passed since it, a third before then replacing the second.
    void movesAreCoalesced() {
        Input f;
        f.input.move(QPointF(20, 10));
        QCOMPARE(f.sink.sent, QStringList{mm(0.1, 0.1)});
        f.now += 5;
        f.input.move(QPointF(40, 20));
        QCOMPARE(f.sink.sent.size(), 1);
        QCOMPARE(f.input.moveTimerInterval(), 11);
        f.now += 3;
        f.input.move(QPointF(60, 30));
        QCOMPARE(f.input.moveTimerInterval(), 11); // the running timer is kept
        QTRY_COMPARE(f.sink.sent.size(), 2);
        QCOMPARE(f.sink.sent.last(), mm(0.3, 0.3));
        QVERIFY(!f.input.moveScheduled());

        // After a quiet period a move goes out at once again.
        f.now += 100;
        f.input.move(QPointF(100, 50));
        QCOMPARE(f.sink.sent.last(), mm(0.5, 0.5));
        // Without a picture nothing can be placed: the pending move is dropped.
        f.now += 5;
        f.input.move(QPointF(10, 10));
        f.input.setVideoSize(QSizeF());
        f.input.move(QPointF(20, 20));
        f.input.flushMove();
        QCOMPARE(f.sink.sent.size(), 3);
    }

    void buttonsFlushTheMoveAndFollowTheMask() {
        Input f;
        f.input.move(QPointF(20, 10)); // sent at once
        f.now += 4;
        f.input.pointerDown(QPointF(40, 20), 1);
        f.now += 4;
        f.input.pointerMove(QPointF(60, 20)); // waits for its slot
        f.input.pointerDown(QPointF(60, 20), 1 | 2);
        f.input.pointerUp(QPointF(60, 20), 1);
        f.input.pointerUp(QPointF(80, 20), 0);
        QCOMPARE(f.sink.sent,
                 (QStringList{mm(0.1, 0.1), mm(0.2, 0.2), mb(0.2, 0.2, 0, true), mm(0.3, 0.2),
                              mb(0.3, 0.2, 1, true), mb(0.3, 0.2, 1, false), mb(0.4, 0.2, 0, false)}));
        QVERIFY(!f.input.moveScheduled()); // the button carried the position
        QCOMPARE(f.input.buttons(), 0);

        // Two buttons changing in one event: index order.
        f.sink.sent.clear();
        f.now += 100;
        f.input.syncButtons(QPointF(100, 50), 4 | 1);
        QCOMPARE(f.sink.sent, (QStringList{mb(0.5, 0.5, 0, true), mb(0.5, 0.5, 2, true)}));
    }

    void touchGestures() {
        Input f;
        // A tap and a long press are clicks of the primary and secondary button.
        f.input.tap(QPointF(20, 10));
        f.now += 100;
        f.input.longPress(QPointF(40, 20));
        QCOMPARE(f.sink.sent, (QStringList{mm(0.1, 0.1), mb(0.1, 0.1, 0, true), mb(0.1, 0.1, 0, false),
                                           mm(0.2, 0.2), mb(0.2, 0.2, 1, true), mb(0.2, 0.2, 1, false)}));

        // A one-finger drag presses where the finger went down and releases where it lifted.
        f.sink.sent.clear();
        f.now += 100;
        f.input.scaleStart(QPointF(20, 10), 1);
        f.input.scaleUpdate(QPointF(60, 10), 1, 1);
        f.now += 100;
        f.input.scaleUpdate(QPointF(100, 10), 1, 1);
        f.now += 100;
        f.input.scaleEnd();
        QCOMPARE(f.sink.sent, (QStringList{mm(0.1, 0.1), mb(0.1, 0.1, 0, true), mm(0.5, 0.1), mm(0.5, 0.1),
                                           mb(0.5, 0.1, 0, false)}));
        QVERIFY(!f.input.dragging());

        // Two fingers panning at zoom 1 scroll 1.5 times the movement, the other way round.
        f.sink.sent.clear();
        f.input.scaleStart(QPointF(100, 50), 2);
        f.input.scaleUpdate(QPointF(100, 46), 1, 2); // 4 units: undecided
        QVERIFY(f.sink.sent.isEmpty());
        f.input.scaleUpdate(QPointF(100, 40), 1, 2);   // 10 units from the start: scroll by the last 6
        f.input.scaleUpdate(QPointF(104, 40), 1.2, 2); // stays a scroll whatever the fingers do
        f.input.scaleEnd();
        QCOMPARE(f.sink.sent, (QStringList{ms(-0.0, 9), ms(-6, -0.0)}));
        QCOMPARE(f.input.scale(), 1.0);

        // A pinch zooms about the fingers, sends nothing, and stays within 1 to 5.
        f.sink.sent.clear();
        f.input.scaleStart(QPointF(50, 50), 2);
        f.input.scaleUpdate(QPointF(50, 50), 2, 2);
        QCOMPARE(f.input.scale(), 2.0);
        QCOMPARE(f.input.offset(), QPointF(-50, -50)); // the point under the fingers stays there
        f.input.scaleUpdate(QPointF(50, 50), 9, 2);
        QCOMPARE(f.input.scale(), 5.0);
        f.input.scaleUpdate(QPointF(50, 50), 0.2, 2);
        QCOMPARE(f.input.scale(), 1.0);
        f.input.scaleUpdate(QPointF(50, 50), 3, 2);
        f.input.scaleEnd();
        QVERIFY(f.sink.sent.isEmpty());
        // Zoomed in, a two-finger pan moves the picture, never past its edges.
        f.input.scaleStart(QPointF(50, 50), 2);
        f.input.scaleUpdate(QPointF(400, 400), 1, 2);
        f.input.scaleEnd();
        QCOMPARE(f.input.offset(), QPointF(0, 0));
        QVERIFY(f.sink.sent.isEmpty());
        f.input.resetZoom();
        QCOMPARE(f.input.scale(), 1.0);
        QCOMPARE(f.input.offset(), QPointF());
    }

    void keysOfTheKeyboardPageOnly() {
        Input f;
        QVERIFY(f.input.key(keyboard(4), true));           // A
        QVERIFY(f.input.key(keyboard(225), true));         // left Shift
        QVERIFY(f.input.key(keyboard(4), true));           // repeat
        QVERIFY(!f.input.key((0x0Cu << 16) | 0xCD, true)); // play/pause, consumer page
        QVERIFY(f.input.key(keyboard(4), false));
        QVERIFY(f.input.key(keyboard(6), true));
        f.input.focusLost();
        QCOMPARE(f.sink.sent, (QStringList{k(4, true), k(225, true), k(4, true), k(4, false), k(6, true),
                                           k(225, false), k(6, false)}));
        QVERIFY(f.input.pressedKeys().isEmpty());
    }

    void xKeyCodesToUsages_data() {
        QTest::addColumn<int>("xKeyCode");
        QTest::addColumn<int>("usage");
        QTest::newRow("A") << 38 << 4;
        QTest::newRow("1") << 10 << 30;
        QTest::newRow("Return") << 36 << 40;
        QTest::newRow("backslash") << 51 << 49; // shared with non-US hash: one usage per key
        QTest::newRow("left Shift") << 50 << 225;
        QTest::newRow("right Super") << 134 << 231;
        QTest::newRow("F12") << 96 << 69;
        QTest::newRow("play/pause") << 172 << -1;
        QTest::newRow("volume up") << 123 << -1;
        QTest::newRow("nothing") << 0 << -1;
    }
    void xKeyCodesToUsages() {
        QFETCH(int, xKeyCode);
        QFETCH(int, usage);
        const auto found = hidUsageForXKeyCode(xKeyCode);
        QCOMPARE(found ? int(*found & 0xFFFF) : -1, usage);
        if (found)
            QCOMPARE(int(*found >> 16), keyboardUsagePage);
    }

    // The viewer's table is the host's read backwards: every key the host can press is one the
    // viewer can send, and it arrives as the same key.
    void inverseTableRoundTrips() {
        for (const KeyMapping& entry : linuxKeyTable()) {
            const auto usage = hidUsageForXKeyCode(entry.code + xKeyCodeOffset);
            QVERIFY2(usage, qPrintable(QString::number(entry.usage)));
            QCOMPARE(lookupKey(linuxKeyTable(), int(*usage & 0xFFFF)), std::optional<int>(entry.code));
        }
    }

    // Qt events into a real view; its messages cross a real data channel.
    void viewEventsBecomeMessages() {
        ChannelPair pair;
        ChannelRecorder received(*pair.offererChannel);
        std::shared_ptr<SessionData> data;
        QVERIFY(pair.connect([&](std::shared_ptr<webrtc::DataChannel> channel) {
            data = std::make_shared<SessionData>(channel);
        }));
        QTRY_VERIFY(data && data->isOpen());

        webrtc::VideoRenderer renderer; // no frames: the view is told the size below
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* view = new RemoteView(renderer, &window);
        auto* other = new QLineEdit(&window);
        layout->addWidget(view);
        layout->addWidget(other);
        window.resize(200, 140);
        window.show();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        QCOMPARE(view->accessibleName(), QStringLiteral("schermo remoto"));
        QTRY_VERIFY(view->hasFocus()); // asked for when first shown
        view->setData(data);
        view->input().setVideoSize(QSizeF(view->width(), view->height()));
        const QPointF unit(1.0 / view->width(), 1.0 / view->height());
        const auto at = [&](double x, double y) {
            return QPoint(qRound(x / unit.x()), qRound(y / unit.y()));
        };
        const auto n = [&](const QPoint& p) { return QPointF(p.x() * unit.x(), p.y() * unit.y()); };

        QStringList expected;
        // A right click: "mm" at the exact place first, then press and release.
        const QPoint p = at(0.25, 0.5);
        QTest::mousePress(view, Qt::RightButton, {}, p);
        QTest::mouseRelease(view, Qt::RightButton, {}, p);
        expected << mm(n(p).x(), n(p).y()) << mb(n(p).x(), n(p).y(), 1, true)
                 << mb(n(p).x(), n(p).y(), 1, false);

        // A wheel notch towards the user scrolls towards the end; a trackpad reports pixels.
        QWheelEvent wheel(QPointF(p), view->mapToGlobal(QPointF(p)), QPoint(), QPoint(0, -120), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(view, &wheel);
        QWheelEvent pan(QPointF(p), view->mapToGlobal(QPointF(p)), QPoint(3, 7), QPoint(24, 56), Qt::NoButton,
                        Qt::NoModifier, Qt::ScrollUpdate, false);
        QApplication::sendEvent(view, &pan);
        expected << ms(-0.0, 50) << ms(-3, -7);

        // Keys by their X key code: A, then a media key the view leaves alone.
        QKeyEvent press(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, 38, 0x61, 0, QStringLiteral("a"));
        QApplication::sendEvent(view, &press);
        QVERIFY(press.isAccepted());
        QKeyEvent media(QEvent::KeyPress, Qt::Key_MediaPlay, Qt::NoModifier, 172, 0, 0);
        media.setAccepted(false);
        QApplication::sendEvent(view, &media);
        QVERIFY(!media.isAccepted());
        QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier, 23, 0, 0);
        QApplication::sendEvent(view, &tab);
        QVERIFY(view->hasFocus()); // Tab goes to the remote side, not to the next field
        expected << k(4, true) << k(43, true);
        // The chat field takes the focus while A and Tab are held: both are released there.
        other->setFocus();
        QTRY_VERIFY(other->hasFocus());
        expected << k(4, false) << k(43, false);

        // A touch tap: "mm", press, release of the primary button.
        // The device unregisters itself when deleted.
        const std::unique_ptr<QPointingDevice> screen(QTest::createTouchDevice());
        const QPoint t = at(0.5, 0.25);
        QTest::touchEvent(view, screen.get()).press(0, t);
        QTest::touchEvent(view, screen.get()).release(0, t);
        expected << mm(n(t).x(), n(t).y()) << mb(n(t).x(), n(t).y(), 0, true)
                 << mb(n(t).x(), n(t).y(), 0, false);

        QTRY_COMPARE_WITH_TIMEOUT(received.texts.size(), int(expected.size()), 10000);
        QStringList got;
        for (const QJsonObject& message : received.texts)
            got << text(message);
        QCOMPARE(got, expected);
        data->dispose();
        pair.close();
    }

    void fitButtonOnlyWhileZoomed() {
        webrtc::VideoRenderer renderer;
        RemoteView view(renderer);
        view.resize(200, 100);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        view.input().setVideoSize(QSizeF(200, 100));
        QVERIFY(!view.fitButton()->isVisible());
        QCOMPARE(view.fitButton()->toolTip(), QStringLiteral("Adatta allo schermo"));
        view.input().scaleStart(QPointF(100, 50), 2);
        view.input().scaleUpdate(QPointF(100, 50), 2.5, 2);
        view.input().scaleEnd();
        QVERIFY(view.fitButton()->isVisible());
        view.fitButton()->click();
        QCOMPARE(view.input().scale(), 1.0);
        QVERIFY(!view.fitButton()->isVisible());
    }
};

QTEST_MAIN(TestRemoteInput)
#include "test_remote_input.moc"
