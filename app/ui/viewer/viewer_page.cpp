#include "ui/viewer/viewer_page.h"

#include "book/address_book.h"
#include "core/crypto_utils.h"
#include "core/log.h"
#include "services.h"
#include "session/peer_session.h"
#include "session/transfer.h"
#include "signaling/signaling.h"
#include "ui/common/chat_view.h"
#include "ui/common/dialogs.h"
#include "ui/common/overlay_card.h"
#include "ui/common/theme.h"
#include "ui/common/transfers_view.h"
#include "ui/viewer/remote_view.h"

#include <QCheckBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>

namespace corvane {

namespace {

const QColor pageBackground{0x16, 0x16, 0x1A};
// Room for the 40-high "Disconnetti" button and the toolbar's padding, plus a scroll bar's
// height when the actions do not fit.
constexpr int toolbarHeight = 66;

QString rejectText(const std::optional<QString>& reason) {
    const QString r = reason.value_or(QString());
    if (r == u"bad_password")
        return QStringLiteral("Password errata");
    if (r == u"locked")
        return QStringLiteral("Troppi tentativi errati: riprova tra qualche minuto");
    if (r == u"busy")
        return QStringLiteral("Il dispositivo è già impegnato in un'altra sessione");
    if (r == u"unsupported")
        return QStringLiteral("Questo dispositivo non può essere assistito");
    if (r == u"timeout")
        return QStringLiteral("Nessuna risposta dal dispositivo remoto");
    return QStringLiteral("L'utente remoto ha rifiutato la richiesta");
}

// Switches the top-level window in and out of full screen, keeping its other states (maximised).
QFuture<void> switchWindowFullScreen(QWidget* page, bool on) {
    if (QWidget* window = page ? page->window() : nullptr) {
        const Qt::WindowStates state = window->windowState();
        window->setWindowState(on ? state | Qt::WindowFullScreen : state & ~Qt::WindowFullScreen);
    }
    return QtFuture::makeReadyFuture();
}

QToolButton* iconButton(const QString& icon, const QString& tip, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setIcon(theme::icon(icon, theme::ink));
    button->setIconSize(QSize(22, 22));
    button->setToolTip(tip);
    button->setAccessibleName(tip);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

} // namespace

template <typename W> void ViewerPage::discard(W*& widget) {
    if (!widget)
        return;
    widget->hide();
    widget->deleteLater();
    widget = nullptr;
}

ViewerPage::ViewerPage(Services& services, QString remoteId, QWidget* parent)
    : ViewerPage(services.signaling(), services.book(), std::move(remoteId), parent) {}

ViewerPage::ViewerPage(Signaling& signaling, AddressBook& book, QString remoteId, QWidget* parent)
    : QWidget(parent), m_signaling(signaling), m_book(book), m_remoteId(std::move(remoteId)) {
    windowFullScreen = [page = QPointer<QWidget>(this)](bool on) { return switchWindowFullScreen(page, on); };
    setAccessibleName(QStringLiteral("Sessione remota"));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    m_bar = new QWidget(this);
    m_bar->setObjectName(QStringLiteral("viewerBar"));
    m_bar->setAutoFillBackground(true);
    QPalette barPalette = m_bar->palette();
    barPalette.setColor(QPalette::Window, Qt::white);
    m_bar->setPalette(barPalette);
    m_bar->setFixedHeight(theme::headerHeight);
    auto* barLayout = new QHBoxLayout(m_bar);
    barLayout->setContentsMargins(8, 0, 16, 0);
    barLayout->setSpacing(8);
    auto* back = iconButton(QStringLiteral("arrow_back"), QStringLiteral("Indietro"), m_bar);
    connect(back, &QToolButton::clicked, this, &ViewerPage::close);
    barLayout->addWidget(back);
    m_barTitle = theme::label(QString(), 18, QFont::DemiBold, m_bar);
    m_barTitle->setMinimumWidth(40);
    m_barTitle->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    barLayout->addWidget(m_barTitle, 1);
    m_barActions = new QWidget(m_bar);
    barLayout->addWidget(m_barActions);
    layout->addWidget(m_bar);

    m_bodyArea = new QWidget(this);
    auto* bodyLayout = new QVBoxLayout(m_bodyArea);
    bodyLayout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_bodyArea, 1);

