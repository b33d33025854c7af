// The service container: host and updater are made once, the updater after the host, and the
// third start step hands the updater its feed.
#include "core/method_channel.h"
#include "desktop/updater.h"
#include "hosting/host_service.h"
#include "services.h"
#include "signaling/signaling.h"

#include "support/futures.h"
#include "support/server_process.h"
#include "support/test_env.h"

#include <QTest>

using namespace corvane;

class TestServicesUpdater : public QObject {
    Q_OBJECT
private slots:
    void updaterCreatesTheHostOnceFirst() {
        MethodMessenger messenger;
        Services services(&messenger);
        // The host service is the one long-lived listener of the signaling messages.
        QCOMPARE(services.signaling().messages.size(), std::size_t(0));
        AppUpdater& updater = services.updater();
        QCOMPARE(services.signaling().messages.size(), std::size_t(1));
        HostService& host = services.host();
        QCOMPARE(&services.host(), &host);
        QCOMPARE(&services.updater(), &updater);
        QCOMPARE(services.signaling().messages.size(), std::size_t(1));
    }

    void startHandsTheUpdaterItsFeed() {
        test::ServerProcess server;
        QVERIFY(server.start());
        server.exportToEnvironment();
        test::freshProfile(QStringLiteral("services"));
        MethodMessenger messenger;
        Services services(&messenger);
        QFuture<void> started = services.start();
        QVERIFY(test::settle(started, 15000));
        started.waitForFinished();
        QCOMPARE(services.updater().checker().feedUrl(),
                 QUrl(QStringLiteral("http://127.0.0.1:%1/updates/appcast-linux.xml").arg(server.port())));
        QCOMPARE(services.signaling().messages.size(), std::size_t(1)); // still one host service
    }
};

QTEST_MAIN(TestServicesUpdater)
#include "test_services_updater.moc"
