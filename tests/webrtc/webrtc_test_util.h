#pragma once

#include "webrtc/peer_connection.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFuture>
#include <QList>

#include <memory>

namespace corvane::test {

// Runs the event loop for a while.
void spin(int ms);

// Two peer connections in one process, wired to each other directly: what one side's signaling
// would carry (descriptions, candidates) is handed to the other at once, with candidates held
// back until the receiving side has its remote description, as a session does.
class LoopbackPair {
public:
    LoopbackPair();

    // Offer from `offerer`, answer from `answerer`; true once both descriptions are applied.
    bool negotiate();

    std::unique_ptr<webrtc::PeerConnection> offerer;
    std::unique_ptr<webrtc::PeerConnection> answerer;
    // Every candidate each side produced (the empty end-of-gathering one included).
    QList<webrtc::IceCandidate> offererCandidates;
    QList<webrtc::IceCandidate> answererCandidates;

private:
    void forward(webrtc::PeerConnection& to, bool& remoteSet, QList<webrtc::IceCandidate>& pending,
                 const webrtc::IceCandidate& candidate);

    bool m_offererRemoteSet = false;
    bool m_answererRemoteSet = false;
    QList<webrtc::IceCandidate> m_toOfferer;
    QList<webrtc::IceCandidate> m_toAnswerer;
};

} // namespace corvane::test
