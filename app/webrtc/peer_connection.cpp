/*
 * Drives one GStreamer webrtcbin inside its own pipeline and presents it as a Qt object living on
 * the main thread. Signals from webrtcbin arrive on other threads; each handler copies what it
 * needs and posts it through a shared relay, and the posted event checks again that the connection
 * is still open before it changes state or emits. Requests go the other way as action signals
 * whose promises complete a QFuture. The pipeline plays from construction on, so tracks and
 * channels join a running graph. Closing marks the connection first, then stops the pipeline on
 * another thread.
 */
#include "webrtc/peer_connection.h"

#include "core/log.h"
#include "webrtc/bitrate_controller.h"
#include "webrtc/connection_stats_parse.h"
#include "webrtc/data_channel_impl.h"
#include "webrtc/gst_promise.h"
#include "webrtc/gst_runtime.h"
#include "webrtc/ice_config.h"
#include "webrtc/media_stream_impl.h"
#include "webrtc/video_adaptation.h"
#include "webrtc/webrtc_error.h"

#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <vector>

namespace corvane::webrtc {

namespace {

// Carries webrtcbin's events (its own thread, streaming threads) to the PeerConnection on the
// main thread. Immutable once made, so any thread may copy from it.
struct ConnectionRelay {
    // Empties itself when the PeerConnection is destroyed, which is what lets a late event find
    // out that `impl` is gone too.
    QPointer<PeerConnection> target;
    PeerConnection::Impl* impl = nullptr;

    // The event runs some time later, so anything may have happened in between, close() included.
    // Callers therefore capture values, not pointers into webrtcbin's arguments, and test `closed`
    // inside the event.
    template <typename F> void post(F event) const {
        gst::postToMain([target = target, impl = impl, event = std::move(event)]() mutable {
            // The target owns impl, so a live target means a live impl.
            if (target)
                event(*target, *impl);
        });
    }
};

using RelayRef = std::shared_ptr<const ConnectionRelay>;

// Signal user data is a heap-allocated shared_ptr, not the relay itself: each connected handler
// owns one and so keeps the relay alive by itself.
const ConnectionRelay& relayOf(gpointer data) {
    return **static_cast<RelayRef*>(data);
}

// GLib calls this when a handler's closure goes away, so the reference lives exactly as long as
// the handler can still be called.
void freeRelayRef(gpointer data, GClosure*) {
    delete static_cast<RelayRef*>(data);
}

PeerConnectionState mapState(GstWebRTCPeerConnectionState state) {
    switch (state) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
        return PeerConnectionState::connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
        return PeerConnectionState::connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
        return PeerConnectionState::disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
        return PeerConnectionState::failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
        return PeerConnectionState::closed;
    // Covers NEW as well as any value the enum may gain.
    default:
        return PeerConnectionState::newState;
    }
}

// The "a=mid" of each media section, in order.
QStringList mediaIds(const QString& sdp) {
    QStringList mids;
    // A section starts at "m=" with an empty entry that a later "a=mid:" fills. "m=video",
    // "a=mid:video0", "m=application" gives {"video0", ""}: a section without a mid keeps its
    // place, so list index and media line index stay equal.
    for (const QStringView line : QStringView(sdp).split(u'\n')) {
        // SDP lines end in CR LF; splitting at LF leaves the CR, which would otherwise end up in
        // the mid.
        const QStringView trimmed = line.trimmed();
        if (trimmed.startsWith(u"m="))
            mids.append(QString());
        else if (trimmed.startsWith(u"a=mid:") && !mids.isEmpty())
            mids.last() = trimmed.mid(6).toString();
    }
    return mids;
}

} // namespace

// The connection's state, changed on the main thread. Handlers on other threads carry its address
// in the relay but look inside it only from posted events.
struct PeerConnection::Impl {
    PeerConnection* q = nullptr;
    // Set when construction fails, and kept from then on: the object still exists, but its
    // operations refuse with this text.
    QString initError;
    gst::Element pipeline;
    gst::Element webrtc;
    RelayRef relay;
    // Ids of the handlers on webrtcbin, kept so that the destructor can disconnect them.
    std::vector<gulong> handlers;

