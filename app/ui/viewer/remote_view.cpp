#include "ui/viewer/remote_view.h"

#include "hosting/key_tables.h"
#include "session/transfer.h"
#include "ui/common/overlay_card.h"
#include "ui/common/theme.h"
#include "webrtc/video_renderer.h"

#include <QKeyEvent>
#include <QPainter>
#include <QPointingDevice>
#include <QTabletEvent>
#include <QToolButton>
#include <QTouchEvent>
#include <QWheelEvent>

#include <cmath>

namespace corvane {

namespace {

int buttonMask(Qt::MouseButtons buttons) {
    int mask = 0;
    if (buttons & Qt::LeftButton)
        mask |= 1;
    if (buttons & Qt::RightButton)
        mask |= 2;
    if (buttons & Qt::MiddleButton)
        mask |= 4;
    return mask;
}

// Mouse handlers take real mice (a trackpad click is one too); presses synthesised from touch
// screens and styluses are left to the gestures.
bool isMouse(const QMouseEvent* event) {
    const auto type = event->device() ? event->device()->type() : QInputDevice::DeviceType::Mouse;
    return type == QInputDevice::DeviceType::Mouse || type == QInputDevice::DeviceType::TouchPad;
}

} // namespace

RemoteView::RemoteView(webrtc::VideoRenderer& renderer, QWidget* parent)
    : QWidget(parent), m_renderer(&renderer), m_input([this](const QJsonObject& message) { send(message); }),
      m_touch(m_input), m_fit(new QToolButton(this)) {
    setAccessibleName(QStringLiteral("schermo remoto"));
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_AcceptTouchEvents);
    setAttribute(Qt::WA_InputMethodEnabled, false);
    setFocusPolicy(Qt::ClickFocus);
    setMouseTracking(true);
    setTabletTracking(true);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);

    m_fit->setIcon(theme::icon(QStringLiteral("fit_screen"), theme::magenta));
    m_fit->setIconSize(QSize(22, 22));
    m_fit->setToolTip(QStringLiteral("Adatta allo schermo"));
    m_fit->setAccessibleName(QStringLiteral("Adatta allo schermo"));
    m_fit->setFixedSize(44, 44);
    m_fit->setFocusPolicy(Qt::NoFocus);
    m_fit->setCursor(Qt::PointingHandCursor);
    m_fit->setStyleSheet(
        QStringLiteral("QToolButton { background: white; border: none; border-radius: 22px; }"
                       "QToolButton:hover { background: #FFF0F8; }"));
    m_fit->hide();
    connect(m_fit, &QToolButton::clicked, this, [this] { m_input.resetZoom(); });

    connect(&renderer, &webrtc::VideoRenderer::frameChanged, this, qOverload<>(&QWidget::update));
    connect(&renderer, &webrtc::VideoRenderer::videoSizeChanged, this, &RemoteView::onVideoSize);
    connect(&m_input, &RemoteInput::zoomChanged, this, &RemoteView::onZoom);
    onVideoSize();
}

RemoteView::~RemoteView() = default;

void RemoteView::setData(std::shared_ptr<SessionData> data) {
    m_data = std::move(data);
}

void RemoteView::send(const QJsonObject& message) {
    if (m_data)
        m_data->sendInput(message);
}

void RemoteView::onVideoSize() {
    m_input.setVideoSize(m_renderer ? QSizeF(m_renderer->videoSize()) : QSizeF());
    update();
}

void RemoteView::onZoom() {
    const bool zoomed = m_input.scale() > 1;
    if (m_fit->isVisible() != zoomed) {
        m_fit->move(16, height() - 16 - m_fit->height());
        m_fit->setVisible(zoomed);
    }
    update();
}

void RemoteView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    m_input.setViewSize(size());
    m_fit->move(16, height() - 16 - m_fit->height());
}

void RemoteView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!m_focusRequested) {
        m_focusRequested = true;
        setFocus(Qt::OtherFocusReason);
    }
}

void RemoteView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paintFrame(painter);
}

