#pragma once

#include "ui/viewer/remote_input.h"

#include <QPointer>
#include <QWidget>

#include <memory>

class QToolButton;
class QTouchEvent;

namespace corvane {

class SessionData;

namespace webrtc {
class VideoRenderer;
}

// The viewer's picture of the remote screen and where the technician's input is captured. Draws
// the renderer's newest frame letterboxed (scaled while painting, never copied), lets touch
// screens zoom and pan it locally, and sends mouse, wheel, trackpad, touch, stylus and keyboard
// input over the session data. Keys are taken by their physical position (the X key code), so
// the remote keyboard layout decides what they type.
class RemoteView : public QWidget {
    Q_OBJECT
public:
    static inline const QColor background{0x16, 0x16, 0x1A};
    // A wheel notch (120 eighths of a degree) in logical pixels: one wheel click on an X host.
    static constexpr qreal pixelsPerNotch = 50;

    RemoteView(webrtc::VideoRenderer& renderer, QWidget* parent = nullptr);
    ~RemoteView() override;

    // The session data input goes to; none drops it (the channel is not there yet).
    void setData(std::shared_ptr<SessionData> data);

    RemoteInput& input() { return m_input; }
    QToolButton* fitButton() const { return m_fit; }

    // Paints the current frame into `painter` as the view does (the drawing benchmark calls it).
    void paintFrame(QPainter& painter);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool event(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void tabletEvent(QTabletEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    void send(const QJsonObject& message);
    void onVideoSize();
    void onZoom();
    bool handleKey(QKeyEvent* event);
    void handleTouch(QTouchEvent* event);

    QPointer<webrtc::VideoRenderer> m_renderer;
    std::shared_ptr<SessionData> m_data;
    RemoteInput m_input;
    TouchGestures m_touch;
    QToolButton* m_fit;
    bool m_focusRequested = false;
};

} // namespace corvane