    PeerConnectionState state = PeerConnectionState::newState;
    // Kept apart from `state`, which follows what webrtcbin reports. This one is set by close() or
    // the destructor before the shutdown begins, and events already queued are dropped because of
    // it.
    bool closed = false;
    QFuture<void> closing;
    bool gatheringDone = false;
    bool hasLocalVideo = false;
    bool receiverAdded = false;
    // Mids by media line index, from the last description handed in on each side. Outgoing
    // candidates look theirs up in the local list, incoming ones in the remote list.
    QStringList localMids;
    QStringList remoteMids;
    // Tracks are held strongly, because adapt() keeps steering their captures. Channels are held
    // weakly: whoever received the channel decides how long it lives.
    std::vector<std::shared_ptr<MediaStreamTrack>> localTracks;
    std::vector<std::weak_ptr<DataChannel>> channels;
    QTimer* connectDeadline = nullptr;
    // Once a second while connected: the sender follows the link, the receiver sizes its jitter
    // buffers.
    QTimer* adaptation = nullptr;
    // Null until the first local track is added, so on a side that only receives, adapt() stops
    // after the jitter buffers.
    std::unique_ptr<BitrateController> bitrate;
    // The picture scale last applied to the local captures; changed only when the controller's
    // changes, so it is not re-checked every second.
    double pictureScale = 1.0;
    void adapt();

    // The reason why no operation can be carried out, or an empty string when the connection can
    // be used. A failed construction takes precedence over a closed connection.
    QString unusable() const {
        if (!initError.isEmpty())
            return initError;
        if (closed)
            return QStringLiteral("connessione chiusa");
        return {};
    }

    void connectSignals();
    void onStateReported(PeerConnectionState next);
    std::shared_ptr<DataChannel> adopt(GstWebRTCDataChannel* channel, ChannelHookup hookup);
    void addReceiveTransceiver();
    void shutDown(std::function<void()> done);
    QFuture<void> setDescription(const SessionDescription& description, const char* action);
};

// --- webrtcbin's signals (its own thread or streaming threads) ---------------------------------

namespace {

void onIceCandidate(GstElement*, guint mlineIndex, gchar* candidate, gpointer data) {
    // The candidate string belongs to the signal emission, so it is copied before the event leaves
    // this thread.
    QString text = QString::fromUtf8(candidate);
    relayOf(data).post([mlineIndex, text](PeerConnection& q, PeerConnection::Impl& d) {
        if (d.closed)
            return;
        IceCandidate c;
        c.candidate = text;
        c.sdpMLineIndex = int(mlineIndex);
        if (qsizetype(mlineIndex) < d.localMids.size() && !d.localMids[mlineIndex].isEmpty())
            c.sdpMid = d.localMids[mlineIndex];
        emit q.iceCandidate(c);
    });
}

void onGatheringState(GstElement* webrtc, GParamSpec*, gpointer data) {
    GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
    g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
    if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE)
        return;
    // The end of gathering is announced as a candidate with empty text, the same form
    // addIceCandidate() accepts from the peer. `gatheringDone` makes sure it is emitted once even
    // if the property reports completion again.
    relayOf(data).post([](PeerConnection& q, PeerConnection::Impl& d) {
        if (d.closed || d.gatheringDone)
            return;
        d.gatheringDone = true;
        emit q.iceCandidate(IceCandidate{});
    });
}

void onConnectionState(GstElement* webrtc, GParamSpec*, gpointer data) {
    GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
    g_object_get(webrtc, "connection-state", &state, nullptr);
    const PeerConnectionState mapped = mapState(state);
    relayOf(data).post([mapped](PeerConnection&, PeerConnection::Impl& d) { d.onStateReported(mapped); });
}

void onDataChannel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
    // Connect at once, on this thread, so that no message of the new channel is missed.
    ChannelHookup hookup = connectChannel(channel);
    // The signal only lends the channel. This reference keeps it alive until the main thread has
    // wrapped it.
    gst::GObjectPtr<GstWebRTCDataChannel> held(GST_WEBRTC_DATA_CHANNEL(g_object_ref(channel)));
    auto shared = std::make_shared<decltype(held)>(std::move(held));
    const ConnectionRelay& relay = relayOf(data);
    gst::postToMain([target = relay.target, impl = relay.impl, shared, hookup = std::move(hookup)]() mutable {
        // `target` has to be tested first, since `impl` dangles once the connection is destroyed.
        // A channel nobody will adopt has its hookup discarded, so the events collected for it are
        // not kept.
        if (!target || impl->closed) {
            hookup.relay->discard();
            return;
        }
        impl->adopt(shared->get(), std::move(hookup));
    });
}

void onRemotePad(GstBin* pipeline, GstPad* pad, const ConnectionRelay& relay);

void onPadAdded(GstElement* webrtc, GstPad* pad, gpointer data) {
    // The sink pads that addTrack() requests are announced by this signal too; only source pads
    // carry received media.
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC)
        return;
    // Returns a new reference, or null when webrtcbin has no parent.
    gst::ObjectPtr<GstObject> pipeline(gst_object_get_parent(GST_OBJECT(webrtc)));
    if (pipeline)
        onRemotePad(GST_BIN(pipeline.get()), pad, relayOf(data));
}

