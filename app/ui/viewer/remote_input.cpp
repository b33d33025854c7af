/*
 * Turns events in view units into JSON input messages and a local zoom. Touch points enter through
 * TouchGestures::update(), whose phases lead to a tap, a long press or a scale sequence on
 * RemoteInput. Positions pass through normalize() with the current picture rectangle, scale and
 * offset, so both sizes must be set before a positioned message goes out. Moves are throttled by a
 * timer, while buttons, scrolls and keys are sent at once; a pending move is sent or dropped
 * before a button message, so it cannot arrive late.
 */
#include "ui/viewer/remote_input.h"

#include <QElapsedTimer>
#include <QLineF>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace corvane {

QRectF fit(const QSizeF& view, qreal videoWidth, qreal videoHeight) {
    if (videoWidth <= 0 || videoHeight <= 0 || view.width() <= 0 || view.height() <= 0)
        return {};
    // The smaller ratio wins and the other direction gets the bands: a 1920 × 1080 video in a 1000
    // × 600 view gives s ≈ 0.521, a 1000 × 562.5 picture and a top of 18.75.
    const qreal s = std::min(view.width() / videoWidth, view.height() / videoHeight);
    const qreal width = videoWidth * s;
    const qreal height = videoHeight * s;
    return QRectF((view.width() - width) / 2, (view.height() - height) / 2, width, height);
}

std::optional<QPointF> normalize(const QPointF& position, const QRectF& videoRect, qreal scale,
                                 const QPointF& offset) {
    if (videoRect.isEmpty())
        return std::nullopt;
    // The scale must not be 0; RemoteInput keeps its own at 1 or more. With scale 2 and offset
    // (−100, −50), view point (300, 150) becomes (200, 100), the middle of a 400 × 200 picture at
    // the origin.
    const QPointF q = (position - offset) / scale;
    return QPointF(std::clamp((q.x() - videoRect.left()) / videoRect.width(), 0.0, 1.0),
                   std::clamp((q.y() - videoRect.top()) / videoRect.height(), 0.0, 1.0));
}

QPointF clampOffset(const QPointF& offset, const QSizeF& viewSize, qreal scale) {
    // A view 800 wide at scale 2 gives minX = −800. The std::min below keeps the lower bound from
    // passing the upper one for a scale under 1, which std::clamp does not allow.
    const qreal minX = viewSize.width() - scale * viewSize.width();
    const qreal minY = viewSize.height() - scale * viewSize.height();
    // At scale 1 the range is [0, 0]; a size of 0 keeps it there too.
    return QPointF(std::clamp(offset.x(), std::min(minX, 0.0), 0.0),
                   std::clamp(offset.y(), std::min(minY, 0.0), 0.0));
}

TwoFinger decideTwoFinger(qreal scaleFactor, qreal currentScale, const QPointF& startFocal,
                          const QPointF& focal) {
    if (std::abs(scaleFactor - 1) > RemoteInput::pinchThreshold)
        return TwoFinger::zoom;
    // Must come before the pan test: while zoomed in, two fingers pan the local picture instead of
    // scrolling the remote side.
    if (currentScale > 1)
        return TwoFinger::zoom;
    if (QLineF(startFocal, focal).length() > RemoteInput::panThreshold)
        return TwoFinger::scroll;
    return TwoFinger::undecided;
}

namespace {

qint64 steadyMs() {
    static QElapsedTimer clock = [] {
        QElapsedTimer timer;
        timer.start();
        return timer;
    }();
    return clock.elapsed();
}

QJsonObject pointMessage(const char* type, const QPointF& n) {
    return {{QStringLiteral("t"), QLatin1String(type)},
            {QStringLiteral("x"), n.x()},
            {QStringLiteral("y"), n.y()}};
}

} // namespace

// send must hold a callable, as it is called without a check; an empty clock falls back to
// steadyMs().
RemoteInput::RemoteInput(Send send, Clock clock, QObject* parent)
    : QObject(parent), m_send(std::move(send)), m_clock(clock ? std::move(clock) : Clock(steadyMs)),
      m_moveTimer(new QTimer(this)) {
    m_moveTimer->setSingleShot(true);
    m_moveTimer->setTimerType(Qt::PreciseTimer);
    connect(m_moveTimer, &QTimer::timeout, this, &RemoteInput::flushMove);
}

