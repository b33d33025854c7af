#include "ui/viewer/viewer_widgets.h"

#include "session/peer_session.h"
#include "session/transfer.h"
#include "ui/common/chat_view.h"
#include "ui/common/overlay_card.h"
#include "ui/common/theme.h"
#include "ui/common/transfers_view.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace corvane {

Spinner::Spinner(QColor color, int diameter, QWidget* parent)
    : QWidget(parent), m_color(std::move(color)), m_timer(new QTimer(this)) {
    setFixedSize(diameter, diameter);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    m_timer->setInterval(40);
    connect(m_timer, &QTimer::timeout, this, [this] {
        m_angle = (m_angle + 12) % 360;
        update();
    });
}

void Spinner::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    m_timer->start();
}

void Spinner::hideEvent(QHideEvent* event) {
    m_timer->stop();
    QWidget::hideEvent(event);
}

void Spinner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal pen = std::max(2.0, width() / 10.0);
    QPen stroke(m_color, pen, Qt::SolidLine, Qt::RoundCap);
    painter.setPen(stroke);
    const QRectF arc = QRectF(rect()).adjusted(pen / 2, pen / 2, -pen / 2, -pen / 2);
    // Qt measures angles counter-clockwise in 1/16 degrees; the arc turns clockwise.
    painter.drawArc(arc, -m_angle * 16, 270 * 16);
}

Status::Status(const QString& text, QWidget* parent) : QWidget(parent), m_text(new QLabel(text, this)) {
    auto* layout = new QVBoxLayout(this);
    layout->addStretch(1);
    layout->addWidget(new Spinner(theme::pink, 40, this), 0, Qt::AlignHCenter);
    layout->addSpacing(16);
    m_text->setAlignment(Qt::AlignCenter);
    QPalette palette = m_text->palette();
    palette.setColor(QPalette::WindowText, QColor(255, 255, 255, 179));
    m_text->setPalette(palette);
    QFont font = m_text->font();
    font.setPixelSize(15);
    m_text->setFont(font);
    layout->addWidget(m_text, 0, Qt::AlignHCenter);
    layout->addStretch(1);
}

void Status::setText(const QString& text) {
    m_text->setText(text);
}

QString Status::text() const {
    return m_text->text();
}

SessionActions::SessionActions(PeerSession& session, QWidget* parent)
    : QWidget(parent), m_session(session), m_clipboard(new QLabel(this)), m_send(new QToolButton(this)) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    m_clipboard->setPixmap(
        theme::iconPixmap(QStringLiteral("clipboard"), theme::magenta, 22, devicePixelRatioF()));
    m_clipboard->setToolTip(QStringLiteral("Gli appunti sono sincronizzati automaticamente"));
    m_clipboard->setAccessibleName(m_clipboard->toolTip());
    m_clipboard->setContentsMargins(7, 7, 7, 7);
    m_send->setIcon(theme::icon(QStringLiteral("upload_file"), theme::ink));
    m_send->setIconSize(QSize(22, 22));
    m_send->setToolTip(QStringLiteral("Invia file"));
    m_send->setAccessibleName(QStringLiteral("Invia file"));
    m_send->setCursor(Qt::PointingHandCursor);
    layout->addWidget(m_clipboard);
    layout->addWidget(m_send);
    connect(m_send, &QToolButton::clicked, this, [this] {
        if (const auto data = m_session.data.value())
            pickAndSendFiles(window(), *data);
    });
    m_dataChanges = session.data.listen([this](const auto&) { refresh(); });
    refresh();
}

void SessionActions::refresh() {
    setVisible(m_session.data.value() != nullptr);
}

FullscreenHandle::FullscreenHandle(QWidget* parent) : QAbstractButton(parent) {
    setFixedSize(size + 8, size + 8); // room for the shadow
    setToolTip(QStringLiteral("Mostra i comandi"));
    setAccessibleName(QStringLiteral("Mostra i comandi"));
    setCursor(Qt::OpenHandCursor);
    setFocusPolicy(Qt::TabFocus);
}

void FullscreenHandle::setUnread(int count) {
    if (count != m_unread) {
        m_unread = count;
        update();
    }
}

void FullscreenHandle::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF circle(2, 1, size, size);
    painter.setPen(Qt::NoPen);
    for (int i = 3; i >= 1; --i) {
        painter.setBrush(QColor(0, 0, 0, 18));
        painter.drawEllipse(circle.adjusted(-i, -i + 2, i, i + 2));
    }
    theme::paintGradient(painter, circle, size / 2.0);
    painter.drawPixmap(QRectF(circle.center() - QPointF(12, 12), QSizeF(24, 24)).toRect(),
                       overlay::cachedIcon(QStringLiteral("more"), Qt::white, 24, devicePixelRatioF()));
    paintUnreadBadge(painter, QPointF(circle.right() - 4, circle.top() + 6), m_unread);
}

void FullscreenHandle::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton)
        return;
    m_pressed = true;
    m_dragging = false;
    m_pressAt = m_lastAt = event->globalPosition();
}

void FullscreenHandle::mouseMoveEvent(QMouseEvent* event) {
    if (!m_pressed)
        return;
    const QPointF at = event->globalPosition();
    if (!m_dragging && (at - m_pressAt).manhattanLength() < 4)
        return;
    if (!m_dragging)
        setCursor(Qt::ClosedHandCursor);
    m_dragging = true;
    const QPointF delta = at - m_lastAt;
    m_lastAt = at;
    emit dragged(delta);
}

void FullscreenHandle::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !m_pressed)
        return;
    m_pressed = false;
    setCursor(Qt::OpenHandCursor);
    if (!m_dragging)
        click();
    m_dragging = false;
}

} // namespace corvane