// A sync handler, called on whichever thread posts the message. It therefore only extracts text or
// posts an event, and leaves work on the pipeline to the main thread.
GstBusSyncReply onBusMessage(GstBus*, GstMessage* message, gpointer data) {
    switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_ERROR: {
        GError* raw = nullptr;
        gchar* rawDebug = nullptr;
        gst_message_parse_error(message, &raw, &rawDebug);
        // Parsing hands out copies of the error and the debug text; the two handles free them.
        gst::ErrorPtr error(raw);
        gst::CharPtr debug(rawDebug);
        const QString text = QStringLiteral("WebRTC: %1 (%2)")
                                 .arg(QString::fromUtf8(error ? error->message : "errore"),
                                      QString::fromUtf8(GST_OBJECT_NAME(GST_MESSAGE_SRC(message))));
        relayOf(data).post([text](PeerConnection&, PeerConnection::Impl&) { log(text); });
        break;
    }
    case GST_MESSAGE_LATENCY:
        relayOf(data).post([](PeerConnection&, PeerConnection::Impl& d) {
            if (!d.closed)
                gst_bin_recalculate_latency(GST_BIN(d.pipeline.get()));
        });
        break;
    default:
        break;
    }
    // Handled here, so nothing accumulates on the bus; a dropped message is ours to release.
    gst_message_unref(message);
    return GST_BUS_DROP;
}

} // namespace

// --- Impl (main thread) --------------------------------------------------------------------------

void PeerConnection::Impl::connectSignals() {
    // Every connection gets its own RelayRef on the heap, released by freeRelayRef. Sharing one
    // between the handlers would free it several times.
    auto connect = [this](gpointer object, const char* signal, GCallback callback) {
        return g_signal_connect_data(object, signal, callback, new RelayRef(relay), freeRelayRef,
                                     GConnectFlags(0));
    };
    handlers = {
        connect(webrtc.get(), "on-ice-candidate", G_CALLBACK(onIceCandidate)),
        connect(webrtc.get(), "notify::ice-gathering-state", G_CALLBACK(onGatheringState)),
        connect(webrtc.get(), "notify::connection-state", G_CALLBACK(onConnectionState)),
        connect(webrtc.get(), "on-data-channel", G_CALLBACK(onDataChannel)),
        connect(webrtc.get(), "pad-added", G_CALLBACK(onPadAdded)),
    };
    gst::ObjectPtr<GstBus> bus(gst_element_get_bus(pipeline.get()));
    // The bus frees its reference through the last argument, when the handler is replaced or the
    // bus goes away.
    gst_bus_set_sync_handler(bus.get(), onBusMessage, new RelayRef(relay),
                             [](gpointer data) { delete static_cast<RelayRef*>(data); });
}

// Reached from webrtcbin's reports and from the connect deadline. Repeated states and anything
// after closing are swallowed, so a listener sees each change once.
void PeerConnection::Impl::onStateReported(PeerConnectionState next) {
    if (closed || next == state)
        return;
    state = next;
    if (next == PeerConnectionState::connected && connectDeadline)
        connectDeadline->stop();
    // Created at the first connection and kept through later drops, so reconnecting does not start
    // a second timer. It is a child of `q` and ends with it.
    if (next == PeerConnectionState::connected && !adaptation) {
        adaptation = new QTimer(q);
        adaptation->setInterval(1000);
        QObject::connect(adaptation, &QTimer::timeout, q, [this] { adapt(); });
        adaptation->start();
    }
    if (next == PeerConnectionState::connected) {
        // Without this the jitter buffers warn about latency for every packet.
        gst_bin_recalculate_latency(GST_BIN(pipeline.get()));
    }
    // Emitted last: a slot that asks connectionState() already gets the new value, and may close
    // the connection without disturbing the steps above.
    emit q->connectionStateChanged(next);
}

std::shared_ptr<DataChannel> PeerConnection::Impl::adopt(GstWebRTCDataChannel* channel,
                                                         ChannelHookup hookup) {
    // Taken before `hookup` is moved into the wrapper, since it is needed again after the
    // announcement.
    auto relayOfChannel = hookup.relay;
    std::shared_ptr<DataChannel> wrapped = wrapChannel(channel, std::move(hookup));
    channels.push_back(wrapped);
    emit q->dataChannel(wrapped);
    // Events that arrived while the announcement waited in the queue follow it, in order.
    relayOfChannel->attach(wrapped.get(), &wrapped->impl());
    return wrapped;
}