void RemoteView::paintFrame(QPainter& painter) {
    // The size of the last layout: the view's own size, or the size the caller laid it out for.
    const QRect area = m_input.viewSize().isEmpty() ? rect() : QRect(QPoint(), m_input.viewSize().toSize());
    const QRectF videoRect = m_input.videoRect();
    const QRectF target = videoRect.isEmpty() ? QRectF(area) : videoRect;
    QTransform zoom;
    zoom.translate(m_input.offset().x(), m_input.offset().y());
    zoom.scale(m_input.scale(), m_input.scale());
    const QRectF drawn = zoom.mapRect(target);

    // The frame is shared with the renderer's slot, not copied; the raster engine scales it while
    // drawing.
    const QImage frame = m_renderer ? m_renderer->currentFrame() : QImage();
    painter.setClipRect(area);
    // Bands around the picture; pixels only partly covered by it are filled first, then drawn.
    const QRect inner(QPoint(int(std::ceil(drawn.left())), int(std::ceil(drawn.top()))),
                      QPoint(int(std::floor(drawn.right())) - 1, int(std::floor(drawn.bottom())) - 1));
    const QRegion bands = frame.isNull() ? QRegion(area) : QRegion(area).subtracted(inner);
    for (const QRect& band : bands)
        painter.fillRect(band, background);
    if (frame.isNull())
        return;
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    painter.setTransform(zoom);
    painter.drawImage(target, frame);
    painter.resetTransform();
}

bool RemoteView::event(QEvent* event) {
    switch (event->type()) {
    case QEvent::ShortcutOverride: {
        // A key the remote side takes must not trigger a local shortcut first.
        auto* key = static_cast<QKeyEvent*>(event);
        if (hidUsageForXKeyCode(int(key->nativeScanCode()))) {
            key->accept();
            return true;
        }
        break;
    }
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
        // Before QWidget sees Tab and Backtab for focus changes.
        if (handleKey(static_cast<QKeyEvent*>(event)))
            return true;
        break;
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
        handleTouch(static_cast<QTouchEvent*>(event));
        return true;
    case QEvent::TouchCancel:
        m_touch.cancel();
        event->accept();
        return true;
    default:
        break;
    }
    return QWidget::event(event);
}

bool RemoteView::handleKey(QKeyEvent* event) {
    const auto usage = hidUsageForXKeyCode(int(event->nativeScanCode()));
    if (!usage)
        return false;
    event->accept();
    // X reports auto-repeat as release and press pairs: the held key goes on repeating as presses.
    if (event->type() == QEvent::KeyRelease && event->isAutoRepeat())
        return true;
    return m_input.key(*usage, event->type() == QEvent::KeyPress);
}

void RemoteView::handleTouch(QTouchEvent* event) {
    event->accept();
    QList<QPair<int, QPointF>> points;
    for (const QEventPoint& point : event->points())
        if (point.state() != QEventPoint::Released)
            points.append({point.id(), point.position()});
    m_touch.update(points);
}

void RemoteView::mousePressEvent(QMouseEvent* event) {
    if (!isMouse(event))
        return;
    setFocus(Qt::MouseFocusReason);
    m_input.pointerDown(event->position(), buttonMask(event->buttons()));
}

void RemoteView::mouseMoveEvent(QMouseEvent* event) {
    if (event->buttons() != Qt::NoButton && !isMouse(event))
        return;
    m_input.pointerMove(event->position());
}

void RemoteView::mouseReleaseEvent(QMouseEvent* event) {
    if (!isMouse(event))
        return;
    m_input.pointerUp(event->position(), buttonMask(event->buttons()));
}

void RemoteView::wheelEvent(QWheelEvent* event) {
    event->accept();
    // Qt counts towards the start of the content as positive; the remote side the other way
    // round. Trackpads report pixels; wheels report notches.
    const QPoint pixels = event->pixelDelta();
    if (!pixels.isNull()) {
        m_input.scroll(QPointF(-pixels.x(), -pixels.y()));
        return;
    }
    const QPointF notches = QPointF(event->angleDelta()) / 120.0;
    m_input.scroll(-notches * pixelsPerNotch);
}

void RemoteView::tabletEvent(QTabletEvent* event) {
    // A stylus is one finger: tap, long press and drag.
    event->accept();
    switch (event->type()) {
    case QEvent::TabletPress:
    case QEvent::TabletMove:
        if (event->buttons() != Qt::NoButton || event->type() == QEvent::TabletPress)
            m_touch.update({{-1, event->position()}});
        else
            m_input.pointerMove(event->position()); // hovering over the screen
        break;
    case QEvent::TabletRelease:
        m_touch.update({});
        break;
    default:
        break;
    }
}

void RemoteView::focusOutEvent(QFocusEvent* event) {
    QWidget::focusOutEvent(event);
    m_input.focusLost();
}

} // namespace corvane
