#include "ui/home/home_page.h"

#include "book/address_book.h"
#include "core/async.h"
#include "desktop/session_window.h"
#include "hosting/host_service.h"
#include "hosting/unattended.h"
#include "main.h"
#include "services.h"
#include "session/peer_session.h"
#include "session/transfer.h"
#include "signaling/signaling.h"
#include "ui/book/devices_panel.h"
#include "ui/common/accessibility.h"
#include "ui/common/dialogs.h"
#include "ui/common/theme.h"
#include "ui/home/autostart_dialog.h"
#include "ui/home/home_cards.h"
#include "ui/home/home_rules.h"
#include "ui/home/login_dialog.h"
#include "ui/home/settings_dialog.h"
#include "ui/home/update_banner.h"
#include "ui/hosting/consent_dialog.h"
#include "ui/hosting/desktop_grant_notice.h"
#include "ui/hosting/session_panel.h"
#include "ui/viewer/viewer_page.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QSvgRenderer>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace corvane {
namespace {

constexpr int sideColumnWidth = 360;

QScrollArea* scrollArea(QWidget* parent) {
    auto* area = new QScrollArea(parent);
    area->setWidgetResizable(true);
    area->setFrameShape(QFrame::NoFrame);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Not a stop of its own for Tab: the keyboard goes from control to control, and the area
    // scrolls to show the one that has the focus.
    area->setFocusPolicy(Qt::NoFocus);
    return area;
}

QLabel* logo(QWidget* parent) {
    auto* label = new QLabel(parent);
    QSvgRenderer renderer(QStringLiteral(":/assets/logo.svg"));
    const QSize size(157, 32);
    const qreal ratio = 2.0;
    QPixmap pixmap(size * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    renderer.render(&painter, QRectF(QPointF(0, 0), size));
    painter.end();
    label->setPixmap(pixmap);
    label->setAccessibleName(QStringLiteral("Corvane"));
    return label;
}

} // namespace

HomePage::HomePage(Services& services, QWidget* parent) : QWidget(parent), m_services(services) {
    setObjectName(QStringLiteral("homePage"));
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);

    m_normal = new QWidget(this);
    auto* column = new QVBoxLayout(m_normal);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(buildHeader());
    m_sessionSlot = new QVBoxLayout;
    m_sessionSlot->setContentsMargins(0, 0, 0, 0);
    column->addLayout(m_sessionSlot);
    // A newer version, when the feed offers one, above everything else of the page.
    auto* updateSlot = new QVBoxLayout;
    updateSlot->setContentsMargins(24, 16, 24, 0);
    m_updateBanner = new UpdateBanner(m_services.updater(), m_normal);
    updateSlot->addWidget(m_updateBanner);
    // A box layout leaves out a slot whose widgets are all hidden, margins included.
    column->addLayout(updateSlot);

    // The two cards of the side column.
    m_sideCards = new QWidget(this);
    auto* cards = new QVBoxLayout(m_sideCards);
    cards->setContentsMargins(0, 0, 0, 0);
    cards->setSpacing(16);
    m_deviceCard = new ThisDeviceCard(
        m_services, [this] { settings(); }, m_sideCards);
    m_connectCard = new ConnectCard([this](const QString& id) { connect(id); }, m_sideCards);
    cards->addWidget(m_deviceCard);
    cards->addWidget(m_connectCard);
    m_devices = buildDevicesPanel();

    // Both layouts exist; applyLayout moves the cards and the devices panel into the one in use.
    m_body = new QWidget(m_normal);
    auto* bodyLayout = new QVBoxLayout(m_body);
    bodyLayout->setContentsMargins(0, 0, 0, 0);
    m_wideBody = new QWidget(m_body);
    m_wideRow = new QHBoxLayout(m_wideBody);
    m_wideRow->setContentsMargins(24, 24, 24, 24);
    m_wideRow->setSpacing(24);
    m_sideScroll = scrollArea(m_wideBody);
    m_sideScroll->setFixedWidth(sideColumnWidth);
    // The column is exactly as wide as the cards: it scrolls (wheel, keyboard focus) without a bar
    // that would take its width from them.
    m_sideScroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_wideRow->addWidget(m_sideScroll);
    // Whichever layout is hidden must not hold the page wider than the other allows.
    m_wideBody->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_narrowScroll = scrollArea(m_body);
    auto* narrowContent = new QWidget;
    m_narrowColumn = new QVBoxLayout(narrowContent);
    m_narrowColumn->setContentsMargins(16, 16, 16, 16);
    m_narrowColumn->setSpacing(16);
    m_narrowScroll->setWidget(narrowContent);
    bodyLayout->addWidget(m_wideBody);
    bodyLayout->addWidget(m_narrowScroll);
    column->addWidget(m_body, 1);
    page->addWidget(m_normal);

