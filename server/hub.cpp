/*
 * Tracks which devices are online, which pairs are linked and which links are accepted sessions,
 * all under m_mutex. Methods send nothing themselves: they fill HubEffects or return connections
 * and records, and the caller acts on these once the lock is gone. A device is registered in
 * m_online under a serial; if it leaves with sessions open it waits in m_away under a generation
 * until arrive takes it back or endAway ends them. m_links and m_peers describe the same links and
 * must change together. The private helpers take no lock and rely on their caller holding it.
 */
#include "hub.h"

namespace corvane::server {

namespace {

// Sent to a requester whose host goes away before answering.
const char* const remoteGoneText = "Il dispositivo remoto si è disconnesso";

} // namespace

// started and ended may come in either order, and whichever is second returns what the first
// stored, so one caller ends up with both values. started(7) then ended(100) yields nothing and
// then 7; the other way round it yields nothing and then 100.
std::optional<std::int64_t> SessionRecordHandle::started(std::int64_t rowId) {
    std::lock_guard lock(m_mutex);
    m_rowId = rowId;
    return m_endedAt;
}

std::optional<std::int64_t> SessionRecordHandle::ended(std::int64_t at) {
    std::lock_guard lock(m_mutex);
    if (m_endedAt)
        return std::nullopt; // ended once already
    m_endedAt = at;
    if (m_rowId)
        return m_rowId;
    return std::nullopt;
}

// Sorting makes the pair independent of direction: key("b", "a") and key("a", "b") both give {"a",
// "b"}, so two devices share at most one link.
Hub::PairKey Hub::key(const std::string& a, const std::string& b) {
    return a < b ? PairKey{a, b} : PairKey{b, a};
}

// An offline device gives an empty weak_ptr, which locks to null just like a connection that has
// died.
std::weak_ptr<Connection> Hub::connectionOf(const std::string& deviceId) const {
    const auto it = m_online.find(deviceId);
    return it == m_online.end() ? std::weak_ptr<Connection>() : it->second.connection;
}

Hub::Claim Hub::claim(const std::string& deviceId, Presence presence) {
    std::lock_guard lock(m_mutex);
    // While a probe runs, later claimants only queue behind it; finishProbe decides for all of
    // them at once.
    if (const auto probe = m_probes.find(deviceId); probe != m_probes.end()) {
        probe->second.waiters.emplace_back(presence.connection, std::move(presence));
        return {ClaimResult::alreadyProbing, {}, 0, {}};
    }
    Claim claimed{ClaimResult::claimed, {}, 0, {}};
    const auto it = m_online.find(deviceId);
    if (it != m_online.end()) {
        const auto holder = it->second.connection.lock();
        // A connection that looks open may still be dead at the other end, so the holder keeps its
        // registration for now. The caller has to test it and report to finishProbe with the
        // serial returned here.
        if (holder && holder->isOpen()) {
            Probe& probe = m_probes[deviceId];
            probe.holderSerial = it->second.serial;
            probe.waiters.emplace_back(presence.connection, std::move(presence));
            return {ClaimResult::held, holder, it->second.serial, {}};
        }
        // The holder is already gone; its own release will find the registration taken and
        // leave it alone, so its pending requests end here. Its sessions are the same device's.
        dropLinksOf(deviceId, Sessions::keep, claimed.effects);
        m_online.erase(it);
    }
    arrive(deviceId, std::move(presence), claimed.effects);
    return claimed;
}

Hub::ProbeOutcome Hub::finishProbe(const std::string& deviceId, std::uint64_t holderSerial,
                                   bool holderAlive) {
    ProbeOutcome outcome;
    std::lock_guard lock(m_mutex);
    const auto probe = m_probes.find(deviceId);
    // The serial ties the answer to its probe, so a late answer about an earlier holder changes
    // nothing.
    if (probe == m_probes.end() || probe->second.holderSerial != holderSerial)
        return outcome;
    auto waiters = std::move(probe->second.waiters);
    m_probes.erase(probe);

    const auto held = m_online.find(deviceId);
    // The holder may have been released while the probe ran. An "alive" answer then counts for
    // nothing and the waiters get their chance.
    const bool stillHeld = held != m_online.end() && held->second.serial == holderSerial;
    if (holderAlive && stillHeld) {
        for (auto& [weak, presence] : waiters)
            if (auto connection = weak.lock())
                outcome.refused.push_back(std::move(connection));
        return outcome;
    }
    if (held != m_online.end()) {
        // Handed back for the caller to deal with. When that connection later calls release, its
        // serial no longer matches and nothing happens.
        if (stillHeld)
            outcome.deadHolder = held->second.connection.lock();
        dropLinksOf(deviceId, Sessions::keep, outcome.effects);
        m_online.erase(held);
    }
    // The first waiter still open wins, in order of arrival. With waiters destroyed, open, open,
    // the first is skipped, the second registered and the third refused.
    for (auto& [weak, presence] : waiters) {
        auto connection = weak.lock();
        if (!connection)
            continue;
        if (!outcome.winner && connection->isOpen()) {
            outcome.winner = connection;
            arrive(deviceId, std::move(presence), outcome.effects);
        } else {
            outcome.refused.push_back(std::move(connection));
        }
    }
    // Nobody took the registration over: the device is away, as when its connection ends.
    if (!outcome.winner && !m_online.count(deviceId) && hasSessions(deviceId)) {
        // release may already have made an away entry during the probe. Indexing keeps that entry
        // with its endedBy list, and the new generation makes the older AwayDevice stale, so its
        // endAway does nothing.
        const std::uint64_t generation = ++m_nextAwayGeneration;
        m_away[deviceId].generation = generation;
        outcome.effects.away = AwayDevice{deviceId, generation};
    }
    return outcome;
}

HubEffects Hub::release(const std::string& deviceId, std::uint64_t serial) {
    HubEffects effects;
    std::lock_guard lock(m_mutex);
    const auto it = m_online.find(deviceId);
    // A connection that was replaced closes late with its old serial: if the device moved from
    // serial 5 to 9, release with 5 must not log the new one off.
    if (it == m_online.end() || it->second.serial != serial)
        return effects;
    // Pending requests end now, while accepted sessions stay so that the device can come back to
    // them.
    dropLinksOf(deviceId, Sessions::keep, effects);
    m_online.erase(it);
    if (hasSessions(deviceId)) {
        const std::uint64_t generation = ++m_nextAwayGeneration;
        m_away[deviceId].generation = generation;
        effects.away = AwayDevice{deviceId, generation};
    }
    return effects;
}

HubEffects Hub::endAway(const std::string& deviceId, std::uint64_t generation) {
    HubEffects effects;
    std::lock_guard lock(m_mutex);
    const auto it = m_away.find(deviceId);
    if (it == m_away.end() || it->second.generation != generation)
        return effects; // back meanwhile, or away again with a grace of its own
    m_away.erase(it);
    // Ends the sessions release had kept. Peers that are away themselves get the hangup noted for
    // their return.
    dropLinksOf(deviceId, Sessions::end, effects);
    return effects;
}

void Hub::arrive(const std::string& deviceId, Presence presence, HubEffects& effects) {
    // Copied first, because presence is moved into the map on the next line and the messages below
    // still need the connection.
    const auto connection = presence.connection;
    m_online.insert_or_assign(deviceId, std::move(presence));
    const auto away = m_away.find(deviceId);
    if (away == m_away.end())
        return;
    // These peers hung up while the device was away, and hangupTo noted them. Sessions not listed
    // still have their links and simply go on.
    for (const std::string& peer : away->second.endedBy)
        effects.deliveries.push_back({connection, nlohmann::json{{"type", "hangup"}, {"from", peer}}, {}});
    m_away.erase(away);
}

// An online device gets the message now and an away one when it arrives; for a device that is
// neither there is nobody to tell.
void Hub::hangupTo(const std::string& to, const std::string& from, HubEffects& effects) {
    if (const auto it = m_online.find(to); it != m_online.end()) {
        effects.deliveries.push_back(
            {it->second.connection, nlohmann::json{{"type", "hangup"}, {"from", from}}, {}});
        return;
    }
    if (const auto away = m_away.find(to); away != m_away.end())
        away->second.endedBy.push_back(from);
}

// Only accepted links count, so a mere pending request never earns a device the away state.
bool Hub::hasSessions(const std::string& deviceId) const {
    const auto peers = m_peers.find(deviceId);
    if (peers == m_peers.end())
        return false;
    for (const std::string& other : peers->second) {
        const auto link = m_links.find(key(deviceId, other));
        if (link != m_links.end() && link->second.accepted)
            return true;
    }
    return false;
}

void Hub::setAccount(const std::string& deviceId, std::uint64_t serial, std::optional<std::int64_t> accountId,
                     const std::string& email, std::optional<Bytes> tokenHash) {
    std::lock_guard lock(m_mutex);
    const auto it = m_online.find(deviceId);
    if (it == m_online.end() || it->second.serial != serial)
        return;
    // Without an account the email and token hash are cleared too, so that connect and dropToken
    // see nothing of an earlier login.
    it->second.accountId = accountId;
    it->second.email = accountId ? email : std::string();
    it->second.tokenHash = accountId ? std::move(tokenHash) : std::nullopt;
}

std::vector<std::shared_ptr<Connection>> Hub::dropToken(const Bytes& tokenHash) {
    std::vector<std::shared_ptr<Connection>> out;
    std::lock_guard lock(m_mutex);
    for (auto& [id, presence] : m_online) {
        // A presence without a token holds nullopt, which is unequal to every hash and is skipped.
        // Several devices may match, so the loop does not stop at the first.
        if (presence.tokenHash != tokenHash)
            continue;
        presence.accountId.reset();
        presence.email.clear();
        presence.tokenHash.reset();
        if (auto connection = presence.connection.lock())
            out.push_back(std::move(connection));
    }
    return out;
}

// Returns a copy taken under the lock; later changes in the hub do not show in it.
std::optional<Hub::Presence> Hub::presence(const std::string& deviceId) const {
    std::lock_guard lock(m_mutex);
    const auto it = m_online.find(deviceId);
    if (it == m_online.end())
        return std::nullopt;
    return it->second;
}

bool Hub::isOnline(const std::string& deviceId) const {
    std::lock_guard lock(m_mutex);
    return m_online.count(deviceId) != 0;
}

std::size_t Hub::onlineCount() const {
    std::lock_guard lock(m_mutex);
    return m_online.size();
}

Hub::ConnectResult Hub::connect(const std::string& requester, const std::string& target,
                                HubEffects& effects) {
    if (requester == target)
        return ConnectResult::self;
    std::lock_guard lock(m_mutex);
    const auto targetIt = m_online.find(target);
    const auto requesterIt = m_online.find(requester);
    // A requester that is no longer registered gets the same answer as a target that is offline.
    if (targetIt == m_online.end() || requesterIt == m_online.end())
        return ConnectResult::unknownTarget;
    const PairKey pair = key(requester, target);
    if (const auto old = m_links.find(pair); old != m_links.end()) {
        if (old->second.accepted)
            return ConnectResult::inSession;
        // A fresh request between the same two devices supersedes the pending one.
        removeLink(pair);
    }
    // The target becomes the host. Both directions go into m_peers because either device may be
    // the one that leaves, and dropLinksOf finds links only through it.
    m_links.emplace(pair, Link{requester, target, false, nullptr});
    m_peers[requester].insert(target);
    m_peers[target].insert(requester);

    nlohmann::json request{{"type", "request"}, {"from", requester}};
    if (!requesterIt->second.name.empty())
        request["name"] = requesterIt->second.name;
    if (requesterIt->second.accountId && !requesterIt->second.email.empty())
        request["email"] = requesterIt->second.email;
    effects.deliveries.push_back({targetIt->second.connection, std::move(request), {}});
    return ConnectResult::requested;
}

// Yields nothing for any other type, including "request" and "cancel", which the hub writes
// itself.
std::optional<PeerType> peerTypeOf(std::string_view type) {
    if (type == "signal")
        return PeerType::signal;
    if (type == "challenge")
        return PeerType::challenge;
    if (type == "auth")
        return PeerType::auth;
    if (type == "accept")
        return PeerType::accept;
    if (type == "reject")
        return PeerType::reject;
    if (type == "hangup")
        return PeerType::hangup;
    return std::nullopt;
}

HubEffects Hub::relay(const std::string& from, const std::string& to, PeerMessage message) {
    HubEffects effects;
    std::lock_guard lock(m_mutex);
    const PairKey pair = key(from, to);
    const auto it = m_links.find(pair);
    // Without a link the message is dropped silently: devices reach each other only after connect
    // or a joined resume.
    if (it == m_links.end())
        return effects;
    Link& link = it->second;
    const bool fromHost = link.host == from;
    const PeerType type = message.type;
    // Only the host may challenge, accept or reject, and only the requester may send auth. signal
    // and hangup are open to both.
    if ((type == PeerType::challenge || type == PeerType::accept || type == PeerType::reject) && !fromHost)
        return effects;
    if (type == PeerType::auth && fromHost)
        return effects;

    // Empty when the peer is away, which can happen because accepted links outlive a lost
    // connection.
    const auto target = connectionOf(to);
    if (type == PeerType::accept) {
        // A repeated accept is still passed on, but it starts no second record.
        if (!link.accepted) {
            link.accepted = true;
            effects.devicesUsed = {link.requester, link.host};
            const auto requester = m_online.find(link.requester);
            const auto host = m_online.find(link.host);
            if (requester != m_online.end() && requester->second.accountId) {
                // The link and SessionStart share this handle, so the row id and the end time meet
                // in it whichever comes first. Without a signed-in requester it stays null and
                // nothing is recorded.
                link.record = std::make_shared<SessionRecordHandle>();
                effects.sessionStart =
                    SessionStart{*requester->second.accountId, link.host,
                                 host != m_online.end() ? host->second.name : std::string(),
                                 message.viaPassword ? "password" : "consent", link.record};
            }
        }
        effects.deliveries.push_back({target, {}, std::move(message.text)});
        return effects;
    }
    if (type == PeerType::reject || type == PeerType::hangup) {
        if (type == PeerType::hangup && !link.accepted && from == link.requester) {
            // The host only withdraws a pending request on "cancel".
            effects.deliveries.push_back({target, nlohmann::json{{"type", "cancel"}, {"from", from}}, {}});
        } else if (type == PeerType::hangup && link.accepted) {
            // Goes through hangupTo rather than target, because the peer may be away and has to
            // learn of it on return.
            hangupTo(to, from, effects);
        } else {
            effects.deliveries.push_back({target, {}, std::move(message.text)});
        }
        // Must come before removeLink, which destroys the entry that link refers to.
        if (link.accepted && link.record)
            effects.sessionsEnded.push_back(link.record);
        removeLink(pair);
        return effects;
    }
    // signal, challenge and auth pass unchanged, before acceptance as well as after it.
    effects.deliveries.push_back({target, {}, std::move(message.text)});
    return effects;
}

// Restores an accepted link that m_links does not hold, once both devices claim it with opposite
// roles. resume("A", "B", false) waits; resume("B", "A", true) then finds that claim and joins
// them with A as requester and B as host. Such a link has no record.
Hub::ResumeResult Hub::resume(const std::string& from, const std::string& to, bool fromIsHost,
                              HubEffects& effects) {
    if (from == to)
        return ResumeResult::refused;
    std::lock_guard lock(m_mutex);
    if (!m_online.count(from))
        return ResumeResult::refused;
    // An accepted link needs no restoring. A pending one refuses the claim, so resume cannot turn
    // an unanswered request into a session.
    if (const auto link = m_links.find(key(from, to)); link != m_links.end())
        return link->second.accepted ? ResumeResult::known : ResumeResult::refused;
    const auto other = m_resumes.find({to, from});
    if (other != m_resumes.end() && other->second.fromIsHost != fromIsHost && m_online.count(to)) {
        m_resumes.erase(other);
        // This device may have an older claim of its own. Left in place, it would make endResume
        // send a hangup into the session just joined.
        m_resumes.erase({from, to});
        Link link{fromIsHost ? to : from, fromIsHost ? from : to, true, nullptr};
        m_links.emplace(key(from, to), std::move(link));
        m_peers[from].insert(to);
        m_peers[to].insert(from);
        return ResumeResult::joined;
    }
    // A device runs one session at a time, as host and as viewer at most; a few claims are plenty
    // and keep a misbehaving client from filling the table.
    constexpr std::size_t maxClaimsPerDevice = 4;
    std::size_t claims = 0;
    // The map is ordered by from and then to, and an empty string sorts first, so this visits one
    // device's claims in a row. A claim on the same peer is not counted because it will be
    // replaced: with four others open, only a new peer is refused.
    for (auto it = m_resumes.lower_bound({from, std::string()});
         it != m_resumes.end() && it->first.first == from; ++it)
        claims += it->first.second != to;
    if (claims >= maxClaimsPerDevice)
        return ResumeResult::refused;
    const std::uint64_t generation = ++m_nextAwayGeneration;
    // Repeating a claim overwrites it with a new generation, so the ResumeClaim handed out earlier
    // no longer matches in endResume.
    m_resumes[{from, to}] = Resume{fromIsHost, generation};
    effects.resumeWaiting = ResumeClaim{from, to, generation};
    return ResumeResult::waiting;
}

HubEffects Hub::endResume(const ResumeClaim& claim) {
    HubEffects effects;
    std::lock_guard lock(m_mutex);
    const auto it = m_resumes.find({claim.from, claim.to});
    // Finds nothing if the peer joined in time or the claim was renewed. Otherwise the waiting
    // device is told that the peer hung up.
    if (it == m_resumes.end() || it->second.generation != claim.generation)
        return effects;
    m_resumes.erase(it);
    if (const auto online = m_online.find(claim.from); online != m_online.end())
        effects.deliveries.push_back(
            {online->second.connection, nlohmann::json{{"type", "hangup"}, {"from", claim.to}}, {}});
    return effects;
}

std::vector<std::shared_ptr<Connection>> Hub::onlineConnections() const {
    std::vector<std::shared_ptr<Connection>> out;
    std::lock_guard lock(m_mutex);
    out.reserve(m_online.size());
    for (const auto& [id, presence] : m_online)
        if (auto connection = presence.connection.lock())
            out.push_back(std::move(connection));
    return out;
}

// Returns only sessions that have a record, and tells no device. Registrations and probes stay,
// while a later endAway or endResume for the cleared entries finds nothing to do.
std::vector<std::shared_ptr<SessionRecordHandle>> Hub::endAllSessions() {
    std::vector<std::shared_ptr<SessionRecordHandle>> ended;
    std::lock_guard lock(m_mutex);
    for (const auto& [pair, link] : m_links)
        if (link.accepted && link.record)
            ended.push_back(link.record);
    m_links.clear();
    m_peers.clear();
    m_away.clear();
    m_resumes.clear();
    return ended;
}

// pair is read after the erase, so it must be the caller's own copy and not the key inside
// m_links. Sets that become empty are removed, leaving m_peers with linked devices only.
void Hub::removeLink(const PairKey& pair) {
    m_links.erase(pair);
    for (const auto& [a, b] : {std::pair{pair.first, pair.second}, std::pair{pair.second, pair.first}}) {
        const auto peers = m_peers.find(a);
        if (peers == m_peers.end())
            continue;
        peers->second.erase(b);
        if (peers->second.empty())
            m_peers.erase(peers);
    }
}

void Hub::dropLinksOf(const std::string& deviceId, Sessions sessions, HubEffects& effects) {
    const auto peers = m_peers.find(deviceId);
    if (peers == m_peers.end())
        return;
    // A copy, because removeLink erases from this very set and drops it altogether when it becomes
    // empty.
    const std::set<std::string> others = peers->second;
    for (const std::string& other : others) {
        const PairKey pair = key(deviceId, other);
        const auto it = m_links.find(pair);
        if (it == m_links.end())
            continue;
        const Link& link = it->second;
        const auto target = connectionOf(other);
        if (link.accepted) {
            if (sessions == Sessions::keep)
                continue;
            hangupTo(other, deviceId, effects);
            if (link.record)
                effects.sessionsEnded.push_back(link.record);
        } else if (link.requester == deviceId) {
            // A departing requester withdraws its request from the host; in the other branch the
            // host is the one leaving, so the requester gets an error text instead.
            effects.deliveries.push_back(
                {target, nlohmann::json{{"type", "cancel"}, {"from", deviceId}}, {}});
        } else {
            effects.deliveries.push_back(
                {target, nlohmann::json{{"type", "error"}, {"message", remoteGoneText}}, {}});
        }
        removeLink(pair);
    }
}

} // namespace corvane::server
