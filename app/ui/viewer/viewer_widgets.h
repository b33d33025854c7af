#pragma once

#include "core/observable.h"

#include <QAbstractButton>
#include <QColor>
#include <QPointF>
#include <QWidget>

class QLabel;
class QTimer;
class QToolButton;

namespace corvane {

class PeerSession;
class SessionData;

// A flat icon button of the viewer's bar and overlays, named by its tooltip.
QToolButton* viewerIconButton(const QString& icon, const QString& tip, QWidget* parent);

// Hides a widget and deletes it once control returns to the event loop (it may be the button
// whose click is being handled), and clears the pointer.
template <typename W> void discardLater(W*& widget) {
    if (!widget)
        return;
    widget->hide();
    widget->deleteLater();
    widget = nullptr;
}

// An indeterminate circular progress indicator.
class Spinner : public QWidget {
    Q_OBJECT
public:
    Spinner(QColor color, int diameter, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QColor m_color;
    QTimer* m_timer;
    int m_angle = 0;
};

// A brand-pink spinner and one line of light text, centred on the page's dark background.
class Status : public QWidget {
    Q_OBJECT
public:
    explicit Status(const QString& text, QWidget* parent = nullptr);
    void setText(const QString& text);
    QString text() const;

private:
    QLabel* m_text;
};

// The clipboard indicator and the "Invia file" button of the viewer's bar; shown only while the
// session has its data channel.
class SessionActions : public QWidget {
    Q_OBJECT
public:
    SessionActions(PeerSession& session, QWidget* parent = nullptr);
    QToolButton* sendFiles() const { return m_send; }
    // "Solo visione", shown while the remote user has switched remote control off.
    QLabel* controlOff() const { return m_controlOff; }
    // The picture that tells that the clipboards are kept in step (a status, not a button).
    QLabel* clipboardStatus() const { return m_clipboard; }

private:
    void refresh();

    PeerSession& m_session;
    QLabel* m_clipboard;
    QLabel* m_controlOff;
    QToolButton* m_send;
    Subscription m_dataChanges;
    Subscription m_dataContent;
};

// The circular handle of full-screen mode: a tap (clicked) opens the toolbar, a drag moves the
// handle. A button, so that accessibility can press it.
class FullscreenHandle : public QAbstractButton {
    Q_OBJECT
public:
    static constexpr int size = 44;
    explicit FullscreenHandle(QWidget* parent = nullptr);
    // The unread count shown on the badge (0 hides it).
    void setUnread(int count);

signals:
    void dragged(QPointF delta);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    int m_unread = 0;
    QPointF m_pressAt;
    QPointF m_lastAt;
    bool m_pressed = false;
    bool m_dragging = false;
};

} // namespace corvane