    const QString t = title();
    m_barTitle->setText(t);
    m_barTitle->setToolTip(t);
    m_barTitle->setAccessibleName(t);

    m_messages = m_signaling.messages.listen([this](const QJsonObject& message) { onMessage(message); });
    m_signaling.send(
        {{QStringLiteral("type"), QStringLiteral("connect")}, {QStringLiteral("to"), m_remoteId}});
    rebuild();
}

ViewerPage::~ViewerPage() {
    dispose();
}

QString ViewerPage::title() {
    if (!m_title) {
        const auto device = m_book.byId(m_remoteId);
        m_title = device ? device->displayName() : formatId(m_remoteId);
    }
    return *m_title;
}

ViewerPage::Phase ViewerPage::phase() const {
    if (m_disposed || m_exited)
        return Phase::closed;
    if (m_session && m_sessionStarted)
        return m_session->state.value() == SessionState::connected ? Phase::connected : Phase::accepted;
    if (m_session)
        return Phase::accepted;
    if (m_usingSaved)
        return Phase::savedCredential;
    if (m_submitting)
        return Phase::proofSent;
    if (m_challenge)
        return Phase::challenged;
    return Phase::requesting;
}

// ---------------------------------------------------------------------------------------------
// The conversation with the remote side

void ViewerPage::onMessage(const QJsonObject& message) {
    if (!mounted())
        return;
    const QString type = message.value(QStringLiteral("type")).toString();
    if (type == u"error") {
        exit(message.value(QStringLiteral("message")).toString());
        return;
    }
    if (message.value(QStringLiteral("from")).toString() != m_remoteId)
        return;
    if (type == u"challenge") {
        onChallenge(message.value(QStringLiteral("salt")).toString(),
                    message.value(QStringLiteral("nonce")).toString());
    } else if (type == u"reject") {
        const QJsonValue reason = message.value(QStringLiteral("reason"));
        onReject(reason.isString() ? std::optional(reason.toString()) : std::nullopt);
    } else if (type == u"accept") {
        onAccept(message.value(QStringLiteral("via")).toString() == u"password");
    }
}

void ViewerPage::onChallenge(const QString& salt, const QString& nonce) {
    // After acceptance a challenge means nothing any more.
    if (m_session)
        return;
    const auto device = m_book.byId(m_remoteId);
    const auto stored = device ? device->credential : std::nullopt;
    m_challenge = Challenge{salt, nonce};
    rebuild();
    if (!stored || stored->salt != salt)
        return;
    m_usingSaved = true;
    sendProof(stored->key);
}

void ViewerPage::submitPassword() {
    if (!m_challenge || m_submitting || !mounted() || !m_password)
        return;
    const QString password = m_password->text();
    if (password.isEmpty())
        return;
    m_submitting = true;
    rebuild();
    const QString salt = m_challenge->salt;
    deriveKey(password, salt)
        .then(this,
              [this, salt](const QString& key) {
                  if (!mounted())
                      return;
                  // Derived after the accept: that accept did not come from this password.
                  if (m_remember && m_book.loggedIn() && !m_session)
                      m_pendingCredential = std::make_unique<StoredCredential>(StoredCredential{salt, key});
                  sendProof(key);
              })
        .onFailed(this,
                  [](const Error& e) { log(QStringLiteral("key derivation failed: %1").arg(e.message())); });
}

void ViewerPage::sendProof(const QString& key) {
    const auto ownId = m_signaling.id.value();
    if (!ownId || !m_challenge)
        return;
    m_submitting = true;
    rebuild();
    QString proof;
    try {
        proof = authProof(key, m_challenge->nonce, m_remoteId, *ownId);
    } catch (const std::exception&) {
        // A stored key that is not Base64 proves nothing; the host will answer "bad_password"
        // to an empty proof as to a wrong one.
        log(QStringLiteral("viewer: the stored key is not valid Base64"));
    }
    m_signaling.send({{QStringLiteral("type"), QStringLiteral("auth")},
                      {QStringLiteral("to"), m_remoteId},
                      {QStringLiteral("proof"), proof}});
}

void ViewerPage::onReject(const std::optional<QString>& reason) {
    if (m_session)
        return; // already accepted: the session's own end decides
    if (reason == u"bad_password" && m_usingSaved) {
        m_book.saveCredential(m_remoteId, std::nullopt).onFailed([](const Error&) {});
        exit(QStringLiteral("La password salvata non è più valida: inseriscila di nuovo"));
        return;
    }
    exit(rejectText(reason));
}

void ViewerPage::onAccept(bool viaPassword) {
    if (m_session)
        return;
    // Only a password the host verified is worth keeping. The person may have pressed "Accetta"
    // while a wrong one was on its way: keeping that would send it next time, count toward the
    // host's lock-out and then be thrown away as no longer valid.
    if (!viaPassword)
        m_pendingCredential.reset();
    // Created before any wait: it subscribes to the host's offer at once.
    m_session = new PeerSession(PeerRole::viewer, m_remoteId, m_signaling);
    m_stateChanges = m_session->state.listen([this](SessionState state) {
        if (state != SessionState::ended) {
            rebuild();
            return;
        }
        // Out of the session's own notification: leaving hangs the session up.
        QMetaObject::invokeMethod(
            this, [this] { exit(QStringLiteral("Sessione terminata")); }, Qt::QueuedConnection);
    });
    m_session->startAsViewer()
        .then(this,
              [this] {
                  if (!mounted() || !m_session)
                      return;
                  m_dataChanges = m_session->data.listen([this](const std::shared_ptr<SessionData>& data) {
                      wireData(data);
                      if (mounted())
                          rebuild();
                  });
                  wireData(m_session->data.value());
                  m_sessionStarted = true;
                  rebuild();
                  if (m_pendingCredential) {
                      m_book.saveCredential(m_remoteId, *m_pendingCredential).onFailed([](const Error&) {});
                      m_pendingCredential.reset();
                  }
              })
        .onFailed(this, [this](const Error& e) { exit(e.message()); });
}

void ViewerPage::wireData(const std::shared_ptr<SessionData>& data) {
    if (!data)
        return;
    QPointer<ViewerPage> page(this);
    data->onChat = [page](const ChatMessage& message) {
        if (page && page->mounted() && !page->m_chatOpen)
            showMessage(page, QStringLiteral("Utente: ") + message.text);
    };
    data->onFileReceived = [page](const FileTransfer& transfer) {
        if (page && page->mounted())
            showMessage(page, QStringLiteral("Ricevuto ") + transfer.name);
    };
    data->onNotice = [page](const QString& text) {
        if (page && page->mounted())
            showMessage(page, text);
    };
}

void ViewerPage::exit(const QString& text) {
    if (!mounted())
        return;
    m_exited = true;
    showMessage(this, text);
    dispose();
    emit closed();
}

void ViewerPage::close() {
    if (m_disposed)
        return;
    dispose();
    emit closed();
}

void ViewerPage::dispose() {
    if (m_disposed)
        return;
    m_disposed = true;
    m_messages.cancel();
    m_stateChanges.cancel();
    m_dataChanges.cancel();
    m_unreadChanges.cancel();
    if (m_fullscreen && windowFullScreen)
        windowFullScreen(false);
    // The views hold the session's renderer and data: they go first.
    showBody(nullptr);
    if (!m_session) {
        m_signaling.send(
            {{QStringLiteral("type"), QStringLiteral("hangup")}, {QStringLiteral("to"), m_remoteId}});
        return;
    }
    if (const auto data = m_session->data.value()) {
        data->onChat = nullptr;
        data->onFileReceived = nullptr;
        data->onNotice = nullptr;
    }
    // The session finishes its own teardown, whatever becomes of the page.
    PeerSession* session = std::exchange(m_session, nullptr);
    session->hangup().then(session, [session](QFuture<void>) {
        session->dispose().then(session, [session](QFuture<void>) { session->deleteLater(); });
    });
}

// ---------------------------------------------------------------------------------------------
// Building the screen from the state

void ViewerPage::rebuild() {
    if (m_disposed)
        return;
    m_bar->setVisible(!m_fullscreen);

    Body kind;
    if (m_session && m_sessionStarted)
        kind = m_session->state.value() == SessionState::connected ? Body::screen : Body::status;
    else if (!m_challenge || m_usingSaved)
        kind = Body::status;
    else
        kind = Body::card;

    if (kind != m_bodyKind || (kind == Body::status && !m_status)) {
        showBody(nullptr);
        if (kind == Body::status) {
            m_status = new Status(QString(), m_bodyArea);
            showBody(m_status);
        } else if (kind == Body::card) {
            showBody(passwordCard());
        } else {
            buildRemoteScreen();
        }
        m_bodyKind = kind;
    }
    if (m_status) {
        if (m_session && m_sessionStarted)
            m_status->setText(QStringLiteral("Connessione in corso…"));
        else if (m_usingSaved)
            m_status->setText(QStringLiteral("Accesso con la password salvata…"));
        else
            m_status->setText(QStringLiteral("In attesa che l'utente remoto accetti…"));
    }
    refreshCard();
    refreshOverlays();
    rebuildActions();
}

void ViewerPage::showBody(QWidget* body) {
    if (body) {
        m_body = body;
        m_bodyArea->layout()->addWidget(body);
        body->show();
        return;
    }
    // Clearing: the widgets of the old body go with it.
    if (m_body) {
        m_body->hide();
        m_body->deleteLater();
    }
    m_body = nullptr;
    m_bodyKind = Body::none;
    m_status = nullptr;
    m_password = nullptr;
    m_rememberBox = nullptr;
    m_connect = nullptr;
    m_connectSpinner = nullptr;
    m_remoteView = nullptr;
    m_transfers = nullptr;
    m_chatCard = nullptr;
    m_chat = nullptr;
    m_handle = nullptr;
    m_toolbar = nullptr;
    m_toolbarActions = nullptr;
    m_shownData = nullptr;
    m_unreadChanges.cancel();
}

QWidget* ViewerPage::passwordCard() {
    auto* scroll = new QScrollArea(m_bodyArea);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setStyleSheet(
        QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    auto* holder = new QWidget;
    auto* outer = new QVBoxLayout(holder);
    outer->setContentsMargins(16, 24, 16, 24);
    outer->addStretch(1);

    auto* card = new theme::Card(holder);
    card->setMaximumWidth(400);
    card->setMinimumWidth(260);
    card->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(12);

    auto* lock = new QLabel(card);
    lock->setPixmap(theme::iconPixmap(QStringLiteral("lock_open"), theme::magenta, 40, devicePixelRatioF()));
    column->addWidget(lock, 0, Qt::AlignHCenter);
    auto* heading = theme::label(QStringLiteral("Accesso non presidiato"), 20, QFont::DemiBold, card);
    heading->setAlignment(Qt::AlignCenter);
    column->addWidget(heading);
    auto* explanation = new QLabel(QStringLiteral("Inserisci la password del dispositivo, oppure attendi che "
                                                  "l'utente remoto accetti la richiesta."),
                                   card);
    explanation->setWordWrap(true);
    explanation->setAlignment(Qt::AlignCenter);
    QPalette mutedPalette = explanation->palette();
    mutedPalette.setColor(QPalette::WindowText, theme::muted);
    explanation->setPalette(mutedPalette);
    column->addWidget(explanation);

    m_password = new QLineEdit(card);
    m_password->setEchoMode(QLineEdit::Password);
    m_password->setStyleSheet(QStringLiteral("lineedit-password-character: 8226;"));
    m_password->setMinimumHeight(44);
    column->addSpacing(4);
    column->addWidget(theme::fieldLabel(QStringLiteral("Password"), m_password, card));
    column->addWidget(m_password);
    connect(m_password, &QLineEdit::returnPressed, this, &ViewerPage::submitPassword);

    if (m_book.loggedIn()) {
        m_rememberBox = new QCheckBox(QStringLiteral("Memorizza nella mia rubrica"), card);
        m_rememberBox->setChecked(m_remember);
        connect(m_rememberBox, &QCheckBox::toggled, this, [this](bool on) { m_remember = on; });
        column->addWidget(m_rememberBox);
    }

    m_connect = new QPushButton(QStringLiteral("Collegati"), card);
    m_connect->setMinimumHeight(theme::buttonHeight);
    m_connect->setAccessibleName(QStringLiteral("Collegati"));
    connect(m_connect, &QPushButton::clicked, this, &ViewerPage::submitPassword);
    m_connectSpinner = new Spinner(Qt::white, 20, m_connect);
    m_connectSpinner->hide();
    column->addSpacing(4);
    column->addWidget(m_connect);

    // The card takes the width up to its maximum; the rest goes to both sides equally.
    auto* centred = new QHBoxLayout;
    centred->addStretch(1);
    centred->addWidget(card, 100);
    centred->addStretch(1);
    outer->addLayout(centred);
    outer->addStretch(1);
    scroll->setWidget(holder);
    QPointer<QLineEdit> field(m_password);
    QMetaObject::invokeMethod(
        field, [field] { field->setFocus(Qt::OtherFocusReason); }, Qt::QueuedConnection);
    return scroll;
}

void ViewerPage::refreshCard() {
    if (!m_connect)
        return;
    m_password->setEnabled(!m_submitting);
    if (m_rememberBox)
        m_rememberBox->setEnabled(!m_submitting);
    m_connect->setEnabled(!m_submitting);
    m_connect->setText(m_submitting ? QString() : QStringLiteral("Collegati"));
    m_connectSpinner->move((m_connect->width() - m_connectSpinner->width()) / 2,
                           (m_connect->height() - m_connectSpinner->height()) / 2);
    m_connectSpinner->setVisible(m_submitting);
}

// ---------------------------------------------------------------------------------------------
// The remote screen

void ViewerPage::buildRemoteScreen() {
    auto* screen = new QWidget(m_bodyArea);
    showBody(screen);
    m_bodyKind = Body::screen;
    screen->installEventFilter(this);
    m_remoteView = new RemoteView(m_session->renderer, screen);
    m_remoteView->setGeometry(screen->rect());
    m_remoteView->show();
}

void ViewerPage::refreshOverlays() {
    if (m_bodyKind != Body::screen || !m_body)
        return;
    const std::shared_ptr<SessionData> data = m_session ? m_session->data.value() : nullptr;
    m_remoteView->setData(data);
    if (data.get() != m_shownData) {
        discard(m_transfers);
        discard(m_chatCard);
        m_chat = nullptr;
        m_shownData = data.get();
        m_unreadChanges.cancel();
        if (data) {
            m_unreadChanges = data->addListener([this, raw = data.get()] {
                if (m_handle)
                    m_handle->setUnread(raw->unread());
            });
            m_transfers = new TransfersView(*data, 4, m_body);
            m_transfers->installEventFilter(this);
        }
    }
    if (m_chatOpen && data && !m_chatCard) {
        m_chatCard = new QWidget(m_body);
        m_chatCard->setObjectName(QStringLiteral("chatCard"));
        m_chatCard->installEventFilter(this);
        auto* column = new QVBoxLayout(m_chatCard);
        const int m = overlay::shadowMargin;
        column->setContentsMargins(m, m, m, m);
        column->setSpacing(0);
        auto* header = new QWidget(m_chatCard);
        auto* row = new QHBoxLayout(header);
        row->setContentsMargins(16, 8, 8, 4);
        auto* icon = new QLabel(header);
        icon->setPixmap(
            theme::iconPixmap(QStringLiteral("chat_outline"), theme::magenta, 20, devicePixelRatioF()));
        row->addWidget(icon);
        row->addWidget(theme::label(QStringLiteral("Chat con l'utente"), 15, QFont::DemiBold, header), 1);
        auto* closeChat = iconButton(QStringLiteral("close"), QStringLiteral("Chiudi"), header);
        connect(closeChat, &QToolButton::clicked, this, &ViewerPage::toggleChat);
        row->addWidget(closeChat);
        column->addWidget(header);
        m_chat = new ChatView(*data, QStringLiteral("Utente"), m_chatCard);
        column->addWidget(m_chat, 1);
        m_chatCard->show();
    } else if ((!m_chatOpen || !data) && m_chatCard) {
        discard(m_chatCard);
        m_chat = nullptr;
    }

    if (m_fullscreen && !m_controlsShown) {
        discard(m_toolbar);
        m_toolbarActions = nullptr;
        if (!m_handle) {
            m_handle = new FullscreenHandle(m_body);
            connect(m_handle, &FullscreenHandle::clicked, this, [this] { setControlsShown(true); });
            connect(m_handle, &FullscreenHandle::dragged, this, &ViewerPage::moveHandleBy);
            m_handle->show();
        }
        m_handle->setUnread(data ? data->unread() : 0);
    } else {
        discard(m_handle);
    }
    if (m_fullscreen && m_controlsShown) {
        if (!m_toolbar) {
            m_toolbar = new QWidget(m_body);
            m_toolbar->setObjectName(QStringLiteral("fullscreenToolbar"));
            m_toolbar->installEventFilter(this);
            auto* frame = new QHBoxLayout(m_toolbar);
            frame->setContentsMargins(0, 0, 0, 0);
            auto* scroll = new QScrollArea(m_toolbar);
            scroll->setFrameShape(QFrame::NoFrame);
            scroll->setWidgetResizable(true);
            scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
            scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
            scroll->setStyleSheet(
                QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
            auto* inner = new QWidget;
            auto* row = new QHBoxLayout(inner);
            row->setContentsMargins(8, 8, 12, 8);
            row->setSpacing(8);
            auto* collapse =
                iconButton(QStringLiteral("expand_less"), QStringLiteral("Nascondi comandi"), inner);
            connect(collapse, &QToolButton::clicked, this, [this] { setControlsShown(false); });
            row->addWidget(collapse);
            auto* name = theme::label(title(), 15, QFont::DemiBold, inner);
            row->addWidget(name, 1);
            m_toolbarActions = new QWidget(inner);
            row->addWidget(m_toolbarActions);
            scroll->setWidget(inner);
            frame->addWidget(scroll);
            m_toolbar->show();
        }
    } else {
        discard(m_toolbar);
        m_toolbarActions = nullptr;
    }
    layoutOverlays();
}

void ViewerPage::layoutOverlays() {
    if (!m_body || m_bodyKind != Body::screen)
        return;
    const int W = m_body->width();
    const int H = m_body->height();
    const int m = overlay::shadowMargin;
    if (m_remoteView)
        m_remoteView->setGeometry(0, 0, W, H);
    if (m_transfers) {
        m_transfers->move(W - 16 - m_transfers->width() + m, H - 16 - m_transfers->height() + m);
        m_transfers->raise();
    }
    if (m_chatCard) {
        const int top = m_fullscreen ? 64 : 12;
        const int width = std::clamp(W - 24, 0, 340);
        m_chatCard->setGeometry(W - 12 - width - m, top - m, width + 2 * m,
                                std::max(0, H - 12 - top) + 2 * m);
        m_chatCard->raise();
    }
    if (m_handle) {
        const QPointF place = m_handlePosition.value_or(QPointF((W - FullscreenHandle::size) / 2.0, 10));
        const qreal x = std::clamp<qreal>(place.x(), 0, std::max(0, W - FullscreenHandle::size));
        const qreal y = std::clamp<qreal>(place.y(), 0, std::max(0, H - FullscreenHandle::size));
        m_handle->move(int(x) - 2, int(y) - 1); // the circle sits 2, 1 inside the widget
        m_handle->raise();
    }
    if (m_toolbar) {
        m_toolbar->setGeometry(8, 8, std::max(0, W - 16), toolbarHeight);
        m_toolbar->raise();
    }
}

bool ViewerPage::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Resize && (watched == m_body || watched == m_transfers))
        layoutOverlays();
    if (event->type() == QEvent::Paint && watched == m_toolbar) {
        QPainter painter(m_toolbar);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0, 0, 0, 40));
        painter.drawRoundedRect(QRectF(m_toolbar->rect()).adjusted(0, 1, 0, 1), 14, 14);
        painter.setBrush(Qt::white);
        painter.drawRoundedRect(QRectF(m_toolbar->rect()).adjusted(0, 0, 0, -1), 14, 14);
        return false;
    }
    if (event->type() == QEvent::Paint && watched == m_chatCard) {
        QPainter painter(m_chatCard);
        const int m = overlay::shadowMargin;
        overlay::paintRaisedCard(painter, QRectF(m_chatCard->rect()).adjusted(m, m, -m, -m),
                                 overlay::cardRadius);
        return false;
    }
    return QWidget::eventFilter(watched, event);
}