qint64 RemoteInput::now() const {
    return m_clock();
}

void RemoteInput::setViewSize(const QSizeF& size) {
    if (size == m_viewSize)
        return;
    m_viewSize = size;
    m_videoRect = fit(m_viewSize, m_videoSize.width(), m_videoSize.height());
    // The offset's range depends on the view size, so the old offset is clamped again; this also
    // emits zoomChanged().
    setZoom(m_scale, m_offset);
}

void RemoteInput::setVideoSize(const QSizeF& size) {
    if (size == m_videoSize)
        return;
    m_videoSize = size;
    m_videoRect = fit(m_viewSize, m_videoSize.width(), m_videoSize.height());
    emit zoomChanged();
}

std::optional<QPointF> RemoteInput::normalize(const QPointF& position) const {
    return corvane::normalize(position, m_videoRect, m_scale, m_offset);
}

void RemoteInput::move(const QPointF& position) {
    // Without a picture this also drops an older pending move; a timer still running then finds
    // nothing to send.
    m_pendingMove = normalize(position);
    if (!m_pendingMove)
        return;
    // Last sent at 100 and now 106 leaves 10 ms to wait; from 116 on the move goes out at once.
    // The initial m_lastMoveSent lies so far back that the first move does not wait, and halving
    // the minimum keeps the subtraction from overflowing.
    const qint64 wait = moveIntervalMs - (now() - m_lastMoveSent);
    if (wait <= 0) {
        flushMove();
        return;
    }
    // A running timer is not restarted, or steady movement would keep postponing the send; only
    // the pending position is replaced.
    if (!m_moveTimer->isActive())
        m_moveTimer->start(int(wait));
}

void RemoteInput::flushMove() {
    m_moveTimer->stop();
    if (!m_pendingMove)
        return;
    const QPointF n = *std::exchange(m_pendingMove, std::nullopt);
    m_lastMoveSent = now();
    m_send(pointMessage("mm", n));
}

bool RemoteInput::moveScheduled() const {
    return m_moveTimer->isActive();
}

int RemoteInput::moveTimerInterval() const {
    return m_moveTimer->isActive() ? m_moveTimer->interval() : -1;
}

void RemoteInput::button(const QPointF& position, int index, bool down) {
    const auto n = normalize(position);
    if (!n)
        return;
    // The button message carries its own position.
    m_pendingMove.reset();
    QJsonObject message = pointMessage("mb", *n);
    message.insert(QStringLiteral("b"), index);
    message.insert(QStringLiteral("d"), down);
    m_send(message);
}

void RemoteInput::syncButtons(const QPointF& position, int mask) {
    // From m_buttons 1 to mask 3 only index 1 differs, so one press is sent. Touch clicks and
    // drags call button() directly and leave m_buttons alone.
    for (int index = 0; index < 3; ++index) {
        const int bit = 1 << index;
        if ((m_buttons & bit) != (mask & bit))
            button(position, index, (mask & bit) != 0);
    }
    m_buttons = mask;
}

void RemoteInput::click(const QPointF& position, int index) {
    move(position);
    // Sends the move if move() only scheduled it, so the remote pointer is in place before the
    // press; button() would discard it.
    flushMove();
    button(position, index, true);
    button(position, index, false);
}

void RemoteInput::pointerDown(const QPointF& position, int mask) {
    move(position);
    flushMove();
    syncButtons(position, mask);
}

void RemoteInput::pointerMove(const QPointF& position) {
    move(position);
}

void RemoteInput::pointerUp(const QPointF& position, int mask) {
    flushMove();
    syncButtons(position, mask);
}

void RemoteInput::scroll(const QPointF& delta) {
    if (delta.isNull())
        return;
    m_send({{QStringLiteral("t"), QStringLiteral("ms")},
            {QStringLiteral("dx"), delta.x()},
            {QStringLiteral("dy"), delta.y()}});
}

