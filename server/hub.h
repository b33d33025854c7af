#pragma once

#include "connection.h"

#include <boost/container/small_vector.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace corvane::server {

// The row of a recorded support session. Its start and its end are written by storage work that
// may run in either order (several storage threads): whichever comes second finishes the job.
struct SessionRecordHandle {
    // The session row was written: returns the end to write at once when the end came first.
    std::optional<std::int64_t> started(std::int64_t rowId);
    // The session ended at `at`: returns the row to end now, or nothing when the start is still
    // to be written (it then ends the row itself).
    std::optional<std::int64_t> ended(std::int64_t at);

private:
    std::mutex m_mutex;
    std::int64_t m_rowId = 0;
    std::optional<std::int64_t> m_endedAt;
};

// A message to hand to a connection once the hub's lock is released.
struct Delivery {
    std::weak_ptr<Connection> to;
    nlohmann::json message; // sent when `text` is empty
    std::string text;       // a relayed frame, ready as it is
};

// The messages that pass between the two devices of a link.
enum class PeerType { challenge, auth, accept, reject, signal, hangup };
std::optional<PeerType> peerTypeOf(std::string_view type);

// A peer message on its way: the frame to deliver ("from" set, "to" removed) and what the hub
// needs to know of it.
struct PeerMessage {
    PeerType type = PeerType::signal;
    bool viaPassword = false; // an "accept" with "via": "password"
    std::string text;
};

// A support session to record when a host accepted a requester with an account.
struct SessionStart {
    std::int64_t accountId = 0;
    std::string deviceId;
    std::string deviceName;
    std::string access;
    std::shared_ptr<SessionRecordHandle> record;
};

// A device whose connection ended during a session: its sessions wait for it to come back until
// the caller, after the grace, calls Hub::endAway with these.
struct AwayDevice {
    std::string deviceId;
    std::uint64_t generation = 0;
};

// A "resume" waiting for the peer's own: the caller calls Hub::endResume with it after the grace.
struct ResumeClaim {
    std::string from;
    std::string to;
    std::uint64_t generation = 0;
};

// What the caller must do after a hub step, outside the lock.
struct HubEffects {
    // A relay delivers one message: kept inline, no allocation per message.
    boost::container::small_vector<Delivery, 2> deliveries;
    std::optional<SessionStart> sessionStart;
    std::vector<std::shared_ptr<SessionRecordHandle>> sessionsEnded;
    std::optional<AwayDevice> away;
    std::optional<ResumeClaim> resumeWaiting;
    // Devices that took part in an accepted session: the store keeps them from now on.
    std::vector<std::string> devicesUsed;
};

// The shared state of the server: who is online on which connection, and which pairs of devices
// may talk. Every call takes the lock briefly and never sends: it returns what to send, and the
// caller sends after the lock is released.
class Hub {
public:
    struct Presence {
        std::weak_ptr<Connection> connection;
        std::uint64_t serial = 0;
        std::string name;
        std::string platform;
        std::optional<std::int64_t> accountId;
        std::string email;
        std::optional<Bytes> tokenHash; // the account token the connection logged in with
    };

    enum class ClaimResult { claimed, held, alreadyProbing };
    struct Claim {
        ClaimResult result = ClaimResult::claimed;
        std::weak_ptr<Connection> holder; // when held
        std::uint64_t holderSerial = 0;   // when held, even if the holder is gone by now
        HubEffects effects;               // when a dead holder was replaced at once
    };

    // Takes the device's registration for `presence.connection` when nobody holds it. When a live
    // connection seems to hold it, the caller probes that holder and then calls finishProbe.
    Claim claim(const std::string& deviceId, Presence presence);
    // The probe of the holder ended. Returns the waiting connections in order; when the holder was
    // dead, the first live waiter has taken the registration (and `effects` ends the old one's links).
    struct ProbeOutcome {
        std::shared_ptr<Connection> winner;
        std::vector<std::shared_ptr<Connection>> refused;
        std::shared_ptr<Connection> deadHolder;
        HubEffects effects;
    };
    ProbeOutcome finishProbe(const std::string& deviceId, std::uint64_t holderSerial, bool holderAlive);

