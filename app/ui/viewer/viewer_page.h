#pragma once

#include "core/observable.h"
#include "ui/common/theme.h"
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
class PasswordCard;
class PeerSession;
class RemoteScreen;
class RemoteView;
class Services;
class SessionData;
class Signaling;
class TransfersView;
struct StoredCredential;

// The technician's screen for one outgoing support session: asks the signaling server to connect
// to the remote ID, answers an unattended-access challenge (from a saved credential or a typed
// password), and once accepted shows the remote screen with chat, transfers and full screen.
// The page holds the conversation with the host, the phase and the bar; its body is a Status, a
// PasswordCard or, once connected, a RemoteScreen with the overlays.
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
    void setChatOpen(bool open);
    void setFullscreen(bool value);
    void setControlsShown(bool value);
    void moveHandleBy(QPointF delta);
    // "Disconnetti" and the back control: leaves the page; hangs up.
    void close();

    // The widgets of the current body (null when not shown).
    QLineEdit* passwordField() const;
    QCheckBox* rememberBox() const;
    QPushButton* connectButton() const;
    Status* status() const { return m_status; }
    RemoteView* remoteView() const;
    ChatView* chatView() const;
    TransfersView* transfersView() const;
    QWidget* bar() const { return m_bar; }
    FullscreenHandle* fullscreenHandle() const;
    QWidget* fullscreenToolbar() const;
    // The button of the chat toggle, the full-screen toggle and "Disconnetti" in the bar or toolbar shown.
    QToolButton* chatToggle() const { return m_chatToggle; }
    theme::ElidedLabel* barTitle() const { return m_barTitle; }
    QToolButton* fullscreenToggle() const { return m_fullscreenToggle; }
    QPushButton* disconnectButton() const { return m_disconnect; }

signals:
    void closed();

protected:
    void paintEvent(QPaintEvent* event) override;
    // Escape leaves full screen, unless the remote screen has the keyboard (it then goes there).
    void keyPressEvent(QKeyEvent* event) override;
    // The window shows the tooltips of the bar's icons also while another window is active: the
    // technician often works beside the remote user's window or a second instance.
    void showEvent(QShowEvent* event) override;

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
    void showBody(QWidget* body);
    void buildPasswordCard();
    void buildRemoteScreen();
    void refreshScreen();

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

    // The bar on top (outside full screen), then the body: the waiting view or the remote screen.
    enum class Body { none, status, card, screen };
    Body m_bodyKind = Body::none;
    QWidget* m_bar = nullptr;
    QToolButton* m_back = nullptr;
    theme::ElidedLabel* m_barTitle = nullptr;
    QWidget* m_barActions = nullptr;
    QWidget* m_bodyArea = nullptr;
    QWidget* m_body = nullptr;
    Status* m_status = nullptr;
    PasswordCard* m_card = nullptr;
    RemoteScreen* m_screen = nullptr;
    QToolButton* m_chatToggle = nullptr;
    QToolButton* m_fullscreenToggle = nullptr;
    QPushButton* m_disconnect = nullptr;
};

} // namespace corvane
