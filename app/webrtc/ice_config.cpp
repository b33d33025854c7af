#include "webrtc/ice_config.h"

#include "core/log.h"
#include "core/preferences.h"
#include "core/settings.h"
#include "webrtc/gst_handles.h"
#include "webrtc/ice_servers.h"

#include "webrtc/gst_handles.h"

namespace corvane::webrtc {

IceTransportPolicy iceTransportPolicy() {
    const QString forced = qEnvironmentVariable("CORVANE_ICE_TRANSPORT").trimmed().toLower();
    if (forced == u"relay")
        return IceTransportPolicy::relay;
    if (forced == u"all")
        return IceTransportPolicy::all;
    if (!forced.isEmpty())
        log(QStringLiteral("CORVANE_ICE_TRANSPORT: unknown value \"%1\", ignored").arg(forced));
    const std::shared_ptr<Preferences> prefs = Preferences::open();
    return prefs && prefs->getBool(QString::fromLatin1(relayOnlyPreference)).value_or(false)
               ? IceTransportPolicy::relay
               : IceTransportPolicy::all;
}

void configureIce(GstElement* webrtc, const QJsonArray& iceServers, IceTransportPolicy policy) {
    const IceServerConfig servers = parseIceServers(iceServers);
    if (!servers.stunServer.isEmpty())
        g_object_set(webrtc, "stun-server", servers.stunServer.toUtf8().constData(), nullptr);
    for (const QString& turn : servers.turnServers) {
        gboolean added = FALSE;
        g_signal_emit_by_name(webrtc, "add-turn-server", turn.toUtf8().constData(), &added);
        if (!added)
            log(QStringLiteral("WebRTC: TURN server refused"));
    }
    if (policy == IceTransportPolicy::relay) {
        // The agent then offers and uses relayed candidates only: the peer never learns this
        // machine's addresses.
        g_object_set(webrtc, "ice-transport-policy", GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY, nullptr);
        if (servers.turnServers.isEmpty())
            log(QStringLiteral("WebRTC: relay only, but no TURN server is known"));
    }

    GstWebRTCICE* rawIce = nullptr;
    g_object_get(webrtc, "ice-agent", &rawIce, nullptr);
    gst::ObjectPtr<GstWebRTCICE> ice(rawIce);
    // libnice never gathers loopback on its own; when the addresses are given, only they are used.
    for (const QString& address : iceAddresses()) {
        gboolean ok = FALSE;
        if (ice)
            g_signal_emit_by_name(ice.get(), "add-local-ip-address", address.toUtf8().constData(), &ok);
        if (!ok)
            log(QStringLiteral("WebRTC: local address refused: %1").arg(address));
    }
    if (ice && g_object_class_find_property(G_OBJECT_GET_CLASS(ice.get()), "agent")) {
        GObject* rawAgent = nullptr;
        g_object_get(ice.get(), "agent", &rawAgent, nullptr);
        gst::GObjectPtr<GObject> agent(rawAgent);
        auto setIfPresent = [&](const char* name, gboolean value) {
            if (agent && g_object_class_find_property(G_OBJECT_GET_CLASS(agent.get()), name))
                g_object_set(agent.get(), name, value, nullptr);
        };
        // No port mapping on the router: it multicasts discovery on the local network, and a
        // browser peer does without it too.
        setIfPresent("upnp", FALSE);
        // libnice's default keepalives expect no answer, so a peer that vanished (pipeline
        // stopped, process gone) is never noticed. With binding requests as keepalives its
        // consent check runs: the connection fails about 50 s after the peer last answered.
        setIfPresent("keepalive-conncheck", TRUE);
    }
}

} // namespace corvane::webrtc
