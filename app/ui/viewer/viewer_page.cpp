/*
 * Runs the technician's side of one remote session, from the connection request to the hang-up.
 * Signaling messages carry the page from request to challenge, proof and acceptance; after that a
 * PeerSession takes over and its state and data changes drive the page. Handlers store what they
 * learn in fields and call rebuild(), which derives the body (status, password card or remote
 * screen) and the action buttons from them. Leaving by exit() or close() goes through dispose(),
 * which works once and cancels the subscriptions before it hangs up.
 */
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
#include "ui/common/theme.h"
#include "ui/common/transfers_view.h"
#include "ui/viewer/password_card.h"
#include "ui/viewer/remote_screen.h"
#include "ui/viewer/remote_view.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace corvane {

namespace {

// The same colour as RemoteView::background, so the bands around the picture blend into the page.
const QColor pageBackground{0x16, 0x16, 0x1A};

// An absent reason becomes an empty string, matches no case and ends at the general refusal text,
// as does a reason this build does not know.
QString rejectText(const std::optional<QString>& reason) {
    const QString r = reason.value_or(QString());
    if (r == u"bad_password")
        return QStringLiteral("Password errata");
    if (r == u"locked")
        return QStringLiteral("Troppi tentativi errati: riprova tra qualche minuto");
    if (r == u"busy")
        return QStringLiteral("Il dispositivo è già impegnato in un'altra sessione");
    // This technician's recent requests were refused or went unanswered too often.
    if (r == u"too_many")
        return QStringLiteral("Troppe richieste non accolte: riprova tra qualche minuto");
    if (r == u"unsupported")
        return QStringLiteral("Questo dispositivo non può essere assistito");
    if (r == u"timeout")
        return QStringLiteral("Nessuna risposta dal dispositivo remoto");
    // A Wayland host: the desktop's own sharing dialog, or what its desktop cannot do.
    if (r == u"screen_declined")
        return QStringLiteral("La condivisione è stata rifiutata sul computer remoto");
    if (r == u"screen_unavailable")
        return QStringLiteral(
            "Il computer remoto non può condividere lo schermo: manca il portale del desktop "
            "per il controllo remoto");
    if (r == u"unattended_unavailable")
        return QStringLiteral("Il computer remoto (Wayland) non consente l'accesso non presidiato: serve "
                              "qualcuno al computer che accetti la richiesta");
    return QStringLiteral("L'utente remoto ha rifiutato la richiesta");
}

// Switches the top-level window in and out of full screen, keeping its other states (maximised).
QFuture<void> switchWindowFullScreen(QWidget* page, bool on) {
    // The page comes from a QPointer and is null once deleted; then nothing is switched and the
    // caller still gets a finished future.
    if (QWidget* window = page ? page->window() : nullptr) {
        const Qt::WindowStates state = window->windowState();
        // Changes the one flag: a maximised window goes to maximised plus full screen, and
        // clearing the flag later leaves it maximised again.
        window->setWindowState(on ? state | Qt::WindowFullScreen : state & ~Qt::WindowFullScreen);
    }
    return QtFuture::makeReadyFuture();
}

} // namespace

ViewerPage::ViewerPage(Services& services, QString remoteId, QWidget* parent)
    : ViewerPage(services.signaling(), services.book(), std::move(remoteId), parent) {}

ViewerPage::ViewerPage(Signaling& signaling, AddressBook& book, QString remoteId, QWidget* parent)
    : QWidget(parent), m_signaling(signaling), m_book(book), m_remoteId(std::move(remoteId)) {
    // Holds a QPointer rather than `this`, because the function object can be copied and called
    // after the page is gone.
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
    m_back = viewerIconButton(QStringLiteral("arrow_back"), QStringLiteral("Indietro"), m_bar);
    connect(m_back, &QToolButton::clicked, this, &ViewerPage::close);
    barLayout->addWidget(m_back);
    m_barTitle = theme::elidedLabel(QString(), 18, QFont::DemiBold, m_bar);
    m_barTitle->setMinimumWidth(40);
    // With the Ignored policy the title's own length does not count: a long name is cut down to
    // the room left (at least 40 pixels) instead of widening the window.
    m_barTitle->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    barLayout->addWidget(m_barTitle, 1);
    m_barActions = new QWidget(m_bar);
    barLayout->addWidget(m_barActions);
    layout->addWidget(m_bar);

    m_bodyArea = new QWidget(this);
    auto* bodyLayout = new QVBoxLayout(m_bodyArea);
    bodyLayout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_bodyArea, 1);

    m_barTitle->setFullText(title());

    // Subscribed before the connect request goes out, so that no answer to it can be missed.
    m_messages = m_signaling.messages.listen([this](const QJsonObject& message) { onMessage(message); });
    m_signaling.send(
        {{QStringLiteral("type"), QStringLiteral("connect")}, {QStringLiteral("to"), m_remoteId}});
    // With neither challenge nor session yet, this first build shows the status body with the
    // waiting text.
    rebuild();
}

