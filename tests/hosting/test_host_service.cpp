// The host service against the real server: a scripted requester (a second signaling client)
// asks to connect and the host answers through the server, for every outcome of a request.
#include "host_fixture.h"

#include "core/async.h"
#include "core/channel_names.h"
#include "core/crypto_utils.h"
#include "core/method_channel.h"
#include "hosting/host_service.h"
#include "hosting/screen_access.h"
#include "hosting/unattended.h"
#include "session/peer_session.h"

#include "support/futures.h"
#include "support/server_process.h"
#include "support/test_env.h"

#include <QTest>

using namespace corvane;
using namespace corvane::test;
using namespace std::chrono_literals;

namespace {
const QString password = QStringLiteral("una password lunga");
const QString sessionEnded = QStringLiteral("Sessione di assistenza terminata");
const QString noScreen =
    QStringLiteral("Impossibile condividere lo schermo: Nessuno schermo disponibile per la cattura");

// A grant whose capture cannot start (there is no display here), with a session input goes to.
class ScriptedGrant : public ScreenGrant {
public:
    QFuture<void> startSession(PeerSession&) override {
        return QtFuture::makeExceptionalFuture(
            SessionError(QStringLiteral("Nessuno schermo disponibile per la cattura")));
    }
    std::optional<QVariantMap> inputTarget() const override {
        return QVariantMap{{QStringLiteral("backend"), QStringLiteral("portal")},
                           {QStringLiteral("session"), QStringLiteral("/scripted")}};
    }
};

// A grant whose capture is still starting: the session stays in its first phase.
class CapturingGrant : public ScriptedGrant {
public:
    QFuture<void> startSession(PeerSession&) override { return m_started.future(); }

private:
    Completer<void> m_started;
};

// The desktop's side of a Wayland host, scripted: every open waits for the test's answer.
class ScriptedScreen : public ScreenAccess {
public:
    struct State {
        QList<AccessMode> opened;
        QList<Completer<std::shared_ptr<ScreenGrant>>> answers;
        bool unattended = false;
    };
    explicit ScriptedScreen(std::shared_ptr<State> state) : m_state(std::move(state)) {}
    QFuture<std::shared_ptr<ScreenGrant>> open(AccessMode mode) override {
        m_state->opened << mode;
        m_state->answers << Completer<std::shared_ptr<ScreenGrant>>();
        return m_state->answers.last().future();
    }
    bool asksThePerson(AccessMode mode) const override { return mode == AccessMode::attended; }
    bool unattendedPossible() const override { return m_state->unattended; }

private:
    std::shared_ptr<State> m_state;
};
} // namespace

