// An accepted request runs a real host session: screen capture on the X display, WebRTC on
// loopback with a viewer session in the same process, input over the data channel.
#include "host_fixture.h"

#include "core/channel_names.h"
#include "core/method_channel.h"
#include "hosting/host_service.h"
#include "hosting/unattended.h"
#include "native/input_handler.h"
#include "session/peer_session.h"
#include "session/transfer.h"

#include "support/futures.h"
#include "support/server_process.h"
#include "support/test_env.h"

#include <QTest>

#include <X11/Xlib.h>
#include <linux/input-event-codes.h>

using namespace corvane;
using namespace corvane::test;

namespace {
const QString sessionEnded = QStringLiteral("Sessione di assistenza terminata");
} // namespace

class TestHostSession : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        QVERIFY2(!qEnvironmentVariableIsEmpty("DISPLAY"), "needs an X display");
        m_server = startSessionServer();
        QVERIFY(m_server);
        m_host = std::make_unique<Peer>(QStringLiteral("host"));
        m_viewer = std::make_unique<Peer>(QStringLiteral("viewer"));
        m_other = std::make_unique<Peer>(QStringLiteral("other"));
        QVERIFY(m_host->waitRegistered());
        QVERIFY(m_viewer->waitRegistered());
        QVERIFY(m_other->waitRegistered());

        // The program's side of `corvane/input`, recording what the injector asks for.
        m_messenger.setHandler(inputChannel, [this](const QString& method, const QVariantMap& args) {
            m_inputCalls << qMakePair(method, args);
            if (method == u"isTrusted")
                return MethodResult::success(m_trusted);
            if (m_xInput)
                return m_xInput->handle(method, args);
            return MethodResult::success();
        });

        freshProfile(QStringLiteral("access"));
        m_access = std::make_unique<UnattendedAccess>();
        QVERIFY(settle(m_access->load()));
        m_service = std::make_unique<HostService>(m_host->signaling, *m_access, &m_messenger);
        m_consent.install(*m_service);
        m_service->onNotice = [this](const QString& text) { m_notices << text; };
    }

    void cleanup() {
        if (m_viewerSession) {
            settle(m_viewerSession->dispose());
            m_viewerSession.reset();
        }
        if (m_service->session.value())
            QVERIFY(settle(m_service->stop()));
        QTRY_VERIFY(!m_service->session.value());
    }

    void acceptedRequestRunsTheSessionAndPeerHangupEndsIt() {
        m_trusted = false;
        startSession();
        if (QTest::currentTestFailed())
            return;
        const auto request = m_consent.requests.last();
        QCOMPARE(m_service->activeRequest(), request);
        QVERIFY(m_service->startedAt().has_value());
        QVERIFY(m_service->controlEnabled.value());
        QVERIFY(m_service->session.value()->isHost());
        QCOMPARE(m_viewer->summary().first(), QStringLiteral("accept")); // no "via": the user consented

        // Accepting asked whether input may be posted, letting the system prompt.
        QTRY_VERIFY(!m_service->controlPermitted.value());
        QVERIFY(callsOf(QStringLiteral("isTrusted")).size() >= 1);
        QCOMPARE(callsOf(QStringLiteral("isTrusted")).first().value(QStringLiteral("prompt")),
                 QVariant(true));
        m_trusted = true;
        QVERIFY(settle(m_service->checkControlPermission()));
        QVERIFY(m_service->controlPermitted.value());
        QCOMPARE(callsOf(QStringLiteral("isTrusted")).last().value(QStringLiteral("prompt")),
                 QVariant(false));

        // Someone else asking meanwhile is told the host is busy.
        m_other->signaling.send({{"type", "connect"}, {"to", m_host->id()}});
        const auto busy = m_other->waitFor(QStringLiteral("reject"));
        QVERIFY(busy);
        QCOMPARE(busy->value(QStringLiteral("reason")).toString(), QStringLiteral("busy"));
        QCOMPARE(m_consent.requests.size(), 1);

        // The viewer hangs up: the host session ends and the user is told once.
        const int before = m_notices.count(sessionEnded);
        QVERIFY(settle(m_viewerSession->hangup()));
        QTRY_VERIFY_WITH_TIMEOUT(!m_service->session.value(), 10000);
        QTRY_COMPARE(m_notices.count(sessionEnded), before + 1);
        QTest::qWait(500);
        QCOMPARE(m_notices.count(sessionEnded), before + 1);
        // Kept for whoever still shows the last session.
        QCOMPARE(m_service->activeRequest(), request);
    }

    void inputReachesTheInjectorOnlyWhileControlIsOn() {
        startSession();
        if (QTest::currentTestFailed())
            return;
        // The host's channel may be announced to the viewer just after it reports connected.
        QTRY_VERIFY_WITH_TIMEOUT(m_viewerSession->data.value(), 10000);
        std::shared_ptr<SessionData> data = m_viewerSession->data.value();
        QTRY_VERIFY_WITH_TIMEOUT(data->isOpen(), 10000);
        m_inputCalls.clear();

        data->sendInput({{"t", "mm"}, {"x", 0.25}, {"y", 0.5}});
        QTRY_COMPARE(callsOf(QStringLiteral("mouseMove")).size(), 1);

        m_service->controlEnabled.set(false);
        data->sendInput({{"t", "mm"}, {"x", 0.5}, {"y", 0.5}});
        data->sendInput({{"t", "k"}, {"h", 4}, {"d", true}});
        // Back on: this one arrives after the two above, so once it is seen they were dropped.
        QTest::qWait(300);
        m_service->controlEnabled.set(true);
        data->sendInput({{"t", "mm"}, {"x", 0.75}, {"y", 0.5}});
        QTRY_COMPARE(callsOf(QStringLiteral("mouseMove")).size(), 2);
        QCOMPARE(callsOf(QStringLiteral("mouseMove"))[0].value(QStringLiteral("x")).toDouble(), 0.25);
        QCOMPARE(callsOf(QStringLiteral("mouseMove"))[1].value(QStringLiteral("x")).toDouble(), 0.75);
        QVERIFY(callsOf(QStringLiteral("key")).isEmpty());

        // Switched off at the end of a session, it is on again in the next one.
        m_service->controlEnabled.set(false);
        QVERIFY(settle(m_service->stop()));
        QVERIFY(settle(m_viewerSession->dispose()));
        m_viewerSession.reset();
        startSession();
        if (QTest::currentTestFailed())
            return;
        QVERIFY(m_service->controlEnabled.value());
    }

    // Switching control off lets go at once of what the technician holds: a held key would
    // repeat in the person's window, a held button or modifier would stay on their own input.
    void controlOffReleasesWhatIsHeld() {
        Display* display = XOpenDisplay(nullptr);
        QVERIFY(display);
        auto shiftDown = [display] {
            char keys[32] = {};
            XQueryKeymap(display, keys);
            const int code = KEY_LEFTSHIFT + 8;
            return (keys[code / 8] & (1 << (code % 8))) != 0;
        };
        auto buttonDown = [display] {
            Window root, child;
            int rootX, rootY, x, y;
            unsigned int mask = 0;
            XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rootX, &rootY, &x, &y, &mask);
            return (mask & Button1Mask) != 0;
        };
        m_xInput = native::makeInputHandler(DisplaySession::x11);
        startSession();
        if (!QTest::currentTestFailed()) {
            QTRY_VERIFY_WITH_TIMEOUT(m_viewerSession->data.value(), 10000);
            std::shared_ptr<SessionData> data = m_viewerSession->data.value();
            QTRY_VERIFY_WITH_TIMEOUT(data->isOpen(), 10000);
            data->sendInput({{"t", "k"}, {"h", 0xE1}, {"d", true}}); // left Shift
            data->sendInput({{"t", "mb"}, {"b", 0}, {"d", true}, {"x", 0.9}, {"y", 0.9}});
            QTRY_VERIFY(shiftDown() && buttonDown());

            m_service->controlEnabled.set(false);
            QTRY_VERIFY(!shiftDown() && !buttonDown());
            // Input while off stays dropped: nothing is pressed again.
            data->sendInput({{"t", "k"}, {"h", 0xE1}, {"d", true}});
            QTest::qWait(300);
            QVERIFY(!shiftDown());
            m_service->controlEnabled.set(true);
        }
        QVERIFY(settle(m_service->stop()));
        m_xInput.reset();
        XCloseDisplay(display);
    }

    // "Interrompi": the host ends it; the viewer's session ends too, and a second stop is a no-op.
    void stopEndsBothSidesWithOneNotice() {
        startSession();
        if (QTest::currentTestFailed())
            return;
        const int before = m_notices.count(sessionEnded);
        QFuture<void> first = m_service->stop();
        QFuture<void> second = m_service->stop();
        QVERIFY(settle(first));
        QVERIFY(settle(second));
        QVERIFY(!m_service->session.value());
        QTRY_COMPARE_WITH_TIMEOUT(m_viewerSession->state.value(), SessionState::ended, 10000);
        QTest::qWait(500);
        QCOMPARE(m_notices.count(sessionEnded), before + 1);
    }