// Used by close() and by the destructor. Everything that needs Impl happens before the work is
// handed over, so Impl may be destroyed while the pipeline is still stopping.
void PeerConnection::Impl::shutDown(std::function<void()> done) {
    // Closing the channels first tells the peer at once (a stream reset), while the transport
    // still runs; otherwise it only learns of the end when its ICE consent runs out.
    auto open = std::make_shared<std::vector<gst::GObjectPtr<GstWebRTCDataChannel>>>();
    for (const std::weak_ptr<DataChannel>& weak : channels) {
        // Channels their owners have already released are skipped, as are those that have closed
        // by themselves.
        std::shared_ptr<DataChannel> channel = weak.lock();
        GstWebRTCDataChannel* gstChannel = channel ? channel->impl().channel.get() : nullptr;
        if (!gstChannel || readState(gstChannel) == DataChannelState::closed)
            continue;
        gst_webrtc_data_channel_close(gstChannel);
        // A strong reference, because the wrapper may be destroyed while the other thread still
        // reads the channel's state.
        open->emplace_back(GST_WEBRTC_DATA_CHANNEL(g_object_ref(gstChannel)));
    }
    // Stopping takes up to most of a second: never on this thread. The work holds its own
    // references to the pipeline and the channels.
    gst::runOffMainThread(
        [pipeline = this->pipeline, open] {
            // Give the resets a moment to go out and be acknowledged.
            for (int waited = 0; waited < 1000; waited += 10) {
                // Checked every 10 ms, at most 100 times, so about one second in total. Channels
                // that close after 35 ms end the wait at the check near 40 ms; with no open
                // channel the condition holds at once and nothing is waited for.
                if (std::all_of(open->begin(), open->end(),
                                [](const auto& c) { return readState(c.get()) == DataChannelState::closed; }))
                    break;
                g_usleep(10 * 1000);
            }
            // The channel references go before the pipeline is taken down, so that this work does
            // not hold them any longer than the wait needs.
            open->clear();
            // Going to NULL waits for the streaming threads to end, which is the slow part.
            gst_element_set_state(pipeline.get(), GST_STATE_NULL);
        },
        std::move(done));
}

namespace {

// Lost packets are asked for again (NACK, answered on a retransmission stream) and a picture
// that cannot be decoded asks for a key frame (PLI, FIR).
void prepareVideoTransceiver(GstWebRTCRTPTransceiver* transceiver) {
    // Callers pass on what webrtcbin gave them, which may be null; there is nothing to prepare
    // then.
    if (!transceiver)
        return;
    // Setting a property the class does not have makes GLib warn, so it is looked up first.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(transceiver), "do-nack"))
        g_object_set(transceiver, "do-nack", TRUE, nullptr);
    // The feedback fields go only into the transceiver's preferences; the shared caps string stays
    // as the plain description of the format.
    const QByteArray caps =
        QByteArray(videoRtpCaps) + ",rtcp-fb-nack-pli=(boolean)true,rtcp-fb-ccm-fir=(boolean)true";
    gst::CapsPtr preferences(gst_caps_from_string(caps.constData()));
    g_object_set(transceiver, "codec-preferences", preferences.get(), nullptr);
}

} // namespace

void PeerConnection::Impl::adapt() {
    if (closed)
        return;
    // Runs on both sides, before the check for a sender, because receiving needs it as well.
    tuneJitterBuffers(GST_BIN(pipeline.get()));
    if (!bitrate)
        return;
    // The reply comes back later on the thread of `q`, and the continuation is dropped if `q` is
    // gone by then. The connection may have been closed meanwhile, hence the second check.
    q->getStats().then(q, [this](ConnectionStats stats) {
        if (closed || !bitrate)
            return;
        const int before = bitrate->targetKbps();
        bitrate->update({stats.fractionLost, stats.roundTripMs});
        // Logged only when the target moves, not every second. A loss of 0.025 reads as 2.5 %, and
        // a round trip not yet measured shows as -1.
        if (bitrate->targetKbps() != before)
            log(QStringLiteral("video: %1 kb/s at %2 fps (loss %3 %, round trip %4 ms)")
                    .arg(bitrate->targetKbps())
                    .arg(bitrate->frameRate())
                    .arg(stats.fractionLost.value_or(0) * 100, 0, 'f', 1)
                    .arg(stats.roundTripMs.value_or(-1), 0, 'f', 0));
        const double scale = bitrate->pictureScale();
        // Stays true only if every running capture took the new scale. Going from 1.0 to 0.75 with
        // one capture refusing leaves `pictureScale` at 1.0, so the next second sees a difference
        // and tries again.
        bool scaled = true;
        for (const std::shared_ptr<MediaStreamTrack>& track : localTracks) {
            MediaStreamTrack::Impl& t = track->impl();
            // Stopped tracks stay in the list but have no running encoder to steer.
            if (t.stopped || !t.captureBin)
                continue;
            // The lookup returns a reference of its own, which `adopt` takes over; null means this
            // chain has no element of that name.
            gst::Element encoder =
                gst::Element::adopt(gst_bin_get_by_name(GST_BIN(t.captureBin.get()), "encoder"));
            if (encoder) {
                guint current = 0;
                g_object_get(encoder.get(), "bitrate", &current, nullptr);
                // Compared with what the encoder reports, not with the previous target, so an
                // encoder still on another value is corrected even when the target did not change.
                if (int(current) != bitrate->targetKbps())
                    g_object_set(encoder.get(), "bitrate", guint(bitrate->targetKbps()), nullptr);
            }
            if (t.gate)
                t.gate->maxFps = bitrate->frameRate();
            if (scale != pictureScale && !setPictureScale(t.captureBin.get(), scale))
                scaled = false;
        }
        if (scaled)
            pictureScale = scale;
    });
}

