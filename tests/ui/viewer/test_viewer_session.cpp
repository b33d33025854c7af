// A real viewer page against a real host session in this process, on a real X display: the
// host captures a known colour pattern, the remote view shows it, and a click in the view
// reaches the host's input channel at the same place.
#include "host_fixture.h"

#include "book/address_book.h"
#include "core/channel_names.h"
#include "core/method_channel.h"
#include "hosting/host_service.h"
#include "hosting/unattended.h"
#include "session/peer_session.h"
#include "session/transfer.h"
#include "ui/common/dialogs.h"
#include "ui/viewer/remote_view.h"
#include "ui/viewer/viewer_page.h"
#include "ui/viewer/viewer_widgets.h"

#include "support/accessibility.h"
#include "support/futures.h"
#include "support/server_process.h"
#include "support/test_env.h"

#include <QGuiApplication>
#include <QMainWindow>
#include <QPainter>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QToolTip>

using namespace corvane;
using namespace corvane::test;

namespace {

// Four flat quadrants over the whole screen: red, green / blue, yellow.
class Quadrants : public QWidget {
public:
    Quadrants() : QWidget(nullptr, Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        const int w = width() / 2, h = height() / 2;
        painter.fillRect(0, 0, w, h, Qt::red);
        painter.fillRect(w, 0, width() - w, h, Qt::green);
        painter.fillRect(0, h, w, height() - h, Qt::blue);
        painter.fillRect(w, h, width() - w, height() - h, Qt::yellow);
    }
};

bool near(QColor a, QColor b) {
    return std::abs(a.red() - b.red()) < 60 && std::abs(a.green() - b.green()) < 60 &&
           std::abs(a.blue() - b.blue()) < 60;
}

} // namespace