    // The connection ended: its registration (if it still holds it) and its pending requests go.
    // Its running sessions stay, waiting for the device to come back (`effects.away`): peer to peer
    // they do not need the server, and a signaling link comes and goes.
    HubEffects release(const std::string& deviceId, std::uint64_t serial);
    // The grace of an away device ran out: when it has not come back since, its sessions end and
    // their peers get "hangup".
    HubEffects endAway(const std::string& deviceId, std::uint64_t generation);

    void setAccount(const std::string& deviceId, std::uint64_t serial, std::optional<std::int64_t> accountId,
                    const std::string& email, std::optional<Bytes> tokenHash);
    // The token ended: every device online with it loses its account. Returns their connections,
    // whose own state the caller clears on their strands.
    std::vector<std::shared_ptr<Connection>> dropToken(const Bytes& tokenHash);

    std::optional<Presence> presence(const std::string& deviceId) const;
    bool isOnline(const std::string& deviceId) const;
    std::size_t onlineCount() const;

    enum class ConnectResult { requested, unknownTarget, self, inSession };
    // "connect": joins the pair and returns the "request" for the target. A new request replaces a
    // pending one between the same two; while their session runs it is refused (inSession), so that
    // the running session keeps its link, its "hangup" and its record.
    ConnectResult connect(const std::string& requester, const std::string& target, HubEffects& effects);

    // A peer message from `from` to `to`: returns what to deliver (nothing when the two are not
    // joined or the sender may not send this type) and the session bookkeeping it implies.
    HubEffects relay(const std::string& from, const std::string& to, PeerMessage message);

    // "resume": `from` still runs a session with `to` that this server does not know (it started
    // before a restart). When `to` claims the same session, with the other role, the two are joined
    // as a running session again; until then the claim waits (`effects.resumeWaiting`).
    enum class ResumeResult { joined, waiting, known, refused };
    ResumeResult resume(const std::string& from, const std::string& to, bool fromIsHost, HubEffects& effects);
    // The claim's grace ran out: when it is still unmatched, its session is over and `from` is told
    // with "hangup" from `to`.
    HubEffects endResume(const ResumeClaim& claim);

    std::vector<std::shared_ptr<Connection>> onlineConnections() const;

    // Ends every link (at shutdown) and returns the sessions to close.
    std::vector<std::shared_ptr<SessionRecordHandle>> endAllSessions();

private:
    struct Link {
        std::string requester;
        std::string host;
        bool accepted = false;
        std::shared_ptr<SessionRecordHandle> record;
    };
    using PairKey = std::pair<std::string, std::string>;
    static PairKey key(const std::string& a, const std::string& b);

    struct Probe {
        std::uint64_t holderSerial = 0;
        std::vector<std::pair<std::weak_ptr<Connection>, Presence>> waiters;
    };

    // What a device that went away missed: the peers whose sessions with it ended meanwhile.
    struct Away {
        std::uint64_t generation = 0;
        std::vector<std::string> endedBy;
    };

    enum class Sessions { end, keep };
    void removeLink(const PairKey& key);
    // Ends the links of a device that went away, telling the peers: its pending requests always,
    // its running sessions only with Sessions::end.
    void dropLinksOf(const std::string& deviceId, Sessions sessions, HubEffects& effects);
    // A device took its registration (again): what it missed while away is delivered to it.
    void arrive(const std::string& deviceId, Presence presence, HubEffects& effects);
    // "hangup" from `from` to `to`: delivered now, or when `to` comes back within its grace.
    void hangupTo(const std::string& to, const std::string& from, HubEffects& effects);
    bool hasSessions(const std::string& deviceId) const;
    std::weak_ptr<Connection> connectionOf(const std::string& deviceId) const;

    mutable std::mutex m_mutex;
    std::unordered_map<std::string, Presence> m_online;
    std::unordered_map<std::string, Probe> m_probes;
    std::map<PairKey, Link> m_links;
    std::unordered_map<std::string, std::set<std::string>> m_peers;
    std::unordered_map<std::string, Away> m_away;
    std::uint64_t m_nextAwayGeneration = 0;
    // Unmatched "resume" claims, keyed by (from, to).
    struct Resume {
        bool fromIsHost = false;
        std::uint64_t generation = 0;
    };
    std::map<std::pair<std::string, std::string>, Resume> m_resumes;
};

} // namespace corvane::server
