/*
 * Carries an offer/answer exchange between two in-process peer connections, with direct calls in
 * place of a signaling channel. Candidate signals are recorded, then delivered or queued according
 * to a flag for the receiving side. negotiate() raises each flag once that side's remote
 * description is applied, then drains its queue.
 */
#include "webrtc_test_util.h"
#include "support/futures.h"

#include <QJsonArray>

namespace corvane::test {

using namespace corvane::webrtc;

// Zero or a negative value returns without processing events; a slow handler can overrun the
// limit.
void spin(int ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

LoopbackPair::LoopbackPair()
    : offerer(std::make_unique<PeerConnection>(QJsonArray{})),
      answerer(std::make_unique<PeerConnection>(QJsonArray{})) {
    // The handlers capture this, so the pair must stay at one address while connected.
    QObject::connect(offerer.get(), &PeerConnection::iceCandidate, [this](const IceCandidate& c) {
        offererCandidates << c;
        forward(*answerer, m_answererRemoteSet, m_toAnswerer, c);
    });
    QObject::connect(answerer.get(), &PeerConnection::iceCandidate, [this](const IceCandidate& c) {
        answererCandidates << c;
        forward(*offerer, m_offererRemoteSet, m_toOfferer, c);
    });
}

void LoopbackPair::forward(PeerConnection& to, bool& remoteSet, QList<IceCandidate>& pending,
                           const IceCandidate& candidate) {
    if (candidate.candidate.isEmpty())
        return;
    if (remoteSet)
        to.addIceCandidate(candidate);
    else
        pending << candidate;
}

bool LoopbackPair::negotiate() {
    QFuture<SessionDescription> offer = offerer->createOffer();
    // A canceled future may hold no result, so this is checked before result().
    if (!settle(offer) || offer.isCanceled())
        return false;
    const SessionDescription offerDescription = offer.result();
    // Gathering can start here, before the answerer has the offer, so early candidates wait in
    // m_toAnswerer.
    if (!settle(offerer->setLocalDescription(offerDescription)))
        return false;
    QFuture<void> remote = answerer->setRemoteDescription(offerDescription);
    if (!settle(remote))
        return false;
    m_answererRemoteSet = true;
    // The queue is emptied before iterating, and the flag is already set, so a candidate signaled
    // during the loop goes straight through.
    for (const IceCandidate& c : std::exchange(m_toAnswerer, {}))
        answerer->addIceCandidate(c);
    QFuture<SessionDescription> answer = answerer->createAnswer();
    if (!settle(answer) || answer.isCanceled())
        return false;
    const SessionDescription answerDescription = answer.result();
    if (!settle(answerer->setLocalDescription(answerDescription)))
        return false;
    if (!settle(offerer->setRemoteDescription(answerDescription)))
        return false;
    m_offererRemoteSet = true;
    for (const IceCandidate& c : std::exchange(m_toOfferer, {}))
        offerer->addIceCandidate(c);
    return true;
}

} // namespace corvane::test