void RemoteInput::tap(const QPointF& position) {
    click(position, 0);
}

void RemoteInput::longPress(const QPointF& position) {
    click(position, 1);
}

void RemoteInput::scaleStart(const QPointF& focal, int pointers) {
    m_startScale = m_scale;
    m_startOffset = m_offset;
    m_startFocal = m_lastFocal = focal;
    m_twoFinger = pointers < 2 ? std::nullopt : std::optional(TwoFinger::undecided);
}

void RemoteInput::scaleUpdate(const QPointF& focal, qreal scaleFactor, int pointers) {
    // Once a second finger has joined, m_twoFinger stays set until scaleEnd(), so going back to
    // one finger sends nothing and cannot start a drag.
    if (pointers == 1 && !m_twoFinger) {
        // A one-finger drag: the primary button goes down where the finger went down.
        if (!m_dragging) {
            move(m_startFocal);
            flushMove();
            button(m_startFocal, 0, true);
            m_dragging = true;
        }
        move(focal);
    } else if (pointers > 1) {
        // Runs before m_lastFocal is updated, so the button is released at the last one-finger
        // position.
        endDrag();
        if (!m_twoFinger)
            m_twoFinger = TwoFinger::undecided;
        if (*m_twoFinger == TwoFinger::undecided)
            m_twoFinger = decideTwoFinger(scaleFactor, m_scale, m_startFocal, focal);
        if (*m_twoFinger == TwoFinger::zoom) {
            // The factor is cumulative, hence the start values. anchor is the unzoomed point under
            // the first focal point, and the new offset keeps it under the fingers: from scale 1
            // and offset 0, doubling at (100, 100) gives offset (−100, −100), and (100 + 100) ÷ 2
            // is 100 again.
            const qreal newScale = std::clamp(m_startScale * scaleFactor, minScale, maxScale);
            const QPointF anchor = (m_startFocal - m_startOffset) / m_startScale;
            m_scale = newScale;
            setZoom(newScale, focal - anchor * newScale);
        } else if (*m_twoFinger == TwoFinger::scroll) {
            // Sends just the step since the last update, with its sign turned: fingers moving up
            // 10 units give dy = 15.
            const QPointF d = focal - m_lastFocal;
            scroll(QPointF(-d.x() * touchScrollFactor, -d.y() * touchScrollFactor));
        }
    }
    m_lastFocal = focal;
}

void RemoteInput::scaleEnd() {
    endDrag();
    m_twoFinger.reset();
}

void RemoteInput::endDrag() {
    if (!m_dragging)
        return;
    m_dragging = false;
    move(m_lastFocal);
    flushMove();
    button(m_lastFocal, 0, false);
}

bool RemoteInput::key(quint32 usage, bool down) {
    if ((usage >> 16) != 0x07)
        return false;
    const int code = int(usage & 0xFFFF);
    if (down) {
        // A repeated press is sent again but listed once, so focusLost() releases it once.
        if (!m_pressedKeys.contains(code))
            m_pressedKeys.append(code);
    } else {
        m_pressedKeys.removeAll(code);
    }
    m_send({{QStringLiteral("t"), QStringLiteral("k")},
            {QStringLiteral("h"), code},
            {QStringLiteral("d"), down}});
    return true;
}

void RemoteInput::focusLost() {
    const QList<int> held = std::exchange(m_pressedKeys, {});
    for (int code : held)
        m_send({{QStringLiteral("t"), QStringLiteral("k")},
                {QStringLiteral("h"), code},
                {QStringLiteral("d"), false}});
}

void RemoteInput::resetZoom() {
    setZoom(1, QPointF());
}

void RemoteInput::setZoom(qreal scale, const QPointF& offset) {
    // The scale comes first because the offset's range depends on it. The signal goes out even
    // when nothing changed.
    m_scale = std::clamp(scale, minScale, maxScale);
    m_offset = clampOffset(offset, m_viewSize, m_scale);
    emit zoomChanged();
}