class TestHostService : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        // These cases are about answering requests: without a display an accepted session fails
        // at once for want of a screen, which is all they need of it. The session itself runs
        // in test_host_session, under X.
        qunsetenv("DISPLAY");
        // Far more requests than a person makes in a minute.
        m_server = startSessionServer();
        QVERIFY(m_server);
        m_host = std::make_unique<Peer>(QStringLiteral("host"));
        m_viewer = std::make_unique<Peer>(QStringLiteral("viewer"));
        m_other = std::make_unique<Peer>(QStringLiteral("other"));
        QVERIFY(m_host->waitRegistered());
        QVERIFY(m_viewer->waitRegistered());
        QVERIFY(m_other->waitRegistered());
    }

    void init() {
        m_clockOffsetSecs = 0;
        freshProfile(QStringLiteral("access"));
        m_access = std::make_unique<UnattendedAccess>(
            [this] { return QDateTime::currentDateTime().addSecs(m_clockOffsetSecs); });
        QVERIFY(settle(m_access->load()));
        // An X server's access unless a case asks the desktop itself, wherever the tests run.
        m_desktop = std::make_shared<ScriptedScreen::State>();
        const bool scripted = QByteArray(QTest::currentTestFunction()).startsWith("desktop");
        m_service = std::make_unique<HostService>(m_host->signaling, *m_access, &m_messenger, nullptr,
                                                  scripted ? std::make_unique<ScriptedScreen>(m_desktop)
                                                           : makeScreenAccess(DisplaySession::x11));
        m_service->setProofWait(800ms);
        m_inputCalls.clear();
        m_messenger.setHandler(inputChannel, [this](const QString& method, const QVariantMap& arguments) {
            m_inputCalls << qMakePair(method, arguments);
            return MethodResult::success(true);
        });
        m_consent = ConsentScript{};
        m_consent.install(*m_service);
        m_notices.clear();
        m_service->onNotice = [this](const QString& text) { m_notices << text; };
        m_sessionsSeen.clear();
        m_sessionChanges = m_service->session.listen([this](const std::shared_ptr<PeerSession>& session) {
            if (session)
                m_sessionsSeen << session->peer();
        });
        m_viewer->received.clear();
        m_host->received.clear();
        m_other->received.clear();
    }

    void cleanup() {
        m_sessionChanges.cancel();
        if (m_service->session.value())
            QVERIFY(settle(m_service->stop()));
        // A request left open would keep the server's pairing: withdraw it.
        if (m_service->pending()) {
            m_viewer->send(QStringLiteral("hangup"), m_host->id());
            QTRY_VERIFY(!m_service->pending());
        }
        m_service.reset();
        m_access.reset();
    }

    void consentDecidesWithoutChallenge_data() {
        QTest::addColumn<int>("answer"); // 0: false, -1: no answer, -2: no hook at all
        QTest::addColumn<QString>("reason");
        QTest::newRow("declined") << 0 << "declined";
        QTest::newRow("no answer") << -1 << "timeout";
        QTest::newRow("no hook") << -2 << "timeout";
    }
    void consentDecidesWithoutChallenge() {
        QFETCH(int, answer);
        QFETCH(QString, reason);
        if (answer == -2)
            m_service->onConsent = nullptr;
        else
            m_consent.immediate = answer == 0 ? HostService::Consent(false) : HostService::Consent();

        connectViewer();
        const auto reject = m_viewer->waitFor(QStringLiteral("reject"));
        QVERIFY(reject);
        QCOMPARE(reject->value(QStringLiteral("reason")).toString(), reason);
        QCOMPARE(reject->value(QStringLiteral("from")).toString(), m_host->id());
        QTest::qWait(200);
        QCOMPARE(m_viewer->summary(), QStringList{"reject:" + reason});
        QVERIFY(!m_service->pending());
        if (answer != -2) {
            QCOMPARE(m_consent.requests.size(), 1);
            const auto& request = m_consent.requests[0];
            QCOMPARE(request->from, m_viewer->id());
            QVERIFY(request->name.has_value()); // the server passes on the requester's device name
            QVERIFY(!request->email.has_value());
            QVERIFY(request->settled.isCompleted());
        }
    }

    void busyWhileAnotherRequestIsPending() {
        connectViewer();
        QTRY_COMPARE(m_consent.requests.size(), 1);
        m_other->signaling.send({{"type", "connect"}, {"to", m_host->id()}});
        const auto busy = m_other->waitFor(QStringLiteral("reject"));
        QVERIFY(busy);
        QCOMPARE(busy->value(QStringLiteral("reason")).toString(), QStringLiteral("busy"));
        // The first request is untouched: still pending, still asked once, and answered normally.
        QCOMPARE(m_consent.requests.size(), 1);
        QVERIFY(m_service->pending());
        QCOMPARE(m_service->pending()->from, m_viewer->id());
        QVERIFY(!m_consent.requests[0]->settled.isCompleted());
        m_consent.answer(0, false);
        QVERIFY(m_viewer->waitFor(QStringLiteral("reject")));
        QCOMPARE(m_viewer->summary(), QStringList{"reject:declined"});
    }

    void busyWhileViewing() {
        m_service->setViewing(true);
        connectViewer();
        QVERIFY(m_viewer->waitFor(QStringLiteral("reject")));
        QCOMPARE(m_viewer->summary(), QStringList{"reject:busy"});
        QVERIFY(m_consent.requests.isEmpty());
        QVERIFY(!m_service->pending());

        m_service->setViewing(false);
        m_viewer->received.clear();
        m_consent.immediate = HostService::Consent(false);
        connectViewer();
        QVERIFY(m_viewer->waitFor(QStringLiteral("reject")));
        QCOMPARE(m_viewer->summary(), QStringList{"reject:declined"});
    }

    // Starting to view another device ends the request still waiting here, whatever it waited
    // for: the dialog's answer, or a proof after the dialog expired. A late proof admits nobody.
    void viewingRefusesThePendingRequest_data() {
        QTest::addColumn<bool>("dialogExpired");
        QTest::newRow("dialog open") << false;
        QTest::newRow("waiting for the proof") << true;
    }
    void viewingRefusesThePendingRequest() {
        QFETCH(bool, dialogExpired);
        QVERIFY(settle(m_access->setPassword(password)));
        m_service->setProofWait(std::chrono::minutes(2));
        if (dialogExpired)
            m_consent.immediate = HostService::Consent();
        connectViewer();
        const auto challenge = m_viewer->waitFor(QStringLiteral("challenge"));
        QVERIFY(challenge);
        QTRY_COMPARE(m_consent.requests.size(), 1);
        QTest::qWait(100);
        QVERIFY(m_service->pending());

        m_service->setViewing(true);
        QVERIFY(m_viewer->waitFor(QStringLiteral("reject")));
        QCOMPARE(m_viewer->summary(), (QStringList{"challenge", "reject:busy"}));
        QVERIFY(!m_service->pending());
        QVERIFY(m_consent.requests[0]->settled.isCompleted());
        sendProof(*challenge, *m_access->key());
        m_consent.answer(0, true);
        QTest::qWait(300);
        QVERIFY(m_viewer->ofType(QStringLiteral("accept")).isEmpty());
        QVERIFY(m_sessionsSeen.isEmpty());
        m_service->setViewing(false);
    }

    // Refused or unanswered twice in a few minutes, a requester is refused without a dialog for
    // a while; withdrawing its own request does not count, and others are still asked.
    void repeatedRefusalsAreRefusedWithoutAsking() {
        auto offset = std::make_shared<std::chrono::minutes>(0);
        m_service->throttle().setClock([offset] { return std::chrono::steady_clock::now() + *offset; });
        m_consent.immediate = HostService::Consent(false);
        connectViewer();
        QVERIFY(m_viewer->waitFor(QStringLiteral("reject"), 1));
        m_consent.immediate.reset();
        connectViewer();
        QTRY_COMPARE(m_consent.requests.size(), 2);
        m_viewer->send(QStringLiteral("hangup"), m_host->id()); // withdrawn
        QTRY_VERIFY(!m_service->pending());
        m_consent.immediate = HostService::Consent();
        connectViewer();
        QVERIFY(m_viewer->waitFor(QStringLiteral("reject"), 2));
        QCOMPARE(m_consent.requests.size(), 3);

        connectViewer();
        QVERIFY(m_viewer->waitFor(QStringLiteral("reject"), 3));
        QCOMPARE(m_viewer->summary(), (QStringList{"reject:declined", "reject:timeout", "reject:too_many"}));
        QCOMPARE(m_consent.requests.size(), 3);
        QVERIFY(!m_service->pending());

        m_other->signaling.send({{"type", "connect"}, {"to", m_host->id()}});
        QVERIFY(m_other->waitFor(QStringLiteral("reject")));
        QCOMPARE(m_other->summary(), QStringList{"reject:timeout"});
        QCOMPARE(m_consent.requests.size(), 4);

        *offset = RequestThrottle::pause - std::chrono::minutes(1);
        connectViewer();
        QVERIFY(m_viewer->waitFor(QStringLiteral("reject"), 4));
        QCOMPARE(m_viewer->summary().last(), QStringLiteral("reject:too_many"));
        *offset = RequestThrottle::pause;
        connectViewer();
        QVERIFY(m_viewer->waitFor(QStringLiteral("reject"), 5));
        QCOMPARE(m_viewer->summary().last(), QStringLiteral("reject:timeout"));
        QCOMPARE(m_consent.requests.size(), 5);
    }

    // Only refusals close together lock a requester out, and made-up IDs cost bounded memory.
    void throttleCountsWithinTheWindow_data() {
        QTest::addColumn<int>("gapMinutes");
        QTest::addColumn<bool>("locked");
        QTest::newRow("four minutes apart") << 4 << true;
        QTest::newRow("six minutes apart") << 6 << false;
    }
    void throttleCountsWithinTheWindow() {
        QFETCH(int, gapMinutes);
        QFETCH(bool, locked);
        auto now = std::chrono::steady_clock::now();
        RequestThrottle throttle([&now] { return now; });
        const QString tech = QStringLiteral("111111111");
        throttle.unanswered(tech);
        now += std::chrono::minutes(gapMinutes);
        QVERIFY(!throttle.refuses(tech));
        throttle.unanswered(tech);
        QCOMPARE(throttle.refuses(tech), locked);

        // Many other IDs push out the oldest records (the first of them is counted anew), but
        // not a lock.
        for (int i = 0; i <= RequestThrottle::maxRequesters; ++i) {
            now += std::chrono::milliseconds(1);
            throttle.unanswered(QString::number(200000000 + i));
        }
        QCOMPARE(throttle.refuses(tech), locked);
        throttle.unanswered(QStringLiteral("200000000"));
        QVERIFY(!throttle.refuses(QStringLiteral("200000000")));
        throttle.unanswered(QStringLiteral("200000999"));
        QVERIFY(throttle.refuses(QStringLiteral("200000999")));
    }

    // The request lives on the link it came on: when that link is replaced (here the server
    // restarts), the request and its dialog end, and the host is free for the next one.
    void replacedLinkEndsThePendingRequest() {
        connectViewer();
        QTRY_COMPARE(m_consent.requests.size(), 1);
        QVERIFY(m_server->restart());
        QTRY_VERIFY_WITH_TIMEOUT(m_consent.requests[0]->settled.isCompleted(), 5000);
        QVERIFY(!m_service->pending());
        QVERIFY(m_host->waitRegistered());
        QVERIFY(m_viewer->waitRegistered());
        QVERIFY(m_other->waitRegistered());
        m_consent.immediate = HostService::Consent(false);
        connectViewer();
        QVERIFY(m_viewer->waitFor(QStringLiteral("reject")));
        QCOMPARE(m_viewer->summary(), QStringList{"reject:declined"});
    }

    void challengeCarriesTheSaltAndAFreshNonce() {
        QVERIFY(settle(m_access->setPassword(password)));
        m_consent.immediate = HostService::Consent(false);
        QStringList nonces;
        for (int round = 1; round <= 2; ++round) {
            connectViewer();
            const auto challenge = m_viewer->waitFor(QStringLiteral("challenge"), round);
            QVERIFY(challenge);
            QCOMPARE(challenge->value(QStringLiteral("salt")).toString(), *m_access->salt());
            const QString nonce = challenge->value(QStringLiteral("nonce")).toString();
            QCOMPARE(QByteArray::fromBase64(nonce.toLatin1()).size(), 16);
            nonces << nonce;
            QVERIFY(m_viewer->waitFor(QStringLiteral("reject"), round));
        }
        QVERIFY(nonces[0] != nonces[1]);
        QCOMPARE(m_viewer->summary(),
                 (QStringList{"challenge", "reject:declined", "challenge", "reject:declined"}));
    }

    // No answer from the user while a challenge is out: the requester has the proof wait, then
    // "timeout"; a proof within it still gets in.
    void noAnswerWaitsForTheProof_data() {
        QTest::addColumn<bool>("proves");
        QTest::newRow("no proof") << false;
        QTest::newRow("proof during the wait") << true;
    }
    void noAnswerWaitsForTheProof() {
        QFETCH(bool, proves);
        QVERIFY(settle(m_access->setPassword(password)));
        m_consent.immediate = HostService::Consent();
        connectViewer();
        const auto challenge = m_viewer->waitFor(QStringLiteral("challenge"));
        QVERIFY(challenge);
        QTRY_COMPARE(m_consent.requests.size(), 1);
        QTest::qWait(300); // well inside the wait: nothing yet
        QCOMPARE(m_viewer->summary(), QStringList{"challenge"});
        QVERIFY(m_service->pending());
        QVERIFY(!m_consent.requests[0]->settled.isCompleted());

        if (proves) {
            sendProof(*challenge, *m_access->key());
            QVERIFY(m_viewer->waitFor(QStringLiteral("accept")));
            // The host session follows the accept (its offer, or its hangup without a screen).
            QCOMPARE(m_viewer->summary().mid(0, 2), (QStringList{"challenge", "accept:password"}));
            QCOMPARE(m_sessionsSeen, QStringList{m_viewer->id()});
            QTest::qWait(1000); // past the wait: the timer is gone with the request
            QVERIFY(m_viewer->ofType(QStringLiteral("reject")).isEmpty());
        } else {
            QVERIFY(m_viewer->waitFor(QStringLiteral("reject")));
            QCOMPARE(m_viewer->summary(), (QStringList{"challenge", "reject:timeout"}));
            QVERIFY(m_consent.requests[0]->settled.isCompleted());
        }
    }

    void wrongProofEndsTheRequestOnce() {
        QVERIFY(settle(m_access->setPassword(password)));
        connectViewer();
        const auto challenge = m_viewer->waitFor(QStringLiteral("challenge"));
        QVERIFY(challenge);
        QTRY_COMPARE(m_consent.requests.size(), 1);
        sendProof(*challenge, QString::fromLatin1(randomBytes(32).toBase64()));
        QVERIFY(m_viewer->waitFor(QStringLiteral("reject")));
        QVERIFY(m_consent.requests[0]->settled.isCompleted()); // the consent dialog closes
        // The user's late "Accetta" no longer counts.
        m_consent.answer(0, true);
        QTest::qWait(300);
        QCOMPARE(m_viewer->summary(), (QStringList{"challenge", "reject:bad_password"}));
        QVERIFY(!m_service->session.value());
    }

    void fifthWrongProofLocks() {
        QVERIFY(settle(m_access->setPassword(password)));
        QStringList reasons;
        for (int round = 1; round <= 5; ++round) {
            connectViewer();
            const auto challenge = m_viewer->waitFor(QStringLiteral("challenge"), round);
            QVERIFY(challenge);
            sendProof(*challenge, QString::fromLatin1(randomBytes(32).toBase64()));
            const auto reject = m_viewer->waitFor(QStringLiteral("reject"), round);
            QVERIFY(reject);
            reasons << reject->value(QStringLiteral("reason")).toString();
        }
        QCOMPARE(reasons,
                 (QStringList{"bad_password", "bad_password", "bad_password", "bad_password", "locked"}));

        // Locked: no challenge, only the user can let the requester in.
        m_viewer->received.clear();
        m_consent.immediate = HostService::Consent(false);
        connectViewer();
        QVERIFY(m_viewer->waitFor(QStringLiteral("reject")));
        QCOMPARE(m_viewer->summary(), QStringList{"reject:declined"});

        // Five minutes later the challenge is back.
        m_clockOffsetSecs = 5 * 60 + 1;
        m_viewer->received.clear();
        connectViewer();
        QVERIFY(m_viewer->waitFor(QStringLiteral("reject")));
        QCOMPARE(m_viewer->summary(), (QStringList{"challenge", "reject:declined"}));
    }

    void proofWhileConsentIsOpenAccepts() {
        QVERIFY(settle(m_access->setPassword(password)));
        connectViewer();
        const auto challenge = m_viewer->waitFor(QStringLiteral("challenge"));
        QVERIFY(challenge);
        QTRY_COMPARE(m_consent.requests.size(), 1);
        const auto request = m_consent.requests[0];

        sendProof(*challenge, *m_access->key());
        const auto accept = m_viewer->waitFor(QStringLiteral("accept"));
        QVERIFY(accept);
        QCOMPARE(accept->value(QStringLiteral("via")).toString(), QStringLiteral("password"));
        QVERIFY(request->settled.isCompleted()); // the dialog closes by itself
        QVERIFY(!m_service->pending());
        QCOMPARE(m_sessionsSeen, QStringList{m_viewer->id()});
        QCOMPARE(m_service->activeRequest(), request);
        QVERIFY(m_service->startedAt().has_value());

        // The dialog's own answer comes too late to do anything.
        m_consent.answer(0, true);
        QTest::qWait(300);
        QCOMPARE(m_viewer->ofType(QStringLiteral("accept")).size(), 1);
        QVERIFY(m_viewer->ofType(QStringLiteral("reject")).isEmpty());

        // There is no display here: the session fails for want of a screen, the user learns why,
        // and the end is reported once.
        const QStringList expected{QStringLiteral("Impossibile condividere lo schermo: Nessuno schermo "
                                                  "disponibile per la cattura"),
                                   sessionEnded};
        QTRY_COMPARE(m_notices, expected);
        QTRY_VERIFY(!m_service->session.value());
        QTest::qWait(200);
        QCOMPARE(m_notices, expected);
    }

    void cancelClosesThePendingRequest() {
        connectViewer();
        QTRY_COMPARE(m_consent.requests.size(), 1);
        // The requester gives up: the server hands its hangup to the host as "cancel".
        m_viewer->send(QStringLiteral("hangup"), m_host->id());
        QTRY_VERIFY(m_consent.requests[0]->settled.isCompleted());
        QVERIFY(!m_service->pending());
        m_consent.answer(0, false);
        QTest::qWait(300);
        QVERIFY(m_viewer->received.isEmpty());

        // Nothing is left pending: the next request is asked, not refused as busy.
        m_consent.immediate = HostService::Consent(false);
        connectViewer();
        QVERIFY(m_viewer->waitFor(QStringLiteral("reject")));
        QCOMPARE(m_viewer->summary(), QStringList{"reject:declined"});
        QCOMPARE(m_consent.requests.size(), 2);
    }

    // What the server would not relay still must not move the host: answers count only from
    // the pending requester, and only with a challenge out.
    void answersCountOnlyFromThePendingRequester() {
        QVERIFY(settle(m_access->setPassword(password)));
        connectViewer();
        const auto challenge = m_viewer->waitFor(QStringLiteral("challenge"));
        QVERIFY(challenge);
        QTRY_COMPARE(m_consent.requests.size(), 1);

        auto inject = [this](QJsonObject message) { m_host->signaling.messages.notify(message); };
        inject({{"type", "auth"}, {"from", m_other->id()}, {"proof", "AAAA"}});
        inject({{"type", "cancel"}, {"from", m_other->id()}});
        inject({{"type", "cancel"}});
        inject({{"type", "cancel"}, {"from", 123456789}});
        inject({{"type", "auth"}, {"proof", "AAAA"}});
        QTest::qWait(300);
        QVERIFY(m_service->pending());
        QCOMPARE(m_access->failures(), 0);
        QCOMPARE(m_viewer->summary(), QStringList{"challenge"});
        QVERIFY(m_other->ofType(QStringLiteral("reject")).isEmpty());

        m_viewer->send(QStringLiteral("hangup"), m_host->id());
        QTRY_VERIFY(!m_service->pending());
    }

    void proofWithoutChallengeIsIgnored() {
        connectViewer();
        QTRY_COMPARE(m_consent.requests.size(), 1);
        m_viewer->send(QStringLiteral("auth"), m_host->id(),
                       {{QStringLiteral("proof"), QStringLiteral("AAAA")}});
        QTest::qWait(300);
        QVERIFY(m_service->pending());
        QVERIFY(m_viewer->received.isEmpty());
        m_consent.answer(0, false);
        QVERIFY(m_viewer->waitFor(QStringLiteral("reject")));
        QCOMPARE(m_viewer->summary(), QStringList{"reject:declined"});
    }

    // The desktop's own dialog (Wayland) comes after the person's consent; its refusal ends the
    // request with a reason of its own.
    void desktopRefusalEndsTheRequest_data() {
        QTest::addColumn<QString>("failure"); // what the desktop answered
        QTest::addColumn<QString>("reason");
        const QString declined = QString::fromLatin1(screenDeclinedReason);
        const QString unavailable = QString::fromLatin1(screenUnavailableReason);
        QTest::newRow("refused") << declined << declined;
        QTest::newRow("no portal") << unavailable << unavailable;
        QTest::newRow("other failure") << QString() << unavailable;
    }
    void desktopRefusalEndsTheRequest() {
        QFETCH(QString, failure);
        QFETCH(QString, reason);
        m_consent.immediate = HostService::Consent(true);
        connectViewer();
        QTRY_COMPARE(m_desktop->opened, QList<AccessMode>{AccessMode::attended});
        QVERIFY(m_service->awaitingDesktop.value());
        QVERIFY(m_service->pending()); // still asking: a second requester is busy
        m_other->signaling.send({{"type", "connect"}, {"to", m_host->id()}});
        QVERIFY(m_other->waitFor(QStringLiteral("reject")));
        QCOMPARE(m_other->summary(), QStringList{"reject:busy"});

        if (failure.isEmpty())
            m_desktop->answers[0].fail(Error(QStringLiteral("bus gone")));
        else
            m_desktop->answers[0].fail(ScreenAccessError(failure, QStringLiteral("scripted")));
        QVERIFY(m_viewer->waitFor(QStringLiteral("reject")));
        QCOMPARE(m_viewer->summary(), QStringList{"reject:" + reason});
        QVERIFY(!m_service->pending());
        QVERIFY(!m_service->awaitingDesktop.value());
        QVERIFY(m_sessionsSeen.isEmpty());
    }

    // An accepted session whose requester is gone ends: withdrawn while the accept was on its
    // way (the server then hands the host a "cancel"), or simply never connecting.
    void desktopAcceptedSessionWithoutRequesterEnds_data() {
        QTest::addColumn<bool>("withdrawn");
        QTest::newRow("withdrawn after the accept") << true;
        QTest::newRow("never connects") << false;
    }
    void desktopAcceptedSessionWithoutRequesterEnds() {
        QFETCH(bool, withdrawn);
        m_service->setConnectWait(withdrawn ? std::chrono::minutes(1) : 1500ms);
        m_consent.immediate = HostService::Consent(true);
        connectViewer();
        QTRY_COMPARE(m_desktop->opened.size(), 1);
        m_desktop->answers[0].finish(std::shared_ptr<ScreenGrant>(std::make_shared<CapturingGrant>()));
        QVERIFY(m_viewer->waitFor(QStringLiteral("accept")));
        QVERIFY(m_service->session.value());
        QTest::qWait(500);
        QVERIFY(m_service->session.value());
        if (withdrawn)
            m_host->signaling.messages.notify({{"type", "cancel"}, {"from", m_viewer->id()}});
        QTRY_VERIFY_WITH_TIMEOUT(!m_service->session.value(), 3000);
        QTRY_COMPARE(m_notices, QStringList{sessionEnded});
        QVERIFY(m_viewer->waitFor(QStringLiteral("hangup"))); // in case it is still there after all
    }

    void desktopGrantAfterCancelIsDropped() {
        m_consent.immediate = HostService::Consent(true);
        connectViewer();
        QTRY_COMPARE(m_desktop->opened.size(), 1);
        m_viewer->send(QStringLiteral("hangup"), m_host->id());
        QTRY_VERIFY(!m_service->pending());
        QVERIFY(!m_service->awaitingDesktop.value());
        auto grant = std::make_shared<ScriptedGrant>();
        std::weak_ptr<ScreenGrant> weak = grant;
        m_desktop->answers[0].finish(std::shared_ptr<ScreenGrant>(std::move(grant)));
        m_desktop->answers.clear(); // the desktop's side keeps nothing
        // The grant is let go (closing the desktop's session); nothing reaches the requester.
        QTRY_VERIFY(weak.expired());
        QTest::qWait(200);
        QVERIFY(m_viewer->received.isEmpty());
        QVERIFY(m_sessionsSeen.isEmpty());
    }

    void desktopGrantCarriesInputUntilTheEnd() {
        m_consent.immediate = HostService::Consent(true);
        connectViewer();
        QTRY_COMPARE(m_desktop->opened.size(), 1);
        QVERIFY(m_viewer->received.isEmpty()); // no "accept" before the desktop granted
        m_desktop->answers[0].finish(std::shared_ptr<ScreenGrant>(std::make_shared<ScriptedGrant>()));
        QVERIFY(m_viewer->waitFor(QStringLiteral("accept")));
        QVERIFY(!m_service->awaitingDesktop.value());
        // The capture fails here (no display); the session ends and input is detached after the
        // releases, so the desktop's session still takes them.
        QTRY_COMPARE(m_notices, (QStringList{noScreen, sessionEnded}));
        QStringList methods;
        for (const auto& call : m_inputCalls)
            methods << call.first;
        QVERIFY2(methods.contains(QStringLiteral("attach")), qPrintable(methods.join(u',')));
        QCOMPARE(
            m_inputCalls[methods.indexOf(QStringLiteral("attach"))].second.value(QStringLiteral("session")),
            QVariant(QStringLiteral("/scripted")));
        QCOMPARE(methods.last(), QStringLiteral("detach"));
        QVERIFY(methods.indexOf(QStringLiteral("attach")) < methods.indexOf(QStringLiteral("isTrusted")));
    }

    // A correct password on a desktop that cannot host a session nobody admits: the person may
    // still admit it; nobody answering tells the technician why.
    void desktopUnusableProofLeavesItToThePerson_data() {
        QTest::addColumn<int>("answer"); // 1 accept, 0 decline, -1 no answer
        QTest::addColumn<QString>("outcome");
        QTest::newRow("accepted") << 1 << QStringLiteral("opened");
        QTest::newRow("declined") << 0 << QStringLiteral("reject:declined");
        QTest::newRow("no answer") << -1 << QStringLiteral("reject:%1").arg(unattendedUnavailableReason);
    }
    void desktopUnusableProofLeavesItToThePerson() {
        QFETCH(int, answer);
        QFETCH(QString, outcome);
        QVERIFY(settle(m_access->setPassword(password)));
        connectViewer();
        const auto challenge = m_viewer->waitFor(QStringLiteral("challenge"));
        QVERIFY(challenge);
        QTRY_COMPARE(m_consent.requests.size(), 1);
        sendProof(*challenge, *m_access->key());
        // Handled by the host in the same delivery that records it.
        QTRY_VERIFY(!m_host->ofType(QStringLiteral("auth")).isEmpty());
        QVERIFY(m_service->pending());
        QVERIFY(m_desktop->opened.isEmpty());
        QCOMPARE(m_viewer->summary(), QStringList{"challenge"});

        m_consent.answer(0, answer < 0 ? HostService::Consent() : HostService::Consent(answer == 1));
        if (outcome == u"opened") {
            QTRY_COMPARE(m_desktop->opened, QList<AccessMode>{AccessMode::attended});
            m_desktop->answers[0].fail(
                ScreenAccessError(QString::fromLatin1(screenDeclinedReason), QStringLiteral("scripted")));
            QVERIFY(m_viewer->waitFor(QStringLiteral("reject")));
            QCOMPARE(m_viewer->summary(),
                     (QStringList{"challenge", QStringLiteral("reject:") + screenDeclinedReason}));
            return;
        }
        QVERIFY(m_viewer->waitFor(QStringLiteral("reject")));
        QCOMPARE(m_viewer->summary(), (QStringList{"challenge", outcome}));
        QVERIFY(!m_service->pending());
    }

    void desktopProofAfterTheDialogIsRefusedAtOnce() {
        QVERIFY(settle(m_access->setPassword(password)));
        m_consent.immediate = HostService::Consent();
        connectViewer();
        const auto challenge = m_viewer->waitFor(QStringLiteral("challenge"));
        QVERIFY(challenge);
        QTRY_COMPARE(m_consent.requests.size(), 1);
        sendProof(*challenge, *m_access->key());
        QVERIFY(m_viewer->waitFor(QStringLiteral("reject")));
        QCOMPARE(m_viewer->summary(),
                 (QStringList{"challenge", QStringLiteral("reject:") + unattendedUnavailableReason}));
        QVERIFY(m_desktop->opened.isEmpty());
    }

    void desktopUnattendedGrantAcceptsViaPassword() {
        m_desktop->unattended = true;
        QVERIFY(settle(m_access->setPassword(password)));
        connectViewer();
        const auto challenge = m_viewer->waitFor(QStringLiteral("challenge"));
        QVERIFY(challenge);
        QTRY_COMPARE(m_consent.requests.size(), 1);
        sendProof(*challenge, *m_access->key());
        QTRY_COMPARE(m_desktop->opened, QList<AccessMode>{AccessMode::unattended});
        QVERIFY(!m_service->awaitingDesktop.value()); // nobody needs to be told what to click
        // The person's late answer changes nothing while the desktop is asked.
        m_consent.answer(0, false);
        QTest::qWait(200);
        QCOMPARE(m_viewer->summary(), QStringList{"challenge"});
        m_desktop->answers[0].finish(std::shared_ptr<ScreenGrant>(std::make_shared<ScriptedGrant>()));
        const auto accept = m_viewer->waitFor(QStringLiteral("accept"));
        QVERIFY(accept);
        QCOMPARE(accept->value(QStringLiteral("via")).toString(), QStringLiteral("password"));
    }

private:
    void connectViewer() { m_viewer->signaling.send({{"type", "connect"}, {"to", m_host->id()}}); }

    void sendProof(const QJsonObject& challenge, const QString& key) {
        const QString proof =
            authProof(key, challenge.value(QStringLiteral("nonce")).toString(), m_host->id(), m_viewer->id());
        m_viewer->send(QStringLiteral("auth"), m_host->id(), {{QStringLiteral("proof"), proof}});
    }

    std::unique_ptr<ServerProcess> m_server;
    std::unique_ptr<Peer> m_host;
    std::unique_ptr<Peer> m_viewer;
    std::unique_ptr<Peer> m_other;
    MethodMessenger m_messenger;
    QList<QPair<QString, QVariantMap>> m_inputCalls;
    std::shared_ptr<ScriptedScreen::State> m_desktop;
    qint64 m_clockOffsetSecs = 0;
    std::unique_ptr<UnattendedAccess> m_access;
    std::unique_ptr<HostService> m_service;
    ConsentScript m_consent;
    QStringList m_notices;
    QStringList m_sessionsSeen; // the peer of every session the host started
    Subscription m_sessionChanges;
};

QTEST_MAIN(TestHostService)
#include "test_host_service.moc"