// Covers a page deleted without close() or exit(). After either of them dispose() returns at once,
// and closed() is not emitted from here.
ViewerPage::~ViewerPage() {
    dispose();
}

// Looked up once and kept: renaming the device in the book does not change the title of an open
// page. An id without a book entry is shown formatted.
QString ViewerPage::title() {
    if (!m_title) {
        const auto device = m_book.byId(m_remoteId);
        m_title = device ? device->displayName() : formatId(m_remoteId);
    }
    return *m_title;
}

// Tests the latest stage first, because earlier fields stay set: m_challenge, for example, is
// still there after acceptance. m_usingSaved must come before m_submitting, since sendProof() sets
// m_submitting for a saved key too.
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
    // Handled before the sender check, so an error needs no matching `from` to end the page.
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
        // A reason that is missing or not a string is passed on as none, which rejectText() turns
        // into the general refusal.
        onReject(reason.isString() ? std::optional(reason.toString()) : std::nullopt);
    } else if (type == u"accept") {
        // Any other value of `via`, or none, counts as acceptance without a password, and
        // onAccept() then drops the key waiting to be saved.
        onAccept(message.value(QStringLiteral("via")).toString() == u"password");
    }
}

// Stores the challenge, then answers it without asking if the book has a key for the same salt.
// Otherwise the password card stays and submitPassword() answers later.
void ViewerPage::onChallenge(const QString& salt, const QString& nonce) {
    // After acceptance a challenge means nothing any more.
    if (m_session)
        return;
    const auto device = m_book.byId(m_remoteId);
    const auto stored = device ? device->credential : std::nullopt;
    m_challenge = Challenge{salt, nonce};
    rebuild();
    // The stored key was derived with its own salt. If the host now sends another one, the key
    // cannot match and the password has to be typed again.
    if (!stored || stored->salt != salt)
        return;
    // Set before sendProof(), whose rebuild then replaces the card with the saved-password status.
    // onReject() reads it as well, to tell a stale saved key from a mistyped password.
    m_usingSaved = true;
    sendProof(stored->key);
}

void ViewerPage::submitPassword() {
    // m_submitting makes a second press of the button harmless while the key is being derived or
    // the proof is on its way.
    if (!m_challenge || m_submitting || !mounted() || !m_card)
        return;
    const QString password = m_card->field()->text();
    if (password.isEmpty())
        return;
    m_submitting = true;
    rebuild();
    // Copied, because m_challenge may be replaced during the derivation and the key must be stored
    // with the salt it was made from.
    const QString salt = m_challenge->salt;
    deriveKey(password, salt)
        .then(this,
              [this, salt](const QString& key) {
                  // The derivation takes time, and the page may have closed meanwhile.
                  if (!mounted())
                      return;
                  // Derived after the accept: that accept did not come from this password.
                  if (m_remember && m_book.loggedIn() && !m_session)
                      m_pendingCredential = std::make_unique<StoredCredential>(StoredCredential{salt, key});
                  // Sent whether or not the key is to be remembered. The key itself waits in
                  // m_pendingCredential until onAccept() has a started session.
                  sendProof(key);
              })
        .onFailed(this,
                  [](const Error& e) { log(QStringLiteral("key derivation failed: %1").arg(e.message())); });
}

// Common end of both password paths: the stored key from onChallenge() and the freshly derived one
// from submitPassword(). Without an own id or a challenge there is nothing to compute a proof
// from, and nothing is sent.
void ViewerPage::sendProof(const QString& key) {
    const auto ownId = m_signaling.id.value();
    if (!ownId || !m_challenge)
        return;
    // Already true for a typed password; the saved-key path sets it here.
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
    // The same reason has two outcomes: a typed password gives "Password errata", while a saved
    // one is also removed from the book, so that the next connection asks for it instead of
    // failing again.
    if (reason == u"bad_password" && m_usingSaved) {
        // A failed removal is ignored; the page leaves either way.
        m_book.saveCredential(m_remoteId, std::nullopt).onFailed([](const Error&) {});
        exit(QStringLiteral("La password salvata non è più valida: inseriscila di nuovo"));
        return;
    }
    exit(rejectText(reason));
}

