/*
 * Shows the newest frame of a stream's first usable video track on the main thread. The attach
 * step hands the track's frame source a shared slot. Decoding threads overwrite the frame in that
 * slot and post a delivery, which takes the frame and emits the signals. The slot's mutex guards
 * the state shared between threads, while the renderer's other fields belong to the main thread.
 * Frames flow once both initialization and a source are in place, in either order, and disposal is
 * final.
 */
#include "webrtc/video_renderer.h"

#include "webrtc/gst_runtime.h"
#include "webrtc/media_stream_impl.h"

#include <QPointer>

#include <mutex>

namespace corvane::webrtc {

namespace {

// The renderer's slot: decoding threads replace the frame in it; the main thread is told at most
// once per batch of frames, so a slow main thread sees fewer frames rather than older ones.
class FrameSlot : public FrameSink, public std::enable_shared_from_this<FrameSlot> {
public:
    using Deliver = std::function<void()>;

    explicit FrameSlot(Deliver deliver) : m_deliver(std::move(deliver)) {}

    void pushFrame(QImage frame) override {
        bool notify = false;
        {
            std::lock_guard lock(m_mutex);
            m_frame = std::move(frame);
            ++m_received;
            notify = !m_notifyPending;
            m_notifyPending = true;
        }
        // Posted after the lock is released, because the delivery takes the same mutex. The weak
        // pointer turns a notification that outlives the renderer into a no-op.
        if (notify) {
            gst::postToMain([weak = weak_from_this()] {
                if (auto self = weak.lock())
                    self->m_deliver();
            });
        }
    }

    // Main thread: the newest frame and the number of frames received so far; a later frame
    // posts a new notification.
    std::pair<QImage, quint64> take() {
        // Resetting the flag and copying the frame under one lock means a frame pushed afterwards
        // posts its own notification and is never left unannounced.
        std::lock_guard lock(m_mutex);
        m_notifyPending = false;
        return {m_frame, m_received};
    }

    QImage peek() const {
        std::lock_guard lock(m_mutex);
        return m_frame;
    }

    // Leaves the count and the pending flag alone: a notification already posted still runs, finds
    // a null frame and emits nothing.
    void clear() {
        std::lock_guard lock(m_mutex);
        m_frame = QImage();
    }

private:
    mutable std::mutex m_mutex;
    QImage m_frame;
    quint64 m_received = 0;
    bool m_notifyPending = false;
    const Deliver m_deliver;
};

} // namespace

struct VideoRenderer::Impl {
    VideoRenderer* q = nullptr;
    bool initialized = false;
    bool disposed = false;
    std::shared_ptr<MediaStream> source;
    std::shared_ptr<FrameSource> frames; // of the track shown
    std::shared_ptr<FrameSlot> slot;
    QSize size;
    quint64 rendered = 0;

    void attach() {
        // Detaching first also covers the early return below, so a null source stops the old
        // track.
        detach();
        if (!initialized || disposed || !source)
            return;
        for (const std::shared_ptr<MediaStreamTrack>& track : source->tracks()) {
            // A video track without a frame source is skipped in favour of a later one.
            if (track->kind() == u"video" && track->impl().frames) {
                frames = track->impl().frames;
                frames->setSink(slot);
                return;
            }
        }
    }

    void detach() {
        if (frames)
            frames->setSink(nullptr);
        frames.reset();
    }

    void deliver() {
        // A notification posted before disposal can still arrive after it.
        if (disposed)
            return;
        auto [frame, received] = slot->take();
        // Counts received frames, including replaced ones: three pushes before one delivery raise
        // this by 3 but emit frameChanged once.
        rendered = received;
        if (frame.isNull())
            return;
        // The size survives a source change, so a new stream of equal size emits only
        // frameChanged.
        if (frame.size() != size) {
            size = frame.size();
            emit q->videoSizeChanged(size);
        }
        emit q->frameChanged();
    }
};

VideoRenderer::VideoRenderer(QObject* parent) : QObject(parent), d(std::make_unique<Impl>()) {
    d->q = this;
}

VideoRenderer::~VideoRenderer() {
    d->detach();
}

void VideoRenderer::initialize() {
    if (d->initialized || d->disposed)
        return;
    d->initialized = true;
    QPointer<VideoRenderer> guard(this);
    // The raw pointer is used only behind the guard, since the renderer owns the Impl.
    Impl* impl = d.get();
    d->slot = std::make_shared<FrameSlot>([guard, impl] {
        if (guard)
            impl->deliver();
    });
    d->attach();
}

bool VideoRenderer::isInitialized() const {
    return d->initialized;
}

void VideoRenderer::setSrcObject(std::shared_ptr<MediaStream> stream) {
    if (d->disposed)
        return;
    d->source = std::move(stream);
    // Only a null stream blanks the picture; when switching streams the old frame stays until a
    // new one arrives.
    if (!d->source && d->slot)
        d->slot->clear();
    d->attach();
}

std::shared_ptr<MediaStream> VideoRenderer::srcObject() const {
    return d->source;
}

void VideoRenderer::dispose() {
    if (d->disposed)
        return;
    d->detach();
    d->disposed = true;
    d->source.reset();
    if (d->slot)
        d->slot->clear();
}

bool VideoRenderer::isDisposed() const {
    return d->disposed;
}

QImage VideoRenderer::currentFrame() const {
    return d->slot && !d->disposed ? d->slot->peek() : QImage();
}

QSize VideoRenderer::videoSize() const {
    return d->size;
}

quint64 VideoRenderer::framesRendered() const {
    return d->rendered;
}

} // namespace corvane::webrtc
