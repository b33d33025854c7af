/*
 * Keeps the overlay widgets over the remote view in step with a State. refresh() stores the state,
 * rebuilds what belongs to the session data when that object changes, creates or discards the chat
 * card, handle and toolbar, and ends in layoutOverlays(), which also runs on resizes and reads the
 * stored state. Clicks and drags on the overlays leave as signals, and their effect shows when a
 * later refresh() brings a new state. The event filter paints the card backgrounds and watches the
 * transfers card's size.
 */
#include "ui/viewer/remote_screen.h"

#include "session/transfer.h"
#include "ui/common/chat_view.h"
#include "ui/common/overlay_card.h"
#include "ui/common/theme.h"
#include "ui/common/transfers_view.h"
#include "ui/viewer/remote_view.h"
#include "ui/viewer/viewer_widgets.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace corvane {

RemoteScreen::RemoteScreen(webrtc::VideoRenderer& renderer, QWidget* parent)
    : QWidget(parent), m_remoteView(new RemoteView(renderer, this)) {
    m_remoteView->setGeometry(rect());
    m_remoteView->show();
}

void RemoteScreen::refresh(const State& state) {
    m_state = state;
    const std::shared_ptr<SessionData>& data = state.data;
    m_remoteView->setData(data);
    // Compared by identity: a refresh with the same object keeps the transfers card and an open
    // chat as they are.
    if (data.get() != m_shownData) {
        discardLater(m_transfers);
        discardLater(m_chatCard);
        m_chat = nullptr;
        m_shownData = data.get();
        m_unreadChanges.cancel();
        if (data) {
            // The handle exists only in full screen with the controls hidden, so the listener
            // checks for it on each call. It captures a plain pointer and so does not itself keep
            // the data alive.
            m_unreadChanges = data->addListener([this, raw = data.get()] {
                if (m_handle)
                    m_handle->setUnread(raw->unread());
            });
            m_transfers = new TransfersView(*data, 4, this);
            // The card is placed by its own size, so a resize must lay the overlays out again.
            m_transfers->installEventFilter(this);
        }
    }
    if (state.chatOpen && data && !m_chatCard) {
        m_chatCard = new QWidget(this);
        m_chatCard->setObjectName(QStringLiteral("chatCard"));
        m_chatCard->setProperty("keepsSnackBarClear", true);
        m_chatCard->installEventFilter(this);
        auto* column = new QVBoxLayout(m_chatCard);
        // The widget is larger than the visible card by this margin on each side, which leaves
        // room for the shadow.
        const int m = overlay::shadowMargin;
        // Inside the rounded corners: the square chat must not cover them.
        column->setContentsMargins(m + 4, m, m + 4, m + 10);
        column->setSpacing(0);
        auto* header = new QWidget(m_chatCard);
        auto* row = new QHBoxLayout(header);
        row->setContentsMargins(16, 8, 8, 4);
        auto* icon = new QLabel(header);
        icon->setPixmap(
            theme::iconPixmap(QStringLiteral("chat_outline"), theme::magenta, 20, devicePixelRatioF()));
        row->addWidget(icon);
        row->addWidget(theme::label(QStringLiteral("Chat con l'utente"), 15, QFont::DemiBold, header), 1);
        auto* closeChat = viewerIconButton(QStringLiteral("close"), QStringLiteral("Chiudi"), header);
        connect(closeChat, &QToolButton::clicked, this, &RemoteScreen::chatCloseRequested);
        row->addWidget(closeChat);
        column->addWidget(header);
        m_chat = new ChatView(*data, QStringLiteral("Utente"), m_chatCard);
        column->addWidget(m_chat, 1);
        m_chatCard->show();
    } else if ((!state.chatOpen || !data) && m_chatCard) {
        discardLater(m_chatCard);
        m_chat = nullptr;
    }

    if (state.fullscreen && !state.controlsShown) {
        discardLater(m_toolbar);
        m_toolbarActions = nullptr;
        // An existing handle is kept, so a refresh during a drag does not replace the widget being
        // dragged.
        if (!m_handle) {
            m_handle = new FullscreenHandle(this);
            connect(m_handle, &FullscreenHandle::clicked, this, [this] { emit controlsRequested(true); });
            connect(m_handle, &FullscreenHandle::dragged, this, &RemoteScreen::handleDragged);
            m_handle->show();
        }
        // Gives a handle created just now the present count without waiting for the listener.
        m_handle->setUnread(data ? data->unread() : 0);
    } else {
        discardLater(m_handle);
    }
    if (state.fullscreen && state.controlsShown) {
        if (!m_toolbar) {
            m_toolbar = new QWidget(this);
            m_toolbar->setObjectName(QStringLiteral("fullscreenToolbar"));
            m_toolbar->installEventFilter(this);
            auto* frame = new QHBoxLayout(m_toolbar);
            frame->setContentsMargins(0, 0, 0, 0);
            auto* scroll = new QScrollArea(m_toolbar);
            scroll->setFrameShape(QFrame::NoFrame);
            scroll->setWidgetResizable(true);
            scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
            scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
            // Transparent, so the rounded background that eventFilter() paints on the toolbar
            // shows through.
            scroll->setStyleSheet(
                QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
            // Needs no parent here: setWidget() below takes ownership.
            auto* inner = new QWidget;
            auto* row = new QHBoxLayout(inner);
            row->setContentsMargins(8, 8, 12, 8);
            row->setSpacing(8);
            auto* collapse =
                viewerIconButton(QStringLiteral("expand_less"), QStringLiteral("Nascondi comandi"), inner);
            connect(collapse, &QToolButton::clicked, this, [this] { emit controlsRequested(false); });
            row->addWidget(collapse);
            auto* name = theme::elidedLabel(QString(), 15, QFont::DemiBold, inner);
            name->setFullText(state.title);
            row->addWidget(name, 1);
            m_toolbarActions = new QWidget(inner);
            row->addWidget(m_toolbarActions);
            scroll->setWidget(inner);
            frame->addWidget(scroll);
            m_toolbar->show();
        }
    } else {
        discardLater(m_toolbar);
        m_toolbarActions = nullptr;
    }
    // Comes last so that overlays created above get their place and stacking order too.
    layoutOverlays();
}

QPointF RemoteScreen::handlePlaceMovedBy(const std::optional<QPointF>& place, QPointF delta) const {
    const int W = width();
    const int H = height();
    // Only computes; the handle moves when the result comes back as handlePosition. If W − size is
    // 700, an x of 690 moved by 30 stops at 700. The std::max keeps the range valid on a screen
    // smaller than the handle.
    const QPointF from = place.value_or(QPointF((W - FullscreenHandle::size) / 2.0, 10));
    return QPointF(std::clamp<qreal>(from.x() + delta.x(), 0, std::max(0, W - FullscreenHandle::size)),
                   std::clamp<qreal>(from.y() + delta.y(), 0, std::max(0, H - FullscreenHandle::size)));
}

void RemoteScreen::layoutOverlays() {
    const int W = width();
    const int H = height();
    const int m = overlay::shadowMargin;
    m_remoteView->setGeometry(0, 0, W, H);
    const int chatWidth = std::clamp(W - 24, 0, 340);
    if (m_transfers) {
        // Beside an open chat, which would cover it; where there is no room beside it, the chat
        // (raised below) covers it.
        const int besideChat = W - 12 - chatWidth - 12;
        // The width includes two shadow margins, so this tests the left edge of the visible part.
        // With W = 1000 besideChat is 636 and a visible width of 300 fits; with W = 600 it is 236
        // and does not.
        const bool roomBeside = besideChat - m_transfers->width() + 2 * m >= 0;
        const int right = m_chatCard && roomBeside ? besideChat : W - 16;
        m_transfers->move(right - m_transfers->width() + m, H - 16 - m_transfers->height() + m);
        m_transfers->raise();
    }
    if (m_chatCard) {
        // Below the full-screen toolbar while it is shown, not under its edge.
        const int top = !m_state.fullscreen ? 12 : m_toolbar ? 8 + toolbarHeight + 8 : 64;
        // The visible card ends 12 above the bottom, and the widget adds the shadow margin around
        // it. Under the toolbar top is 8 + 66 + 8 = 82, so H = 700 gives a visible height of 606.
        m_chatCard->setGeometry(W - 12 - chatWidth - m, top - m, chatWidth + 2 * m,
                                std::max(0, H - 12 - top) + 2 * m);
        m_chatCard->raise();
    }
    if (m_handle) {
        const QPointF place =
            m_state.handlePosition.value_or(QPointF((W - FullscreenHandle::size) / 2.0, 10));
        // Clamped again because the screen may have shrunk since the place was chosen; the stored
        // place is left alone, so the handle returns to it when there is room.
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

void RemoteScreen::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layoutOverlays();
}

bool RemoteScreen::eventFilter(QObject* watched, QEvent* event) {
    // The layout only moves this card, which causes no further Resize event, so this does not
    // loop.
    if (event->type() == QEvent::Resize && watched == m_transfers)
        layoutOverlays();
    if (event->type() == QEvent::Paint && watched == m_toolbar) {
        QPainter painter(m_toolbar);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0, 0, 0, 40));
        // The dark shape sits one unit lower and the white one ends one unit above the bottom,
        // which leaves a thin shadow line. Returning false lets the toolbar's normal painting go
        // on afterwards.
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

} // namespace corvane
