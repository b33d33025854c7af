// The program's own window (the host executable's main window with its native channels) against
// the real server: a technician's request is accepted through the consent dialog, the page turns
// into the floating panel, follows the chat, announces a received file, and comes back when the
// session ends.
#include "ui_fixture.h"

#include "host_fixture.h"

#include "desktop/session_window.h"
#include "hosting/host_service.h"
#include "main.h"
#include "main_window.h"
#include "services.h"
#include "session/peer_session.h"
#include "session/transfer.h"
#include "ui/common/chat_view.h"
#include "ui/common/dialogs.h"
#include "ui/common/theme.h"
#include "ui/home/home_page.h"
#include "ui/hosting/consent_dialog.h"
#include "ui/hosting/session_panel.h"

#include "support/accessibility.h"
#include "support/futures.h"
#include "support/server_process.h"
#include "support/test_env.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>

using namespace corvane;
using namespace corvane::test;

class TestHostedSession : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        QVERIFY2(QGuiApplication::platformName() == u"xcb", "needs an X display");
        QVERIFY(m_wm.start());
        m_server = startSessionServer();
        QVERIFY(m_server);
        m_technician = std::make_unique<Peer>(QStringLiteral("technician"));
        freshProfile(QStringLiteral("host"));
        m_window = std::make_unique<MainWindow>();
        m_app = runApp(*m_window, m_window->messenger());
        m_home = qobject_cast<HomePage*>(m_app->homePage());
        QVERIFY(m_home);
        QVERIFY(m_technician->waitRegistered());
        QTRY_VERIFY_WITH_TIMEOUT(services().signaling().id().has_value(), 20000);
        // Answer the one-time start-at-login offer out of the way.
        QTRY_VERIFY_WITH_TIMEOUT(visibleTopLevel<QDialog>(), 10000);
        buttonNamed(visibleTopLevel<QDialog>(), QStringLiteral("No, grazie"))->click();
        QTRY_VERIFY(!visibleTopLevel<QDialog>());
        m_window->setGeometry(150, 120, 1000, 700);
        QTRY_COMPARE(m_window->geometry(), QRect(150, 120, 1000, 700));
    }

    void cleanupTestCase() {
        if (m_viewer)
            settle(m_viewer->dispose());
        m_viewer.reset();
    }

    void acceptThroughTheConsentDialog() {
        m_technician->send(QStringLiteral("connect"), hostId());
        QTRY_VERIFY_WITH_TIMEOUT(visibleTopLevel<ConsentDialog>(), 10000);
        auto* consent = visibleTopLevel<ConsentDialog>();
        QCOMPARE(consent->deviceLabel()->text(),
                 QStringLiteral("Il dispositivo %1 vuole vedere il tuo schermo.")
                     .arg(formatId(m_technician->id())));
        // The window came to the front for it.
        QTRY_VERIFY(m_window->isActiveWindow() || consent->isActiveWindow());
        // The technician's side listens from now on, so the host's offer finds it.
        m_viewer = std::make_shared<PeerSession>(PeerRole::viewer, hostId(), m_technician->signaling);
        consent->acceptButton()->click();
        QVERIFY(m_technician->waitFor(QStringLiteral("accept")));
        QFuture<void> viewerStarted = m_viewer->startAsViewer();

        // The page turns into the panel at once; the window follows to the corner.
        QTRY_VERIFY(m_home->sessionPanel());
        QVERIFY(m_home->panel());
        QTRY_COMPARE(m_window->geometry(), SessionWindow::panelBounds());
        QVERIFY2(services().host().session(), "the hosted session ended before the viewer answered");
        // Above other windows and frameless; the window manager's side of it is read back by the
        // window-mode test (here, right after the consent dialog, openbox does not always report it).
        QVERIFY(m_window->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
        QVERIFY(m_window->windowFlags().testFlag(Qt::FramelessWindowHint));
        SessionPanel* panel = m_home->sessionPanel();
        QCOMPARE(panel->titleLabel()->accessibleName(), QStringLiteral("Collegamento…"));
        // No e-mail from a technician without account: the device's name names them.
        const auto request = services().host().activeRequest();
        QVERIFY(request);
        QCOMPARE(panel->nameLabel()->accessibleName(),
                 request->name.value_or(QStringLiteral("Operatore remoto")));

        QVERIFY(settle(viewerStarted, 20000));
        QTRY_COMPARE_WITH_TIMEOUT(panel->titleLabel()->accessibleName(), QStringLiteral("Tecnico collegato"),
                                  30000);
        // The chat and send-file controls appear with the data channel.
        QTRY_VERIFY_WITH_TIMEOUT(panel->chatButton(), 20000);
        QVERIFY(panel->sendFileButton()->isVisible());
        QCOMPARE(panel->chatButton()->accessibleName(), QStringLiteral("Chat con il tecnico"));
        expectPanelWhole(panel);

        // The keyboard starts on the panel itself: a stray Space or Enter neither minimises it
        // nor hangs up; Tab goes through its controls in reading order.
        QCOMPARE(m_window->focusWidget(), panel);
        m_window->activateWindow();
        QTRY_VERIFY(m_window->isActiveWindow());
        QCOMPARE(QApplication::focusWidget(), panel);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        QTest::qWait(200);
        QVERIFY(!m_window->isMinimized());
        QVERIFY(m_home->sessionPanel());
        QVERIFY(services().host().session());
        const QList<QWidget*> chain = tabChain(m_window.get());
        QVERIFY2(readingOrderProblem(chain).isEmpty(), qPrintable(readingOrderProblem(chain)));
        QCOMPARE(namesOf(chain).first(), QStringLiteral("Chat con il tecnico"));
        QCOMPARE(namesOf(chain).last(), QStringLiteral("Disconnetti"));
        const QStringList defects = accessibilityDefects(m_window.get());
        QVERIFY2(defects.isEmpty(), qPrintable(defects.join(u'\n')));
    }

    void remoteControlSwitch() {
        SessionPanel* panel = m_home->sessionPanel();
        QVERIFY(panel);
        QCOMPARE(panel->controlLabel()->text(), QStringLiteral("Controllo attivo"));
        panel->controlSwitch()->click();
        QVERIFY(!services().host().controlEnabled());
        QCOMPARE(panel->controlLabel()->text(), QStringLiteral("Solo visione"));
        panel->controlSwitch()->click();
        QVERIFY(services().host().controlEnabled());
        QCOMPARE(panel->controlLabel()->text(), QStringLiteral("Controllo attivo"));
        // A screen reader's toggle action switches control as the click does.
        QVERIFY(toggleAccessibly(panel->controlSwitch()));
        QVERIFY(!services().host().controlEnabled());
        QCOMPARE(panel->controlLabel()->text(), QStringLiteral("Solo visione"));
        // The technician is told, and sees it (the viewer's toolbar shows it from this state).
        QTRY_VERIFY_WITH_TIMEOUT(m_viewer->data() && m_viewer->data()->remoteControl() == false, 10000);
        QVERIFY(toggleAccessibly(panel->controlSwitch()));
        QVERIFY(services().host().controlEnabled());
        QCOMPARE(panel->controlLabel()->text(), QStringLiteral("Controllo attivo"));
        QTRY_VERIFY_WITH_TIMEOUT(m_viewer->data()->remoteControl() == true, 10000);
    }

    // The user's own messages leave the chat alone; the technician's open it and grow the panel.
    void chatFollowUp() {
        SessionPanel* panel = m_home->sessionPanel();
        QVERIFY(panel);
        QVERIFY(services().host().session());
        auto hostData = services().host().session()->data();
        QVERIFY(hostData);
        QTRY_VERIFY_WITH_TIMEOUT(m_viewer->data() && m_viewer->data()->isOpen(), 20000);
        QVERIFY(hostData->sendChat(QStringLiteral("Sono qui")));
        QTRY_COMPARE(panel->seenMessages(), 1);
        QVERIFY(!panel->chatOpen());
        QCOMPARE(m_window->size(), SessionWindow::panelSize);

        SessionWindow::minimize();
        QTRY_VERIFY(m_window->isMinimized());
        QVERIFY(m_viewer->data()->sendChat(QStringLiteral("Buongiorno")));
        QTRY_VERIFY_WITH_TIMEOUT(panel->chatOpen(), 10000);
        QTRY_VERIFY(!m_window->isMinimized());
        QTRY_COMPARE(m_window->size(), SessionWindow::panelChatSize);
        QVERIFY(panel->chatBox()->isVisible());
        QVERIFY(panel->chatBox()->findChild<ChatView*>());
        QCOMPARE(panel->chatButton()->accessibleName(), QStringLiteral("Chiudi la chat"));
        expectPanelWhole(panel);

        // A second message while open keeps it open; the header button closes it.
        QVERIFY(m_viewer->data()->sendChat(QStringLiteral("Mi vede?")));
        QTRY_COMPARE(panel->seenMessages(), 3);
        QVERIFY(panel->chatOpen());
        panel->chatButton()->click();
        QVERIFY(!panel->chatOpen());
        QTRY_COMPARE(m_window->size(), SessionWindow::panelSize);
    }

    void receivedFileIsAnnounced() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("rapporto.txt"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(50000, 'x'));
        file.close();
        m_viewer->data()->sendFiles({path});
        QTRY_VERIFY_WITH_TIMEOUT(shownMessage().startsWith(QStringLiteral("Ricevuto rapporto.txt in ")),
                                 20000);
        const QString saved = shownMessage().mid(QStringLiteral("Ricevuto rapporto.txt in ").size());
        QVERIFY(QFile::exists(saved));
        QCOMPARE(QFileInfo(saved).size(), 50000);
    }

    // "Mostra Corvane" and "Riduci a pannello" switch faces; the window follows.
    void expandAndReduce() {
        SessionPanel* panel = m_home->sessionPanel();
        QVERIFY(panel);
        buttonNamed(panel, QStringLiteral("Mostra Corvane"))->click();
        QVERIFY(!m_home->sessionPanel());
        QVERIFY(m_home->sessionBar());
        QTRY_COMPARE(m_window->geometry(), QRect(150, 120, 1000, 700));
        ActiveSessionBar* bar = m_home->sessionBar();
        QVERIFY(bar->sharedWithLabel()->text().startsWith(QStringLiteral("Il tuo schermo è condiviso con ")));
        QVERIFY(bar->sharedWithLabel()->text().endsWith(formatId(m_technician->id())));
        QTRY_VERIFY(bar->transfers());
        QVERIFY(bar->chatButton());
        buttonNamed(bar, QStringLiteral("Riduci a pannello"))->click();
        QVERIFY(m_home->sessionPanel());
        QVERIFY(!m_home->sessionPanel()->chatOpen()); // a new panel starts with the chat closed
        QTRY_COMPARE(m_window->geometry(), SessionWindow::panelBounds());
    }

    // The technician hangs up: the normal page and the window come back, the user is told.
    void sessionEndBringsTheNormalPageBack() {
        QVERIFY(settle(m_viewer->hangup(), 20000));
        QTRY_VERIFY_WITH_TIMEOUT(!services().host().session(), 20000);
        QTRY_VERIFY(!m_home->sessionPanel());
        QVERIFY(!m_home->sessionBar());
        QTRY_COMPARE(m_window->geometry(), QRect(150, 120, 1000, 700));
        QVERIFY(!m_window->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
        QTRY_COMPARE(shownMessage(), QStringLiteral("Sessione di assistenza terminata"));
        settle(m_viewer->dispose());
        m_viewer.reset();
    }

    // "Interrompi" in the bar ends a session from this side.
    void interruptFromTheBar() {
        m_technician->received.clear();
        m_technician->send(QStringLiteral("connect"), hostId());
        QTRY_VERIFY_WITH_TIMEOUT(visibleTopLevel<ConsentDialog>(), 10000);
        m_viewer = std::make_shared<PeerSession>(PeerRole::viewer, hostId(), m_technician->signaling);
        visibleTopLevel<ConsentDialog>()->acceptButton()->click();
        QVERIFY(m_technician->waitFor(QStringLiteral("accept")));
        m_viewer->startAsViewer();
        QTRY_VERIFY(m_home->sessionPanel());
        m_home->setPanel(false);
        QTRY_VERIFY(m_home->sessionBar());
        m_home->sessionBar()->stopButton()->click();
        QTRY_VERIFY_WITH_TIMEOUT(!services().host().session(), 20000);
        QTRY_VERIFY(!m_home->sessionBar());
        QVERIFY(m_technician->waitFor(QStringLiteral("hangup")));
    }

private:
    Services& services() { return m_app->services(); }

    // Nothing of the panel is cut: its title is whole, "Disconnetti" as wide as its text, and no
    // empty band lies between the technician's ID and the controls.
    static void expectPanelWhole(SessionPanel* panel) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        auto* title = static_cast<theme::ElidedLabel*>(panel->titleLabel());
        QCOMPARE(title->shownText(), title->text());
        QPushButton* hangUp = panel->disconnectButton();
        QVERIFY2(hangUp->width() >= hangUp->sizeHint().width(),
                 qPrintable(QStringLiteral("%1 < %2").arg(hangUp->width()).arg(hangUp->sizeHint().width())));
        if (!panel->chatOpen()) {
            const int idBottom =
                panel->nameLabel()->mapTo(panel, QPoint(0, panel->nameLabel()->height())).y();
            const int controlsTop = panel->controlSwitch()->mapTo(panel, QPoint(0, 0)).y();
            QVERIFY2(controlsTop - idBottom < 64, qPrintable(QString::number(controlsTop - idBottom)));
        }
    }
    QString hostId() { return services().signaling().id().value_or(QString()); }

    WindowManager m_wm;
    std::unique_ptr<ServerProcess> m_server;
    std::unique_ptr<Peer> m_technician;
    std::unique_ptr<MainWindow> m_window;
    CorvaneApp* m_app = nullptr;
    HomePage* m_home = nullptr;
    std::shared_ptr<PeerSession> m_viewer;
};

QTEST_MAIN(TestHostedSession)
#include "test_hosted_session.moc"
