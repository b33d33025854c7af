#include "session/file_sender.h"

#include "core/log.h"
#include "core/one_shot.h"
#include "session/transfer.h"
#include "webrtc/data_channel.h"

#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <chrono>

namespace corvane {

struct FileSender::Loop {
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

FileSender::FileSender(TransferRecord& record, webrtc::DataChannel& channel, OneShot& opened,
                       QObject* context)
    : m_record(record), m_channel(channel), m_opened(opened), m_context(context) {}

FileSender::~FileSender() = default;

QFuture<void> FileSender::send(const QStringList& paths) {
    m_queue.append(paths);
    if (m_sending)
        return QtFuture::makeReadyFuture(); // the running loop reaches them
    auto loop = std::make_shared<Loop>();
    if (m_record.isClosed()) {
        loop->done.finish();
        return loop->done.future();
    }
    m_sending = true;
    m_waiting = loop;
    m_opened.whenCompleted([this] {
        // Started on the next turn of the event loop, not inside the channel's open handler.
        QTimer::singleShot(0, m_context, [this] {
            if (auto waiting = std::exchange(m_waiting, nullptr))
                run(waiting);
        });
    });
    return loop->done.future();
}

void FileSender::cancelWaiting() {
    if (auto waiting = std::exchange(m_waiting, nullptr)) {
        m_sending = false;
        waiting->done.finish();
    }
}

void FileSender::run(std::shared_ptr<Loop> loop) {
    if (m_queue.isEmpty() || m_record.isClosed()) {
        m_sending = false;
        loop->done.finish();
        return;
    }
    const QString path = m_queue.takeFirst();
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
    m_record.recordTransfer(transfer);

    sendJsonMessage(m_channel, {{QStringLiteral("t"), QStringLiteral("file")},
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

void FileSender::sendPieces(std::shared_ptr<Loop> loop) {
    FileTransfer& transfer = *loop->transfer;
    // At most one pause interval per turn of the event loop, then the buffer check yields.
    for (;;) {
        if (m_record.isClosed()) {
            finishFile(loop, QStringLiteral("sessione chiusa"));
            return;
        }
        const QByteArray piece = loop->file->read(SessionData::pieceSize);
        if (piece.isEmpty()) {
            if (loop->file->error() != QFileDevice::NoError) {
                finishFile(loop, loop->file->errorString());
                return;
            }
            sendJsonMessage(m_channel, {{QStringLiteral("t"), QStringLiteral("file-end")},
                                        {QStringLiteral("id"), transfer.id}});
            finishFile(loop, QString());
            return;
        }
        if (!m_channel.sendBinary(piece)) {
            finishFile(loop, QStringLiteral("the channel refused a piece"));
            return;
        }
        transfer.transferred += piece.size();
        loop->sinceLastPause += piece.size();
        if (loop->sinceLastPause >= SessionData::pauseEvery) {
            m_record.transferChanged();
            waitForBuffer(loop);
            return;
        }
    }
}

void FileSender::waitForBuffer(std::shared_ptr<Loop> loop) {
    if (m_record.isClosed() || m_channel.bufferedAmount() <= SessionData::maxBuffered) {
        loop->sinceLastPause = 0;
        QTimer::singleShot(0, m_context, [this, loop] { sendPieces(loop); });
        return;
    }
    QTimer::singleShot(SessionData::bufferPollMs, m_context, [this, loop] { waitForBuffer(loop); });
}

void FileSender::finishFile(std::shared_ptr<Loop> loop, const QString& failure) {
    loop->file.reset();
    loop->transfer->status = failure.isEmpty() ? TransferStatus::done : TransferStatus::failed;
    if (!failure.isEmpty())
        log(QStringLiteral("sending a file failed: %1").arg(failure));
    m_record.transferChanged();
    loop->transfer.reset();
    // The next queued file, on the next turn of the event loop.
    QTimer::singleShot(0, m_context, [this, loop] { run(loop); });
}

} // namespace corvane