void PeerConnection::Impl::addReceiveTransceiver() {
    // webrtcbin answers a video offer reliably only when a transceiver with the codec already
    // waits for it.
    gst::CapsPtr caps(gst_caps_from_string(videoRtpCaps));
    GstWebRTCRTPTransceiver* raw = nullptr;
    g_signal_emit_by_name(webrtc.get(), "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY,
                          caps.get(), &raw);
    // The signal returns a reference the caller owns; the handle releases it, while webrtcbin
    // keeps its own.
    gst::ObjectPtr<GstWebRTCRTPTransceiver> transceiver(raw);
    prepareVideoTransceiver(transceiver.get());
    // Remembered so that a later offer does not add a second receiver.
    receiverAdded = true;
}

// `action` is the name of webrtcbin's signal, "set-local-description" or "set-remote-description".
// Bad input fails the future here, before webrtcbin is involved; otherwise the future finishes
// when the promise is answered.
QFuture<void> PeerConnection::Impl::setDescription(const SessionDescription& description,
                                                   const char* action) {
    if (QString error = unusable(); !error.isEmpty())
        return failed<void>(error);
    GstWebRTCSDPType type;
    if (description.type == u"offer")
        type = GST_WEBRTC_SDP_TYPE_OFFER;
    else if (description.type == u"answer")
        type = GST_WEBRTC_SDP_TYPE_ANSWER;
    else if (description.type == u"pranswer")
        type = GST_WEBRTC_SDP_TYPE_PRANSWER;
    else if (description.type == u"rollback")
        type = GST_WEBRTC_SDP_TYPE_ROLLBACK;
    else
        return failed<void>(QStringLiteral("tipo di descrizione sconosciuto: %1").arg(description.type));

    GstSDPMessage* rawSdp = nullptr;
    const QByteArray text = description.sdp.toUtf8();
    if (gst_sdp_message_new_from_text(text.constData(), &rawSdp) != GST_SDP_OK || !rawSdp)
        return failed<void>(QStringLiteral("descrizione SDP non valida"));
    // The session description takes the SDP message over.
    gst::DescriptionPtr gstDescription(gst_webrtc_session_description_new(type, rawSdp));

    Completer<void> done;
    // The reply carries no value for a void result, so the 0 is only a filler.
    GstPromise* gstPromise =
        makeGstPromise<void>(done, [](const GstStructure*, const QString&) { return 0; });
    g_signal_emit_by_name(webrtc.get(), action, gstDescription.get(), gstPromise);
    // Gives up the creator's reference; the emission has taken its own, which lasts until the
    // reply.
    gst_promise_unref(gstPromise);
    return done.future();
}

namespace {

// Runs on the streaming thread and links before returning, since packets may flow as soon as the
// signal handler is done. Only the creation of the QObjects for track and stream waits for the
// main thread.
void onRemotePad(GstBin* pipeline, GstPad* pad, const ConnectionRelay& relay) {
    auto frames = std::make_shared<FrameSource>();
    const RemotePad linked = linkRemotePad(pipeline, pad, frames);
    if (!linked.video)
        return;
    if (!linked.linked) {
        relay.post([](PeerConnection&, PeerConnection::Impl&) {
            log(QStringLiteral("WebRTC: the received video could not be linked"));
        });
        return;
    }
    relay.post([frames, streamId = linked.streamId](PeerConnection& q, PeerConnection::Impl& d) {
        // The pad was linked while the connection was closing: no track will own these frames, so
        // their source is stopped.
        if (d.closed) {
            frames->stop();
            return;
        }
        auto [track, stream] = makeRemoteStream(frames, streamId);
        emit q.track(track, {stream});
    });
}

} // namespace

// --- PeerConnection ------------------------------------------------------------------------------