    applyLayout(isWideLayout(width()));
    setTabOrder(m_connectCard->field(), m_connectCard->connectButton());

    installHooks();
    m_hostSession = m_services.host().session.listen([this](const auto&) { onHostSession(); });
    m_awaitingDesktop =
        m_services.host().awaitingDesktop.listen([this](bool waiting) { showDesktopGrantNotice(waiting); });
    if (m_services.host().session())
        onHostSession();

    // After the first frame, the one-time offer to start at login.
    QTimer::singleShot(0, this, [this] {
        askAutostartOnce(m_services.messenger(), this, m_services.host().session).then(this, [this] {
            // Answered: the keyboard goes back to the ID field, not to the window's first button.
            if (!m_services.host().session())
                m_connectCard->field()->setFocus(Qt::OtherFocusReason);
        });
    });
}

HomePage::~HomePage() = default;

QWidget* HomePage::buildHeader() {
    auto* header = new QWidget(this);
    header->setObjectName(QStringLiteral("header"));
    header->setFixedHeight(theme::headerHeight);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(20, 0, 8, 0);
    row->setSpacing(4);
    row->addWidget(logo(header));
    row->addStretch();
    m_account = new AccountButton(
        m_services.signaling(), [this] { login(); },
        [this] {
            // The local logout happens in any case; a failure of the server call is ignored.
            m_services.signaling().logout().onFailed([](const Error&) {});
        },
        header);
    row->addWidget(m_account);
    auto* gear = new QToolButton(header);
    gear->setObjectName(QStringLiteral("settingsButton"));
    gear->setIcon(theme::icon(QStringLiteral("settings")));
    gear->setIconSize(QSize(24, 24));
    gear->setToolTip(QStringLiteral("Impostazioni"));
    gear->setAccessibleName(QStringLiteral("Impostazioni"));
    gear->setCursor(Qt::PointingHandCursor);
    QObject::connect(gear, &QToolButton::clicked, this, [this] { settings(); });
    row->addWidget(gear);
    row->addSpacing(8);
    return header;
}

QWidget* HomePage::buildDevicesPanel() {
    auto* panel = new DevicesPanel(
        m_services, [this](const QString& id) { connect(id); }, this);
    panel->setObjectName(QStringLiteral("devicesPanel"));
    panel->setOnLogin([this] { login(); });
    return panel;
}

void HomePage::applyLayout(bool wide) {
    if (m_layoutApplied && wide == m_wide)
        return;
    m_layoutApplied = true;
    m_wide = wide;
    if (wide) {
        m_narrowColumn->removeWidget(m_sideCards);
        m_narrowColumn->removeWidget(m_devices);
        if (QLayoutItem* stretch = m_narrowColumn->takeAt(0))
            delete stretch;
        auto* column = new QWidget;
        auto* layout = new QVBoxLayout(column);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(m_sideCards);
        layout->addStretch();
        m_sideScroll->setWidget(column);

        m_wideRow->addWidget(m_devices, 1);
        m_narrowScroll->hide();
        m_wideBody->show();
    } else {
        if (QWidget* old = m_sideScroll->takeWidget()) {
            m_sideCards->setParent(nullptr);
            delete old;
        }
        m_wideRow->removeWidget(m_devices);
        m_narrowColumn->addWidget(m_sideCards);
        m_narrowColumn->addWidget(m_devices);
        m_narrowColumn->addStretch();
        m_wideBody->hide();
        m_narrowScroll->show();
    }
    m_sideCards->show();
    m_devices->show();
    // The devices panel is expanded (scrolls by itself) in the wide layout only.
    static_cast<DevicesPanel*>(m_devices)->setExpand(wide);
    orderTabs();
}

void HomePage::orderTabs() {
    followReadingOrder(this);
}

int HomePage::bodyWidth() const {
    return m_body->width();
}

void HomePage::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The body spans the page's full width, so the page's width is the body's.
    applyLayout(isWideLayout(event->size().width()));
}

void HomePage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Ready to type a remote ID from the start. Given when first shown: focus set before the page
    // is in its window is lost, and the window would start on the header's first button.
    if (!m_focusGiven) {
        m_focusGiven = true;
        m_connectCard->field()->setFocus(Qt::OtherFocusReason);
    }
    orderTabs();
}

void HomePage::installHooks() {
    HostService& host = m_services.host();
    QPointer<HomePage> self(this);
    host.onConsent = [self](std::shared_ptr<IncomingRequest> request) -> QFuture<HostService::Consent> {
        Completer<HostService::Consent> consent;
        auto answer = [consent](HostService::Consent value) { consent.finish(value); };
        if (!self) {
            answer(std::nullopt);
            return consent.future();
        }
        SessionWindow::bringToFront().then(self, [self, request, answer] {
            if (!self) {
                answer(std::nullopt);
                return;
            }
            showConsentDialog(self, request).then(self, [answer](HostService::Consent consent) {
                answer(consent);
            });
        });
        return consent.future();
    };
    host.onNotice = [self](const QString& text) {
        if (self)
            self->showNotice(text);
    };
}

