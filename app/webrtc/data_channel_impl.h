#pragma once

// The private side of DataChannel, shared with PeerConnection. Private to app/webrtc.

#include "webrtc/data_channel.h"
#include "webrtc/gst_handles.h"

#include <QPointer>

#include <functional>
#include <memory>
#include <vector>

namespace corvane::webrtc {

// Carries the events of one GStreamer data channel from webrtcbin's threads to its DataChannel
// on the main thread. A channel the peer opened can report events before its DataChannel exists
// (the announcement is itself queued): those wait here until attach().
class ChannelRelay : public std::enable_shared_from_this<ChannelRelay> {
public:
    using Event = std::function<void(DataChannel&, DataChannel::Impl&)>;

    // Any thread.
    void post(Event event);
    // Main thread: events go to `channel` from now on; the ones that waited are delivered now.
    void attach(DataChannel* channel, DataChannel::Impl* impl);
    // Main thread: nobody will take the events (the connection went away first).
    void discard();

private:
    void deliver(Event& event);

    QPointer<DataChannel> m_target;
    DataChannel::Impl* m_impl = nullptr;
    bool m_attached = false;
    std::vector<Event> m_pending;
};

struct DataChannel::Impl {
    ~Impl();

    // Main thread: a state the stack reported. States only move forward, so the "on-open" that
    // follows a channel announced already open changes nothing.
    void reportState(DataChannel& q, DataChannelState next);
    // Main thread: whether a received message is delivered.
    bool acceptMessage(DataChannel& q);

    gst::GObjectPtr<GstWebRTCDataChannel> channel;
    QString label;
    DataChannelState state = DataChannelState::connecting;
    std::shared_ptr<ChannelRelay> relay;
    std::vector<gulong> handlers;
};

struct ChannelHookup {
    std::shared_ptr<ChannelRelay> relay;
    std::vector<gulong> handlers;
};

// Any thread: connects the channel's signals to a new relay.
ChannelHookup connectChannel(GstWebRTCDataChannel* channel);
// Main thread: wraps a channel whose signals were connected by connectChannel(); the relay is not
// attached yet, so the caller decides when waiting events are delivered.
std::shared_ptr<DataChannel> wrapChannel(GstWebRTCDataChannel* channel, ChannelHookup hookup);
DataChannelState readState(GstWebRTCDataChannel* channel);

} // namespace corvane::webrtc