PeerConnection::PeerConnection(const QJsonArray& iceServers, QObject* parent)
    : QObject(parent), d(std::make_unique<Impl>()) {
    // Lets these types travel through queued signal connections.
    qRegisterMetaType<PeerConnectionState>();
    qRegisterMetaType<IceCandidate>();
    qRegisterMetaType<SessionDescription>();
    d->q = this;
    auto relay = std::make_shared<ConnectionRelay>();
    // Filled in completely before it is stored as a pointer to const, because other threads read
    // it without a lock from connectSignals() on.
    relay->target = this;
    relay->impl = d.get();
    d->relay = relay;

    // When elements are missing the constructor ends with `pipeline` null. The destructor and
    // close() test for exactly that.
    d->initError = gst::requirePeerConnectionElements();
    if (!d->initError.isEmpty()) {
        log(QStringLiteral("WebRTC unavailable: %1").arg(d->initError));
        return;
    }
    d->pipeline = gst::Element::adopt(gst_pipeline_new(nullptr));
    d->webrtc = gst::makeElement("webrtcbin", "webrtc");
    // All media and data share one transport, so a single ICE path serves the whole connection.
    gst_util_set_object_arg(G_OBJECT(d->webrtc.get()), "bundle-policy", "max-bundle");
    // 200 ms by default delays every frame; a LAN or loopback needs far less.
    g_object_set(d->webrtc.get(), "latency", guint(20), nullptr);
    gst_bin_add(GST_BIN(d->pipeline.get()), d->webrtc.get());

    configureIce(d->webrtc.get(), iceServers, iceTransportPolicy());
    prepareRtpBin(d->webrtc.get());

    // Handlers are in place and ICE is configured before the pipeline starts, so the first events
    // are not lost.
    d->connectSignals();
    // Unlike missing elements, this failure leaves a pipeline behind. Operations are refused
    // through `initError`, but the shutdown still has to bring it to NULL.
    if (gst_element_set_state(d->pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        d->initError = QStringLiteral("la pipeline WebRTC non parte");
        log(QStringLiteral("WebRTC: %1").arg(d->initError));
    }
}

PeerConnection::~PeerConnection() {
    if (!d->pipeline)
        return;
    // Disconnected even after close(), whose background work may still be running the pipeline.
    // Events already posted find `target` empty.
    for (gulong id : d->handlers)
        g_signal_handler_disconnect(d->webrtc.get(), id);
    if (!d->closed) {
        d->closed = true;
        // Nobody waits for this shutdown; the work keeps the pipeline alive until it is done.
        d->shutDown([] {});
    }
}

bool PeerConnection::addTrack(const std::shared_ptr<MediaStreamTrack>& track,
                              const std::shared_ptr<MediaStream>& stream) {
    if (!d->unusable().isEmpty() || !track)
        return false;
    MediaStreamTrack::Impl& t = track->impl();
    // Only a local capture that is still running and was never handed to a connection can be sent:
    // its bin has a single source pad and can have only one parent.
    if (t.remote || !t.captureBin || t.addedToConnection || t.stopped) {
        log(QStringLiteral("WebRTC: the track cannot be sent"));
        return false;
    }
    // The bin must be in the pipeline before linking, as GStreamer refuses to link pads whose
    // elements share no common ancestor.
    gst_bin_add(GST_BIN(d->pipeline.get()), t.captureBin.get());
    // Requesting the pad also makes webrtcbin create the transceiver that is read from it below.
    GstPad* rawPad = gst_element_request_pad_simple(d->webrtc.get(), "sink_%u");
    gst::ObjectPtr<GstPad> sinkPad(rawPad);
    if (!sinkPad) {
        gst_bin_remove(GST_BIN(d->pipeline.get()), t.captureBin.get());
        log(QStringLiteral("WebRTC: no input for the track"));
        return false;
    }
    // Announces the stream's id to the peer, provided that webrtcbin's pad has the property.
    if (stream && g_object_class_find_property(G_OBJECT_GET_CLASS(sinkPad.get()), "msid"))
        g_object_set(sinkPad.get(), "msid", stream->id().toUtf8().constData(), nullptr);
    GstWebRTCRTPTransceiver* rawTransceiver = nullptr;
    g_object_get(sinkPad.get(), "transceiver", &rawTransceiver, nullptr);
    gst::ObjectPtr<GstWebRTCRTPTransceiver> transceiver(rawTransceiver);
    if (transceiver)
        g_object_set(transceiver.get(), "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, nullptr);
    prepareVideoTransceiver(transceiver.get());
    gst::ObjectPtr<GstPad> srcPad(gst_element_get_static_pad(t.captureBin.get(), "src"));
    if (gst_pad_link(srcPad.get(), sinkPad.get()) != GST_PAD_LINK_OK) {
        log(QStringLiteral("WebRTC: the track could not be linked"));
        return false;
    }
    t.addedToConnection = true;
    // The first track's limits shape the controller; further tracks follow the same target.
    if (!d->bitrate)
        d->bitrate = std::make_unique<BitrateController>(t.limits);
    d->hasLocalVideo = true;
    d->localTracks.push_back(track);
    // The pipeline is already playing, so this is what starts the capture. It comes after linking,
    // because data pushed into an unlinked pad would stop the source with an error.
    if (!gst_element_sync_state_with_parent(t.captureBin.get())) {
        // The source could not open the screen: leave the capture stopped, nothing flows.
        log(QStringLiteral("WebRTC: the screen capture does not start"));
        t.stopped = true;
        // Locked, the bin no longer follows the pipeline's state changes and stays at NULL;
        // adapt() passes over it because of `stopped`.
        gst_element_set_locked_state(t.captureBin.get(), TRUE);
        gst_element_set_state(t.captureBin.get(), GST_STATE_NULL);
        return false;
    }
    return true;
}

std::shared_ptr<DataChannel> PeerConnection::createDataChannel(const QString& label,
                                                               const DataChannelInit& init) {
    if (!d->unusable().isEmpty())
        return nullptr;
    gst::StructurePtr options(gst_structure_new("options", "ordered", G_TYPE_BOOLEAN, gboolean(init.ordered),
                                                "negotiated", G_TYPE_BOOLEAN, gboolean(init.negotiated),
                                                nullptr));
    // Optional settings are written only when given, leaving webrtcbin's defaults for the others.
    if (init.maxRetransmits)
        gst_structure_set(options.get(), "max-retransmits", G_TYPE_INT, *init.maxRetransmits, nullptr);
    if (init.maxPacketLifeTime)
        gst_structure_set(options.get(), "max-packet-lifetime", G_TYPE_INT, *init.maxPacketLifeTime, nullptr);
    if (!init.protocol.isEmpty())
        gst_structure_set(options.get(), "protocol", G_TYPE_STRING, init.protocol.toUtf8().constData(),
                          nullptr);
    GstWebRTCDataChannel* raw = nullptr;
    g_signal_emit_by_name(d->webrtc.get(), "create-data-channel", label.toUtf8().constData(), options.get(),
                          &raw);
    gst::GObjectPtr<GstWebRTCDataChannel> channel(raw);
    if (!channel) {
        log(QStringLiteral("WebRTC: the data channel was not created"));
        return nullptr;
    }
    ChannelHookup hookup = connectChannel(channel.get());
    // As in adopt(), the relay is copied before the hookup moves. Here it can be attached at once,
    // since the caller gets the channel as the return value and no announcement has to come first.
    auto relayOfChannel = hookup.relay;
    std::shared_ptr<DataChannel> wrapped = wrapChannel(channel.get(), std::move(hookup));
    relayOfChannel->attach(wrapped.get(), &wrapped->impl());
    d->channels.push_back(wrapped);
    return wrapped;
}

namespace {

// Asks webrtcbin for an offer or an answer ("create-offer" / "create-answer"); both come back in
// the reply under the description's type.
QFuture<SessionDescription> createDescription(GstElement* webrtc, const QString& type,
                                              const QString& failure) {
    Completer<SessionDescription> done;
    // The type serves three times: "offer" names the description's type, the field in the reply,
    // and, with the prefix, the signal "create-offer".
    const QByteArray member = type.toUtf8();
    GstPromise* gstPromise = makeGstPromise<SessionDescription>(
        done, [type, failure, member](const GstStructure* reply, QString& error) {
            SessionDescription description{type, {}};
            GstWebRTCSessionDescription* raw = nullptr;
            if (error.isEmpty() && reply)
                gst_structure_get(reply, member.constData(), GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &raw,
                                  nullptr);
            // Reading the field yields a copy, which the handle frees. It stays null when the
            // promise failed or the field is absent.
            gst::DescriptionPtr created(raw);
            if (!created) {
                // An error already reported by the promise is more precise than the general text
                // and is kept.
                if (error.isEmpty())
                    error = failure;
                return description;
            }
            gst::CharPtr text(gst_sdp_message_as_text(created->sdp));
            description.sdp = QString::fromUtf8(text.get());
            return description;
        });
    const QByteArray signal = "create-" + member;
    g_signal_emit_by_name(webrtc, signal.constData(), nullptr, gstPromise);
    gst_promise_unref(gstPromise);
    return done.future();
}

} // namespace

QFuture<SessionDescription> PeerConnection::createOffer() {
    if (QString error = d->unusable(); !error.isEmpty())
        return failed<SessionDescription>(error);
    return createDescription(d->webrtc.get(), QStringLiteral("offer"), QStringLiteral("offerta non creata"));
}

QFuture<SessionDescription> PeerConnection::createAnswer() {
    if (QString error = d->unusable(); !error.isEmpty())
        return failed<SessionDescription>(error);
    return createDescription(d->webrtc.get(), QStringLiteral("answer"),
                             QStringLiteral("risposta non creata"));
}

QFuture<void> PeerConnection::setLocalDescription(const SessionDescription& description) {
    QFuture<void> future = d->setDescription(description, "set-local-description");
    // Recorded without waiting for the reply. Candidates reach the main thread as posted events,
    // so those gathered after this call are handled when the list is already there.
    if (d->unusable().isEmpty())
        d->localMids = mediaIds(description.sdp);
    return future;
}

QFuture<void> PeerConnection::setRemoteDescription(const SessionDescription& description) {
    // Has to happen before webrtcbin sees the offer. With local video the transceiver of the
    // sending pad already exists, and an answer needs none.
    if (d->unusable().isEmpty() && description.type == u"offer" && !d->hasLocalVideo && !d->receiverAdded &&
        description.sdp.contains(QStringLiteral("m=video")))
        d->addReceiveTransceiver();
    QFuture<void> future = d->setDescription(description, "set-remote-description");
    if (d->unusable().isEmpty()) {
        d->remoteMids = mediaIds(description.sdp);
        // ICE searches from now on; a path not found in time is a failed connection.
        if (!d->connectDeadline && d->state != PeerConnectionState::connected) {
            d->connectDeadline = new QTimer(this);
            d->connectDeadline->setSingleShot(true);
            connect(d->connectDeadline, &QTimer::timeout, this, [this] {
                if (d->state != PeerConnectionState::connected && !d->closed) {
                    log(QStringLiteral("WebRTC: no path to the peer found in time"));
                    // Goes the same way as webrtcbin's own reports, so listeners see an ordinary
                    // failure. The connection is not closed by it, and a later "connected" is
                    // still accepted.
                    d->onStateReported(PeerConnectionState::failed);
                }
            });
            d->connectDeadline->start(connectDeadlineMs);
        }
    }
    return future;
}

QFuture<void> PeerConnection::addIceCandidate(const IceCandidate& candidate) {
    if (QString error = d->unusable(); !error.isEmpty())
        return failed<void>(error);
    // The end of the peer's gathering: webrtcbin needs no word of it.
    if (candidate.candidate.isEmpty())
        return QtFuture::makeReadyFuture();
    // webrtcbin places a candidate by its media line; a candidate may name only its mid.
    int mline = 0;
    if (candidate.sdpMLineIndex)
        mline = *candidate.sdpMLineIndex;
    else if (candidate.sdpMid)
        mline = std::max(0, int(d->remoteMids.indexOf(*candidate.sdpMid)));
    QByteArray text = candidate.candidate.toUtf8();
    g_signal_emit_by_name(d->webrtc.get(), "add-ice-candidate", guint(mline), text.constData());
    // Ready at once: it says that the candidate was handed over, not that webrtcbin could use it.
    return QtFuture::makeReadyFuture();
}

QFuture<void> PeerConnection::close() {
    // Closing again returns the first call's future, so every caller waits for the same shutdown.
    if (d->closed)
        return d->closing.isValid() ? d->closing : QtFuture::makeReadyFuture();
    // Set before anything is torn down, so that reports caused by the shutdown are ignored.
    // `state` is written directly, and connectionStateChanged is not emitted for a local close.
    d->closed = true;
    d->state = PeerConnectionState::closed;
    if (!d->pipeline) {
        d->closing = QtFuture::makeReadyFuture();
        return d->closing;
    }
    Completer<void> done;
    d->closing = done.future();
    d->shutDown([done] { done.finish(); });
    for (const std::weak_ptr<DataChannel>& weak : d->channels) {
        // Local owners learn of the end now, without waiting for the peer to acknowledge. This
        // follows shutDown(), which has by then picked the channels it must wait for.
        if (std::shared_ptr<DataChannel> channel = weak.lock())
            channel->impl().reportState(*channel, DataChannelState::closed);
    }
    return d->closing;
}

PeerConnectionState PeerConnection::connectionState() const {
    return d->state;
}

QFuture<ConnectionStats> PeerConnection::getStats() {
    if (QString error = d->unusable(); !error.isEmpty())
        return failed<ConnectionStats>(error);
    Completer<ConnectionStats> done;
    GstPromise* gstPromise = makeGstPromise<ConnectionStats>(
        done, [](const GstStructure* reply, const QString&) { return parseStats(reply); });
    // The null argument is the pad: without one the statistics cover the whole connection.
    g_signal_emit_by_name(d->webrtc.get(), "get-stats", nullptr, gstPromise);
    gst_promise_unref(gstPromise);
    return done.future();
}

} // namespace corvane::webrtc