void HomePage::showNotice(const QString& text) {
    m_waitingNotices.append(text);
    showWaitingNotices();
}

void HomePage::showWaitingNotices() {
    while (!m_waitingNotices.isEmpty() && m_noticeHeld.hasExpired()) {
        const QString next = m_waitingNotices.takeFirst();
        showMessage(this, next);
        m_noticeHeld.setRemainingTime(noticeHoldMs(next, snackBarDurationMs));
    }
    if (m_waitingNotices.isEmpty())
        return;
    if (!m_noticeTimer) {
        m_noticeTimer = new QTimer(this);
        m_noticeTimer->setSingleShot(true);
        QObject::connect(m_noticeTimer, &QTimer::timeout, this, &HomePage::showWaitingNotices);
    }
    m_noticeTimer->start(int(std::max<qint64>(0, m_noticeHeld.remainingTime())));
}

void HomePage::showDesktopGrantNotice(bool waiting) {
    if (!waiting) {
        if (m_grantNotice)
            m_grantNotice->deleteLater();
        m_grantNotice = nullptr;
        return;
    }
    if (m_grantNotice)
        return;
    m_grantNotice = new DesktopGrantNotice(this);
    m_grantNotice->setWindowModality(Qt::WindowModal);
    m_grantNotice->show();
}

void HomePage::onHostSession() {
    const std::shared_ptr<PeerSession> session = m_services.host().session();
    m_sessionData.cancel();
    if (session) {
        std::weak_ptr<PeerSession> weak = session;
        QPointer<HomePage> self(this);
        auto attach = [self, weak] {
            auto s = weak.lock();
            if (!s || !s->data())
                return;
            s->data()->onFileReceived = [self](const FileTransfer& transfer) {
                if (self)
                    showMessage(self, QStringLiteral("Ricevuto %1 in %2")
                                          .arg(transfer.name, transfer.path.value_or(QString())));
            };
            s->data()->onNotice = [self](const QString& text) {
                if (self)
                    showMessage(self, text);
            };
        };
        m_sessionData = session->data.listen([attach](const auto&) { attach(); });
        attach();
    }
    setPanel(session != nullptr);
}

void HomePage::setPanel(bool value) {
    m_panel = value;
    rebuild();
    if (value)
        SessionWindow::toPanel();
    else
        SessionWindow::toNormal();
}

namespace {

template <typename W> void discard(QPointer<W>& widget) {
    widget->hide();
    widget->deleteLater();
    widget = nullptr;
}

} // namespace

void HomePage::rebuild() {
    HostService& host = m_services.host();
    const std::shared_ptr<PeerSession> session = host.session();
    const bool showPanel = m_panel && session;

    // The panel and the bar are often left through one of their own buttons ("Mostra Corvane",
    // "Riduci"): deleting them here would free the button whose click is still being handled.
    if (m_sessionPanel && (!showPanel || m_shownSession != session))
        discard(m_sessionPanel);
    if (m_sessionBar && (showPanel || !session || m_shownSession != session))
        discard(m_sessionBar);
    m_shownSession = session;

    if (showPanel) {
        if (!m_sessionPanel) {
            m_sessionPanel = new SessionPanel(
                session, host, [this] { setPanel(false); }, this);
            layout()->addWidget(m_sessionPanel);
        }
        m_normal->hide();
        m_sessionPanel->show();
        return;
    }
    if (session && !m_sessionBar) {
        m_sessionBar = new ActiveSessionBar(
            session, host, [this] { setPanel(true); }, m_normal);
        m_sessionSlot->addWidget(m_sessionBar);
    }
    m_normal->show();
    orderTabs();
}

void HomePage::connect(const QString& id) {
    HostService& host = m_services.host();
    if (const auto refusal = connectRefusal(id, m_services.signaling().id(), host.session() != nullptr)) {
        showMessage(this, *refusal);
        return;
    }
    CorvaneApp* app = CorvaneApp::of(this);
    if (!app)
        return;
    host.setViewing(true);
    auto* viewer = new ViewerPage(m_services, id);
    QObject::connect(viewer, &ViewerPage::closed, this, [this, viewer, app] {
        app->pop(viewer);
        viewer->deleteLater();
        m_services.host().setViewing(false);
        // So the devices panel shows the device just contacted.
        m_services.book().refresh().onFailed([](const Error&) {});
    });
    app->push(viewer);
}

void HomePage::settings() {
    showSettingsDialog(this, m_services.access(), m_services.messenger(), &m_services.updater());
}

void HomePage::login() {
    showLoginDialog(this, m_services.signaling());
}

} // namespace corvane
