/*
 * Builds the small widgets of the viewer: icon buttons, a spinner, the waiting view, the session's
 * action strip and the round handle of full-screen mode. The widgets hold presentation state and
 * report back through signals or act on the PeerSession they were given. SessionActions follows
 * two levels of change: the session gaining or losing its data object, and then changes inside
 * that object. FullscreenHandle turns raw mouse events into either a click or a series of drag
 * deltas, and leaves moving itself to whoever listens.
 */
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

// The button shows no text, so the tip doubles as the accessible name; a screen reader would
// otherwise have nothing to announce.
QToolButton* viewerIconButton(const QString& icon, const QString& tip, QWidget* parent) {
    auto* button = new QToolButton(parent);
    // Every action of the bar in the brand colour.
    button->setIcon(theme::icon(icon, theme::magenta));
    button->setIconSize(QSize(22, 22));
    button->setToolTip(tip);
    button->setAccessibleName(tip);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

// The timer is set up here but started by showEvent. One tick every 40 ms adds 12 degrees, so a
// full turn takes 30 ticks, or 1.2 seconds.
Spinner::Spinner(QColor color, int diameter, QWidget* parent)
    : QWidget(parent), m_color(std::move(color)), m_timer(new QTimer(this)) {
    setFixedSize(diameter, diameter);
    // Clicks on the spinner go to the widget beneath it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    m_timer->setInterval(40);
    connect(m_timer, &QTimer::timeout, this, [this] {
        m_angle = (m_angle + 12) % 360;
        update();
    });
}

// Ties the timer to visibility, so a hidden spinner causes no wake-ups or repaints. The angle is
// kept, and the turn resumes where it stopped.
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
    // The stroke scales with the widget but stays at least 2 pixels wide: a diameter of 40 gives
    // 4, a diameter of 16 gives 2 instead of 1.6.
    const qreal pen = std::max(2.0, width() / 10.0);
    QPen stroke(m_color, pen, Qt::SolidLine, Qt::RoundCap);
    painter.setPen(stroke);
    // The stroke is centred on the arc's outline, so the rectangle shrinks by half a pen on each
    // side to keep it inside the widget. At diameter 40 the arc is drawn in a 36 pixel square
    // starting at (2, 2).
    const QRectF arc = QRectF(rect()).adjusted(pen / 2, pen / 2, -pen / 2, -pen / 2);
    // Qt measures angles counter-clockwise in 1/16 degrees; the arc turns clockwise.
    painter.drawArc(arc, -m_angle * 16, 270 * 16);
}

Status::Status(const QString& text, QWidget* parent) : QWidget(parent), m_text(new QLabel(text, this)) {
    auto* layout = new QVBoxLayout(this);
    // This stretch and the equal one at the end keep the spinner and text vertically centred at
    // any height.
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
    : QWidget(parent), m_session(session), m_clipboard(new QLabel(this)), m_controlOff(new QLabel(this)),
      m_send(viewerIconButton(QStringLiteral("upload_file"), QStringLiteral("Invia file"), this)) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    // A status, drawn small and grey: not to be taken for one of the buttons beside it.
    m_clipboard->setPixmap(
        theme::iconPixmap(QStringLiteral("clipboard"), theme::muted, 18, devicePixelRatioF()));
    m_clipboard->setToolTip(QStringLiteral("Gli appunti sono sincronizzati automaticamente"));
    m_clipboard->setAccessibleName(m_clipboard->toolTip());
    m_clipboard->setContentsMargins(4, 0, 4, 0);
    // The remote user switched remote control off: the pointer and the keys reach nothing.
    m_controlOff->setText(QStringLiteral("Solo visione"));
    m_controlOff->setObjectName(QStringLiteral("controlOff"));
    m_controlOff->setToolTip(
        QStringLiteral("L'utente remoto ha disattivato il controllo: mouse e tastiera non vengono inviati"));
    m_controlOff->setAccessibleName(
        QStringLiteral("Solo visione: l'utente remoto ha disattivato il controllo"));
    m_controlOff->setStyleSheet(
        QStringLiteral("QLabel { background: #FFF3D6; color: #6B4A00; border-radius: 12px;"
                       " padding: 3px 10px; font-weight: 600; font-size: 12px; }"));
    m_controlOff->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    m_controlOff->hide();
    layout->addWidget(m_controlOff, 0, Qt::AlignVCenter);
    layout->addWidget(m_clipboard);
    layout->addWidget(m_send);
    // The data object is looked up at click time, and the local shared pointer keeps it alive
    // while the files are picked, even if the session drops it meanwhile.
    connect(m_send, &QToolButton::clicked, this, [this] {
        if (const auto data = m_session.data.value())
            pickAndSendFiles(window(), *data);
    });
    m_dataChanges = session.data.listen([this](const auto&) { refresh(); });
    // Sets the initial visibility and label from whatever data the session already has.
    refresh();
}

