#pragma once

#include "core/observable.h"
#include "ui/viewer/viewer_widgets.h"

#include <QFuture>
#include <QJsonObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedLayout;
class QToolButton;

namespace corvane {

class AddressBook;
class ChatView;
class PeerSession;
class RemoteView;
class Services;
class SessionData;
class Signaling;
class TransfersView;
struct StoredCredential;

// The technician's screen for one outgoing support session: asks the signaling server to connect
// to the remote ID, answers an unattended-access challenge (from a saved credential or a typed
// password), and once accepted shows the remote screen with chat, transfers and full screen.
// Emits closed() once when it should leave the screen; it has then already hung up.
class ViewerPage : public QWidget {
    Q_OBJECT
public:
    ViewerPage(Services& services, QString remoteId, QWidget* parent = nullptr);
    ViewerPage(Signaling& signaling, AddressBook& book, QString remoteId, QWidget* parent = nullptr);
    ~ViewerPage() override;

    // Switches the window in or out of full screen; the default acts on this page's window.
    // Its failures are ignored.
    std::function<QFuture<void>(bool fullScreen)> windowFullScreen;

    enum class Phase { requesting, challenged, savedCredential, proofSent, accepted, connected, closed };
    Phase phase() const;

    const QString& remoteId() const { return m_remoteId; }
    QString title();
    PeerSession* session() const { return m_session; }
    bool chatOpen() const { return m_chatOpen; }
    bool fullscreen() const { return m_fullscreen; }
    bool controlsShown() const { return m_controlsShown; }
    std::optional<QPointF> handlePosition() const { return m_handlePosition; }

    // What the user does, also reachable for tests and automation.
    void submitPassword();
    void toggleChat();
    void setFullscreen(bool value);
    void setControlsShown(bool value);
    void moveHandleBy(QPointF delta);
    // "Disconnetti" and the back control: leaves the page; hangs up.
    void close();

    // The widgets of the current body (null when not shown).
    QLineEdit* passwordField() const { return m_password; }
    QCheckBox* rememberBox() const { return m_rememberBox; }
    QPushButton* connectButton() const { return m_connect; }
    Status* status() const { return m_status; }
    RemoteView* remoteView() const { return m_remoteView; }
    ChatView* chatView() const { return m_chat; }
    TransfersView* transfersView() const { return m_transfers; }
    QWidget* bar() const { return m_bar; }
    FullscreenHandle* fullscreenHandle() const { return m_handle; }
    QWidget* fullscreenToolbar() const { return m_toolbar; }
    // The button of the chat toggle, the full-screen toggle and "Disconnetti" in the bar or toolbar shown.
    QToolButton* chatToggle() const { return m_chatToggle; }
    QToolButton* fullscreenToggle() const { return m_fullscreenToggle; }
    QPushButton* disconnectButton() const { return m_disconnect; }

signals:
    void closed();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void onMessage(const QJsonObject& message);
    void onChallenge(const QString& salt, const QString& nonce);
    void sendProof(const QString& key);
    void onReject(const std::optional<QString>& reason);
    // `viaPassword`: the accept said the typed or saved password let us in ("via" "password").
    void onAccept(bool viaPassword);
    void wireData(const std::shared_ptr<SessionData>& data);
    void exit(const QString& text);
    void dispose();
    bool mounted() const { return !m_exited && !m_disposed; }

    void rebuild();
    void rebuildActions();
    void buildActions(QWidget* container);
    // Hides a widget and deletes it once control returns to the event loop: it may be the
    // button whose click is being handled.
    template <typename W> static void discard(W*& widget);
    void showBody(QWidget* body);
    QWidget* passwordCard();
    void refreshCard();
    void buildRemoteScreen();
    void refreshOverlays();
    void layoutOverlays();
    bool eventFilter(QObject* watched, QEvent* event) override;

    Signaling& m_signaling;
    AddressBook& m_book;
    const QString m_remoteId;
    Subscription m_messages;
    PeerSession* m_session = nullptr; // owned; handed to its own teardown on disposal
    bool m_sessionStarted = false;    // startAsViewer has finished
    bool m_exited = false;
    bool m_disposed = false;
    struct Challenge {
        QString salt, nonce;
    };
    std::optional<Challenge> m_challenge;
    bool m_submitting = false;
    bool m_usingSaved = false;
    bool m_remember = true;
    std::unique_ptr<StoredCredential> m_pendingCredential;
    bool m_chatOpen = false;
    bool m_fullscreen = false;
    bool m_controlsShown = false;
    std::optional<QPointF> m_handlePosition;
    std::optional<QString> m_title;
    Subscription m_stateChanges;
    Subscription m_dataChanges;
    Subscription m_unreadChanges; // the handle's badge follows the shown data

    // The bar on top (outside full screen), then the body: the waiting view or the remote screen.
    enum class Body { none, status, card, screen };
    Body m_bodyKind = Body::none;
    QWidget* m_bar = nullptr;
    QLabel* m_barTitle = nullptr;
    QWidget* m_barActions = nullptr;
    QWidget* m_bodyArea = nullptr;
    QWidget* m_body = nullptr;
    Status* m_status = nullptr;
    QLineEdit* m_password = nullptr;
    QCheckBox* m_rememberBox = nullptr;
    QPushButton* m_connect = nullptr;
    Spinner* m_connectSpinner = nullptr;
    RemoteView* m_remoteView = nullptr;
    TransfersView* m_transfers = nullptr;
    QWidget* m_chatCard = nullptr;
    ChatView* m_chat = nullptr;
    FullscreenHandle* m_handle = nullptr;
    QWidget* m_toolbar = nullptr;
    QWidget* m_toolbarActions = nullptr;
    QToolButton* m_chatToggle = nullptr;
    QToolButton* m_fullscreenToggle = nullptr;
    QPushButton* m_disconnect = nullptr;
    SessionData* m_shownData = nullptr; // the data the overlays were built for
};

} // namespace corvane