// ---------------------------------------------------------------------------------------------
// The bar and its actions

void ViewerPage::rebuildActions() {
    for (QWidget* target : {m_barActions, m_toolbarActions}) {
        if (!target)
            continue;
        delete target->layout();
        for (QWidget* child : target->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
            discard(child);
    }
    m_chatToggle = nullptr;
    m_fullscreenToggle = nullptr;
    m_disconnect = nullptr;
    if (QWidget* target = m_fullscreen ? m_toolbarActions : m_barActions)
        buildActions(target);
}

void ViewerPage::buildActions(QWidget* container) {
    auto* row = new QHBoxLayout(container);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    const std::shared_ptr<SessionData> data = m_session ? m_session->data.value() : nullptr;
    if (data) {
        m_chatToggle = new QToolButton(container);
        m_chatToggle->setCheckable(true);
        m_chatToggle->setChecked(m_chatOpen);
        const QString tip =
            m_chatOpen ? QStringLiteral("Chiudi la chat") : QStringLiteral("Chat con l'utente");
        m_chatToggle->setToolTip(tip);
        m_chatToggle->setAccessibleName(tip);
        m_chatToggle->setFixedSize(44, 40);
        m_chatToggle->setCursor(Qt::PointingHandCursor);
        m_chatToggle->setStyleSheet(QStringLiteral("QToolButton:checked { background: #FFF0F8; }"));
        auto* inner = new QHBoxLayout(m_chatToggle);
        inner->setContentsMargins(0, 0, 0, 0);
        inner->addWidget(new ChatBadgeIcon(*data, theme::magenta, m_chatToggle), 0, Qt::AlignCenter);
        connect(m_chatToggle, &QToolButton::clicked, this, &ViewerPage::toggleChat);
        row->addWidget(m_chatToggle);
    }
    if (m_session && m_sessionStarted) {
        row->addWidget(new SessionActions(*m_session, container));
        const QString tip =
            m_fullscreen ? QStringLiteral("Esci da schermo intero") : QStringLiteral("Schermo intero");
        m_fullscreenToggle = iconButton(
            m_fullscreen ? QStringLiteral("fullscreen_exit") : QStringLiteral("fullscreen"), tip, container);
        connect(m_fullscreenToggle, &QToolButton::clicked, this, [this] { setFullscreen(!m_fullscreen); });
        row->addWidget(m_fullscreenToggle);
    }
    m_disconnect = new QPushButton(theme::icon(QStringLiteral("call_end"), Qt::white),
                                   QStringLiteral("Disconnetti"), container);
    m_disconnect->setFixedHeight(40);
    m_disconnect->setStyleSheet(
        QStringLiteral("QPushButton { min-height: 40px; max-height: 40px; padding: 0 16px; }"));
    m_disconnect->setIconSize(QSize(20, 20));
    m_disconnect->setAccessibleName(QStringLiteral("Disconnetti"));
    m_disconnect->setCursor(Qt::PointingHandCursor);
    connect(m_disconnect, &QPushButton::clicked, this, &ViewerPage::close);
    row->addWidget(m_disconnect);
    layoutOverlays();
}

void ViewerPage::toggleChat() {
    if (m_disposed)
        return;
    m_chatOpen = !m_chatOpen;
    rebuild();
}

void ViewerPage::setFullscreen(bool value) {
    if (m_disposed)
        return;
    m_fullscreen = value;
    m_controlsShown = false;
    rebuild();
    if (windowFullScreen)
        windowFullScreen(value).onFailed([](const Error&) {});
}

void ViewerPage::setControlsShown(bool value) {
    if (m_disposed || !m_fullscreen)
        return;
    m_controlsShown = value;
    rebuild();
}

void ViewerPage::moveHandleBy(QPointF delta) {
    if (!m_body)
        return;
    const int W = m_body->width();
    const int H = m_body->height();
    const QPointF place = m_handlePosition.value_or(QPointF((W - FullscreenHandle::size) / 2.0, 10));
    m_handlePosition =
        QPointF(std::clamp<qreal>(place.x() + delta.x(), 0, std::max(0, W - FullscreenHandle::size)),
                std::clamp<qreal>(place.y() + delta.y(), 0, std::max(0, H - FullscreenHandle::size)));
    layoutOverlays();
}

void ViewerPage::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), pageBackground);
}

} // namespace corvane