void ViewerPage::onAccept(bool viaPassword) {
    // A repeated accept must not put a second session over the running one.
    if (m_session)
        return;
    // Only a password the host verified is worth keeping. The person may have pressed "Accetta"
    // while a wrong one was on its way: keeping that would send it next time, count toward the
    // host's lock-out and then be thrown away as no longer valid.
    if (!viaPassword)
        m_pendingCredential.reset();
    // Created before any wait: it subscribes to the host's offer at once.
    m_session = new PeerSession(PeerRole::viewer, m_remoteId, m_signaling);
    // Listens before startAsViewer(), so that state changes during the start are seen as well.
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
                  // dispose() takes m_session away, so a page closed during the start finds it
                  // null here.
                  if (!mounted() || !m_session)
                      return;
                  // The data can be replaced later in the session. The new object has no callbacks
                  // yet, and the chat button and the screen need a rebuild to pick it up.
                  m_dataChanges = m_session->data.listen([this](const std::shared_ptr<SessionData>& data) {
                      wireData(data);
                      if (mounted())
                          rebuild();
                  });
                  // The listener reports changes; data that is already there is wired here. Null
                  // is ignored by wireData().
                  wireData(m_session->data.value());
                  // From here on rebuild() shows the connecting status or the remote screen, and
                  // the bar gains the session actions.
                  m_sessionStarted = true;
                  rebuild();
                  if (m_pendingCredential) {
                      // Saved after a successful start, so a session that never came up leaves the
                      // book as it was.
                      m_book.saveCredential(m_remoteId, *m_pendingCredential).onFailed([](const Error&) {});
                      m_pendingCredential.reset();
                  }
              })
        .onFailed(this, [this](const Error& e) { exit(e.message()); });
}

