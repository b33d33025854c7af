/*
 * Bridges a GStreamer data channel to a Qt object on the main thread. connectChannel() hooks the
 * signals to a ChannelRelay first, wrapChannel() then builds the DataChannel around the same
 * channel, and attach() on the relay releases whatever was reported in between. Incoming events go
 * from a signal handler through post() and deliver() to Impl, which filters state changes and
 * messages before a Qt signal is emitted. Sending goes the other way, straight to the stack, gated
 * by the state last delivered here.
 */
#include "webrtc/data_channel.h"

#include "webrtc/data_channel_impl.h"
#include "webrtc/gst_runtime.h"

#include <algorithm>

namespace corvane::webrtc {

namespace {

DataChannelState mapState(GstWebRTCDataChannelState state) {
    switch (state) {
    case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN:
        return DataChannelState::open;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING:
        return DataChannelState::closing;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED:
        return DataChannelState::closed;
    default:
        return DataChannelState::connecting;
    }
}

// Signal handlers run on webrtcbin's threads: they copy what they got and hand it to the relay.
using RelayRef = std::shared_ptr<ChannelRelay>;

RelayRef& relayOf(gpointer data) {
    return *static_cast<RelayRef*>(data);
}

void freeRelayRef(gpointer data, GClosure*) {
    delete static_cast<RelayRef*>(data);
}

void onOpen(GstWebRTCDataChannel*, gpointer data) {
    relayOf(data)->post(
        [](DataChannel& q, DataChannel::Impl& d) { d.reportState(q, DataChannelState::open); });
}

void onClose(GstWebRTCDataChannel*, gpointer data) {
    relayOf(data)->post(
        [](DataChannel& q, DataChannel::Impl& d) { d.reportState(q, DataChannelState::closed); });
}

void onStateNotify(GstWebRTCDataChannel* channel, GParamSpec*, gpointer data) {
    const DataChannelState state = readState(channel);
    relayOf(data)->post([state](DataChannel& q, DataChannel::Impl& d) { d.reportState(q, state); });
}

void onString(GstWebRTCDataChannel*, const gchar* text, gpointer data) {
    // The text belongs to the emitter and may be gone once this handler returns, so the queued
    // event needs its own copy.
    QString copy = text ? QString::fromUtf8(text) : QString();
    relayOf(data)->post([copy = std::move(copy)](DataChannel& q, DataChannel::Impl& d) {
        if (d.acceptMessage(q))
            emit q.textReceived(copy);
    });
}

void onData(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
    QByteArray copy;
    if (bytes) {
        gsize size = 0;
        const auto* raw = static_cast<const char*>(g_bytes_get_data(bytes, &size));
        copy = QByteArray(raw, qsizetype(size));
    }
    relayOf(data)->post([copy = std::move(copy)](DataChannel& q, DataChannel::Impl& d) {
        if (d.acceptMessage(q))
            emit q.binaryReceived(copy);
    });
}

template <typename Handler>
gulong connect(GstWebRTCDataChannel* channel, const char* signal, Handler handler, const RelayRef& relay) {
    // A separate heap RelayRef per handler keeps the relay alive as long as that handler is
    // connected; GLib calls freeRelayRef when it drops the closure.
    return g_signal_connect_data(channel, signal, G_CALLBACK(handler), new RelayRef(relay), freeRelayRef,
                                 GConnectFlags(0));
}

} // namespace

DataChannelState readState(GstWebRTCDataChannel* channel) {
    GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING;
    g_object_get(channel, "ready-state", &state, nullptr);
    return mapState(state);
}

void ChannelRelay::post(Event event) {
    gst::postToMain([self = shared_from_this(), event = std::move(event)]() mutable {
        // m_attached and m_pending are touched on the main thread only, which is why no lock is
        // needed; the captured self keeps the relay alive until then.
        if (!self->m_attached) {
            self->m_pending.push_back(std::move(event));
            return;
        }
        self->deliver(event);
    });
}

void ChannelRelay::attach(DataChannel* channel, DataChannel::Impl* impl) {
    m_target = channel;
    m_impl = impl;
    m_attached = true;
    std::vector<Event> waiting;
    // Taking the queue first means a receiver that calls discard() during delivery cannot alter
    // the vector being walked; deliver() then drops the rest.
    waiting.swap(m_pending);
    for (Event& event : waiting)
        deliver(event);
}

void ChannelRelay::discard() {
    m_target = nullptr;
    m_impl = nullptr;
    // Marked attached with no target, so later events reach deliver() and are dropped instead of
    // piling up in m_pending.
    m_attached = true;
    m_pending.clear();
}

void ChannelRelay::deliver(Event& event) {
    // The target owns m_impl, so a live target means a live impl.
    if (m_target)
        event(*m_target, *m_impl);
}

ChannelHookup connectChannel(GstWebRTCDataChannel* channel) {
    ChannelHookup hookup;
    hookup.relay = std::make_shared<ChannelRelay>();
    hookup.handlers = {
        connect(channel, "on-open", onOpen, hookup.relay),
        connect(channel, "on-close", onClose, hookup.relay),
        connect(channel, "notify::ready-state", onStateNotify, hookup.relay),
        connect(channel, "on-message-string", onString, hookup.relay),
        connect(channel, "on-message-data", onData, hookup.relay),
    };
    return hookup;
}

std::shared_ptr<DataChannel> wrapChannel(GstWebRTCDataChannel* channel, ChannelHookup hookup) {
    auto impl = std::make_unique<DataChannel::Impl>();
    impl->channel.reset(GST_WEBRTC_DATA_CHANNEL(g_object_ref(channel)));
    gst::CharPtr label;
    {
        gchar* raw = nullptr;
        g_object_get(channel, "label", &raw, nullptr);
        label.reset(raw);
    }
    impl->label = QString::fromUtf8(label.get());
    // State events still waiting in the relay may be older than this snapshot; reportState() drops
    // those when they are replayed.
    impl->state = readState(channel);
    impl->relay = std::move(hookup.relay);
    impl->handlers = std::move(hookup.handlers);
    return std::make_shared<DataChannel>(std::move(impl));
}

// Runs before the members are destroyed, so the handlers are disconnected while the channel
// reference is still held.
DataChannel::Impl::~Impl() {
    if (channel) {
        for (gulong id : handlers)
            g_signal_handler_disconnect(channel.get(), id);
    }
}

void DataChannel::Impl::reportState(DataChannel& q, DataChannelState next) {
    // Compares the enumerators as numbers, so they must stay declared in lifecycle order. on-open
    // and the ready-state notification may both report open; the second stops here and
    // stateChanged is emitted once.
    if (int(next) <= int(state))
        return;
    state = next;
    emit q.stateChanged(next);
}

bool DataChannel::Impl::acceptMessage(DataChannel& q) {
    // Open and message events come from different webrtcbin threads: a message proves the
    // channel open even when its "on-open" is still on the way.
    if (state == DataChannelState::connecting)
        reportState(q, DataChannelState::open);
    // Messages are still delivered while closing; those after closed are dropped.
    return state != DataChannelState::closed;
}

DataChannel::DataChannel(std::unique_ptr<Impl> impl) : d(std::move(impl)) {
    qRegisterMetaType<DataChannelState>();
}

DataChannel::~DataChannel() = default;

QString DataChannel::label() const {
    return d->label;
}

DataChannelState DataChannel::state() const {
    return d->state;
}

quint64 DataChannel::bufferedAmount() const {
    if (!d->channel)
        return 0;
    guint64 amount = 0;
    g_object_get(d->channel.get(), "buffered-amount", &amount, nullptr);
    return amount;
}

bool DataChannel::sendText(const QString& text) {
    if (d->state != DataChannelState::open || !d->channel)
        return false;
    const QByteArray utf8 = text.toUtf8();
    GError* raw = nullptr;
    const bool sent = gst_webrtc_data_channel_send_string_full(d->channel.get(), utf8.constData(), &raw);
    // Takes ownership of any error so it is freed; the caller only learns false.
    gst::ErrorPtr error(raw);
    return sent;
}

bool DataChannel::sendBinary(const QByteArray& bytes) {
    if (d->state != DataChannelState::open || !d->channel)
        return false;
    // The bytes object shares the array's storage instead of copying it.
    auto* held = new QByteArray(bytes);
    // The heap QByteArray keeps the shared storage alive until the last GBytes reference goes,
    // which may be after this call returns. Editing the caller's array meanwhile detaches it and
    // leaves these bytes alone.
    gst::BytesPtr data(g_bytes_new_with_free_func(
        held->constData(), gsize(held->size()), [](gpointer p) { delete static_cast<QByteArray*>(p); },
        held));
    GError* raw = nullptr;
    const bool sent = gst_webrtc_data_channel_send_data_full(d->channel.get(), data.get(), &raw);
    gst::ErrorPtr error(raw);
    return sent;
}

void DataChannel::close() {
    if (!d->channel || d->state == DataChannelState::closing || d->state == DataChannelState::closed)
        return;
    // state is left alone here: closing and closed arrive later through the relay.
    gst_webrtc_data_channel_close(d->channel.get());
}

} // namespace corvane::webrtc