namespace {

QPointF centroid(const QList<QPair<int, QPointF>>& points) {
    QPointF sum;
    for (const auto& point : points)
        sum += point.second;
    return points.isEmpty() ? sum : sum / qreal(points.size());
}

// The fingers' spread: their mean distance from the centroid.
qreal spread(const QList<QPair<int, QPointF>>& points, const QPointF& center) {
    qreal sum = 0;
    for (const auto& point : points)
        sum += QLineF(point.second, center).length();
    return points.isEmpty() ? 0 : sum / qreal(points.size());
}

} // namespace

// input is kept by reference and must outlive this object.
TouchGestures::TouchGestures(RemoteInput& input, QObject* parent)
    : QObject(parent), m_input(input), m_longPress(new QTimer(this)) {
    m_longPress->setSingleShot(true);
    m_longPress->setInterval(longPressMs);
    connect(m_longPress, &QTimer::timeout, this, &TouchGestures::onLongPress);
}

void TouchGestures::update(const QList<QPair<int, QPointF>>& points) {
    switch (m_phase) {
    case Phase::idle:
        if (points.isEmpty())
            return;
        m_down = points.first().second;
        if (points.size() > 1) {
            startScaling(points);
            return;
        }
        m_phase = Phase::possible;
        m_longPress->start();
        return;
    case Phase::possible:
        if (points.isEmpty()) {
            m_longPress->stop();
            m_phase = Phase::idle;
            // Reported where the finger went down, not where it lifted.
            m_input.tap(m_down);
        } else if (points.size() > 1 || QLineF(points.first().second, m_down).length() > slop) {
            m_longPress->stop();
            startScaling(points);
        }
        return;
    case Phase::longPressed:
        // The long press has already clicked, so later movement and the lift send nothing.
        if (points.isEmpty())
            m_phase = Phase::idle;
        return;
    case Phase::scaling:
        break;
    }

    if (points.isEmpty()) {
        m_phase = Phase::idle;
        m_input.scaleEnd();
        return;
    }
    const QPointF center = centroid(points);
    const int count = int(points.size());
    // Going from two fingers centred at x = 100 to one at x = 150 gives a shift of −50, so the
    // focal point stays at 100.
    if (count != m_count) {
        // Carry on from the last reported focal point and factor.
        m_focalShift = m_lastFocal - center;
        m_baseSpan = count > 1 ? spread(points, center) : 0;
        // The factor reached so far is the base for the new spread: at 1.5 with a spread of 60,
        // growing to 80 gives 1.5 × 80 ÷ 60 = 2.
        m_factorBase = m_factor;
        m_count = count;
    }
    if (count > 1 && m_baseSpan > 0)
        m_factor = m_factorBase * spread(points, center) / m_baseSpan;
    const QPointF focal = center + m_focalShift;
    m_input.scaleUpdate(focal, m_factor, count);
    m_lastFocal = focal;
}

void TouchGestures::startScaling(const QList<QPair<int, QPointF>>& points) {
    m_phase = Phase::scaling;
    m_count = int(points.size());
    m_factor = m_factorBase = 1;
    m_focalShift = QPointF();
    if (m_count == 1) {
        // A drag starts where the finger went down.
        m_baseSpan = 0;
        // The update follows at once, so the button goes down at m_down and the movement that
        // exceeded the slop is part of the drag.
        m_input.scaleStart(m_down, 1);
        m_lastFocal = points.first().second;
        m_input.scaleUpdate(m_lastFocal, 1, 1);
        return;
    }
    const QPointF center = centroid(points);
    m_baseSpan = spread(points, center);
    m_lastFocal = center;
    m_input.scaleStart(center, m_count);
}

void TouchGestures::cancel() {
    m_longPress->stop();
    // Ends the gesture so that a dragged button is released; a touch still waiting for its long
    // press just lapses.
    if (m_phase == Phase::scaling)
        m_input.scaleEnd();
    m_phase = Phase::idle;
}

void TouchGestures::onLongPress() {
    if (m_phase != Phase::possible)
        return;
    // Leaving the possible phase keeps the later lift from counting as a tap.
    m_phase = Phase::longPressed;
    m_input.longPress(m_down);
}

} // namespace corvane
