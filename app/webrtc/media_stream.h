#pragma once

#include "webrtc/types.h"

#include <QFuture>
#include <QImage>
#include <QList>
#include <QObject>
#include <QString>

#include <memory>

namespace corvane::webrtc {

// One media track: the captured screen on the host, the received video on the viewer.
class MediaStreamTrack : public QObject {
    Q_OBJECT
public:
    ~MediaStreamTrack() override;
    QString id() const;
    QString kind() const; // "video"
    bool isRemote() const;
    // Stops producing media (the capture ends); finishes once it has.
    QFuture<void> stop();

    struct Impl;
    explicit MediaStreamTrack(std::unique_ptr<Impl> impl);
    Impl& impl() const { return *d; }

private:
    std::unique_ptr<Impl> d;
};

// A group of tracks, as a capture or a remote peer announces them.
class MediaStream : public QObject {
    Q_OBJECT
public:
    ~MediaStream() override;
    QString id() const;
    QList<std::shared_ptr<MediaStreamTrack>> tracks() const;
    // Releases what the stream holds; finishes once it has.
    QFuture<void> dispose();

    struct Impl;
    explicit MediaStream(std::unique_ptr<Impl> impl);
    Impl& impl() const { return *d; }

private:
    std::unique_ptr<Impl> d;
};

// The screens that can be captured, first the primary one. Empty when there is no display.
QList<ScreenSource> screenSources();

// Starts capturing the given screen. Fails when the source is unknown or cannot be captured.
QFuture<std::shared_ptr<MediaStream>> getDisplayMedia(const DisplayMediaConstraints& constraints);

// A screen a Wayland compositor streams through PipeWire: the stream's node, the PipeWire remote
// to read it from (a descriptor the desktop portal opened, or -1 for the session's own daemon),
// and the area of the desktop the stream shows.
struct PipeWireScreen {
    int fd = -1;
    quint32 node = 0;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// Starts capturing a compositor's PipeWire stream (Wayland) into the same encoding chain as a
// captured X screen. The descriptor is duplicated: the caller keeps its own. Fails when the
// PipeWire source is missing or the chain cannot be built; a stream that cannot be read fails
// the connection's pipeline when it starts.
QFuture<std::shared_ptr<MediaStream>> capturePipeWire(const PipeWireScreen& screen, double frameRate);

} // namespace corvane::webrtc
