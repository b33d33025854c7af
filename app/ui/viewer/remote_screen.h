#pragma once

#include "core/observable.h"

#include <QPointF>
#include <QString>
#include <QWidget>

#include <memory>
#include <optional>

namespace corvane {

class ChatView;
class FullscreenHandle;
class RemoteView;
class SessionData;
class TransfersView;

namespace webrtc {
class VideoRenderer;
}

// The viewer page's body once the session is connected: the remote screen and the overlays over
// it, the transfers card, the chat card and, in full screen, the handle or the toolbar. Built
// from the page's state by refresh(); what the user does here goes to the page as signals.
class RemoteScreen : public QWidget {
    Q_OBJECT
public:
    struct State {
        std::shared_ptr<SessionData> data;
        bool chatOpen = false;
        bool fullscreen = false;
        bool controlsShown = false;
        std::optional<QPointF> handlePosition; // the circle's top left; none: centred, 10 from the top
        QString title;
    };
    // Room for the 40-high "Disconnetti" button and the toolbar's padding, plus a scroll bar's
    // height when the actions do not fit.
    static constexpr int toolbarHeight = 66;

    RemoteScreen(webrtc::VideoRenderer& renderer, QWidget* parent = nullptr);

    void refresh(const State& state);
    // The handle's place moved by `delta`, kept inside the screen.
    QPointF handlePlaceMovedBy(const std::optional<QPointF>& place, QPointF delta) const;

    RemoteView* remoteView() const { return m_remoteView; }
    TransfersView* transfersView() const { return m_transfers; }
    ChatView* chatView() const { return m_chat; }
    FullscreenHandle* handle() const { return m_handle; }
    QWidget* toolbar() const { return m_toolbar; }
    // Where the page puts its actions while the full-screen toolbar is shown (null otherwise).
    QWidget* toolbarActions() const { return m_toolbarActions; }

signals:
    void chatCloseRequested();
    void controlsRequested(bool shown); // the handle opens the toolbar, its collapse button closes it
    void handleDragged(QPointF delta);

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void layoutOverlays();

    State m_state;
    RemoteView* m_remoteView;
    TransfersView* m_transfers = nullptr;
    QWidget* m_chatCard = nullptr;
    ChatView* m_chat = nullptr;
    FullscreenHandle* m_handle = nullptr;
    QWidget* m_toolbar = nullptr;
    QWidget* m_toolbarActions = nullptr;
    SessionData* m_shownData = nullptr; // the data the overlays were built for
    Subscription m_unreadChanges;       // the handle's badge follows the shown data
};

} // namespace corvane
