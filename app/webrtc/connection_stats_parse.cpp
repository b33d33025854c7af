/*
 * Flattens webrtcbin's nested statistics reply into one ConnectionStats. parseStats() walks the
 * top-level fields with collect(), which sorts each entry by its type and gathers it in a
 * Collected. Candidate types are matched to the pair only after the walk, since the pair may come
 * before its candidates.
 */
#include "webrtc/connection_stats_parse.h"

#include "webrtc/gst_handles.h"

#include <QHash>

namespace corvane::webrtc {

namespace {

QString stringOf(const GstStructure* s, const char* field) {
    const char* value = gst_structure_get_string(s, field);
    return value ? QString::fromUtf8(value) : QString();
}

// The transform accepts whichever integer type the field carries; a missing field or one with no
// conversion counts as 0.
qint64 integerOf(const GstStructure* s, const char* field) {
    const GValue* value = gst_structure_get_value(s, field);
    if (!value)
        return 0;
    GValue converted = G_VALUE_INIT;
    g_value_init(&converted, G_TYPE_INT64);
    qint64 result = 0;
    if (g_value_transform(value, &converted))
        result = g_value_get_int64(&converted);
    g_value_unset(&converted);
    return result;
}

// Accepts a field stored as gdouble only; anything else stays nullopt, so an unknown value is not
// mistaken for a measured 0.
std::optional<double> doubleOf(const GstStructure* s, const char* field) {
    double value = 0;
    if (gst_structure_get_double(s, field, &value))
        return value;
    return std::nullopt;
}

struct Collected {
    QHash<QString, QString> candidateTypes; // id -> type
    QString pairLocal, pairRemote;
    ConnectionStats stats;
};

gboolean collect(GQuark, const GValue* value, gpointer data) {
    auto& c = *static_cast<Collected*>(data);
    // Returning TRUE keeps the walk going past entries that are not typed statistics; FALSE would
    // end it early.
    if (!GST_VALUE_HOLDS_STRUCTURE(value))
        return TRUE;
    const GstStructure* s = gst_value_get_structure(value);
    GstWebRTCStatsType type = GstWebRTCStatsType(0);
    if (!gst_structure_get(s, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr))
        return TRUE;
    ConnectionStats& out = c.stats;
    switch (type) {
    case GST_WEBRTC_STATS_LOCAL_CANDIDATE:
    case GST_WEBRTC_STATS_REMOTE_CANDIDATE:
        c.candidateTypes.insert(stringOf(s, "id"), stringOf(s, "candidate-type"));
        break;
    case GST_WEBRTC_STATS_CANDIDATE_PAIR:
        c.pairLocal = stringOf(s, "local-candidate-id");
        c.pairRemote = stringOf(s, "remote-candidate-id");
        break;
    case GST_WEBRTC_STATS_OUTBOUND_RTP:
        // Counters add up across streams, while the ratios and times below keep the last value
        // found.
        out.packetsSent += integerOf(s, "packets-sent");
        out.bytesSent += integerOf(s, "bytes-sent");
        out.nacksReceived += integerOf(s, "nack-count");
        out.keyFramesRequested += integerOf(s, "pli-count") + integerOf(s, "fir-count");
        break;
    case GST_WEBRTC_STATS_REMOTE_INBOUND_RTP:
        // Seconds become milliseconds: 0.045 is stored as 45.
        if (auto rtt = doubleOf(s, "round-trip-time"))
            out.roundTripMs = *rtt * 1000.0;
        if (auto lost = doubleOf(s, "fraction-lost"))
            out.fractionLost = *lost;
        break;
    case GST_WEBRTC_STATS_INBOUND_RTP:
        out.packetsReceived += integerOf(s, "packets-received");
        out.packetsLost += integerOf(s, "packets-lost");
        if (auto jitter = doubleOf(s, "jitter"))
            out.jitterMs = *jitter * 1000.0;
        break;
    default:
        break;
    }
    return TRUE;
}

} // namespace

ConnectionStats parseStats(const GstStructure* stats) {
    Collected c;
    if (stats)
        gst_structure_foreach(stats, collect, &c);
    // value() gives an empty string for an id with no candidate entry; null stats leave the
    // defaults.
    c.stats.localCandidateType = c.candidateTypes.value(c.pairLocal);
    c.stats.remoteCandidateType = c.candidateTypes.value(c.pairRemote);
    return c.stats;
}

} // namespace corvane::webrtc
