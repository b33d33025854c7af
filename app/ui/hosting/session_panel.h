#pragma once

#include "core/observable.h"
#include "ui/common/theme.h"

#include <QDateTime>
#include <QLabel>
#include <QPointer>
#include <QToolButton>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QBoxLayout;
class QHBoxLayout;
class QPushButton;
class QTimer;
class QVBoxLayout;
class QVariantAnimation;

namespace corvane {

class HostService;
class PeerSession;
class PermissionWarning;
class SessionData;

// The elapsed time of the hosted session, "mm:ss" or "h:mm:ss", redrawn every second.
class ElapsedBadge : public QLabel {
    Q_OBJECT
public:
    using Clock = std::function<QDateTime()>;
    explicit ElapsedBadge(std::optional<QDateTime> since, QWidget* parent = nullptr,
                          Clock clock = &QDateTime::currentDateTimeUtc);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void tick();

    std::optional<QDateTime> m_since;
    Clock m_clock;
    QTimer* m_timer;
};

// A white dot that fades in and out (0.35 to 1 in 900 ms and back) while shown.
class BlinkingDot : public QWidget {
    Q_OBJECT
public:
    explicit BlinkingDot(QWidget* parent = nullptr);
    qreal opacity() const { return m_opacity; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    qreal m_opacity = 1.0;
    QVariantAnimation* m_animation;
};

// A compact 34 × 34 icon button of the panel's header; its tooltip is its accessible name.
class HeaderButton : public QToolButton {
    Q_OBJECT
public:
    HeaderButton(const QString& tooltip, std::function<void()> onPressed, const QIcon& icon,
                 QWidget* parent = nullptr);
    // With a widget drawn as its icon (the chat icon with its unread count).
    HeaderButton(const QString& tooltip, std::function<void()> onPressed, QWidget* iconWidget,
                 QWidget* parent = nullptr);
    void setTip(const QString& tooltip);
};

// The compact panel that replaces the home page while this computer is being assisted and the
// window floats in a corner: who is connected, for how long, remote control, chat, files, end.
class SessionPanel : public QWidget {
    Q_OBJECT
public:
    SessionPanel(std::shared_ptr<PeerSession> session, HostService& host, std::function<void()> onExpand,
                 QWidget* parent = nullptr);
    ~SessionPanel() override;

    void toggleChat();
    bool chatOpen() const { return m_chatOpen; }
    int seenMessages() const { return m_seenMessages; }

    QLabel* titleLabel() const { return m_title; }
    QLabel* nameLabel() const { return m_name; }
    QLabel* controlLabel() const { return m_controlLabel; }
    // What the switch means for the technician, under its label.
    QLabel* controlHint() const { return m_controlHint; }
    theme::Switch* controlSwitch() const { return m_control; }
    HeaderButton* chatButton() const { return m_chatButton; }
    QToolButton* sendFileButton() const { return m_sendFile; }
    QPushButton* permissionButton() const { return m_permission; }
    QPushButton* disconnectButton() const { return m_disconnect; }
    QWidget* chatBox() const { return m_chatBox; }

protected:
    void paintEvent(QPaintEvent* event) override;
    // The panel itself takes the keyboard when it appears: a stray Space or Enter must not land
    // on one of its buttons (minimising or hanging up).
    void showEvent(QShowEvent* event) override;

private:
    void attach();
    void onChatChange();
    void rebuild();
    void rebuildChat();
    QWidget* controls();

    std::shared_ptr<PeerSession> m_session;
    HostService& m_host;
    std::function<void()> m_onExpand;
    bool m_chatOpen = false;
    std::shared_ptr<SessionData> m_attachedData;
    int m_seenMessages = 0;

    QLabel* m_title = nullptr;
    QLabel* m_name = nullptr;
    QHBoxLayout* m_header = nullptr;
    QPointer<HeaderButton> m_chatButton;
    HeaderButton* m_minimize = nullptr;
    HeaderButton* m_expand = nullptr;
    QVBoxLayout* m_chatSlot = nullptr;
    QPointer<QWidget> m_chatBox;
    QWidget* m_gap = nullptr;
    QPushButton* m_permission = nullptr;
    theme::Switch* m_control = nullptr;
    QLabel* m_controlLabel = nullptr;
    QLabel* m_controlHint = nullptr;
    QToolButton* m_sendFile = nullptr;
    QPushButton* m_disconnect = nullptr;
    std::shared_ptr<SessionData> m_chatFor; // the data the chat widgets were built for

    Subscription m_dataChanges, m_stateChanges, m_controlChanges, m_permittedChanges, m_chatChanges;
};

// The strip across the top of the normal home page while this computer is being assisted.
class ActiveSessionBar : public theme::GradientCard {
    Q_OBJECT
public:
    ActiveSessionBar(std::shared_ptr<PeerSession> session, HostService& host, std::function<void()> onReduce,
                     QWidget* parent = nullptr);

    QLabel* sharedWithLabel() const { return m_sharedWith; }
    theme::Switch* controlSwitch() const { return m_control; }
    QPushButton* stopButton() const { return m_stop; }
    QWidget* chatButton() const { return m_chatButton; }
    QWidget* sendFileButton() const { return m_sendFile; }
    QWidget* permissionWarning() const { return m_warning; }
    QWidget* transfers() const { return m_transfers; }

private:
    void rebuild();

    std::shared_ptr<PeerSession> m_session;
    HostService& m_host;
    QLabel* m_sharedWith;
    theme::Switch* m_control;
    QHBoxLayout* m_row;
    QVBoxLayout* m_column;
    QPointer<QWidget> m_chatButton;
    QPointer<QWidget> m_sendFile;
    QPointer<QWidget> m_warning;
    QPointer<QWidget> m_transfers;
    QToolButton* m_reduce;
    QPushButton* m_stop;
    std::shared_ptr<SessionData> m_builtFor;
    Subscription m_dataChanges, m_controlChanges, m_permittedChanges;
};

} // namespace corvane
