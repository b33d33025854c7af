#pragma once

#include "webrtc/types.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <memory>

namespace corvane::webrtc {

// One WebRTC data channel. Signals are emitted on the main thread, in channel order.
class DataChannel : public QObject {
    Q_OBJECT
public:
    ~DataChannel() override;

    QString label() const;
    DataChannelState state() const;
    // Bytes queued by the stack and not yet sent.
    quint64 bufferedAmount() const;

    // Queue one message. False when the channel is not open or the stack refused it.
    bool sendText(const QString& text);
    bool sendBinary(const QByteArray& bytes);
    void close();

    struct Impl;
    explicit DataChannel(std::unique_ptr<Impl> impl);
    Impl& impl() const { return *d; }

signals:
    void stateChanged(corvane::webrtc::DataChannelState state);
    void textReceived(const QString& text);
    void binaryReceived(const QByteArray& bytes);

private:
    std::unique_ptr<Impl> d;
};

} // namespace corvane::webrtc
