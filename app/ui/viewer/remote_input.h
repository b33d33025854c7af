#pragma once

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointF>
#include <QRectF>
#include <QSizeF>

#include <functional>
#include <limits>
#include <optional>

class QTimer;

namespace corvane {

// Geometry of the remote picture inside the view. All positions are in view units.

// Where a video of the given size lies letterboxed (largest, centred, not cropped) in a view of
// the given size; empty when either size is not positive.
QRectF fit(const QSizeF& view, qreal videoWidth, qreal videoHeight);

// A view position as a point of the remote picture, each coordinate from 0 to 1, undoing the
// local zoom (a view point p shows the unzoomed point (p − offset) ÷ scale). Positions in a
// letterbox band or outside the picture go to its nearest edge; none while the picture is empty.
std::optional<QPointF> normalize(const QPointF& position, const QRectF& videoRect, qreal scale,
                                 const QPointF& offset);

// Keeps a pan offset where the zoomed picture still covers the whole view:
// x in [W − scale·W, 0], y in [H − scale·H, 0].
QPointF clampOffset(const QPointF& offset, const QSizeF& viewSize, qreal scale);

// What a two-finger gesture does, decided once per gesture.
enum class TwoFinger { undecided, zoom, scroll };

// The decision on one update of an undecided two-finger gesture: a pinch of more than 6 % zooms,
// so does any gesture while already zoomed in, a pan of more than 8 units at zoom 1 scrolls the
// remote side; otherwise it stays undecided.
TwoFinger decideTwoFinger(qreal scaleFactor, qreal currentScale, const QPointF& startFocal,
                          const QPointF& focal);

// The technician's input on the remote picture turned into the data-channel's input messages
// ("mm", "mb", "ms", "k"), with local zoom and pan. It knows no widget: the remote view feeds it
// pointer, wheel, gesture and key events and it hands every message to `send`, in order.
class RemoteInput : public QObject {
    Q_OBJECT
public:
    using Send = std::function<void(const QJsonObject&)>;
    // Monotonic milliseconds.
    using Clock = std::function<qint64()>;

    static constexpr int moveIntervalMs = 16;
    static constexpr qreal minScale = 1;
    static constexpr qreal maxScale = 5;
    static constexpr qreal pinchThreshold = 0.06;
    static constexpr qreal panThreshold = 8;
    static constexpr qreal touchScrollFactor = 1.5;

    explicit RemoteInput(Send send, Clock clock = {}, QObject* parent = nullptr);

    // Layout: the view's size and the video's size in pixels (0 × 0 before the first frame).
    void setViewSize(const QSizeF& size);
    void setVideoSize(const QSizeF& size);
    QSizeF viewSize() const { return m_viewSize; }
    QRectF videoRect() const { return m_videoRect; }
    qreal scale() const { return m_scale; }
    QPointF offset() const { return m_offset; }
    std::optional<QPointF> normalize(const QPointF& position) const;

    // Pointer moves, coalesced to one "mm" per 16 ms that carries the newest position.
    void move(const QPointF& position);
    void flushMove();
    bool moveScheduled() const;
    // How long the scheduled move still waits, in ms (-1 when none is scheduled).
    int moveTimerInterval() const;

    void button(const QPointF& position, int index, bool down);
    // Sends one "mb" per button (bits 1, 2, 4: primary, secondary, middle) whose state differs
    // from the last reported mask.
    void syncButtons(const QPointF& position, int mask);
    void click(const QPointF& position, int index);
    int buttons() const { return m_buttons; }

    // A mouse: press and release with the mask of the buttons held after the event.
    void pointerDown(const QPointF& position, int mask);
    void pointerMove(const QPointF& position);
    void pointerUp(const QPointF& position, int mask);

    // A scroll amount in logical units: positive "dy" towards the end of the content.
    void scroll(const QPointF& delta);

    // Touch and stylus gestures.
    void tap(const QPointF& position);
    void longPress(const QPointF& position);
    void scaleStart(const QPointF& focal, int pointers);
    void scaleUpdate(const QPointF& focal, qreal scaleFactor, int pointers);
    void scaleEnd();
    void endDrag();
    std::optional<TwoFinger> twoFinger() const { return m_twoFinger; }
    bool dragging() const { return m_dragging; }

    // A key by its HID usage (page in the upper 16 bits). Only the keyboard page is sent;
    // returns whether the key was taken (it must then have no local effect).
    bool key(quint32 usage, bool down);
    // Releases every held key, in the order they were pressed.
    void focusLost();
    const QList<int>& pressedKeys() const { return m_pressedKeys; }

    void resetZoom();

signals:
    // The local zoom or pan changed: redraw.
    void zoomChanged();

private:
    void setZoom(qreal scale, const QPointF& offset);
    qint64 now() const;

    Send m_send;
    Clock m_clock;
    QSizeF m_viewSize;
    QSizeF m_videoSize;
    QRectF m_videoRect;
    qreal m_scale = 1;
    QPointF m_offset;
    int m_buttons = 0;
    std::optional<QPointF> m_pendingMove;
    QTimer* m_moveTimer;
    qint64 m_lastMoveSent = std::numeric_limits<qint64>::min() / 2;
    bool m_dragging = false;
    std::optional<TwoFinger> m_twoFinger;
    qreal m_startScale = 1;
    QPointF m_startOffset;
    QPointF m_startFocal;
    QPointF m_lastFocal;
    QList<int> m_pressedKeys;
};

// Turns the raw touch points of a touch screen or a stylus into the gestures RemoteInput knows:
// a tap, a long press, and one scale gesture from the first movement (or the second finger) until
// the last finger lifts, with its focal point (the centroid), its scale factor (the fingers'
// spread relative to the start) and its pointer count. When fingers are added or lifted the focal
// point and the factor carry on from where they were instead of jumping.
class TouchGestures : public QObject {
    Q_OBJECT
public:
    // Movement that still counts as a tap or a long press.
    static constexpr qreal slop = 18;
    static constexpr int longPressMs = 500;

    explicit TouchGestures(RemoteInput& input, QObject* parent = nullptr);

    // The points touching after an event, by id; empty when the last one has lifted.
    void update(const QList<QPair<int, QPointF>>& points);
    // The system took the touch sequence away: end what runs without a tap.
    void cancel();

private:
    enum class Phase { idle, possible, longPressed, scaling };
    void startScaling(const QList<QPair<int, QPointF>>& points);
    void onLongPress();

    RemoteInput& m_input;
    QTimer* m_longPress;
    Phase m_phase = Phase::idle;
    QPointF m_down;
    int m_count = 0;
    qreal m_baseSpan = 0;
    qreal m_factorBase = 1;
    qreal m_factor = 1;
    QPointF m_focalShift;
    QPointF m_lastFocal;
};

} // namespace corvane
