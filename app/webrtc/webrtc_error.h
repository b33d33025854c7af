#pragma once

#include <QException>
#include <QString>

namespace corvane::webrtc {

// The failure of a WebRTC operation: a missing GStreamer component, a refused description, a
// capture that cannot start, a closed connection. `message` is a short text fit for the log or,
// for capture failures, for the user.
class WebRtcError : public QException {
public:
    explicit WebRtcError(QString message) : message(std::move(message)) {}
    void raise() const override { throw *this; }
    WebRtcError* clone() const override { return new WebRtcError(*this); }
    const char* what() const noexcept override { return "webrtc error"; }

    QString message;
};

} // namespace corvane::webrtc
