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

private:
    void refresh();

    PeerSession& m_session;
    QLabel* m_clipboard;
    QToolButton* m_send;
    Subscription m_dataChanges;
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