private:
    // The viewer asks, the user accepts, both sides connect.
    void startSession() {
        m_viewer->received.clear();
        m_consent.immediate = HostService::Consent(true);
        m_viewer->signaling.send({{"type", "connect"}, {"to", m_host->id()}});
        QVERIFY(m_viewer->waitFor(QStringLiteral("accept")));
        QVERIFY(m_service->session.value());
        m_viewerSession = std::make_shared<PeerSession>(PeerRole::viewer, m_host->id(), m_viewer->signaling);
        QVERIFY(settle(m_viewerSession->startAsViewer()));
        QTRY_COMPARE_WITH_TIMEOUT(m_viewerSession->state.value(), SessionState::connected, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(m_service->session.value()->state.value(), SessionState::connected, 20000);
    }

    QList<QVariantMap> callsOf(const QString& method) const {
        QList<QVariantMap> result;
        for (const auto& [name, args] : m_inputCalls)
            if (name == method)
                result << args;
        return result;
    }

    std::unique_ptr<ServerProcess> m_server;
    std::unique_ptr<Peer> m_host;
    std::unique_ptr<Peer> m_viewer;
    std::unique_ptr<Peer> m_other;
    MethodMessenger m_messenger;
    bool m_trusted = true;
    std::unique_ptr<native::InputHandler> m_xInput; // real XTest input, when a case wants it
    QList<QPair<QString, QVariantMap>> m_inputCalls;
    std::unique_ptr<UnattendedAccess> m_access;
    std::unique_ptr<HostService> m_service;
    ConsentScript m_consent;
    QStringList m_notices;
    std::shared_ptr<PeerSession> m_viewerSession;
};

QTEST_MAIN(TestHostSession)
#include "test_host_session.moc"
