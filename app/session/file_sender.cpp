#include "core/async.h"
#include "core/log.h"
#include "session/transfer.h"
#include "webrtc/data_channel.h"

#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <chrono>

namespace corvane {

// The sending half of file transfer: one loop per SessionData at a time, one file after the
// other, each cut into binary pieces between "file" and "file-end", paced against the channel's
// send buffer.
struct SessionData::SendLoop {
    Completer<void> done;
    std::shared_ptr<FileTransfer> transfer;
    std::unique_ptr<QFile> file;
    qint64 sinceLastPause = 0;
};

namespace {

QString microsecondsNow() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return QString::number(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
}

} // namespace

QFuture<void> SessionData::sendFiles(const QStringList& paths) {
    m_outgoingQueue.append(paths);
    if (m_sending)
        return QtFuture::makeReadyFuture(); // the running loop reaches them
    auto loop = std::make_shared<SendLoop>();
    if (m_closed) {
        loop->done.finish();
        return loop->done.future();
    }
    m_sending = true;
    m_waitingLoop = loop;
    opened.whenCompleted([this] {
        // Started on the next turn of the event loop, not inside the channel's open handler.
        QTimer::singleShot(0, this, [this] {
            if (auto waiting = std::exchange(m_waitingLoop, nullptr))
                runSendLoop(waiting);
        });
    });
    return loop->done.future();
}

void SessionData::cancelWaitingSendLoop() {
    if (auto waiting = std::exchange(m_waitingLoop, nullptr)) {
        m_sending = false;
        waiting->done.finish();
    }
}

void SessionData::runSendLoop(std::shared_ptr<SendLoop> loop) {
    if (m_outgoingQueue.isEmpty() || m_closed) {
        m_sending = false;
        loop->done.finish();
        return;
    }
    const QString path = m_outgoingQueue.takeFirst();
    const QString id = microsecondsNow();
    const QFileInfo info(path);
    if (!info.exists() || !info.isFile()) {
        // No length, no record: the loop ends here and later picks start a new one.
        const QString message = QStringLiteral("cannot read the file to send: %1").arg(info.fileName());
        log(message);
        m_sending = false;
        loop->done.fail(std::make_exception_ptr(TransferError(message)));
        return;
    }

    auto transfer = std::make_shared<FileTransfer>();
    transfer->id = id;
    transfer->name = info.fileName();
    transfer->size = info.size();
    transfer->outgoing = true;
    transfer->status = TransferStatus::running;
    m_transfers.append(transfer);
    notify();

    sendJson({{QStringLiteral("t"), QStringLiteral("file")},
              {QStringLiteral("id"), id},
              {QStringLiteral("name"), transfer->name},
              {QStringLiteral("size"), static_cast<double>(transfer->size)}});

    loop->transfer = transfer;
    loop->sinceLastPause = 0;
    loop->file = std::make_unique<QFile>(path);
    if (!loop->file->open(QIODevice::ReadOnly)) {
        finishFile(loop, loop->file->errorString());
        return;
    }
    sendPieces(loop);
}

void SessionData::sendPieces(std::shared_ptr<SendLoop> loop) {
    FileTransfer& transfer = *loop->transfer;
    // At most one pause interval per turn of the event loop, then the buffer check yields.
    for (;;) {
        if (m_closed) {
            finishFile(loop, QStringLiteral("sessione chiusa"));
            return;
        }
        const QByteArray piece = loop->file->read(pieceSize);
        if (piece.isEmpty()) {
            if (loop->file->error() != QFileDevice::NoError) {
                finishFile(loop, loop->file->errorString());
                return;
            }
            sendJson(
                {{QStringLiteral("t"), QStringLiteral("file-end")}, {QStringLiteral("id"), transfer.id}});
            finishFile(loop, QString());
            return;
        }
        if (!m_channel->sendBinary(piece)) {
            finishFile(loop, QStringLiteral("the channel refused a piece"));
            return;
        }
        transfer.transferred += piece.size();
        loop->sinceLastPause += piece.size();
        if (loop->sinceLastPause >= pauseEvery) {
            notify();
            waitForBuffer(loop);
            return;
        }
    }
}

void SessionData::waitForBuffer(std::shared_ptr<SendLoop> loop) {
    if (m_closed || m_channel->bufferedAmount() <= maxBuffered) {
        loop->sinceLastPause = 0;
        QTimer::singleShot(0, this, [this, loop] { sendPieces(loop); });
        return;
    }
    QTimer::singleShot(bufferPollMs, this, [this, loop] { waitForBuffer(loop); });
}

void SessionData::finishFile(std::shared_ptr<SendLoop> loop, const QString& failure) {
    loop->file.reset();
    loop->transfer->status = failure.isEmpty() ? TransferStatus::done : TransferStatus::failed;
    if (!failure.isEmpty())
        log(QStringLiteral("sending a file failed: %1").arg(failure));
    notify();
    loop->transfer.reset();
    // The next queued file, on the next turn of the event loop.
    QTimer::singleShot(0, this, [this, loop] { runSendLoop(loop); });
}

} // namespace corvane
