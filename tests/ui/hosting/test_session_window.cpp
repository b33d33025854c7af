// The window modes on a real X server with a real window manager: geometry and the window
// manager's state read back from the server.
#include "ui_fixture.h"

#include "desktop/session_window.h"
#include "support/futures.h"

#include <QGuiApplication>
#include <QMainWindow>
#include <QScreen>
#include <QTemporaryFile>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <unistd.h>

using namespace corvane;
using namespace corvane::test;

namespace {

bool above(QWidget* w) {
    return window_hints::hasState(w, QStringLiteral("_NET_WM_STATE_ABOVE"));
}
bool sticky(QWidget* w) {
    return window_hints::isOnAllWorkspaces(w);
}

// What `run` writes to standard error (the diagnostic log goes there).
template <typename F> QString captureStandardError(F run) {
    QTemporaryFile file;
    if (!file.open())
        return {};
    std::fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    dup2(file.handle(), STDERR_FILENO);
    run();
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    file.seek(0);
    return QString::fromUtf8(file.readAll());
}

// Stands for a window manager that re-applies an older rectangle: the first time the window
// reaches `reached`, it is moved to `older`.
class LateAnswer : public QObject {
public:
    LateAnswer(QWidget& window, QRect reached, QRect older)
        : m_window(window), m_reached(reached), m_older(older) {
        window.installEventFilter(this);
    }
    bool eventFilter(QObject*, QEvent* event) override {
        if (!given && (event->type() == QEvent::Move || event->type() == QEvent::Resize) &&
            m_window.geometry() == m_reached) {
            given = true;
            QTimer::singleShot(0, &m_window,
                               [window = &m_window, older = m_older] { window->setGeometry(older); });
        }
        return false;
    }
    bool given = false;

private:
    QWidget& m_window;
    const QRect m_reached;
    const QRect m_older;
};

} // namespace