// Runs at construction and whenever the session's data object changes. It moves the inner
// subscription from the old object to the new one and hides the whole strip when there is none.
void SessionActions::refresh() {
    const std::shared_ptr<SessionData> data = m_session.data.value();
    setVisible(data != nullptr);
    // Cancelled before the null check, so that losing the data object also ends the listener that
    // holds a raw pointer to it.
    m_dataContent.cancel();
    if (!data)
        return;
    // Captures a raw pointer because the listener is registered on that same object; a shared
    // pointer would make the object keep itself alive.
    const auto follow = [this, raw = data.get()] { m_controlOff->setVisible(raw->remoteControl() == false); };
    m_dataContent = data->addListener(follow);
    // Applies the current state at once, without waiting for the first change.
    follow();
}

FullscreenHandle::FullscreenHandle(QWidget* parent) : QAbstractButton(parent) {
    setFixedSize(size + 8, size + 8); // room for the shadow
    setToolTip(QStringLiteral("Mostra i comandi"));
    setAccessibleName(QStringLiteral("Mostra i comandi"));
    setCursor(Qt::OpenHandCursor);
    // Tab can reach the handle, but a mouse click on it does not take the keyboard focus away from
    // another widget.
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
    // Stacks three faint ellipses, each grown by i pixels and shifted 2 pixels down. They overlap
    // most near the circle, which makes the shadow fade outwards.
    for (int i = 3; i >= 1; --i) {
        painter.setBrush(QColor(0, 0, 0, 18));
        painter.drawEllipse(circle.adjusted(-i, -i + 2, i, i + 2));
    }
    theme::paintGradient(painter, circle, size / 2.0);
    painter.drawPixmap(QRectF(circle.center() - QPointF(12, 12), QSizeF(24, 24)).toRect(),
                       overlay::cachedIcon(QStringLiteral("more"), Qt::white, 24, devicePixelRatioF()));
    paintUnreadBadge(painter, QPointF(circle.right() - 4, circle.top() + 6), m_unread, rect());
}

// The mouse handlers do not call the base class, so QAbstractButton's own press and click logic
// stays out of it; the release handler decides what was a click.
void FullscreenHandle::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton)
        return;
    m_pressed = true;
    m_dragging = false;
    // Global positions are used because the handle moves under the pointer during a drag, which
    // would distort coordinates relative to the widget.
    m_pressAt = m_lastAt = event->globalPosition();
}

void FullscreenHandle::mouseMoveEvent(QMouseEvent* event) {
    if (!m_pressed)
        return;
    const QPointF at = event->globalPosition();
    // Travel below 4 pixels, horizontal plus vertical, still counts as a tap. After a press at
    // (100, 100), a move to (102, 101) sums to 3 and is ignored; (103, 101) sums to 4 and starts
    // the drag. As m_lastAt still holds the press point, the first delta is (3, 1) and no travel
    // is lost.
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
    // Without a drag the release becomes a click. A slot on clicked() must not delete the handle
    // directly, because m_dragging is written afterwards; discardLater() defers the deletion.
    if (!m_dragging)
        click();
    m_dragging = false;
}

} // namespace corvane
