// How the sender's bitrate follows the link, from the receiver reports it gets once a second.

#include "webrtc/bitrate_controller.h"

#include <QTest>

using namespace corvane::webrtc;

class TestBitrateController : public QObject {
    Q_OBJECT

private slots:
    void limitsFollowTheCapturedSize_data();
    void limitsFollowTheCapturedSize();
    void followsTheLink();
    void frameRateGoesDownBeforeTheFloor();
    void pictureShrinksAfterTheFrameRate_data();
    void pictureShrinksAfterTheFrameRate();
};

void TestBitrateController::limitsFollowTheCapturedSize_data() {
    QTest::addColumn<QSize>("size");
    QTest::addColumn<int>("ceiling");
    QTest::newRow("1080p") << QSize(1920, 1080) << 6000;
    QTest::newRow("720p") << QSize(1280, 720) << 2666;
    QTest::newRow("small: at least 1.5 Mb/s") << QSize(640, 480) << 1500;
    QTest::newRow("4K: bounded") << QSize(3840, 2160) << maxBitrateKbps;
    QTest::newRow("two wide monitors: bounded") << QSize(5120, 1440) << maxBitrateKbps;
}

void TestBitrateController::limitsFollowTheCapturedSize() {
    QFETCH(QSize, size);
    QFETCH(int, ceiling);
    const BitrateLimits limits = bitrateLimitsFor(size);
    QCOMPARE(limits.ceilingKbps, ceiling);
    QCOMPARE(limits.floorKbps, minBitrateKbps);
    QVERIFY(limits.floorKbps < limits.ceilingKbps);
}

void TestBitrateController::followsTheLink() {
    BitrateController controller({300, 6000});
    QCOMPARE(controller.targetKbps(), 6000);
    // A clean link keeps the ceiling; never above it.
    for (int i = 0; i < 5; ++i)
        controller.update({0.0, 40.0});
    QCOMPARE(controller.targetKbps(), 6000);

    // Heavy loss backs off at once, in proportion.
    controller.update({0.30, 40.0});
    QCOMPARE(controller.targetKbps(), 5100);
    controller.update({0.30, 40.0});
    QVERIFY(controller.targetKbps() < 5100);

    // A round trip that grows well beyond the smallest one seen (a queue) backs off too, even
    // without loss.
    const int beforeQueue = controller.targetKbps();
    controller.update({0.0, 250.0});
    QCOMPARE(controller.targetKbps(), int(beforeQueue * 0.85));

    // Moderate loss holds the rate; the first clean seconds after a decrease hold too, then the
    // rate climbs slowly.
    const int held = controller.targetKbps();
    controller.update({0.05, 40.0});
    QCOMPARE(controller.targetKbps(), held);
    for (int i = 0; i < BitrateController::holdAfterDecrease - 1; ++i)
        controller.update({0.0, 40.0});
    QCOMPARE(controller.targetKbps(), held);
    controller.update({0.0, 40.0});
    QVERIFY(controller.targetKbps() > held);
    QVERIFY(controller.targetKbps() < held * 1.2);

    // Endless loss ends at the floor, never below.
    for (int i = 0; i < 50; ++i)
        controller.update({0.5, 40.0});
    QCOMPARE(controller.targetKbps(), 300);
    // And a clean link brings it back to the ceiling in time.
    for (int i = 0; i < 200; ++i)
        controller.update({0.0, 40.0});
    QCOMPARE(controller.targetKbps(), 6000);

    // A report without figures changes nothing but may climb (nothing says the link is bad).
    controller.update({});
    QCOMPARE(controller.targetKbps(), 6000);
}

void TestBitrateController::frameRateGoesDownBeforeTheFloor() {
    BitrateController controller({300, 6000});
    QCOMPARE(controller.frameRate(), 30);
    QList<int> rates;
    for (int i = 0; i < 30; ++i) {
        controller.update({0.4, 40.0});
        rates << controller.frameRate();
    }
    // Lower and lower, never back up while losses go on, down to 15.
    QVERIFY(std::is_sorted(rates.rbegin(), rates.rend()));
    QVERIFY(rates.contains(20));
    QCOMPARE(rates.last(), 15);
}

void TestBitrateController::pictureShrinksAfterTheFrameRate_data() {
    QTest::addColumn<int>("ceiling");
    QTest::addColumn<int>("lossyReports");
    QTest::addColumn<int>("fps");
    QTest::addColumn<double>("scale");
    // From the ceiling, each report with 40 % loss takes a fifth off the rate.
    QTest::newRow("1080p: full rate") << 6000 << 0 << 30 << 1.0;
    QTest::newRow("1080p: 2457 kb/s, fewer frames") << 6000 << 4 << 20 << 1.0;
    QTest::newRow("1080p: 1258 kb/s, lowest frame rate, full size") << 6000 << 7 << 15 << 1.0;
    QTest::newRow("1080p: 805 kb/s, three quarters") << 6000 << 9 << 15 << 0.75;
    QTest::newRow("1080p: floor, half") << 6000 << 30 << 15 << 0.5;
    QTest::newRow("720p: floor, three quarters") << 2666 << 30 << 15 << 0.75;
}

void TestBitrateController::pictureShrinksAfterTheFrameRate() {
    QFETCH(int, ceiling);
    QFETCH(int, lossyReports);
    QFETCH(int, fps);
    QFETCH(double, scale);
    BitrateController controller({minBitrateKbps, ceiling});
    for (int i = 0; i < lossyReports; ++i)
        controller.update({0.4, 40.0});
    QCOMPARE(controller.frameRate(), fps);
    QCOMPARE(controller.pictureScale(), scale);
    // The size never goes down while the frame rate still can.
    if (controller.pictureScale() < 1.0)
        QCOMPARE(controller.frameRate(), 15);
}

QTEST_GUILESS_MAIN(TestBitrateController)

#include "test_bitrate_controller.moc"