class TestSessionWindow : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        QVERIFY2(QGuiApplication::platformName() == u"xcb", "needs an X display");
        QVERIFY(m_wm.start());
    }

    void init() {
        SessionWindow::reset();
        m_window = std::make_unique<QMainWindow>();
        m_window->setCentralWidget(new QWidget);
        SessionWindow::init(m_window.get());
        // A map request that reaches openbox while it is still taking over the display can be
        // lost; mapping the window again then gets it managed.
        if (!QTest::qWaitForWindowExposed(m_window.get(), 10000)) {
            m_window->hide();
            m_window->show();
        }
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get(), 30000));
    }

    void cleanup() {
        m_window.reset();
        SessionWindow::reset();
    }

    void startsCentredWithItsMinimum() {
        const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
        QTRY_COMPARE(m_window->size(), SessionWindow::defaultSize);
        QCOMPARE(m_window->windowTitle(), QStringLiteral("Corvane"));
        QCOMPARE(m_window->minimumSize(), SessionWindow::normalMinimum);
        QTRY_VERIFY(std::abs(m_window->geometry().center().x() - area.center().x()) <= 2);
        QTRY_VERIFY(std::abs(m_window->geometry().center().y() - area.center().y()) <= 40); // the title bar
        QTRY_VERIFY(m_window->isActiveWindow());
        // The window manager keeps it at least 420 × 560.
        m_window->resize(200, 200);
        QTRY_COMPARE(m_window->size(), SessionWindow::normalMinimum);
    }

    // Panel: top-right, 380 × 212, frameless, above and sticky on the server; and back exactly.
    void panelAndBack() {
        m_window->setGeometry(200, 150, 900, 640);
        QTRY_COMPARE(m_window->geometry(), QRect(200, 150, 900, 640));
        const QRect before = m_window->geometry();

        SessionWindow::toPanel();
        QVERIFY(SessionWindow::inPanel());
        QCOMPARE(SessionWindow::normalBounds(), std::optional<QRect>(before));
        const QRect panel = SessionWindow::panelBounds();
        QCOMPARE(panel.size(), SessionWindow::panelSize);
        QTRY_COMPARE(m_window->geometry(), panel);
        QTRY_VERIFY(above(m_window.get()));
        QTRY_VERIFY(sticky(m_window.get()));
        QVERIFY(m_window->windowFlags().testFlag(Qt::FramelessWindowHint));
        // Not resizable.
        m_window->resize(600, 600);
        QTest::qWait(200);
        QTRY_COMPARE(m_window->size(), SessionWindow::panelSize);

        // A second call changes nothing, in particular not the remembered bounds.
        SessionWindow::toPanel();
        QCOMPARE(SessionWindow::normalBounds(), std::optional<QRect>(before));

        const QFuture<void> normal = SessionWindow::toNormal();
        QVERIFY(!SessionWindow::inPanel());
        QVERIFY(settle(normal));
        QCOMPARE(m_window->geometry(), before);
        QTRY_VERIFY(!above(m_window.get()));
        QTRY_VERIFY(!sticky(m_window.get()));
        QVERIFY(!m_window->windowFlags().testFlag(Qt::FramelessWindowHint));
        QCOMPARE(m_window->minimumSize(), SessionWindow::normalMinimum);
        m_window->resize(1000, 700);
        QTRY_COMPARE(m_window->size(), QSize(1000, 700));
    }

    // Entering the panel leaves the focus where it was.
    void panelDoesNotTakeTheFocus() {
        QWidget other;
        other.setWindowTitle(QStringLiteral("altra applicazione"));
        other.resize(400, 300);
        other.show();
        other.activateWindow();
        QTRY_VERIFY(other.isActiveWindow());
        SessionWindow::toPanel();
        QTRY_VERIFY(above(m_window.get()));
        QTest::qWait(300);
        QVERIFY(other.isActiveWindow());
        QVERIFY(!m_window->isActiveWindow());
    }

    // The chat grows the panel downwards, keeping its top-right corner wherever it was dragged.
    void chatKeepsTheTopRightCorner() {
        SessionWindow::setPanelChat(true); // normal mode: nothing
        QTRY_COMPARE(m_window->size(), SessionWindow::defaultSize);
        QVERIFY(settle(SessionWindow::toPanel()));
        QCOMPARE(m_window->geometry(), SessionWindow::panelBounds());
        SessionWindow::userTakesOver(); // as dragging the panel's header does
        m_window->move(500, 300);
        QTRY_COMPARE(m_window->pos(), QPoint(500, 300));
        const QPoint topRight = m_window->geometry().topRight();
        SessionWindow::setPanelChat(true);
        QTRY_COMPARE(m_window->size(), SessionWindow::panelChatSize);
        QCOMPARE(m_window->geometry().topRight(), topRight);
        SessionWindow::setPanelChat(false);
        QTRY_COMPARE(m_window->size(), SessionWindow::panelSize);
        QCOMPARE(m_window->geometry().topRight(), topRight);
    }

    // A window manager that answers a step late with the window's previous rectangle (openbox does,
    // when the frame comes back) is asked again; a move of the user's own is left alone.
    void lateAnswersAreCorrectedButNotTheUser() {
        m_window->setGeometry(200, 150, 900, 640);
        QTRY_COMPARE(m_window->geometry(), QRect(200, 150, 900, 640));
        QVERIFY(settle(SessionWindow::toPanel()));
        const QRect panel = m_window->geometry();
        QCOMPARE(panel, SessionWindow::panelBounds());

        // The late answer: once the window has come back, it is put at the panel's rectangle again.
        LateAnswer late(*m_window, QRect(200, 150, 900, 640), panel);
        bool settled = false;
        const QString log = captureStandardError([&] { settled = settle(SessionWindow::toNormal()); });
        QVERIFY(settled);
        QVERIFY(late.given);
        QCOMPARE(m_window->geometry(), QRect(200, 150, 900, 640));
        QVERIFY2(log.contains(QStringLiteral("asking again")), qPrintable(log));

        QVERIFY(settle(SessionWindow::toPanel()));
        SessionWindow::userTakesOver();
        m_window->move(600, 400);
        QTRY_COMPARE(m_window->pos(), QPoint(600, 400));
        QTest::qWait(500);
        QCOMPARE(m_window->pos(), QPoint(600, 400));
    }

    // Remembered bounds narrower than the normal minimum bring back the default, centred.
    void narrowBoundsComeBackAsDefault() {
        m_window->setMinimumSize(0, 0);
        m_window->setGeometry(100, 100, 300, 600);
        QTRY_COMPARE(m_window->width(), 300);
        SessionWindow::toPanel();
        QCOMPARE(SessionWindow::normalBounds()->width(), 300);
        QTRY_COMPARE(m_window->geometry(), SessionWindow::panelBounds());
        SessionWindow::toNormal();
        QTRY_COMPARE(m_window->size(), SessionWindow::defaultSize);
        const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
        QTRY_VERIFY(std::abs(m_window->geometry().center().x() - area.center().x()) <= 2);
    }

    // A minimised panel comes back without being activated; in normal mode nothing happens.
    void restorePanelAfterMinimize() {
        SessionWindow::restorePanel();
        QVERIFY(!m_window->isMinimized());
        SessionWindow::toPanel();
        QTRY_COMPARE(m_window->geometry(), SessionWindow::panelBounds());
        SessionWindow::minimize();
        QTRY_VERIFY(m_window->isMinimized());
        QWidget other;
        other.resize(300, 200);
        other.show();
        other.activateWindow();
        QTRY_VERIFY(other.isActiveWindow());
        SessionWindow::restorePanel();
        QTRY_VERIFY(!m_window->isMinimized());
        QTRY_VERIFY(m_window->isVisible());
        QTest::qWait(300);
        QVERIFY(other.isActiveWindow());
        // bringToFront, on the other hand, takes the focus.
        SessionWindow::toNormal();
        SessionWindow::minimize();
        QTRY_VERIFY(m_window->isMinimized());
        SessionWindow::bringToFront();
        QTRY_VERIFY(!m_window->isMinimized());
        QTRY_VERIFY(m_window->isActiveWindow());
    }

    // Without a window every step fails, is logged, and the next one still runs.
    void failedStepsAreLoggedAndSkipped() {
        SessionWindow::reset();
        const QString log = captureStandardError([] {
            SessionWindow::toPanel();
            QVERIFY(SessionWindow::inPanel());
            SessionWindow::toNormal();
            QVERIFY(!SessionWindow::inPanel());
        });
        // Every step of both switches failed on its own: ten of toPanel (the log line of the
        // bounds included) and six of toNormal.
        QCOMPARE(log.count(QStringLiteral("Corvane: finestra, passaggio non riuscito: ")), 16);
    }

private:
    WindowManager m_wm;
    std::unique_ptr<QMainWindow> m_window;
};

QTEST_MAIN(TestSessionWindow)
#include "test_session_window.moc"
