#pragma once

#include "core/observable.h"
#include "ui/hosting/session_panel.h"

#include <QDeadlineTimer>
#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <memory>

class QBoxLayout;
class QHBoxLayout;
class QScrollArea;
class QTimer;
class QVBoxLayout;

namespace corvane {

class DesktopGrantNotice;

class AccountButton;
class ActiveSessionBar;
class ConnectCard;
class PeerSession;
class Services;
class SessionData;
class SessionPanel;
class ThisDeviceCard;
class UpdateBanner;

// The application's home: header, the active-session bar while this computer is being assisted,
// the ID card, the connect card and the devices panel, in one column or two; while a hosted
// session runs it turns into the compact session panel. It installs the host service's consent
// and notice hooks and opens the viewer page.
class HomePage : public QWidget {
    Q_OBJECT
public:
    explicit HomePage(Services& services, QWidget* parent = nullptr);
    ~HomePage() override;

    // Checks the ID and the state, then opens the viewer page for it. (It hides QObject::connect
    // inside this class: the page's own code calls QObject::connect by its full name.)
    void connect(const QString& id);
    // Normal page or session panel; the window follows.
    void setPanel(bool value);
    void settings();
    void login();

    bool panel() const { return m_panel; }
    bool wideLayout() const { return m_wide; }
    ThisDeviceCard* deviceCard() const { return m_deviceCard; }
    ConnectCard* connectCard() const { return m_connectCard; }
    AccountButton* accountButton() const { return m_account; }
    SessionPanel* sessionPanel() const { return m_sessionPanel; }
    ActiveSessionBar* sessionBar() const { return m_sessionBar; }
    QWidget* devicesPanel() const { return m_devices; }
    UpdateBanner* updateBanner() const { return m_updateBanner; }
    // The width the body is laid out for.
    int bodyWidth() const;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    // Puts the Tab order in reading order, after widgets moved or came.
    void orderTabs();
    QWidget* buildHeader();
    QWidget* buildDevicesPanel();
    void installHooks();
    // Shows a notice of the host service; one that must stay readable holds back the next.
    void showNotice(const QString& text);
    void showWaitingNotices();
    void onHostSession();
    void showDesktopGrantNotice(bool waiting);
    void rebuild();
    void applyLayout(bool wide);

    Services& m_services;
    bool m_panel = false;
    bool m_wide = false;
    bool m_layoutApplied = false;
    bool m_focusGiven = false;

    QWidget* m_normal = nullptr;
    QVBoxLayout* m_sessionSlot = nullptr;
    QWidget* m_body = nullptr;
    QWidget* m_sideCards = nullptr;
    QWidget* m_devices = nullptr;
    UpdateBanner* m_updateBanner = nullptr;
    // The wide layout: the cards in their own scrolling column, the devices panel beside it.
    QWidget* m_wideBody = nullptr;
    QScrollArea* m_sideScroll = nullptr;
    QHBoxLayout* m_wideRow = nullptr;
    // The narrow layout: one scrolling column.
    QScrollArea* m_narrowScroll = nullptr;
    QVBoxLayout* m_narrowColumn = nullptr;

    ThisDeviceCard* m_deviceCard = nullptr;
    ConnectCard* m_connectCard = nullptr;
    AccountButton* m_account = nullptr;
    QPointer<SessionPanel> m_sessionPanel;
    QPointer<ActiveSessionBar> m_sessionBar;
    std::shared_ptr<PeerSession> m_shownSession;

    Subscription m_hostSession;
    Subscription m_awaitingDesktop;
    QPointer<DesktopGrantNotice> m_grantNotice;
    Subscription m_sessionData;
    QDeadlineTimer m_noticeHeld;
    QStringList m_waitingNotices;
    QTimer* m_noticeTimer = nullptr;
};

} // namespace corvane