class TestViewerSession : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        QVERIFY2(!qEnvironmentVariableIsEmpty("DISPLAY"), "needs an X display");
        m_server = std::make_unique<ServerProcess>();
        QVERIFY(m_server->start());
        m_server->exportToEnvironment();
        m_host = std::make_unique<Peer>(QStringLiteral("host"));
        m_viewer = std::make_unique<Peer>(QStringLiteral("viewer"));
        QVERIFY(m_host->waitRegistered());
        QVERIFY(m_viewer->waitRegistered());
        m_messenger.setHandler(inputChannel, [this](const QString& method, const QVariantMap& args) {
            m_inputCalls << qMakePair(method, args);
            return method == u"isTrusted" ? MethodResult::success(true) : MethodResult::success();
        });
        freshProfile(QStringLiteral("access"));
        m_access = std::make_unique<UnattendedAccess>();
        QVERIFY(settle(m_access->load()));
        m_service = std::make_unique<HostService>(m_host->signaling, *m_access, &m_messenger);
        m_consent.immediate = HostService::Consent(true);
        m_consent.install(*m_service);
        m_book = std::make_unique<AddressBook>(m_viewer->signaling);
    }

    void viewerSeesAndDrivesTheHost() {
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        Quadrants pattern;
        pattern.setGeometry(screen);
        pattern.show();
        QVERIFY(QTest::qWaitForWindowExposed(&pattern));

        // The viewer's own window sits over the yellow quadrant, out of the way of the others.
        QMainWindow window(nullptr, Qt::X11BypassWindowManagerHint);
        window.setGeometry(screen.width() * 5 / 8, screen.height() * 5 / 8, screen.width() / 3,
                           screen.height() / 3);
        auto* page = new ViewerPage(m_viewer->signaling, *m_book, m_host->id());
        window.setCentralWidget(page);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        QTRY_COMPARE_WITH_TIMEOUT(page->phase(), ViewerPage::Phase::connected, 40000);
        RemoteView* view = page->remoteView();
        QVERIFY(view);
        QTRY_VERIFY_WITH_TIMEOUT(!view->input().videoRect().isEmpty(), 20000);
        QCOMPARE(view->input().videoRect().size().toSize(),
                 fit(view->size(), screen.width(), screen.height()).size().toSize());

        const QRectF picture = view->input().videoRect();
        const auto colourAt = [&](const QImage& grab, double x, double y) {
            return grab.pixelColor(
                QPointF(picture.left() + x * picture.width(), picture.top() + y * picture.height())
                    .toPoint());
        };
        QImage grab;
        const bool seen = QTest::qWaitFor(
            [&] {
                grab = view->grab().toImage();
                return near(colourAt(grab, 0.25, 0.25), Qt::red) &&
                       near(colourAt(grab, 0.75, 0.25), Qt::green) &&
                       near(colourAt(grab, 0.25, 0.75), Qt::blue);
            },
            20000);
        QVERIFY2(seen,
                 qPrintable(QStringLiteral("seen %1 %2 %3")
                                .arg(colourAt(grab, 0.25, 0.25).name(), colourAt(grab, 0.75, 0.25).name(),
                                     colourAt(grab, 0.25, 0.75).name())));

        // A click on the middle of the green quadrant arrives there.
        QTRY_VERIFY_WITH_TIMEOUT(page->session()->data.value() && page->session()->data.value()->isOpen(),
                                 20000);
        m_inputCalls.clear();
        const QPoint green =
            QPointF(picture.left() + 0.75 * picture.width(), picture.top() + 0.25 * picture.height())
                .toPoint();
        QTest::mouseClick(view, Qt::LeftButton, {}, green);
        QTRY_VERIFY_WITH_TIMEOUT(callsOf(QStringLiteral("mouseButton")).size() == 2, 10000);
        const QVariantMap press = callsOf(QStringLiteral("mouseButton")).first();
        QVERIFY(std::abs(press.value(QStringLiteral("x")).toDouble() - 0.75) < 0.01);
        QVERIFY(std::abs(press.value(QStringLiteral("y")).toDouble() - 0.25) < 0.01);
        QCOMPARE(callsOf(QStringLiteral("mouseMove")).size(), 1);

        // Connected: every control named and working.
        expectAccessible(&window);

        // The person switches remote control off: the bar says so; back on, it goes away.
        auto* actions = page->bar()->findChild<SessionActions*>();
        QVERIFY(actions);
        QVERIFY(!actions->controlOff()->isVisible());
        m_service->controlEnabled.set(false);
        QTRY_VERIFY_WITH_TIMEOUT(actions->controlOff()->isVisible(), 10000);
        QCOMPARE(actions->controlOff()->text(), QStringLiteral("Solo visione"));
        m_service->controlEnabled.set(true);
        QTRY_VERIFY_WITH_TIMEOUT(!actions->controlOff()->isVisible(), 10000);

        // Chat from the host: a snack bar while the panel is closed, none while it is open.
        std::shared_ptr<SessionData> hostData = m_service->session.value()->data.value();
        std::shared_ptr<SessionData> data = page->session()->data.value();
        QVERIFY(hostData);
        QVERIFY(hostData->sendChat(QStringLiteral("ciao")));
        QTRY_COMPARE(shownMessage(), QStringLiteral("Utente: ciao"));
        QVERIFY(page->chatToggle());
        QCOMPARE(page->chatToggle()->toolTip(), QStringLiteral("Chat con l'utente"));
        // Opened as a screen reader does, with the toggle's own action: the chat opens as on a click.
        QVERIFY(toggleAccessibly(page->chatToggle()));
        QVERIFY(page->chatOpen());
        QVERIFY(page->chatView());
        QCOMPARE(page->chatToggle()->toolTip(), QStringLiteral("Chiudi la chat"));
        expectAccessible(&window);
        QTRY_COMPARE(data->unread(), 0);
        QVERIFY(hostData->sendChat(QStringLiteral("seconda")));
        QTRY_COMPARE(data->chat().size(), 2);
        QCOMPARE(data->unread(), 0);
        QCOMPARE(shownMessage(), QStringLiteral("Utente: ciao"));
        page->chatToggle()->click();
        QVERIFY(!page->chatView());

        // A file from the host: its name only.
        QTemporaryDir dir;
        QFile file(dir.filePath(QStringLiteral("nota.txt")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("appunti");
        file.close();
        hostData->sendFiles({file.fileName()});
        QTRY_COMPARE_WITH_TIMEOUT(shownMessage(), QStringLiteral("Ricevuto nota.txt"), 10000);

        // Full screen starts with the handle, centred 10 from the top, never dragged outside.
        QList<bool> switches;
        page->windowFullScreen = [&switches](bool on) {
            switches << on;
            return QtFuture::makeReadyFuture();
        };
        QCOMPARE(page->fullscreenToggle()->toolTip(), QStringLiteral("Schermo intero"));
        // A hover shows it, also while this window (beside the host's picture, outside the window
        // manager) is not the active one.
        QTest::mouseMove(page->fullscreenToggle());
        QTest::mouseMove(page->fullscreenToggle(), page->fullscreenToggle()->rect().center());
        QTRY_VERIFY_WITH_TIMEOUT(QToolTip::isVisible(), 5000);
        QCOMPARE(QToolTip::text(), QStringLiteral("Schermo intero"));
        QToolTip::hideText();
        page->fullscreenToggle()->click();
        QVERIFY(page->fullscreen());
        QCOMPARE(switches, QList<bool>{true});
        QVERIFY(!page->bar()->isVisible());
        QVERIFY(page->fullscreenHandle());
        QVERIFY(!page->fullscreenToolbar());
        QCOMPARE(page->fullscreenHandle()->toolTip(), QStringLiteral("Mostra i comandi"));
        const int W = page->remoteView()->width(), H = page->remoteView()->height();
        QTRY_COMPARE(page->fullscreenHandle()->pos() + QPoint(2, 1), QPoint((W - 44) / 2, 10));
        expectAccessible(&window);
        // Escape leaves full screen: the handle has the keyboard when it enters.
        QCOMPARE(window.focusWidget(), page->fullscreenHandle());
        QTest::keyClick(window.focusWidget(), Qt::Key_Escape);
        QVERIFY(!page->fullscreen());
        QCOMPARE(switches, (QList<bool>{true, false}));
        QVERIFY(page->bar()->isVisible());
        page->fullscreenToggle()->click();
        QVERIFY(page->fullscreen());
        switches = {true};
        page->moveHandleBy(QPointF(-5000, 5000));
        QCOMPARE(*page->handlePosition(), QPointF(0, H - 44));
        page->fullscreenHandle()->click();
        QVERIFY(page->controlsShown());
        QVERIFY(page->fullscreenToolbar());
        expectAccessible(&window);
        QCOMPARE(page->fullscreenToggle()->toolTip(), QStringLiteral("Esci da schermo intero"));
        page->setFullscreen(false);
        page->setFullscreen(true);
        QVERIFY(!page->controlsShown()); // back to the handle, where it was left
        QCOMPARE(page->fullscreenHandle()->pos() + QPoint(2, 1), QPoint(0, H - 44));

        // Leaving ends the host's session too, and the window leaves full screen.
        page->close();
        QCOMPARE(switches, (QList<bool>{true, false, true, false}));
        QTRY_VERIFY_WITH_TIMEOUT(!m_service->session.value(), 20000);
        delete page;
    }

private:
    static void expectAccessible(QWidget* window) {
        const QStringList defects = accessibilityDefects(window);
        QVERIFY2(defects.isEmpty(), qPrintable(defects.join(u'\n')));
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
    MethodMessenger m_messenger;
    QList<QPair<QString, QVariantMap>> m_inputCalls;
    std::unique_ptr<UnattendedAccess> m_access;
    std::unique_ptr<HostService> m_service;
    ConsentScript m_consent;
    std::unique_ptr<AddressBook> m_book;
};

QTEST_MAIN(TestViewerSession)
#include "test_viewer_session.moc"
