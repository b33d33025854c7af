#pragma once

#include "webrtc/media_stream.h"

#include <QImage>
#include <QObject>
#include <QSize>

#include <memory>

namespace corvane::webrtc {

// Shows a remote stream: holds the newest decoded frame. Decoding happens on streaming threads;
// the newest frame replaces the previous one (frames are dropped, never queued) and
// frameChanged is emitted on the main thread.
class VideoRenderer : public QObject {
    Q_OBJECT
public:
    VideoRenderer(QObject* parent = nullptr);
    ~VideoRenderer() override;

    // Must be called before a source is shown.
    void initialize();
    bool isInitialized() const;
    // The stream whose first video track is shown; nullptr shows nothing.
    void setSrcObject(std::shared_ptr<MediaStream> stream);
    std::shared_ptr<MediaStream> srcObject() const;
    // Releases the renderer; no more frames are delivered.
    void dispose();
    bool isDisposed() const;

    // The newest frame (a copy-on-write share) and its size; null before the first frame.
    QImage currentFrame() const;
    QSize videoSize() const;
    quint64 framesRendered() const;

    struct Impl;

signals:
    void frameChanged();
    void videoSizeChanged(QSize size);

private:
    std::unique_ptr<Impl> d;
};

} // namespace corvane::webrtc