void ViewerPage::wireData(const std::shared_ptr<SessionData>& data) {
    if (!data)
        return;
    // The callbacks live in the session data, which is shared and may outlive the page, so they
    // hold a QPointer and check it on every call.
    QPointer<ViewerPage> page(this);
    data->onChat = [page](const ChatMessage& message) {
        // With the chat open the message is already in view there, so the pop-up is left out.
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

// Leaves with a text for the technician: a refusal, an error or the end of the session. close() is
// the silent way out, used by the back and disconnect buttons.
void ViewerPage::exit(const QString& text) {
    if (!mounted())
        return;
    m_exited = true;
    showMessage(this, text);
    dispose();
    // Emitted last, because a slot may delete the page.
    emit closed();
}

void ViewerPage::close() {
    if (m_disposed)
        return;
    dispose();
    emit closed();
}

// Teardown in a fixed order: subscriptions, full screen, views, then the session. It does not emit
// closed(); exit() and close() do that after it returns.
void ViewerPage::dispose() {
    if (m_disposed)
        return;
    // Set first, so that calls coming back during the teardown, such as rebuild() or
    // setChatOpen(), return at once.
    m_disposed = true;
    m_messages.cancel();
    // Cancelled before the hang-up below; otherwise the session's end would be reported to a page
    // that is already leaving.
    m_stateChanges.cancel();
    m_dataChanges.cancel();
    if (m_fullscreen && windowFullScreen)
        windowFullScreen(false);
    // The views hold the session's renderer and data: they go first.
    showBody(nullptr);
    // Nothing was accepted yet, so there is no session to hang up and the host is told directly
    // that the request is withdrawn.
    if (!m_session) {
        m_signaling.send(
            {{QStringLiteral("type"), QStringLiteral("hangup")}, {QStringLiteral("to"), m_remoteId}});
        return;
    }
    if (const auto data = m_session->data.value()) {
        // The data may still be held elsewhere; without its callbacks it no longer reaches the
        // page.
        data->onChat = nullptr;
        data->onFileReceived = nullptr;
        data->onNotice = nullptr;
    }
    // The session finishes its own teardown, whatever becomes of the page.
    PeerSession* session = std::exchange(m_session, nullptr);
    // The steps use the session as context, not the page, so they go on after the page is deleted.
    // Taking the QFuture as argument runs the next step even if the one before failed.
    session->hangup().then(session, [session](QFuture<void>) {
        session->dispose().then(session, [session](QFuture<void>) { session->deleteLater(); });
    });
}

// ---------------------------------------------------------------------------------------------
// Building the screen from the state

void ViewerPage::rebuild() {
    // Can be called after any change of state. The body is replaced when its kind changes, so
    // typed text and the video view survive other rebuilds; texts, screen state and action buttons
    // are brought up to date each time.
    if (m_disposed)
        return;
    m_bar->setVisible(!m_fullscreen);

    Body kind;
    // An accepted session that has not finished starting falls through to the tests below: the
    // card stays after a typed password, the waiting status if no challenge came. A connection
    // that drops later swaps the screen for the status.
    if (m_session && m_sessionStarted)
        kind = m_session->state.value() == SessionState::connected ? Body::screen : Body::status;
    else if (!m_challenge || m_usingSaved)
        kind = Body::status;
    else
        kind = Body::card;

    if (kind != m_bodyKind || (kind == Body::status && !m_status)) {
        // Also resets m_bodyKind to none and clears the view pointers, which is why the new kind
        // is stored after the body is built.
        showBody(nullptr);
        if (kind == Body::status) {
            m_status = new Status(QString(), m_bodyArea);
            showBody(m_status);
        } else if (kind == Body::card) {
            buildPasswordCard();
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
    if (m_card)
        m_card->setSubmitting(m_submitting);
    refreshScreen();
    rebuildActions();
}

// Two uses: a widget becomes the body, null removes the current one. The caller clears first,
// since adding does not remove an earlier body.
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
        // Not deleted at once: a button inside the old body may be the sender of the signal being
        // handled. Hiding it first keeps it from showing beside its successor.
        m_body->deleteLater();
    }
    m_body = nullptr;
    m_bodyKind = Body::none;
    // These point into the old body. Cleared now, so that nothing reaches widgets that are only
    // waiting for deletion.
    m_status = nullptr;
    m_card = nullptr;
    m_screen = nullptr;
}

void ViewerPage::buildPasswordCard() {
    m_card = new PasswordCard(m_book.loggedIn(), m_remember, m_bodyArea);
    connect(m_card, &PasswordCard::submitted, this, &ViewerPage::submitPassword);
    // Kept in the page, so the choice outlives the card and fills in the next one.
    connect(m_card, &PasswordCard::rememberChanged, this, [this](bool on) { m_remember = on; });
    showBody(m_card);
}

void ViewerPage::buildRemoteScreen() {
    m_screen = new RemoteScreen(m_session->renderer, m_bodyArea);
    connect(m_screen, &RemoteScreen::chatCloseRequested, this, &ViewerPage::toggleChat);
    connect(m_screen, &RemoteScreen::controlsRequested, this, &ViewerPage::setControlsShown);
    connect(m_screen, &RemoteScreen::handleDragged, this, &ViewerPage::moveHandleBy);
    showBody(m_screen);
    m_bodyKind = Body::screen;
}

// Hands the screen the page's whole state in one go, so the screen need not ask back. The data may
// be null.
void ViewerPage::refreshScreen() {
    if (!m_screen)
        return;
    m_screen->refresh({m_session ? m_session->data.value() : nullptr, m_chatOpen, m_fullscreen,
                       m_controlsShown, m_handlePosition, title()});
}

// Like the accessors below, null while the body it belongs to is not shown.
QLineEdit* ViewerPage::passwordField() const {
    return m_card ? m_card->field() : nullptr;
}

QCheckBox* ViewerPage::rememberBox() const {
    return m_card ? m_card->rememberBox() : nullptr;
}

QPushButton* ViewerPage::connectButton() const {
    return m_card ? m_card->connectButton() : nullptr;
}

RemoteView* ViewerPage::remoteView() const {
    return m_screen ? m_screen->remoteView() : nullptr;
}

ChatView* ViewerPage::chatView() const {
    return m_screen ? m_screen->chatView() : nullptr;
}

TransfersView* ViewerPage::transfersView() const {
    return m_screen ? m_screen->transfersView() : nullptr;
}

FullscreenHandle* ViewerPage::fullscreenHandle() const {
    return m_screen ? m_screen->handle() : nullptr;
}

QWidget* ViewerPage::fullscreenToolbar() const {
    return m_screen ? m_screen->toolbar() : nullptr;
}

// ---------------------------------------------------------------------------------------------
// The bar and its actions

void ViewerPage::rebuildActions() {
    // Both containers are emptied, but one is filled: the bar, or the toolbar in full screen.
    // Switching modes thus leaves no second set of buttons behind.
    QWidget* toolbarActions = m_screen ? m_screen->toolbarActions() : nullptr;
    for (QWidget* target : {m_barActions, toolbarActions}) {
        if (!target)
            continue;
        // A widget takes no new layout while it still has one. Deleting the layout leaves its
        // widgets alive, so they are discarded separately.
        delete target->layout();
        for (QWidget* child : target->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
            discardLater(child);
    }
    // Cleared because buildActions() does not make all of them in every state: without session
    // data, for example, there is no chat toggle.
    m_chatToggle = nullptr;
    m_fullscreenToggle = nullptr;
    m_disconnect = nullptr;
    // In full screen without a remote screen there is no toolbar, and no actions are built.
    if (QWidget* target = m_fullscreen ? toolbarActions : m_barActions)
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
        // Set before toggled is connected, so restoring the state does not call setChatOpen().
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
        // The state, not the click: a screen reader's toggle action changes the state alone.
        connect(m_chatToggle, &QToolButton::toggled, this, &ViewerPage::setChatOpen);
        row->addWidget(m_chatToggle);
    }
    if (m_session && m_sessionStarted) {
        row->addWidget(new SessionActions(*m_session, container));
        const QString tip =
            m_fullscreen ? QStringLiteral("Esci da schermo intero") : QStringLiteral("Schermo intero");
        m_fullscreenToggle = viewerIconButton(
            m_fullscreen ? QStringLiteral("fullscreen_exit") : QStringLiteral("fullscreen"), tip, container);
        connect(m_fullscreenToggle, &QToolButton::clicked, this, [this] { setFullscreen(!m_fullscreen); });
        row->addWidget(m_fullscreenToggle);
    }
    // Made in every state, so a request still waiting for its answer can be given up as well.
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
    // Made after the rest of the page: Tab would reach them last. They follow what is left of
    // them in the bar (the back button, or the toolbar's collapse button), left to right.
    QWidget* previous = m_fullscreen ? nullptr : m_back;
    // Links the stops as a chain. With the bar showing back, chat and disconnect, the calls are
    // (back, chat), then (chat, disconnect).
    for (int i = 0; i < row->count(); ++i) {
        QWidget* item = row->itemAt(i)->widget();
        if (!item)
            continue;
        QList<QWidget*> stops{item};
        // An item such as SessionActions is a container, so its nested widgets are taken in too;
        // those that Tab does not stop at are skipped below.
        stops += item->findChildren<QWidget*>();
        for (QWidget* stop : stops) {
            if (!(stop->focusPolicy() & Qt::TabFocus))
                continue;
            // In full screen the first stop has no predecessor here and just starts the chain.
            if (previous)
                setTabOrder(previous, stop);
            previous = stop;
        }
    }
}

void ViewerPage::toggleChat() {
    setChatOpen(!m_chatOpen);
}

void ViewerPage::setChatOpen(bool open) {
    // An unchanged state is dropped, so a repeated request does not rebuild the buttons.
    if (m_disposed || open == m_chatOpen)
        return;
    m_chatOpen = open;
    rebuild();
}

void ViewerPage::setFullscreen(bool value) {
    if (m_disposed)
        return;
    m_fullscreen = value;
    // The toolbar starts collapsed each time full screen is entered or left.
    m_controlsShown = false;
    // Comes before the focus call below, as it brings the screen and its handle up to date with
    // the new mode.
    rebuild();
    // The handle takes the keyboard: Escape then leaves at once, and Tab reaches the handle.
    if (value && fullscreenHandle())
        fullscreenHandle()->setFocus(Qt::OtherFocusReason);
    // A failure is ignored: the page keeps its full-screen layout even if the window did not
    // follow.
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
    if (!m_screen)
        return;
    // The screen works out the new place from the old one and the drag, and the page keeps it, so
    // the handle's position survives a new screen.
    m_handlePosition = m_screen->handlePlaceMovedBy(m_handlePosition, delta);
    // Not rebuild(): the position affects nothing else, and the action buttons would be made anew
    // at every step of the drag.
    refreshScreen();
}

void ViewerPage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Done on show, when the page sits in its final top-level window. The attribute lets tooltips
    // appear while that window is inactive.
    window()->setAttribute(Qt::WA_AlwaysShowToolTips);
}

void ViewerPage::keyPressEvent(QKeyEvent* event) {
    // Arrives here if the focused child left the key alone. RemoteView accepts the keys it passes
    // on, so those do not end full screen.
    if (event->key() == Qt::Key_Escape && m_fullscreen) {
        setFullscreen(false);
        return;
    }
    QWidget::keyPressEvent(event);
}

void ViewerPage::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), pageBackground);
}

} // namespace corvane
