#pragma once

#include "core/async.h"

#include <QFile>
#include <QFuture>
#include <QStringList>

#include <memory>

class QObject;

namespace corvane {

class OneShot;
class TransferRecord;
struct FileTransfer;

namespace webrtc {
class DataChannel;
}

// The sending half of file transfer: one loop at a time, one file after the other, each cut
// into binary pieces between "file" and "file-end", paced against the channel's send buffer.
// Files picked before the channel opens wait for `opened`. Each file succeeds or fails on its
// own: a file that cannot be opened is recorded as failed and the loop goes on; one that fails
// after its "file" was sent is ended with "file-abort" so the peer deletes what it got. Failed
// names are told to the user and fail the loop's future once every queued file was tried.
class FileSender {
public:
    FileSender(TransferRecord& record, webrtc::DataChannel& channel, OneShot& opened, QObject* context);
    ~FileSender();

    // Queues the files; finishes when the loop this call started ends, at once when a loop
    // already runs (it picks them up).
    QFuture<void> send(const QStringList& paths);
    // Ends a loop still waiting for the channel to open.
    void cancelWaiting();

private:
    struct Loop;
    void run(std::shared_ptr<Loop> loop);
    void sendPieces(std::shared_ptr<Loop> loop);
    void waitForBuffer(std::shared_ptr<Loop> loop);
    // Whether the peer was told of the file ("file" sent), so it must hear of its failure.
    enum class Announced { no, yes };
    void finishFile(std::shared_ptr<Loop> loop, const QString& failure, Announced announced);

    TransferRecord& m_record;
    webrtc::DataChannel& m_channel;
    OneShot& m_opened;
    QObject* m_context;
    QStringList m_queue;
    bool m_sending = false;
    std::shared_ptr<Loop> m_waiting; // a loop waiting for the channel to open
};

} // namespace corvane
